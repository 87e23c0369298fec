# Korvane > Ports...: a window beside the documents that lists every port of the open documents, with
# its document and the cell whose OPENMODE opened it, its device and mode text, its state (open; away:
# hung up, or closed and looked for; closed), the bytes read from it and written to it, its receive
# queue's fill, the last box of a call on it with the driver's reason, and whether the recorder or a
# capture reads it. Close closes the chosen port (CloseCom, as a cell would); Reopen closes it and has
# its OPENMODE cell calculated again. It is no modal dialog: the documents stay in the person's hands,
# and it follows the ports once a second while it is open. The infobar's button leads here.
#
# The figures are the bridge's (kv_calc_ports); what only the office knows is added here: the
# document's title, the cell, the recorder.
import ctypes
import sys
import threading

import uno
import unohelper
from com.sun.star.awt import XActionListener, XCallback, XItemListener, XTopWindowListener
from com.sun.star.frame import XDispatch, XDispatchProvider
from com.sun.star.lang import XInitialization, XServiceInfo

import korvane_notices
import korvane_placement
import korvane_recorder as rec
from korvane_recorder_dialog import main_thread
from korvane_documents import DOCUMENTS

PROTOCOL = "org.korvane.calc.ports:"
IMPLEMENTATION = "org.korvane.calc.PortsCommands"
SERVICES = ("com.sun.star.frame.ProtocolHandler",)
TITLE = "Korvane Ports"
REFRESH_S = 1.0
FORMULA = 16  # com.sun.star.sheet.CellFlags.FORMULA
FIELDS = ("document", "com_id", "device", "mode", "state", "read", "written", "queued", "queue_size", "error",
          "reason", "use")
NO_PORT = "No document holds a port."


def parse(text):
    """The bridge's lines, each a dict of FIELDS."""
    rows = []
    for line in text.splitlines():
        values = line.split("\t")
        if len(values) == len(FIELDS):
            row = dict(zip(FIELDS, values))
            row["document"], row["com_id"] = int(row["document"]), int(row["com_id"])
            rows.append(row)
    return rows


def title_of(model):
    try:
        return model.getTitle()
    except Exception:
        return "document"


def openmode_cells(model):
    """Every cell of the document whose formula calls OPENMODE: (sheet name, column, row, cell)."""
    found = []
    for sheet in model.Sheets:
        ranges = sheet.queryContentCells(FORMULA)
        cells = ranges.getCells().createEnumeration()
        while cells.hasMoreElements():
            cell = cells.nextElement()
            if "OPENMODE" in cell.getFormula().upper():
                a = cell.getCellAddress()
                found.append((sheet.getName(), a.Column, a.Row, cell))
    return found


class Panel(unohelper.Base, XActionListener, XItemListener, XTopWindowListener, XCallback):
    """The one ports window of the office."""

    def __init__(self):
        self.session = None
        self.dialog = None
        self.rows = []
        self.items = ()
        self.cells = {}  # (document, device) -> (sheet, column, row) of its OPENMODE cell
        self.stopping = None
        self.main_thread = None
        self.note = ""

    def use(self, session):
        self.session = session

    # --- The figures ----------------------------------------------------------------------------

    def bridge_text(self):
        bridge = self.session.bridge if self.session is not None else None
        if bridge is None:
            return ""  # no call of the add-in yet: no port either
        bridge.kv_calc_ports.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        bridge.kv_calc_ports.restype = ctypes.c_int32
        size = 4096
        while True:
            buffer = ctypes.create_string_buffer(size)
            length = bridge.kv_calc_ports(buffer, size)
            if length < 0:
                return None  # a call runs: the figures it shows stay
            if length < size:
                return buffer.value.decode("latin-1")
            size = length + 1

    def model(self, row):
        return DOCUMENTS.known.get(row["document"])

    def cell_of(self, row, model):
        """Where the port's OPENMODE is: the cell that shows its ComID, or that names its device."""
        key = (row["document"], row["device"])
        known = self.cells.get(key)
        try:
            if known is not None:
                # The cell found before, while it still is the one: no search of the document each second.
                cell = model.Sheets.getByName(known[0]).getCellByPosition(known[1], known[2])
                if "OPENMODE" in cell.getFormula().upper() and (row["com_id"] < 0 or
                                                                 cell.getString() == str(row["com_id"])):
                    return known
            for sheet, column, r, cell in openmode_cells(model):
                shown = cell.getString()
                if (row["com_id"] >= 0 and shown == str(row["com_id"])) or \
                        (row["com_id"] < 0 and row["device"].upper() in (cell.getFormula() + shown).upper()):
                    self.cells[key] = (sheet, column, r)
                    break
        except Exception:
            pass
        return self.cells.get(key)

    def use_of(self, row, model):
        recorder = rec.RECORDERS.of(model) if model is not None else None
        capture = getattr(recorder, "capture", None)
        if row["use"] == "capture" and capture is not None and not capture.ended \
                and recorder.lines_port() == float(row["com_id"]):
            return "the recorder (each line)"
        return "a capture" if row["use"] == "capture" else ""

    def describe(self, row):
        model = self.model(row)
        place = self.cell_of(row, model) if model is not None else None
        row["title"] = title_of(model) if model is not None else "document %d" % row["document"]
        row["cell"] = "%s.%s%d" % (place[0], rec.column_name(place[1]), place[2] + 1) if place else "?"
        row["user"] = self.use_of(row, model)
        queue = "queue %s/%s" % (row["queued"], row["queue_size"]) if row["state"] == "open" else ""
        parts = ["%s %s" % (row["title"], row["cell"]), row["device"], row["state"],
                 "in %s out %s" % (row["read"], row["written"]), queue]
        if row["error"]:
            parts.append("last: " + row["error"])
        if row["user"]:
            parts.append("used by " + row["user"])
        return "  |  ".join(p for p in parts if p)

    def details(self, row):
        lines = ["Document: %s, cell %s" % (row["title"], row["cell"]),
                 "Device: %s    Mode text: %s" % (row["device"], row["mode"]),
                 "State: %s%s" % (row["state"], "    ComID %d" % row["com_id"] if row["com_id"] >= 0 else ""),
                 "Bytes in: %s    Bytes out: %s" % (row["read"], row["written"])]
        if row["state"] == "open":
            lines.append("Receive queue: %s of %s bytes" % (row["queued"], row["queue_size"]))
        lines.append("Last error: %s" % (row["error"] or "none"))
        if row["reason"]:
            lines.append(korvane_notices.REASON_MARK + row["reason"])
        lines.append("Used by: %s" % (row["user"] or "the sheet's cells only"))
        return "\n".join(lines)

    # --- The window -----------------------------------------------------------------------------

    def show(self, frame):
        """Opens the panel (or brings it up), on the office's main thread."""
        if self.dialog is not None:
            self.dialog.setVisible(True)
            self.refresh()
            return
        ctx = uno.getComponentContext()
        smgr = ctx.ServiceManager
        model, add = korvane_placement.dialog_model(ctx, TITLE, 400, 200)

        add("ListBox", "Ports", 6, 6, 388, 90)
        add("Edit", "Details", 6, 100, 388, 76, MultiLine=True, ReadOnly=True, VScroll=True)
        add("Button", "Close", 6, 180, 60, 14, Label="~Close")
        add("Button", "Reopen", 70, 180, 60, 14, Label="~Reopen")
        dialog = smgr.createInstanceWithContext("com.sun.star.awt.UnoControlDialog", ctx)
        dialog.setModel(model)
        for name in ("Close", "Reopen"):
            button = dialog.getControl(name)
            button.setActionCommand(name)
            button.addActionListener(self)
        dialog.getControl("Ports").addItemListener(self)
        toolkit = smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", ctx)
        # A window of its own, not the document's: it lists every document's ports and stays when
        # the document it was opened from closes.
        dialog.createPeer(toolkit, None)
        dialog.addTopWindowListener(self)
        try:
            outer, own = frame.getContainerWindow().getPosSize(), dialog.getPosSize()
            dialog.setPosSize(outer.X + max(0, (outer.Width - own.Width) // 2),
                              outer.Y + max(0, (outer.Height - own.Height) // 2), 0, 0, 3)  # PosSize.POS
        except Exception:
            pass
        self.dialog = dialog
        self.items = ()
        self.refresh()
        dialog.setVisible(True)
        self.follow()

    def follow(self):
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        self.stopping = threading.Event()
        threading.Thread(target=self.run, args=(self.stopping, self.main_thread), name="KORVANE-PORTS",
                         daemon=True).start()

    def run(self, stopping, main_thread):
        while not stopping.wait(REFRESH_S):
            if self.session is not None and self.session.ended:
                return
            try:
                main_thread.addCallback(self, None)
            except Exception:
                return  # the office is going away

    def notify(self, data):  # XCallback, on the main thread
        if self.dialog is not None:
            self.refresh()

    def refresh(self):
        text = self.bridge_text()
        if text is None:
            return
        rows = [r for r in parse(text) if r["document"] in DOCUMENTS.known]
        items = tuple(self.describe(r) for r in rows) or (NO_PORT,)
        ports = self.dialog.getControl("Ports")
        chosen = ports.getSelectedItemPos()
        if items != self.items:
            ports.removeItems(0, ports.getItemCount())
            ports.addItems(items, 0)
            self.items = items
            if rows:
                ports.selectItemPos(min(max(chosen, 0), len(rows) - 1), True)
        self.rows = rows
        self.show_details()

    def chosen(self):
        if self.dialog is None:
            return None
        pos = self.dialog.getControl("Ports").getSelectedItemPos()
        return self.rows[pos] if 0 <= pos < len(self.rows) else None

    def show_details(self):
        row = self.chosen()
        text = self.details(row) if row is not None else ""
        if self.note:
            text = (text + "\n\n" if text else "") + self.note
        details = self.dialog.getControl("Details")
        if details.getText() != text:
            details.setText(text)
        self.dialog.getControl("Close").setEnable(row is not None and row["com_id"] >= 0)
        self.dialog.getControl("Reopen").setEnable(row is not None)

    def close_port(self, row, model):
        if row["com_id"] < 0:
            return
        try:
            self.session.call("CloseCom", model, (float(row["com_id"]),))
        except Exception as e:
            self.note = "Close: %s" % e

    def reopen(self, row, model):
        place = self.cells.get((row["document"], row["device"])) or self.cell_of(row, model)
        if place is None:
            self.note = "Reopen: no cell of %s calls OPENMODE with %s." % (row["title"], row["device"])
            return
        self.close_port(row, model)
        cell = model.Sheets.getByName(place[0]).getCellByPosition(place[1], place[2])
        # The cell entered again as it is: its OPENMODE and the cells after it are calculated again,
        # as the person would have them by confirming the cell. Nothing of it is left to undo.
        modified = model.isModified()
        undo = model.getUndoManager()
        undo.lock()
        try:
            cell.setFormula(cell.getFormula())
            cell.getString()  # calculated now, where its boxes are the person's
        finally:
            undo.unlock()
            model.setModified(modified)

    def actionPerformed(self, event):
        # On the main thread, as the recorder's commands run: a press that came through another
        # thread (an accessibility action) would hold Python's lock against the office's.
        command = event.ActionCommand
        main_thread().run(lambda: self.act(command))

    def act(self, command):
        row = self.chosen()
        model = self.model(row) if row is not None else None
        if model is None:
            return
        self.note = ""
        try:
            if command == "Close":
                self.close_port(row, model)
            elif command == "Reopen":
                self.reopen(row, model)
        except Exception as e:
            self.note = "%s: %s" % (command, e)
        if self.dialog is not None:
            self.refresh()

    def itemStateChanged(self, event):
        def chosen():
            self.note = ""
            if self.dialog is not None:
                self.show_details()
        main_thread().run(chosen)

    # XTopWindowListener: the window's own close button ends it.
    def windowClosing(self, event):
        self.close()

    def windowOpened(self, event):
        pass

    def windowClosed(self, event):
        pass

    def windowMinimized(self, event):
        pass

    def windowNormalized(self, event):
        pass

    def windowActivated(self, event):
        pass

    def windowDeactivated(self, event):
        pass

    def close(self):
        if self.stopping is not None:
            self.stopping.set()
        dialog, self.dialog = self.dialog, None
        if dialog is not None:
            try:
                dialog.setVisible(False)
                dialog.dispose()
            except Exception:
                pass

    def disposing(self, event):
        pass


PANEL = Panel()


class PortsCommands(unohelper.Base, XDispatchProvider, XDispatch, XInitialization, XServiceInfo):
    """The command org.korvane.calc.ports:panel (the Korvane menu, the toolbar, the infobar's button).
    The office makes one for each window; it also has the window's recalculation commands marked as
    calculations the person did not start (korvane_notices.watch_frame)."""

    def __init__(self, ctx, *args):
        self.ctx = ctx
        self.frame = None
        self.initialize(args)

    def initialize(self, args):
        if args:
            self.frame = args[0]
            korvane_notices.watch_frame(self.frame)

    def queryDispatch(self, url, target, flags):
        return self if url.Protocol == PROTOCOL else None

    def queryDispatches(self, requests):
        return tuple(self.queryDispatch(r.FeatureURL, r.FrameName, r.SearchFlags) for r in requests)

    def dispatch(self, url, args):
        if url.Path != "panel" or self.frame is None:
            return
        frame = self.frame

        def show():
            try:
                PANEL.show(frame)
            except Exception as e:
                sys.stderr.write("korvane: cannot open the ports panel: %s\n" % e)
        main_thread().run(show)  # windows are made where the menu makes them

    def addStatusListener(self, listener, url):
        pass

    def removeStatusListener(self, listener, url):
        pass

    def getImplementationName(self):
        return IMPLEMENTATION

    def supportsService(self, name):
        return name in SERVICES

    def getSupportedServiceNames(self):
        return SERVICES
