# The recorder's "Lines..." dialog, over its main one: how each line of the port is taken (whole,
# split into fields, asked for with a query at a steady pace, or read as the loggers' protocol), with a
# preview of the last lines the port sent, split as they will be.
import time

import unohelper
from com.sun.star.awt import XActionListener

import korvane_capture
import korvane_placement
import korvane_streams as streams

TITLE = "Korvane Recorder: Lines"
OK, CANCEL = 1, 2  # com.sun.star.awt.PushButtonType
LISTEN_S = 1.0     # how long Preview listens to a port when no line of it was kept


class PreviewButton(unohelper.Base, XActionListener):
    def __init__(self, action):
        self.action = action

    def actionPerformed(self, event):
        self.action()

    def disposing(self, event):
        pass


def listen(com_id):
    """The lines a port sends within a moment, for a preview before any recording: they are shown,
    not recorded."""
    capture = korvane_capture.Capture(com_id)
    if not capture.opened():
        return []
    try:
        lines, end = [], time.monotonic() + LISTEN_S
        while time.monotonic() < end and not capture.ended:
            lines += [text for text, _, _ in capture.lines()]
            time.sleep(0.05)
        return lines + [text for text, _, _ in capture.finish()]
    finally:
        capture.close()


def run(ctx, parent, doc, chosen, port):
    """Shows the dialog on `chosen` (the line modes' setup); returns the setup chosen, or None.
    `port()`: the ComID the main dialog's lines cell holds, or None."""
    smgr = ctx.ServiceManager
    model, add = korvane_placement.dialog_model(ctx, TITLE, 262, 200)

    separator = chosen.get("fields") or ","
    add("CheckBox", "Split", 6, 6, 92, 12, Label="Split into ~fields at:", State=1 if chosen.get("fields") else 0)
    add("ListBox", "Separator", 100, 6, 50, 12, Dropdown=True, StringItemList=streams.SEPARATORS,
        SelectedItems=(streams.SEPARATORS.index(separator) if separator in streams.SEPARATORS else 0,))
    add("CheckBox", "Decimal", 156, 6, 100, 12, Label="Decimal ~comma (21,5)", State=1 if chosen.get("decimal") else 0)
    add("FixedText", "NamesLabel", 6, 24, 92, 10, Label="Column ~names (a, b, c):")
    add("Edit", "Names", 100, 22, 156, 12, Text=chosen.get("names", ""))
    add("CheckBox", "Ask", 6, 40, 60, 12, Label="~Ask with:", State=1 if chosen.get("ask") else 0)
    add("Edit", "Query", 68, 40, 100, 12, Text=chosen.get("ask", ""))
    add("FixedText", "EveryLabel", 172, 42, 22, 10, Label="every")
    add("Edit", "AskEvery", 196, 40, 40, 12, Text=str(chosen.get("ask_every", 1000)))
    add("FixedText", "EveryUnit", 240, 42, 18, 10, Label="ms")
    add("CheckBox", "Protocol", 6, 58, 132, 12, Label="The loggers' ~protocol, into the sheet:",
        State=1 if chosen.get("protocol") else 0)
    add("Edit", "ProtocolSheet", 140, 58, 116, 12, Text=chosen.get("protocol") or "Sketch")
    add("Button", "Preview", 6, 76, 60, 14, Label="~Preview")
    shown = add("FixedText", "Lines", 6, 94, 250, 82, MultiLine=True, Label="")
    add("Button", "OK", 134, 180, 60, 14, Label="OK", PushButtonType=OK, DefaultButton=True)
    add("Button", "Cancel", 196, 180, 60, 14, Label="Cancel", PushButtonType=CANCEL)

    dialog = smgr.createInstanceWithContext("com.sun.star.awt.UnoControlDialog", ctx)
    dialog.setModel(model)

    def read():
        text = lambda name: dialog.getControl(name).getText().strip()
        box = lambda name: bool(dialog.getControl(name).getState())
        setup = dict(streams.DEFAULTS)
        if box("Split"):
            setup["fields"] = dialog.getControl("Separator").getSelectedItem() or ","
            setup["decimal"] = box("Decimal")
            setup["names"] = text("Names")
        if box("Ask"):
            setup["ask"] = dialog.getControl("Query").getText()  # as typed: its spaces may be the query's
            try:
                setup["ask_every"] = int(text("AskEvery"))
            except ValueError:
                setup["ask_every"] = -1
        if box("Protocol"):
            setup["protocol"] = text("ProtocolSheet")
        return setup

    def show_preview():
        setup = read()
        lines = list(streams.LAST_LINES.get(doc.RuntimeUID, ()))
        if not lines:
            com_id = port()
            if com_id is not None:
                lines = listen(com_id)[-streams.PREVIEW_LINES:]
        try:
            shown.Label = "\n".join(streams.preview(lines, setup))
        except streams.StreamError as e:
            shown.Label = str(e)

    dialog.getControl("Preview").addActionListener(PreviewButton(show_preview))
    toolkit = smgr.createInstanceWithContext("com.sun.star.awt.Toolkit", ctx)
    dialog.createPeer(toolkit, parent)
    try:
        shown.Label = "\n".join(streams.preview(list(streams.LAST_LINES.get(doc.RuntimeUID, ())), chosen))
    except streams.StreamError as e:
        shown.Label = str(e)
    try:
        while dialog.execute() == OK:
            setup = read()
            problem = streams.check_setup(setup)
            if setup.get("protocol") == "" and dialog.getControl("Protocol").getState():
                problem = "Name the sheet the sketch's directives fill."
            if setup.get("ask") == "" and dialog.getControl("Ask").getState():
                problem = "Write the query to send, such as MEAS?\\r."
            if problem is None:
                return setup
            shown.Label = problem  # asked again, with what was chosen
        return None
    finally:
        dialog.dispose()
