#!/usr/bin/env python3
"""Runs the examples that README.md and docs/*.md show, so that they cannot drift from what Korvane does.

Three kinds of example are run:

- A fenced block whose first line starts with "$ ": each "$ COMMAND" line is run with bash in a
  scratch folder that has build/ (the build tree) and examples/ in it, standard input empty and
  standard error merged into standard output. The lines up to the next "$ " are what it must print.
- The same under a pseudo-terminal (directive "terminal"): standard input, output and error are a
  terminal 100 columns wide, as at a user's shell. A message box that waits for Enter gets an Enter
  (the terminal echoes it as a user sees it). A console session types its lines: each shown line
  "xlsheet> TEXT" is typed at the prompt, with Enter, or with Ctrl-C or Ctrl-D where TEXT ends in
  "^C" or "^D". No history file is written.
- Calc cells (directive "calc"): each line is "REF: CONTENT", optionally followed by two or more blanks,
  "shows VALUE", and after two or more blanks again a comment. The cells go into one spreadsheet,
  which LibreOffice calculates headless with the extension build/korvane.oxt installed in a
  throwaway profile; each VALUE must be what the cell shows. Formulas are written as typed into Calc
  (`;` between arguments, `OPENMODE` for the add-in's functions). `shows ""` is a cell that shows
  nothing (an empty text).

In the expected output:
  - a line that is "..." stands for any number of lines (none included);
  - trailing blanks do not count.
HTML comments just before the block (blank lines between allowed) say more:
  <!-- example: varies REGEX -->            what REGEX matches may differ (in both outputs), repeatable
  <!-- example: not checked (REASON) -->    the block is shown, not run (an office session, hardware)
  <!-- example: terminal -->                run the commands under a pseudo-terminal
  <!-- example: calc -->                    the block is Calc cells
  <!-- example: stand-in DEVICE answers TEXT -->  DEVICE is a pseudo-terminal whose far end answers
                                            each line it gets (up to CR or LF) with TEXT and CR LF
  <!-- example: free port N -->             the TCP port N is a free port of 127.0.0.1 picked for the run
A block must leave no process running: one that it started and left (found by a mark in its
environment) is ended and reported. A stand-in's name and a free port are put in place of DEVICE and N in the commands and in the files
that "$ cat" makes, and back in what the commands print, so the block shows what a user types.
"$ cat NAME" of a relative NAME that the scratch folder lacks makes NAME from the lines the example
shows, so that a document can show a sheet and then run it. A block that needs what the machine lacks
(ser2net, the office) is skipped and counted so, unless KORVANE_REQUIRE_SER2NET=1 or
KORVANE_REQUIRE_CALC=1 says that it must run.

The report names each drifted block (FILE:LINE), the command, the first line that differs, and the
lines shown and printed. The last line of standard output counts the examples.
"""

import argparse
import errno
import fcntl
import glob
import os
import pty
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

FENCE = re.compile(r"^(\s*)```")
DIRECTIVE = re.compile(r"^\s*<!--\s*example:\s*(.*?)\s*-->\s*$")
TIMEOUT = 120
COLUMNS = 100
PROMPT = "xlsheet> "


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


def first_difference(expected, actual):
    """The first line where the two part, as "line N: shown ..., printed ...", up to a "...": a
    reader sees at once what drifted."""
    for n, (e, a) in enumerate(zip(expected, actual), 1):
        if e == "...":
            return "after line %d (a '...' line follows)" % (n - 1)
        if e != a:
            return "line %d: shown %r, printed %r" % (n, e, a)
    if len(expected) > len(actual):
        return "line %d: shown %r, printed nothing more" % (len(actual) + 1, expected[len(actual)])
    if len(actual) > len(expected):
        return "line %d: shown nothing more, printed %r" % (len(expected) + 1, actual[len(expected)])
    return "none line by line"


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


def drift(where, command, expected, actual):
    return "%s: $ %s\n  first difference: %s\n  shown:\n%s\n  printed:\n%s" % (
        where, command, first_difference(expected, actual),
        "\n".join("    " + l for l in expected), "\n".join("    " + l for l in actual))


# --- Running commands ---------------------------------------------------------------------------

def run_plain(command, folder, env):
    done = subprocess.run(["bash", "-c", command], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT)
    return done.stdout.decode("latin-1")


def typed(shown):
    """What a user types at the console prompts that the shown lines hold: the text after each
    "xlsheet> ", Enter after it, "^C" and "^D" as the keys Ctrl-C and Ctrl-D."""
    keys = []
    for line in shown:
        if not line.startswith(PROMPT):
            continue
        text = line[len(PROMPT):]
        if text.endswith("^C") or text.endswith("^D"):
            # The control key goes once the text has echoed: Ctrl-C flushes what the terminal holds
            # unread, and a user's text has long been read when the key comes.
            keys.append((text[:-2].encode("latin-1"), {"^C": b"\x03", "^D": b"\x04"}[text[-2:]]))
        else:
            keys.append((text.encode("latin-1") + b"\r", b""))
    return keys


def run_terminal(command, folder, env, keys=()):
    """The command at a terminal of its own, as a user runs it: every box that asks for Enter gets it,
    and each console prompt the next line of `keys`."""
    keys = list(keys)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    # No history file of the console is written: the run must leave the user's home alone.
    env = dict(env, TERM="dumb", COLUMNS=str(COLUMNS), XLSHEET_HISTORY="")
    proc = subprocess.Popen(["bash", "-c", command], cwd=folder, env=env, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True,
                            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    output = b""
    answered = 0
    echo, control = b"", None  # a control key to send once its line's text has echoed
    deadline = time.monotonic() + TIMEOUT
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired(command, TIMEOUT)
            ready, _, _ = select.select([master], [], [], min(left, 0.2))
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    chunk = b""
                if not chunk:
                    break  # every holder of the terminal has gone
                output += chunk
                waiting = output.count(b"press Enter ]")
                if waiting > answered:
                    os.write(master, b"\r")
                    answered = waiting
                if control is not None and output.endswith(PROMPT.encode() + echo):
                    os.write(master, control)
                    control = None
                if keys and control is None and output.endswith(PROMPT.encode()):
                    echo, control = keys.pop(0)
                    os.write(master, echo + (control if not echo else b""))
                    control = control if echo and control else None
    finally:
        os.close(master)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
    return output.decode("latin-1").replace("\r\n", "\n")


class StandIn:
    """A pseudo-terminal whose far end answers every line it gets with one text and CR LF: an
    instrument that a document's example talks to through its path."""

    def __init__(self, answer):
        self.answer = answer.encode("latin-1") + b"\r\n"
        self.master, self.slave = pty.openpty()  # the slave stays open here: no hang-up between users
        attributes = termios.tcgetattr(self.slave)
        pty_raw(attributes)
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        self.path = os.ttyname(self.slave)
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        pending = b""
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                return
            while re.search(rb"[\r\n]", pending):
                line, pending = re.split(rb"\r\n|\r|\n", pending, maxsplit=1)
                os.write(self.master, self.answer)

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


def pty_raw(attributes):
    attributes[0] = 0                    # iflag: no XON/XOFF, no CR/LF changes
    attributes[1] = 0                    # oflag
    attributes[3] = 0                    # lflag: no echo, no canonical lines
    attributes[6][termios.VMIN] = 1
    attributes[6][termios.VTIME] = 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def marked(marker):
    """The live processes (not zombies) whose environment holds the mark, with their names."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rpartition(")")[2].split()[0] == "Z":
                    continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker.encode() not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/comm" % entry) as f:
                found.append((int(entry), f.read().strip()))
        except (OSError, IndexError):
            continue  # gone meanwhile, or not ours to read
    return found


def left_behind(marker, grace=3.0):
    """The processes that a block started and left running (a server it forgot to stop), found by the
    mark in their environment, each ended with SIGTERM: nothing else is touched. A process the block
    has just told to stop (`kill`) may take a moment to go, so it is given `grace` seconds first."""
    deadline = time.monotonic() + grace
    found = marked(marker)
    while found and time.monotonic() < deadline:
        time.sleep(0.05)
        found = marked(marker)
    for pid, _ in found:
        try:
            os.kill(pid, 15)
        except OSError:
            pass
    return found


def required(what):
    return os.environ.get("KORVANE_REQUIRE_" + what) == "1"


def run_example(where, body, directives, folder, env):
    """(problems, skipped reason or None) for a block of "$ " commands."""
    varies = [re.compile(d[len("varies "):]) for d in directives if d.startswith("varies ")]
    terminal = "terminal" in directives
    swaps = []  # (what the document shows, what the run uses)
    stand_ins = []
    try:
        for d in directives:
            stand_in = re.fullmatch(r"stand-in (\S+) answers (.*)", d)
            port = re.fullmatch(r"free port (\d+)", d)
            if stand_in:
                device = StandIn(stand_in.group(2))
                stand_ins.append(device)
                swaps.append((stand_in.group(1), device.path))
            elif port:
                swaps.append((port.group(1), str(free_port())))
        steps = []
        for line in body:
            if line.startswith("$ "):
                steps.append((line[2:], []))
            elif steps:
                steps[-1][1].append(line)
        if any(re.match(r"\s*ser2net\b", command) for command, _ in steps) and not shutil.which("ser2net"):
            if required("SER2NET"):
                return ["%s: ser2net is not installed (KORVANE_REQUIRE_SER2NET=1)" % where], None
            return [], "ser2net is not installed"

        def to_run(text):
            for shown, used in swaps:
                text = re.sub(r"(?<![\w/])%s(?![\w/])" % re.escape(shown), used, text)
            return text

        def as_shown(text):
            for shown, used in swaps:
                text = re.sub(r"(?<![\w/])%s(?![\w/])" % re.escape(used), shown, text)
            return text

        problems = []
        marker = "KORVANE_DOCS_BLOCK=%d.%s" % (os.getpid(), where)
        env = dict(env, KORVANE_DOCS_BLOCK=marker.split("=", 1)[1])
        for command, shown in steps:
            cat = re.fullmatch(r"cat ([\w.-]+)", command)
            if cat and not os.path.exists(os.path.join(folder, cat.group(1))):
                with open(os.path.join(folder, cat.group(1)), "w", encoding="utf-8") as made:
                    made.write(to_run("\n".join(shown) + "\n"))
            try:
                if terminal:
                    output = run_terminal(to_run(command), folder, env, typed(shown))
                else:
                    output = run_plain(to_run(command), folder, env)
            except subprocess.TimeoutExpired:
                problems.append("%s: $ %s: still running after %d s" % (where, command, TIMEOUT))
                continue
            expected = normalise(shown, varies)
            actual = normalise(as_shown(output).split("\n"), varies)
            if not matches(expected, actual):
                problems.append(drift(where, command, expected, actual))
        for pid, name in left_behind(marker):
            problems.append("%s: left process %d (%s) running; ended it" % (where, pid, name))
        return problems, None
    finally:
        for device in stand_ins:
            device.close()


# --- Calc cells ---------------------------------------------------------------------------------

CALC_LINE = re.compile(r"^(\$?[A-Z]{1,3}\$?\d+): (.*?)(?:\s{2,}shows (.*?))?(?:\s{2,}.*)?$")


def calc_cells(where, body):
    """The cells of a Calc block, {reference: content}, and what each must show, or a problem."""
    cells, shows = {}, {}
    for line in body:
        if not line.strip():
            continue
        found = CALC_LINE.match(line)
        if not found:
            return None, None, "%s: not a Calc cell line (REF: CONTENT  shows VALUE): %r" % (where, line)
        ref = found.group(1).replace("$", "")
        cells[ref] = found.group(2).strip()
        if found.group(3) is not None:
            shows[ref] = "" if found.group(3) == '""' else found.group(3)
    return cells, shows, None


def run_calc(calc_blocks, build, source):
    """(problems, skipped reason or None) for every Calc block, in one office profile."""
    if not calc_blocks:
        return [], None
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import calc_cells as office  # noqa: E402 (beside this file; it imports the Calc tests' helpers)
    oxt = os.path.join(build, "korvane.oxt")
    missing = office.missing(oxt)
    if missing:
        if required("CALC"):
            return ["Calc blocks: missing %s (KORVANE_REQUIRE_CALC=1)" % ", ".join(missing)], None
        return [], "missing " + ", ".join(missing)
    sheets, expectations, problems = [], [], []
    for where, body in calc_blocks:
        cells, shows, problem = calc_cells(where, body)
        if problem:
            problems.append(problem)
            continue
        sheets.append(cells)
        expectations.append((where, cells, shows))
    results = office.calculate(oxt, source, sheets)
    for (where, cells, shows), (values, stderr) in zip(expectations, results):
        if values is None:
            problems.append("%s: the office did not calculate the cells: %s" % (where, stderr))
            continue
        expected = ["%s: %s" % (ref, shows[ref]) for ref in cells if ref in shows]
        actual = ["%s: %s" % (ref, values.get(ref, "")) for ref in cells if ref in shows]
        if expected != actual:
            problems.append(drift(where, "(Calc cells)", expected, actual))
    return problems, None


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
    checked = shown_only = skipped = 0
    problems, skips, calc_blocks = [], [], []
    for document in documents:
        name = os.path.relpath(document, args.source)
        with tempfile.TemporaryDirectory(prefix="korvane-docs-") as folder:
            os.symlink(os.path.abspath(args.build), os.path.join(folder, "build"))
            os.symlink(os.path.join(os.path.abspath(args.source), "examples"), os.path.join(folder, "examples"))
            for line, body, directives in blocks(document):
                where = "%s:%d" % (name, line)
                first = next((l for l in body if l.strip()), "")
                if any(d.startswith("not checked") for d in directives):
                    if first.startswith("$ ") or "calc" in directives:
                        shown_only += 1
                    continue
                if "calc" in directives:
                    calc_blocks.append((where, body))
                    continue
                if not first.startswith("$ "):
                    continue
                found, why = run_example(where, body, directives, folder, env)
                if why:
                    skipped += 1
                    skips.append("%s: skipped: %s" % (where, why))
                else:
                    checked += 1
                    problems += found
    found, why = run_calc(calc_blocks, args.build, args.source)
    if why:
        skipped += len(calc_blocks)
        skips += ["%s: skipped: %s" % (where, why) for where, _ in calc_blocks]
    else:
        checked += len(calc_blocks)
        problems += found
    for line in skips:
        print(line, file=sys.stderr)
    for problem in problems:
        print(problem, file=sys.stderr)
    print("%d examples checked, %d shown only, %d skipped, %d wrong" % (checked, shown_only, skipped, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
