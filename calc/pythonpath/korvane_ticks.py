# KVTICK(MilliSec), the bridge's own function: a count that goes up by one every period, through
# Calc's volatile results. Each document has its own tickers, so a new document's count starts at 0
# whatever another document's has reached.
import threading
import time

import uno
import unohelper
from com.sun.star.awt import XCallback
from com.sun.star.sheet import ResultEvent, XVolatileResult

import korvane_charts
import korvane_notices
import korvane_preview
import korvane_recorder


def document_key(document):
    """What tells one open document from another for as long as it is open."""
    try:
        return document.getPropertyValue("RuntimeUID")
    except Exception:
        return ""  # no document (a calculation with Calc's options alone): one key for all of them


class Tickers:
    """The tickers of the office process, one per document and period. A ticker nobody listens to
    any more is dropped: its document closed, or only the Function Wizard looked at it."""

    def __init__(self, session):
        self.session = session
        self.lock = threading.Lock()
        self.tickers = {}

    def get(self, document, period_ms):
        key = (document_key(document), period_ms)
        with self.lock:
            ticker = self.tickers.get(key)
            if ticker is None:
                ticker = self.tickers[key] = Ticker(self, key, document, period_ms)
            return ticker

    def unused(self, ticker):
        with self.lock:
            if self.tickers.get(ticker.key) is ticker:
                del self.tickers[ticker.key]

    def stop(self):
        with self.lock:
            tickers, self.tickers = list(self.tickers.values()), {}
        for ticker in tickers:
            ticker.stop()


class Ticker(unohelper.Base, XVolatileResult, XCallback):
    """The count of whole periods since it started, on a steady pace.

    A thread keeps the time; each tick is handed to the office's main thread, where Calc calculates,
    and the cells that depend on the count are recalculated there. A tick that comes while a call of
    the add-in is running (a box is open), or while the Function Wizard is open over its document,
    is left out: the next one carries the count on."""

    def __init__(self, tickers, key, document, period_ms):
        self.tickers = tickers
        self.session = tickers.session
        self.key = key
        self.document = document
        self.period = period_ms / 1000.0
        self.count = 0
        self.listeners = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()  # the stop of the running clock thread
        self.thread = None
        self.start = time.monotonic()
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)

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
            unused = not self.listeners
            if unused and self.thread is not None:
                # Nobody looks at the count any more: its clock stops.
                self.stopping.set()
                self.thread = None
        if unused:
            self.tickers.unused(self)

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
            if self.session.ended:
                return  # the office is ending: nothing more is handed to its main thread
            self.main_thread.addCallback(self, due)
            k = due + 1

    def notify(self, data):  # XCallback, on the main thread
        # What a tick calculates, nobody typed: its boxes go to the document's infobar.
        with korvane_notices.background():
            self.tick(data)

    def tick(self, data):
        if self.session.ended or self.session.gate.running or korvane_preview.dialog_open(self.document):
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
        # The cells have their new values: the charts over them, and recorders that record on a
        # change, are told so too.
        korvane_charts.FOLLOWER.after_tick(self.document)
        korvane_recorder.RECORDERS.after_tick()

    def stop(self):
        with self.lock:
            thread, self.thread = self.thread, None
            self.stopping.set()
            self.listeners = []
        if thread is not None:
            thread.join(timeout=5)
        self.document = None
