#!/usr/bin/python3
"""The extension's own threads against the office's lock (calc/pythonpath): the office's main thread
runs our callbacks holding the office's lock and may wait there for a lock of ours, and an office
object that Python lets go of waits for the office's lock (a sheet's or a cell's object does), on
whichever thread Python lets it go, a collection of garbage included. So none of our threads may let
go of an office object holding a lock the main thread takes, and our code leaves no office object to
the collector where it can help it. Here the office is a lock held by a thread playing its main
thread, and its objects are Python objects whose end takes that lock. Needs no office (only
python3-uno's modules). Exit status: 0 pass, 1 fail, 77 when python3-uno is missing."""
import gc
import os
import sys
import threading
import unittest
import weakref

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "calc", "pythonpath"))
try:
    import unohelper  # noqa: F401
except ImportError as e:
    print("SKIP: %s" % e)
    sys.exit(77)
import korvane_documents  # noqa: E402
import korvane_recorder  # noqa: E402

DEADLOCK_S = 20  # far beyond what the work takes: only a thread that waits for ever runs into it
OFFICE = threading.RLock()  # the office's lock (its SolarMutex, which its holder may take again)


class OfficeObject:
    """An object of the office's: let go of, it takes the office's lock, as a sheet's object does."""

    def __init__(self, gone=None):
        self.gone = gone

    def __del__(self):
        with OFFICE:
            if self.gone is not None:
                self.gone(self)


def litter():
    """An office object left to the collector: held by a cycle, as a frame kept by an exception is."""
    cycle = [OfficeObject()]
    cycle.append(cycle)


class WatchBridge:
    """The bridge's watch of unplugged devices; each of its passes leaves an office object to the
    collector, as the office's other work does meanwhile."""

    def __init__(self, passes):
        self.passes = passes
        self.done = threading.Event()

    def kv_calc_watch_ports(self, found, capacity):
        litter()
        self.passes -= 1
        if self.passes <= 0:
            self.done.set()
        return 0

    def kv_calc_busy(self):
        return 0


class ThreadsTest(unittest.TestCase):
    def setUp(self):
        self.threshold = gc.get_threshold()
        self.addCleanup(gc.set_threshold, *self.threshold)

    def test_watch_takes_no_lock_of_the_main_thread(self):
        # The watch runs pass after pass while the main thread, holding the office's lock, has the
        # documents recalculated (it takes their lock) and lets the office's lock go in between, as
        # its event loop does. Python collects at almost every allocation, so the watch's passes let
        # office objects go wherever they allocate. A watch that allocates holding the documents'
        # lock waits for the office's lock with it held, and the main thread for ever.
        documents = korvane_documents.Documents()
        bridge = WatchBridge(passes=3000)
        documents.bridge = bridge
        saved = korvane_documents.WATCH_PERIOD_S
        korvane_documents.WATCH_PERIOD_S = 0
        self.addCleanup(setattr, korvane_documents, "WATCH_PERIOD_S", saved)
        self.addCleanup(documents.stopping.set)
        rounds = []

        def office_main():
            while not bridge.done.is_set():
                with OFFICE:
                    litter()  # the office's work leaves its objects to the collector too
                    documents.recalculate()
                    rounds.append(1)
        main = threading.Thread(target=office_main, daemon=True)
        gc.set_threshold(1)
        switching = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # the threads take turns often
        self.addCleanup(sys.setswitchinterval, switching)
        watch = threading.Thread(target=documents.watch, daemon=True)
        watch.start()
        main.start()
        main.join(DEADLOCK_S)
        gc.set_threshold(*self.threshold)
        self.assertFalse(main.is_alive(), "the main thread waits for ever for the documents' lock, after %d "
                                          "rounds (the watch holds it, waiting for the office's lock)" % len(rounds))
        documents.stopping.set()
        watch.join(DEADLOCK_S)
        self.assertFalse(watch.is_alive(), "the watch did not end")

    def test_recorder_time_format_leaves_nothing_to_the_collector(self):
        # The time format is asked for as the log's sheet is made, on the main thread; its document
        # (and the sheets, cursors and columns of the frames above it) must be let go of as they are
        # done with, not left to a collection on another thread.
        class Formats:
            def queryKey(self, code, locale, scan):
                return 7

        class Doc(OfficeObject):
            def getNumberFormats(self):
                return Formats()

        was = gc.isenabled()
        gc.collect()
        gc.disable()
        try:
            doc = Doc()
            alive = weakref.ref(doc)
            self.assertEqual(korvane_recorder.time_format(doc), 7)
            del doc
            self.assertIsNone(alive(), "the document is kept until Python collects its garbage")
        finally:
            if was:
                gc.enable()


if __name__ == "__main__":
    unittest.main()
