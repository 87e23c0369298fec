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


CASES = {"chart-data": case_chart_data, "chart-redraw": case_chart_redraw}
NEEDS_DISPLAY = {"chart-redraw"}


if __name__ == "__main__":
    sys.exit(t.main(CASES, NEEDS_DISPLAY, __file__))
