# The ports each document owns, on the office's side: every call of the add-in names the document
# whose formula made it (Calc hands the component the calling document), a document that closes has
# its ports closed, and the watch of unplugged devices has a document calculated again when one of
# its ports hangs up and when the device is back (that port's OPENMODE cell, korvane_recalc). The rules
# themselves are the bridge's (calc/document_ports.h); this module tells it about documents and runs
# its watch.
import ctypes
import sys
import threading

import unohelper
import uno
from com.sun.star.awt import XCallback
from com.sun.star.util import XCloseListener

import korvane_folders
import korvane_notices
import korvane_preview
import korvane_recalc
import korvane_replaced
from korvane_values import KV_INT, KvValue

# How often the watch looks at the ports and for devices that went away: as xlsheet --every looks
# once per pass, a person plugging an instrument back in sees it read again within this time.
WATCH_PERIOD_S = 1.0
MAX_DOCUMENTS = 64  # ports whose cells are calculated again in one pass


class KvRecalculation(ctypes.Structure):
    _fields_ = [("document", ctypes.c_int32), ("comId", ctypes.c_int32)]


def document_id(caller):
    """The number the office gives the calling document for the length of the process; 0 for none."""
    if caller is None:
        return 0
    try:
        return int(caller.RuntimeUID)
    except Exception:
        return 0


class Documents:
    def __init__(self):
        self.bridge = None
        self.lock = threading.Lock()  # the documents known, between the office's threads and the watch
        self.known = {}  # document id -> its model, while it is open
        self.pending = set()  # documents the watch found, waiting for the office's main thread
        self.stopping = threading.Event()
        self.thread = None
        self.main_thread = None

    def bind(self, bridge):
        bridge.kv_calc_call_in.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.POINTER(KvValue), ctypes.c_int32,
                                           ctypes.POINTER(KvValue)]
        bridge.kv_calc_call_in.restype = ctypes.c_int32
        bridge.kv_calc_close_document.argtypes = [ctypes.c_int32]
        bridge.kv_calc_close_document.restype = ctypes.c_int32
        bridge.kv_calc_watch_ports.argtypes = [ctypes.POINTER(KvRecalculation), ctypes.c_int32]
        bridge.kv_calc_watch_ports.restype = ctypes.c_int32
        bridge.kv_calc_busy.restype = ctypes.c_int32
        korvane_folders.bind(bridge)
        bridge.kv_calc_name_document.argtypes = [ctypes.c_int32, ctypes.c_char_p]
        bridge.kv_calc_release_port.argtypes = [ctypes.c_int32, ctypes.c_int32]
        bridge.kv_calc_release_port.restype = ctypes.c_int32
        self.bridge = bridge

    def call(self, caller, function, array, count, result):
        """kv_calc_call for the calling document, which is watched for its close from its first call."""
        document = document_id(caller)
        if document != 0:
            self.know(document, caller)
            korvane_folders.tell(self.bridge, document, caller, function)
        status = korvane_recalc.ANSWERS.call(document, function, array, count, result, lambda: self.bridge.kv_calc_call_in(
            document, function, array, count, ctypes.byref(result)))
        if (document != 0 and function.upper() == b"OPENMODE" and result.kind == KV_INT and self.main_thread is not None
                and korvane_replaced.CELL_PORTS.opened(document, result.num)):
            self.main_thread.addCallback(Recalculation(self), None)  # after the calculation that called
        return status

    def know(self, document, model):
        with self.lock:
            if document in self.known:
                return
            self.known[document] = model
            start = self.thread is None and not self.stopping.is_set()
            if start:
                self.thread = threading.Thread(target=self.watch, name="KORVANE-WATCH", daemon=True)
        if start:  # no call of the office under the lock
            ctx = uno.getComponentContext()
            self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        try:
            model.addCloseListener(ClosedListener(self, document))
            korvane_recalc.watch_sheets(document, model)
            self.bridge.kv_calc_name_document(document, model.getTitle().encode("latin-1", "replace"))
        except Exception as e:
            sys.stderr.write("korvane: cannot follow the document %d: %s; its ports stay open until the office ends\n"
                             % (document, e))
        if start:
            self.thread.start()

    def closed(self, document):
        with self.lock:
            model = self.known.pop(document, None)  # let go of after the lock, as every office object
            self.pending = {p for p in self.pending if p[0] != document}
        if model is None:
            return
        del model
        korvane_recalc.ANSWERS.forget(document)
        korvane_recalc.PORT_CELLS.forget(document)
        korvane_replaced.CELL_PORTS.forget(document)
        if self.bridge is not None and not self.stopping.is_set():
            self.bridge.kv_calc_close_document(document)

    def watch(self):
        # This thread takes none of the locks that the office's main thread takes. Python may let go of
        # an office object on any thread (garbage collected as it makes a tuple), and an office object
        # let go of waits for the office's lock: held here with one of ours, it would wait for ever on
        # a main thread that holds the office's lock and waits for ours. So what the watch finds is
        # handed to the main thread, which keeps the documents' records.
        found = (KvRecalculation * MAX_DOCUMENTS)()
        while not self.stopping.wait(WATCH_PERIOD_S):
            count = self.bridge.kv_calc_watch_ports(found, MAX_DOCUMENTS)
            ports = tuple((found[i].document, found[i].comId) for i in range(count))
            # (A set's size is read whole without a lock.)
            if ports or self.pending or korvane_replaced.CELL_PORTS.any_due():
                try:
                    self.main_thread.addCallback(Recalculation(self, ports), None)
                except Exception:
                    return  # the office is going away

    def recalculate(self, found=()):
        """On the office's main thread: the OPENMODE cell of each port the watch found (`found`, with
        those found before) is calculated again, with the cells that depend on it, unless a call is
        running (a box is open) or a dialog such as the Function Wizard holds its document; then the
        next pass tries again."""
        with self.lock:
            self.pending |= {port for port in found if port[0] in self.known}
        if self.stopping.is_set() or self.bridge.kv_calc_busy():
            return
        with self.lock:
            ports = [(p, self.known[p[0]]) for p in self.pending if p[0] in self.known]
        for port, model in ports:
            document, com_id = port
            # While the Function Wizard holds the document, its calls are not run: calculated now,
            # every cell of the add-in would show #VALUE!. The next pass tries again.
            if korvane_preview.dialog_open(model):
                continue
            with self.lock:
                self.pending.discard(port)
            try:
                with korvane_notices.background():  # a port hung up or came back; nobody typed
                    korvane_recalc.PORT_CELLS.calculate(document, com_id, model)
            except Exception as e:
                korvane_recalc.report(document, e)
        # The ports of OPENMODE cells given another device.
        for document in korvane_replaced.CELL_PORTS.waiting():
            with self.lock:
                model = self.known.get(document)
            if model is None or korvane_preview.dialog_open(model):
                continue
            try:
                korvane_replaced.CELL_PORTS.look(document, model, self.bridge.kv_calc_release_port)
            except Exception as e:
                korvane_recalc.report(document, e)

    def stop(self):
        self.stopping.set()
        thread = self.thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(timeout=5)


class ClosedListener(unohelper.Base, XCloseListener):
    def __init__(self, documents, document):
        self.documents = documents
        self.document = document

    def queryClosing(self, event, ownership):
        pass

    def notifyClosing(self, event):
        self.documents.closed(self.document)

    def disposing(self, event):  # a document that goes away without closing (the office's end)
        self.documents.closed(self.document)


class Recalculation(unohelper.Base, XCallback):
    def __init__(self, documents, found=()):
        self.documents = documents
        self.found = found  # (document, ComID) of the ports the watch found

    def notify(self, data):
        self.documents.recalculate(self.found)


DOCUMENTS = Documents()


def busy():
    """Whether a call of the add-in is running (on this thread, from a box's event loop, or another)."""
    return DOCUMENTS.bridge is not None and DOCUMENTS.bridge.kv_calc_busy() != 0
