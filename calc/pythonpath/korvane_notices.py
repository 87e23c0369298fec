# The add-in's boxes from calculations the person did not start, in the document's infobar instead of
# a modal box: a box that came at every tick of KVTICK would take the window from the person at every
# tick, and a menu click between two of them would be lost.
#
# Which calculations those are is known where they start, in this extension's own code: a tick of
# KVTICK, the watch's recalculation of a document whose port hung up or came back, the recorder's
# work, a whole-document recalculation (the office's Recalculate and Hard Recalculate commands), and
# a document loading (its window not up yet). Each runs inside `background()`, a mark on the thread
# that runs it; a box while the mark is on goes to the infobar. Everything else, a formula the person
# has just entered or confirmed among them, shows its modal box. The add-in's call gets OK either way:
# its boxes have no other button.
#
# The infobar keeps one line per caption and text, with a count when it came again ("SendCom Error!
# Timeout Writing to device! x25"), the driver's reason under it, and a button to the ports panel. It
# is shown after the call, from the office's main loop, not from inside the calculation. Closing it
# lets its lines go: what comes after starts a new one.
import sys
import threading
from collections import OrderedDict
from contextlib import contextmanager

import uno
import unohelper
from com.sun.star.awt import XCallback
from com.sun.star.beans import StringPair
from com.sun.star.document import XDocumentEventListener
from com.sun.star.frame import XDispatch, XDispatchProviderInterceptor

import korvane_preview

INFOBAR_ID = "org.korvane.calc.notices"
TITLE = "Korvane"
PANEL_BUTTON = "Ports..."
PANEL_COMMAND = "org.korvane.calc.ports:panel"
REASON_MARK = "The system's reason: "
TIMES = "\u00d7"  # the count's sign: x25
MOST_LINES = 20  # a document that keeps failing in new ways: the first lines say enough
WARNING = 2  # com.sun.star.frame.InfobarType.WARNING
# The window's commands that recalculate the whole document (F9 and Ctrl+Shift+F9).
RECALCULATIONS = {".uno:Calculate", ".uno:CalculateHard"}
WINDOW_EVENTS = {"OnLoad", "OnNew", "OnViewCreated", "OnFocus", "OnVisAreaChanged"}
GONE_EVENTS = {"OnPrepareUnload", "OnUnload"}

_mark = threading.local()


@contextmanager
def background():
    """Marks the calculations run inside as ones the person did not start."""
    _mark.depth = getattr(_mark, "depth", 0) + 1
    try:
        yield
    finally:
        _mark.depth -= 1


def in_background():
    return getattr(_mark, "depth", 0) > 0


def line_of(caption, text, count):
    one = "%s %s" % (caption, " ".join(text.split("\n")))
    return one if count == 1 else "%s %s%d" % (one, TIMES, count)


class Entry:
    def __init__(self):
        self.count = 0
        self.reason = ""
        self.shown = 0  # the count the infobar showed last


class Notices:
    """The infobar lines of every document, as the box handler hands them over."""

    def __init__(self):
        self.lock = threading.Lock()
        self.documents = {}  # RuntimeUID -> DocumentNotices

    def add(self, document, caption, text, reason):
        try:
            key = document.RuntimeUID
        except Exception:
            return  # no document: nowhere to show it (standard error and the box file have it)
        with self.lock:
            notices = self.documents.get(key)
            if notices is None:
                try:
                    notices = self.documents[key] = DocumentNotices(self, key, document)
                except Exception as e:
                    sys.stderr.write("korvane: cannot show the box %r in the document: %s\n" % (caption, e))
                    return
        notices.add(caption, text, reason)

    def gone(self, key):
        with self.lock:
            self.documents.pop(key, None)


class DocumentNotices(unohelper.Base, XCallback, XDocumentEventListener):
    def __init__(self, notices, key, document):
        self.notices = notices
        self.key = key
        self.document = document
        self.lock = threading.Lock()
        self.entries = OrderedDict()  # (caption, text) -> Entry
        self.left_out = 0
        self.posted = False
        self.shown = False
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        # A document still loading has no window: the lines wait for it.
        document.addDocumentEventListener(self)

    def add(self, caption, text, reason):
        with self.lock:
            entry = self.entries.get((caption, text))
            if entry is None:
                if len(self.entries) >= MOST_LINES:
                    self.left_out += 1
                    entry = None
                else:
                    entry = self.entries[(caption, text)] = Entry()
            if entry is not None:
                entry.count += 1
                entry.reason = reason or entry.reason  # the driver tells a reason once
            post = not self.posted
            self.posted = True
        if post:
            self.main_thread.addCallback(self, None)

    def text(self):
        with self.lock:
            out = []
            for (caption, text), entry in self.entries.items():
                out.append(line_of(caption, text, entry.count))
                if entry.reason:
                    out.extend(REASON_MARK + r for r in entry.reason.split("\n"))
            if self.left_out:
                out.append("... and %d more" % self.left_out)
            return "\n".join(out)

    def notify(self, data):  # XCallback, on the main thread, outside the calculation
        with self.lock:
            self.posted = False
        frame = korvane_preview.visible_frame(self.document)
        if frame is None:
            return  # not up yet (or hidden): the window's events try again
        try:
            controller = frame.getController()
            if self.shown and not controller.hasInfobar(INFOBAR_ID):
                self.closed()  # the person closed it: what it showed is seen
            text = self.text()
            if not text:
                return
            if controller.hasInfobar(INFOBAR_ID):
                controller.updateInfobar(INFOBAR_ID, TITLE, text, WARNING)
            else:
                controller.appendInfobar(INFOBAR_ID, TITLE, text, WARNING,
                                         (StringPair(PANEL_BUTTON, PANEL_COMMAND),), True)
            with self.lock:
                for entry in self.entries.values():
                    entry.shown = entry.count
            self.shown = True
        except Exception as e:
            sys.stderr.write("korvane: cannot show the infobar: %s\n" % e)

    def closed(self):
        with self.lock:
            for key in [k for k, e in self.entries.items() if e.count == e.shown]:
                del self.entries[key]
            for entry in self.entries.values():
                entry.count -= entry.shown
                entry.shown = 0
            self.left_out = 0
        self.shown = False

    def documentEventOccured(self, event):
        if event.EventName in GONE_EVENTS:
            self.finish()
        elif event.EventName in WINDOW_EVENTS:
            with self.lock:
                post = bool(self.entries) and not self.posted
                self.posted = self.posted or post
            if post:
                self.main_thread.addCallback(self, None)

    def finish(self):
        try:
            self.document.removeDocumentEventListener(self)
        except Exception:
            pass
        self.notices.gone(self.key)

    def disposing(self, event):
        self.notices.gone(self.key)


NOTICES = Notices()


class Recalculation(unohelper.Base, XDispatch):
    """The office's own recalculation command, run under the mark."""

    def __init__(self, dispatch):
        self.dispatch_ = dispatch

    def dispatch(self, url, args):
        with background():
            self.dispatch_.dispatch(url, args)

    def addStatusListener(self, listener, url):
        self.dispatch_.addStatusListener(listener, url)

    def removeStatusListener(self, listener, url):
        self.dispatch_.removeStatusListener(listener, url)


class Interceptor(unohelper.Base, XDispatchProviderInterceptor):
    """Sits before a window's dispatchers and marks its recalculation commands."""

    def __init__(self):
        self.slave = None
        self.master = None

    def queryDispatch(self, url, target, flags):
        dispatch = self.slave.queryDispatch(url, target, flags) if self.slave is not None else None
        if dispatch is not None and url.Complete in RECALCULATIONS:
            return Recalculation(dispatch)
        return dispatch

    def queryDispatches(self, requests):
        return tuple(self.queryDispatch(r.FeatureURL, r.FrameName, r.SearchFlags) for r in requests)

    def getSlaveDispatchProvider(self):
        return self.slave

    def setSlaveDispatchProvider(self, provider):
        self.slave = provider

    def getMasterDispatchProvider(self):
        return self.master

    def setMasterDispatchProvider(self, provider):
        self.master = provider


_watched = []  # the frames that have an interceptor, while they live
_watched_lock = threading.Lock()


def watch_frame(frame):
    """Has the frame's recalculation commands run as calculations the person did not start; once
    per frame."""
    with _watched_lock:
        _watched[:] = [f for f in _watched if _alive(f)]
        if any(f == frame for f in _watched):
            return
        _watched.append(frame)
    try:
        frame.registerDispatchProviderInterceptor(Interceptor())
    except Exception as e:
        sys.stderr.write("korvane: cannot follow the window's recalculations: %s\n" % e)


def _alive(frame):
    try:
        return frame.getContainerWindow() is not None
    except Exception:
        return False
