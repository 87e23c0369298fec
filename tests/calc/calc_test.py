#!/usr/bin/python3
"""The Korvane extension in a real LibreOffice Calc, driven as a user would.

    calc_test.py --oxt build/korvane.oxt --source . CASE

Each case installs the extension with `unopkg add` into a throwaway user profile (a private HOME),
has the office calculate a spreadsheet whose cells hold stale cached values (so that every value
checked was made by the add-in), and checks the values, the boxes and what the office wrote at its
end. The office refuses a user install as root, so a run as root copies what the office needs into a
world-readable temporary directory and goes on as an unprivileged user (setpriv).

Exit status: 0 pass, 1 fail, 77 skipped (no LibreOffice; a failure when KORVANE_REQUIRE_CALC=1).
"""
import argparse
import csv
import json
import os
import pty
import pwd
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import tty

SKIP = 77
PREFIX = "ORG.KORVANE.CALC.ADDIN."  # the long programmatic names an ODF file stores
SOFFICE = "/usr/bin/soffice"
UNOPKG = "/usr/bin/unopkg"
PYTHON = "/usr/bin/python3"  # the office's Python, the one with `uno`
CSV_UTF8 = "csv:Text - txt - csv (StarCalc):44,34,76"
STALE = "stale"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def note(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


# --- Spreadsheets ---------------------------------------------------------------------------------

def xml_text(s):
    return (s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;"))


def fods(cells):
    """A flat ODF spreadsheet with one column: each cell a formula (ODF syntax, `K.` standing for the
    add-in's long prefix) or a constant, every formula with the stale cached text "stale"."""
    rows = []
    for content in cells:
        if content.startswith("of:="):
            formula = content.replace("K.", PREFIX)
            rows.append('<table:table-row><table:table-cell table:formula="%s" office:value-type="string" '
                        'office:string-value="%s"><text:p>%s</text:p></table:table-cell></table:table-row>'
                        % (xml_text(formula), STALE, STALE))
        else:
            rows.append('<table:table-row><table:table-cell office:value-type="string" office:string-value="%s">'
                        '<text:p>%s</text:p></table:table-cell></table:table-row>'
                        % (xml_text(content), xml_text(content)))
    return fods_document(rows)


def fods_document(rows):
    """A flat ODF spreadsheet of one sheet whose rows are the `<table:table-row>` elements `rows`."""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
            'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3" '
            'office:mimetype="application/vnd.oasis.opendocument.spreadsheet">'
            '<office:body><office:spreadsheet><table:table table:name="Sheet1">'
            + "".join(rows) + "</table:table></office:spreadsheet></office:body></office:document>\n")


def read_csv_column(path):
    with open(path, encoding="utf-8", newline="") as f:
        return [row[0] if row else "" for row in csv.reader(f)]


# --- The office -------------------------------------------------------------------------------------

def run_office(args, cwd, env, timeout):
    """Runs soffice (which starts soffice.bin beneath it) to its end within `timeout`, or kills the
    whole of it. Returns the status and standard error."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        raise Failure("%s did not end within %d s" % (" ".join(args), timeout))
    return proc.returncode, err.decode("utf-8", errors="replace")


class Profile:
    """A private HOME with the extension installed in its user profile."""

    def __init__(self, work, oxt):
        self.work = work
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.box_file = os.path.join(work, "boxes.jsonl")
        # unopkg of LibreOffice 7.4 now and then dies of a signal in a fresh profile (seen as SIGSEGV
        # on a loaded machine) and succeeds when run again: a crash of the installer is tried twice
        # more, with --force in case it got as far as registering the extension. So is its own
        # internal failure while it tears down (status 1, "caught unexpected exception while
        # disposing", seen under the load of a parallel test run). A refusal of the extension is not
        # retried.
        for attempt in range(3):
            command = [UNOPKG, "add"] + (["--force"] if attempt else []) + [oxt]
            run = subprocess.run(command, cwd=work, env=self.env(), stdin=subprocess.DEVNULL,
                                 capture_output=True, timeout=120)
            # Through its wrapper scripts a signal shows as the shell's 128 + N.
            signal_number = -run.returncode if run.returncode < 0 else run.returncode - 128
            torn_down = b"caught unexpected exception while disposing" in run.stderr
            if not 0 < signal_number < 32 and not torn_down:
                break
            note("unopkg add %s; trying again" % ("failed while disposing" if torn_down
                                                  else "died of signal %d" % signal_number))
        check(run.returncode == 0, "unopkg add failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")))
        self.quiet_first_start()

    def env(self, **more):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "KORVANE_BOX_FILE": self.box_file}
        if "DISPLAY" in os.environ:
            # The plain X11 back end: no desktop integration to wait for on a bare X server.
            env.update(DISPLAY=os.environ["DISPLAY"], SAL_USE_VCLPLUGIN="gen")
            if "XAUTHORITY" in os.environ:
                env["XAUTHORITY"] = os.environ["XAUTHORITY"]
        env.update(more)
        return env

    def quiet_first_start(self):
        # No "Tip of the Day" and no first-start dialog over the document.
        user = os.path.join(self.home, ".config", "libreoffice", "4", "user")
        os.makedirs(user, exist_ok=True)
        path = os.path.join(user, "registrymodifications.xcu")
        items = ('<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" '
                 'oor:op="fuse"><value>false</value></prop></item>'
                 '<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" '
                 'oor:op="fuse"><value>false</value></prop></item>')
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = text.replace("</oor:items>", items + "</oor:items>")
        else:
            text = ('<?xml version="1.0" encoding="UTF-8"?><oor:items xmlns:oor="http://openoffice.org/2001/registry" '
                    'xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
                    + items + "</oor:items>")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def boxes(self):
        if not os.path.exists(self.box_file):
            return []
        with open(self.box_file, encoding="ascii") as f:
            return [json.loads(line) for line in f if line.strip()]

    def convert(self, sheet, timeout=90):
        """soffice --headless --convert-to csv, as a user runs a spreadsheet without the office's
        window: the cells' values as CSV, and what the office wrote on standard error."""
        out = os.path.join(self.work, "out")
        os.makedirs(out, exist_ok=True)
        status, stderr = run_office([SOFFICE, "--headless", "--norestore", "--nologo", "--convert-to", CSV_UTF8,
                                     "--outdir", out, sheet], self.work, self.env(), timeout)
        csv_path = os.path.join(out, os.path.splitext(os.path.basename(sheet))[0] + ".csv")
        check(status == 0 and os.path.exists(csv_path), "the conversion failed (%d): %s" % (status, stderr))
        return csv_path, stderr


class Office:
    """An office process this test talks to through UNO; ended (and killed at the latest) at exit."""

    def __init__(self, profile, headless=True):
        import uno
        self.uno = uno
        self.profile = profile
        pipe = "korvane-test-%d" % os.getpid()
        args = [SOFFICE, "--norestore", "--nologo", "--nodefault", "--invisible",
                "--accept=pipe,name=%s;urp;" % pipe]
        if headless:
            args.insert(1, "--headless")
        self.stderr_path = os.path.join(profile.work, "office-stderr.txt")
        self.stderr_file = open(self.stderr_path, "wb")
        # A session of its own: soffice starts soffice.bin beneath it, and a kill must reach both.
        self.proc = subprocess.Popen(args, cwd=profile.work, env=profile.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr_file, start_new_session=True)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                check(self.proc.poll() is None, "the office ended at its start: " + self.stderr())
                check(time.monotonic() < deadline, "the office did not answer within 60 s")
                time.sleep(0.1)
        self.smgr = self.ctx.ServiceManager
        self.desktop = self.smgr.createInstanceWithContext("com.sun.star.frame.Desktop", self.ctx)

    def prop(self, name, value):
        from com.sun.star.beans import PropertyValue
        p = PropertyValue()
        p.Name, p.Value = name, value
        return p

    def load(self, path, hidden=True):
        url = self.uno.systemPathToFileUrl(path)
        doc = self.desktop.loadComponentFromURL(url, "_blank", 0, (self.prop("Hidden", hidden),))
        check(doc is not None, "the office could not load " + path)
        return doc

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def end(self, timeout=60):
        """Ends the office as a user does, and returns what it wrote on standard error. An office that
        does not end with status 0 (a crash at its end is a signal) fails the case."""
        try:
            self.desktop.terminate()
        except Exception:
            pass  # the bridge goes away with the office
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("the office did not end within %d s" % timeout)
        stderr = self.stderr()
        check(status == 0, "the office ended with status %d:\n%s" % (status, stderr))
        return stderr

    def kill(self):
        """Ends what is left of the office's process group (after a failure: nothing after end())."""
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def cell(doc, name):
    return doc.Sheets.getByIndex(0).getCellRangeByName(name)


def wait_until(what, condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        check(time.monotonic() < deadline, "%s: not within %g s" % (what, timeout))
        time.sleep(step)


def check_clean_end(stderr, ports_closed):
    """The ledger was clean, and the ports `ports_closed` ("0", "0, 1") were closed: with the document
    that opened them, or, left open at the office's end, by the host's end."""
    check("korvane: ledger:" not in stderr, "the ledger was not clean at the office's end:\n" + stderr)
    if ports_closed is not None:
        at_exit = "korvane: the sheet left port%s %s open; closed at exit" % (
            "s" if "," in ports_closed else "", ports_closed)
        with_document = all(re.search(r"korvane: port %s \([^)]*\): closed with the document that opened it" % port,
                                      stderr) for port in ports_closed.split(", "))
        check(at_exit in stderr or with_document,
              "port %s was not closed, with its document or at the office's end:\n%s" % (ports_closed, stderr))


# --- Cases ------------------------------------------------------------------------------------------

def case_loopback(args, work):
    """examples/loopback.fods on LOOP1, as `soffice --convert-to csv` calculates it."""
    profile = Profile(work, args.oxt)
    os.makedirs(os.path.join(work, "examples"))
    os.makedirs(os.path.join(work, "build"))
    shutil.copy(os.path.join(args.source, "examples", "greeting.txt"), os.path.join(work, "examples"))
    sheet = os.path.join(work, "loopback.fods")
    shutil.copy(os.path.join(args.source, "examples", "loopback.fods"), sheet)
    csv_path, stderr = profile.convert(sheet)
    values = read_csv_column(csv_path)
    greeting = open(os.path.join(work, "examples", "greeting.txt"), "rb").read()
    note("values: %r" % values)
    check(STALE not in values, "a cell kept its stale value: %r" % values)
    expected = {
        1: "2000",                          # COMTIMEOUT(1000): the timeout before
        2: "0",                             # OPENMODE: the first ComID
        3: "17",                            # SENDCOM with escapes: bytes taken
        6: "Hello, loop!\\x0d\\x0aABC",     # READCOM of what came back
        7: "18",
        8: "Line one",
        9: "Line two",
        10: str(len(greeting)),             # SENDFROMFILE
        12: str(len(greeting)),             # READTOFILE: all of it came back
        13: str(len(greeting)),
        15: "0", 16: "0",                   # FLUSHOUTQUE, FLUSHINQUE
        17: "0", 18: "0",                   # the queues after the flushes
        19: "#VALUE!",                      # a device that does not exist
        20: "0",                            # CLOSECOM
    }
    for row, want in expected.items():
        check(values[row - 1] == want, "row %d: %r, not %r (all: %r)" % (row, values[row - 1], want, values))
    check(0 < int(values[3]) <= 17, "cbOutQue just after sending: %r" % values[3])
    check(0 < int(values[10]) <= len(greeting), "cbInQue while the file comes back: %r" % values[10])
    received = open(os.path.join(work, "build", "loopback-received.txt"), "rb").read()
    check(received == greeting, "the file round trip changed the bytes")
    boxes = [b["box"]["caption"] for b in profile.boxes() if "box" in b]
    check(boxes == ["OpenComm", "Reason for Error"], "boxes: %r" % boxes)
    check("+--[ OpenComm ]" in stderr and "| (!) Cannot open Communications to: NOSUCH" in stderr,
          "the boxes were not framed on standard error:\n" + stderr)
    check_clean_end(stderr, None)


def case_errors(args, work):
    """A missing device (#VALUE! and its two boxes, in order), an omitted argument, a text above
    U+00FF, and a port left open, closed at the office's end with a clean ledger."""
    profile = Profile(work, args.oxt)
    sheet = os.path.join(work, "errors.fods")
    cells = [
        'of:=K.OPENMODE("NOSUCH:9600,n,8,1")',                   # 1: #VALUE!, two boxes
        'of:=K.OPENMODE("LOOP1:9600,n,8,1")',                    # 2: 0, left open
        'of:=K.SENDCOM([.A2])',                                  # 3: Str omitted: an empty text, 0 bytes
        'of:=K.SETEOLCHAR()',                                    # 4: Char omitted: #VALUE!
        'of:=K.SENDCOM([.A2]+0*[.A3];"caf\u00e9\\r")',           # 5: U+00E9 is the byte 0xE9: 5 bytes
        'of:=K.READCOM([.A2]+0*[.A5];5)',                        # 6: it comes back as an escape
        'of:=K.SENDCOM([.A2]+0*[.A6];"\u20ac")',                 # 7: above U+00FF: #VALUE!, nothing sent
        'of:=K.CBOUTQUE([.A2]+0*ISERROR([.A7]))+K.CBINQUE([.A2]+0*ISERROR([.A7]))',  # 8: nothing went out
        'of:=K.CBINQUE([.B1])',                                  # 9: an empty cell arrives as 0: ComID 0
        "\\r",                                                   # 10: the text backslash r
        'of:=K.SETEOLCHAR([.A10])',                              # 11: a reference arrives as its text: 13
    ]
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    csv_path, stderr = profile.convert(sheet)
    values = read_csv_column(csv_path)
    note("values: %r" % values)
    want = ["#VALUE!", "0", "0", "#VALUE!", "5", "caf\\xe9\\x0d", "#VALUE!", "0", "0", "\\r", "13"]
    check(values[:len(want)] == want, "values %r, not %r" % (values, want))
    boxes = [b["box"] for b in profile.boxes() if "box" in b]
    check([(b["caption"], b["style"]) for b in boxes] == [("OpenComm", 48), ("Reason for Error", 48)],
          "boxes: %r" % boxes)
    check(boxes[0]["text"] == "Cannot open Communications to: NOSUCH", "first box: %r" % boxes[0])
    check(boxes[1]["text"] == "The Device identifier (NOSUCH) is invalid or unsupported!", "second box: %r" % boxes[1])
    check_clean_end(stderr, "0")


def case_notes(args, work):
    """The driver's notes of a working port reach Calc's notes (standard error and the box file): a
    receive queue found full, once, and flow characters sent on a port with XON/XOFF, once."""
    profile = Profile(work, args.oxt)
    fill = os.path.join(work, "fill.bin")
    with open(fill, "wb") as f:
        f.write(b"x" * 2100)
    sheet = os.path.join(work, "notes.fods")
    cells = [
        'of:=K.COMTIMEOUT(1000)',                                           # 1: 2000
        'of:=K.OPENMODE("LOOP2:115200,n,8,1,xon=off")+0*[.A1]',            # 2: 0
        'of:=K.SENDFROMFILE([.A2];"%s")' % fill,                            # 3: 2100, most of it loops back
        'of:=K.OPENMODE("LOOP3:115200,n,8,1")+0*[.A3]',                    # 4: 1
        'of:=K.READCOMLINE([.A4];10)',                                      # 5: a silence: LOOP2 fills
        'of:=K.CBINQUE([.A2]+0*LEN([.A5]))+0*K.CBINQUE([.A2]+0*LEN([.A5]))',  # 6: 2048, told once
        'of:=K.FLUSHINQUE([.A2]+0*[.A6])',                                  # 7: 0
        'of:=K.SENDCOM([.A4]+0*[.A7];"a\\x13")+K.SENDCOM([.A4]+0*[.A7];"\\x11")',  # 8: 3, told once
        'of:=K.CLOSECOM([.A2]+0*[.A8])',                                    # 9: 0
        'of:=K.CLOSECOM([.A4]+0*[.A9])',                                    # 10: 0
    ]
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    csv_path, stderr = profile.convert(sheet)
    values = read_csv_column(csv_path)
    note("values: %r" % values)
    want = ["2000", "0", "2100", "1", "", "2048", "0", "3", "0", "0"]
    check(values[:len(want)] == want, "values %r, not %r" % (values, want))
    notes = [b["note"] for b in profile.boxes() if "note" in b]
    full = [n for n in notes if "the receive queue is full" in n["text"]]
    flow = [n for n in notes if "flow character" in n["text"]]
    check(len(full) == 1 and full[0]["device"] == "LOOP2" and full[0]["port"] == 0, "notes: %r" % notes)
    check(full[0]["text"].startswith("the receive queue is full (2048 bytes): the device is held back"), "%r" % full)
    check(len(flow) == 1 and flow[0]["device"] == "LOOP3" and flow[0]["port"] == 1, "notes: %r" % notes)
    check("xon=off" in flow[0]["text"], "%r" % flow)
    check("korvane: port 0 (LOOP2): the receive queue is full" in stderr, "not on standard error:\n" + stderr)
    check("korvane: port 1 (LOOP3): the bytes sent hold 0x13 (XOFF)" in stderr, "not on standard error:\n" + stderr)
    check_clean_end(stderr, None)


class PtyPeer:
    """The far end of a pseudo-terminal: answers "pong\\r\\n" to the line "ping\\r"."""

    def __init__(self):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.received = b""
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue  # no slave open yet, or it was closed
            self.received += data
            if self.received.replace(b"\x11", b"").replace(b"\x13", b"").endswith(b"ping\r"):
                os.write(self.master, b"pong\r\n")

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        os.close(self.master)


def case_pty(args, work):
    """A pseudo-terminal peer: bytes both ways through a real termios device."""
    profile = Profile(work, args.oxt)
    peer = PtyPeer()
    try:
        sheet = os.path.join(work, "pty.fods")
        cells = [
            'of:=K.OPENMODE("%s:9600,n,8,1"&LEFT([.A5];0))' % peer.path,
            'of:=K.SENDCOM([.A1];"ping\\r")',
            'of:=K.READCOMLINE([.A1]+0*[.A2];80)',
            'of:=K.CLOSECOM([.A1]+0*LEN([.A3]))',
            'of:=K.COMTIMEOUT(10000)',  # the peer may be slow to answer on a loaded machine
        ]
        with open(sheet, "w", encoding="utf-8") as f:
            f.write(fods(cells))
        csv_path, stderr = profile.convert(sheet)
    finally:
        peer.close()
    values = read_csv_column(csv_path)
    note("values: %r; the peer got %r" % (values, peer.received))
    check(values[:5] == ["0", "5", "pong", "0", "2000"], "values: %r" % values)
    check(b"ping\r" in peer.received, "the peer got %r" % peer.received)
    check_clean_end(stderr, None)


def case_live(args, work):
    """KVTICK: its value changes over a second, the cells that depend on it are recalculated (one of
    them reads LOOP2 again at every tick), and the office's end leaves the ledger clean."""
    profile = Profile(work, args.oxt)
    sheet = os.path.join(work, "live.fods")
    cells = [
        'of:=K.OPENMODE("LOOP2:9600,n,8,1")',
        'of:=K.COMTIMEOUT(100)',
        'of:=K.KVTICK(400)',
        'of:=[.A3]*10',
        'of:=K.READCOMLINE([.A1]+0*K.SENDCOM([.A1]+0*[.A2];"r"&[.A3]&"\\n");20)',
    ]
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    office = Office(profile)
    try:
        doc = office.load(sheet)
        first = cell(doc, "A3").getValue()
        check(cell(doc, "A3").getString() != STALE, "KVTICK kept its stale value")
        wait_until("KVTICK moving on by 3 ticks", lambda: cell(doc, "A3").getValue() >= first + 3, 20)

        # The cells that depend on it are recalculated with it: seen between two readings of the
        # same tick.
        def consistent():
            tick = cell(doc, "A3").getValue()
            a4, a5 = cell(doc, "A4").getValue(), cell(doc, "A5").getString()
            same = cell(doc, "A3").getValue() == tick
            return (same and a4 == tick * 10 and a5 == "r%d" % tick and tick) or None
        tick = wait_until("A4 and A5 following A3", consistent, 20)
        note("tick %r: A4 %r, A5 %r" % (tick, cell(doc, "A4").getValue(), cell(doc, "A5").getString()))
        check(tick >= first + 3, "the reading followed no new tick")
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    check_clean_end(stderr, "0")


def case_live_example(args, work):
    """examples/live.fods calculated once: the port, the timeout before, the tick, the query sent and
    the reading of tick 0 (the stand-in answers with what it is sent)."""
    profile = Profile(work, args.oxt)
    sheet = os.path.join(work, "live.fods")
    shutil.copy(os.path.join(args.source, "examples", "live.fods"), sheet)
    csv_path, stderr = profile.convert(sheet)
    with open(csv_path, encoding="utf-8", newline="") as f:
        rows = list(csv.reader(f))
    note("rows: %r" % rows[:6])
    # Calculated afresh, the tick starts at 0: the reading is 20 + 2 sin(0/5).
    check([r[1] for r in rows[:5]] == ["0", "2000", "0", "6", "20"], "column B: %r" % [r[1] for r in rows[:5]])
    check_clean_end(stderr, "0")


def help_table(source):
    """host/functions.tsv: {NAME: text}, names in upper case."""
    texts = {}
    with open(os.path.join(source, "host", "functions.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, _, text = line.rstrip("\n").partition("\t")
                texts[name.upper()] = text.strip()
    return texts


def case_functions(args, work):
    """Every function the add-in registers is in Calc under its function text, with the add-in's
    argument names, the help table's descriptions of it and of each argument, in the category
    Add-In; typed in any case, it is the add-in's."""
    with open(os.path.join(args.inner, "functions.jsonl"), encoding="latin-1") as f:
        events = [json.loads(line) for line in f if line.strip()]
    texts = help_table(args.source)
    registered = [e for e in events if "function" in e]
    check(len(registered) == 13, "the add-in registered %d functions" % len(registered))
    profile = Profile(work, args.oxt)
    office = Office(profile)
    try:
        descriptions = office.smgr.createInstanceWithContext("com.sun.star.sheet.FunctionDescriptions", office.ctx)
        by_name = {}
        for i in range(descriptions.getCount()):
            d = {p.Name: p.Value for p in descriptions.getByIndex(i)}
            by_name[d["Name"]] = d
        add_in_category = 11  # Calc's categories: 1 Database ... 10 Text, 11 Add-In
        for r in registered:
            name = r["function"].upper()
            check(name in by_name, "%s is not among Calc's functions" % name)
            d = by_name[name]
            names = [a.Name for a in d["Arguments"]]
            check(names == r["arguments"].split(","), "%s: arguments %r, not %r" % (name, names, r["arguments"]))
            check(d["Description"] == texts[name], "%s: the description %r, not the table's %r"
                  % (name, d["Description"], texts[name]))
            for a in d["Arguments"]:
                want = texts["%s.%s" % (name, a.Name.upper())]
                check(a.Description == want, "%s.%s: the description %r, not the table's %r"
                      % (name, a.Name, a.Description, want))
            check(d["Category"] == add_in_category, "%s is in category %r" % (name, d["Category"]))
        check(by_name["KVTICK"]["Category"] == add_in_category, "KVTICK is not in the category Add-In")
        check(by_name["KVTICK"]["Description"] == texts["KVTICK"], "KVTICK: %r" % by_name["KVTICK"]["Description"])
        doc = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (office.prop("Hidden", True),))
        sheet = doc.Sheets.getByIndex(0)
        for i, r in enumerate(registered):
            typed = r["function"].swapcase() if i % 2 else r["function"].lower()
            c = sheet.getCellByPosition(1, i)
            c.setFormula("=%s()" % typed)
            check(c.getFormula().startswith("=" + PREFIX + r["function"].upper() + "("),
                  "%r is not the add-in's: %r" % (typed, c.getFormula()))
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    check("korvane: ledger:" not in stderr, stderr)


def visible_window(name):
    run = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % name],
                         capture_output=True, timeout=10)
    ids = run.stdout.split()
    return ids[0].decode() if ids else None


def accessible_box(office, caption):
    """The visible top window titled `caption`: its texts, and a way to press its OK button."""
    toolkit = office.smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", office.ctx)
    for i in range(toolkit.getTopWindowCount()):
        window = toolkit.getTopWindow(i)
        try:
            if not window.isVisible():
                continue
            context = window.getAccessibleContext()
        except Exception:
            continue
        if context is None or context.getAccessibleName() != caption:
            continue
        texts, buttons, todo = [], [], [context]
        while todo:
            c = todo.pop()
            for k in range(c.getAccessibleChildCount()):
                child = c.getAccessibleChild(k).getAccessibleContext()
                texts.append(child.getAccessibleName())
                if hasattr(child, "getAccessibleText"):
                    try:
                        texts.append(child.getText())
                    except Exception:
                        pass
                if child.getAccessibleName() == "OK":
                    buttons.append(child)
                todo.append(child)
        return texts, buttons
    return None


def case_messagebox(args, work):
    """With the office's window (under Xvfb): the add-in's box appears as a window with its caption
    and text, the calculation waits until it is dismissed, then the cell shows #VALUE! and the
    cells that depend on it are recalculated."""
    profile = Profile(work, args.oxt)
    sheet = os.path.join(work, "box.fods")
    cells = [
        "LOOP1:9600,n,8,1",
        'of:=K.OPENMODE([.A1])',
        'of:=IF(ISERROR([.A2]);"failed";"opened")',
    ]
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(cells))
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = doc.getCurrentController().getFrame()
        frame.getContainerWindow().setVisible(True)
        frame.activate()
        check(cell(doc, "A3").getString() == "opened", "before: %r" % cell(doc, "A3").getString())
        done = threading.Event()
        failure = []

        # The new mode text is calculated by the worker alone: with automatic calculation off, the
        # window's repaint does not calculate it first.
        doc.enableAutomaticCalculation(False)
        cell(doc, "A1").setString("NOSUCH:9600,n,8,1")

        def calculate():
            try:
                doc.calculateAll()
            except Exception as e:
                failure.append(e)
            done.set()

        worker = threading.Thread(target=calculate, daemon=True)
        worker.start()
        for caption, text in (("OpenComm", "Cannot open Communications to: NOSUCH"),
                              ("Reason for Error", "The Device identifier (NOSUCH) is invalid or unsupported!")):
            window = wait_until("the box %r on the display" % caption, lambda: visible_window(caption), 30)
            found = wait_until("the box %r among the office's windows" % caption,
                               lambda: accessible_box(office, caption), 10)
            texts, buttons = found
            check(any(text in (t or "") for t in texts), "the box %r shows %r, not %r" % (caption, texts, text))
            # The calculation waits for the person.
            time.sleep(0.5)
            check(not done.is_set(), "the calculation went on with the box %r open" % caption)
            check(buttons, "the box %r has no OK button: %r" % (caption, texts))
            buttons[0].doAccessibleAction(0)
            wait_until("the box %r gone" % caption, lambda: visible_window(caption) != window or None, 10)
        check(done.wait(30), "the calculation did not end after the boxes")
        check(not failure, "the calculation failed: %r" % failure)
        check(cell(doc, "A2").getString() == "#VALUE!", "A2 shows %r" % cell(doc, "A2").getString())
        check(cell(doc, "A3").getString() == "failed", "A3 shows %r" % cell(doc, "A3").getString())
        doc.close(True)
        stderr = office.end()
    finally:
        office.kill()
    check_clean_end(stderr, "0")


CASES = {"loopback": case_loopback, "errors": case_errors, "pty": case_pty, "live": case_live,
         "live-example": case_live_example, "messagebox": case_messagebox, "functions": case_functions,
         "notes": case_notes}
NEEDS_DISPLAY = {"messagebox"}


# --- Running ----------------------------------------------------------------------------------------

def missing_tools(display):
    tools = [SOFFICE, UNOPKG, PYTHON]
    if display:
        import window_manager  # beside this file (the office's cells in the docs' check need neither)
        tools += [window_manager.XVFB, window_manager.XAUTH, window_manager.OPENBOX,
                  shutil.which("xdotool") or "xdotool", shutil.which("xprop") or "xprop"]
    return [t for t in tools if not os.path.exists(t)]


def keep_pictures(case_dir):
    """The pictures a case took of the screen (*.png), copied to KORVANE_CALC_PICTURES when it names a
    directory: the documentation's screenshots come from the tests."""
    keep = os.environ.get("KORVANE_CALC_PICTURES")
    if not keep or not os.path.isdir(case_dir):
        return
    for name in os.listdir(case_dir):
        if name.endswith(".png"):
            shutil.copy(os.path.join(case_dir, name), os.path.join(keep, name))


def unprivileged():
    try:
        user = pwd.getpwnam("nobody")
        return user.pw_uid, user.pw_gid
    except KeyError:
        return 65534, 65534


def main(cases=None, needs_display=None, script=None, examples=(), helpers=(), files=()):
    """Runs one case of `cases` (those of this file by default) from `script`, a file beside this one
    that imports it, in a prepared work directory as an unprivileged user; `examples` are the
    examples/ files it needs besides the usual ones, `helpers` the other test files beside this one
    that `script` imports, `files` other files of the source tree (paths from its top, copied to the
    same paths under --source)."""
    import window_manager  # beside this file, as the case's script is
    cases = CASES if cases is None else cases
    needs_display = NEEDS_DISPLAY if needs_display is None else needs_display
    script = os.path.abspath(script or __file__)
    parser = argparse.ArgumentParser()
    parser.add_argument("--oxt", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--xlsheet", help="xlsheet, which asks the add-in for its functions")
    parser.add_argument("--inner", help=argparse.SUPPRESS)  # the prepared work directory
    parser.add_argument("case", choices=sorted(cases))
    args = parser.parse_args()

    if args.inner is None:
        missing = missing_tools(args.case in needs_display)
        if not os.path.exists(args.oxt):
            missing.append(args.oxt)
        try:
            import uno  # noqa: F401
        except ImportError:
            missing.append("python3-uno")
        if missing:
            required = os.environ.get("KORVANE_REQUIRE_CALC") == "1"
            note("%s: missing %s" % ("FAIL" if required else "SKIP", ", ".join(missing)))
            return 1 if required else SKIP
        # Everything the office reads, in a directory the unprivileged user can read.
        work = tempfile.mkdtemp(prefix="korvane-calc-%s-" % args.case)
        try:
            os.chmod(work, 0o755)
            for name in ("korvane.oxt",):
                shutil.copy(args.oxt, os.path.join(work, name))
            os.makedirs(os.path.join(work, "src", "examples"))
            for name in ("loopback.fods", "live.fods", "greeting.txt") + tuple(examples):
                shutil.copy(os.path.join(args.source, "examples", name), os.path.join(work, "src", "examples"))
            os.makedirs(os.path.join(work, "src", "host"))
            shutil.copy(os.path.join(args.source, "host", "functions.tsv"), os.path.join(work, "src", "host"))
            for name in files:
                os.makedirs(os.path.join(work, "src", os.path.dirname(name)), exist_ok=True)
                shutil.copy(os.path.join(args.source, name), os.path.join(work, "src", name))
            shutil.copy(os.path.abspath(__file__), os.path.join(work, "calc_test.py"))
            shutil.copy(window_manager.__file__, os.path.join(work, "window_manager.py"))
            shutil.copy(script, os.path.join(work, os.path.basename(script)))
            for name in helpers:
                shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), os.path.join(work, name))
            if args.case == "functions":
                listed = subprocess.run([args.xlsheet, "--json", "--list-functions"], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=60, check=True)
                with open(os.path.join(work, "functions.jsonl"), "wb") as f:
                    f.write(listed.stdout)
            inner = [PYTHON, os.path.join(work, os.path.basename(script)), "--oxt", os.path.join(work, "korvane.oxt"),
                     "--source", os.path.join(work, "src"), "--inner", work, args.case]
            env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": os.path.join(work, "home"),
                   "TMPDIR": work}
            if os.geteuid() == 0:
                # unopkg refuses a user install as root.
                uid, gid = unprivileged()
                for root, dirs, files in os.walk(work):
                    for n in dirs + files:
                        os.lchown(os.path.join(root, n), uid, gid)
                os.lchown(work, uid, gid)
                inner = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"] + inner
            # In the work directory: the unprivileged user may not even enter the one ctest runs in.
            proc = subprocess.Popen(inner, cwd=work, env=env, stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                status = proc.wait(timeout=240)
                keep_pictures(os.path.join(work, "case"))
                return status
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                note("FAIL %s: not done within 240 s" % args.case)
                return 1
        finally:
            shutil.rmtree(work, ignore_errors=True)

    work = os.path.join(args.inner, "case")
    os.makedirs(work)
    started = time.monotonic()
    display = wm = None
    try:
        # A display is a user's desktop, whose window manager frames, places and focuses the windows.
        if args.case in needs_display:
            display = window_manager.Display(work)
            wm = window_manager.WindowManager()
        cases[args.case](args, work)
    except Failure as e:
        note("FAIL %s: %s" % (args.case, e))
        return 1
    except Exception:
        traceback.print_exc()
        note("FAIL %s" % args.case)
        return 1
    finally:
        if wm is not None:
            wm.close()
        if display is not None:
            display.close()
    note("PASS %s (%.1f s)" % (args.case, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
