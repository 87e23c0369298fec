#!/usr/bin/python3
"""The Calc component's gate of calls (calc/pythonpath/korvane_calls.py): of calls that come at
once from the office's threads exactly one runs, and the refused ones leave the running call's record
(its document, the window its boxes go over) as it is. Needs no office. Exit status: 0 pass, 1 fail."""
import os
import sys
import threading
import unittest

sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "calc", "pythonpath"))
from korvane_calls import CallGate  # noqa: E402


class CallGateTest(unittest.TestCase):
    def test_of_calls_at_once_one_runs_and_the_others_leave_its_document(self):
        for round_ in range(200):
            gate, threads = CallGate(), 8
            start, attempts = threading.Barrier(threads), threading.Semaphore(0)
            entered, refused = [], []

            def call(document):
                start.wait()
                if gate.enter(document):
                    entered.append(document)
                    # The call runs until every other caller has tried, then checks its record.
                    for _ in range(threads - 1):
                        self.assertTrue(attempts.acquire(timeout=5))
                    refused.append(("own", gate.caller))
                    gate.leave()
                else:
                    refused.append(gate.caller)  # refused: the running call's record is untouched
                    attempts.release()

            workers = [threading.Thread(target=call, args=("document %d" % i,)) for i in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join(10)
            self.assertEqual(len(entered), 1, "round %d: %r ran at once" % (round_, entered))
            self.assertEqual(refused.count(("own", entered[0])), 1, "round %d: %r" % (round_, refused))
            self.assertEqual([r for r in refused if r not in (entered[0], ("own", entered[0]))], [],
                             "round %d: a refused call saw another record: %r" % (round_, refused))
            self.assertFalse(gate.running)
            self.assertIsNone(gate.caller)

    def test_a_call_from_the_running_calls_own_thread_is_refused(self):
        # The event loop of a box runs on the thread of the call that shows it.
        gate = CallGate()
        self.assertTrue(gate.enter("document"))
        self.assertFalse(gate.enter("document"))
        self.assertEqual(gate.caller, "document")
        gate.leave()
        self.assertTrue(gate.enter("another"))
        gate.leave()


if __name__ == "__main__":
    unittest.main()
