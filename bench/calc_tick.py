#!/usr/bin/python3
"""KVTICK in a real office: the pace of its ticks over a minute, how long after each tick a cell that
depends on it has its new value, and how long a silent reading (COMTIMEOUT(100)) holds the office.

    bench/calc_tick.py build/korvane.oxt [SECONDS]

Run as an unprivileged user (unopkg refuses a user install as root). The office is polled through
UNO every 2 ms; a value is seen when the poll finds it, so the figures include up to a poll of delay.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "calc"))
import calc_test as t  # noqa: E402


def main():
    oxt, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60
    work = tempfile.mkdtemp(prefix="korvane-tick-")
    try:
        profile = t.Profile(work, oxt)
        sheet = os.path.join(work, "tick.fods")
        with open(sheet, "w", encoding="utf-8") as f:
            f.write(t.fods(['of:=K.OPENMODE("LOOP2:9600,n,8,1")', 'of:=K.COMTIMEOUT(100)', 'of:=K.KVTICK(1000)',
                            'of:=[.A3]*1',
                            'of:=[.A3]+0*LEN(K.READCOMLINE([.A1]+0*[.A2]+0*[.A3];80))']))
        office = t.Office(profile)
        try:
            doc = office.load(sheet)
            # The pace: when each tick's dependent cell A4 is first seen with its new value. A5 is not
            # asked for meanwhile, so its reading does not run (Calc calculates a cell when it is
            # needed: shown, or asked for).
            seen = {}
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                seen.setdefault(int(t.cell(doc, "A4").getValue()), time.monotonic())
                time.sleep(0.002)
            # The cost of a silent reading: how long asking for A5 holds the office after a tick.
            held, last = [], None
            end = time.monotonic() + 10
            while time.monotonic() < end:
                before = time.monotonic()
                tick = int(t.cell(doc, "A5").getValue())
                if tick != last:
                    if last is not None:
                        held.append(time.monotonic() - before)
                    last = tick
                time.sleep(0.002)
            doc.close(True)
            office.end()
        finally:
            office.kill()
        ticks = sorted(k for k in seen if k > 0)
        # The clock's start as the earliest arrival allows; each tick's delay is measured from it.
        start = min(seen[k] - k for k in ticks)
        late = sorted(seen[k] - (start + k) for k in ticks)
        span = ticks[-1] - ticks[0]
        drift = (seen[ticks[-1]] - seen[ticks[0]]) - span
        print("ticks seen: %d over %d s (none missed: %s)" % (len(ticks), span, len(ticks) == span + 1))
        print("pace: first to last tick %+.1f ms off %d s" % (drift * 1000, span))
        print("dependent cell after its tick: median %.1f ms, max %.1f ms (from the earliest arrival)"
              % (late[len(late) // 2] * 1000, late[-1] * 1000))
        held.sort()
        print("a silent reading (COMTIMEOUT(100)) holds the office: median %.0f ms, max %.0f ms over %d ticks"
              % (held[len(held) // 2] * 1000, held[-1] * 1000, len(held)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
