# The recorder: live cells become rows. At a steady pace (or whenever a chosen cell changes) the chosen
# cells' values are appended as one row to a sheet of the document, with the time of the row as a Calc
# date and time in local time. The rows are ordinary cells: saving keeps them, and a chart over the
# log's columns is extended to each new row.
#
# The setup is kept in the document (custom properties under File > Properties), so that a document
# carries its recorder: the commands start and stop the recorder of the document whose window they come
# from. The pace is kept by a thread of the recorder's own; each row is written on the office's main
# thread, where every change of a document must be made.
import contextlib
import datetime
import re
import sys
import threading
import time

import uno
import unohelper
from com.sun.star.awt import XCallback
from com.sun.star.frame import XTerminateListener
# At the module's top, as every import of the office's types: an import of one inside a function leaves
# the function's frames, and the sheets' objects they hold, to Python's collection of garbage, on
# whichever thread it comes (korvane_documents.Documents.watch says why no other thread may have them).
from com.sun.star.lang import Locale
from com.sun.star.util import XCloseListener, XModifyListener

import korvane_capture
import korvane_documents
import korvane_recalc
import korvane_streams
import korvane_charts
import korvane_dataout
import korvane_window
import korvane_notices

# The setup's custom properties.
PROP_CELLS = "KorvaneRecorderCells"
PROP_EVERY = "KorvaneRecorderEvery"      # milliseconds between rows; 0: on each change of PROP_CHANGE
PROP_CHANGE = "KorvaneRecorderOnChange"  # the cell whose changes make rows when PROP_EVERY is 0
PROP_SHEET = "KorvaneRecorderSheet"
PROP_LINES = "KorvaneRecorderLinesOf"  # the OPENMODE cell of a port whose every line is a row

DEFAULT_SHEET = "Log"
MIN_EVERY_MS = 10  # as KVTICK: the office must keep time for its person between rows
TIME_FORMAT = "YYYY-MM-DD HH:MM:SS.000"
MISSED = "missed: the office was busy"
CUT = "cut: the line went on"
PORT_ENDED = "the port closed: the recording ended"
WAITING = "waiting at the start: it came before"
# How often the port of a capture is read. The driver's queue holds what comes meanwhile, and each
# line keeps the time it was read, so this bounds only how late a row can be and how exact its time.
POLL_MS = 50

RESULT_TEXT = 2  # com.sun.star.sheet.FormulaResult.STRING
CONTENT = 1 | 2 | 4 | 16  # com.sun.star.sheet.CellFlags: VALUE, DATETIME, STRING, FORMULA


class SetupError(Exception):
    """A setup the recorder cannot run: the text says what to change."""


# --- The setup --------------------------------------------------------------------------------------

def user_properties(doc):
    return doc.getDocumentProperties().getUserDefinedProperties()


def read_setup(doc):
    """The document's recorder setup as a dict, or None when it has none."""
    props = user_properties(doc)
    info = props.getPropertySetInfo()
    if not info.hasPropertyByName(PROP_CELLS):
        return None
    get = lambda name, default: props.getPropertyValue(name) if info.hasPropertyByName(name) else default
    every = get(PROP_EVERY, 1000)
    return {"cells": str(get(PROP_CELLS, "")), "every": int(float(every)) if every != "" else 0,
            "change": str(get(PROP_CHANGE, "")), "sheet": str(get(PROP_SHEET, DEFAULT_SHEET)) or DEFAULT_SHEET,
            "lines": str(get(PROP_LINES, "")), **korvane_streams.read_setup(get), **korvane_window.read_setup(get),
            **korvane_dataout.read_setup(get)}


def write_setup(doc, setup):
    props = user_properties(doc)
    info = props.getPropertySetInfo()
    for name, value in ((PROP_CELLS, setup["cells"]), (PROP_EVERY, float(setup["every"])),
                        (PROP_CHANGE, setup["change"]), (PROP_SHEET, setup["sheet"]),
                        (PROP_LINES, setup.get("lines", ""))) + tuple(korvane_streams.properties(setup)) \
            + korvane_window.setup_items(setup) + korvane_dataout.setup_items(setup):
        if info.hasPropertyByName(name):
            props.setPropertyValue(name, value)
        else:
            props.addProperty(name, 0, value)


def parse_cells(doc, text, default_sheet, may_be_empty=False):
    """The cells that a text such as "B5; B6:B8; Live.C2" names: (sheet, column, row) in order."""
    cells = []
    for part in text.replace(";", ",").split(","):
        part = part.strip()
        if not part:
            continue
        sheet_name, _, ref = part.rpartition(".")
        sheet_name = sheet_name.lstrip("$").strip("'") or default_sheet
        if not doc.Sheets.hasByName(sheet_name):
            raise SetupError("There is no sheet %s (in %s)." % (sheet_name, part))
        sheet = doc.Sheets.getByName(sheet_name)
        try:
            a = sheet.getCellRangeByName(ref).getRangeAddress()
        except Exception:
            raise SetupError("%s names no cell or range." % part)
        for row in range(a.StartRow, a.EndRow + 1):
            for column in range(a.StartColumn, a.EndColumn + 1):
                cells.append((sheet_name, column, row))
    if not cells and not may_be_empty:
        raise SetupError("Name the cells to record, such as B5 or B5:B8.")
    return cells


def qualify(text, default_sheet):
    """A text of cells with each cell named with its sheet ("B5; C2" on Live: "Live.B5; Live.C2"), so
    that the setup kept in the document means the same cells whichever sheet is shown next time."""
    parts = [p.strip() for p in text.replace(";", ",").split(",") if p.strip()]
    return "; ".join(p if "." in p else "%s.%s" % (default_sheet, p) for p in parts)


def column_name(column):
    name = ""
    column += 1
    while column:
        column, rest = divmod(column - 1, 26)
        name = chr(65 + rest) + name
    return name


def cell_name(sheet_name, column, row, default_sheet):
    local = "%s%d" % (column_name(column), row + 1)
    return local if sheet_name == default_sheet else "%s.%s" % (sheet_name, local)


def label(doc, sheet_name, column, row, default_sheet):
    """What the header calls a cell, as xlsheet's log calls it: the text the sheet holds beside it (to
    its left, a text typed there, not a formula's) where there is one, else its name."""
    if column > 0:
        beside = doc.Sheets.getByName(sheet_name).getCellByPosition(column - 1, row)
        if beside.getType().value == "TEXT" and beside.getString():
            return beside.getString()
    return cell_name(sheet_name, column, row, default_sheet)


def time_header():
    """The time column's name, as xlsheet --local-time names it: "time (local UTC+01:00)"."""
    offset = time.localtime().tm_gmtoff // 60
    return "time (local UTC%s%02d:%02d)" % ("-" if offset < 0 else "+", abs(offset) // 60, abs(offset) % 60)


def content_type(cell):
    """EMPTY, VALUE or TEXT: what a cell holds, a formula's cell by its result."""
    kind = cell.getType().value
    if kind == "FORMULA":
        return "TEXT" if cell.FormulaResultType2 == RESULT_TEXT else "VALUE"
    return kind


def cell_value(cell):
    """A cell's value as the log keeps it: a number, a text, an error as its text, or empty."""
    if cell.getError() != 0:
        return cell.getString()
    kind = content_type(cell)
    if kind == "EMPTY":
        return ""
    if kind == "TEXT":
        return cell.getString()
    return cell.getValue()


# --- Time -------------------------------------------------------------------------------------------

def calc_time(doc, unix_seconds):
    """A moment as a Calc date-time value in local time: days since the document's null date."""
    null = doc.NullDate
    local = datetime.datetime.fromtimestamp(unix_seconds)
    return (local - datetime.datetime(null.Year, null.Month, null.Day)).total_seconds() / 86400.0


def time_format(doc):
    formats = doc.getNumberFormats()
    locale = Locale("en", "US", "")
    key = formats.queryKey(TIME_FORMAT, locale, False)
    return key if key >= 0 else formats.addNew(TIME_FORMAT, locale)


# --- Charts over the log ------------------------------------------------------------------------------

RANGE = re.compile(r"^\$?'?([^'.]+)'?\.\$?([A-Z]+)\$?([0-9]+)(?::\$?([A-Z]+)\$?([0-9]+))?$")


def grown_range(representation, sheet, first, last):
    """The range of a chart's data sequence taken on to the log's new rows first to last (0-based), or
    None when the sequence does not end on the row before them in the log's sheet."""
    m = RANGE.match(representation or "")
    if not m or m.group(1) != sheet:
        return None
    first_column, first_row = m.group(2), int(m.group(3))
    last_column, last_row = m.group(4) or first_column, int(m.group(5) or first_row)
    if last_row != first:  # 1-based: the row before the new ones
        return None
    return "$%s.$%s$%d:$%s$%d" % (sheet, first_column, first_row, last_column, last + 1)


def grow_sequence(provider, labeled, sheet, first, last):
    """A labeled data sequence whose values end on the log's last row, taken on by one row; None
    when it does not end there."""
    values = labeled.getValues()
    grown = grown_range(values.getSourceRangeRepresentation(), sheet, first, last) if values is not None else None
    if grown is None:
        return None
    sequence = provider.createDataSequenceByRangeRepresentation(grown)
    sequence.setPropertyValue("Role", values.getPropertyValue("Role"))
    ctx = uno.getComponentContext()
    new = ctx.ServiceManager.createInstanceWithContext("com.sun.star.chart2.data.LabeledDataSequence", ctx)
    new.setValues(sequence)
    new.setLabel(labeled.getLabel())
    return new


def grow_chart(model, sheet, first, last):
    """Takes a chart's series (and categories) that end where the log ended on to its new last row,
    in the chart's own terms, so that its look stays as it is."""
    provider = model.getDataProvider()
    diagram = model.getFirstDiagram()
    if provider is None or diagram is None:
        return
    for system in diagram.getCoordinateSystems():
        for chart_type in system.getChartTypes():
            for series in chart_type.getDataSeries():
                old = series.getDataSequences()
                new = [grow_sequence(provider, labeled, sheet, first, last) for labeled in old]
                if any(n is not None for n in new):
                    series.setData(tuple(n if n is not None else o for n, o in zip(new, old)))
        axis = system.getAxisByDimension(0, 0)
        scale = axis.getScaleData()
        if scale.Categories is not None:
            categories = grow_sequence(provider, scale.Categories, sheet, first, last)
            if categories is not None:
                scale.Categories = categories
                axis.setScaleData(scale)


# --- The recorder -----------------------------------------------------------------------------------

class Recorder(unohelper.Base, XCallback, XCloseListener, XModifyListener):
    """One document's running recorder."""

    def __init__(self, registry, doc, setup):
        self.registry = registry
        self.doc = doc
        self.setup = setup
        self.default_sheet = self.current_sheet_name()
        self.lines_cell = None
        self.capture = None
        self.change_cell = None
        if setup.get("lines"):
            # Each line the port sends is a row, with the chosen cells (if any) as they are then.
            self.lines_cell = parse_cells(doc, setup["lines"], self.default_sheet)[0]
            self.cells = parse_cells(doc, setup["cells"], self.default_sheet, may_be_empty=True)
        else:
            self.cells = parse_cells(doc, setup["cells"], self.default_sheet)
        if self.lines_cell is not None:
            setup = dict(setup, every=POLL_MS)
        elif setup["every"] <= 0:
            change = parse_cells(doc, setup["change"] or setup["cells"], self.default_sheet)
            self.change_cell = change[0]
        elif setup["every"] < MIN_EVERY_MS:
            raise SetupError("Record at most every %d ms." % MIN_EVERY_MS)
        self.period = setup["every"] / 1000.0
        self.header = [time_header(), "ms"] + (["line"] if self.lines_cell is not None else []) \
            + [label(doc, s, c, r, self.default_sheet) for s, c, r in self.cells] + ["note"]
        # The port's ComID as the lines cell holds it before the log's sheet is made: a new sheet has
        # Calc calculate every formula again, OPENMODE too.
        self.port_before = self.lines_port()
        with self.unrecorded():
            self.log, self.row = self.open_log(setup["sheet"])
            # Split into fields, asked, or read as the loggers' protocol (korvane_streams).
            self.streams = None
            if self.lines_cell is not None and korvane_streams.active(setup):
                try:
                    self.streams = korvane_streams.LineModes(self, setup)
                except korvane_streams.StreamError as e:
                    raise SetupError(str(e))
            self.sender = self.data_out(setup)
            self.window = self.live_window(setup)
        self.rows = 0
        self.last_slot = -1
        self.last_change = None
        self.stopping = threading.Event()
        self.thread = None
        self.stopped = False
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)

    def current_sheet_name(self):
        try:
            return self.doc.getCurrentController().getActiveSheet().getName()
        except Exception:
            return self.doc.Sheets.getByIndex(0).getName()

    def open_log(self, name):
        """The log's sheet, made when it is missing, and the row the next row goes in. A sheet that
        holds other columns is refused: the recorder never writes over what is there."""
        sheets = self.doc.Sheets
        if any((name == s for s, _, _ in self.cells)):
            raise SetupError("The log cannot go into the sheet %s of the recorded cells." % name)
        if not sheets.hasByName(name):
            # Calc marks every formula of the document for calculating again when a sheet comes:
            # they are calculated now, each call of the add-in answered with what it gave last, so
            # that no cell sends or reads again for the log's sheet.
            with korvane_recalc.ANSWERS.held(korvane_documents.document_id(self.doc), self.doc):
                sheets.insertNewByName(name, sheets.getCount())
            # Calc turns the undo stack's recording back on as it inserts a sheet, lock or no lock:
            # it is turned off again for the rest.
            undo = self.doc.getUndoManager()
            undo.unlock()
            undo.lock()
        sheet = sheets.getByName(name)
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        used_rows = cursor.getRangeAddress().EndRow + 1
        # The time column reads as a date and time, the log's new rows too.
        times = sheet.getColumns().getByIndex(0)
        times.NumberFormat = time_format(self.doc)
        times.Width = max(times.Width, 4600)  # 1/100 mm: room for the date, the time and its milliseconds
        if sheet.queryContentCells(CONTENT).getCount() == 0:
            self.write(sheet, 0, [self.header])
            return sheet, 1
        first = list(sheet.getCellRangeByPosition(0, 0, len(self.header) - 1, 0).getDataArray()[0])
        # The time column's name may say another zone (or none): its cells are Calc's date-times.
        if not str(first[0]).startswith("time") or first[1:] != self.header[1:]:
            raise SetupError("The sheet %s holds other columns than %s: choose another sheet."
                             % (name, ", ".join(["time"] + self.header[1:])))
        return sheet, used_rows

    @contextlib.contextmanager
    def unrecorded(self):
        # What the recorder writes (its sheet, the time column's width and format, the rows, the
        # charts' ranges) is data arriving, not the person's edits: none of it goes on the undo
        # stack, where an undo would take a reading away, or come before the person's own edit.
        undo = self.doc.getUndoManager()
        undo.lock()
        try:
            yield
        finally:
            undo.unlock()
    def data_out(self, setup):
        """The cells sent to a port as one line, or None when the setup sends none."""
        if not setup.get("send_cells"):
            return None
        problem = korvane_dataout.setup_problem(setup)
        if problem:
            raise SetupError(problem)
        cells = parse_cells(self.doc, setup["send_cells"], self.default_sheet)
        port_text = setup.get("send_port") or setup.get("lines")
        if not port_text:
            raise SetupError("Name the cell whose OPENMODE opened the port to send to, such as B1.")
        port = parse_cells(self.doc, port_text, self.default_sheet)[0]
        tick = None
        if setup.get("send_tick"):
            tick = parse_cells(self.doc, setup["send_tick"], self.default_sheet)[0]
            sheet, column, row = tick
            if not korvane_charts.live_formula(self.doc.Sheets.getByName(sheet).getCellByPosition(column, row).getFormula()):
                raise SetupError("%s holds no KVTICK: name the cell whose KVTICK paces the lines sent."
                                 % cell_name(*tick, self.default_sheet))
        names = (setup["send_cells"], cell_name(*port, self.default_sheet),
                 cell_name(*tick, self.default_sheet) if tick else "")
        return korvane_dataout.Sender(self.doc, cells, port, tick, setup.get("send_separator", ","),
                                      setup.get("send_end", "CR LF"), names, cell_value)

    def live_window(self, setup):
        """The window of the log's last rows, or None when the setup has none."""
        rows = setup.get("window_rows", 0)
        if not rows:
            return None
        if not 1 <= rows <= korvane_window.MAX_ROWS:
            raise SetupError("A window holds 1 to %d rows." % korvane_window.MAX_ROWS)
        at = setup.get("window_at", "").strip()
        if not at:
            raise SetupError("Name the cell where the window goes, such as Live.H1.")
        sheet_name = at.rpartition(".")[0].lstrip("$").strip("'") or self.default_sheet
        if sheet_name == self.log.getName():
            raise SetupError("The window cannot go into the log's sheet %s: choose another." % sheet_name)
        if not self.doc.Sheets.hasByName(sheet_name):
            self.doc.Sheets.insertNewByName(sheet_name, self.doc.Sheets.getCount())
        _, column, row = parse_cells(self.doc, at, self.default_sheet)[0]
        window = korvane_window.Window(self.doc, sheet_name, column, row, rows, self.header, time_format(self.doc))
        problem = window.problem(self.own_cells())
        if problem:
            raise SetupError("The window's cells %s hold %s: choose another place."
                             % (window.block().AbsoluteName, problem))
        return window

    def own_cells(self):
        """The cells the recorder reads: no window goes over them."""
        return self.cells + ([self.lines_cell] if self.lines_cell else []) \
            + ([self.change_cell] if self.change_cell else []) \
            + ((self.sender.cells + [self.sender.port] + ([self.sender.tick] if self.sender.tick else []))
               if self.sender else [])

    def last_rows(self, width):
        """The log's last rows so far, as many as the window holds, `width` columns of each."""
        first = max(1, self.row - self.window.rows)
        return self.log.getCellRangeByPosition(0, first, width - 1, self.row - 1).getDataArray() \
            if self.row > first else ()

    def take_header(self, fields):
        """The fields' names, once the first lines settled them: the log's header goes on with them,
        and so does the window's, which takes their columns where its sheet has room for them."""
        header = list(self.header) + list(fields)
        with self.unrecorded():
            self.write(self.log, 0, [header])
            if self.window is None:
                return
            problem = self.window.widen(header, self.last_rows(len(header)), self.own_cells())
        if problem:
            text = "The window %s shows no fields: %s." % (self.window.block().AbsoluteName.replace("$", ""), problem)
            sys.stderr.write("korvane: recorder: %s\n" % text)
            korvane_notices.NOTICES.add(self.doc, "Korvane Recorder:", text, "")

    def lines_port(self):
        if self.lines_cell is None:
            return None
        sheet, column, row = self.lines_cell
        return cell_value(self.doc.Sheets.getByName(sheet).getCellByPosition(column, row))

    def start(self):
        if self.lines_cell is not None:
            # The ComID the cell holds now, else the one it held before: an OPENMODE calculated again
            # may have opened the port again, or have failed on the port it opened before.
            for com_id in (self.lines_port(), self.port_before):
                self.capture = korvane_capture.Capture(int(com_id)) if isinstance(com_id, float) else None
                if self.capture is not None and self.capture.opened():
                    break
            else:
                raise SetupError("%s holds no open port (%r): record the lines of the cell whose OPENMODE "
                                 "opened it." % (cell_name(*self.lines_cell, self.default_sheet), self.port_before))
        self.doc.addCloseListener(self)
        if self.window is not None:
            # The log's rows so far (a log that goes on), the last ones of them.
            self.window.start(self.last_rows(len(self.header)))
        self.start_wall, self.start_mono = time.time(), time.monotonic()
        if self.streams is not None:
            self.streams.start(self.capture.com_id, self.start_wall)
        if self.capture is not None:
            # Lines that waited in the port's queue came before the start, at times nobody knows.
            self.append_lines(self.capture.lines(), WAITING)
            if self.streams is not None:
                with korvane_notices.background():  # the first query, the recorder's as the others are
                    self.write_rows(self.streams.tick(self.values() if self.cells else []))
            self.thread = threading.Thread(target=self.run, args=(self.stopping,), name="Korvane recorder",
                                           daemon=True)
            self.thread.start()
        elif self.change_cell is None:
            self.take_slot(0)
            self.thread = threading.Thread(target=self.run, args=(self.stopping,), name="Korvane recorder",
                                           daemon=True)
            self.thread.start()
        else:
            self.doc.addModifyListener(self)
            self.check_change()
        if self.sender is not None:
            self.sender.start()

    def stop(self, write_rest=True):
        """Ends the recording. The person's stop writes what the port sent after its last line end
        as a row of its own; a closing document or office is written to no more."""
        if self.stopped:
            return
        self.stopped = True
        self.stopping.set()
        if self.sender is not None:
            self.sender.stop()
        if self.thread is not None and self.thread is not threading.current_thread():
            self.thread.join(timeout=5)
        if self.capture is not None:
            try:
                if write_rest:
                    self.append_lines(self.capture.lines() + self.capture.finish())
                if self.streams is not None and write_rest:
                    self.write_rows(self.streams.finish(self.values() if self.cells else []))
            finally:
                self.capture.close()
                if self.streams is not None:
                    self.streams.close()
        if self.window is not None:
            with self.unrecorded():
                self.window.finish(write_rest)
        for remove in (self.doc.removeCloseListener, self.doc.removeModifyListener):
            try:
                remove(self)
            except Exception:
                pass  # a document that has gone
        self.registry.forget(self)

    # The pace: slot k is due at the start + k periods, as KVTICK's ticks.
    def run(self, stopping):
        k = 1
        while not stopping.wait(max(0.0, self.start_mono + k * self.period - time.monotonic())):
            due = int((time.monotonic() - self.start_mono) / self.period)
            self.main_thread.addCallback(self, due)
            k = due + 1

    def notify(self, slot):  # XCallback, on the main thread
        with korvane_notices.background():
            self.take(slot)

    def take(self, slot):
        if self.stopped:
            return
        if self.capture is None:
            self.take_slot(slot)
            return
        self.append_lines(self.capture.lines())
        if self.streams is not None:
            self.write_rows(self.streams.tick(self.values() if self.cells else []))
        if self.capture.ended:
            if self.streams is not None:
                self.write_rows(self.streams.finish(self.values() if self.cells else []))  # rows still held
            self.write_rows([self.row_of(time.time(), time.monotonic() - self.start_mono, None, PORT_ENDED)])
            if self.window is not None:
                self.window.finish()
            self.stop(write_rest=False)

    def append_lines(self, lines, note=""):
        # Each line with the time it arrived; the chosen cells as they are as it is written.
        values = self.values() if lines and self.cells else []
        korvane_streams.keep(self.doc, lines)
        if self.streams is not None:
            with self.unrecorded():  # the protocol's cells are the device's data too
                self.write_rows(self.streams.take(lines, note, values))
            return
        self.write_rows([self.row_of(self.start_wall + ms, ms, [text] + values, CUT if cut else note)
                         for text, ms, cut in lines])

    def take_slot(self, slot):
        # The row goes to the slot that is due now: a slot whose turn came only after the next one was
        # due (the office was busy) has no values of its time, and is a row of its own, said so.
        # The time of the row is taken before its values: reading them may take a while.
        wall, elapsed = time.time(), time.monotonic() - self.start_mono
        slot = max(slot, int(elapsed / self.period))
        if slot <= self.last_slot:
            return  # taken already: nothing is recorded twice
        # While a call of the add-in runs (its box waits for the person, and this comes from the
        # box's event loop) the cells are in the middle of a calculation: the slot is missed too.
        busy = korvane_documents.busy()
        for missed in range(self.last_slot + 1, slot + 1 if busy else slot):
            self.append(self.start_wall + missed * self.period, missed * self.period, None, MISSED)
        self.last_slot = slot
        if not busy:
            self.append(wall, elapsed, self.values(), "")

    def check_change(self):
        if self.stopped or self.change_cell is None:
            return
        sheet, column, row = self.change_cell
        value = cell_value(self.doc.Sheets.getByName(sheet).getCellByPosition(column, row))
        if value != self.last_change:
            self.last_change = value
            wall, elapsed = time.time(), time.monotonic() - self.start_mono
            self.append(wall, elapsed, self.values(), "")

    def values(self):
        sheets = self.doc.Sheets
        return [cell_value(sheets.getByName(s).getCellByPosition(c, r)) for s, c, r in self.cells]

    def append(self, unix_seconds, elapsed, values, note):
        self.write_rows([self.row_of(unix_seconds, elapsed, values, note)])

    def row_of(self, unix_seconds, elapsed, values, note):
        values = values if values is not None else [""] * (len(self.header) - 3)
        # Whole milliseconds, cut (not rounded) so that a row's ms never reaches the next slot.
        return [calc_time(self.doc, unix_seconds), float(int(elapsed * 1000))] + values + [note]

    def write_rows(self, rows):
        if not rows:
            return
        width = max(len(r) for r in rows)  # a line's fields may be more or fewer than the next one's
        rows = [r + [""] * (width - len(r)) for r in rows]
        with self.unrecorded():
            self.write(self.log, self.row, rows)
            if self.window is not None:
                self.window.add(rows)
            self.grow_charts(self.row, self.row + len(rows) - 1)
        self.row += len(rows)
        self.rows += len(rows)

    def write(self, sheet, row, rows):
        sheet.getCellRangeByPosition(0, row, len(rows[0]) - 1, row + len(rows) - 1).setDataArray(
            tuple(tuple(r) for r in rows))

    def grow_charts(self, first, last):
        """A chart whose data end where the log ended goes on to its new last row."""
        sheets = self.doc.Sheets
        for i in range(sheets.getCount()):
            charts = sheets.getByIndex(i).getCharts()
            for name in charts.getElementNames():
                grow_chart(charts.getByName(name).getEmbeddedObject(), self.log.getName(), first, last)

    # XModifyListener: in the mode "on change", the document's every change is a moment to look.
    def modified(self, event):
        self.check_change()

    # XCloseListener: the document's end is the recorder's.
    def queryClosing(self, event, owner):
        pass

    def notifyClosing(self, event):
        self.stop(write_rest=False)

    def disposing(self, event):
        self.stop(write_rest=False)


class Registry(unohelper.Base, XTerminateListener):
    """The running recorders of the office, one per document."""

    def __init__(self):
        self.recorders = {}
        self.listening = False

    def of(self, doc):
        return self.recorders.get(doc.RuntimeUID)

    def start(self, doc, setup):
        """Starts the document's recorder on the setup (stopping one that runs), and keeps the setup in
        the document. Raises SetupError for a setup it cannot run."""
        self.stop(doc)
        recorder = Recorder(self, doc, setup)
        setup = dict(setup, cells=qualify(setup["cells"], recorder.default_sheet),
                     change=qualify(setup["change"], recorder.default_sheet),
                     lines=qualify(setup.get("lines", ""), recorder.default_sheet),
                     **{key: qualify(setup.get(key, ""), recorder.default_sheet)
                        for key in ("window_at", "send_cells", "send_port", "send_tick")})
        write_setup(doc, setup)
        self.recorders[doc.RuntimeUID] = recorder
        if not self.listening:
            ctx = uno.getComponentContext()
            desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
            desktop.addTerminateListener(self)
            self.listening = True
        recorder.start()
        return recorder

    def stop(self, doc):
        recorder = self.of(doc)
        if recorder is not None:
            recorder.stop()
        return recorder

    def forget(self, recorder):
        self.recorders = {k: r for k, r in self.recorders.items() if r is not recorder}

    def after_tick(self):
        """After a tick of KVTICK: the recorders that record on a change look."""
        for recorder in list(self.recorders.values()):
            try:
                recorder.check_change()
                if recorder.sender is not None:
                    recorder.sender.check()  # a tick's line, or cells that follow the tick changed
            except Exception:
                recorder.stop()  # a document that has gone

    def stop_all(self):
        for recorder in list(self.recorders.values()):
            recorder.stop(write_rest=False)

    # XTerminateListener
    def queryTermination(self, event):
        pass

    def notifyTermination(self, event):
        self.stop_all()

    def disposing(self, event):
        self.stop_all()


RECORDERS = Registry()
