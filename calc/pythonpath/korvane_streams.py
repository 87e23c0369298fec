# The recorder's line modes, for "Each line of the port": lines split into fields (numbers as Calc's
# numbers, a unit in its column's header), a port asked with a query at a steady pace and its answers
# recorded, and the loggers' line protocol, whose directives fill a sheet of their own. Each is the
# host's code that xlsheet --capture --fields, --ask and --protocol directives run, reached through
# the bridge's "Streams" entries (calc/bridge.h): this module only hands over the lines and writes
# what comes back.
import collections
import ctypes

import korvane_capture
import korvane_dataout
from korvane_values import KV_STR, KvValue

# The setup's custom properties, beside the recorder's own.
PROP_FIELDS = "KorvaneRecorderFields"          # the separator of "Split into fields"; "": whole lines
PROP_DECIMAL = "KorvaneRecorderDecimalComma"   # 1: numbers are written "21,5"
PROP_NAMES = "KorvaneRecorderNames"            # the columns' names, "a,b,c"; "": the labels or "field N"
PROP_ASK = "KorvaneRecorderAsk"                # the query sent at a steady pace; "": the port sends alone
PROP_ASK_EVERY = "KorvaneRecorderAskEvery"     # milliseconds between the queries
PROP_PROTOCOL = "KorvaneRecorderProtocol"      # the sheet the sketch's directives fill; "": no protocol

SEPARATORS = (",", ";", "tab", "spaces", "auto")
DEFAULTS = {"fields": "", "decimal": False, "names": "", "ask": "", "ask_every": 1000, "protocol": ""}
PROPERTIES = (("fields", PROP_FIELDS), ("decimal", PROP_DECIMAL), ("names", PROP_NAMES), ("ask", PROP_ASK),
              ("ask_every", PROP_ASK_EVERY), ("protocol", PROP_PROTOCOL))
MIN_ASK_MS = 10
PREVIEW_LINES = 8  # the last lines of a port kept for the dialog's preview
CUT = "cut: the line went on"
FORMULA_KEPT = "a formula there is kept: not written"
BEYOND = "beyond the sheet's last column: not written"

KINDS = ("row", "labels", "cleared", "timer", "row set", "cell set", "answer", "message", "none", "skipped")
CELL_READER = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_uint32, ctypes.c_uint32, ctypes.POINTER(KvValue))
FORMULA = 16  # com.sun.star.sheet.CellFlags.FORMULA
VALUES = 1 | 2 | 4  # VALUE, DATETIME, STRING

_bound = None
# The last lines of each document's port, for the dialog's preview: its RuntimeUID to the lines.
LAST_LINES = {}


class StreamError(Exception):
    """A line mode's setup that cannot run: the text says what to change."""


def bridge():
    global _bound
    if _bound is None:
        b = korvane_capture.bridge()
        value = ctypes.POINTER(KvValue)
        i32, u32, dbl = ctypes.c_int32, ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_double)
        for name, args, result in (
                ("kv_calc_capture_now", [i32], ctypes.c_double),
                ("kv_calc_port_write", [i32, ctypes.c_char_p, i32], i32),
                ("kv_calc_fields_open", [ctypes.c_char_p, i32, ctypes.c_char_p, value], i32),
                ("kv_calc_fields_add", [i32, value], None),
                ("kv_calc_fields_settle", [i32], None),
                ("kv_calc_fields_state", [i32, value, ctypes.POINTER(i32), ctypes.POINTER(i32)], i32),
                ("kv_calc_fields_header", [i32, i32, value], i32),
                ("kv_calc_fields_next", [i32, dbl, value], i32),
                ("kv_calc_fields_field", [i32, i32, value, dbl, value], i32),
                ("kv_calc_fields_close", [i32], None),
                ("kv_calc_ask_open", [i32], i32),
                ("kv_calc_ask_line", [i32, value, ctypes.c_double, i32, ctypes.c_char_p], None),
                ("kv_calc_ask_due", [i32, ctypes.c_double], i32),
                ("kv_calc_ask_sent", [i32, ctypes.c_double, i32], None),
                ("kv_calc_ask_row", [i32, value, dbl, ctypes.POINTER(i32), value, ctypes.POINTER(i32)], i32),
                ("kv_calc_ask_close", [i32], None),
                ("kv_calc_directives_open", [ctypes.c_double, CELL_READER], i32),
                ("kv_calc_directives_take", [i32, value, ctypes.c_double, i32], i32),
                ("kv_calc_directives_step", [i32, u32, u32, value, value], i32),
                ("kv_calc_directives_value", [i32, i32, value, dbl], i32),
                ("kv_calc_directives_close", [i32], None)):
            f = getattr(b, name)
            f.argtypes, f.restype = args, result
        _bound = b
    return _bound


def text_of(record):
    if record.kind != KV_STR:
        return ""
    return ctypes.string_at(ctypes.addressof(record) + KvValue.text.offset, record.len).decode("latin-1")


def record_of(text):
    """A line as the bridge's text record: its bytes as received (the capture's lines are 255 at most)."""
    data = text.encode("latin-1", "replace")[:255]
    record = KvValue()
    record.kind, record.len = KV_STR, len(data)
    ctypes.memmove(ctypes.addressof(record) + KvValue.text.offset, data, len(data))
    return record


def keep(doc, lines):
    """The last lines of the document's port, whatever the mode, for the dialog's preview."""
    LAST_LINES.setdefault(doc.RuntimeUID, collections.deque(maxlen=PREVIEW_LINES)).extend(
        text for text, _, _ in lines)


# --- The setup --------------------------------------------------------------------------------------

def read_setup(get):
    """The line modes' part of the document's setup; `get(name, default)` reads a custom property."""
    setup = {}
    for key, name in PROPERTIES:
        value = get(name, DEFAULTS[key])
        if key == "decimal":
            value = bool(value)
        elif key == "ask_every":
            value = int(float(value)) if value != "" else DEFAULTS[key]
        else:
            value = str(value)
        setup[key] = value
    return setup


def properties(setup):
    """The custom properties that keep the line modes' setup: (name, value) each."""
    out = []
    for key, name in PROPERTIES:
        value = setup.get(key, DEFAULTS[key])
        out.append((name, float(value) if key in ("decimal", "ask_every") else value))
    return out


def names_text(names):
    """The columns' names as the dialog takes them ("a, b, c") for the bridge: one per line."""
    return "".join(n.strip() + "\n" for n in names.split(",")) if names.strip() else ""


def check_setup(setup):
    """Why the line modes' setup cannot run, or None."""
    if setup.get("fields") and setup["fields"] not in SEPARATORS:
        return "Split the fields at one of %s." % " ".join(SEPARATORS)
    if setup.get("ask") and setup.get("ask_every", 0) < MIN_ASK_MS:
        return "Ask every %d milliseconds or more." % MIN_ASK_MS
    if setup.get("ask") and len(setup["ask"].encode("latin-1", "replace")) > 255:
        return "The query is longer than the 255 characters SendCom sends."
    if setup.get("ask") and setup.get("protocol"):
        return "A sketch's directives come on their own: ask, or read the loggers' protocol, not both."
    if setup.get("protocol") and setup.get("fields"):
        return "The loggers' protocol writes its own columns: split into fields, or read the protocol, not both."
    if setup.get("names") and not setup.get("fields"):
        return "Column names name the fields: choose a separator to split the lines into fields."
    return None


def active(setup):
    return bool(setup.get("fields") or setup.get("ask") or setup.get("protocol"))


# --- Fields -----------------------------------------------------------------------------------------

class FieldSplit:
    """The host's field splitter (host/fields.h) through the bridge."""

    def __init__(self, separator, decimal, names):
        problem = KvValue()
        self.handle = bridge().kv_calc_fields_open(separator.encode("latin-1"), 1 if decimal else 0,
                                                   names_text(names).encode("latin-1", "replace"),
                                                   ctypes.byref(problem))
        if self.handle < 0:
            raise StreamError("The fields cannot be split so: %s." % text_of(problem))

    def add(self, text):
        bridge().kv_calc_fields_add(self.handle, ctypes.byref(record_of(text)))

    def settle(self):
        bridge().kv_calc_fields_settle(self.handle)

    def settled(self):
        used, labels, failed = KvValue(), ctypes.c_int32(), ctypes.c_int32()
        if bridge().kv_calc_fields_state(self.handle, ctypes.byref(used), ctypes.byref(labels),
                                         ctypes.byref(failed)) != 1:
            return None
        return {"used": text_of(used), "labels": bool(labels.value), "failed": bool(failed.value)}

    def header(self):
        name = KvValue()
        count = bridge().kv_calc_fields_header(self.handle, 0, ctypes.byref(name))
        names = []
        for i in range(count):
            bridge().kv_calc_fields_header(self.handle, i, ctypes.byref(name))
            names.append(text_of(name))
        return names

    def rows(self):
        """The rows ready: (line number, note, values), each value a number or the text received."""
        out, line, note = [], ctypes.c_double(), KvValue()
        text, value, unit = KvValue(), ctypes.c_double(), KvValue()
        while True:
            count = bridge().kv_calc_fields_next(self.handle, ctypes.byref(line), ctypes.byref(note))
            if count == 0:
                return out
            values = []
            for i in range(count - 1):
                kind = bridge().kv_calc_fields_field(self.handle, i, ctypes.byref(text), ctypes.byref(value),
                                                     ctypes.byref(unit))
                values.append(value.value if kind == 1 else text_of(text))
            out.append((int(line.value), text_of(note), values))

    def close(self):
        bridge().kv_calc_fields_close(self.handle)


def preview(lines, setup):
    """The lines split as the recorder would split them, as texts for the dialog: the header, then a
    line per row, its fields between " | " (numbers as numbers, texts in quotes), its note after."""
    if not lines:
        return ["No line of the port yet: the preview shows the last lines the recorder received."]
    if not setup.get("fields"):
        return ["Whole lines (not split into fields):"] + lines
    split = FieldSplit(setup["fields"], setup.get("decimal"), setup.get("names", ""))
    try:
        for line in lines:
            split.add(line)
        split.settle()
        state = split.settled() or {}
        shown = []
        if setup["fields"] == "auto":
            shown.append("auto: no separator found, split at ','" if state.get("failed")
                         else "auto picked %s" % state.get("used"))
        shown.append(" | ".join(split.header()))
        for _, note, values in split.rows():
            row = " | ".join(("%r" % v if isinstance(v, float) else '"%s"' % v) for v in values)
            shown.append(row + ("   (%s)" % note if note else ""))
        return shown
    finally:
        split.close()


# --- The recorder's line modes ----------------------------------------------------------------------

def number_text(value):
    """A Calc number as a sketch reads it back: "21.5", "3"."""
    if value == int(value) and abs(value) < 1e15:
        return "%d" % value
    return repr(value)


class LineModes:
    """The line modes of one recorder: hands each line of its capture to the host's code and gives
    the recorder the rows to write."""

    def __init__(self, recorder, setup):
        problem = check_setup(setup)
        if problem:
            raise StreamError(problem)
        self.recorder = recorder
        self.doc = recorder.doc
        self.setup = setup
        self.fields = FieldSplit(setup["fields"], setup["decimal"], setup["names"]) if setup["fields"] else None
        self.ask = bridge().kv_calc_ask_open(int(setup["ask_every"])) if setup["ask"] else None
        self.sketch = None
        self.directives = None
        self.pending = collections.deque()  # rows waiting for the fields' header: (line number or None, row)
        self.added = 0                      # lines given to the splitter
        self.header_done = False
        self.shown = None                   # the status bar's indicator, once a MSG came
        if setup["protocol"]:
            self.sketch = self.sketch_sheet(setup["protocol"])

    def sketch_sheet(self, name):
        sheets = self.doc.Sheets
        taken = {self.recorder.setup["sheet"], self.recorder.lines_cell[0]} | {s for s, _, _ in self.recorder.cells}
        if name in taken:
            raise StreamError("The sketch's directives cannot fill the sheet %s: it holds the log, the port's "
                              "cell or a recorded cell. Choose another sheet." % name)
        if not sheets.hasByName(name):
            sheets.insertNewByName(name, sheets.getCount())
        return sheets.getByName(name)

    def start(self, com_id, start_unix):
        self.com_id = com_id
        if self.sketch is not None:
            self.reader = CELL_READER(self.read_cell)  # kept: the bridge holds the pointer
            self.directives = bridge().kv_calc_directives_open(start_unix * 1000.0, self.reader)

    # --- Lines in, rows out.

    def take(self, lines, note, values):
        """The rows of the lines the capture took, (text, seconds, cut) each; `values`: the recorded
        cells as they are now."""
        rows = []
        for text, seconds, cut in lines:
            if self.ask is not None:
                bridge().kv_calc_ask_line(self.ask, ctypes.byref(record_of(text)), seconds * 1000.0,
                                          1 if cut else 0, note.encode("latin-1", "replace") if note else None)
            else:
                rows += self.line_rows(text, seconds, CUT if cut else note, values, False)
        if self.ask is not None:
            rows += self.asked_rows(values)
        return rows

    def tick(self, values):
        """Between the polls: the query that is due goes, and a query that got no answer is a row."""
        if self.ask is None:
            return []
        capture = self.recorder.capture
        now = bridge().kv_calc_capture_now(capture.handle)
        if now >= 0 and bridge().kv_calc_ask_due(self.ask, now) == 1:
            bridge().kv_calc_ask_sent(self.ask, now, 1 if self.send(self.setup["ask"]) else 0)
        return self.asked_rows(values)

    def send(self, query):
        # SendCom as data out sends a line, the component's call as a cell's: the add-in's escapes
        # ("\r") are the add-in's own to decode, and a box of its (a timeout writing) is shown as the
        # recorder's are, in the document's infobar.
        return korvane_dataout.send_com(self.doc, float(self.com_id), query) is None

    def asked_rows(self, values):
        rows = []
        text, ms, cut, note, lineless = KvValue(), ctypes.c_double(), ctypes.c_int32(), KvValue(), ctypes.c_int32()
        while bridge().kv_calc_ask_row(self.ask, ctypes.byref(text), ctypes.byref(ms), ctypes.byref(cut),
                                       ctypes.byref(note), ctypes.byref(lineless)) == 1:
            said = "; ".join(n for n in (text_of(note), CUT if cut.value else "") if n)
            rows += self.line_rows(text_of(text), ms.value / 1000.0, said, values, bool(lineless.value))
        return rows

    def line_rows(self, text, seconds, note, values, lineless):
        rec = self.recorder
        if self.directives is not None:
            return [self.directive_row(text, seconds, note, values)]
        row = rec.row_of(rec.start_wall + seconds, seconds, ["" if lineless else text] + values, note)
        if self.fields is None:
            return [row]
        if lineless:
            self.pending.append((None, row))
        else:
            self.fields.add(text)
            self.pending.append((self.added, row))
            self.added += 1
        return self.split_rows()

    def split_rows(self):
        """The rows whose fields are known, in their order: a lineless row (a query with no answer)
        keeps its place among the lines."""
        out = []
        if self.fields.settled() is None:
            return out
        self.write_header()
        for number, note, values in self.fields.rows():
            while self.pending:
                line, row = self.pending.popleft()
                if line is None:
                    out.append(row)
                    continue
                if line < number:
                    continue  # the instrument's labels: they named the columns, and make no row
                if note:
                    row[-1] = "; ".join(n for n in (row[-1], note) if n)
                out.append(row + values)
                break
        while self.pending and self.pending[0][0] is None:
            out.append(self.pending.popleft()[1])
        return out

    def write_header(self):
        if self.header_done:
            return
        self.header_done = True
        header = self.fields.header()
        if header:
            self.recorder.take_header(header)

    def finish(self, values):
        """The end of the recording: the fields' header settled with the lines seen, their rows."""
        rows = self.asked_rows(values) if self.ask is not None else []
        if self.fields is not None:
            self.fields.settle()
            rows += self.split_rows()
        return rows

    def close(self):
        if self.fields is not None:
            self.fields.close()
        if self.ask is not None:
            bridge().kv_calc_ask_close(self.ask)
        if self.directives is not None:
            bridge().kv_calc_directives_close(self.directives)
        if self.shown is not None:
            try:
                self.shown.end()
            except Exception:
                pass

    # --- The loggers' protocol.

    def directive_row(self, text, seconds, note, values):
        rec = self.recorder
        b = bridge()
        kind = KINDS[b.kv_calc_directives_take(self.directives, ctypes.byref(record_of(text)), seconds * 1000.0,
                                               int(self.com_id))]
        row, column, said, message = ctypes.c_uint32(), ctypes.c_uint32(), KvValue(), KvValue()
        count = b.kv_calc_directives_step(self.directives, ctypes.byref(row), ctypes.byref(column),
                                          ctypes.byref(said), ctypes.byref(message))
        said = text_of(said)
        got, value = KvValue(), ctypes.c_double()
        cells = []
        for i in range(count):
            number = b.kv_calc_directives_value(self.directives, i, ctypes.byref(got), ctypes.byref(value))
            cells.append(value.value if number == 1 else text_of(got))
        kept = False
        try:
            if kind in ("row", "labels"):
                kept = self.put(row.value - 1, 0, cells)
            elif kind == "cell set":
                kept = self.put(row.value - 1, column.value - 1, cells[:1])
        except Exception:
            said = "; ".join(n for n in (said, BEYOND) if n)  # past the columns this office's sheet has
        if kind == "cleared":
            self.sketch.getCellRangeByPosition(0, 1, self.sketch.getColumns().getCount() - 1,
                                               self.sketch.getRows().getCount() - 1).clearContents(VALUES)
        elif kind == "message":
            self.show(text_of(message))
        if kept:
            said = "; ".join(n for n in (said, FORMULA_KEPT) if n)
        if kind in ("row", "labels"):
            said = "; ".join(n for n in ("row %d" % row.value, said) if n)
        note = "; ".join(n for n in (note, said) if n)
        return rec.row_of(rec.start_wall + seconds, seconds, [text] + values, note)

    def put(self, row, column, cells):
        """Writes the values into the sketch's sheet from (row, column) on, as values (a text that
        looks like a formula stays a text); a formula the person put there is kept. True when one was."""
        if not cells:
            return False
        target = self.sketch.getCellRangeByPosition(column, row, column + len(cells) - 1, row)
        undo = self.doc.getUndoManager()
        undo.lock()
        try:
            if target.queryContentCells(FORMULA).getCount() == 0:
                target.setDataArray((tuple(cells),))
                return False
            for i, value in enumerate(cells):
                cell = self.sketch.getCellByPosition(column + i, row)
                if cell.getType().value == "FORMULA":
                    continue
                if isinstance(value, float):
                    cell.setValue(value)
                elif value == "":
                    cell.setString("")
                else:
                    cell.setString(value)
            return True
        finally:
            undo.unlock()

    def read_cell(self, row, column, out):
        """CELL,GET's cell as the sheet holds it now, the person's typing too."""
        try:
            cell = self.sketch.getCellByPosition(column - 1, row - 1)
            kind = cell.getType().value
            if kind == "EMPTY":
                text = ""
            elif kind == "VALUE" or (kind == "FORMULA" and cell.FormulaResultType2 != 2 and cell.getError() == 0):
                text = number_text(cell.getValue())
            else:
                text = cell.getString()
            data = text.encode("latin-1", "replace")
            out.contents.kind, out.contents.len = KV_STR, min(len(data), 255)
            ctypes.memmove(ctypes.addressof(out.contents) + KvValue.text.offset, data, out.contents.len)
            return 1
        except Exception:
            return 0

    def show(self, text):
        """A MSG in the status bar of the document's window: never a box, which would hold the sketch's
        lines while it is open."""
        try:
            if self.shown is None:
                self.shown = self.doc.getCurrentController().getStatusIndicator()
                self.shown.start(text, 0)
            else:
                self.shown.setText(text)
        except Exception:
            pass  # a document with no window: the full log's note has the text
        self.message = text
