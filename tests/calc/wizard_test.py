#!/usr/bin/python3
"""The Korvane extension in a real LibreOffice Calc as its users live with it: the Function Wizard
over Korvane's functions, KVTICK through the office's life and in new documents, the driver's reason
and the boxes' captions in the window.

    wizard_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py runs (the same profile, office and exit status); the cases that need the window
run under Xvfb with a window manager (openbox), as a user's desktop has one.
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test  # noqa: E402
from calc_test import Failure, Office, Profile, cell, check, fods, note, wait_until  # noqa: E402,F401

def write_sheet(work, name, cells):
    path = os.path.join(work, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    return path


def new_hidden_document(office):
    return office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0,
                                               (office.prop("Hidden", True),))


# --- KVTICK -------------------------------------------------------------------------------------

def case_tick_exit(args, work):
    """A sheet whose only Korvane function is KVTICK: it ticks, and the office ends with status 0,
    closed with the document open and with the document closed first."""
    for close_first in (False, True):
        profile = Profile(os.path.join(work, "close-first" if close_first else "open"), args.oxt)
        sheet = write_sheet(profile.work, "tick.fods", ['of:=K.KVTICK(20)', 'of:=[.A1]*2'])
        office = Office(profile)
        try:
            doc = office.load(sheet)
            first = cell(doc, "A1").getValue()
            wait_until("KVTICK moving on", lambda: cell(doc, "A1").getValue() >= first + 5, 20)
            if close_first:
                doc.close(True)
            office.end()  # fails on a status other than 0
        finally:
            office.kill()
        note("ended cleanly (document %s)" % ("closed first" if close_first else "open"))


def case_tick_new_document(args, work):
    """=KVTICK(10) set through UNO into a new hidden document ticks, alone and beside another Korvane
    cell; a later new document's KVTICK of the same period starts again from 0, while the first goes on."""
    profile = Profile(work, args.oxt)
    office = Office(profile)
    try:
        first = new_hidden_document(office)
        cell(first, "A1").setFormula("=KVTICK(10)")
        cell(first, "A2").setFormula("=A1*2")
        wait_until("KVTICK in a new document ticking", lambda: cell(first, "A1").getValue() >= 20, 3)
        # A count well ahead, so that a fresh count cannot be taken for it however slow the office.
        wait_until("KVTICK in a new document reaching 100", lambda: cell(first, "A1").getValue() >= 100, 10)
        check(cell(first, "A2").getValue() >= 40, "A2 did not follow A1: %r" % cell(first, "A2").getValue())

        second = new_hidden_document(office)
        cell(second, "A2").setFormula('=COMTIMEOUT(0)')
        cell(second, "A1").setFormula("=KVTICK(10)")
        start, ahead = cell(second, "A1").getValue(), cell(first, "A1").getValue()
        check(start < ahead - 50, "the new document's KVTICK started at %r: the count carried over from the first (%r)"
              % (start, ahead))
        wait_until("KVTICK beside another Korvane cell ticking",
                   lambda: cell(second, "A1").getValue() >= start + 20, 3)
        before = cell(first, "A1").getValue()
        wait_until("the first document's KVTICK going on", lambda: cell(first, "A1").getValue() > before, 3)
        check(cell(second, "A2").getValue() == 2000, "COMTIMEOUT(0): %r" % cell(second, "A2").getValue())
        second.close(True)
        first.close(True)
        # With no document left that ticks, a new one's KVTICK starts afresh and ticks.
        third = new_hidden_document(office)
        cell(third, "A1").setFormula("=KVTICK(10)")
        start = cell(third, "A1").getValue()
        check(start < 50, "after the others closed, a new KVTICK started at %r, not afresh" % start)
        wait_until("KVTICK after the others closed ticking", lambda: cell(third, "A1").getValue() >= start + 20, 3)
        third.close(True)
        office.end()
    finally:
        office.kill()


# --- The window --------------------------------------------------------------------------------

def xdotool(*args):
    run = subprocess.run(("xdotool",) + args, capture_output=True, text=True, timeout=20)
    return run.stdout.split()


def top_window(office, title):
    """The accessible context of the office's visible top window titled `title`, or None."""
    toolkit = office.smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", office.ctx)
    for i in range(toolkit.getTopWindowCount()):
        try:
            window = toolkit.getTopWindow(i)
            if window.isVisible():
                context = window.getAccessibleContext()
                if context is not None and context.getAccessibleName() == title:
                    return context
        except Exception:
            continue
    return None


def press(context, button):
    """Presses the push button named `button` among the descendants of `context`."""
    import uno  # noqa: F401
    from com.sun.star.accessibility.AccessibleRole import PUSH_BUTTON
    todo = [context]
    while todo:
        c = todo.pop()
        for k in range(c.getAccessibleChildCount()):
            child = c.getAccessibleChild(k).getAccessibleContext()
            if child.getAccessibleName() == button and child.getAccessibleRole() == PUSH_BUTTON:
                child.doAccessibleAction(0)
                return
            todo.append(child)
    raise Failure("no button %r" % button)


class PtyDevice:
    """An instrument on a pseudo-terminal: records every byte the sheet sends (flow-control bytes
    aside) and offers bytes for it to read."""

    def __init__(self):
        import pty
        import tty
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.received = b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        import select
        while not self.stop.is_set():
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.received += os.read(self.master, 4096).replace(b"\x11", b"").replace(b"\x13", b"")
                except OSError:
                    time.sleep(0.05)  # no slave open yet, or it was closed

    def offer(self, data):
        os.write(self.master, data)

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        os.close(self.master)


WIZARD = "Function Wizard"
BOX_CAPTIONS = ("OpenComm", "Reason for Error", "SendCom Error!", "ReadComLine Error!")
WAITING = b"reading 1234.5 V\r\n"  # 18 bytes the instrument has sent and the sheet has not yet read


def find(context, role, name):
    """The first descendant of `context` with the accessible role and name, or None."""
    todo = [context]
    while todo:
        c = todo.pop()
        for k in range(min(c.getAccessibleChildCount(), 200)):
            child = c.getAccessibleChild(k).getAccessibleContext()
            if child.getAccessibleRole() == role and child.getAccessibleName() == name:
                return child
            todo.append(child)
    return None


def in_background(action):
    # A press that makes the wizard calculate may not return while a box's event loop runs in it.
    threading.Thread(target=action, daemon=True).start()


def through_wizard(office, what, pick=None):
    """The wizard is up: `pick(wizard)` chooses a function in it (or nothing: it opened on the
    cell's formula), and then it is cancelled. A box that comes meanwhile (the wizard may not even be
    up yet: its calculation waits in the box) is answered as the user of the trouble did: Cancel on
    the wizard first, then OK on the box. Returns the captions of the boxes and what the wizard's
    "Function result" read."""
    import uno  # noqa: F401
    from com.sun.star.accessibility.AccessibleRole import LIST, TEXT
    boxes, cancelled, picked, result, quiet_since = [], False, pick is None, None, None
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        check(office.proc.poll() is None, "the office ended in the wizard on %s (status %r): %s"
              % (what, office.proc.poll(), office.stderr()[-3000:]))
        wizard = top_window(office, WIZARD)
        box = next(((c, b) for c in BOX_CAPTIONS for b in [top_window(office, c)] if b is not None), None)
        if box is not None:
            boxes.append(box[0])
            if wizard is not None and not cancelled:
                in_background(lambda: press(wizard, "Cancel"))
                cancelled = True
                time.sleep(0.5)
            in_background(lambda: press(box[1], "OK"))
            time.sleep(0.5)
            quiet_since = None
        elif wizard is not None and not picked:
            search = wait_until("the wizard's search field", lambda: find(wizard, TEXT, "Search"), 10)
            search.setText(pick)
            functions = wait_until("%s in the wizard's list" % pick, lambda: (
                lambda f: f if f is not None and f.getAccessibleChildCount() == 1 else None)(
                    find(wizard, LIST, "Function")), 10)
            functions.selectAccessibleChild(0)
            in_background(lambda: press(wizard, "Next >"))  # as a double click on it
            picked = True
        elif wizard is not None and not cancelled:
            quiet_since = quiet_since or time.monotonic()
            if time.monotonic() - quiet_since > 1.5:  # what it calculates as it opens has come
                fields = [find(wizard, TEXT, name) for name in ("Function result", "Result")]
                result = tuple(f.getText() if f is not None else None for f in fields)
                in_background(lambda: press(wizard, "Cancel"))
                cancelled = True
        elif wizard is None and cancelled:
            break
        time.sleep(0.1)
    check(cancelled and top_window(office, WIZARD) is None, "the wizard on %s was not cancelled" % what)
    time.sleep(1.0)
    check(office.proc.poll() is None, "the office ended after the wizard on %s (status %r): %s"
          % (what, office.proc.poll(), office.stderr()[-3000:]))
    return boxes, result


def case_wizard(args, work):
    """Under Xvfb with a window manager: the Function Wizard opened (Ctrl+F2) on the cells of OPENMODE,
    SENDCOM and READCOMLINE and cancelled, and opened on an empty cell to pick OPENMODE from its list
    (search "openmode", Next) and cancelled. No box appears, no byte goes to the instrument or is
    taken from it, the office keeps running, the cells keep their values, and the office ends with
    status 0."""
    device = PtyDevice()
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "wizard.fods", [
        'of:=K.OPENMODE("%s:9600,n,8,1")' % device.path,
        'of:=K.SENDCOM([.A1]+0*[.A4];"XYZ")',
        'of:=K.READCOMLINE([.A1]+0*[.A2];80)',
        'of:=K.COMTIMEOUT(50)',
    ])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        controller = doc.getCurrentController()
        frame = controller.getFrame()
        frame.getContainerWindow().setVisible(True)
        frame.activate()
        values = [cell(doc, a).getString() for a in ("A1", "A2", "A3")]
        check(values == ["0", "3", ""], "the sheet's values: %r" % values)
        wait_until("the sheet's XYZ at the instrument", lambda: device.received == b"XYZ", 10)
        device.offer(WAITING)
        time.sleep(0.3)
        document_window = wait_until("the document's window", lambda: xdotool(
            "search", "--onlyvisible", "--name", "wizard.fods")[:1], 20)[0]
        boxes = []
        for address, pick in (("B2", "openmode"), ("A1", None), ("A2", None), ("A3", None)):
            controller.select(cell(doc, address))
            xdotool("windowactivate", "--sync", document_window)
            xdotool("key", "--window", document_window, "ctrl+F2")
            seen, result = through_wizard(office, address if pick is None else pick, pick)
            note("the wizard on %s: result %r, boxes %r" % (pick or address, result, seen))
            boxes += [(pick or address, b) for b in seen]
            if not seen:  # the formula's Result (the Function result field stays empty or says the same)
                check(result[1] == "#VALUE!" and result[0] in ("", "#VALUE!"),
                      "the wizard's results on %s: %r" % (pick or address, result))
        check(not boxes, "the wizard brought boxes: %r" % boxes)
        check(device.received == b"XYZ", "the wizard moved bytes to the instrument: %r" % device.received)
        after = [cell(doc, a).getString() for a in ("A1", "A2", "A3", "B2")]
        check(after == values + [""], "the cells show %r after the wizard, not %r" % (after, values + [""]))
        cell(doc, "B1").setFormula("=READCOM(A1;50)")
        check(cell(doc, "B1").getString() == "reading 1234.5 V\\x0d\\x0a",
              "what waited at the port: %r (the wizard took it?)" % cell(doc, "B1").getString())
        doc.close(True)
        office.end()
    finally:
        office.kill()
        device.close()


# --- The driver's reason, and boxes of a loading document ------------------------------------------

NOSUCH_REASON = "The system's reason: NOSUCH: no device of that name"


def answer_box(office, caption, timeout=30):
    """Waits for the box `caption` on the display, returns its texts, and presses its OK."""
    wait_until("the box %r on the display" % caption, lambda: calc_test.visible_window(caption), timeout)
    texts, buttons = wait_until("the box %r among the office's windows" % caption,
                                lambda: calc_test.accessible_box(office, caption), 10)
    check(buttons, "the box %r has no OK button: %r" % (caption, texts))
    buttons[0].doAccessibleAction(0)
    wait_until("the box %r gone" % caption, lambda: top_window(office, caption) is None, 10)
    return " | ".join(t for t in texts if t)


def document_texts(doc):
    """The texts of the document window's accessible parts (its infobar among them), line by line."""
    import notices_test
    return notices_test.infobar_lines(doc.getCurrentController().getFrame())


def case_reason(args, work):
    """Under Xvfb with a window manager: the driver's reason is in the window, under the add-in's
    text in the first box after it, marked as the system's; the boxes of cells calculated while the
    document loads (before its window is up) take no window: they are lines of its infobar, the
    reason under the first, once it is up."""
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "reason.fods", ['of:=K.OPENMODE("NOSUCH:9600,n,8,1")', 'of:=1+1'])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        lines = ["OpenComm Cannot open Communications to: NOSUCH", None,
                 "Reason for Error The Device identifier (NOSUCH) is invalid or unsupported!"]

        def shown():
            texts = document_texts(doc)
            return texts if lines[0] in texts else None
        texts = wait_until("the loading's boxes in the infobar", shown, 30)
        at = texts.index(lines[0])
        note("the infobar: %r" % texts[at:at + 3])
        check(texts[at + 1].startswith(NOSUCH_REASON) and texts[at + 2] == lines[2],
              "the infobar shows %r, not %r with the reason under the first" % (texts[at:at + 3], lines))
        for caption in ("OpenComm", "Reason for Error", "Korvane: while the document was loading"):
            check(top_window(office, caption) is None, "a box %r of the loading took the window" % caption)
        check(cell(doc, "A1").getString() == "#VALUE!", "A1: %r" % cell(doc, "A1").getString())

        # A typed formula: its boxes while it is calculated.
        done = threading.Event()
        worker = threading.Thread(target=lambda: (cell(doc, "A3").setFormula('=OPENMODE("NOSUCH:9600,n,8,1")'),
                                                  done.set()), daemon=True)
        worker.start()
        first = answer_box(office, "OpenComm")
        second = answer_box(office, "Reason for Error")
        note("boxes: %r, %r" % (first, second))
        check("Cannot open Communications to: NOSUCH" in first and NOSUCH_REASON in first,
              "the first box: %r" % first)
        check("The Device identifier (NOSUCH) is invalid" in second and "system's reason" not in second,
              "the second box (the reason goes with one box only): %r" % second)
        check(done.wait(30), "the calculation did not end after the boxes")
        stderr = office.stderr()
        check("korvane: NOSUCH: no device of that name" in stderr, "the reason left standard error:\n" + stderr)
        doc.close(True)
        office.end()
    finally:
        office.kill()


def case_caption(args, work):
    """Under Xvfb with a window manager: a box is wide enough for its whole caption beside the title
    bar's icon and three buttons (openbox cuts the caption of a narrower box: "Sen... or!"). Seen on
    "SendCom Error!" over "Error writing to device 7!" and its reason. (The loading document's
    "cbInQue" box goes to its infobar.)"""
    import uno  # noqa: F401 (the office's types come after it)
    from com.sun.star.awt import FontDescriptor
    from com.sun.star.awt.FontWeight import BOLD
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "caption.fods", ['of:=K.CBINQUE(-1)', 'of:=1+1'])
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        # A caption's width in the office's bold UI font, and the room of the bar's icon, three
        # buttons and margins: about a line's height each.
        device = doc.getCurrentController().getFrame().getContainerWindow().getToolkit() \
            .createScreenCompatibleDevice(1, 1)
        bold = FontDescriptor()
        bold.Weight = BOLD
        font = device.getFont(bold)
        line = font.getFontMetric().Ascent + font.getFontMetric().Descent

        def measured(caption):
            window = wait_until("the box %r on the display" % caption, lambda: calc_test.visible_window(caption), 30)
            geometry = subprocess.run(["xdotool", "getwindowgeometry", window], capture_output=True, text=True).stdout
            width = int(geometry.split("Geometry:")[1].split("x")[0])
            needed = font.getStringWidth(caption) + 6 * line
            note("the box %r is %d px wide, its caption needs %d; it shows %r"
                 % (caption, width, needed, answer_box(office, caption)))
            return width, needed

        wait_until("the loading's box in the infobar",
                   lambda: "cbInQue Device -1 is not open!" in document_texts(doc), 30)
        widths = []
        done = threading.Event()
        threading.Thread(target=lambda: (cell(doc, "A2").setFormula('=SENDCOM(7;"x")'), done.set()),
                         daemon=True).start()
        widths.append(measured("SendCom Error!"))
        check(done.wait(30), "the calculation did not end after the box")
        check(all(width >= needed for width, needed in widths),
              "(width, needed) of the boxes: %r: a caption cut off in its title bar" % widths)
        doc.close(True)
        office.end()
    finally:
        office.kill()


# --- A silent instrument ----------------------------------------------------------------------------

def case_silent_reading(args, work):
    """The guide's idiom for a reading: the text in one cell, its number beside it, empty when the
    instrument said nothing (VALUE of the empty text would be Err:502); a reading that came is its
    number; the next step's order through LEN works on both."""
    profile = Profile(work, args.oxt)
    sheet = write_sheet(work, "silent.fods", [
        'of:=K.OPENMODE("LOOP1:9600,n,8,1")',
        'of:=K.COMTIMEOUT(50)',
        'of:=K.READCOMLINE([.A1]+0*[.A2];20)',                        # 3: silence: the empty text
        'of:=IF([.A3]="";"";VALUE([.A3]))',                           # 4: shown empty
        'of:=K.SENDCOM([.A1]+0*LEN([.A4]);"12.5\\n")',                # 5: the next step, after it
        'of:=K.READCOMLINE([.A1]+0*[.A5];20)',                        # 6: "12.5"
        'of:=IF([.A6]="";"";VALUE([.A6]))',                           # 7: 12.5
        'of:=VALUE([.A3])',                                           # 8: what VALUE alone shows
        'of:=K.CLOSECOM([.A1]+0*LEN([.A7]))',
    ])
    csv_path, stderr = profile.convert(sheet)
    values = calc_test.read_csv_column(csv_path)
    note("values: %r" % values)
    check(values[2:8] == ["", "", "5", "12.5", "12.5", "Err:502"], "values: %r" % values)
    calc_test.check_clean_end(stderr, None)


CASES = {"tick-exit": case_tick_exit, "tick-new-document": case_tick_new_document, "wizard": case_wizard,
         "reason": case_reason, "silent-reading": case_silent_reading,
         "caption": case_caption}
NEEDS_DISPLAY = {"wizard", "reason", "caption"}

if __name__ == "__main__":
    sys.exit(calc_test.main(CASES, NEEDS_DISPLAY, __file__, helpers=("notices_test.py",)))
