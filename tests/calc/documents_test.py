#!/usr/bin/python3
"""Ports and the documents that own them, in a real LibreOffice Calc (the helpers are calc_test.py's).

    documents_test.py --oxt build/korvane.oxt --source . CASE

- reopen: examples/live.fods closed and opened again in one office, and hard-recalculated, reads live
  each time; a second document meets the first one's claim on the device; a closed document's port
  is closed.
- unplug-pty, unplug-net: an instrument on a pseudo-terminal behind a link (as /dev/serial/by-id/
  leads to an adapter), or behind a raw TCP port, goes away and comes back: one box at most, its
  OPENMODE cell shows an error while it is away, and it is read live again once it is back;
  unplug-window: the same under the office's window (Xvfb), where each box waits for its OK.
- another-device: an OPENMODE cell given another device closes the port it showed, once no cell of
  its document shows it.
- signal-term, signal-int, signal-segv, signal-abrt: the office ended by the signal leaves the
  terminal it had open with the settings it had before (`stty -g`), and ends as its own handling of
  the signal makes it end.

Runs as calc_test.py runs (the same profile, office and exit status).
"""
import math
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calc_test  # noqa: E402
from calc_test import Failure, Office, Profile, accessible_box, cell, check, fods, note, wait_until  # noqa: E402



def live_values(doc):
    """examples/live.fods: the port, the tick and the reading of that tick, read while they agree."""
    tick = cell(doc, "B3").getValue()
    port, reading = cell(doc, "B1").getString(), cell(doc, "B5").getString()
    if cell(doc, "B3").getValue() != tick:
        return None
    return port, tick, reading


def check_reads_live(doc, what):
    """B1 holds port 0, and the reading in B5 follows the ticks: the stand-in answers each tick's query."""
    def agreeing():
        values = live_values(doc)
        if values is None:
            return None
        port, tick, reading = values
        try:
            value = float(reading)
        except ValueError:
            return None
        want = float("%.2f" % (20 + 2 * math.sin(tick / 5)))
        return (port, tick) if value == want else None
    try:
        port, first = wait_until("%s: a reading that follows the tick" % what, agreeing, 20)
    except Failure as e:
        raise Failure("%s; B1:B5 %r" % (e, [cell(doc, "B%d" % i).getString() for i in range(1, 6)]))
    check(port == "0", "%s: B1 shows %r, not the port 0" % (what, port))
    _, later = wait_until("%s: the next ticks read" % what,
                          lambda: (lambda r: r if r and r[1] >= first + 2 else None)(agreeing()), 20)
    note("%s: port %s, ticks %d to %d read live" % (what, port, first, later))


def case_reopen(args, work):
    profile = Profile(work, args.oxt)
    sheet = os.path.join(work, "live.fods")
    shutil.copy(os.path.join(args.source, "examples", "live.fods"), sheet)
    other = os.path.join(work, "other.fods")
    with open(other, "w", encoding="utf-8") as f:
        f.write(fods(['of:=K.OPENMODE("LOOP2:9600,n,8,1")']))
    office = Office(profile)
    try:
        doc = office.load(sheet)
        check_reads_live(doc, "first load")

        # Another document meets the claim of the first one's port, as a second program would.
        second = office.load(other)
        check(cell(second, "A1").getString() == "#VALUE!", "the second document opened LOOP2: %r"
              % cell(second, "A1").getString())
        second.close(True)

        doc.calculateAll()  # Ctrl+Shift+F9
        check_reads_live(doc, "hard recalculation")

        doc.close(True)
        doc = office.load(sheet)
        check_reads_live(doc, "loaded again")
        doc.calculateAll()
        check_reads_live(doc, "loaded again, hard recalculation")

        # Closed, its port is closed at once: the other document may have the device now.
        doc.close(True)
        second = office.load(other)
        check(cell(second, "A1").getString() == "0", "LOOP2 after its document closed: %r"
              % cell(second, "A1").getString())
        second.close(True)

        # A sheet typed into a new document, hard-recalculated.
        typed = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0,
                                                    (office.prop("Hidden", True),))
        a1 = typed.Sheets.getByIndex(0).getCellRangeByName("A1")
        a1.setFormula('=OPENMODE("LOOP2:9600,n,8,1")')
        check(a1.getString() == "0", "typed: %r" % a1.getString())
        typed.calculateAll()
        check(a1.getString() == "0", "typed, hard recalculation: %r" % a1.getString())
        typed.close(True)
        second = office.load(other)
        check(cell(second, "A1").getString() == "0", "LOOP2 after the typed document closed: %r"
              % cell(second, "A1").getString())
        stderr = office.end()
        status = office.proc.returncode
    except Failure as e:
        raise Failure("%s\nthe office's standard error:\n%s" % (e, office.stderr()))
    finally:
        office.kill()
    note("stderr:\n" + stderr)
    check(status == 0, "the office ended with status %r" % status)
    # Once: the second document, not the first meeting its own.
    check(stderr.count("LOOP2: already open") == 1, "a document met its own port's claim:\n" + stderr)
    check("port 0 (LOOP2): closed with the document that opened it" in stderr,
          "no note of the port closed with its document:\n" + stderr)
    calc_test.check_clean_end(stderr, "0")


class Instrument:
    """An instrument: answers each line "q" it is sent with its reading, "21.5"."""

    def __init__(self):
        self.stop = threading.Event()
        self.received = b""
        self.asked = 0

    def answer(self, data, send):
        self.received += data
        while b"q\r" in self.received:
            self.received = self.received.split(b"q\r", 1)[1]
            self.asked += 1
            send(b"21.5\r")


class PtyInstrument(Instrument):
    """On the far end of a pseudo-terminal."""

    def __init__(self):
        super().__init__()
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue  # no slave open yet
            self.answer(data.replace(b"\x11", b"").replace(b"\x13", b""), lambda b: os.write(self.master, b))

    def unplug(self):
        self.stop.set()
        self.thread.join(timeout=5)
        os.close(self.master)  # the slave hangs up, and its path goes away


class NetInstrument(Instrument):
    """Behind a raw TCP port of 127.0.0.1 (as a device server's port)."""

    def __init__(self, port=0):
        super().__init__()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.connections = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.server] + self.connections, [], [], 0.05)
            for s in ready:
                if s is self.server:
                    self.connections.append(self.server.accept()[0])
                    continue
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.connections.remove(s)
                    s.close()
                    continue
                self.answer(data, s.sendall)

    def unplug(self):
        self.stop.set()
        self.thread.join(timeout=5)
        for s in self.connections:
            s.close()
        self.server.close()


def point_link(link, target):
    """Points `link` at `target` in one step, as udev replaces a by-id link."""
    fresh = link + ".new"
    if os.path.lexists(fresh):
        os.remove(fresh)
    os.symlink(target, fresh)
    os.rename(fresh, link)


UNPLUG_CELLS = [
    'of:=K.OPENMODE("METER:9600,n,8,1")',                                    # A1
    'of:=K.COMTIMEOUT(200)',                                                 # A2
    'of:=K.KVTICK(250)',                                                     # A3
    'of:=K.READCOMLINE([.A1]+0*K.SENDCOM([.A1]+0*[.A2]+0*[.A3];"q\\r");20)',  # A4
    'of:=IF(ISERROR([.A1]);"away";"here")',                                  # A5
]


def unplug_case(args, work, plug):
    """`plug()` gives an instrument and the port map's entry for METER; the same entry leads to the
    next one plugged in."""
    first, mapping = plug(None)
    profile = Profile(work, args.oxt)
    env = profile.env
    profile.env = lambda **more: env(KORVANE_PORTS="METER=" + mapping, **more)
    sheet = os.path.join(work, "meter.fods")
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(UNPLUG_CELLS))
    office = Office(profile)
    second = None
    try:
        doc = office.load(sheet)
        wait_until("the first reading", lambda: cell(doc, "A4").getString() == "21.5", 20)
        check(cell(doc, "A1").getString() == "0" and cell(doc, "A5").getString() == "here",
              "A1 %r" % cell(doc, "A1").getString())

        first.unplug()
        wait_until("A1 showing an error", lambda: cell(doc, "A5").getString() == "away", 20)
        check(cell(doc, "A1").getString() == "#VALUE!", "A1 shows %r" % cell(doc, "A1").getString())
        # Away for some ticks more, looked at as a view looks at it (a hidden document calculates a
        # cell when it is read): nothing more is shown.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            check(cell(doc, "A4").getString() == "#VALUE!", "A4 while away: %r" % cell(doc, "A4").getString())
            time.sleep(0.05)
        away_boxes = [b["box"] for b in profile.boxes() if "box" in b]
        check(cell(doc, "A1").getString() == "#VALUE!", "A1 while away: %r" % cell(doc, "A1").getString())

        second, _ = plug(mapping)
        wait_until("A1 open again", lambda: cell(doc, "A5").getString() == "here", 20)
        check(cell(doc, "A1").getString() == "0", "A1 back: %r" % cell(doc, "A1").getString())
        # Read live again: the instrument is asked afresh at each tick.
        asked = second.asked
        try:
            # Read as a view reads it: a hidden document calculates a cell when it is looked at.
            wait_until("readings of the instrument plugged in again",
                       lambda: cell(doc, "A4").getString() == "21.5" and second.asked >= asked + 3, 20)
        except Failure as e:
            a3 = cell(doc, "A3").getValue()
            time.sleep(1)
            raise Failure("%s (asked %d, received %r, A3 %r then %r)" % (e, second.asked, second.received, a3,
                                                                        cell(doc, "A3").getValue()))
        boxes = [b["box"] for b in profile.boxes() if "box" in b]
        doc.close(True)
        stderr = office.end()
        status = office.proc.returncode
    except Failure as e:
        raise Failure("%s; A1:A5 %r, boxes %r\nthe office's standard error:\n%s"
                      % (e, [cell(doc, "A%d" % i).getString() for i in range(1, 6)], profile.boxes(), office.stderr()))
    finally:
        office.kill()
        for instrument in (first, second):
            if instrument is not None and not instrument.stop.is_set():
                instrument.unplug()
    note("boxes: %r\nstderr:\n%s" % (boxes, stderr))
    check(len(away_boxes) <= 1, "boxes while the instrument was away: %r" % away_boxes)
    check(boxes == away_boxes, "boxes after it came back: %r" % boxes[len(away_boxes):])
    check(status == 0, "the office ended with status %r" % status)
    check("korvane: port 0 (METER): hung up" in stderr, "no note of the hang-up:\n" + stderr)
    check("is back: its document's OpenMode opens it again" in stderr, "no note of the return:\n" + stderr)
    calc_test.check_clean_end(stderr, "0")


class LinkedPtyInstrument(PtyInstrument):
    """Reached through a link that goes with it, as udev's /dev/serial/by-id/ link goes with the
    adapter (a link left behind could lead to another program's pseudo-terminal of that number)."""

    def __init__(self, link):
        super().__init__()
        self.link = link
        point_link(link, self.path)

    def unplug(self):
        os.remove(self.link)
        super().unplug()


def case_unplug_pty(args, work):
    link = os.path.join(work, "usb-Meter_1234-if00")

    def plug(_):
        return LinkedPtyInstrument(link), link
    unplug_case(args, work, plug)


def case_unplug_net(args, work):
    def plug(mapping):
        port = int(mapping.rsplit(":", 1)[1]) if mapping else 0
        instrument = NetInstrument(port)
        return instrument, "socket://127.0.0.1:%d" % instrument.port
    unplug_case(args, work, plug)


def case_unplug_window(args, work):
    """The instrument unplugged under the office's window (Xvfb), where each box waits for its OK: at
    most one box, then the OPENMODE cell shows an error and no box comes back at the ticks; plugged in
    again, it is read live."""
    link = os.path.join(work, "usb-Meter_1234-if00")
    first = LinkedPtyInstrument(link)
    second = None
    profile = Profile(work, args.oxt)
    env = profile.env
    profile.env = lambda **more: env(KORVANE_PORTS="METER=" + link, **more)
    sheet = os.path.join(work, "meter.fods")
    with open(sheet, "w", encoding="utf-8") as f:
        f.write(fods(UNPLUG_CELLS))
    office = Office(profile, headless=False)
    try:
        doc = office.load(sheet, hidden=False)
        frame = doc.getCurrentController().getFrame()
        frame.getContainerWindow().setVisible(True)
        frame.activate()
        wait_until("the first reading", lambda: cell(doc, "A4").getString() == "21.5", 20)

        def boxes():
            return [b["box"]["caption"] for b in profile.boxes() if "box" in b]

        def dismiss_boxes():
            """Presses OK on each box the add-in has shown; the cells are read only with no box open
            (reading one may calculate it, and a call is refused while a box is open)."""
            for caption in set(boxes()):
                found = accessible_box(office, caption)
                if found and found[1]:
                    found[1][0].doAccessibleAction(0)
                    wait_until("the box %r gone" % caption, lambda: accessible_box(office, caption) is None, 10)

        first.unplug()
        deadline = time.monotonic() + 20
        while True:
            dismiss_boxes()
            if cell(doc, "A5").getString() == "away":
                break
            check(time.monotonic() < deadline, "A1 showing no error after the instrument went; boxes %r" % boxes())
            time.sleep(0.1)
        check(cell(doc, "A1").getString() == "#VALUE!", "A1 shows %r" % cell(doc, "A1").getString())
        # The ticks go on (at 250 ms): no box comes back.
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            dismiss_boxes()
            time.sleep(0.1)
        away = boxes()
        check(len(away) <= 1, "boxes while the instrument was away: %r" % away)

        second = LinkedPtyInstrument(link)
        wait_until("A1 open again", lambda: cell(doc, "A5").getString() == "here", 20)
        asked = second.asked
        wait_until("readings of the instrument plugged in again",
                   lambda: cell(doc, "A4").getString() == "21.5" and second.asked >= asked + 3, 20)
        check(boxes() == away, "boxes after it came back: %r" % boxes()[len(away):])
        note("boxes: %r; A3 %r ticks" % (away, cell(doc, "A3").getValue()))
        doc.close(True)
        stderr = office.end()
        status = office.proc.returncode
    except Failure as e:
        raise Failure("%s\nthe office's standard error:\n%s" % (e, office.stderr()))
    finally:
        office.kill()
        for instrument in (first, second):
            if instrument is not None and not instrument.stop.is_set():
                instrument.unplug()
    check(status == 0, "the office ended with status %r" % status)
    calc_test.check_clean_end(stderr, "0")


# --- Signals ------------------------------------------------------------------------------------------

class Peer:
    """The far end of a pseudo-terminal, which sees whether the port on it is open."""

    def __init__(self):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.path = os.ttyname(slave)
        os.close(slave)

    def open(self):
        """Whether a program holds the port open (with none, the far end sees a hang-up)."""
        poller = select.poll()
        poller.register(self.master, select.POLLIN)
        return not any(events & select.POLLHUP for _, events in poller.poll(0))

    def close(self):
        os.close(self.master)


def settled(office):
    """Returns once the office's main thread has run what was handed to it before (the add-in's own
    work after a calculation comes that way)."""
    import unohelper
    from com.sun.star.awt import XCallback

    class Done(unohelper.Base, XCallback):
        def __init__(self):
            self.event = threading.Event()

        def notify(self, data):
            self.event.set()
    done = Done()
    office.smgr.createInstanceWithContext("com.sun.star.awt.AsyncCallback", office.ctx).addCallback(done, None)
    check(done.event.wait(30), "the office's main thread did not come round within 30 s")


def case_another_device(args, work):
    """An OPENMODE cell given another device: the port it showed is closed once no cell of its document
    shows it (the device is free again for another document, its far end sees it closed); while another
    cell still shows it, it stays open; a hard recalculation afterwards closes nothing."""
    peer = Peer()
    profile = Profile(work, args.oxt)
    office = Office(profile)
    mode = '=OPENMODE("%s:9600,n,8,1")' % peer.path
    try:
        doc = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (office.prop("Hidden", True),))
        for address, formula in (("A1", mode), ("A2", mode), ("C1", '=OPENMODE("LOOP6:9600,n,8,1")')):
            cell(doc, address).setFormula(formula)
        shown = [cell(doc, a).getString() for a in ("A1", "A2", "C1")]
        check(shown == ["0", "0", "1"], "the ports: %r" % shown)
        check(peer.open(), "the pseudo-terminal's port is not open")
        settled(office)

        cell(doc, "A1").setFormula('=OPENMODE("LOOP3:9600,n,8,1")')
        check(cell(doc, "A1").getString() == "2", "A1 on LOOP3: %r" % cell(doc, "A1").getString())
        settled(office)
        check(peer.open(), "the port closed while A2 still shows it")

        cell(doc, "A2").setFormula('=OPENMODE("LOOP4:9600,n,8,1")')
        loop4 = cell(doc, "A2").getString()
        check(loop4 not in ("#VALUE!", "0", "1", "2"), "A2 on LOOP4: %r" % loop4)
        settled(office)
        wait_until("the far end sees the port closed", lambda: not peer.open(), 10)
        other = office.desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (office.prop("Hidden", True),))
        cell(other, "A1").setFormula(mode)
        check(cell(other, "A1").getError() == 0, "another document's OPENMODE of the device: %r"
              % cell(other, "A1").getString())
        other.close(True)

        doc.calculateAll()  # Ctrl+Shift+F9: the same devices, the same ports
        settled(office)
        shown = [cell(doc, a).getString() for a in ("A1", "A2", "C1")]
        check(shown == ["2", loop4, "1"], "after a hard recalculation: %r" % shown)
        cell(doc, "B1").setFormula('=SENDCOM(C1;"x")')
        check(cell(doc, "B1").getString() == "1", "LOOP6's port after it all: %r" % cell(doc, "B1").getString())
        doc.close(True)
        stderr = office.end()
    except Failure as e:
        raise Failure("%s\nthe office's standard error:\n%s" % (e, office.stderr()))
    finally:
        office.kill()
        peer.close()
    note("stderr:\n" + stderr)
    closed = re.findall(r"korvane: port (\d+) \(([^)]*)\): closed: its OpenMode cell opened another device", stderr)
    check(closed == [("0", peer.path)], "the ports closed for another device: %r\n%s" % (closed, stderr))
    boxes = [b["box"] for b in profile.boxes() if "box" in b]
    check(not boxes, "boxes: %r" % boxes)
    calc_test.check_clean_end(stderr, None)


def stty_settings(path):
    return subprocess.run(["stty", "-g", "-F", path], capture_output=True, timeout=10, check=True).stdout.strip()


def office_binary(office):
    """The soffice.bin process beneath the office's wrapper: the one the signal is for."""
    def find():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % pid) as f:
                    name = f.read().strip()
            except OSError:
                continue
            if name == "soffice.bin" and int(fields[2]) == office.proc.pid:  # its wrapper's child
                return int(pid)
        return None
    return wait_until("soffice.bin", find, 20)


def end_by_signal(profile, sheet, number, opened):
    """Loads the sheet in an office, calls `opened(doc)`, sends soffice.bin the signal, and returns the
    office's exit status and standard error."""
    office = Office(profile)
    try:
        binary = office_binary(office)
        doc = office.load(sheet)
        opened(doc)
        os.kill(binary, number)
        try:
            office.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the office did not end within 60 s of %s" % signal.Signals(number).name)
        return office.proc.returncode, office.stderr()
    finally:
        office.kill()


def case_signal(number):
    """The office ended by the signal while a terminal port is open: the terminal has its settings back,
    and the office ends as it does by that signal without the add-in (its own handling: a crash report,
    its own exit status)."""
    def run(args, work):
        profile = Profile(work, args.oxt)
        plain = os.path.join(work, "plain.fods")
        with open(plain, "w", encoding="utf-8") as f:
            f.write(fods(["no add-in here"]))
        own_status, _ = end_by_signal(profile, plain, number, lambda doc: None)

        master, slave = pty.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        sheet = os.path.join(work, "terminal.fods")
        with open(sheet, "w", encoding="utf-8") as f:
            f.write(fods(['of:=K.OPENMODE("%s:19200,e,7,1")' % path]))
        settings = {}
        try:
            settings["before"] = stty_settings(path)

            def opened(doc):
                check(cell(doc, "A1").getString() == "0", "A1 shows %r" % cell(doc, "A1").getString())
                settings["open"] = stty_settings(path)
                check(settings["open"] != settings["before"], "the port did not change the terminal's settings")
            status, stderr = end_by_signal(profile, sheet, number, opened)
            settings["after"] = stty_settings(path)
        finally:
            os.close(master)
        note("status %r (without the add-in %r); settings %r\nstderr:\n%s" % (status, own_status, settings, stderr))
        check(settings["after"] == settings["before"], "the terminal kept the add-in's settings: %(after)s, not "
              "%(before)s" % settings)
        check(status == own_status, "the office ended with status %r, not %r as it does by %s without the add-in"
              % (status, own_status, signal.Signals(number).name))
    return run


CASES = {"reopen": case_reopen, "unplug-pty": case_unplug_pty, "unplug-net": case_unplug_net,
         "unplug-window": case_unplug_window, "another-device": case_another_device,
         "signal-term": case_signal(signal.SIGTERM), "signal-int": case_signal(signal.SIGINT),
         "signal-segv": case_signal(signal.SIGSEGV), "signal-abrt": case_signal(signal.SIGABRT)}
NEEDS_DISPLAY = {"unplug-window"}


if __name__ == "__main__":
    sys.exit(calc_test.main(CASES, NEEDS_DISPLAY, __file__))
