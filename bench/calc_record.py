#!/usr/bin/python3
"""The recorder in a real office: rows against slots, the office's CPU while it records, how soon a
chart over a long log has a new row, and lines streamed into it.

    bench/calc_record.py build/korvane.oxt MEASURE [SECONDS]

MEASURE is one of
  rows    4 cells at 10 rows a second: rows written (missed slots included, as their rows say) against
          the slots of the time, and slots written twice;
  cpu     the office's CPU (user + system, soffice.bin) over SECONDS with 4 cells ticking once a second,
          without the recorder and then with it recording them once a second;
  chart   a log of 1000 rows with a line chart over it: from a new row's time to the chart's data
          holding it (polled through UNO every 2 ms), over SECONDS of rows once a second;
  stream  a pseudo-terminal sending 20 lines a second into the recorder's capture: lines lost, and
          the port's receive queue at the end (cbInQue);
  window  a pseudo-terminal sending 100 lines a second of 8 numeric fields into the recorder's
          capture, with a window of the last 500 rows and a chart over it: lines written against sent
          (each text exact), the office's CPU above the same office idle, and each line's time from
          its write to the window's chart holding it (the chart's data polled through UNO every 2 ms,
          for the last 30 s of the run only, after the CPU's time; KORVANE_BENCH_WINDOW_SECONDS
          sets the run's length for bench/run.sh, 600 unless set). The lines are split into fields
          at ",": every field of every row is checked against the number its line was made of, and
          the chart is over a field column of the window.
Prints one table row (ROW|...) as bench/run.sh reads them. As root it runs itself as nobody (unopkg
refuses a user install as root), as the Calc tests do.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "calc"))
import calc_test as t  # noqa: E402
import recorder_test as r  # noqa: E402
import window_test as s  # noqa: E402

DEFAULT_SECONDS = {"rows": 60, "cpu": 30, "chart": 20, "stream": 60, "window": 600}
FIRST_FIELD = 4  # the window's and the log's columns: time, ms, line, note, then the fields


def four_cells(work, period_ms):
    return r.live_sheet(work, period_ms)  # A1 ticks, A2:A4 follow it


def soffice_bin(office):
    run = subprocess.run(["pgrep", "-s", str(os.getsid(office.proc.pid)), "-f", "soffice.bin"],
                         capture_output=True, text=True)
    pids = run.stdout.split()
    return int(pids[0]) if pids else office.proc.pid


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure_rows(office, work, seconds):
    doc = office.load(four_cells(work, 100))
    r.set_setup(doc, "A1:A4", 100, sheet="Log")
    r.command(office, doc, "start")
    time.sleep(seconds)
    r.command(office, doc, "stop")
    rows = r.log_rows(doc)[1:]
    slots = [int(row[1] // 100) for row in rows]
    missed = sum(1 for row in rows if row[-1] == r.MISSED)
    twice = len(slots) - len(set(slots))
    expected = slots[-1] + 1 if slots else 0
    doc.close(True)
    met = "yes" if len(rows) == expected and twice == 0 and missed == 0 else "NO"
    return ("13a", "Recorder, 4 cells at 10 rows/s for %d s: rows written vs slots" % seconds,
            "%d rows of %d slots (%.2f%%), %d missed (noted), %d twice" % (
                len(rows), expected, 100.0 * len(rows) / max(1, expected), missed, twice),
            "-", "%.4f" % (len(rows) / max(1, expected)), "100%, none twice", met)


def measure_cpu(office, work, seconds):
    pid = soffice_bin(office)
    doc = office.load(four_cells(work, 1000))
    time.sleep(3)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    idle = (cpu_seconds(pid) - before) / seconds
    r.set_setup(doc, "A1:A4", 1000, sheet="Log")
    r.command(office, doc, "start")
    time.sleep(3)
    before = cpu_seconds(pid)
    time.sleep(seconds)
    recording = (cpu_seconds(pid) - before) / seconds
    r.command(office, doc, "stop")
    doc.close(True)
    extra = (recording - idle) * 100
    return ("13b", "Office CPU recording 4 cells at 1 row/s, above the same sheet without the recorder (%d s each)"
            % seconds, "%.2f%% of a core (%.2f%% recording)" % (extra, recording * 100),
            "%.2f%% of a core (no recorder)" % (idle * 100), "%+.2f points" % extra, "<= 1% of a core",
            "yes" if extra <= 1.0 else "NO")


def measure_chart(office, work, seconds):
    from com.sun.star.awt import Rectangle
    from com.sun.star.table import CellRangeAddress
    doc = office.load(four_cells(work, 1000))
    sheets = doc.Sheets
    sheets.insertNewByName("Log", sheets.getCount())
    log = sheets.getByName("Log")
    # A log of 1000 rows already, in the recorder's columns, which it goes on after.
    earlier = r.local_time(doc, 0)
    first = (time.time() - 2000 - earlier.timestamp()) / 86400.0
    rows = [("time", "ms", "A2", "note")] + [(first + k / 86400.0, float(k * 1000), float(k % 50), "")
                                              for k in range(1000)]
    log.getCellRangeByPosition(0, 0, 3, 1000).setDataArray(tuple(rows))
    a = CellRangeAddress()
    a.Sheet, a.StartColumn, a.StartRow, a.EndColumn, a.EndRow = log.getRangeAddress().Sheet, 2, 0, 2, 1000
    rect = Rectangle()
    rect.X, rect.Y, rect.Width, rect.Height = 10000, 500, 12000, 8000
    log.getCharts().addNewByName("log", rect, (a,), True, False)
    model = log.getCharts().getByName("log").getEmbeddedObject()
    r.set_setup(doc, "A2", 1000, sheet="Log")
    r.command(office, doc, "start")
    delays, seen = [], 1000
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        count = len(model.getUsedData().getDataSequences()[-1].getValues().getData())
        if count > seen:
            at = time.time()
            # The row's own time (a Calc date-time in local time, as a naive datetime's timestamp takes it).
            delays.append(at - r.local_time(doc, log.getCellByPosition(0, count).getValue()).timestamp())
            seen = count
        time.sleep(0.002)
    r.command(office, doc, "stop")
    doc.close(True)
    median = statistics.median(delays) * 1000 if delays else float("nan")
    return ("13c", "A chart over 1000 recorded rows: from a row's time to the chart's data holding it (%d rows)"
            % len(delays), "median %.1f ms, max %.1f ms" % (median, max(delays) * 1000 if delays else float("nan")),
            "-", "-", "median <= 100 ms", "yes" if median <= 100 else "NO")


def measure_stream(office, work, seconds):
    streamer = r.Streamer(20)
    try:
        path = os.path.join(work, "stream.fods")
        with open(path, "w", encoding="utf-8") as f:
            f.write(t.fods(['of:=K.OPENMODE("%s:9600,n,8,1")' % streamer.path]))
        doc = office.load(path)
        t.check(t.cell(doc, "A1").getValue() == 0, "the port did not open")
        r.set_setup(doc, "", 0, sheet="Lines")
        doc.getDocumentProperties().getUserDefinedProperties().addProperty("KorvaneRecorderLinesOf", 0, "A1")
        r.command(office, doc, "start")
        streamer.going.set()
        time.sleep(seconds)
        t.cell(doc, "B1").setFormula("=CBINQUE(A1)")
        queued = int(t.cell(doc, "B1").getValue())
        streamer.stop.set()
        streamer.thread.join(timeout=5)
        time.sleep(0.5)
        r.command(office, doc, "stop")
        lines = [row[2] for row in r.log_rows(doc, "Lines")[1:]]
        doc.close(True)
    finally:
        streamer.close()
    expected = [streamer.line(k) for k in range(1, streamer.sent + 1)]
    lost = len(set(expected) - set(lines))
    twice = len(lines) - len(set(lines))
    return ("13d", "20 lines/s streamed into the recorder for %d s: lines lost, queue at the end" % seconds,
            "%d lost of %d, %d twice, %d bytes queued" % (lost, len(expected), twice, queued), "-", "-",
            "0, under 256 bytes", "yes" if lost == 0 and twice == 0 and queued < 256 else "NO")


class FieldStreamer(r.Streamer):
    """An instrument that sends `rate` lines a second of 8 numeric fields over a pseudo-terminal, CR
    LF ended: line k is "k,k/2,...", each written whole at start + k / rate, its write time kept."""

    def __init__(self, rate):
        self.lines = []    # the lines written, in order
        self.written = []  # the monotonic time of each one's write
        super().__init__(rate)

    def line(self, k):
        return "%d,%.1f,%.2f,%d,%.3f,-%d,%.1f,%d" % (k, k / 2, k / 4, k % 1000, k / 8, k % 77, 20 + k % 50 / 10,
                                                     k * 3)

    def fields(self, k):
        """The numbers line k is made of, as its fields' columns hold them."""
        return [float(text) for text in self.line(k).split(",")]

    def run(self):
        self.going.wait()
        start = time.monotonic()
        k = 0
        while not self.stop.is_set():
            k += 1
            text = self.line(k)
            os.write(self.master, (text + "\r\n").encode())
            self.written.append(time.monotonic())
            self.lines.append(text)
            self.stop.wait(max(0.0, start + k / self.rate - time.monotonic()))


def measure_window(office, work, seconds, rate=100, rows=500):
    pid = soffice_bin(office)
    latency_seconds = min(30.0, seconds / 2)
    streamer = FieldStreamer(rate)
    try:
        path = os.path.join(work, "window.fods")
        with open(path, "w", encoding="utf-8") as f:
            f.write(t.fods(['of:=K.OPENMODE("%s:115200,n,8,1")' % streamer.path]))
        doc = office.load(path)
        t.check(t.cell(doc, "A1").getValue() == 0, "the port did not open")
        doc.Sheets.insertNewByName("Live", 1)
        s.setup(doc, cells="", every=0, sheet="Lines", lines="A1", window_rows=rows, window_at="Live.A1")
        doc.getDocumentProperties().getUserDefinedProperties().addProperty("KorvaneRecorderFields", 0, ",")
        # The same office idle, the document open, before the recorder starts.
        idle_seconds = min(30.0, seconds)
        time.sleep(3)
        before = cpu_seconds(pid)
        time.sleep(idle_seconds)
        idle = (cpu_seconds(pid) - before) / idle_seconds
        r.command(office, doc, "start")
        # A chart over the window's fields: the first (k) the categories, the second (k / 2) the values.
        model = s.window_chart(doc, "Live", FIRST_FIELD, 1, rows)
        streamer.going.set()
        time.sleep(3)
        before = cpu_seconds(pid)
        time.sleep(max(1.0, seconds - 3 - latency_seconds))
        recording = (cpu_seconds(pid) - before) / max(1.0, seconds - 3 - latency_seconds)
        # Each line's time from its write to the chart's data holding it: the chart's last value is
        # the newest row's second field, k / 2, which tells which lines the chart holds now.
        delays, held, last = [], len(streamer.lines), None
        end = time.monotonic() + latency_seconds
        while time.monotonic() < end:
            shown = model.getUsedData().getDataSequences()[-1].getValues().getData()
            if shown and shown[-1] != last and shown[-1] == shown[-1]:  # (an empty cell's NaN is none)
                at = time.monotonic()
                last = shown[-1]
                k = int(round(last * 2))
                for j in range(held, k):  # lines j + 1, counted from 1, up to k
                    delays.append(at - streamer.written[j])
                held = max(held, k)
            time.sleep(0.002)
        streamer.stop.set()
        streamer.thread.join(timeout=5)
        t.wait_until("every line in the log", lambda: len(r.log_rows(doc, "Lines")) > len(streamer.lines), 30)
        r.command(office, doc, "stop")
        log = r.log_rows(doc, "Lines")
        window = s.block(doc, "Live", 0, 0, FIRST_FIELD + 8, rows + 1)
        doc.close(True)
    finally:
        streamer.close()
    lines = [row[2] for row in log[1:]]
    exact = sum(1 for a, b in zip(lines, streamer.lines) if a == b)
    wrong = len(streamer.lines) - exact
    # Every field of every row, against the numbers its line was made of (line k is the k-th row).
    fields_wrong = len(streamer.lines) * 8 - sum(
        sum(1 for a, b in zip(row[FIRST_FIELD:FIRST_FIELD + 8], streamer.fields(k)) if a == b)
        for k, row in enumerate(log[1:len(streamer.lines) + 1], 1))
    notes = sum(1 for row in log[1:] if row[3])
    header = ["ms", "line", "note"] + ["field %d" % i for i in range(1, 9)]
    window_ok = window[0][1:] == header and window[1:] == [list(row) for row in log[-rows:]]
    extra = (recording - idle) * 100
    median = statistics.median(delays) * 1000 if delays else float("nan")
    met = len(lines) == len(streamer.lines) and wrong == 0 and fields_wrong == 0 and window_ok and extra <= 3 \
        and median <= 100
    return ("13e", "%d lines/s of 8 numeric fields split into fields for %d s into the recorder, a %d-row window "
            "with a chart on a field column: lines written vs sent, fields wrong; office CPU above idle; write to "
            "the chart holding the line" % (rate, seconds, rows),
            "%d rows of %d lines (%.2f%%), %d not exact, %d fields wrong, %d noted, window %s; CPU +%.2f%% of a "
            "core (%.2f%% recording); median %.1f ms, p99 %.1f ms of %d lines"
            % (len(lines), len(streamer.lines), 100.0 * len(lines) / max(1, len(streamer.lines)), wrong,
               fields_wrong, notes, "exact" if window_ok else "WRONG", extra, recording * 100, median,
               sorted(delays)[int(len(delays) * 0.99)] * 1000 if delays else float("nan"), len(delays)),
            "%.2f%% of a core (idle)" % (idle * 100), "-", "100%, 0 wrong; <= 3% of a core; median <= 100 ms",
            "yes" if met else "NO")


MEASURES = {"rows": measure_rows, "cpu": measure_cpu, "chart": measure_chart, "stream": measure_stream,
            "window": measure_window}


def as_nobody(oxt, measure, seconds):
    work = tempfile.mkdtemp(prefix="korvane-record-")
    try:
        os.chmod(work, 0o755)
        for path in (os.path.abspath(__file__), os.path.join(HERE, "..", "tests", "calc", "calc_test.py"),
                     os.path.join(HERE, "..", "tests", "calc", "recorder_test.py"),
                     os.path.join(HERE, "..", "tests", "calc", "window_test.py"),
                     os.path.join(HERE, "..", "tests", "calc", "window_manager.py"),
                     os.path.join(HERE, "..", "tests", "calc", "wizard_test.py"), oxt):
            shutil.copy(path, work)
        os.makedirs(os.path.join(work, "tests", "calc"))
        for name in ("calc_test.py", "recorder_test.py", "window_test.py", "window_manager.py", "wizard_test.py"):
            shutil.move(os.path.join(work, name), os.path.join(work, "tests", "calc", name))
        os.makedirs(os.path.join(work, "bench"))
        shutil.move(os.path.join(work, os.path.basename(__file__)), os.path.join(work, "bench"))
        for root, dirs, files in os.walk(work):
            for n in dirs + files:
                os.lchown(os.path.join(root, n), 65534, 65534)
        os.lchown(work, 65534, 65534)
        run = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                              os.path.join(work, "bench", os.path.basename(__file__)),
                              os.path.join(work, os.path.basename(oxt)), measure, str(seconds)],
                             env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": os.path.join(work, "home"),
                                  "TMPDIR": work}, cwd=work)
        return run.returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    oxt, measure = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else DEFAULT_SECONDS[measure]
    if os.geteuid() == 0:
        return as_nobody(os.path.abspath(oxt), measure, seconds)
    work = tempfile.mkdtemp(prefix="korvane-record-")
    try:
        profile = t.Profile(work, oxt)
        office = t.Office(profile)
        try:
            row = MEASURES[measure](office, work, seconds)
            office.end()
        finally:
            office.kill()
        print("ROW|" + "|".join(row))
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
