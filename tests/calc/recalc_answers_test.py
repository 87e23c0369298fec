#!/usr/bin/python3
"""The answers a document's calls get while Calc calculates it for a sheet that came or went
(calc/pythonpath/korvane_recalc.py): each call made before gets what it gave last, without the add-in;
a call never made runs; other documents and the time outside are untouched. Needs no office (only
python3-uno's modules). Exit status: 0 pass, 1 fail, 77 when python3-uno is missing."""
import ctypes
import os
import sys
import unittest

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "calc", "pythonpath"))
try:
    import unohelper  # noqa: F401
except ImportError as e:
    print("SKIP: %s" % e)
    sys.exit(77)
import korvane_recalc  # noqa: E402
from korvane_values import KvValue, KV_NUM, KV_INT  # noqa: E402


def args(*numbers):
    array = (KvValue * max(1, len(numbers)))()
    for i, n in enumerate(numbers):
        array[i].kind, array[i].num = KV_NUM, n
    return array, len(numbers)


class Model:
    """A document whose calculate() makes the calls of its cells again, as Calc does."""

    def __init__(self, answers, cells, document=7):
        self.answers, self.cells, self.document = answers, cells, document
        self.shown = {}

    def calculate(self):
        for name, (function, numbers) in self.cells.items():
            self.shown[name] = call(self.answers, self.document, function, numbers)


calls = []


def call(answers, document, function, numbers, status=0):
    """One call of a cell: the add-in (here counted) answers with the next integer."""
    array, count = args(*numbers)
    result = KvValue()

    def run():
        calls.append((document, function, numbers))
        result.kind, result.num = KV_INT, len(calls)
        return status
    got = answers.call(document, function, array, count, result, run)
    return (got, result.kind, result.num)


class AnswersTest(unittest.TestCase):
    def setUp(self):
        calls.clear()

    def test_calls_made_before_get_their_last_answer_while_held(self):
        answers = korvane_recalc.Answers()
        model = Model(answers, {"A2": (b"SENDCOM", (0, 1)), "A3": (b"CBINQUE", (0,))})
        model.calculate()
        model.calculate()  # outside a hold every call runs: ticks, edits
        self.assertEqual(len(calls), 4)
        before = dict(model.shown)
        with answers.held(model.document, model):
            pass  # the sheet inserted; held() has Calc calculate the cells it marked
        self.assertEqual(len(calls), 4, "a held call reached the add-in")
        self.assertEqual(model.shown, before)
        # A call never made before (another argument) runs, held or not, and counts from then on.
        with answers.held(model.document, Model(answers, {})):
            self.assertEqual(call(answers, model.document, b"SENDCOM", (0, 2)), (0, KV_INT, 5))
            self.assertEqual(call(answers, model.document, b"SENDCOM", (0, 2)), (0, KV_INT, 5))
        self.assertEqual(call(answers, model.document, b"SENDCOM", (0, 2)), (0, KV_INT, 6))

    def test_other_documents_refusals_and_nested_holds(self):
        answers = korvane_recalc.Answers()
        self.assertEqual(call(answers, 7, b"SENDCOM", (0, 1)), (0, KV_INT, 1))
        self.assertEqual(call(answers, 8, b"SENDCOM", (0, 1)), (0, KV_INT, 2))
        self.assertEqual(call(answers, 7, b"READCOM", (0, 3), status=-1)[0], -1)  # refused: not an answer
        outer = Model(answers, {})
        with answers.held(7, outer):
            with answers.held(7, Model(answers, {})):
                pass
            # The inner hold's end leaves the outer one holding.
            self.assertEqual(call(answers, 7, b"SENDCOM", (0, 1)), (0, KV_INT, 1))
            # (the refused call reached the add-in: 3)
            self.assertEqual(call(answers, 8, b"SENDCOM", (0, 1)), (0, KV_INT, 4), "another document was held")
            self.assertEqual(call(answers, 7, b"READCOM", (0, 3))[2], 5, "a refused call was kept as an answer")
        answers.forget(7)
        with answers.held(7, outer):
            self.assertEqual(call(answers, 7, b"SENDCOM", (0, 1)), (0, KV_INT, 6), "a closed document's answers")


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
