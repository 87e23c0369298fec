#!/usr/bin/python3
"""The add-in's boxes that never take the window, and the ports panel, in a real LibreOffice Calc
under Xvfb with a window manager.

    notices_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py runs (the same profile, office and exit status).
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test  # noqa: E402
from calc_test import Failure, Office, Profile, cell, check, fods, note, wait_until  # noqa: E402,F401
from wizard_test import top_window, xdotool  # noqa: E402

TIMES = "\u00d7"
REASON = "The system's reason: "
PANEL = "Korvane Ports"


def write_sheet(work, name, cells):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    return path


def show(office, doc):
    frame = doc.getCurrentController().getFrame()
    frame.getContainerWindow().setVisible(True)
    frame.activate()
    return frame


def texts_under(context, most=4000):
    """The names and texts of the accessible descendants of `context` (breadth first, at most
    `most`), each split into its lines."""
    found, todo, seen = [], [context], 0
    while todo and seen < most:
        c = todo.pop(0)
        for k in range(min(c.getAccessibleChildCount(), 300)):
            try:
                child = c.getAccessibleChild(k).getAccessibleContext()
            except Exception:
                continue
            seen += 1
            name = child.getAccessibleName() or ""
            found.append(name)
            try:
                text = child.getText()  # a label's text is its name too: told once
                if text != name:
                    found.append(text)
            except Exception:
                pass
            todo.append(child)
    return [line for text in found if text for line in text.split("\n")]


def button_under(context, name):
    """The push button named `name` among the descendants of `context` (breadth first)."""
    import uno  # noqa: F401
    from com.sun.star.accessibility.AccessibleRole import MENU_ITEM, PUSH_BUTTON
    todo, roles = [context], []
    while todo:
        c = todo.pop(0)
        for k in range(min(c.getAccessibleChildCount(), 300)):
            child = c.getAccessibleChild(k).getAccessibleContext()
            try:
                text = child.getText()
            except Exception:
                text = None
            if name in (child.getAccessibleName(), text):
                roles.append(child.getAccessibleRole())
                if child.getAccessibleRole() == PUSH_BUTTON:
                    return child
            todo.append(child)
    raise Failure("no button %r (roles of the controls so named: %r; a push button is %d, a menu item %d)"
                  % (name, roles, PUSH_BUTTON, MENU_ITEM))


def click(control):
    """A click of the mouse on the middle of an accessible control, as the person clicks it."""
    at, size = control.getLocationOnScreen(), control.getSize()
    xdotool("mousemove", "--sync", str(at.X + size.Width // 2), str(at.Y + size.Height // 2))
    xdotool("click", "1")


def infobar_lines(frame):
    """The lines of the document window's texts that the Korvane infobar shows."""
    return texts_under(frame.getContainerWindow().getAccessibleContext())


def boxes_of(profile, caption):
    return [b["box"] for b in profile.boxes() if "box" in b and b["box"]["caption"] == caption]


class NoDialog:
    """Watches the display for a window titled `caption` while it runs, as the person would see it."""

    def __init__(self, office, caption):
        self.office, self.caption = office, caption
        self.seen = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.1):
            if calc_test.visible_window(self.caption):
                self.seen.append(self.caption)

    def check(self):
        self.stop.set()
        self.thread.join(timeout=10)
        check(not self.seen and top_window(self.office, self.caption) is None,
              "a dialog %r took the window" % self.caption)


# --- Boxes of the ticks -----------------------------------------------------------------------------

def case_tick_notices(args, work):
    """A SENDCOM that a tick of KVTICK recalculates, and that fails at every tick (the port it names
    is not open): no dialog ever appears; the document's infobar holds one line with the box's caption
    and text and the count of every failure (as the box file counts them), the driver's reason under
    it, and a button that opens the ports panel. Closed, the infobar lets its lines go: the next
    failures make a new one that counts them alone. The office ends with status 0."""
    profile = Profile(work, args.oxt)
    # A1 fails at the ticks from A4 on and before A5. Each is changed so that no failure comes of the
    # change itself (that one would be a call the test started, with its modal box).
    sheet = write_sheet(work, "ticks.fods", [
        'of:=IF(AND([.A2]>=[.A4];[.A2]<[.A5]);K.SENDCOM(7+0*[.A2];"x");0)',
        'of:=K.KVTICK(100)',
        'of:=1+1',
        'of:=0*[.A2]',             # calculated, not its stale cached text
        'of:=1000000000+0*[.A2]',
    ])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = show(office, doc)
        watch = NoDialog(office, "SendCom Error!")
        wait_until("25 failures of the ticks", lambda: len(boxes_of(profile, "SendCom Error!")) >= 25, 60)
        cell(doc, "A5").setValue(0)
        count = len(boxes_of(profile, "SendCom Error!"))
        wanted = "SendCom Error! Error writing to device 7! %s%d" % (TIMES, count)

        def shown():
            lines = infobar_lines(frame)
            return lines if wanted in lines else None
        lines = wait_until("the infobar's line %r" % wanted, shown, 20)
        watch.check()
        ours = [line for line in lines if "Error writing to device 7!" in line]
        check(ours == [wanted], "the infobar's lines of the box: %r, not one %r" % (ours, wanted))
        check(count >= 25, "%d failures" % count)
        below = lines[lines.index(wanted) + 1]
        check(below.startswith(REASON) and "port 7 is not open" in below, "under the line: %r" % below)
        # Its button leads to the ports panel.
        click(button_under(frame.getContainerWindow().getAccessibleContext(), "Ports..."))
        wait_until("the ports panel", lambda: top_window(office, PANEL), 20)
        # Closed, the infobar lets its lines go: the failures after it count from the first again.
        click(button_under(frame.getContainerWindow().getAccessibleContext(), "Close Infobar"))
        wait_until("the infobar closed", lambda: not [l for l in infobar_lines(frame) if "device 7" in l], 20)
        watch = NoDialog(office, "SendCom Error!")
        tick = cell(doc, "A2").getValue()
        cell(doc, "A4").setValue(tick + 5)
        cell(doc, "A5").setValue(tick + 10)
        wait_until("5 more failures", lambda: cell(doc, "A2").getValue() >= tick + 12, 30)
        again = len(boxes_of(profile, "SendCom Error!")) - count
        wanted = "SendCom Error! Error writing to device 7! %s%d" % (TIMES, again)
        lines = wait_until("the new infobar's line %r" % wanted, shown, 20)
        watch.check()
        check([line for line in lines if "device 7" in line] == [wanted], "the new infobar: %r" % lines)
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    calc_test.check_clean_end(stderr, None)


def case_typed_box(args, work):
    """A formula the person types that fails shows its modal box once, over the document, while a
    tick runs in the same document; the infobar does not take it."""
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "typed.fods", ['of:=K.KVTICK(100)', 'of:=[.A1]*2'])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = show(office, doc)
        first = cell(doc, "A1").getValue()
        wait_until("the tick", lambda: cell(doc, "A1").getValue() >= first + 3, 20)
        window = wait_until("the document's window",
                            lambda: xdotool("search", "--onlyvisible", "--name", "typed.fods")[:1], 20)[0]
        doc.getCurrentController().select(cell(doc, "C1"))
        xdotool("windowactivate", "--sync", window)
        xdotool("type", "--window", window, "--delay", "30", '=SENDCOM(7;"x")')
        xdotool("key", "--window", window, "Return")
        texts, buttons = wait_until("the box of the typed formula", lambda: calc_test.accessible_box(
            office, "SendCom Error!"), 30)
        check(any("Error writing to device 7!" in (t or "") for t in texts), "the box shows %r" % texts)
        buttons[0].doAccessibleAction(0)
        wait_until("the box gone", lambda: top_window(office, "SendCom Error!") is None, 10)
        wait_until("the cell's #VALUE!", lambda: cell(doc, "C1").getString() == "#VALUE!", 20)
        # Once: the ticks go on, and neither a box nor a line of the infobar comes of the cell again.
        ticked = cell(doc, "A1").getValue()
        wait_until("more ticks", lambda: cell(doc, "A1").getValue() >= ticked + 5, 20)
        check(top_window(office, "SendCom Error!") is None, "a second box")
        check(len(boxes_of(profile, "SendCom Error!")) == 1, "boxes: %r" % boxes_of(profile, "SendCom Error!"))
        check(not [line for line in infobar_lines(frame) if "device 7" in line], "the typed box went to the infobar")
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    calc_test.check_clean_end(stderr, None)


def case_hard_recalculation(args, work):
    """Ctrl+Shift+F9 (Data > Calculate > Recalculate Hard) calculates the whole document: a cell that
    fails shows no dialog then, and its line in the infobar counts the loading's failure and this one."""
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "hard.fods", ['of:=K.SENDCOM(7;"x")', 'of:=1+1'])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = show(office, doc)
        line = "SendCom Error! Error writing to device 7!"
        wait_until("the loading's line", lambda: line in infobar_lines(frame), 30)
        window = wait_until("the document's window",
                            lambda: xdotool("search", "--onlyvisible", "--name", "hard.fods")[:1], 20)[0]
        watch = NoDialog(office, "SendCom Error!")
        xdotool("windowactivate", "--sync", window)
        xdotool("key", "--window", window, "ctrl+shift+F9")
        wait_until("the recalculation's line", lambda: "%s %s2" % (line, TIMES) in infobar_lines(frame), 30)
        watch.check()
        check(len(boxes_of(profile, "SendCom Error!")) == 2, "boxes: %r" % boxes_of(profile, "SendCom Error!"))
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    calc_test.check_clean_end(stderr, None)


# --- The ports panel -------------------------------------------------------------------------------

def panel_lines(office):
    context = top_window(office, PANEL)
    return texts_under(context) if context is not None else []


def dispatch(office, frame, command):
    helper = office.smgr.createInstanceWithContext("com.sun.star.frame.DispatchHelper", office.ctx)
    helper.executeDispatch(frame, command, "", 0, ())


def case_ports_panel(args, work):
    """Korvane > Ports...: the port of a document with its cell, device, mode text, state, the bytes
    read and written, its queue's fill and the driver's reason (its receive queue filled while nobody
    read it); Close closes it (the panel says closed, and its figures stay); Reopen has its OPENMODE
    cell calculated again, which opens it; the recorder that reads its lines is named."""
    profile = Profile(work, args.oxt)
    fill = os.path.join(work, "fill.bin")
    with open(fill, "wb") as f:
        f.write(b"x" * 2100)
    mode = "LOOP2:115200,n,8,1,xon=off"
    sheet = write_sheet(work, "panel.fods", [
        'of:=K.COMTIMEOUT(200)',
        'of:=K.OPENMODE("%s")+0*[.A1]' % mode,                              # 2: the port
        'of:=K.SENDFROMFILE([.A2];"%s")' % fill,                             # 3: 2100 bytes out
        'of:=K.READCOM([.A2]+0*[.A3];5)',                                    # 4: 5 bytes in
        'of:=K.CBINQUE([.A2]+0*LEN([.A4])+0*K.KVTICK(200))',                 # 5: polls it
    ])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = show(office, doc)
        check(cell(doc, "A2").getString() == "0" and cell(doc, "A4").getString() == "xxxxx",
              "the sheet: %r" % [cell(doc, a).getString() for a in ("A2", "A3", "A4")])
        dispatch(office, frame, "org.korvane.calc.ports:panel")
        wait_until("the ports panel", lambda: top_window(office, PANEL), 20)
        full = "the receive queue is full (2048 bytes)"

        def line_with(*parts):
            return lambda: next((line for line in panel_lines(office) if all(p in line for p in parts)), None)
        row = wait_until("the port's row", line_with("panel.fods Sheet1.A2", "LOOP2", "open", "in 5 out 2100",
                                                     "queue 2048/2048"), 20)
        note("row: %r" % row)
        wait_until("the mode text", line_with("Mode text: " + mode), 10)
        reason = wait_until("the reason", line_with(REASON, full), 10)
        note("reason: %r" % reason)

        click(button_under(top_window(office, PANEL), "Close"))
        wait_until("the port closed", line_with("panel.fods Sheet1.A2", "LOOP2", "closed", "in 5 out 2100"), 20)
        check("korvane: the sheet left port" not in office.stderr(), "closed at the end, not by Close")
        click(button_under(top_window(office, PANEL), "Reopen"))
        wait_until("the port open again", line_with("panel.fods Sheet1.A2", "LOOP2", "open"), 20)
        check(cell(doc, "A2").getString() == "0", "A2 after Reopen: %r" % cell(doc, "A2").getString())
        check(not doc.isModified(), "Reopen left the document modified")
        # The recorder on each line of the port: the panel names it.
        import recorder_test
        recorder_test.set_setup(doc, "", 0, sheet="Lines")
        doc.getDocumentProperties().getUserDefinedProperties().addProperty("KorvaneRecorderLinesOf", 0, "A2")
        recorder_test.command(office, doc, "start")
        wait_until("the recorder named", line_with("panel.fods Sheet1.A2", "open", "used by the recorder (each line)"),
                   20)
        recorder_test.command(office, doc, "stop")
        wait_until("the recorder gone", lambda: (lambda row: row is not None and "used by" not in row)(
            line_with("panel.fods Sheet1.A2", "open")()), 20)
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    calc_test.check_clean_end(stderr, "0")


CASES = {"tick-notices": case_tick_notices, "typed-box": case_typed_box, "hard-recalculation": case_hard_recalculation,
         "ports-panel": case_ports_panel}
NEEDS_DISPLAY = set(CASES)

if __name__ == "__main__":
    sys.exit(calc_test.main(CASES, NEEDS_DISPLAY, __file__, helpers=("wizard_test.py", "recorder_test.py")))
