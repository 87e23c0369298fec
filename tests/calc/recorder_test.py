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
        shown = chart_values(chart_model(doc, sheet=1))
        check(shown == [tuple(readings)], "the chart over the log shows %r, not %r" % (shown, readings))
        doc.getCurrentController().setActiveSheet(doc.Sheets.getByName("Log"))
        time.sleep(1)
        window_picture(doc, os.path.join(work, "calc-live-recorder.png"), 960, 420)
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


CASES = {"chart-data": case_chart_data, "chart-redraw": case_chart_redraw, "recorder": case_recorder,
         "recorder-change": case_recorder_change, "recorder-dialog": case_recorder_dialog,
         "live-example-recorder": case_live_example_recorder, "recorder-lines": case_recorder_lines,
         "stream-example": case_stream_example}
NEEDS_DISPLAY = {"chart-redraw", "recorder-dialog", "live-example-recorder", "stream-example"}


if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__, examples=("stream.fods",)))
