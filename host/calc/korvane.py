# The Korvane add-in in LibreOffice Calc: the office's add-in component. Calc calls the methods of the
# generated interface org.korvane.calc.XFunctions, one per function the add-in registered; each is
# passed on to the bridge library (libkorvane-calc.so, through ctypes), which runs it in korvane.xll
# through the host library. KVTICK, the bridge's own function, is a volatile result that ticks.
#
# Calc creates this object more than once, so building it does nothing: the bridge is loaded, and
# the add-in opened, on the first call of one of its functions.
import ctypes
import math
import os
import sys
import threading
import time

import uno
import unohelper
from com.sun.star.awt import XCallback
from com.sun.star.frame import XTerminateListener
from com.sun.star.lang import Locale, XLocalizable, XServiceInfo, XServiceName
from com.sun.star.sheet import ResultEvent, XVolatileResult
from org.korvane.calc import XFunctions

import korvane_charts
import korvane_recorder
import korvane_recorder_dialog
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
        self.calling = False
        self.caller = None
        self.tickers = {}
        self.ended = False
        self.box_handler = BOX_HANDLER(self.show_box)  # kept: the bridge holds the pointer
        self.terminate_listener = None

    def load(self):
        if self.bridge is not None:
            return self.bridge
        if self.load_failed:
            raise value_error("the bridge cannot be loaded")
        path = os.path.join(LIB_DIR, "libkorvane-calc.so")
        try:
            bridge = ctypes.CDLL(path)
        except OSError as e:
            self.load_failed = True
            sys.stderr.write("korvane: cannot load the bridge %s: %s; its functions give #VALUE!\n" % (path, e))
            raise value_error("the bridge cannot be loaded")
        bridge.kv_calc_set_addin.argtypes = [ctypes.c_char_p]
        bridge.kv_calc_set_box_handler.argtypes = [BOX_HANDLER]
        bridge.kv_calc_call.argtypes = [ctypes.c_char_p, ctypes.POINTER(KvValue), ctypes.c_int32,
                                        ctypes.POINTER(KvValue)]
        bridge.kv_calc_call.restype = ctypes.c_int32
        bridge.kv_calc_close.restype = ctypes.c_int32
        bridge.kv_calc_set_addin(os.path.join(LIB_DIR, "korvane.xll").encode())
        bridge.kv_calc_set_box_handler(self.box_handler)
        self.bridge = bridge
        # The add-in is closed when the office ends, as a spreadsheet closes its add-ins.
        ctx = uno.getComponentContext()
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
        self.terminate_listener = TerminateListener(self)
        desktop.addTerminateListener(self.terminate_listener)
        return bridge

    def call(self, function, caller, args):
        if self.ended:
            raise value_error("the office has ended the add-in")
        if self.calling:
            # The office's event loop runs while a box of the add-in is open, and may calculate; the
            # add-in is still in the call that showed the box.
            raise value_error("a call of the add-in is still running")
        try:
            records = [to_record(a) for a in args]
        except NoRecord as e:
            raise value_error(str(e))
        bridge = self.load()
        array = (KvValue * max(1, len(records)))(*records)
        result = KvValue()
        self.calling, self.caller = True, caller
        try:
            bridge.kv_calc_call(function.encode("ascii"), array, len(records), ctypes.byref(result))
        finally:
            self.calling, self.caller = False, None
        return from_record(function, result)

    def show_box(self, caption, text, style):
        # A box of the add-in, over the window of the document whose formula is being calculated.
        # Without a visible window (headless, a hidden document) the bridge's own record of it, on
        # standard error and in the box file, is all there is, and nothing waits.
        try:
            window = document_window(self.caller)
            if window is None:
                return
            toolkit = window.getToolkit()
            box = toolkit.createMessageBox(window, box_type(style), 1,  # MessageBoxButtons.BUTTONS_OK
                                           caption.decode("latin-1"), text.decode("latin-1"))
            try:
                box.execute()
            finally:
                box.dispose()
        except Exception as e:  # a box that cannot be shown must not end the call
            sys.stderr.write("korvane: cannot show the box %r: %s\n" % (caption, e))

    def end(self):
        if self.ended:
            return
        self.ended = True
        for ticker in list(self.tickers.values()):
            ticker.stop()
        if self.bridge is not None:
            self.bridge.kv_calc_close()

    def ticker(self, period_ms):
        ticker = self.tickers.get(period_ms)
        if ticker is None:
            ticker = self.tickers[period_ms] = Ticker(self, period_ms)
        return ticker


def document_window(caller):
    try:
        frame = caller.getCurrentController().getFrame()
        window = frame.getContainerWindow()
        return window if window is not None and window.isVisible() else None
    except Exception:
        return None  # no caller, no controller, no frame: a document without a window


def box_type(style):
    icon = style & 0x70
    name = {0x10: "ERRORBOX", 0x20: "QUERYBOX", 0x30: "WARNINGBOX", 0x40: "INFOBOX"}.get(icon, "MESSAGEBOX")
    return uno.Enum("com.sun.star.awt.MessageBoxType", name)


class TerminateListener(unohelper.Base, XTerminateListener):
    def __init__(self, session):
        self.session = session

    def queryTermination(self, event):
        pass

    def notifyTermination(self, event):
        self.session.end()

    def disposing(self, event):
        self.session.end()


class Ticker(unohelper.Base, XVolatileResult, XCallback):
    """KVTICK(MilliSec): the count of whole periods since it started, on a steady pace.

    A thread keeps the time; each tick is handed to the office's main thread, where Calc calculates,
    and the cells that depend on the count are recalculated there. A tick that comes while a call of
    the add-in is running (a box is open) is left out: the next one carries the count on."""

    def __init__(self, session, period_ms):
        self.session = session
        self.period = period_ms / 1000.0
        self.count = 0
        self.listeners = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()  # the stop of the running clock thread
        self.thread = None
        self.start = time.monotonic()
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        self.desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)

    def addResultListener(self, listener):
        with self.lock:
            self.listeners.append(listener)
            if self.thread is None and not self.session.ended:
                self.stopping = threading.Event()
                self.thread = threading.Thread(target=self.run, args=(self.stopping,), name="KVTICK", daemon=True)
                self.thread.start()
        # Calc takes the value the listener is told at once.
        listener.modified(self.event())

    def removeResultListener(self, listener):
        with self.lock:
            if listener in self.listeners:
                self.listeners.remove(listener)
            if not self.listeners and self.thread is not None:
                # Nobody looks at the count any more: its clock stops until somebody does again.
                self.stopping.set()
                self.thread = None

    def event(self):
        event = ResultEvent()
        event.Source = self
        event.Value = float(self.count)
        return event

    def run(self, stopping):
        # Tick k is due at start + k periods, whatever the ticks before it cost: no drift. Slots
        # missed while the office was busy are given up, not run back to back.
        k = int((time.monotonic() - self.start) / self.period) + 1
        while not stopping.wait(max(0.0, self.start + k * self.period - time.monotonic())):
            due = int((time.monotonic() - self.start) / self.period)
            self.main_thread.addCallback(self, due)
            k = due + 1

    def notify(self, data):  # XCallback, on the main thread
        if self.session.ended or self.session.calling:
            return
        with self.lock:
            if data <= self.count:
                return
            self.count = data
            listeners = list(self.listeners)
        event = self.event()
        for listener in listeners:
            try:
                listener.modified(event)
            except Exception:
                self.removeResultListener(listener)  # a document that has gone
        # The cells have their new values; the charts over them are told so too.
        korvane_charts.FOLLOWER.after_tick(self.desktop)
        korvane_recorder.RECORDERS.after_tick()

    def stop(self):
        with self.lock:
            thread, self.thread = self.thread, None
            self.stopping.set()
        if thread is not None:
            thread.join(timeout=5)


SESSION = Session()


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

    def KvTick(self, milliseconds):
        if isinstance(milliseconds, bool) or not isinstance(milliseconds, (int, float)) \
                or not math.isfinite(milliseconds) or not MIN_TICK_MS <= milliseconds <= 2 ** 31:
            raise value_error("KVTICK needs a number of milliseconds from %d" % MIN_TICK_MS)
        if SESSION.ended:
            raise value_error("the office has ended the add-in")
        return SESSION.ticker(int(round(milliseconds)))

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
