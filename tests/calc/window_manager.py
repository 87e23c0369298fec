"""A test's own X display, and openbox on it: the office's windows get their frames, title bars,
placement and focus as on a user's desktop (a bare X server has none of them). calc_test.main() runs
every case that needs the display on one of each."""
import os
import select
import subprocess
import sys
import tempfile
import time

OPENBOX = "/usr/bin/openbox"
XVFB = "/usr/bin/Xvfb"
XAUTH = "/usr/bin/xauth"
READY_S = 10


class Display:
    """Xvfb on a display number it picks itself (-displayfd), so that cases started side by side never
    share one: xvfb-run -a looks for a free number before its server takes it, and two runs at once
    could take the same display, each then seeing the other's windows and window manager. Access is by
    a cookie of the case's own (-auth), and DISPLAY and XAUTHORITY are set for what the case starts."""

    def __init__(self, work):
        self.auth = os.path.join(work, "Xauthority")
        cookie = os.urandom(16).hex()
        # The server takes every cookie of the file at its start, whatever display an entry names; the
        # clients look up their display's, added once the number is known.
        subprocess.run([XAUTH, "-q", "-f", self.auth, "add", ":0", "MIT-MAGIC-COOKIE-1", cookie], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        ready, told = os.pipe()
        self.proc = subprocess.Popen([XVFB, "-displayfd", str(told), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", "-auth", self.auth], pass_fds=(told,),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(told)
        number = b""
        deadline = time.monotonic() + READY_S
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([ready], [], [], left)[0]:
                    raise RuntimeError("the X server did not start within %d s" % READY_S)
                got = os.read(ready, 16)
                if not got:
                    raise RuntimeError("the X server ended at its start (status %s)" % self.proc.poll())
                number += got
        except Exception:
            self.close()
            raise
        finally:
            os.close(ready)
        self.name = ":" + number.decode().strip()
        subprocess.run([XAUTH, "-q", "-f", self.auth, "add", self.name, "MIT-MAGIC-COOKIE-1", cookie],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        os.environ["DISPLAY"] = self.name
        os.environ["XAUTHORITY"] = self.auth

    def close(self):
        self.proc.kill()
        self.proc.wait()


def managed():
    """Whether a window manager has taken the display: it names its own window on the root window."""
    run = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10)
    return run.returncode == 0 and "window id #" in run.stdout


class WindowManager:
    # Tries at starting openbox: on a loaded machine it has ended at its start now and then (status 1),
    # once in several full runs of the suite, where a second start took the display.
    STARTS = 3

    def __init__(self):
        if not os.path.exists(OPENBOX):
            raise RuntimeError("no window manager: %s is missing" % OPENBOX)
        if managed():
            raise RuntimeError("the display has a window manager already")
        for start in range(1, self.STARTS + 1):
            said = self.start()
            if said is None:
                return
            if start == self.STARTS:
                raise RuntimeError("the window manager ended at its start %d times: %s" % (self.STARTS, said))
            sys.stderr.write("the window manager ended at its start; starting it again: %s\n" % said)

    def start(self):
        """Starts openbox and waits until it has taken the display: None then, else what it said as it
        ended."""
        with tempfile.TemporaryFile() as said:
            self.proc = subprocess.Popen([OPENBOX, "--sm-disable"], stdin=subprocess.DEVNULL,
                                         stdout=said, stderr=subprocess.STDOUT)
            # Ready once it has taken the display; windows made before that are taken over all the same.
            deadline = time.monotonic() + READY_S
            while not managed():
                if self.proc.poll() is not None:
                    said.seek(0)
                    return "status %d: %s" % (self.proc.returncode, said.read().decode(errors="replace").strip())
                if time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("the window manager did not take the display within %d s" % READY_S)
                time.sleep(0.05)
        return None

    def close(self):
        self.proc.kill()
        self.proc.wait()


def on_screen(window):
    """Where the X window `window` (its id) is on the screen as its user sees it, with the frame and
    title bar the window manager gave it: (x, y, width, height)."""
    run = subprocess.run(["xwininfo", "-frame", "-id", str(window)], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10, check=True)
    fields = dict(line.strip().split(":", 1) for line in run.stdout.splitlines() if ":" in line)
    return tuple(int(fields[name]) for name in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))
