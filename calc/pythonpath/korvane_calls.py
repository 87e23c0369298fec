# One call of the add-in at a time, and the document it is for. The office calls the add-in's
# functions on its main thread, but also from other threads (a UNO client's setFormula runs in the
# client's bridge thread), and on the main thread again from the event loop of a box that a call is
# showing. The add-in has one data segment, so a second call is refused, never waited for; and only
# the call that entered may change the record of the running call.
import threading


class CallGate:
    def __init__(self):
        self._lock = threading.Lock()
        self._caller = None

    def enter(self, caller):
        """Takes the gate for a call from `caller`'s document; False when a call is running."""
        if not self._lock.acquire(blocking=False):
            return False
        self._caller = caller
        return True

    def leave(self):
        """Ends the call that entered (and only that one may call it)."""
        self._caller = None
        self._lock.release()

    @property
    def running(self):
        return self._lock.locked()

    @property
    def caller(self):
        """The document of the running call (the window its boxes go over), or None."""
        return self._caller
