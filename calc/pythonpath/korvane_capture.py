# The lines a port sends, for the recorder: the bridge's capture (host/capture.h through
# libkorvane-calc.so's kv_calc_capture_* entries), which reads the port's receive queue itself and cuts
# it into lines as xlsheet --capture does, each line once, with the time its end arrived.
import ctypes
import os

from korvane_values import KvValue, KV_STR

LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib", "libkorvane-calc.so")
_bridge = None


def bridge():
    # The library the add-in component loaded already (the same file, so the same add-in and ports).
    global _bridge
    if _bridge is None:
        b = ctypes.CDLL(LIB)
        b.kv_calc_capture_open.argtypes = [ctypes.c_int32]
        b.kv_calc_capture_open.restype = ctypes.c_int32
        b.kv_calc_capture_poll.argtypes = [ctypes.c_int32]
        b.kv_calc_capture_poll.restype = ctypes.c_int32
        b.kv_calc_capture_next.argtypes = [ctypes.c_int32, ctypes.POINTER(KvValue), ctypes.POINTER(ctypes.c_double),
                                           ctypes.POINTER(ctypes.c_int32)]
        b.kv_calc_capture_next.restype = ctypes.c_int32
        b.kv_calc_capture_finish.argtypes = [ctypes.c_int32]
        b.kv_calc_capture_close.argtypes = [ctypes.c_int32]
        _bridge = b
    return _bridge


class Capture:
    """A capture of one open port (its ComID)."""

    def __init__(self, com_id):
        self.handle = bridge().kv_calc_capture_open(com_id)
        self.com_id = com_id
        self.ended = False

    def opened(self):
        return self.handle >= 0

    def lines(self):
        """The lines that came since the last call, as (text, ms since the start, cut); sets ended
        once the port has gone (closed by the sheet, or hung up) and its last line was taken."""
        if self.ended or bridge().kv_calc_capture_poll(self.handle) < 0:
            self.ended = True
        return self.take()

    def take(self):
        taken, line, ms, cut = [], KvValue(), ctypes.c_double(), ctypes.c_int32()
        while bridge().kv_calc_capture_next(self.handle, ctypes.byref(line), ctypes.byref(ms), ctypes.byref(cut)) == 1:
            text = ctypes.string_at(ctypes.addressof(line) + KvValue.text.offset, line.len) if line.kind == KV_STR else b""
            taken.append((text.decode("latin-1"), ms.value / 1000.0, bool(cut.value)))
        return taken

    def finish(self):
        """The end: what came after the last line end, as a line of its own."""
        bridge().kv_calc_capture_finish(self.handle)
        return self.take()

    def close(self):
        bridge().kv_calc_capture_close(self.handle)
