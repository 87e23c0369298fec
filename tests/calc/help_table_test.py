#!/usr/bin/python3
"""The build of the Calc extension and the help table (host/functions.tsv) cannot drift apart.

    help_table_test.py --make-extension calc/make_extension.py --xlsheet build/xlsheet
                       --addin build/korvane.xll --table host/functions.tsv

make_extension.py generate is run with the real table (the Function Wizard's configuration then holds
each function's and argument's line of it) and with tables that lack a line or name a function or an
argument the add-in does not register (the build stops, naming it). Exit status: 0 pass, 1 fail.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

OOR = "{http://openoffice.org/2001/registry}"


def generate(args, table, out):
    return subprocess.run([sys.executable, args.make_extension, "generate", "--xlsheet", args.xlsheet,
                           "--addin", args.addin, "--help-table", table, "--version", "0", "--out", out],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


def wizard_texts(xcu):
    """{NAME: description, NAME.ARGUMENT: description} from CalcAddIns.xcu."""
    def text(node, name):
        for prop in node.findall("prop"):
            if prop.get(OOR + "name") == name:
                return prop.find("value").text
    texts = {}
    functions = ET.parse(xcu).getroot().find("node").find("node").find("node")
    for f in functions.findall("node"):
        name = text(f, "DisplayName")
        texts[name] = text(f, "Description")
        for p in f.find("node").findall("node"):
            texts["%s.%s" % (name, text(p, "DisplayName").upper())] = text(p, "Description")
    return texts


def main():
    parser = argparse.ArgumentParser()
    for option in ("--make-extension", "--xlsheet", "--addin", "--table"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    with open(args.table, encoding="utf-8") as f:
        lines = f.read().splitlines()
    rows = [l for l in lines if l.strip() and not l.startswith("#")]
    table = {r.split("\t")[0].upper(): r.split("\t", 1)[1].strip() for r in rows}
    failures = []
    with tempfile.TemporaryDirectory() as work:
        run = generate(args, args.table, os.path.join(work, "real"))
        if run.returncode != 0:
            failures.append("the real table was refused: " + run.stderr)
        else:
            shown = wizard_texts(os.path.join(work, "real", "CalcAddIns.xcu"))
            if shown != table:
                failures.append("the wizard's texts are not the table's: %r" % sorted(
                    set(shown.items()) ^ set(table.items())))
        # name of the case, lines of its table, what the refusal must name
        cases = [
            ("a function without its line", [l for l in lines if not l.startswith("ReadCom\t")], "READCOM"),
            ("an argument without its line", [l for l in lines if not l.startswith("SendCom.Str\t")], "SENDCOM.STR"),
            ("KVTICK without its line", [l for l in lines if not l.startswith("KVTICK\t")], "KVTICK"),
            ("a function that is not registered", lines + ["ReadComWord\treads a word"], "READCOMWORD"),
            ("an argument that is not registered", lines + ["SendCom.Parity\tthe parity"], "SENDCOM.PARITY"),
            ("a line without a text", lines + ["cbInQue.ComID"], "cbInQue.ComID"),
        ]
        for i, (name, case_lines, named) in enumerate(cases):
            path = os.path.join(work, "table%d.tsv" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(case_lines) + "\n")
            run = generate(args, path, os.path.join(work, "out%d" % i))
            if run.returncode == 0:
                failures.append("%s: the build went on" % name)
            elif named not in run.stderr:
                failures.append("%s: the refusal does not name %s: %s" % (name, named, run.stderr))
            else:
                print("%s: refused: %s" % (name, run.stderr.strip()))
    for f in failures:
        print("FAIL " + f)
    print("PASS" if not failures else "FAIL")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
