"""openbox on a test's X display: the office's windows get their frames, title bars, placement and
focus as on a user's desktop (a bare X server has none of them). calc_test.main() runs every case
that needs the display under it."""
import os
import subprocess
import time

OPENBOX = "/usr/bin/openbox"
READY_S = 10


def managed():
    """Whether a window manager has taken the display: it names its own window on the root window."""
    run = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=10)
    return run.returncode == 0 and "window id #" in run.stdout


class WindowManager:
    def __init__(self):
        if not os.path.exists(OPENBOX):
            raise RuntimeError("no window manager: %s is missing" % OPENBOX)
        if managed():
            raise RuntimeError("the display has a window manager already")
        self.proc = subprocess.Popen([OPENBOX, "--sm-disable"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it has taken the display; windows made before that are taken over all the same.
        deadline = time.monotonic() + READY_S
        while not managed():
            if self.proc.poll() is not None:
                raise RuntimeError("the window manager ended at its start (status %d)" % self.proc.returncode)
            if time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the window manager did not take the display within %d s" % READY_S)
            time.sleep(0.05)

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
