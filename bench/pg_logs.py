#!/usr/bin/python3
"""Row 24: eight stations' logs at 10 rows/s into one PostgreSQL server, which is restarted twice.

    pg_logs.py XLSHEET SOURCE

Eight xlsheet logs (--every 100, --station s1 to s8) write into one table of a throwaway server
(tests/support/pgserver.sh), each with a CSV beside it that has every row it made. At a third and at
two thirds of the run the server is stopped for 10 s (pg_ctl stop -m fast) and started again. At the
end each log is ended with Ctrl-C (SIGINT), and the table is held against the CSVs: every row made
stored once (seq 1 to N, with the CSV's ms), and none twice (no two rows of a run with one ms).

KORVANE_BENCH_PG_SECONDS shortens the run (600 s by default, the figure's; at least 60). Prints one
table row (ROW|...) as bench/run.sh reads them; a row of "skipped" where the server is missing.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

LOGS = 8
PERIOD_MS = 100
DOWN_SECONDS = 10


def row(korvane, met, seconds):
    print("ROW|24|%d logs at 10 rows/s for %g min into one PostgreSQL server, restarted twice: rows stored "
          "vs made|%s|-|-|100%%, none twice|%s" % (LOGS, seconds / 60, korvane, met))


def main():
    xlsheet, source = sys.argv[1], sys.argv[2]
    seconds = max(60, int(os.environ.get("KORVANE_BENCH_PG_SECONDS", "600")))
    script = os.path.join(source, "tests", "support", "pgserver.sh")
    init = subprocess.run([script, "init", str(os.getpid())], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if init.returncode == 77:
        row("skipped: " + init.stderr.strip(), "skipped", seconds)
        return 0
    if init.returncode != 0:
        print("bench: the server did not start: " + init.stderr, file=sys.stderr)
        return 1
    server = init.stdout.strip()

    def sql(query):
        return subprocess.run([script, "sql", server, query], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, check=True).stdout.strip()

    work = tempfile.mkdtemp(prefix="korvane-bench-pg-")
    logs = []
    try:
        sheet = os.path.join(work, "station.sheet")
        with open(sheet, "w") as f:
            f.write("A1: =ComTimeOut(0)\n")
        url = "postgresql://postgres@/korvane?host=" + server
        for k in range(1, LOGS + 1):
            csv = os.path.join(work, "s%d.csv" % k)
            err = open(os.path.join(work, "s%d.err" % k), "w")
            logs.append((k, csv, err, subprocess.Popen(
                [xlsheet, "--every", str(PERIOD_MS), "--db", url, "--table", "readings", "--station", "s%d" % k,
                 "--spool", os.path.join(work, "s%d.spool" % k), "--csv", csv, sheet, "A1=value"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)))
        started = time.monotonic()
        for at in (seconds / 3, 2 * seconds / 3):
            time.sleep(max(0, started + at - time.monotonic()))
            subprocess.run([script, "stop", server], check=True)
            time.sleep(DOWN_SECONDS)
            subprocess.run([script, "start", server], check=True)
            print("bench: the server was down %d s at %.0f s" % (DOWN_SECONDS, at), file=sys.stderr)
        time.sleep(max(0, started + seconds - time.monotonic()))
        statuses = []
        for k, csv, err, proc in logs:
            proc.send_signal(signal.SIGINT)
        for k, csv, err, proc in logs:
            statuses.append(proc.wait(timeout=120))
            err.close()

        made = stored = twice = 0
        wrong = []
        for k, csv, err, proc in logs:
            with open(csv, newline="") as f:
                lines = f.read().split("\r\n")[1:-1]
            ms = [line.split(",")[1] for line in lines]
            made += len(ms)
            station = "s%d" % k
            count, distinct = sql("SELECT count(*), count(DISTINCT (run, ms)) FROM readings WHERE station = '%s'"
                                  % station).split("|")
            stored_ms = sql("SELECT string_agg(ms::text, ',' ORDER BY seq) FROM readings WHERE station = '%s'"
                            % station)
            stored += int(count)
            twice += int(count) - int(distinct)
            if stored_ms != ",".join(ms):
                wrong.append(station)
        with open(os.path.join(work, "s1.err")) as f:
            notes = f.read().strip().splitlines()
        print("bench: exit statuses %s; the notes of s1: %s" % (statuses, notes), file=sys.stderr)
        share = 100.0 * stored / made if made else 0
        met = stored == made and twice == 0 and not wrong and all(s == 0 for s in statuses)
        row("%d of %d rows stored (%.2f%%), %d twice%s" % (stored, made, share, twice,
                                                          ("; not as made: " + ", ".join(wrong)) if wrong else ""),
            "yes" if met else "NO", seconds)
        return 0
    finally:
        for k, csv, err, proc in logs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        subprocess.run([script, "destroy", server], stdin=subprocess.DEVNULL, capture_output=True)
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
