#!/usr/bin/env python3
"""Runs the examples that README.md and docs/*.md show, so that they cannot drift from what xlsheet does.

An example is a fenced block whose first line starts with "$ ": each "$ COMMAND" line is run with bash
in a scratch folder that has build/ (the build tree) and examples/ in it, standard input empty and
standard error merged into standard output, and the lines up to the next "$ " are what it must print.
Everything else in the documents (prose, blocks that show a sheet or a mode text) is left alone.

In the expected output:
  - a line that is "..." stands for any number of lines (none included);
  - trailing blanks do not count.
HTML comments just before the block (blank lines between allowed) say more:
  <!-- example: varies REGEX -->            what REGEX matches may differ (in both outputs), repeatable
  <!-- example: not checked (REASON) -->    the block is shown, not run (a terminal session, hardware)
"$ cat NAME" of a relative NAME that the scratch folder lacks makes NAME from the lines the example
shows, so that a document can show a sheet and then run it.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(\s*)```")
DIRECTIVE = re.compile(r"^\s*<!--\s*example:\s*(.*?)\s*-->\s*$")


def blocks(path):
    """(line number, lines of the block without its indentation, directives) for each fenced block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent = len(opening.group(1))
        start = i
        body = []
        i += 1
        while i < len(lines) and not FENCE.match(lines[i]):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i].lstrip())
            i += 1
        i += 1
        directives = []
        j = start - 1
        while j >= 0 and (lines[j].strip() == "" or DIRECTIVE.match(lines[j])):
            found = DIRECTIVE.match(lines[j])
            if found:
                directives.insert(0, found.group(1))
            j -= 1
        yield start + 1, body, directives


def matches(expected, actual):
    """Whether the actual lines fit the expected ones, "..." standing for any run of lines."""
    memo = {}

    def fit(e, a):
        if (e, a) in memo:
            return memo[(e, a)]
        if e == len(expected):
            result = a == len(actual)
        elif expected[e] == "...":
            result = any(fit(e + 1, k) for k in range(a, len(actual) + 1))
        else:
            result = a < len(actual) and expected[e] == actual[a] and fit(e + 1, a + 1)
        memo[(e, a)] = result
        return result

    return fit(0, 0)


def normalise(lines, varies):
    out = []
    for line in lines:
        line = line.rstrip()
        for pattern in varies:
            line = pattern.sub("<varies>", line)
        out.append(line)
    while out and out[-1] == "":
        out.pop()
    return out


def run_example(where, body, directives, folder, env):
    """A list of problems; empty when the example holds."""
    varies = [re.compile(d[len("varies "):]) for d in directives if d.startswith("varies ")]
    steps = []
    for line in body:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
    problems = []
    for command, shown in steps:
        cat = re.fullmatch(r"cat ([\w.-]+)", command)
        if cat and not os.path.exists(os.path.join(folder, cat.group(1))):
            with open(os.path.join(folder, cat.group(1)), "w", encoding="utf-8") as made:
                made.write("\n".join(shown) + "\n")
        try:
            done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
            output = done.stdout.decode("latin-1")
        except subprocess.TimeoutExpired:
            problems.append("%s: $ %s: still running after 120 s" % (where, command))
            continue
        expected = normalise(shown, varies)
        actual = normalise(output.split("\n"), varies)
        if not matches(expected, actual):
            problems.append("%s: $ %s\n  shown:\n%s\n  printed:\n%s" % (
                where, command, "\n".join("    " + l for l in expected), "\n".join("    " + l for l in actual)))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the top of the source tree")
    parser.add_argument("--build", required=True, help="the build tree that holds xlsheet")
    parser.add_argument("documents", nargs="*", help="default: README.md and docs/*.md")
    args = parser.parse_args()
    documents = args.documents or [os.path.join(args.source, "README.md")] + sorted(
        glob.glob(os.path.join(args.source, "docs", "*.md")))
    env = dict(os.environ)
    env.pop("KORVANE_PORTS", None)
    env["LC_ALL"] = "C"
    checked = skipped = 0
    problems = []
    for document in documents:
        name = os.path.relpath(document, args.source)
        with tempfile.TemporaryDirectory(prefix="korvane-docs-") as folder:
            os.symlink(os.path.abspath(args.build), os.path.join(folder, "build"))
            os.symlink(os.path.join(os.path.abspath(args.source), "examples"), os.path.join(folder, "examples"))
            for line, body, directives in blocks(document):
                first = next((l for l in body if l.strip()), "")
                if not first.startswith("$ "):
                    continue
                if any(d.startswith("not checked") for d in directives):
                    skipped += 1
                    continue
                checked += 1
                problems += run_example("%s:%d" % (name, line), body, directives, folder, env)
    for problem in problems:
        print(problem, file=sys.stderr)
    print("%d examples checked, %d shown only, %d wrong" % (checked, skipped, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
