# The Korvane add-in in LibreOffice Calc: the office's add-in component. Calc calls the methods of the
# generated interface org.korvane.calc.XFunctions, one per function the add-in registered; each is
# passed on to the bridge library (libkorvane-calc.so, through ctypes), which runs it in korvane.xll
# through the host library. KVTICK, the bridge's own function, is a volatile result that ticks
# (korvane_ticks); the boxes go over the calling document's window (korvane_boxes).
#
# Calc creates this object more than once, so building it does little: it makes sure the office's
# end is heard (a ticker may run before any other call), and the bridge is loaded, and the add-in
# opened, on the first call of one of its functions.
import ctypes
import math
import os
import sys
import threading

import uno
import unohelper
from com.sun.star.frame import XTerminateListener
from com.sun.star.lang import Locale, XLocalizable, XServiceInfo, XServiceName
from org.korvane.calc import XFunctions

import korvane_boxes
import korvane_dataout
import korvane_ports_panel
import korvane_recorder_dialog
import korvane_preview
from korvane_calls import CallGate
from korvane_documents import DOCUMENTS
from korvane_ticks import Tickers
from korvane_values import KvValue, NoRecord, from_record, to_record, value_error

IMPLEMENTATION = "org.korvane.calc.AddIn"
SERVICES = ("com.sun.star.sheet.AddIn", IMPLEMENTATION)
INTERFACE = "org.korvane.calc.XFunctions"
TICK_METHOD = "KvTick"
CALLER_TYPE = "com.sun.star.beans.XPropertySet"
LIB_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib")

# A tick is at least this long: each one recalculates cells, and the office must keep time for its
# person between them.
MIN_TICK_MS = 10

BOX_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint16)


class Session:
    """What the office process holds of the add-in: the bridge, its box, the tickers, the end."""

    def __init__(self):
        self.bridge = None
        self.load_failed = False
        self.gate = CallGate()
        self.tickers = Tickers(self)
        self.ended = False
        self.box_handler = BOX_HANDLER(self.show_box)  # kept: the bridge holds the pointer
        self.boxes = korvane_boxes.Boxes()
        self.terminate_listener = None
        self.listening = threading.Lock()

    def listen(self):
        # The end of the office stops the tickers and closes the add-in, as a spreadsheet closes its
        # add-ins; heard from the component's creation on, so that a sheet whose only Korvane
        # function is KVTICK does not leave its clock posting into an office that is ending.
        with self.listening:
            if self.terminate_listener is not None or self.ended:
                return
            ctx = uno.getComponentContext()
            desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
            self.terminate_listener = TerminateListener(self)
            desktop.addTerminateListener(self.terminate_listener)

    def load(self, caller):
        if self.bridge is not None:
            return self.bridge
        if self.load_failed:
            raise value_error("the bridge cannot be loaded")
        path = os.path.join(LIB_DIR, "libkorvane-calc.so")
        try:
            bridge = ctypes.CDLL(path)
        except OSError as e:
            self.load_failed = True
            why = "cannot load the bridge %s: %s; its functions give #VALUE!" % (path, e)
            sys.stderr.write("korvane: %s\n" % why)
            self.boxes.host_error(caller, why)
            raise value_error("the bridge cannot be loaded")
        bridge.kv_calc_set_addin.argtypes = [ctypes.c_char_p]
        bridge.kv_calc_set_box_handler.argtypes = [BOX_HANDLER]
        bridge.kv_calc_call.argtypes = [ctypes.c_char_p, ctypes.POINTER(KvValue), ctypes.c_int32,
                                        ctypes.POINTER(KvValue)]
        bridge.kv_calc_call.restype = ctypes.c_int32
        bridge.kv_calc_close.restype = ctypes.c_int32
        self.boxes.use_bridge(bridge)
        DOCUMENTS.bind(bridge)
        bridge.kv_calc_set_addin(os.path.join(LIB_DIR, "korvane.xll").encode())
        bridge.kv_calc_set_box_handler(self.box_handler)
        self.bridge = bridge
        self.listen()
        return bridge

    def call(self, function, caller, args):
        if self.ended:
            raise value_error("the office has ended the add-in")
        if korvane_preview.dialog_open(caller):
            # The Function Wizard's look at a formula: no byte is sent or taken, no port opened, no
            # setting changed, and no box shown for it. The cell calculates it when the wizard's
            # OK puts it there.
            raise value_error("not calculated in the Function Wizard")
        try:
            records = [to_record(a) for a in args]
        except NoRecord as e:
            raise value_error(str(e))
        if not self.gate.enter(caller):
            # The office's event loop runs while a box of the add-in is open, and may calculate (on
            # this thread or another); the add-in is still in the call that showed the box.
            raise value_error("a call of the add-in is still running")
        try:
            self.load(caller)
            array = (KvValue * max(1, len(records)))(*records)
            result = KvValue()
            DOCUMENTS.call(caller, function.encode("ascii"), array, len(records), result)
        finally:
            self.gate.leave()
        return from_record(function, result)

    def show_box(self, caption, text, style):
        # A box of the add-in, from within the running call, over its document's window.
        self.boxes.show(self.gate.caller, caption.decode("latin-1"), text.decode("latin-1"), style)

    def end(self):
        if self.ended:
            return
        self.ended = True
        self.tickers.stop()
        DOCUMENTS.stop()
        if self.bridge is not None:
            self.bridge.kv_calc_close()

    def ticker(self, caller, period_ms):
        self.listen()
        return self.tickers.get(caller, period_ms)


class TerminateListener(unohelper.Base, XTerminateListener):
    def __init__(self, session):
        self.session = session

    def queryTermination(self, event):
        pass

    def notifyTermination(self, event):
        self.session.end()

    def disposing(self, event):
        self.session.end()


SESSION = Session()
# The recorder's data out sends its lines by the same call as a cell's.
korvane_dataout.bind(SESSION.call)
korvane_ports_panel.PANEL.use(SESSION)  # its Close and Reopen are the sheet's own calls


def _forwarding(name, has_caller):
    if has_caller:
        def method(self, caller, *args):
            return SESSION.call(name, caller, args)
    else:
        def method(self, *args):
            return SESSION.call(name, None, args)
    method.__name__ = name
    return method


class AddIn(unohelper.Base, XFunctions, XServiceName, XServiceInfo, XLocalizable):
    def __init__(self, ctx):
        self.locale = Locale("en", "US", "")
        try:
            SESSION.listen()
        except Exception as e:  # the component still works; only the office's end goes unheard
            sys.stderr.write("korvane: cannot listen for the office's end: %s\n" % e)

    def KvTick(self, caller, milliseconds):
        if isinstance(milliseconds, bool) or not isinstance(milliseconds, (int, float)) \
                or not math.isfinite(milliseconds) or not MIN_TICK_MS <= milliseconds <= 2 ** 31:
            raise value_error("KVTICK needs a number of milliseconds from %d" % MIN_TICK_MS)
        if SESSION.ended:
            raise value_error("the office has ended the add-in")
        return SESSION.ticker(caller, int(round(milliseconds)))

    # XServiceName, XServiceInfo
    def getServiceName(self):
        return IMPLEMENTATION

    def getImplementationName(self):
        return IMPLEMENTATION

    def supportsService(self, name):
        return name in SERVICES

    def getSupportedServiceNames(self):
        return SERVICES

    # XLocalizable
    def setLocale(self, locale):
        self.locale = locale

    def getLocale(self):
        return self.locale


def _add_functions():
    # One method per function of the generated interface, passed on under its own name; the list
    # is the add-in's own, as it registered it when the build asked.
    ctx = uno.getComponentContext()
    reflection = ctx.getValueByName("/singletons/com.sun.star.reflection.theCoreReflection")
    for method in reflection.forName(INTERFACE).getMethods():
        name = method.getName()
        if method.getDeclaringClass().getName() != INTERFACE or name == TICK_METHOD:
            continue
        params = method.getParameterTypes()
        has_caller = len(params) > 0 and params[0].getName() == CALLER_TYPE
        setattr(AddIn, name, _forwarding(name, has_caller))


_add_functions()

g_ImplementationHelper = unohelper.ImplementationHelper()
g_ImplementationHelper.addImplementation(AddIn, IMPLEMENTATION, SERVICES)
# The recorder's commands in the window (its menu and toolbar).
g_ImplementationHelper.addImplementation(korvane_recorder_dialog.RecorderCommands, korvane_recorder_dialog.IMPLEMENTATION,
                                         korvane_recorder_dialog.SERVICES)
# The ports panel's command (the Korvane menu, the toolbar, the infobar's button).
g_ImplementationHelper.addImplementation(korvane_ports_panel.PortsCommands, korvane_ports_panel.IMPLEMENTATION,
                                         korvane_ports_panel.SERVICES)
