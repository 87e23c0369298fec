# Our dialogs' making, place and choices: a dialog's model and its controls; a dialog of ours opens
# over the middle of its document's window (the toolkit puts a dialog made through UNO at the
# screen's top left), and of radio buttons that other controls stand between, the one chosen is the
# only one chosen (the toolkit groups only radio buttons that follow one another).
import unohelper
from com.sun.star.awt import XItemListener

POS = 3  # com.sun.star.awt.PosSize.POS


def dialog_model(ctx, title, width, height):
    """A dialog's model of that title and size (in the toolkit's units), and add(kind, name, x, y, w,
    h, **props), which puts a control of the kind ("Button", "Edit", ...) into it and returns the
    control's model."""
    model = ctx.ServiceManager.createInstanceWithContext("com.sun.star.awt.UnoControlDialogModel", ctx)
    model.Title, model.Width, model.Height = title, width, height

    def add(kind, name, x, y, w, h, **props):
        m = model.createInstance("com.sun.star.awt.UnoControl%sModel" % kind)
        m.PositionX, m.PositionY, m.Width, m.Height = x, y, w, h
        for k, v in props.items():
            setattr(m, k, v)
        model.insertByName(name, m)
        return m
    return model, add


def screen_place(window):
    """The window's top left on the screen and its size, in pixels."""
    at = window.getAccessibleContext().getLocationOnScreen()
    size = window.getPosSize()
    return at.X, at.Y, size.Width, size.Height


def centre_on(dialog, window):
    """Puts the dialog (its peer made, not yet shown) over the middle of the window."""
    x, y, width, height = screen_place(window)
    own = dialog.getPosSize()
    dialog.setPosSize(x + (width - own.Width) // 2, y + (height - own.Height) // 2, 0, 0, POS)


class OneChoice(unohelper.Base, XItemListener):
    """The radio buttons of `names` as one group: choosing one clears the others."""

    def __init__(self, dialog, names, name=None):
        self.dialog = dialog
        self.names = names
        self.name = name
        if name is None:
            self.each = [OneChoice(dialog, names, n) for n in names]
            for listener in self.each:
                dialog.getControl(listener.name).addItemListener(listener)

    def itemStateChanged(self, event):
        if not self.dialog.getControl(self.name).getState():
            return
        for name in self.names:
            control = self.dialog.getControl(name)
            if name != self.name and control.getState():
                control.setState(False)

    def disposing(self, event):
        pass
