# The add-in's boxes in the office's window: a modal box over the window of the document whose
# formula is being calculated, with the driver's reason under the add-in's text. Without a visible
# window nothing waits: the bridge's own record, on standard error and in the box file, is all there
# is. A box that comes while a document loads (its window is not up yet) is kept, and the boxes kept
# are shown together in one box once its window is up.
import ctypes
import math
import sys
import threading

import uno
import unohelper
from com.sun.star.awt import FontDescriptor, XCallback
from com.sun.star.awt.FontWeight import BOLD
from com.sun.star.document import XDocumentEventListener

import korvane_preview

REASON_MARK = "The system's reason: "
# The title bar's room beside the caption, in lines of the box's font: its icon, its three buttons and
# their margins (openbox's bar needs about six; two more to spare).
TITLE_BAR_LINES = 8
NO_BREAK_SPACE = "\u00a0"
KEPT_CAPTION = "Korvane: while the document was loading"
KEPT_MOST = 20  # a document that keeps failing as it loads: the first boxes say enough
# The events after which a loading document's window may be up.
WINDOW_EVENTS = {"OnLoad", "OnNew", "OnViewCreated", "OnFocus", "OnVisAreaChanged"}
GONE_EVENTS = {"OnPrepareUnload", "OnUnload"}


def headless():
    # The office's own command line: --headless (and --convert-to, which implies it) means that no
    # window will ever come.
    try:
        with open("/proc/self/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return False
    return any(a.lstrip(b"-").split(b"=")[0] in (b"headless", b"convert-to") for a in args)


def document_window(document):
    """The document's visible window, or None (headless, hidden, or still loading)."""
    frame = korvane_preview.visible_frame(document)
    return frame.getContainerWindow() if frame is not None else None


def box_type(style):
    icon = style & 0x70
    name = {0x10: "ERRORBOX", 0x20: "QUERYBOX", 0x30: "WARNINGBOX", 0x40: "INFOBOX"}.get(icon, "MESSAGEBOX")
    return uno.Enum("com.sun.star.awt.MessageBoxType", name)


def with_reason(text, reason):
    return text if not reason else "%s\n\n%s%s" % (text, REASON_MARK, reason)


def fit_caption(toolkit, caption, text):
    """The text, its first line lengthened by no-break spaces where the box would be too narrow for
    its caption: a box is as wide as its text, and the window manager cuts a caption that does not
    fit its title bar, beside the bar's icon and buttons (each about a line high)."""
    try:
        device = toolkit.createScreenCompatibleDevice(1, 1)
        bold = FontDescriptor()
        bold.Weight = BOLD
        title = device.getFont(bold)
        metric = title.getFontMetric()
        needed = title.getStringWidth(caption) + TITLE_BAR_LINES * (metric.Ascent + metric.Descent)
        plain = device.getFont(FontDescriptor())
        lines = text.split("\n")
        if max(plain.getStringWidth(line) for line in lines) >= needed:
            return text
        space = max(1.0, plain.getStringWidth(NO_BREAK_SPACE * 10) / 10.0)
        lines[0] += NO_BREAK_SPACE * int(math.ceil((needed - plain.getStringWidth(lines[0])) / space))
        return "\n".join(lines)
    except Exception:
        return text  # measured or not, the box is shown


def execute(window, style, caption, text):
    try:
        toolkit = window.getToolkit()
        box = toolkit.createMessageBox(window, box_type(style), 1,  # MessageBoxButtons.BUTTONS_OK
                                       caption, fit_caption(toolkit, caption, text))
        try:
            box.execute()
        finally:
            box.dispose()
    except Exception as e:  # a box that cannot be shown must not end the call
        sys.stderr.write("korvane: cannot show the box %r: %s\n" % (caption, e))


class Boxes:
    def __init__(self):
        self.bridge = None
        self.headless = headless()
        self.lock = threading.Lock()
        self.kept = []  # [KeptBoxes], one per loading document

    def use_bridge(self, bridge):
        bridge.kv_calc_box_reason.restype = ctypes.c_char_p
        self.bridge = bridge

    def reason(self):
        if self.bridge is None:
            return ""
        return (self.bridge.kv_calc_box_reason() or b"").decode("latin-1")

    def show(self, document, caption, text, style):
        text = with_reason(text, self.reason())
        window = document_window(document)
        if window is not None:
            execute(window, style, caption, text)
        elif not self.headless and document is not None:
            self.keep(document, caption, text, style)

    def host_error(self, document, text):
        """A problem of the office's side of the add-in itself, as a box of its own."""
        self.show(document, "Korvane", text, 0x10)

    def keep(self, document, caption, text, style):
        with self.lock:
            kept = next((k for k in self.kept if k.document == document), None)
            if kept is None:
                try:
                    kept = KeptBoxes(self, document)
                except Exception:
                    return  # a caller that is no document: nothing to wait for
                self.kept.append(kept)
        kept.add(caption, text, style)

    def done(self, kept):
        with self.lock:
            if kept in self.kept:
                self.kept.remove(kept)


class KeptBoxes(unohelper.Base, XDocumentEventListener, XCallback):
    """The boxes of one document that came before its window was up, shown in one box after it is."""

    def __init__(self, boxes, document):
        self.boxes = boxes
        self.document = document
        self.entries = []
        self.left_out = 0
        self.style = 0
        self.shown = False
        ctx = uno.getComponentContext()
        self.main_thread = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.AsyncCallback", ctx)
        document.addDocumentEventListener(self)

    def add(self, caption, text, style):
        if len(self.entries) < KEPT_MOST:
            self.entries.append("%s: %s" % (caption, text))
        else:
            self.left_out += 1
        self.style = self.style or (style & 0x70)

    def documentEventOccured(self, event):
        if event.EventName in GONE_EVENTS:
            self.finish()
        elif event.EventName in WINDOW_EVENTS and not self.shown:
            # After the event, not inside it: the office is still busy showing the document.
            self.main_thread.addCallback(self, None)

    def notify(self, data):  # XCallback, on the main thread
        if self.shown:
            return
        window = document_window(self.document)
        if window is None:
            return  # not up yet: a later event tries again
        self.shown = True
        entries = list(self.entries)
        if self.left_out:
            entries.append("... and %d more" % self.left_out)
        self.finish()
        execute(window, self.style or 0x30, KEPT_CAPTION, "\n\n".join(entries))

    def finish(self):
        try:
            self.document.removeDocumentEventListener(self)
        except Exception:
            pass
        self.boxes.done(self)

    def disposing(self, event):
        self.boxes.done(self)
