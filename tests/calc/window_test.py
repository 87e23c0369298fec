#!/usr/bin/python3
"""The recorder's live window and its data out in a real LibreOffice Calc.

    window_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py does (a throwaway profile with the extension installed, an unprivileged user when
run as root, status 77 when the office is missing unless KORVANE_REQUIRE_CALC=1). The dialog's case
runs under Xvfb with a window manager (openbox).
"""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test as t  # noqa: E402
import recorder_test as r  # noqa: E402
import wizard_test as w  # noqa: E402
from calc_test import check, note, wait_until  # noqa: E402


# The far end of a pseudo-terminal, played by the test: it keeps every byte the port sends it (flow
# control's aside, in `received`) and writes what it is told to (`offer`).
Peer = w.PtyDevice


def port_sheet(work, peer, extra=()):
    """A1 opens the peer's port; the rest of column A as given."""
    path = os.path.join(work, "streams.fods")
    with open(path, "w", encoding="utf-8") as f:
        f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")' % peer.path] + list(extra)))
    return path


def setup(doc, **values):
    """The recorder's setup in the document's properties, as the dialog keeps it."""
    names = {"cells": "KorvaneRecorderCells", "every": "KorvaneRecorderEvery", "sheet": "KorvaneRecorderSheet",
             "change": "KorvaneRecorderOnChange", "lines": "KorvaneRecorderLinesOf",
             "window_rows": "KorvaneRecorderWindowRows", "window_at": "KorvaneRecorderWindowAt",
             "send_cells": "KorvaneRecorderSendCells", "send_port": "KorvaneRecorderSendPort",
             "send_separator": "KorvaneRecorderSendSeparator", "send_end": "KorvaneRecorderSendEnd",
             "send_tick": "KorvaneRecorderSendTick"}
    props = doc.getDocumentProperties().getUserDefinedProperties()
    info = props.getPropertySetInfo()
    for key, value in values.items():
        value = float(value) if key in ("every", "window_rows") else value
        if info.hasPropertyByName(names[key]):
            props.setPropertyValue(names[key], value)
        else:
            props.addProperty(names[key], 0, value)


def block(doc, sheet, first_column, first_row, columns, rows):
    """Rows of cells of a sheet (0-based), as lists."""
    return [list(x) for x in doc.Sheets.getByName(sheet).getCellRangeByPosition(
        first_column, first_row, first_column + columns - 1, first_row + rows - 1).getDataArray()]


def window_chart(doc, sheet, categories_column, first_row, last_row):
    """A chart on the window's sheet over two of its columns (0-based rows): the first the
    categories, the next the values."""
    from com.sun.star.awt import Rectangle
    from com.sun.star.table import CellRangeAddress
    target = doc.Sheets.getByName(sheet)
    a = CellRangeAddress()
    a.Sheet = target.getRangeAddress().Sheet
    a.StartColumn, a.EndColumn = categories_column, categories_column + 1
    a.StartRow, a.EndRow = first_row, last_row
    rect = Rectangle()
    rect.X, rect.Y, rect.Width, rect.Height = 20000, 500, 8000, 6000
    target.getCharts().addNewByName("window", rect, (a,), False, True)
    return target.getCharts().getByName("window").getEmbeddedObject()


def chart_series(model):
    """The chart's categories and its one series: (categories' range, their values, the series'
    range, its values)."""
    sequences = model.getUsedData().getDataSequences()
    shown = {}
    for labeled in sequences:
        values = labeled.getValues()
        shown[values.getPropertyValue("Role")] = (values.getSourceRangeRepresentation(), tuple(values.getData()))
    return shown


# --- The window ---------------------------------------------------------------------------------------

def case_recorder_window(args, work):
    """The recorder on each line of a port, with a window of the last 8 rows on the sheet Live and a
    chart over it: before 8 rows came, they are at the window's bottom under empty cells; once more
    came, the window holds exactly the log's last 8 rows, newest at the bottom, under the log's
    header; the chart's data cover the window and take each new row; the log keeps every row."""
    peer = Peer()
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        doc = office.load(port_sheet(work, peer))
        doc.Sheets.insertNewByName("Live", 1)
        check(t.cell(doc, "A1").getValue() == 0, "the port did not open: %r" % t.cell(doc, "A1").getString())
        setup(doc, cells="", every=0, sheet="Lines", lines="A1", window_rows=8, window_at="Live.B2")
        r.command(office, doc, "start")
        sent = []

        def line(k):
            sent.append("L%03d" % k)
            peer.offer((sent[-1] + "\r\n").encode())

        def logged():
            return [row[2] for row in r.log_rows(doc, "Lines")[1:]]
        for k in range(1, 4):
            line(k)
        wait_until("3 lines in the log", lambda: logged() == sent, 20)
        log = r.log_rows(doc, "Lines")

        def window_is(rows):
            # The window is written at most every 100 ms: within a moment of the log.
            return block(doc, "Live", 1, 1, 4, 9) == [log[0]] + [[""] * 4] * (8 - len(rows)) + rows
        wait_until("the window holding 3 rows under 5 empty ones", lambda: window_is(log[1:]), 20)

        # A chart over the window's ms column, its times as the categories.
        model = window_chart(doc, "Live", 1, 2, 9)
        for k in range(4, 21):
            line(k)
        wait_until("20 lines in the log", lambda: logged() == sent, 20)
        log = r.log_rows(doc, "Lines")
        wait_until("the window holding the log's last 8 rows", lambda: window_is(log[-8:]), 20)
        check(logged() == sent, "the log lost rows: %r" % logged())
        shown = chart_series(model)
        check(shown.get("values-y", ("",))[0] == "$Live.$C$3:$C$10" and shown.get("categories", ("",))[0]
              == "$Live.$B$3:$B$10", "the chart's data are not over the window: %r" % shown)

        def follows(rows):
            shown = chart_series(model)
            return shown["values-y"][1] == tuple(row[1] for row in rows[-8:]) and \
                shown["categories"][1] == tuple(row[0] for row in rows[-8:])
        check(follows(log), "the chart shows %r, not the window's rows" % (chart_series(model),))

        # One more row, later: the chart's data take it at their end.
        line(21)
        wait_until("the new row in the log", lambda: logged() == sent, 20)
        log = r.log_rows(doc, "Lines")
        check(log[-1][1] > log[-2][1], "the new row came with the others: %r" % log[-2:])
        wait_until("the chart holding the new row", lambda: follows(log), 20)
        check(window_is(log[-8:]), "the window after row 21: %r" % block(doc, "Live", 1, 1, 4, 9))
        r.command(office, doc, "stop")
        check(logged() == sent, "the log is not every line once: %r" % logged())
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


def case_recorder_window_refused(args, work):
    """A window that would write over the person's cells, over the recorder's own cells or into the
    log's sheet is refused: no row is recorded and no cell of the person's is written over."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        doc = office.load(r.live_sheet(work, 100))  # A1 ticks, A2:A4 follow it
        t.cell(doc, "C3").setString("the person's")
        for at in ("Sheet1.B2", "Sheet1.A3", "Log.H1"):
            setup(doc, cells="A2", every=100, sheet="Log", window_rows=4, window_at=at)
            r.command(office, doc, "start")
            time.sleep(0.5)
            rows = r.log_rows(doc) if doc.Sheets.hasByName("Log") else []
            check(len(rows) <= 1, "a window at %s was not refused: the log has rows %r" % (at, rows))
            check(block(doc, "Sheet1", 1, 0, 5, 6) == [["", "", "", "", ""]] * 2 + [["", "the person's", "", "", ""]]
                  + [["", "", "", "", ""]] * 3, "the window at %s wrote over cells: %r" % (at, block(doc, "Sheet1", 1, 0, 5, 6)))
        # The same setup with the window on a sheet of its own records.
        setup(doc, window_at="Window.A1")
        r.command(office, doc, "start")
        wait_until("rows in the window", lambda: doc.Sheets.hasByName("Window")
                   and block(doc, "Window", 0, 4, 4, 1)[0][1] != "", 20)
        r.command(office, doc, "stop")
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()


# --- Data out -------------------------------------------------------------------------------------------

def case_recorder_data_out(args, work):
    """Data out on each change of B3:D3 (a number, a text with an escape, a formula over the number),
    joined with ";" and ended with CR: a line at the start, then one line per change of the range,
    none for an edit elsewhere or a value set again as it was, none while a cell holds an error; then
    at each tick of a KVTICK cell, ended with LF, one line per tick carrying the tick's count."""
    peer = Peer()
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        doc = office.load(port_sheet(work, peer))
        check(t.cell(doc, "A1").getValue() == 0, "the port did not open: %r" % t.cell(doc, "A1").getString())
        t.cell(doc, "B3").setValue(21.5)
        t.cell(doc, "C3").setString("on")
        t.cell(doc, "D3").setFormula("=B3*2")
        setup(doc, cells="B3", every=1000, sheet="Log", send_cells="B3:D3", send_port="A1", send_separator=";",
              send_end="CR")
        r.command(office, doc, "start")
        want = b"21.5;on;43\r"
        wait_until("the first line", lambda: peer.received == want, 20)
        for cell, how, value, line in [("B3", "value", 22, b"22;on;44\r"),
                                       ("E5", "value", 7, None),             # elsewhere: no line
                                       ("B3", "value", 22, None),            # the same value again
                                       ("C3", "string", "a\\x41", b"22;aA;44\r"),  # SendCom's escapes
                                       ("B3", "formula", "=1/0", None),      # an error: nothing sent
                                       ("B3", "value", 0.25, b"0.25;aA;0.5\r")]:
            getattr(t.cell(doc, cell), "set" + how.capitalize())(value)
            if line is not None:
                want += line
                wait_until("the line %r" % line, lambda: len(peer.received) >= len(want), 20)
                check(peer.received == want, "after %s = %r: the port got %r, not %r" % (cell, value, peer.received, want))
        r.command(office, doc, "stop")
        check("korvane: data out: B3:D3 holds an error (#DIV/0!)" in office.stderr(),
              "the error was not told:\n" + office.stderr()[-800:])

        # At each tick of A5 (every 200 ms): its count and B3, ended with LF.
        t.cell(doc, "A5").setFormula("=KVTICK(200)")
        setup(doc, send_cells="A5;B3", send_separator=",", send_end="LF", send_tick="A5")
        before = len(peer.received)
        r.command(office, doc, "start")
        wait_until("8 lines at the ticks", lambda: peer.received[before:].count(b"\n") >= 8, 30)
        r.command(office, doc, "stop")
        lines = peer.received[before:].split(b"\n")
        tail = lines.pop()
        note("at the ticks: %r" % lines)
        check(tail == b"" and all(x.endswith(b",0.25") for x in lines), "the lines at the ticks: %r" % lines)
        ticks = [int(x.split(b",")[0]) for x in lines]
        check(all(a < b for a, b in zip(ticks, ticks[1:])), "a tick sent twice, or out of order: %r" % ticks)
        check(sum(1 for a, b in zip(ticks, ticks[1:]) if b == a + 1) >= len(ticks) // 2,
              "the lines were not one per tick: %r" % ticks)
        t.cell(doc, "B3").setValue(5)
        time.sleep(0.5)
        check(peer.received[before:].count(b"\n") == len(lines), "lines were sent after the stop")
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


# --- The example ------------------------------------------------------------------------------------------

def case_data_out_example(args, work):
    """examples/dataout.fods from a fresh install: Korvane > Start Recording sends its set points as
    one line at the start and at a change; its stand-in (LOOP2) answers with each line, which the
    recorder appends to the sheet Lines, and the window beside the set points shows the last ones."""
    profile = t.Profile(work, args.oxt)
    path = os.path.join(work, "dataout.fods")
    shutil.copy(os.path.join(args.source, "examples", "dataout.fods"), path)
    office = t.Office(profile)
    try:
        doc = office.load(path)
        device = doc.Sheets.getByName("Device")

        def answers():
            return [row[2] for row in r.log_rows(doc, "Lines")[1:]] if doc.Sheets.hasByName("Lines") else []
        r.command(office, doc, "start")
        wait_until("the answer to the first line", lambda: answers() == ["21.5,1,AUTO"], 20)
        device.getCellRangeByName("B2").setValue(23)
        wait_until("the answer to the change", lambda: answers() == ["21.5,1,AUTO", "23,1,AUTO"], 20)
        device.getCellRangeByName("B4").setString("OFF")
        wait_until("the answer to the next", lambda: len(answers()) == 3, 20)
        r.command(office, doc, "stop")  # the window written as it ends
        note("answers: %r" % answers())
        check(answers() == ["21.5,1,AUTO", "23,1,AUTO", "23,1,OFF"], "the answers: %r" % answers())
        window = block(doc, "Device", 3, 0, 4, 6)
        check(window[0][2] == "line" and [row[2] for row in window[1:]] == ["", "", "21.5,1,AUTO", "23,1,AUTO",
                                                                           "23,1,OFF"], "the window: %r" % window)
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()


def case_data_out_not_sent(args, work):
    """Data out to a port whose device holds it with XOFF and never lets it go (in the window, under
    Xvfb): the lines that fit the transmit queue wait there; each change after them cannot go within
    the port's timeout. Data out is the recorder's work, not a formula the person typed: SendCom's
    boxes are no dialog but one line of the document's infobar, with the count of them all."""
    import notices_test as n
    peer = Peer()
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(port_sheet(work, peer, ["of:=K.COMTIMEOUT(100)"]), hidden=False)
        frame = n.show(office, doc)
        check(t.cell(doc, "A1").getValue() == 0, "the port did not open: %r" % t.cell(doc, "A1").getString())
        peer.offer(b"\x13")  # and no XON ever
        t.cell(doc, "B3").setString("X" * 100)  # with its line end, two such lines fill the 256-byte queue
        setup(doc, cells="B3", every=1000, sheet="Log", send_cells="B3:C3", send_port="A1", send_end="CR")
        watch = n.NoDialog(office, "SendCom Error!")
        r.command(office, doc, "start")
        for k in range(6):
            t.cell(doc, "C3").setValue(k + 1)  # a change: its line is due
            time.sleep(0.3)  # the person's pace between edits
        wait_until("the boxes of the lines not sent",
                   lambda: len(n.boxes_of(profile, "SendCom Error!")) >= 4, 20)
        r.command(office, doc, "stop")
        boxes = n.boxes_of(profile, "SendCom Error!")
        note("%d boxes; the peer got %d bytes" % (len(boxes), len(peer.received)))
        check(all(b["text"] == "Timeout Writing to device!" for b in boxes), "the boxes: %r" % boxes)
        check(peer.received == b"", "the held port sent %r" % peer.received)
        wanted = "SendCom Error! Timeout Writing to device! %s%d" % (n.TIMES, len(boxes))
        lines = wait_until("the infobar's line %r" % wanted,
                           lambda: (lambda shown: shown if wanted in shown else None)(n.infobar_lines(frame)), 20)
        check([line for line in lines if "Timeout Writing" in line] == [wanted],
              "the infobar's lines of the box: %r, not one %r" % (lines, wanted))
        watch.check()
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


# --- The dialog -------------------------------------------------------------------------------------------

def case_recorder_streams_dialog(args, work):
    """In the window (under Xvfb, with openbox): the recorder's dialog sets up a window and data out
    (kept in the document's setup); Start records into the window and sends the cell's line, and
    again at its change; the dialog opened again says what the window and data out do."""
    peer = Peer()
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)  # the runner's window manager manages it
    try:
        doc = office.load(port_sheet(work, peer), hidden=False)
        t.cell(doc, "A3").setValue(21.5)  # the set point
        r.show(office, doc)
        closed = r.menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = r.recorder_dialog(office)
        check(len(fields) == 12, "the dialog's fields: %r" % [f.getText() for f in fields])
        cells, every, change, lines, sheet, rows, at, send, port, separator, end, tick = fields
        check((rows.getText(), at.getText(), send.getText(), port.getText(), separator.getText(), end.getText(),
               tick.getText()) == ("", "", "", "", ",", "CR LF", ""),
              "the defaults: %r" % [f.getText() for f in fields])
        for field, text in ((cells, "A3"), (every, "200"), (rows, "5"), (at, "Live.A1"), (send, "A3"),
                            (port, "A1"), (separator, ";"), (end, "LF")):
            field.setText(text)
        buttons["Start"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close on Start")
        wait_until("the line sent at the start", lambda: peer.received == b"21.5\n", 20)
        wait_until("5 rows in the window", lambda: doc.Sheets.hasByName("Live")
                   and block(doc, "Live", 0, 1, 4, 5)[0][2] == 21.5, 20)
        t.cell(doc, "A3").setValue(22)
        wait_until("the line of the change", lambda: peer.received == b"21.5\n22\n", 20)
        props = doc.getDocumentProperties().getUserDefinedProperties()
        kept = tuple(props.getPropertyValue("KorvaneRecorder" + name) for name in (
            "WindowRows", "WindowAt", "SendCells", "SendPort", "SendSeparator", "SendEnd", "SendTick"))
        check(kept == (5, "Live.A1", "Sheet1.A3", "Sheet1.A1", ";", "LF", ""), "the setup kept: %r" % (kept,))

        closed = r.menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = r.recorder_dialog(office)
        said = " ".join(text or "" for text in labels)
        check("Its window Live.A1:D6 holds the last 5 rows." in said
              and "Sending A3 to the port in A1 on each change: 2 lines sent." in said,
              "the dialog does not say what the window and data out do: %r" % labels)
        check([f.getText() for f in fields[5:]] == ["5", "Live.A1", "Sheet1.A3", "Sheet1.A1", ";", "LF", ""],
              "the dialog opened again shows %r" % [f.getText() for f in fields[5:]])
        buttons["Stop"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close on Stop")
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


CASES = {"recorder-window": case_recorder_window, "recorder-window-refused": case_recorder_window_refused,
         "recorder-data-out": case_recorder_data_out, "recorder-streams-dialog": case_recorder_streams_dialog,
         "data-out-example": case_data_out_example, "data-out-not-sent": case_data_out_not_sent}
NEEDS_DISPLAY = {"recorder-streams-dialog", "data-out-not-sent"}


if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__, examples=("dataout.fods",),
                    helpers=("recorder_test.py", "wizard_test.py", "notices_test.py")))
