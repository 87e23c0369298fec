# Data out: the way back to the device. A range of cells whose values go to a port as one line (the
# fields joined with a separator, then the chosen line end) whenever one of them changes, or at each
# tick of a KVTICK cell: set points, commands, an LED. The line is sent by the add-in's SendCom, through
# the same call as a cell's (the document's port, one call at a time, never while the Function Wizard
# looks), so the port's timeout, its box and the escape notation apply as they do to a SENDCOM cell.
#
# The cells are listened to, for the person's edits: the office tells of a change while it is still
# making it, so the line is built and sent a moment later on the office's main thread, once the change
# is done. A cell that follows a KVTICK is calculated only when something reads it, which tells nobody,
# so the cells are also read after each tick (the recorders' after_tick), and so is the KVTICK cell.
import ctypes
import os
import sys

import uno
import unohelper
from com.sun.star.awt import XCallback
from com.sun.star.uno import RuntimeException
from com.sun.star.util import XModifyListener

import korvane_notices

# The setup's custom properties (beside the recorder's own).
PROP_CELLS = "KorvaneRecorderSendCells"      # the cells sent; empty: nothing is sent
PROP_PORT = "KorvaneRecorderSendPort"        # the OPENMODE cell of the port they go to
PROP_SEPARATOR = "KorvaneRecorderSendSeparator"
PROP_END = "KorvaneRecorderSendEnd"
PROP_TICK = "KorvaneRecorderSendTick"        # a KVTICK cell: a line at each of its ticks; empty: on a change

SEPARATORS = {",": ",", ";": ";", "tab": "\t", "space": " "}
ENDS = {"CR": "\r", "LF": "\n", "CR LF": "\r\n"}
DEFAULT_SEPARATOR, DEFAULT_END = ",", "CR LF"

LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib", "libkorvane-calc.so")
_format = None
_call = None  # the add-in component's call of a function for a document (korvane.py binds it)


def bind(call):
    """The component's way to call a function of the add-in as a cell of `caller` would:
    call(function, caller, args) gives its value, or raises for #VALUE!."""
    global _call
    _call = call


def send_com(doc, com_id, text):
    """SendCom of `text` to the port `com_id` as a cell of `doc` calls it, through the component's call:
    its gate (one call at a time, none while the Function Wizard looks), and its box over the document
    or, from a calculation nobody started, in its infobar. None when it was sent, else why not."""
    try:
        # The recorder's own work, whatever set it off (a change of the cells, a tick, the start):
        # never a formula the person typed, so its boxes never take the window.
        with korvane_notices.background():
            _call("SendCom", doc, (com_id, text))
    except RuntimeException as e:
        return e.Message
    return None


def format_number(number):
    """A number as the add-in's host writes it (SendCom of a number cell sends the same)."""
    global _format
    if _format is None:
        lib = ctypes.CDLL(LIB)  # the library the component loaded already
        lib.kv_calc_format_general.argtypes = [ctypes.c_double, ctypes.c_char_p, ctypes.c_int32]
        lib.kv_calc_format_general.restype = ctypes.c_int32
        _format = lib.kv_calc_format_general
    out = ctypes.create_string_buffer(64)
    length = _format(number, out, len(out))
    return out.raw[:length].decode("ascii")


def read_setup(get):
    """Data out's part of a setup from the document's properties (`get(name, default)`)."""
    return {"send_cells": str(get(PROP_CELLS, "")), "send_port": str(get(PROP_PORT, "")),
            "send_separator": str(get(PROP_SEPARATOR, DEFAULT_SEPARATOR)) or DEFAULT_SEPARATOR,
            "send_end": str(get(PROP_END, DEFAULT_END)) or DEFAULT_END, "send_tick": str(get(PROP_TICK, ""))}


def setup_items(setup):
    """Data out's properties to keep in the document, as (name, value)."""
    return ((PROP_CELLS, setup.get("send_cells", "")), (PROP_PORT, setup.get("send_port", "")),
            (PROP_SEPARATOR, setup.get("send_separator", DEFAULT_SEPARATOR)),
            (PROP_END, setup.get("send_end", DEFAULT_END)), (PROP_TICK, setup.get("send_tick", "")))


def setup_problem(setup):
    """Why data out's separator or line end is none it knows, or None."""
    if setup.get("send_separator", DEFAULT_SEPARATOR) not in SEPARATORS:
        return "Join the cells sent with one of %s." % ", ".join(SEPARATORS)
    if setup.get("send_end", DEFAULT_END) not in ENDS:
        return "End the line sent with CR, LF or CR LF."
    return None


def note(text):
    sys.stderr.write("korvane: data out: %s\n" % text)
    sys.stderr.flush()


class Sender(unohelper.Base, XModifyListener, XCallback):
    """The data out of one running recorder. `cells` and `port` are (sheet, column, row); `tick` is
    the KVTICK cell, or None to send on each change; `value` reads a cell as the log does."""

    def __init__(self, doc, cells, port, tick, separator, end, names, value):
        self.doc = doc
        self.cells = cells
        self.port = port
        self.tick = tick
        self.separator = SEPARATORS[separator]
        self.end = ENDS[end]
        self.names = names  # (cells, port, tick) as the person named them, for the notes
        self.value = value
        self.sent = 0
        self.last_line = None
        self.last_tick = None
        self.problem = None
        self.pending = False
        self.stopped = False
        self.listened = []
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)

    def cell(self, at):
        sheet, column, row = at
        return self.doc.Sheets.getByName(sheet).getCellByPosition(column, row)

    def start(self):
        for at in self.cells if self.tick is None else ():
            cell = self.cell(at)
            cell.addModifyListener(self)
            self.listened.append(cell)
        if self.tick is None:
            self.check()  # the device learns the values it is to have from the start
        else:
            self.last_tick = self.value(self.cell(self.tick))

    def stop(self):
        self.stopped = True
        for cell in self.listened:
            try:
                cell.removeModifyListener(self)
            except Exception:
                pass  # a document that has gone
        self.listened = []

    def status(self):
        how = "at each tick of %s" % self.names[2] if self.tick is not None else "on each change"
        return "Sending %s to the port in %s %s: %d lines sent." % (self.names[0], self.names[1], how, self.sent)

    # XModifyListener: told while the office makes the change.
    def modified(self, event):
        if not self.pending and not self.stopped:
            self.pending = True
            self.main_thread.addCallback(self, 0)

    def disposing(self, event):
        pass

    def notify(self, data):  # XCallback, on the main thread, once the change is done
        self.pending = False
        self.check()

    def check(self):
        """Sends the line when it is due: the cells changed, or the KVTICK cell ticked."""
        if self.stopped:
            return
        if self.tick is not None:
            tick = self.value(self.cell(self.tick))
            if tick == self.last_tick:
                return  # calculated again, not a tick
            self.last_tick = tick
            self.send(self.line())
            return
        line = self.line()
        if line is not None and line != self.last_line:
            self.send(line)

    def line(self):
        """The cells' values as one line's fields, or None while one holds an error: an error's text
        is no value for a device."""
        fields = []
        for at in self.cells:
            cell = self.cell(at)
            if cell.getError() != 0:
                self.tell("%s holds an error (%s): nothing is sent until it has a value"
                          % (self.names[0], cell.getString()))
                return None
            value = self.value(cell)
            fields.append(format_number(value) if isinstance(value, float) else value)
        return self.separator.join(fields)

    def send(self, line):
        if line is None:
            return
        com_id = self.value(self.cell(self.port))
        if not isinstance(com_id, float):
            self.tell("the port's cell %s holds no ComID (%r): the line was not sent" % (self.names[1], com_id))
            return
        why = send_com(self.doc, com_id, line + self.end)
        if why is not None:
            self.tell("the line of %s was not sent (SendCom: %s)" % (self.names[0], why))
            return
        self.sent += 1
        self.last_line = line
        self.problem = None

    def tell(self, text):
        # Each problem once, until a line goes out again.
        if text != self.problem:
            self.problem = text
            note(text)
