#!/usr/bin/python3
"""The Calc cells that a document shows, calculated by LibreOffice as a user's Calc calculates them.

check_examples.py gives this module the cells of each Calc block, {"A1": '=OPENMODE("LOOP1:9600,n,8,1")',
...}, as typed into Calc. Each block becomes one flat ODF spreadsheet, its formulas written as Calc
stores them, every formula's cached value the text "stale" (so that a value read back was made by the
add-in). One throwaway profile with build/korvane.oxt installed converts them all to CSV
(`soffice --headless --convert-to csv`), through the helpers of the Calc tests (tests/calc/calc_test.py).
The office refuses a user install as root, so as root the work goes on in a world-readable directory
as an unprivileged user, as the Calc tests do.
"""
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CALC_TESTS = os.path.join(os.path.dirname(HERE), "calc", "calc_test.py")
# The Calc tests' helpers: beside this file once both are copied into a work folder, else in the tree.
sys.path[:0] = [HERE, os.path.dirname(CALC_TESTS)]
import calc_test  # noqa: E402
xml_text = calc_test.xml_text
# The add-in's functions and the bridge's own, which an ODF file stores under the long prefix.
ADDIN = {"OPENMODE", "CLOSECOM", "SENDCOM", "READCOM", "READCOMLINE", "SENDFROMFILE", "READTOFILE",
         "SETEOLCHAR", "COMTIMEOUT", "FLUSHINQUE", "FLUSHOUTQUE", "CBINQUE", "CBOUTQUE", "KVTICK"}
PREFIX = calc_test.PREFIX
REFERENCE = re.compile(r"(?<![\w.\[])(\$?[A-Z]{1,3}\$?\d+)(?::(\$?[A-Z]{1,3}\$?\d+))?(?![\w(])")
NAME = re.compile(r"\b([A-Za-z][A-Za-z0-9.]*)(?=\s*\()")
NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def missing(oxt):
    tools = ["/usr/bin/soffice", "/usr/bin/unopkg", "/usr/bin/python3", oxt]
    return [t for t in tools if not os.path.exists(t)]


def odf_formula(typed):
    """`=READCOM(A1+0*A2;3)` as Calc stores it: `of:=ORG.KORVANE.CALC.ADDIN.READCOM([.A1]+0*[.A2];3)`."""
    parts = re.split(r'("(?:[^"]|"")*")', typed[1:])
    out = []
    for n, part in enumerate(parts):
        if n % 2:
            out.append(part)  # a text in quotes, as it is
            continue
        part = NAME.sub(lambda m: PREFIX + m.group(1).upper() if m.group(1).upper() in ADDIN else m.group(1), part)
        part = REFERENCE.sub(lambda m: "[.%s%s]" % (m.group(1), ":." + m.group(2) if m.group(2) else ""), part)
        out.append(part)
    return "of:=" + "".join(out)


def column_number(letters):
    n = 0
    for c in letters:
        n = n * 26 + ord(c) - 64
    return n


def split_reference(ref):
    found = re.fullmatch(r"([A-Z]{1,3})(\d+)", ref)
    return column_number(found.group(1)), int(found.group(2))


def fods(cells):
    """A flat ODF spreadsheet with each cell where its reference puts it."""
    grid = {split_reference(ref): content for ref, content in cells.items()}
    columns = max(c for c, _ in grid)
    rows = max(r for _, r in grid)
    table = []
    for r in range(1, rows + 1):
        row = []
        for c in range(1, columns + 1):
            content = grid.get((c, r))
            if content is None or content == "":
                row.append("<table:table-cell/>")
            elif content.startswith("="):
                row.append('<table:table-cell table:formula="%s" office:value-type="string" office:string-value="stale">'
                           "<text:p>stale</text:p></table:table-cell>" % xml_text(odf_formula(content)))
            elif NUMBER.fullmatch(content):
                row.append('<table:table-cell office:value-type="float" office:value="%s"><text:p>%s</text:p>'
                           "</table:table-cell>" % (content, content))
            else:
                text = content[1:] if content.startswith("'") else content
                row.append('<table:table-cell office:value-type="string" office:string-value="%s"><text:p>%s</text:p>'
                           "</table:table-cell>" % (xml_text(text), xml_text(text)))
        table.append("<table:table-row>%s</table:table-row>" % "".join(row))
    return calc_test.fods_document(table)


def values_of(csv_path, refs):
    with open(csv_path, encoding="utf-8", newline="") as f:
        grid = list(csv.reader(f))
    values = {}
    for ref in refs:
        c, r = split_reference(ref)
        values[ref] = grid[r - 1][c - 1] if r <= len(grid) and c <= len(grid[r - 1]) else ""
    return values


def calculate(oxt, source, sheets):
    """[(values {ref: as shown}, office's standard error) or (None, why)] for each sheet of cells."""
    work = tempfile.mkdtemp(prefix="korvane-docs-calc-")
    try:
        os.chmod(work, 0o755)
        shutil.copy(oxt, os.path.join(work, "korvane.oxt"))
        shutil.copy(CALC_TESTS, os.path.join(work, "calc_test.py"))
        shutil.copy(os.path.abspath(__file__), os.path.join(work, "calc_cells.py"))
        for n, cells in enumerate(sheets):
            with open(os.path.join(work, "cells%d.fods" % n), "w", encoding="utf-8") as f:
                f.write(fods(cells))
        inner = ["/usr/bin/python3", os.path.join(work, "calc_cells.py"), "--inner", work, str(len(sheets))]
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": os.path.join(work, "home"), "TMPDIR": work}
        if os.geteuid() == 0:
            uid, gid = calc_test.unprivileged()
            for root, dirs, files in os.walk(work):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), uid, gid)
            os.lchown(work, uid, gid)
            inner = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"] + inner
        run = subprocess.run(inner, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
        results = []
        for n, cells in enumerate(sheets):
            csv_path = os.path.join(work, "out", "cells%d.csv" % n)
            err_path = os.path.join(work, "cells%d.err" % n)
            err = open(err_path, encoding="utf-8", errors="replace").read() if os.path.exists(err_path) else ""
            if os.path.exists(csv_path):
                results.append((values_of(csv_path, cells), err))
            else:
                results.append((None, err or run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")))
        return results
    finally:
        shutil.rmtree(work, ignore_errors=True)


def inner(work, count):
    """In the prepared directory, as a user the office serves: install once, convert every sheet."""
    os.makedirs(os.path.join(work, "profile"))
    profile = calc_test.Profile(os.path.join(work, "profile"), os.path.join(work, "korvane.oxt"))
    for n in range(count):
        sheet = os.path.join(work, "cells%d.fods" % n)
        try:
            csv_path, stderr = profile.convert(sheet)
            os.makedirs(os.path.join(work, "out"), exist_ok=True)
            shutil.copy(csv_path, os.path.join(work, "out", "cells%d.csv" % n))
        except calc_test.Failure as e:
            stderr = str(e)
        with open(os.path.join(work, "cells%d.err" % n), "w", encoding="utf-8") as f:
            f.write(stderr)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2], int(sys.argv[3])))
    print(json.dumps({"usage": "imported by check_examples.py"}))
    sys.exit(2)
