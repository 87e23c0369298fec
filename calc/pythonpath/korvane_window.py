# The recorder's live window: besides the full log, a block of cells that always holds the log's last
# N rows under the log's header, the newest row at the bottom, for a chart or a formula over "the last
# minute". Before N rows have come, the rows there are at the bottom and the cells above them empty,
# so the newest row is always in the block's last row and a chart over the block fills from its right.
#
# The block is written whole, in one setDataArray: one change of the document, which the charts over
# the block follow as they follow any edit, and which has Calc calculate again only the cells that
# depend on the block. The rows are kept here too, so the log is never read back. Calc's write costs
# about a microsecond a number and four a text, whatever the batch, so a stream's rows are gathered
# and the block written at most every WRITE_MS: rows that come after a quiet time are written at once,
# and the last of a burst within WRITE_MS of it.
import collections
import threading
import time

import uno
import unohelper
from com.sun.star.awt import XCallback

# The setup's custom properties (beside the recorder's own).
PROP_ROWS = "KorvaneRecorderWindowRows"  # how many rows the window holds; 0: no window
PROP_AT = "KorvaneRecorderWindowAt"      # the window's top left cell, where the header goes

MAX_ROWS = 100000  # a window is a view of the latest rows, never a second copy of a long log
WRITE_MS = 100


def read_setup(get):
    """The window's part of a setup from the document's properties (`get(name, default)`)."""
    rows = get(PROP_ROWS, 0)
    return {"window_rows": int(float(rows)) if rows != "" else 0, "window_at": str(get(PROP_AT, ""))}


def setup_items(setup):
    """The window's properties to keep in the document, as (name, value)."""
    return ((PROP_ROWS, float(setup.get("window_rows", 0))), (PROP_AT, setup.get("window_at", "")))


class Window(unohelper.Base, XCallback):
    """The window of one running recorder: `rows` rows of the log's `header` at the cell `at`."""

    def __init__(self, doc, sheet_name, column, row, rows, header, time_format):
        self.doc = doc
        self.sheet = doc.Sheets.getByName(sheet_name)
        self.column, self.row = column, row
        self.rows = rows
        self.width = len(header)
        self.header = list(header)
        self.time_format = time_format
        self.last = collections.deque(maxlen=rows)
        self.empty = ("",) * self.width
        self.written = None  # when the block was last written (time.monotonic)
        self.dirty = False
        self.timer = None
        self.ended = False
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)

    def block(self):
        """The block's cells, header row included."""
        return self.sheet.getCellRangeByPosition(self.column, self.row, self.column + self.width - 1,
                                                 self.row + self.rows)

    def data(self):
        """The block's rows below its header."""
        return self.sheet.getCellRangeByPosition(self.column, self.row + 1, self.column + self.width - 1,
                                                 self.row + self.rows)

    def problem(self, cells, header=None):
        """Why the block cannot go where it was asked, or None: it holds cells of the person's (other
        than an earlier window of the same columns), or one of the recorder's own cells `cells`.
        With a wider `header`, the same of the columns it would add to the block."""
        first = self.column if header is None else self.column + self.width
        header = self.header if header is None else header
        added = self.sheet.getCellRangeByPosition(first, self.row, self.column + len(header) - 1, self.row + self.rows)
        a = added.getRangeAddress()
        name = self.sheet.getName()
        for sheet_name, column, row in cells:
            if sheet_name == name and a.StartColumn <= column <= a.EndColumn and a.StartRow <= row <= a.EndRow:
                return "the recorder's own cells"
        # (Each cell's formula or constant: a range's queryContentCells of LibreOffice 7.4 may answer
        # with cells outside the range.)
        if not any(text for row in added.getFormulaArray() for text in row):
            return None
        top = list(self.sheet.getCellRangeByPosition(self.column, self.row, self.column + len(header) - 1,
                                                     self.row).getDataArray()[0])
        if str(top[0]).startswith("time") and top[1:] == list(header[1:]):
            return None  # a window of these columns, left by an earlier recording: it is taken over
        return "other cells"

    def start(self, earlier):
        """Writes the header and the log's last rows so far (`earlier`, oldest first)."""
        self.last.extend(tuple(r) for r in earlier)
        # The time column reads as a date and time, as the log's.
        self.sheet.getCellRangeByPosition(self.column, self.row + 1, self.column,
                                          self.row + self.rows).NumberFormat = self.time_format
        self.write(with_header=True)

    def widen(self, header, earlier, cells):
        """The header the lines settled, the fields' columns after the recorder's own: the block takes
        them on, with the log's last rows so far (`earlier`, oldest first, as wide as `header`), in one
        write. Where those columns hold other cells (or the recorder's own `cells`), the block stays as
        it is: the answer says why, None when it took them."""
        more = len(header) - self.width
        if more <= 0:
            return None
        if self.column + len(header) > self.sheet.getColumns().getCount():
            return "the sheet has no %d columns beside it" % more
        problem = self.problem(cells, header)
        if problem:
            return "the %d columns beside it hold %s" % (more, problem)
        self.header = list(header)
        self.width = len(header)
        self.empty = ("",) * self.width
        self.last = collections.deque((self.fit(r) for r in earlier), maxlen=self.rows)
        if not self.ended:
            self.write(with_header=True)
        return None

    def fit(self, row):
        return tuple(row[:self.width]) + ("",) * (self.width - len(row))

    def add(self, rows):
        """The log's new rows, oldest first: the block holds the last N at once, or within WRITE_MS."""
        # The block is as wide as its header: a row split into more fields (or fewer) than that is
        # cut or padded to it, as setDataArray takes only a block of its own shape.
        self.last.extend(self.fit(r) for r in rows)
        self.dirty = True
        self.flush()

    def flush(self):
        if not self.dirty or self.ended:
            return
        wait = 0 if self.written is None else self.written + WRITE_MS / 1000.0 - time.monotonic()
        if wait <= 0:
            self.write()
        elif self.timer is None:
            self.timer = threading.Timer(wait, self.main_thread.addCallback, (self, 0))
            self.timer.daemon = True
            self.timer.start()

    def notify(self, data):  # XCallback, on the main thread: the gathered rows' turn
        self.timer = None
        self.flush()

    def finish(self, write=True):
        """The recording's end: the rows gathered are written (unless the document is going)."""
        if self.timer is not None:
            self.timer.cancel()
        if write and self.dirty and not self.ended:
            self.write()
        self.ended = True

    def write(self, with_header=False):
        self.dirty = False
        self.written = time.monotonic()
        pad = [self.empty] * (self.rows - len(self.last))
        data = tuple(pad) + tuple(self.last)
        # Data arriving, as the log's rows: not on the undo stack.
        undo = self.doc.getUndoManager()
        undo.lock()
        try:
            if with_header:
                self.block().setDataArray((tuple(self.header),) + data)
            else:
                self.data().setDataArray(data)
        finally:
            undo.unlock()
