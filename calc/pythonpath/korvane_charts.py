# Charts that follow live cells. A tick of KVTICK recalculates the cells that depend on it, but a
# chart over them keeps showing what it showed: Calc's chart data sequences cache the values they
# last read, and only a document change made through the office's own editing (which also marks the
# document modified) tells them to read again. So after each tick the charts whose data depend on a
# KVTICK are told to read again and redraw, and the modified mark this leaves on the chart is taken
# back when the chart had none before: a tick is no change of the document.
import sys

import unohelper
from com.sun.star.lang import DisposedException
from com.sun.star.util import XModifyListener

KVTICK = "ORG.KORVANE.CALC.ADDIN.KVTICK("
SPREADSHEET = "com.sun.star.sheet.SpreadsheetDocument"
FORMULA_CELLS = 16  # com.sun.star.sheet.CellFlags.FORMULA


def live_formula(formula):
    return KVTICK in formula.upper()


def cell_ranges(doc, ranges):
    """Cell range objects of the addresses of an XSheetCellRanges or a list of CellRangeAddress."""
    sheets = doc.Sheets
    for a in ranges:
        yield sheets.getByIndex(a.Sheet).getCellRangeByPosition(a.StartColumn, a.StartRow, a.EndColumn, a.EndRow)


def depends_on_tick(doc, addresses):
    """Whether any cell of the ranges, or any cell they refer to however indirectly, calls KVTICK."""
    for r in cell_ranges(doc, addresses):
        precedents = r.queryPrecedents(True).getRangeAddresses()
        for part in list(cell_ranges(doc, precedents)) + [r]:
            formulas = part.queryContentCells(FORMULA_CELLS).getRangeAddresses()
            for f in cell_ranges(doc, formulas):
                if any(live_formula(text) for row in f.getFormulaArray() for text in row):
                    return True
    return False


def live_charts(doc):
    charts = []
    sheets = doc.Sheets
    for i in range(sheets.getCount()):
        table_charts = sheets.getByIndex(i).getCharts()
        for name in table_charts.getElementNames():
            chart = table_charts.getByName(name)
            if depends_on_tick(doc, chart.getRanges()):
                charts.append(chart)
    return charts


def reread(model):
    """Has a chart read its data again and redraw, leaving its modified mark as it was."""
    data = model.getUsedData()
    for labeled in data.getDataSequences():
        for sequence in (labeled.getValues(), labeled.getLabel()):
            if sequence is None:
                continue
            # Setting this property to another value empties the sequence's cache of values
            # (whatever the value); set back, it is as it was, with the cache to be read afresh.
            include = sequence.getPropertyValue("IncludeHiddenCells")
            sequence.setPropertyValue("IncludeHiddenCells", not include)
            sequence.setPropertyValue("IncludeHiddenCells", include)
    # The chart redraws when it is modified; the document counts itself modified while one of its
    # embedded objects is, so the mark goes again when the chart had none.
    was_modified = model.isModified()
    model.setModified(True)
    if not was_modified:
        model.setModified(False)


class Document(unohelper.Base, XModifyListener):
    """The live charts of one document, found again after each change of the document."""

    def __init__(self, follower, doc):
        self.follower = follower
        self.doc = doc
        self.charts = None
        doc.addModifyListener(self)

    def modified(self, event):
        self.charts = None  # a chart, a formula or a range may have changed

    def disposing(self, event):
        self.follower.forget(self)

    def refresh(self):
        # A chart the person is editing in place has a controller of its own, and is left alone.
        if self.charts is None:
            self.charts = live_charts(self.doc)
        for chart in self.charts:
            model = chart.getEmbeddedObject()
            if model is not None and model.getCurrentController() is None:
                reread(model)


class ChartFollower:
    """After each tick of a document's KVTICK (on the office's main thread): every live chart of that
    document reads its data again."""

    def __init__(self):
        self.documents = {}

    def forget(self, document):
        self.documents = {k: d for k, d in self.documents.items() if d is not document}

    def after_tick(self, doc):
        try:
            if doc is None or not doc.supportsService(SPREADSHEET):
                return
            document = self.documents.get(doc.RuntimeUID)
            if document is None:
                document = self.documents[doc.RuntimeUID] = Document(self, doc)
            document.refresh()
        except DisposedException:
            pass  # a document closing under the tick
        except Exception as e:
            sys.stderr.write("korvane: charts after a tick: %s\n" % e)


FOLLOWER = ChartFollower()
