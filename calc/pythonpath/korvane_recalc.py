# Calculations that leave ports alone. Calc calculates every formula of a document again when a sheet
# is inserted or on a hard recalculation, and a cell of the add-in calculated again does its work again:
# a SENDCOM sends, a READCOM reads. So what the office does for us on its own is kept narrow:
# - the watch of unplugged devices has only the OPENMODE cell of the port that hung up or came back
#   calculated again, with the cells that depend on it (Calc does that for a cell entered again);
# - a sheet inserted or deleted (Sheet > Insert Sheet, the recorder's log) has Calc calculate the
#   cells it marked at once, while the document's calls are answered with what each call gave last,
#   so that none of them does its work again later (when its sheet is shown).
# A hard recalculation (Ctrl+Shift+F9) is the person's own: it calls the add-in for every cell.
import collections
import contextlib
import ctypes
import sys
import threading

import unohelper
from com.sun.star.util import XModifyListener

from korvane_values import KvValue

FORMULA = 16  # com.sun.star.sheet.CellFlags.FORMULA
ANSWERS_KEPT = 4096  # per document: the calls of its cells, the most recent


class Answers:
    """What each call of a document's cells gave last, to answer the same call with while the
    document is calculated for a change that is no reason to call the add-in again."""

    def __init__(self):
        self.lock = threading.Lock()
        self.given = {}  # document -> OrderedDict(call -> the result record's bytes)
        self.holding = collections.Counter()  # documents whose calls are answered from self.given

    def call(self, document, function, array, count, result, run):
        """run() calls the add-in; a document held has a call it has seen answered without it."""
        key = (function, ctypes.string_at(array, ctypes.sizeof(KvValue) * count))
        with self.lock:
            given = self.given.get(document) if self.holding[document] > 0 else None
            answer = given.get(key) if given is not None else None
        if answer is not None:
            ctypes.memmove(ctypes.addressof(result), answer, ctypes.sizeof(KvValue))
            return 0
        status = run()
        if status == 0 and document != 0:
            with self.lock:
                given = self.given.setdefault(document, collections.OrderedDict())
                given[key] = ctypes.string_at(ctypes.addressof(result), ctypes.sizeof(KvValue))
                given.move_to_end(key)
                while len(given) > ANSWERS_KEPT:
                    given.popitem(last=False)
        return status

    @contextlib.contextmanager
    def held(self, document, model):
        """While the body changes the document (a sheet inserted), and until Calc has calculated the
        cells the change marked, each call it has seen gets what it gave last."""
        with self.lock:
            self.holding[document] += 1
        try:
            yield
            model.calculate()
        finally:
            with self.lock:
                self.holding[document] -= 1

    def forget(self, document):
        with self.lock:
            self.given.pop(document, None)
            self.holding.pop(document, None)


class SheetsWatch(unohelper.Base, XModifyListener):
    """Calc marks every formula of a document for calculating again when a sheet comes or goes; the
    document's change is heard before the cells are calculated (they are when shown), and they are
    calculated then, held."""

    def __init__(self, document, model):
        self.document = document
        self.model = model
        self.count = model.Sheets.getCount()

    def modified(self, event):
        try:
            count = self.model.Sheets.getCount()
        except Exception:
            return  # a document going away
        if count == self.count:
            return
        self.count = count
        try:
            with ANSWERS.held(self.document, self.model):
                pass
        except Exception as e:
            report(self.document, e)

    def disposing(self, event):
        pass


def watch_sheets(document, model):
    model.addModifyListener(SheetsWatch(document, model))


def openmode_shown(cell):
    """The ComID the cell's OPENMODE shows, or None (no OPENMODE cell, or an error)."""
    if "OPENMODE(" in cell.getFormula().upper() and cell.getError() == 0:
        return cell.getValue()
    return None


def openmode_all(model):
    """Each cell of the document that an OPENMODE shows a ComID in, with the ComID."""
    found = []
    sheets = model.Sheets
    for i in range(sheets.getCount()):
        cells = sheets.getByIndex(i).queryContentCells(FORMULA).getCells().createEnumeration()
        while cells.hasMoreElements():
            cell = cells.nextElement()
            shown = openmode_shown(cell)
            if shown is not None:
                found.append((cell, shown))
    return found


def openmode_cells(model, com_id):
    """The cells of the document whose OPENMODE shows `com_id`."""
    return [cell for cell, shown in openmode_all(model) if shown == com_id]


class PortCells:
    """The OPENMODE cell of each port the watch names, found by the ComID it shows when the port hangs
    up, and kept for the device's return (the cell shows #VALUE! meanwhile)."""

    def __init__(self):
        self.cells = {}  # (document, ComID) -> the cells

    def calculate(self, document, com_id, model):
        cells = openmode_cells(model, com_id) or self.cells.get((document, com_id), [])
        if not cells:
            # No cell shows the port (a formula elsewhere made it): the whole document, as before.
            model.calculateAll()
            return
        self.cells[(document, com_id)] = cells
        # A cell entered again is calculated with the cells that depend on it, and nothing else; as
        # the watch's doing, it is no edit of the person's: not on the undo stack, and the document
        # stays as modified as it was.
        modified = model.isModified()
        undo = model.getUndoManager()
        undo.lock()
        try:
            for cell in cells:
                cell.setFormula(cell.getFormula())
        finally:
            undo.unlock()
            if not modified:
                model.setModified(False)

    def forget(self, document):
        self.cells = {k: v for k, v in self.cells.items() if k[0] != document}


ANSWERS = Answers()
PORT_CELLS = PortCells()


def report(document, e):
    sys.stderr.write("korvane: cannot calculate the document %d again: %s\n" % (document, e))
