# The add-in's boxes in the office's window. A box of a formula the person has just entered or
# confirmed is a modal box over the window of its document, with the driver's reason under the
# add-in's text. A box of a calculation the person did not start (a tick, the watch, the recorder, a
# whole-document recalculation, a document loading before its window is up) goes to the document's
# infobar instead (korvane_notices). Without a visible window nothing waits: the bridge's own record,
# on standard error and in the box file, is all there is.
import ctypes
import math
import sys

import uno
from com.sun.star.awt import FontDescriptor
from com.sun.star.awt.FontWeight import BOLD

import korvane_notices
import korvane_preview

REASON_MARK = korvane_notices.REASON_MARK
# The title bar's room beside the caption, in lines of the box's font: its icon, its three buttons and
# their margins (openbox's bar needs about six; two more to spare).
TITLE_BAR_LINES = 8
NO_BREAK_SPACE = "\u00a0"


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

    def use_bridge(self, bridge):
        bridge.kv_calc_box_reason.restype = ctypes.c_char_p
        self.bridge = bridge

    def reason(self):
        if self.bridge is None:
            return ""
        return (self.bridge.kv_calc_box_reason() or b"").decode("latin-1")

    def show(self, document, caption, text, style):
        reason = self.reason()
        if self.headless or document is None:
            return
        window = document_window(document)
        if window is None or korvane_notices.in_background():
            korvane_notices.NOTICES.add(document, caption, text, reason)
        else:
            execute(window, style, caption, with_reason(text, reason))

    def host_error(self, document, text):
        """A problem of the office's side of the add-in itself, as a box of its own."""
        self.show(document, "Korvane", text, 0x10)
