# Whether the office calculates a formula for a cell or only for a look at it. The Function Wizard
# calculates the formula being built, and each of its arguments, as the person types and clicks;
# its calculation reaches the add-in exactly as a cell's does, with the document as the caller. What
# tells them apart is the document's state: while the wizard (or another of Calc's dialogs that pick
# cell references) is open, Calc locks the dispatchers of every spreadsheet's frame, so that even
# an always-available command of the frame reads as disabled. The wizard unlocks them before its
# OK puts the formula into the cell, so the cell's own calculation is a real one.
import unohelper
from com.sun.star.frame import XStatusListener
from com.sun.star.util import URL

# A command of the office itself, enabled in every view of a document unless its dispatcher is locked.
PROBE = "About"


class _State(unohelper.Base, XStatusListener):
    def __init__(self):
        self.enabled = None

    def statusChanged(self, event):  # told at once, as the listener is added
        self.enabled = event.IsEnabled

    def disposing(self, event):
        pass


def _probe_url():
    url = URL()
    url.Complete, url.Protocol, url.Path = ".uno:" + PROBE, ".uno:", PROBE
    return url


def visible_frame(document):
    """The frame of the document's visible window, or None (headless, hidden, still loading, or no
    document at all)."""
    try:
        frame = document.getCurrentController().getFrame()
        window = frame.getContainerWindow()
        return frame if window is not None and window.isVisible() else None
    except Exception:
        return None


def dialog_open(document):
    """True while a dialog of Calc that picks references (the Function Wizard) holds the document's
    frame: a calculation then is the dialog's look at a formula, not a cell's."""
    frame = visible_frame(document)  # a document without a window shows no dialog
    if frame is None:
        return False
    try:
        url = _probe_url()
        dispatch = frame.queryDispatch(url, "", 0)
        if dispatch is None:
            return False
        state = _State()
        dispatch.addStatusListener(state, url)
        dispatch.removeStatusListener(state, url)
        return state.enabled is False
    except Exception:
        return False
