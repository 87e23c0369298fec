# An OPENMODE cell given another device opens it as another port of its document; the port the cell
# showed before is closed then, as its document's close closes it, unless another cell of the
# document still shows it. Calc does not tell the add-in which cell calls it, so the cells are looked
# at after a call gave the document a ComID that none of them showed: each OPENMODE cell's ComID at
# the last look against what it shows now. A cell emptied or given another formula closes nothing
# (its port stays until CLOSECOM or the document's close, as before).
import threading

import korvane_recalc


class CellPorts:
    def __init__(self):
        self.lock = threading.Lock()  # the office's threads that call the add-in, and its main thread
        self.shown = {}  # document -> [(cell, ComID)] at its last look
        self.due = set()  # documents given a ComID none of their cells showed at the last look

    def opened(self, document, com_id):
        """After an OPENMODE call of `document` gave `com_id`: True when a look is due for it."""
        with self.lock:
            if any(shown == com_id for _, shown in self.shown.get(document, ())):
                return False
            self.due.add(document)
            return True

    def waiting(self):
        with self.lock:
            return sorted(self.due)

    def any_due(self):
        """Whether a look is due, for a thread that must take none of the main thread's locks (the
        watch): a set's size is read whole without one."""
        return bool(self.due)

    def look(self, document, model, release):
        """On the office's main thread, between calls: the ports whose cells now show another port,
        shown by no cell, go to release(document, ComID) (1 closed, 0 not the document's, -1 a call
        is running: looked at again later)."""
        with self.lock:
            if document not in self.due:
                return
            self.due.discard(document)
            before = self.shown.get(document, [])
        now = korvane_recalc.openmode_all(model)
        showing = {shown for _, shown in now}
        left = set()
        for cell, was in before:
            try:
                shows = korvane_recalc.openmode_shown(cell)
            except Exception:
                continue  # its sheet is gone
            if shows is not None and shows != was:
                left.add(was)
        for com_id in sorted(left - showing):
            if release(document, int(com_id)) < 0:
                with self.lock:
                    self.due.add(document)
                return
        with self.lock:
            self.shown[document] = now

    def forget(self, document):
        with self.lock:
            self.shown.pop(document, None)
            self.due.discard(document)


CELL_PORTS = CellPorts()
