# The recorder's commands in the Calc window (the Korvane menu and toolbar, Addons.xcu): a protocol
# handler for the URLs org.korvane.calc.recorder:dialog, :start and :stop. The office makes one for
# each window and tells it the window's frame, so each command acts on the document of its window.
#
# The dialog asks which cells to record, how often or on the change of which cell, and into which
# sheet; Start starts the document's recorder on that setup (and keeps it in the document), Stop
# stops it.
import sys
import threading

import uno
import unohelper
from com.sun.star.awt import XActionListener, XCallback
from com.sun.star.frame import XDispatch, XDispatchProvider
from com.sun.star.lang import XInitialization, XServiceInfo

import korvane_notices
import korvane_recorder as rec
import korvane_placement
import korvane_streams
import korvane_streams_dialog

PROTOCOL = "org.korvane.calc.recorder:"
IMPLEMENTATION = "org.korvane.calc.RecorderCommands"
SERVICES = ("com.sun.star.frame.ProtocolHandler",)
TITLE = "Korvane Recorder"
OK, CANCEL = 1, 2  # com.sun.star.awt.PushButtonType
STOP = 3  # the dialog's own result for Stop
HANDOVER_WAIT = 2  # seconds a command from another thread waits for the main thread to have run it


def message(frame, text, error=True):
    try:
        window = frame.getContainerWindow()
        box = window.getToolkit().createMessageBox(
            window, uno.Enum("com.sun.star.awt.MessageBoxType", "ERRORBOX" if error else "INFOBOX"), 1, TITLE, text)
        box.execute()
        box.dispose()
    except Exception:
        sys.stderr.write("korvane: recorder: %s\n" % text)


def status(doc):
    recorder = rec.RECORDERS.of(doc)
    if recorder is None:
        return "Not recording."
    if recorder.lines_cell is not None:
        how = "with each line of the port in %s" % rec.cell_name(*recorder.lines_cell, recorder.default_sheet)
    elif recorder.change_cell is None:
        how = "every %d ms" % recorder.setup["every"]
    else:
        how = "on each change of %s" % rec.cell_name(*recorder.change_cell, recorder.default_sheet)
    return "Recording %d cells %s into %s: %d rows so far." % (
        len(recorder.cells), how, recorder.log.getName(), recorder.rows) + streams_status(recorder)


def streams_status(recorder):
    """What the recorder's window and data out are doing, after its own status."""
    text = ""
    if recorder.window is not None:
        text += " Its window %s holds the last %d rows." % (recorder.window.block().AbsoluteName.replace("$", ""),
                                                           recorder.window.rows)
    if recorder.sender is not None:
        text += " " + recorder.sender.status()
    return text


def selection_text(doc):
    try:
        a = doc.getCurrentController().getSelection().getRangeAddress()
        first = "%s%d" % (rec.column_name(a.StartColumn), a.StartRow + 1)
        if (a.StartColumn, a.StartRow) == (a.EndColumn, a.EndRow):
            return first
        return "%s:%s%d" % (first, rec.column_name(a.EndColumn), a.EndRow + 1)
    except Exception:
        return ""


def lines_port(doc, text):
    """The ComID that the lines cell named in the dialog holds, or None."""
    try:
        sheet, column, row = rec.parse_cells(doc, text, doc.getCurrentController().getActiveSheet().getName())[0]
        value = rec.cell_value(doc.Sheets.getByName(sheet).getCellByPosition(column, row))
        return int(value) if isinstance(value, float) and rec.RECORDERS.of(doc) is None else None
    except Exception:
        return None


class Buttons(unohelper.Base, XActionListener):
    def __init__(self, dialog):
        self.dialog = dialog
        self.stop = False

    def actionPerformed(self, event):
        self.stop = True
        self.dialog.endExecute()

    def disposing(self, event):
        pass


def run_dialog(ctx, frame, doc, setup):
    """Shows the dialog on the setup; returns ("start", setup), ("stop", None) or (None, None)."""
    smgr = ctx.ServiceManager
    model, add = korvane_placement.dialog_model(ctx, TITLE, 230, 230)

    lines = bool(setup.get("lines"))
    every = setup["every"] > 0 and not lines
    add("FixedText", "CellsLabel", 6, 6, 218, 10, Label="~Cells to record (such as B5; B6:B8; Live.C2):")
    add("Edit", "Cells", 6, 17, 218, 12, Text=setup["cells"])
    add("RadioButton", "Every", 6, 36, 60, 12, Label="~Every", State=1 if every else 0)
    add("Edit", "EveryMs", 68, 36, 50, 12, Text=str(setup["every"] if every else 1000))
    add("FixedText", "EveryUnit", 122, 38, 60, 10, Label="milliseconds")
    add("RadioButton", "OnChange", 6, 52, 110, 12, Label="When this cell ~changes:", State=0 if every or lines else 1)
    add("Edit", "ChangeCell", 118, 52, 106, 12, Text=setup["change"])
    add("RadioButton", "Lines", 6, 68, 110, 12, Label="Each ~line of the port in:", State=1 if lines else 0)
    add("Edit", "LinesCell", 118, 68, 62, 12, Text=setup.get("lines", ""))
    add("Button", "LineModes", 184, 67, 40, 14, Label="~Lines...")
    add("FixedText", "SheetLabel", 6, 87, 60, 10, Label="Into the ~sheet:")
    add("Edit", "Sheet", 68, 85, 156, 12, Text=setup["sheet"])
    add_streams(add, setup)
    add("FixedText", "Status", 6, 174, 218, 32, Label=status(doc), MultiLine=True)
    add("Button", "Start", 6, 210, 60, 14, Label="~Start", PushButtonType=OK, DefaultButton=True)
    add("Button", "Stop", 70, 210, 60, 14, Label="S~top", Enabled=rec.RECORDERS.of(doc) is not None)
    add("Button", "Close", 164, 210, 60, 14, Label="Close", PushButtonType=CANCEL)

    dialog = smgr.createInstanceWithContext("com.sun.star.awt.UnoControlDialog", ctx)
    dialog.setModel(model)
    buttons = Buttons(dialog)
    dialog.getControl("Stop").addActionListener(buttons)
    # How each line is taken: the "Lines..." dialog over this one (korvane_streams_dialog).
    modes = {k: setup.get(k, v) for k, v in korvane_streams.DEFAULTS.items()}

    def line_modes():
        port = lambda: lines_port(doc, dialog.getControl("LinesCell").getText().strip())
        chosen = korvane_streams_dialog.run(ctx, dialog.getPeer(), doc, modes, port)
        if chosen is not None:
            modes.update(chosen)
    line_modes_button = korvane_streams_dialog.PreviewButton(line_modes)
    dialog.getControl("LineModes").addActionListener(line_modes_button)
    toolkit = smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", ctx)
    dialog.createPeer(toolkit, frame.getContainerWindow())
    korvane_placement.centre_on(dialog, frame.getContainerWindow())
    choice = korvane_placement.OneChoice(dialog, ("Every", "OnChange", "Lines"))  # noqa: F841 (kept while shown)
    try:
        result = dialog.execute()
        if buttons.stop:
            return "stop", None
        if result != OK:
            return None, None
        text = lambda name: dialog.getControl(name).getText().strip()
        chosen = dict({"cells": text("Cells"), "change": text("ChangeCell"), "sheet": text("Sheet") or rec.DEFAULT_SHEET,
                       "lines": ""}, **modes)
        if dialog.getControl("Lines").getState():
            chosen["lines"], chosen["every"] = text("LinesCell"), 0
            if not chosen["lines"]:
                raise rec.SetupError("Name the cell whose OPENMODE opened the port, such as B1.")
        elif dialog.getControl("Every").getState():
            try:
                chosen["every"] = int(text("EveryMs"))
            except ValueError:
                chosen["every"] = -1
            if chosen["every"] < rec.MIN_EVERY_MS:
                raise rec.SetupError("Record every %d milliseconds or more." % rec.MIN_EVERY_MS)
        else:
            chosen["every"] = 0
            if not chosen["change"]:
                raise rec.SetupError("Name the cell whose changes make rows.")
        chosen.update(chosen_streams(dialog, text))
        return "start", chosen
    finally:
        dialog.dispose()


def add_streams(add, setup):
    """The dialog's fields of the live window (how many rows, where) and of data out (which cells,
    to which port, joined and ended how, on each change or at each tick of a KVTICK cell)."""
    rows = setup.get("window_rows", 0)
    add("FixedText", "WindowLabel", 6, 106, 62, 10, Label="~Window: the last")
    add("Edit", "WindowRows", 70, 104, 30, 12, Text=str(rows) if rows else "")
    add("FixedText", "WindowAtLabel", 104, 106, 30, 10, Label="rows at")
    add("Edit", "WindowAt", 136, 104, 88, 12, Text=setup.get("window_at", ""))
    add("FixedText", "SendLabel", 6, 124, 62, 10, Label="Sen~d the cells")
    add("Edit", "SendCells", 70, 122, 60, 12, Text=setup.get("send_cells", ""))
    add("FixedText", "SendPortLabel", 134, 124, 50, 10, Label="to the port in")
    add("Edit", "SendPort", 186, 122, 38, 12, Text=setup.get("send_port", ""))
    add("FixedText", "SeparatorLabel", 6, 142, 62, 10, Label="joined with")
    add("Edit", "Separator", 70, 140, 30, 12, Text=setup.get("send_separator", ","))
    add("FixedText", "EndLabel", 104, 142, 30, 10, Label="ending")
    add("Edit", "LineEnd", 136, 140, 40, 12, Text=setup.get("send_end", "CR LF"))
    add("FixedText", "WhenLabel", 6, 158, 62, 10, Label="on each change, or")
    add("CheckBox", "OnTick", 70, 156, 64, 12, Label="at each tic~k of", State=1 if setup.get("send_tick") else 0)
    add("Edit", "SendTick", 136, 156, 88, 12, Text=setup.get("send_tick", ""))


def chosen_streams(dialog, text):
    """The window's and data out's part of the setup the dialog was given."""
    rows = text("WindowRows")
    try:
        window_rows = int(rows) if rows else 0
    except ValueError:
        window_rows = -1
    if window_rows < 0:
        raise rec.SetupError("Give the window's rows as a number, such as 500 (none: leave it empty).")
    tick = text("SendTick") if dialog.getControl("OnTick").getState() else ""
    if dialog.getControl("OnTick").getState() and not tick:
        raise rec.SetupError("Name the cell whose KVTICK paces the lines sent, such as A5.")
    return {"window_rows": window_rows, "window_at": text("WindowAt"), "send_cells": text("SendCells"),
            "send_port": text("SendPort"), "send_separator": text("Separator").lower() or ",",
            "send_end": " ".join(text("LineEnd").upper().split()) or "CR LF", "send_tick": tick}


class MainThread(unohelper.Base, XCallback):
    """Runs work on the office's main thread. A command may come on another thread (from a script
    through the office's bridge): there a Python reference to a sheet's object, let go, takes the
    office's lock while holding Python's, which the main thread may be waiting for with the office's
    lock held. So the commands run where the menu runs them, on the main thread; which thread that is
    the first callback tells."""

    ident = None

    def __init__(self):
        ctx = uno.getComponentContext()
        self.callback = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        self.work = {}  # a callback carries a UNO value: the number of its work
        self.next = 0
        self.lock = threading.Lock()
        self.callback.addCallback(self, -1)

    def notify(self, number):  # XCallback, on the main thread
        MainThread.ident = threading.get_ident()
        with self.lock:
            work = self.work.pop(number, None)
        if work is not None:
            work()

    def run(self, work):
        """Runs work on the main thread: at once there, else handed to it. A caller on another thread
        waits for it a moment, so that a script's Stop is done when the script goes on; one that holds
        the office's lock (an accessibility action, say) cannot be waited for, and goes on."""
        if threading.get_ident() == MainThread.ident:
            work()
            return
        done = threading.Event()

        def step():
            try:
                work()
            finally:
                done.set()
        with self.lock:
            number, self.next = self.next, self.next + 1
            self.work[number] = step
        self.callback.addCallback(self, number)
        done.wait(HANDOVER_WAIT)


MAIN_THREAD = None


def main_thread():
    global MAIN_THREAD
    if MAIN_THREAD is None:
        MAIN_THREAD = MainThread()
    return MAIN_THREAD


try:
    main_thread()  # as the component is loaded, long before a command comes
except Exception:
    pass  # no office around (the extension being registered): the first command asks again


class RecorderCommands(unohelper.Base, XDispatchProvider, XDispatch, XInitialization, XServiceInfo):
    def __init__(self, ctx, *args):
        self.ctx = ctx
        self.frame = args[0] if args else None
        main_thread()  # learns which thread is the main one before the first command comes

    # XInitialization: the office passes the frame of the window the command comes from.
    def initialize(self, args):
        if args:
            self.frame = args[0]

    # XDispatchProvider
    def queryDispatch(self, url, target, flags):
        return self if url.Protocol == PROTOCOL else None

    def queryDispatches(self, requests):
        return tuple(self.queryDispatch(r.FeatureURL, r.FrameName, r.SearchFlags) for r in requests)

    # XDispatch
    def dispatch(self, url, args):
        path = url.Path

        def command():
            with korvane_notices.background():  # what the recorder's sheet makes Calc calculate
                self.command(path)
        main_thread().run(command)

    def command(self, path):
        try:
            doc = self.frame.getController().getModel()
            if not doc.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
                return
            if path == "stop":
                rec.RECORDERS.stop(doc)
            elif path == "start" and rec.read_setup(doc) is not None:
                self.start(doc, rec.read_setup(doc))
            elif path in ("start", "dialog"):
                self.dialog(doc)
        except Exception as e:
            message(self.frame, "The recorder failed: %s" % e)

    def start(self, doc, setup):
        try:
            rec.RECORDERS.start(doc, setup)
            return True
        except rec.SetupError as e:
            message(self.frame, str(e))
            return False

    def dialog(self, doc):
        setup = rec.read_setup(doc) or {"cells": selection_text(doc), "every": 1000, "change": "",
                                        "sheet": rec.DEFAULT_SHEET, "lines": ""}
        while True:
            try:
                action, chosen = run_dialog(self.ctx, self.frame, doc, setup)
            except rec.SetupError as e:
                message(self.frame, str(e))
                continue
            if action == "stop":
                rec.RECORDERS.stop(doc)
            elif action == "start" and not self.start(doc, chosen):
                setup = chosen  # asked again, with what was typed
                continue
            return

    def addStatusListener(self, listener, url):
        pass

    def removeStatusListener(self, listener, url):
        pass

    # XServiceInfo
    def getImplementationName(self):
        return IMPLEMENTATION

    def supportsService(self, name):
        return name in SERVICES

    def getSupportedServiceNames(self):
        return SERVICES
