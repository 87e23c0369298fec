#!/usr/bin/python3
"""KVTICK in a real office: the pace of its ticks over a minute, and how long after each tick the cells
that depend on it have their new values, alone and behind a silent reading (COMTIMEOUT(100)).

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
            seen = {"A4": {}, "A5": {}}
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for ref, ticks in seen.items():
                    tick = int(t.cell(doc, ref).getValue())
                    ticks.setdefault(tick, time.monotonic())
                time.sleep(0.002)
            doc.close(True)
            office.end()
        finally:
            office.kill()
        a4, a5 = seen["A4"], seen["A5"]
        ticks = sorted(k for k in a4 if k > 0)
        # The clock's start as the earliest arrival allows; each tick's delay is measured from it.
        start = min(a4[k] - k for k in ticks)
        late = [a4[k] - (start + k) for k in ticks]
        behind = [a5[k] - a4[k] for k in ticks if k in a5]
        span = ticks[-1] - ticks[0]
        drift = (a4[ticks[-1]] - a4[ticks[0]]) - span
        print("ticks seen: %d over %d s (none missed: %s)" % (len(ticks), span, len(ticks) == span + 1))
        print("pace: drift %+.1f ms over %d ticks" % (drift * 1000, span))
        print("dependent cell after its tick: median %.1f ms, max %.1f ms (from the earliest arrival)"
              % (sorted(late)[len(late) // 2] * 1000, max(late) * 1000))
        print("cell behind a silent reading, after the plain one: median %.0f ms, max %.0f ms"
              % (sorted(behind)[len(behind) // 2] * 1000, max(behind) * 1000))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
