#!/usr/bin/python3
"""The recorder's line modes in a real LibreOffice Calc: lines split into fields, a port asked at a
steady pace, and the loggers' line protocol, each against a pseudo-terminal peer.

    streams_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py does (a throwaway profile, status 77 when the office is missing unless
KORVANE_REQUIRE_CALC=1); the cases with a window run under Xvfb with a window manager.
"""
import os
import pty
import re
import select
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test as t  # noqa: E402
import recorder_test as r  # noqa: E402
from calc_test import check, note, wait_until  # noqa: E402

CUT = "cut: the line went on"
WAITING = "waiting at the start: it came before"


class Peer:
    """The far end of a pseudo-terminal: `lines(k)` is what it prints as its k-th line (None: nothing
    more), `rate` lines a second once `going` is set; `answer(data)` what it answers to the bytes it
    got so far (None: nothing). What it got is kept in `received`."""

    def __init__(self, lines=None, rate=20, answer=None):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        os.set_blocking(self.master, False)  # a port that takes nothing never holds the peer
        self.lines, self.rate, self.answer = lines, rate, answer
        self.sent = []
        self.refused = None  # why the last write went nowhere
        self.received = b""
        self.going = threading.Event()
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def write(self, data):
        try:
            os.write(self.master, data)
            return True
        except OSError as e:
            self.refused = e
            return False  # the port is not open: it goes nowhere

    def run(self):
        start, k = None, 0
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.01)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                with self.lock:
                    self.received += data
                    # The driver's XON and XOFF are the line's own business.
                    got = self.received.replace(b"\x11", b"").replace(b"\x13", b"")
                if data and self.answer is not None:
                    reply = self.answer(got)
                    if reply:
                        self.write(reply)
            if self.lines is None or not self.going.is_set():
                continue
            if start is None:
                start = time.monotonic()
            if time.monotonic() >= start + k / self.rate:
                line = self.lines(k + 1)
                if line is None:
                    self.lines = None
                    continue
                if self.write(line.encode("latin-1") + b"\r\n"):
                    self.sent.append(line)
                k += 1

    def got(self):
        with self.lock:
            return self.received.replace(b"\x11", b"").replace(b"\x13", b"")

    def close(self):
        self.stop.set()
        self.going.set()
        self.thread.join(timeout=5)
        os.close(self.master)


def port_document(office, work, peers, sheets=()):
    """A document whose cells A1, A2, ... open the peers' pseudo-terminals, with the sheets the
    recordings go into made already: a sheet made has Calc calculate every formula again, and an
    OPENMODE calculated again during a recording opens its port again, which ends the recording."""
    path = os.path.join(work, "ports.fods")
    with open(path, "w", encoding="utf-8") as f:
        f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")' % p.path for p in peers]))
    doc = office.load(path)
    for name in sheets:
        doc.Sheets.insertNewByName(name, doc.Sheets.getCount())
    if sheets:
        doc.calculateAll()  # now, and not while a recording runs
    for i in range(len(peers)):
        check(t.cell(doc, "A%d" % (i + 1)).getValue() == i,
              "the port of A%d did not open: %r" % (i + 1, t.cell(doc, "A%d" % (i + 1)).getString()))
    return doc


def waiting(office, what, condition, timeout=30):
    """wait_until, telling what the office said when it fails."""
    try:
        return wait_until(what, condition, timeout)
    except t.Failure:
        note("the office said: %s" % office.stderr())
        raise


def lines_setup(doc, lines, sheet, **modes):
    """The recorder on each line of the port in `lines`, into `sheet`, with the line modes given (the
    custom properties the dialog keeps)."""
    r.set_setup(doc, "", 0, sheet=sheet)
    props = doc.getDocumentProperties().getUserDefinedProperties()
    info = props.getPropertySetInfo()
    values = {"KorvaneRecorderLinesOf": lines, "KorvaneRecorderFields": "", "KorvaneRecorderDecimalComma": 0.0,
              "KorvaneRecorderNames": "", "KorvaneRecorderAsk": "", "KorvaneRecorderAskEvery": 1000.0,
              "KorvaneRecorderProtocol": ""}
    names = {"fields": "KorvaneRecorderFields", "decimal": "KorvaneRecorderDecimalComma",
             "names": "KorvaneRecorderNames", "ask": "KorvaneRecorderAsk", "ask_every": "KorvaneRecorderAskEvery",
             "protocol": "KorvaneRecorderProtocol"}
    for key, value in modes.items():
        values[names[key]] = float(value) if isinstance(value, (bool, int)) else value
    for name, value in values.items():
        if info.hasPropertyByName(name):
            props.setPropertyValue(name, value)
        else:
            props.addProperty(name, 0, value)


def scale_line(k):
    """A scale's k-th line: status, kind, weight with its unit, temperature with its own; every 7th an
    overload, with two fields only."""
    if k % 7 == 0:
        return "OL,GS"
    return "ST,GS,+%06.1f g,%.1fC" % (k * 0.5, 20 + (k % 10) / 10)


def check_scale_rows(rows, sent, header, from_start=True):
    """Every line sent once, in order (from the first sent, or a run of them), split: numbers as
    numbers, units in the header, texts as they came, a line of other fields written whole with a note."""
    check(r.header(rows) == header, "the header is %r, not %r" % (rows[0], header))
    body = [row for row in rows[1:] if CUT not in row[3]]
    lines = [row[2] for row in body]
    starts = [i for i in range(len(sent)) if sent[i:i + len(lines)] == lines]
    check(starts and (starts[0] == 0 or not from_start) and starts[0] + len(lines) >= len(sent) - 1,
          "the lines are not each line sent once, in order: %r, sent %r" % (lines, sent))
    for row in body:
        fields = row[2].split(",")
        said = row[3].replace(WAITING, "").lstrip("; ")
        if len(fields) == 2:
            check(row[4:6] == fields and row[6:] == ["", ""] and said == "2 fields, the header has 4",
                  "a short line's row: %r" % row)
            continue
        check(said == "" and row[4:6] == ["ST", "GS"], "a row's texts or note: %r" % row)
        check(row[6] == float(fields[2][:-2]) and row[7] == float(fields[3][:-1]),
              "a row's numbers %r are not its line's %r" % (row[6:], row[2]))


def case_fields(args, work):
    """A scale's lines split into fields with auto: numbers land as Calc's numbers, the units in the
    columns' headers, texts exactly as received, a line with fewer fields written whole with a note."""
    profile = t.Profile(work, args.oxt)
    peer = Peer(scale_line, rate=20)
    short = Peer(lambda k: ("A,1.5", "B,2.5")[k - 1] if k <= 2 else None)
    office = t.Office(profile)
    try:
        doc = port_document(office, work, [peer, short], ["Fields", "Ended"])
        lines_setup(doc, "A1", "Fields", fields="auto")
        r.command(office, doc, "start")
        peer.going.set()
        waiting(office, "30 rows", lambda: len(r.log_rows(doc, "Fields")) > 30)
        peer.lines = None
        time.sleep(0.5)
        r.command(office, doc, "stop")
        rows = r.log_rows(doc, "Fields")
        note("%d lines sent, %d rows: %r ..." % (len(peer.sent), len(rows) - 1, rows[:4]))
        check_scale_rows(rows, peer.sent, ["time", "ms", "line", "note", "field 1", "field 2", "field 3 (g)",
                                           "field 4 (C)"])
        kinds = [doc.Sheets.getByName("Fields").getCellByPosition(6, 1).getType().value]
        check(kinds == ["VALUE"], "the weight's cell holds %r, not a number" % kinds)

        # Lines still held for the header (auto looks at three) when the sheet closes the port: they
        # are rows all the same, before the row that says the recording ended.
        lines_setup(doc, "A2", "Ended", fields="auto")
        r.command(office, doc, "start")
        short.going.set()
        waiting(office, "the two lines sent", lambda: len(short.sent) == 2 and short.lines is None)
        time.sleep(0.5)
        t.cell(doc, "C1").setFormula("=CLOSECOM(A2)")
        check(t.cell(doc, "C1").getValue() == 0, "CLOSECOM gave %r" % t.cell(doc, "C1").getString())  # calculated now
        waiting(office, "the end of the recording", lambda: any(
            row[3] == "the port closed: the recording ended" for row in r.log_rows(doc, "Ended")))
        rows = r.log_rows(doc, "Ended")
        note("rows at the port's end: %r" % [row[1:] for row in rows])
        check([row[2:] for row in rows[1:]] == [["A,1.5", "", "A", 1.5], ["B,2.5", "", "B", 2.5],
                                                ["", "the port closed: the recording ended", "", ""]],
              "the rows at the port's end: %r" % rows)
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()
        short.close()


def case_fields_dialog(args, work):
    """In the window (under Xvfb): the recorder's Lines... dialog previews the last lines received,
    split as they will be with its choices (named columns here), and its OK and the main dialog's Start
    record with them."""
    profile = t.Profile(work, args.oxt)
    peer = Peer(scale_line, rate=20)
    office = t.Office(profile, headless=False)
    try:
        from com.sun.star.accessibility.AccessibleRole import CHECK_BOX, LABEL, PUSH_BUTTON
        doc = port_document(office, work, [peer], ["Lines", "Split"])
        r.show(office, doc)
        # A first recording of whole lines: its last lines are what the dialog previews.
        lines_setup(doc, "A1", "Lines")
        r.command(office, doc, "start")
        peer.going.set()
        waiting(office, "10 whole rows", lambda: len(r.log_rows(doc, "Lines")) > 10)
        r.command(office, doc, "stop")
        whole = r.log_rows(doc, "Lines")
        last = [row[2] for row in whole[1:] if row[3] == ""][-3:]

        closed = r.menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = r.recorder_dialog(office)
        check("Lines" in buttons, "the dialog has no Lines... button: %r" % list(buttons))
        fields[3].setText("A1")
        fields[4].setText("Split")
        buttons["Lines"].doAccessibleAction(0)
        sub = wait_until("the Lines dialog", lambda: r.top_window(office, "Korvane Recorder: Lines"), 20)
        texts = r.by_role(sub, t_role("TEXT"))
        names = [c for c in texts if "names" in (c.getAccessibleName() or "")] or texts[:1]
        boxes = {c.getAccessibleName(): c for c in r.by_role(sub, CHECK_BOX)}
        check("Split into fields at:" in boxes, "the Lines dialog's check boxes: %r" % list(boxes))
        before = [c.getAccessibleName() for c in r.by_role(sub, LABEL)]
        check(any(last[-1] in (text or "") for text in before), "the preview does not show the last line %r: %r"
              % (last[-1], before))
        boxes["Split into fields at:"].doAccessibleAction(0)
        note("the Lines dialog's edits: %r" % [c.getAccessibleName() for c in texts])
        names[0].setText("status, kind, weight, temp")
        subbuttons = {c.getAccessibleName(): c for c in r.by_role(sub, PUSH_BUTTON)}
        subbuttons["Preview"].doAccessibleAction(0)

        def split_preview():
            shown = [c.getAccessibleName() for c in r.by_role(sub, LABEL)]
            return next((s for s in shown if "weight (g)" in (s or "")), None)
        preview = wait_until("the split preview", split_preview, 10)
        note("the preview: %r" % preview)
        check("status | kind | weight (g) | temp (C)" in preview, "the preview's header: %r" % preview)
        expected = [line for line in last if not line.startswith("OL")][-1].split(",")
        row = '"ST" | "GS" | %r | %r' % (float(expected[2][:-2]), float(expected[3][:-1]))
        check(row in preview, "the preview does not split %r as %r: %r" % (expected, row, preview))
        subbuttons["OK"].doAccessibleAction(0)
        wait_until("the Lines dialog closed", lambda: r.top_window(office, "Korvane Recorder: Lines") is None, 10)
        fields, buttons, radios, labels = r.recorder_dialog(office)
        buttons["Start"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close on Start")
        props = doc.getDocumentProperties().getUserDefinedProperties()
        kept = lambda: (props.getPropertyValue("KorvaneRecorderFields"), props.getPropertyValue("KorvaneRecorderNames"))
        wait_until("the setup kept in the document", lambda: kept() == (",", "status, kind, weight, temp"), 10)
        waiting(office, "10 rows", lambda: len(r.log_rows(doc, "Split")) > 10)
        peer.lines = None
        time.sleep(0.5)
        r.command(office, doc, "stop")
        rows = r.log_rows(doc, "Split")
        note("rows: %r ..." % rows[:3])
        check_scale_rows(rows, peer.sent, ["time", "ms", "line", "note", "status", "kind", "weight (g)", "temp (C)"],
                         from_start=False)
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


def t_role(name):
    from com.sun.star.accessibility import AccessibleRole
    return getattr(AccessibleRole, name)


def case_ask(args, work):
    """Ask and record: the query (with the add-in's escapes) goes at its pace, each answer is its
    row split into fields; a line nobody asked for is a row noted so; a stand-in that stays silent
    gives a row noted "no answer" for each query."""
    profile = t.Profile(work, args.oxt)
    answered = []

    def answer(got):
        count = got.count(b"MEAS?\r")
        if count <= len(answered):
            return None
        answered.append("%+.2f C" % (20 + count / 100))
        reply = answered[-1].encode() + b"\r\n"
        return reply + (b"HELLO\r\n" if count == 3 else b"")
    meter = Peer(answer=answer)
    silent = Peer()
    office = t.Office(profile)
    try:
        doc = port_document(office, work, [meter, silent], ["Asked", "Silent"])
        lines_setup(doc, "A1", "Asked", ask="MEAS?\\r", ask_every=200, fields=",")
        r.command(office, doc, "start")
        waiting(office, "8 answers", lambda: len(answered) >= 8)
        r.command(office, doc, "stop")
        rows = r.log_rows(doc, "Asked")
        got = meter.got()
        note("the meter got %r; rows %r" % (got, [row[1:] for row in rows]))
        check(re.fullmatch(rb"(MEAS\?\r)+", got), "the meter got %r, not the query with its escape" % got)
        check(r.header(rows) == ["time", "ms", "line", "note", "field 1 (C)"], "the header: %r" % rows[0])
        body = rows[1:]
        hello = [row for row in body if row[2] == "HELLO"]
        check(len(hello) == 1 and hello[0][3] == "unasked", "the line nobody asked for: %r" % hello)
        answers = [row for row in body if row[2] != "HELLO"]
        check([row[2] for row in answers] == answered[:len(answers)] and len(answers) >= len(answered) - 1,
              "the answers %r are not the meter's %r" % ([row[2] for row in answers], answered))
        check(all(row[3] == "" and row[4] == float(row[2][:-2]) for row in answers), "an answer's row: %r" % answers)
        slots = [int(row[1] // 200) for row in answers]
        check(slots == sorted(set(slots)), "two answers in one query's slot: %r" % slots)

        lines_setup(doc, "A2", "Silent", ask="MEAS?\\r", ask_every=200)
        r.command(office, doc, "start")
        waiting(office, "5 rows", lambda: len(r.log_rows(doc, "Silent")) > 5)
        r.command(office, doc, "stop")
        rows = r.log_rows(doc, "Silent")
        note("silent rows: %r" % [row[1:] for row in rows])
        check(r.header(rows) == ["time", "ms", "line", "note"], "the header: %r" % rows[0])
        check(all(row[2] == "" and row[3] == "no answer" for row in rows[1:]), "a silent query's row: %r" % rows)
        ms = [row[1] for row in rows[1:]]
        check(all(150 <= b - a <= 1000 for a, b in zip(ms, ms[1:])), "the queries' times: %r" % ms)
        check(silent.got().count(b"MEAS?\r") >= len(rows) - 1, "the silent stand-in got %r" % silent.got())
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        meter.close()
        silent.close()


def window_setup(doc, rows, at):
    """The recorder's window of the last `rows` rows at the cell `at`, as the dialog keeps it."""
    props = doc.getDocumentProperties().getUserDefinedProperties()
    for name, value in (("KorvaneRecorderWindowRows", float(rows)), ("KorvaneRecorderWindowAt", at)):
        if props.getPropertySetInfo().hasPropertyByName(name):
            props.setPropertyValue(name, value)
        else:
            props.addProperty(name, 0, value)


def case_fields_window(args, work):
    """Split into fields with a window of the last 6 rows: once the lines settle the fields' header,
    the window takes their columns (its header the log's, the numbers Calc's numbers under it), holds
    the log's last rows whole, and a chart over a field column of the window follows a new row. A
    window whose field columns would go over the person's cells keeps the recorder's columns only,
    says so, and leaves the cells as they were; the log has the fields all the same."""
    import window_test as w
    profile = t.Profile(work, args.oxt)
    def up_to(last, line=scale_line):
        return lambda k: line(k) if k <= last else None
    peer = Peer(up_to(30), rate=20)
    office = t.Office(profile)
    try:
        doc = port_document(office, work, [peer], ["Fields", "Live", "Narrow"])
        lines_setup(doc, "A1", "Fields", fields="auto")
        window_setup(doc, 6, "Live.B2")
        r.command(office, doc, "start")
        peer.going.set()

        def logged(count):
            return lambda: len(r.log_rows(doc, "Fields")) == count + 1
        waiting(office, "the 30 lines in the log", logged(30))
        log = r.log_rows(doc, "Fields")
        check([row[2] for row in log[1:]] == peer.sent, "the log's lines: %r" % log)
        header = ["time", "ms", "line", "note", "field 1", "field 2", "field 3 (g)", "field 4 (C)"]
        check(r.header(log) == header, "the log's header: %r" % log[0])

        def window():
            return w.block(doc, "Live", 1, 1, 9, 7)
        # The window is written at most every 100 ms: within a moment of the log.
        wait_until("the window holding the log's last 6 rows, every field",
                   lambda: window() == [row + [""] for row in [log[0]] + log[-6:]], 10)
        live = doc.Sheets.getByName("Live")
        weights = [live.getCellByPosition(7, k) for k in range(2, 8)]
        full = [c for c, row in zip(weights, log[-6:]) if row[6] != ""]
        check(full and all(c.getType().value == "VALUE" for c in full),
              "the window's weights are not numbers: %r" % [c.getString() for c in weights])

        # A chart over the window's weights (the kinds its categories).
        model = w.window_chart(doc, "Live", 6, 2, 7)
        shown = w.chart_series(model)
        check(shown.get("values-y", ("",))[0] == "$Live.$H$3:$H$8", "the chart is not over the weights: %r" % shown)
        peer.lines = up_to(31, lambda k: "ST,GS,+0999.5 g,21.5C")
        waiting(office, "the new line in the log", logged(31))
        log = r.log_rows(doc, "Fields")
        check(log[-1][6] == 999.5, "the new line's row: %r" % log[-1])

        def follows():
            values = w.chart_series(model)["values-y"][1]
            return values[-1] == 999.5 and list(values) == [row[6] if row[6] != "" else values[i]
                                                             for i, row in enumerate(log[-6:])]
        wait_until("the chart holding the new row's weight", follows, 10)
        r.command(office, doc, "stop")
        check(window() == [row + [""] for row in [log[0]] + log[-6:]], "the window at the end: %r" % window())

        # The person's cell where the fields' columns would go: the window stays four columns wide.
        narrow = doc.Sheets.getByName("Narrow")
        narrow.getCellRangeByName("H5").setString("the person's")
        lines_setup(doc, "A1", "Fields", fields="auto")
        window_setup(doc, 6, "Narrow.B2")
        r.command(office, doc, "start")
        peer.lines = up_to(45)
        waiting(office, "14 more lines in the log", logged(45))
        r.command(office, doc, "stop")
        log = r.log_rows(doc, "Fields")
        check(r.header(log) == header and log[-1][6] != "", "the log's fields: %r" % log[-1])
        shown = w.block(doc, "Narrow", 1, 1, 7, 7)
        check([row[:4] for row in shown] == [log[0][:4]] + [row[:4] for row in log[-6:]],
              "the narrow window: %r" % shown)
        check(all(row[4:] == ["", "", ""] for row in shown[:3] + shown[4:]) and shown[3][4:] == ["", "", "the person's"],
              "the narrow window wrote beside it: %r" % shown)
        doc.close(True)
        stderr = office.end()
        check(office.proc.returncode == 0, "the office ended with status %r" % office.proc.returncode)
        said = "korvane: recorder: The window Narrow.B2:E8 shows no fields: the 4 columns beside it hold other cells."
        check(said in stderr and "Traceback" not in stderr, "the office said:\n" + stderr)
        t.check_clean_end(stderr, None)
    finally:
        office.kill()
        peer.close()


def case_ask_not_sent(args, work):
    """Ask and record on a port whose device holds it with XOFF and never lets it go (in the window,
    under Xvfb): the queries that fit the transmit queue wait there, with no answer; each one after
    them cannot go within the port's timeout, and its row is noted "not sent". SendCom's box of each
    is no dialog: it is one line of the document's infobar, with the count of them all."""
    import notices_test as n
    profile = t.Profile(work, args.oxt)
    peer = Peer()
    path = os.path.join(work, "held.fods")
    with open(path, "w", encoding="utf-8") as f:
        f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")+0*K.COMTIMEOUT(100)' % peer.path]))
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(path, hidden=False)
        frame = n.show(office, doc)
        doc.Sheets.insertNewByName("Asked", 1)
        doc.calculateAll()  # now, and not while the recording runs
        check(t.cell(doc, "A1").getValue() == 0, "the port did not open: %r" % t.cell(doc, "A1").getString())
        check(peer.write(b"\x13"), "the XOFF was not written: %r" % peer.refused)  # and no XON ever
        query = "X" * 100 + "\\r"  # 101 bytes: two fill the 256 bytes of the transmit queue
        lines_setup(doc, "A1", "Asked", ask=query, ask_every=300)
        watch = n.NoDialog(office, "SendCom Error!")
        r.command(office, doc, "start")

        def notes():
            return [row[3] for row in r.log_rows(doc, "Asked")[1:]]
        waiting(office, "6 queries not sent", lambda: notes().count("not sent") >= 6)
        r.command(office, doc, "stop")
        said = notes()
        note("the rows' notes: %r; the peer got %d bytes" % (said, len(peer.got())))
        first = said.index("not sent")
        check(1 <= first <= 3 and said[:first] == ["no answer"] * first and said[first:] == ["not sent"] * (
            len(said) - first), "the queries' rows: %r" % said)
        check(peer.got() == b"", "the held port sent %r" % peer.got())
        boxes = n.boxes_of(profile, "SendCom Error!")
        check(len(boxes) == len(said) - first and all(b["text"] == "Timeout Writing to device!" for b in boxes),
              "the boxes: %r, for %d rows not sent" % (boxes, len(said) - first))
        wanted = "SendCom Error! Timeout Writing to device! %s%d" % (n.TIMES, len(boxes))
        lines = wait_until("the infobar's line %r" % wanted,
                           lambda: (lambda shown: shown if wanted in shown else None)(n.infobar_lines(frame)), 20)
        ours = [line for line in lines if "Timeout Writing" in line]
        check(ours == [wanted], "the infobar's lines of the box: %r, not one %r" % (ours, wanted))
        watch.check()
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


SKETCH = ["LABEL,Time,Temp", "DATA,TIME,21.5", "DATA,TIME,22", "hello world", "CELL,SET,D1,set point",
          "CELL,GET,D1", "MSG,calibrating", "ROW,GET", "CELL,GET,E2", "CELL,SET,F1,=1+1", "FOO,1", "DATA,TIMER,x"]


def status_bar(doc):
    """The pixels of the status bar of the document's window. (What it shows while a MSG is up is
    painted, not told to the accessibility tree.)"""
    from com.sun.star.accessibility.AccessibleRole import STATUS_BAR
    window = doc.getCurrentController().getFrame().getContainerWindow()
    for c in r.accessible_walk(window.getAccessibleContext()):
        if c.getAccessibleRole() == STATUS_BAR:
            at, size = c.getLocationOnScreen(), c.getSize()
            return r.Screen().grab(at.X, at.Y, size.Width, size.Height)
    raise t.Failure("the window has no status bar")


def case_protocol(args, work):
    """The loggers' protocol (in the window, under Xvfb): a sketch's LABEL and DATA lines fill its
    sheet with a time column and a number column; CELL,SET sets a cell of that sheet only (a text, never
    a formula); CELL,GET and ROW,GET are answered on the port, CR LF ended, from the sheet as it is
    (what the person typed too); MSG shows in the status bar, no box; other lines are in the full log
    only, marked."""
    profile = t.Profile(work, args.oxt)
    peer = Peer(lambda k: SKETCH[k - 1] if k <= len(SKETCH) else None, rate=10)
    office = t.Office(profile, headless=False)
    try:
        doc = port_document(office, work, [peer], ["Log", "Sketch"])
        r.show(office, doc)
        sketch = doc.Sheets.getByName("Sketch")
        sketch.getCellRangeByName("E2").setValue(42)  # the person's set point, read by CELL,GET,E2
        lines_setup(doc, "A1", "Log", protocol="Sketch")
        r.command(office, doc, "start")
        time.sleep(0.5)
        before = status_bar(doc)
        peer.going.set()
        waiting(office, "the sketch's lines", lambda: len(r.log_rows(doc, "Log")) > len(SKETCH))
        wait_until("the answers", lambda: peer.got().count(b"\r\n") >= 3, 10)
        time.sleep(0.5)
        changed = r.differing_pixels(before, status_bar(doc))
        r.command(office, doc, "stop")
        rows = r.log_rows(doc, "Log")
        note("the log: %r; the peer got %r; %d pixels of the status bar changed" % ([row[2:] for row in rows], peer.got(), changed))
        check(peer.got() == b"set point\r\n4\r\n42\r\n", "the answers on the port: %r" % peer.got())
        cell = lambda name: sketch.getCellRangeByName(name)
        check((cell("A1").getString(), cell("B1").getString()) == ("Time", "Temp"), "the labels")
        check(re.fullmatch(r"[0-9]{2}:[0-9]{2}:[0-9]{2}", cell("A2").getString()) and cell("A3").getString(),
              "the time column: %r" % cell("A2").getString())
        check((cell("B2").getType().value, cell("B2").getValue(), cell("B3").getValue()) == ("VALUE", 21.5, 22.0),
              "the number column: %r %r" % (cell("B2").getString(), cell("B3").getString()))
        check(cell("D1").getString() == "set point" and cell("E2").getValue() == 42, "the cells set and typed")
        check(cell("F1").getType().value == "TEXT" and cell("F1").getString() == "=1+1",
              "CELL,SET wrote a formula: %r" % cell("F1").getFormula())
        check(cell("A4").getType().value == "VALUE" and cell("B4").getString() == "x", "the row of TIMER")
        notes = {row[2]: row[3] for row in rows[1:]}
        check(notes["hello world"] == "not a directive" and "unknown directive FOO" in notes["FOO,1"],
              "the full log's notes: %r" % notes)
        check(notes["MSG,calibrating"] == "message: calibrating" and notes["CELL,GET,E2"] == "answered 42",
              "the full log's notes: %r" % notes)
        check(not doc.Sheets.getByName("Log").getCellRangeByName("A1:Z1").queryContentCells(16).getCount(),
              "a formula in the log")
        check(changed > 1000, "the status bar did not change for the MSG (%d pixels)" % changed)
        boxes = [b for b in profile.boxes() if "box" in b]
        check(not boxes, "a box was shown: %r" % boxes)
        doc.close(True)
        r.end_office(office)
    finally:
        office.kill()
        peer.close()


CASES = {"fields": case_fields, "fields-dialog": case_fields_dialog, "ask": case_ask, "protocol": case_protocol,
         "fields-window": case_fields_window, "ask-not-sent": case_ask_not_sent}
NEEDS_DISPLAY = {"fields-dialog", "protocol", "ask-not-sent"}


if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__, examples=("stream.fods",),
                    helpers=("recorder_test.py", "window_test.py", "wizard_test.py", "notices_test.py")))
