#!/usr/bin/python3
"""Live charts and the recorder in a real LibreOffice Calc, driven as a user would.

    recorder_test.py --oxt build/korvane.oxt --source . CASE

Runs as calc_test.py does (a throwaway profile with the extension installed, an unprivileged user when
run as root, status 77 when the office is missing unless KORVANE_REQUIRE_CALC=1). The cases with a
window run under Xvfb; what the window shows is read from the X server through libX11.
"""
import ctypes
import ctypes.util
import datetime
import os
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test as t  # noqa: E402
import window_manager  # noqa: E402
from calc_test import Failure, check, note, wait_until  # noqa: E402,F401

KVTICK = "K.KVTICK"


# --- Sheets -----------------------------------------------------------------------------------------

def live_sheet(work, period_ms, extra=()):
    """A1 ticks; A2:A4 follow it through formulas (B2 a text beside A2, its label)."""
    path = os.path.join(work, "live.fods")
    with open(path, "w", encoding="utf-8") as f:
        f.write(t.fods(['of:=%s(%d)' % (KVTICK, period_ms), 'of:=[.A1]*1', 'of:=[.A1]*2+1', 'of:=[.A2]*3']
                       + list(extra)))
    return path


def add_chart(office, doc, path, name="live", rows=(1, 3), column=0, sheet=0):
    """A column chart over A2:A4, stored with the document and loaded again: a chart from a file, in
    a document nobody has changed."""
    from com.sun.star.awt import Rectangle
    from com.sun.star.table import CellRangeAddress
    r = Rectangle()
    r.X, r.Y, r.Width, r.Height = 3000, 500, 8000, 6000
    a = CellRangeAddress()
    a.Sheet, a.StartColumn, a.StartRow, a.EndColumn, a.EndRow = sheet, column, rows[0], column, rows[1]
    doc.Sheets.getByIndex(sheet).getCharts().addNewByName(name, r, (a,), False, False)
    store(office, doc, path)


def store(office, doc, path):
    doc.storeToURL(office.uno.systemPathToFileUrl(path),
                   (office.prop("FilterName", "OpenDocument Spreadsheet Flat XML"),))


def chart_model(doc, sheet=0, index=0):
    return doc.Sheets.getByIndex(sheet).getCharts().getByIndex(index).getEmbeddedObject()


def chart_values(model):
    return [tuple(s.getValues().getData()) for s in model.getUsedData().getDataSequences()]


def column_values(doc, first, last, column="A"):
    return tuple(t.cell(doc, "%s%d" % (column, r)).getValue() for r in range(first, last + 1))


def end_office(office):
    stderr = office.end()
    check(office.proc.returncode == 0, "the office ended with status %r:\n%s" % (office.proc.returncode, stderr))
    check("Traceback" not in stderr and "korvane: charts" not in stderr and "korvane: recorder" not in stderr,
          "the component complained:\n" + stderr)
    t.check_clean_end(stderr, None)
    return stderr


# --- The screen -------------------------------------------------------------------------------------

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """The X server's pixels (the office's libX11; no screenshot tool needed)."""

    def __init__(self):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.display = self.x11.XOpenDisplay(None)
        check(self.display, "cannot open the display %r" % os.environ.get("DISPLAY"))
        self.root = self.x11.XDefaultRootWindow(self.display)

    def grab(self, x, y, width, height):
        """The rectangle's pixels as rows of RGB bytes."""
        image = self.x11.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        check(image, "XGetImage failed")
        im = image.contents
        check(im.bits_per_pixel == 32, "a display of %d bits per pixel" % im.bits_per_pixel)
        raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        rows = []
        for r in range(im.height):
            line = raw[r * im.bytes_per_line:r * im.bytes_per_line + 4 * im.width]
            rows.append(b"".join(bytes((line[i + 2], line[i + 1], line[i])) for i in range(0, len(line), 4)))
        return rows


def differing_pixels(a, b):
    return sum(1 for ra, rb in zip(a, b) for i in range(0, len(ra), 3) if ra[i:i + 3] != rb[i:i + 3])


def write_png(path, rows):
    height, width = len(rows), len(rows[0]) // 3
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def accessible_walk(context, skip_tables=True):
    from com.sun.star.accessibility.AccessibleRole import TABLE
    todo = [context]
    while todo:
        c = todo.pop(0)
        yield c
        if skip_tables and c.getAccessibleRole() == TABLE:
            continue  # a sheet's cells: a million children
        for k in range(min(c.getAccessibleChildCount(), 500)):
            child = c.getAccessibleChild(k)
            if child is not None:
                todo.append(child.getAccessibleContext())


def chart_on_screen(doc):
    """Where the document's window shows its (first) chart: x, y, width, height in pixels."""
    from com.sun.star.accessibility.AccessibleRole import EMBEDDED_OBJECT
    window = doc.getCurrentController().getFrame().getContainerWindow()
    for c in accessible_walk(window.getAccessibleContext()):
        if c.getAccessibleRole() == EMBEDDED_OBJECT:
            at, size = c.getLocationOnScreen(), c.getSize()
            return at.X, at.Y, size.Width, size.Height
    raise Failure("no chart among the window's accessible objects")


def show(office, doc):
    frame = doc.getCurrentController().getFrame()
    window = frame.getContainerWindow()
    window.setVisible(True)
    window.setPosSize(0, 0, 1280, 1000, 15)
    frame.activate()


# --- Charts -----------------------------------------------------------------------------------------

def case_chart_data(args, work):
    """A chart over cells that follow KVTICK reads their new values at each tick (its data through
    UNO are the cells' values), and the ticks leave the document unmodified."""
    profile = t.Profile(work, args.oxt)
    path = live_sheet(work, 300)
    office = t.Office(profile)
    try:
        doc = office.load(path)
        add_chart(office, doc, path)
        doc.close(True)
        doc = office.load(path)
        check(not doc.isModified(), "the document is modified as it is loaded")
        model = chart_model(doc)
        first = t.cell(doc, "A1").getValue()
        seen = set()

        def agreeing():
            # The chart's data and the cells read within one tick (A1 the same before and after).
            tick = t.cell(doc, "A1").getValue()
            cells, chart = column_values(doc, 2, 4), chart_values(model)
            if t.cell(doc, "A1").getValue() != tick or tick < first + 1:
                return None
            check(chart == [cells], "tick %g: the chart shows %r, the cells hold %r" % (tick, chart, cells))
            seen.add(tick)
            return len(seen) >= 3 or None
        wait_until("the chart agreeing with the cells at 3 ticks", agreeing, 20)
        note("ticks seen agreeing: %r" % sorted(seen))
        check(not doc.isModified(), "the ticks marked the document modified")
        check(not model.isModified(), "the ticks left the chart modified")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def case_chart_redraw(args, work):
    """In the window (under Xvfb): the chart's region on the screen changes from one tick to a later
    one without anybody touching the document, and the document stays unmodified."""
    profile = t.Profile(work, args.oxt)
    path = live_sheet(work, 700)
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(path)
        add_chart(office, doc, path)
        doc.close(True)
        doc = office.load(path, hidden=False)
        show(office, doc)
        screen = Screen()
        time.sleep(1.5)
        x, y, w, h = chart_on_screen(doc)
        note("the chart is at %d,%d, %dx%d" % (x, y, w, h))

        def between_ticks():
            # A picture taken well inside one tick: the tick has been drawn, the next is far.
            tick = t.cell(doc, "A1").getValue()
            time.sleep(0.35)
            rows = screen.grab(x, y, w, h)
            return (tick, rows) if t.cell(doc, "A1").getValue() == tick else None
        tick1, before = wait_until("a picture within one tick", between_ticks, 20)
        wait_until("two more ticks", lambda: t.cell(doc, "A1").getValue() >= tick1 + 2, 20)
        tick2, after = wait_until("a picture within one tick", between_ticks, 20)
        changed = differing_pixels(before, after)
        note("ticks %g and %g: %d pixels of %d differ" % (tick1, tick2, changed, w * h))
        check(changed > 0, "the chart's region is the same at ticks %g and %g" % (tick1, tick2))
        check(not doc.isModified(), "the ticks marked the document modified")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


# --- The recorder -----------------------------------------------------------------------------------

LOG_HEADER = ["time", "ms", "Reading", "B3", "Text", "note"]  # the time column says its zone too


def header(rows):
    """The log's header with the time column's name as "time", having checked that it names the local
    zone as xlsheet --local-time does."""
    import re
    check(re.fullmatch(r"time \(local UTC[+-][0-9]{2}:[0-9]{2}\)", rows[0][0]) or rows[0][0] == "time",
          "the time column is called %r" % rows[0][0])
    return ["time"] + rows[0][1:]
MISSED = "missed: the office was busy"


def labelled_sheet(office, work, period_ms):
    """B1 ticks; B2:B4 follow it, labelled "Reading" and "Text" beside them (B3 has no label)."""
    path = live_sheet(work, period_ms)
    doc = office.load(path)
    sheet = doc.Sheets.getByIndex(0)
    sheet.getColumns().insertByIndex(0, 1)
    for name, text in (("A1", "tick"), ("A2", "Reading"), ("A4", "Text")):
        t.cell(doc, name).setString(text)
    t.cell(doc, "B4").setFormula('="r"&B1')
    store(office, doc, path)
    doc.close(True)
    return path


def set_setup(doc, cells, every, sheet="Log", change=""):
    """The recorder's setup as the dialog keeps it in the document (File > Properties > Custom)."""
    props = doc.getDocumentProperties().getUserDefinedProperties()
    info = props.getPropertySetInfo()
    for name, value in (("KorvaneRecorderCells", cells), ("KorvaneRecorderEvery", float(every)),
                        ("KorvaneRecorderOnChange", change), ("KorvaneRecorderSheet", sheet)):
        if info.hasPropertyByName(name):
            props.setPropertyValue(name, value)
        else:
            props.addProperty(name, 0, value)


def command(office, doc, what):
    """One of the recorder's commands, sent to the document's window as its menu sends it."""
    transformer = office.smgr.createInstanceWithContext("com.sun.star.util.URLTransformer", office.ctx)
    from com.sun.star.util import URL
    url = URL()
    url.Complete = "org.korvane.calc.recorder:" + what
    _, url = transformer.parseStrict(url)
    frame = doc.getCurrentController().getFrame()
    dispatch = frame.queryDispatch(url, "", 0)
    check(dispatch is not None, "no handler for %s" % url.Complete)
    dispatch.dispatch(url, ())


def log_rows(doc, name="Log"):
    sheet = doc.Sheets.getByName(name)
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    end = cursor.getRangeAddress()
    return [list(r) for r in sheet.getCellRangeByPosition(0, 0, end.EndColumn, end.EndRow).getDataArray()]


def local_time(doc, serial):
    null = doc.NullDate
    return datetime.datetime(null.Year, null.Month, null.Day) + datetime.timedelta(days=serial)


def check_rows(doc, rows, period_ms, since):
    """Every row is one slot of the pace, none twice and none left out; the values of a row were read
    together; the times are local times of this run, in order."""
    check(header(rows) == LOG_HEADER, "the header is %r, not %r" % (rows[0], LOG_HEADER))
    slots = [int(r[1] // period_ms) for r in rows[1:]]
    check(slots == list(range(len(slots))), "the rows' slots are %r" % slots)
    times = [local_time(doc, r[0]) for r in rows[1:]]
    check(all(a < b for a, b in zip(times, times[1:])), "the times are not in order: %r" % times)
    check(since - datetime.timedelta(seconds=5) < times[0] < datetime.datetime.now(),
          "the first row's time %s is not the local time of the start (%s)" % (times[0], since))
    for r in rows[1:]:
        if r[-1] == MISSED:
            check(r[2:-1] == ["", "", ""], "a missed slot has values: %r" % r)
            continue
        check(r[-1] == "" and r[3] == r[2] * 2 + 1 and r[4] == "r%d" % r[2], "a row's values disagree: %r" % r)
    elapsed = [(b - times[0]).total_seconds() * 1000 - m for b, m in zip(times, (r[1] for r in rows[1:]))]
    check(max(abs(e) for e in elapsed) < 1000, "the times and the ms column disagree by %r ms" % elapsed)


def same_rows(a, b):
    """Rows alike, their times within 10 ms (an ODF file keeps a date and time to the hundredth of a
    second, in LibreOffice 7.4: the ms column keeps the milliseconds)."""
    def alike(x, y):
        return abs(x - y) <= 0.0101 / 86400 if isinstance(x, float) and isinstance(y, float) else x == y
    return len(a) == len(b) and all(len(r) == len(q) and all(alike(x, y) for x, y in zip(r, q)) for r, q in zip(a, b))


def case_recorder(args, work):
    """The recorder on three cells every 200 ms: the header names them by their labels, each row starts
    with a local date and time (formatted as one) and its milliseconds, a slot the office was too busy
    for is a row of its own with a note, stopping stops the rows, and saving and loading again keeps
    them. A document closed while it records ends the recorder, and the office ends cleanly."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        path = labelled_sheet(office, work, 250)
        doc = office.load(path)
        set_setup(doc, "B2:B4", 200)
        since = datetime.datetime.now()
        command(office, doc, "start")
        wait_until("5 rows", lambda: len(log_rows(doc)) > 5, 20)
        # The office held for a while (a silent read with COMTIMEOUT(1500)): the slots of that time
        # are rows of their own, with the note and no values.
        t.cell(doc, "D1").setFormula("=COMTIMEOUT(1500)")
        t.cell(doc, "D2").setFormula('=READCOMLINE(OPENMODE("LOOP3:9600,n,8,1"&LEFT(D1;0));10)')
        held = time.monotonic()
        check(t.cell(doc, "D2").getString() == "", "the silent read gave %r" % t.cell(doc, "D2").getString())
        note("the silent read held the office for %.1f s" % (time.monotonic() - held))
        for name in ("D2", "D1"):
            t.cell(doc, name).setString("")  # read once; port 0 stays open to the office's end
        wait_until("10 rows after the busy time", lambda: len(log_rows(doc)) > 20, 30)
        command(office, doc, "stop")
        rows = log_rows(doc)
        time.sleep(1)
        check(log_rows(doc) == rows, "rows were added after the stop")
        note("%d rows: %r" % (len(rows) - 1, [r[1:] for r in rows]))
        check_rows(doc, rows, 200, since)
        missed = [r for r in rows if r[-1] == MISSED]
        check(len(missed) >= 3, "the busy time left %d missed rows: %r" % (len(missed), rows))
        log = doc.Sheets.getByName("Log")
        key = log.getCellByPosition(0, 1).NumberFormat
        kind = doc.getNumberFormats().getByKey(key).Type
        check(kind & 6 == 6, "the time column's format %r is not a date and time" % key)  # NumberFormat.DATETIME
        check(log.getCellByPosition(0, 1).getString().startswith(rows and local_time(doc, rows[1][0]).strftime("%Y-%m-%d %H:%M")),
              "the time shows as %r" % log.getCellByPosition(0, 1).getString())
        saved = os.path.join(work, "saved.fods")
        store(office, doc, saved)
        doc.close(True)
        doc = office.load(saved)
        back = log_rows(doc)
        check(same_rows(back, rows), "the saved rows came back otherwise: %r" % [(x, y) for r, q in zip(back, rows) for x, y in zip(r, q) if x != y][:5])

        # Going on after the saved rows (the same columns), then the document closed while it records.
        command(office, doc, "start")
        wait_until("more rows", lambda: len(log_rows(doc)) > len(rows) + 3, 20)
        again = log_rows(doc)
        check(same_rows(again[:len(rows)], rows) and not any(isinstance(row[0], str) for row in again[1:]),
              "the rows went on otherwise: %r" % again)
        doc.close(True)
        time.sleep(1)
        check(office.proc.poll() is None, "the office ended when the document closed")
        check(office.desktop.getComponents().createEnumeration().hasMoreElements() is False,
              "the document did not close")
        stderr = end_office(office)
        note("the office's end: %r" % stderr[-300:])
    finally:
        office.kill()


def case_recorder_change(args, work):
    """The recorder on the change of a cell: one row for each new value of the tick, none twice."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        path = labelled_sheet(office, work, 150)
        doc = office.load(path)
        set_setup(doc, "B1:B2", 0, sheet="Changes", change="B1")
        command(office, doc, "start")
        wait_until("3 rows", lambda: len(log_rows(doc, "Changes")) > 3, 20)
        # A chart over the log's column of readings, as far as it goes: it grows with the log.
        from com.sun.star.awt import Rectangle
        from com.sun.star.table import CellRangeAddress
        log = doc.Sheets.getByName("Changes")
        a = CellRangeAddress()
        a.Sheet, a.StartColumn, a.StartRow, a.EndColumn = log.getRangeAddress().Sheet, 3, 1, 3
        a.EndRow = len(log_rows(doc, "Changes")) - 1
        r = Rectangle()
        r.X, r.Y, r.Width, r.Height = 10000, 500, 8000, 6000
        log.getCharts().addNewByName("log", r, (a,), False, False)
        wait_until("12 rows", lambda: len(log_rows(doc, "Changes")) > 12, 20)
        t.cell(doc, "C5").setValue(42)  # the person's edit elsewhere is no change of B1
        time.sleep(0.5)
        command(office, doc, "stop")
        rows = log_rows(doc, "Changes")
        note("rows: %r" % [r[1:] for r in rows])
        check(header(rows) == ["time", "ms", "tick", "Reading", "note"], "the header: %r" % rows[0])
        ticks = [r[2] for r in rows[1:]]
        # A row for each change: never the same value twice in a row. (The count itself may step back
        # once at the start, when a new sheet has Calc calculate KVTICK afresh.)
        check(all(a != b for a, b in zip(ticks, ticks[1:])), "a tick was recorded twice: %r" % ticks)
        check(sum(1 for a, b in zip(ticks, ticks[1:]) if b == a + 1) >= len(ticks) // 2,
              "the ticks were not recorded one by one: %r" % ticks)
        check(all(r[3] == r[2] for r in rows[1:]), "a row's values disagree: %r" % rows)
        shown = chart_values(log.getCharts().getByName("log").getEmbeddedObject())
        check(shown == [tuple(r[3] for r in rows[1:])], "the chart over the log shows %r" % shown)
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def top_window(office, title):
    toolkit = office.smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", office.ctx)
    for i in range(toolkit.getTopWindowCount()):
        window = toolkit.getTopWindow(i)
        try:
            context = window.getAccessibleContext()
            if window.isVisible() and context is not None and context.getAccessibleName() == title:
                return context
        except Exception:
            continue
    return None


def by_role(context, role, name=None):
    return [c for c in accessible_walk(context) if c.getAccessibleRole() == role
            and (name is None or c.getAccessibleName() == name)]


def menu_command(office, doc, menu, item):
    """Chooses an item of a menu of the document's window, as a click on it does (in a thread of its
    own: a dialog that the item opens holds the call until it is closed)."""
    from com.sun.star.accessibility.AccessibleRole import MENU, MENU_ITEM
    window = doc.getCurrentController().getFrame().getContainerWindow()
    menus = by_role(window.getAccessibleContext(), MENU, menu)
    check(menus, "the window has no menu %r" % menu)
    items = [c for c in by_role(menus[0], MENU_ITEM) if c.getAccessibleName() == item]
    check(items, "the menu %r has no item %r: %r" % (menu, item, [c.getAccessibleName() for c in accessible_walk(menus[0])]))
    done = threading.Event()

    def choose():
        try:
            items[0].doAccessibleAction(0)
        finally:
            done.set()
    threading.Thread(target=choose, daemon=True).start()
    return done


def recorder_dialog(office):
    """The recorder's dialog on the screen: its edit fields in order, its buttons by name, its texts."""
    from com.sun.star.accessibility.AccessibleRole import PUSH_BUTTON, TEXT, LABEL, RADIO_BUTTON
    dialog = wait_until("the recorder's dialog", lambda: top_window(office, "Korvane Recorder"), 20)
    fields = by_role(dialog, TEXT)
    buttons = {c.getAccessibleName(): c for c in by_role(dialog, PUSH_BUTTON)}
    radios = {c.getAccessibleName(): c for c in by_role(dialog, RADIO_BUTTON)}
    labels = [c.getAccessibleName() for c in by_role(dialog, LABEL)]
    return fields, buttons, radios, labels


def case_recorder_dialog(args, work):
    """In the window (under Xvfb): Korvane > Recorder... opens the dialog; the cells, the pace and the
    sheet typed there and Start start the recorder (kept in the document's setup); the dialog opened
    again says that it records, and its Stop stops it."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)
    try:
        path = labelled_sheet(office, work, 250)
        doc = office.load(path, hidden=False)
        show(office, doc)
        closed = menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = recorder_dialog(office)
        check(len(fields) == 12 and {"Start", "Stop", "Close"} <= set(buttons),
              "the dialog has fields %r and buttons %r" % ([f.getText() for f in fields], list(buttons)))
        cells, every, change, lines, sheet = fields[:5]  # then the window's and data out's
        check(sheet.getText() == "Log" and every.getText() == "1000", "the dialog's defaults: %r"
              % [f.getText() for f in fields])
        cells.setText("B2:B4")
        every.setText("300")
        sheet.setText("Readings")
        buttons["Start"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close on Start")
        wait_until("4 rows", lambda: doc.Sheets.hasByName("Readings") and len(log_rows(doc, "Readings")) > 4, 20)
        rows = log_rows(doc, "Readings")
        check(header(rows) == LOG_HEADER, "the header: %r" % rows[0])
        check(all(int(r[1] // 300) == k for k, r in enumerate(rows[1:])), "the rows' slots: %r" % [r[1] for r in rows])
        props = doc.getDocumentProperties().getUserDefinedProperties()
        check((props.getPropertyValue("KorvaneRecorderCells"), props.getPropertyValue("KorvaneRecorderEvery"),
               props.getPropertyValue("KorvaneRecorderSheet")) == ("Sheet1.B2:B4", 300, "Readings"),
              "the setup kept in the document")

        closed = menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = recorder_dialog(office)
        check(any("Recording 3 cells every 300 ms into Readings" in (text or "") for text in labels),
              "the dialog does not say that it records: %r" % labels)
        buttons["Stop"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close on Stop")
        rows = log_rows(doc, "Readings")
        time.sleep(1)
        check(log_rows(doc, "Readings") == rows, "rows were added after Stop")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


class Streamer:
    """An instrument that sends on its own over a pseudo-terminal: the line "W00001" and on, CR LF,
    `rate` lines a second, some of them in two writes (a line end that arrives apart from its line)."""

    def __init__(self, rate):
        import pty
        import tty
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.rate = rate
        self.sent = 0
        self.going = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def line(self, k):
        return "W%05d" % k

    def run(self):
        self.going.wait()
        start = time.monotonic()
        while not self.stop.is_set():
            k = self.sent + 1
            data = (self.line(k) + "\r\n").encode()
            try:
                if k % 3 == 0:
                    os.write(self.master, data[:-1])  # the CR; the LF follows in a moment
                    time.sleep(0.01)
                    os.write(self.master, data[-1:])
                else:
                    os.write(self.master, data)
            except OSError:
                pass  # the port is not open yet: the line goes nowhere
            else:
                self.sent = k
            self.stop.wait(max(0.0, start + k / self.rate - time.monotonic()))

    def close(self):
        self.stop.set()
        self.going.set()
        self.thread.join(timeout=5)
        os.close(self.master)


def case_recorder_lines(args, work):
    """The recorder on each line a port sends (a pseudo-terminal streaming 20 lines a second): every
    line once, in order, with CR LF as one line end and the time it arrived; the driver's queue stays
    small; after Stop no row is added."""
    profile = t.Profile(work, args.oxt)
    streamer = Streamer(20)
    office = t.Office(profile)
    try:
        path = os.path.join(work, "stream.fods")
        with open(path, "w", encoding="utf-8") as f:
            f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")' % streamer.path, "scale"]))
        doc = office.load(path)
        check(t.cell(doc, "A1").getValue() == 0, "the port did not open: %r" % t.cell(doc, "A1").getString())
        set_setup(doc, "A2", 0, sheet="Lines")
        props = doc.getDocumentProperties().getUserDefinedProperties()
        props.addProperty("KorvaneRecorderLinesOf", 0, "A1")
        since = datetime.datetime.now()
        command(office, doc, "start")
        streamer.going.set()
        wait_until("60 lines", lambda: len(log_rows(doc, "Lines")) > 60, 30)
        t.cell(doc, "B1").setFormula("=CBINQUE(A1)")
        queued = t.cell(doc, "B1").getValue()
        streamer.stop.set()
        streamer.thread.join(timeout=5)
        time.sleep(0.5)
        command(office, doc, "stop")
        rows = log_rows(doc, "Lines")
        note("%d lines sent, %d rows; the queue held %d bytes; rows %r ... %r"
             % (streamer.sent, len(rows) - 1, queued, rows[1][1:], rows[-1][1:]))
        check(header(rows) == ["time", "ms", "line", "A2", "note"], "the header: %r" % rows[0])
        lines = [r[2] for r in rows[1:]]
        check(lines == [streamer.line(k) for k in range(1, streamer.sent + 1)],
              "the lines are not every line once, in order: %r" % lines)
        check(all(r[3] == "scale" and r[4] == "" for r in rows[1:]), "a row's other columns: %r" % rows)
        times = [local_time(doc, r[0]) for r in rows[1:]]
        check(all(a <= b for a, b in zip(times, times[1:])) and times[0] >= since - datetime.timedelta(seconds=1),
              "the times are not the lines' arrivals, in order: %r" % times[:5])
        span = (times[-1] - times[0]).total_seconds()
        check(abs(span - (streamer.sent - 1) / 20) < 1, "%d lines over %.2f s, not %.2f s" % (len(lines), span, (streamer.sent - 1) / 20))
        check(queued < 256, "the driver's queue held %d bytes" % queued)
        time.sleep(0.5)
        check(log_rows(doc, "Lines") == rows, "rows were added after Stop")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()
        streamer.close()


def window_picture(doc, path, width, height):
    """The top left of the document's window as a PNG file (the documentation's screenshot)."""
    window = doc.getCurrentController().getFrame().getContainerWindow()
    at = window.getAccessibleContext().getLocationOnScreen()
    size = window.getPosSize()
    write_png(path, Screen().grab(at.X, at.Y, min(width, size.Width), min(height, size.Height)))


def case_live_example_recorder(args, work):
    """examples/live.fods from a fresh install, in the window (under Xvfb): Korvane > Start Recording
    records its reading every second into the sheet Log, and the chart over the log grows with it.
    The window is kept as a picture for the documentation."""
    import math
    profile = t.Profile(work, args.oxt)
    path = os.path.join(work, "live.fods")
    import shutil
    shutil.copy(os.path.join(args.source, "examples", "live.fods"), path)
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(path, hidden=False)
        show(office, doc)
        menu_command(office, doc, "Korvane", "Start Recording").wait(10)
        wait_until("6 rows", lambda: len(log_rows(doc)) > 6, 30)
        command(office, doc, "stop")
        rows = log_rows(doc)
        note("rows: %r" % [r[1:] for r in rows])
        check(header(rows) == ["time", "ms", "Reading now", "note"], "the header: %r" % rows[0])
        check(all(int(r[1] // 1000) == k for k, r in enumerate(rows[1:])), "the slots: %r" % [r[1] for r in rows])
        readings = [r[2] for r in rows[1:]]
        possible = {round(20 + 2 * math.sin(k / 5), 2) for k in range(60)}
        check(all(v in possible for v in readings) and len(set(readings)) > 1,
              "the readings %r are not the stand-in's, or never move" % readings)
        # Over the time: the x axis's categories are the rows' times, the line their readings.
        times = tuple(r[0] for r in rows[1:])
        shown = chart_values(chart_model(doc, sheet=1))
        check(shown == [times, tuple(readings)], "the chart over the log shows %r, not the times %r and the readings %r"
              % (shown, times, readings))
        axis = chart_model(doc, sheet=1).getFirstDiagram().getCoordinateSystems()[0].getAxisByDimension(0, 0)
        categories = axis.getScaleData().Categories
        check(categories is not None and tuple(categories.getValues().getData()) == times,
              "the chart's x axis is not over the rows' times")
        doc.getCurrentController().setActiveSheet(doc.Sheets.getByName("Log"))
        time.sleep(1)
        window_picture(doc, os.path.join(work, "calc-live-recorder.png"), 960, 460)
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def case_stream_example(args, work):
    """examples/stream.fods from a fresh install, in the window (under Xvfb): its stand-in scale sends a
    line at each tick of KVTICK(100) on LOOP3; Korvane > Start Recording takes its lines into the sheet
    Lines (CR LF as one line end: whole lines, no empty line between), until Stop Recording."""
    import re
    import shutil
    profile = t.Profile(work, args.oxt)
    path = os.path.join(work, "stream.fods")
    shutil.copy(os.path.join(args.source, "examples", "stream.fods"), path)
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(path, hidden=False)
        show(office, doc)
        menu_command(office, doc, "Korvane", "Start Recording").wait(10)
        # Started once the lines that waited are rows (a menu's command may run a moment later).
        wait_until("the start", lambda: len(log_rows(doc, "Lines")) > 1, 20)
        first, started = t.cell(doc, "B2").getValue(), len(log_rows(doc, "Lines"))
        wait_until("30 lines", lambda: len(log_rows(doc, "Lines")) > started + 30, 30)
        command(office, doc, "stop")  # Stop Recording, done when it returns
        last = t.cell(doc, "B2").getValue()
        rows = log_rows(doc, "Lines")
        # (The stand-in sends while its sheet is shown, as Calc calculates the cells it shows; a real
        # scale sends on its own.)
        doc.getCurrentController().setActiveSheet(doc.Sheets.getByName("Lines"))
        doc.getCurrentController().setFirstVisibleRow(max(1, len(rows) - 9))  # the log's last rows
        time.sleep(1)
        window_picture(doc, os.path.join(work, "calc-stream-recorder.png"), 720, 330)
        note("ticks %g to %g, %d rows: %r ..." % (first, last, len(rows) - 1, [r[1:] for r in rows[1:4]]))
        check(header(rows) == ["time", "ms", "line", "note"], "the header: %r" % rows[0])
        # A line on its way at the Stop is the last row, the part that came, marked cut.
        if rows[-1][3] == "cut: the line went on":
            check("ST,GS,+0120.0 g".startswith(rows[-1][2][:6]), "the last part: %r" % rows[-1])
            rows = rows[:-1]
        bad = [r for r in rows[1:] if not re.fullmatch(r"ST,GS,\+0[01][0-9][0-9]\.[0-9] g", r[2])]
        check(not bad, "rows that are not one whole line of the scale: %r" % bad)
        # The lines sent before the start waited in the port's queue: rows of their own, said so.
        waiting = [r for r in rows[1:] if r[3] == "waiting at the start: it came before"]
        recorded = [r for r in rows[1:] if r[3] == ""]
        check(len(waiting) + len(recorded) == len(rows) - 1 and rows[1:len(waiting) + 1] == waiting,
              "the notes: %r" % [r[3] for r in rows])
        # (Each line once and none lost is recorder-lines' test, whose lines are numbered: the stand-in
        # sends when Calc calculates its cell, which a loaded office may do more or less than once a tick.)
        check(len(recorded) >= 30, "%d lines recorded" % len(recorded))
        ms = [r[1] for r in rows[1:]]
        check(all(a <= b for a, b in zip(ms, ms[1:])), "the lines' times are not in order: %r" % ms)
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def case_replay_example(args, work):
    """examples/replay.fods from a fresh install, in the window (under Xvfb), opened from its own
    folder, which is not the office's working directory: B1 replays scale-recording.csv beside it
    (replay://scale-recording.csv?loop=1), and Korvane > Start Recording takes the recording's lines,
    in their order and again from the first, into the sheet Lines."""
    import csv
    examples = os.path.join(args.source, "examples")
    with open(os.path.join(examples, "scale-recording.csv"), newline="") as f:
        recorded = list(csv.reader(f))[1:]
    lines, times = [r[2] for r in recorded], [int(r[1]) for r in recorded]
    check(not os.path.exists(os.path.join(os.getcwd(), "scale-recording.csv")), "the office's folder has the recording")
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)
    try:
        doc = office.load(os.path.join(examples, "replay.fods"), hidden=False)
        show(office, doc)
        check(t.cell(doc, "B1").getString() == "0",
              "B1 shows %r, not the ComID 0:\n%s" % (t.cell(doc, "B1").getString(), office.stderr()))
        menu_command(office, doc, "Korvane", "Start Recording").wait(10)
        wanted = len(lines) + 3  # once through, and into the second round, 8 of them after the start

        def enough():
            rows = log_rows(doc, "Lines")
            return len(rows) > wanted and sum(1 for r in rows[1:] if r[3] == "") >= 8
        wait_until("%d lines" % wanted, enough, 60)
        command(office, doc, "stop")
        rows = log_rows(doc, "Lines")
        note("%d rows: %r ..." % (len(rows) - 1, [r[1:] for r in rows[1:4]]))
        check(header(rows) == ["time", "ms", "line", "note"], "the header: %r" % rows[0])
        if rows[-1][3] == "cut: the line went on":  # a line on its way at the Stop
            rows = rows[:-1]
        got = [r[2] for r in rows[1:]]
        check(got == [lines[k % len(lines)] for k in range(len(got))],
              "the rows are not the recording's lines in order: %r" % got)
        # The lines that came before the start waited in the port's queue: rows of their own, said so;
        # the rest came at their recorded spacing (within a second, on a loaded machine).
        waiting = [r for r in rows[1:] if r[3] == "waiting at the start: it came before"]
        check(rows[1:len(waiting) + 1] == waiting and all(r[3] == "" for r in rows[len(waiting) + 1:]),
              "the notes: %r" % [r[3] for r in rows])
        first, last = len(waiting) + 1, len(rows) - 1
        gap = (times[-1] - times[0]) // (len(times) - 1)

        def recorded_at(k):  # the recorded ms of the k-th line played, rounds included
            return (k // len(times)) * (times[-1] + gap) + times[k % len(times)]
        span, played = rows[last][1] - rows[first][1], recorded_at(last - 1) - recorded_at(first - 1)
        check(abs(span - played) < 1000, "the rows span %d ms where the recording spans %d ms" % (span, played))
        doc.getCurrentController().setActiveSheet(doc.Sheets.getByName("Lines"))
        doc.getCurrentController().setFirstVisibleRow(max(1, len(rows) - 9))  # the log's last rows
        time.sleep(1)
        window_picture(doc, os.path.join(work, "calc-replay-recorder.png"), 720, 330)
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def drain(fd):
    """What the port has sent to the far end of a pseudo-terminal so far, flow control left out."""
    import select
    got = b""
    while select.select([fd], [], [], 0.2)[0]:
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        got += data
    return got.replace(b"\x11", b"").replace(b"\x13", b"")


def case_recalculations(args, work):
    """A capture of a streaming port (A1, with a query sent once in A2) while the recorder starts, the
    document is recalculated whole (calculateAll, as Ctrl+Shift+F9), a sheet is inserted, and another
    port of the document (A3, behind a link) is unplugged: every line is a row once and the recording
    goes on; nothing is sent again but by the hard recalculation (once); the other port's OPENMODE
    shows the error, and no box is shown."""
    import pty
    import tty
    profile = t.Profile(work, args.oxt)
    streamer = Streamer(20)
    other_master, other_slave = pty.openpty()
    tty.setraw(other_slave)
    link = os.path.join(work, "usb-Other-if00")
    os.symlink(os.ttyname(other_slave), link)
    os.close(other_slave)
    office = t.Office(profile)
    try:
        path = os.path.join(work, "stream.fods")
        with open(path, "w", encoding="utf-8") as f:
            f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")' % streamer.path, 'of:=K.SENDCOM([.A1];"MEAS?\\r")',
                            'of:=K.OPENMODE("%s:9600,n,8,1")' % link, 'of:=K.SENDCOM([.A3];"x\\r")',
                            'of:=IF(ISERROR([.A3]);"away";"here")']))
        doc = office.load(path)
        check(t.cell(doc, "A1").getValue() == 0 and t.cell(doc, "A5").getString() == "here",
              "the ports did not open: %r %r" % (t.cell(doc, "A1").getString(), t.cell(doc, "A3").getString()))
        set_setup(doc, "", 0, sheet="Lines")
        user_properties = doc.getDocumentProperties().getUserDefinedProperties()
        user_properties.addProperty("KorvaneRecorderLinesOf", 0, "A1")
        streamer.going.set()
        wait_until("lines waiting", lambda: streamer.sent >= 10, 10)
        command(office, doc, "start")
        wait_until("the start", lambda: doc.Sheets.hasByName("Lines") and len(log_rows(doc, "Lines")) > 10, 20)

        doc.calculateAll()
        doc.Sheets.insertNewByName("Other", doc.Sheets.getCount())
        # Cells are calculated when they are looked at: looked at, as a view looks.
        sent = [t.cell(doc, c).getString() for c in ("A2", "A4")]
        check(sent == ["6", "2"], "A2, A4 show %r" % sent)
        other = drain(other_master)
        os.remove(link)
        os.close(other_master)
        wait_until("A3 showing the error", lambda: t.cell(doc, "A5").getString() == "away", 20)
        check(t.cell(doc, "A3").getString() == "#VALUE!", "A3 shows %r" % t.cell(doc, "A3").getString())
        started = streamer.sent
        wait_until("20 lines more", lambda: streamer.sent > started + 20, 20)
        streamer.stop.set()
        streamer.thread.join(timeout=5)
        wait_until("every line a row", lambda: len(log_rows(doc, "Lines")) - 1 >= streamer.sent, 10)
        command(office, doc, "stop")
        rows = log_rows(doc, "Lines")
        queries = drain(streamer.master)
        note("%d lines sent, %d rows; the stream's port got %r, the other %r"
             % (streamer.sent, len(rows) - 1, queries, other))
        lines = [r[2] for r in rows[1:]]
        check(lines == [streamer.line(k) for k in range(1, streamer.sent + 1)],
              "the lines are not every line once, in order: %r" % lines)
        check(all(r[3] in ("", "waiting at the start: it came before") for r in rows[1:]),
              "notes: %r" % [r[3] for r in rows[1:] if r[3]])
        check(queries == b"MEAS?\r" * 2, "the stream's port got %r: its query at the load and at the hard "
              "recalculation, and nothing else" % queries)
        check(other == b"x\r" * 2, "the other port got %r, not its query at the load and the hard recalculation" % other)
        boxes = [b["box"] for b in profile.boxes() if "box" in b]
        check(not boxes, "boxes: %r" % boxes)
        doc.close(True)
        end_office(office)
    finally:
        office.kill()
        streamer.close()


def case_recorder_undo(args, work):
    """While the recorder writes rows into a sheet it made, the undo stack holds only the person's own
    edits: an undo after typing takes the typing back, and nothing of the recorder's is left to undo
    (its sheet, the time column's width and format, its rows)."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile)
    try:
        path = labelled_sheet(office, work, 200)
        doc = office.load(path)
        set_setup(doc, "B2", 200)
        undo = doc.getUndoManager()
        check(not undo.isUndoPossible(), "undo before the start: %r" % (undo.getAllUndoActionTitles(),))
        command(office, doc, "start")
        wait_until("3 rows", lambda: doc.Sheets.hasByName("Log") and len(log_rows(doc)) > 3, 20)
        check(not undo.isUndoPossible(), "the recorder's start is on the undo stack: %r"
              % (undo.getAllUndoActionTitles(),))
        typed = t.cell(doc, "D1")
        typed.setString("typed by the person")
        rows = len(log_rows(doc))
        wait_until("3 rows more", lambda: len(log_rows(doc)) > rows + 3, 20)
        titles = undo.getAllUndoActionTitles()
        check(len(titles) == 1, "the undo stack holds %r, not the typing alone" % (titles,))
        undo.undo()
        check(typed.getString() == "", "the undo left D1 as %r" % typed.getString())
        check(not undo.isUndoPossible(), "left to undo: %r" % (undo.getAllUndoActionTitles(),))
        rows = len(log_rows(doc))
        wait_until("rows after the undo", lambda: len(log_rows(doc)) > rows + 2, 20)
        command(office, doc, "stop")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def case_stream_example_idle(args, work):
    """examples/stream.fods from a fresh install, in the window (under Xvfb), left alone for a minute
    before anything else: no box comes (its stand-in holds back while nothing reads its lines, where it
    filled the port's queue and every tick's SENDCOM timed out), and then Start Recording, Stop
    Recording and the office's end show none either."""
    import shutil
    profile = t.Profile(work, args.oxt)
    path = os.path.join(work, "stream.fods")
    shutil.copy(os.path.join(args.source, "examples", "stream.fods"), path)
    office = t.Office(profile, headless=False)

    def boxes():
        return [b["box"] for b in profile.boxes() if "box" in b]
    try:
        doc = office.load(path, hidden=False)
        show(office, doc)
        # A minute of the example's own pace (ten ticks a second): its queue would be full in 12 s.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            check(not boxes(), "a box while the example was left alone: %r" % boxes())
            time.sleep(1)
        ticks = t.cell(doc, "B2").getValue()
        check(ticks > 300, "the example ticked %g times in a minute" % ticks)
        menu_command(office, doc, "Korvane", "Start Recording").wait(10)
        wait_until("the start", lambda: doc.Sheets.hasByName("Lines") and len(log_rows(doc, "Lines")) > 1, 20)
        started = len(log_rows(doc, "Lines"))
        wait_until("10 lines", lambda: len(log_rows(doc, "Lines")) > started + 10, 30)
        menu_command(office, doc, "Korvane", "Stop Recording").wait(10)
        rows = log_rows(doc, "Lines")
        waiting = [r for r in rows[1:] if r[3] == "waiting at the start: it came before"]
        note("%d rows, %d of them waiting at the start" % (len(rows) - 1, len(waiting)))
        check(len(waiting) <= 12, "%d lines waited at the start" % len(waiting))
        doc.close(True)
        end_office(office)
        check(not boxes(), "boxes: %r" % boxes())
    finally:
        office.kill()


def case_window_commands(args, work):
    """In the window (under Xvfb): the toolbar "Korvane" is docked and holds the three commands; the
    recorder's dialog opens over the middle of the document's window, and of its three ways one is
    chosen at a time."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)
    from com.sun.star.accessibility.AccessibleRole import PUSH_BUTTON, TOGGLE_BUTTON
    from com.sun.star.accessibility.AccessibleStateType import CHECKED
    try:
        path = labelled_sheet(office, work, 250)
        doc = office.load(path, hidden=False)
        show(office, doc)
        frame = doc.getCurrentController().getFrame()
        layout = frame.LayoutManager
        url = "private:resource/toolbar/addon_org.korvane.calc.toolbar"
        toolbar = wait_until("the toolbar", lambda: layout.getElement(url), 20)
        check(layout.isElementVisible(url) and layout.isElementDocked(url), "the toolbar is not docked and shown")
        bar = toolbar.getRealInterface().getAccessibleContext()
        check(bar.getAccessibleName() == "Korvane", "the toolbar is called %r" % bar.getAccessibleName())
        commands = [c.getAccessibleName() for role in (PUSH_BUTTON, TOGGLE_BUTTON) for c in by_role(bar, role)]
        check({"Recorder", "Start Recording", "Stop Recording"} <= set(commands), "the toolbar holds %r" % commands)

        closed = menu_command(office, doc, "Korvane", "Recorder...")
        fields, buttons, radios, labels = recorder_dialog(office)
        dialog = top_window(office, "Korvane Recorder")
        window = frame.getContainerWindow().getAccessibleContext()

        def middle(context):
            at, size = context.getLocationOnScreen(), context.getSize()
            return at.X + size.Width / 2, at.Y + size.Height / 2
        (dx, dy), (wx, wy) = middle(dialog), middle(window)
        check(abs(dx - wx) < 40 and abs(dy - wy) < 40,
              "the dialog's middle is at %r, the window's at %r" % ((dx, dy), (wx, wy)))
        # As the person sees them: the windows the window manager framed, title bars and all.
        seen = [window_manager.on_screen(wait_until(name, lambda: t.visible_window(name), 10))
                for name in ("Korvane Recorder", doc.getTitle() + " - LibreOffice Calc")]
        (dx, dy), (wx, wy) = [(x + width / 2, y + height / 2) for x, y, width, height in seen]
        note("framed on the screen: the dialog %r, the document's window %r" % tuple(seen))
        check(seen[0][2] < seen[1][2] and abs(dx - wx) < 40 and abs(dy - wy) < 40,
              "on the screen, the dialog's middle is at %r, the window's at %r" % ((dx, dy), (wx, wy)))

        def chosen():
            return [name for name, c in radios.items() if c.getAccessibleStateSet().contains(CHECKED)]
        check(len(chosen()) == 1, "chosen at the start: %r" % chosen())
        for name in radios:
            radios[name].doAccessibleAction(0)
            try:
                wait_until("%s chosen alone" % name, lambda: chosen() == [name] or None, 5)
            except Failure as e:
                raise Failure("%s: chosen %r" % (e, chosen()))
        buttons["Close"].doAccessibleAction(0)
        check(closed.wait(10), "the dialog did not close")
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


def case_recorder_box(args, work):
    """In the window (under Xvfb): while a box of the add-in waits for its OK, the cells are in the
    middle of a calculation; the recorder's slots of that time are rows noted missed, without values,
    and the rows after it have their values again."""
    profile = t.Profile(work, args.oxt)
    office = t.Office(profile, headless=False)
    try:
        path = live_sheet(work, 250, extra=["LOOP1:9600,n,8,1", "of:=K.OPENMODE([.A5])"])
        doc = office.load(path, hidden=False)
        show(office, doc)
        set_setup(doc, "A2", 200)
        command(office, doc, "start")
        wait_until("3 rows", lambda: doc.Sheets.hasByName("Log") and len(log_rows(doc)) > 3, 20)
        done = threading.Event()
        doc.enableAutomaticCalculation(False)
        t.cell(doc, "A5").setString("NOSUCH:9600,n,8,1")

        def calculate():
            try:
                doc.calculateAll()
            finally:
                done.set()
        threading.Thread(target=calculate, daemon=True).start()
        held = []
        for caption in ("OpenComm", "Reason for Error"):
            wait_until("the box %r" % caption, lambda: t.visible_window(caption), 30)
            shown = datetime.datetime.now()
            time.sleep(1.5)  # the person reads the box
            found = wait_until("the box %r among the office's windows" % caption,
                               lambda: t.accessible_box(office, caption), 10)
            held.append((shown, datetime.datetime.now()))
            found[1][0].doAccessibleAction(0)
        check(done.wait(30), "the calculation did not end after the boxes")
        doc.enableAutomaticCalculation(True)
        rows = len(log_rows(doc))
        wait_until("3 rows after the boxes", lambda: len(log_rows(doc)) > rows + 3, 20)
        command(office, doc, "stop")
        rows = log_rows(doc)
        during = [r for r in rows[1:] if any(a + datetime.timedelta(seconds=0.3) < local_time(doc, r[0])
                                             < b - datetime.timedelta(seconds=0.3) for a, b in held)]
        note("%d rows, %d while a box waited: %r" % (len(rows) - 1, len(during), [r[1:] for r in during]))
        check(during, "no rows of the time the boxes waited")
        check(all(r[2:] == ["", MISSED] for r in during), "rows while a box waited: %r" % during)
        check(rows[-1][3] == "" and isinstance(rows[-1][2], float), "the last row: %r" % rows[-1])
        doc.close(True)
        end_office(office)
    finally:
        office.kill()


CASES = {"chart-data": case_chart_data, "chart-redraw": case_chart_redraw, "recorder": case_recorder,
         "recorder-change": case_recorder_change, "recorder-dialog": case_recorder_dialog,
         "live-example-recorder": case_live_example_recorder, "recorder-lines": case_recorder_lines,
         "stream-example": case_stream_example,
         "recalculations": case_recalculations, "recorder-undo": case_recorder_undo,
         "stream-example-idle": case_stream_example_idle, "window-commands": case_window_commands,
         "recorder-box": case_recorder_box}
NEEDS_DISPLAY = {"chart-redraw", "recorder-dialog", "live-example-recorder", "stream-example", "stream-example-idle",
                 "window-commands", "recorder-box"}
CASES["replay-example"] = case_replay_example
NEEDS_DISPLAY.add("replay-example")


if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__, examples=("stream.fods", "replay.fods", "scale-recording.csv")))
