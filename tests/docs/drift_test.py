#!/usr/bin/env python3
"""The documents' check refuses drift, and says which block drifted and how.

    drift_test.py CHECKER --source DIR --build DIR

Runs CHECKER (tests/docs/check_examples.py) on tests/docs/drift.md and matches its report: the
status 1, the count of examples, and for each drifted block its place, its command and the first
line that differs; the block that holds is not named; a process a block left running is named and
ended. A checker that crashes, or that refuses for
another reason, fails this test.
"""
import os
import re
import subprocess
import sys

# (the block's line in drift.md, its command, the first difference): a command, the same at a
# terminal (where a cell shows its formula too), and a Calc cell.
DRIFTED = [
    (14, "$ printf 'A1: =ComTimeOut(0)\\n' | build/xlsheet",
     "first difference: line 1: shown 'A1: 1999', printed 'A1: 2000'"),
    (29, "$ printf 'A1: =ComTimeOut(0)\\n' > timeout.sheet; build/xlsheet timeout.sheet",
     "first difference: line 1: shown 'A1: 2000', printed 'A1: 2000  # =ComTimeOut(0)'"),
    (37, "$ (Calc cells)",
     "first difference: line 1: shown 'A1: 1999', printed 'A1: 2000'"),
]
HOLDS = 21
CALC = 37
LEFT = 43  # a block that leaves a process running


def main():
    checker, rest = sys.argv[1], sys.argv[2:]
    document = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drift.md")
    source = rest[rest.index("--source") + 1]
    run = subprocess.run([sys.executable, checker] + rest + [document], capture_output=True, text=True, timeout=600)
    report = run.stderr
    name = os.path.relpath(document, source)
    failures = []
    calc_skipped = "%s:%d: skipped: " % (name, CALC) in report
    if calc_skipped and os.environ.get("KORVANE_REQUIRE_CALC") == "1":
        failures.append("the Calc block was skipped, though KORVANE_REQUIRE_CALC=1")
    wrong = [d for d in DRIFTED if not (calc_skipped and d[0] == CALC)]
    summary = "%d examples checked, 0 shown only, %d skipped, %d wrong" % (
        2 + len(wrong), 1 if calc_skipped else 0, len(wrong) + 1)
    if run.returncode != 1:
        failures.append("the checker's status is %d, not 1" % run.returncode)
    if run.stdout.strip().split("\n")[-1:] != [summary]:
        failures.append("its last line is %r, not %r" % (run.stdout.strip(), summary))
    for line, command, difference in wrong:
        expected = "%s:%d: %s\n  %s\n" % (name, line, command, difference)
        if expected not in report:
            failures.append("the report does not say:\n%s" % expected)
    left = re.search(r"^%s:%d: left process (\d+) \(sleep\) running; ended it$" % (re.escape(name), LEFT), report, re.M)
    if not left:
        failures.append("the report does not name the process that line %d left running" % LEFT)
    elif os.path.exists("/proc/%s" % left.group(1)) and "Z" not in open("/proc/%s/stat" % left.group(1)).read().split()[2]:
        failures.append("the process that line %d left is still running" % LEFT)
    if "%s:%d:" % (name, HOLDS) in report:
        failures.append("the report names the block that holds (line %d)" % HOLDS)
    if "Traceback" in report:
        failures.append("the checker crashed")
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        print("--- the checker's standard error:\n" + report)
        return 1
    print("PASS: %s" % summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
