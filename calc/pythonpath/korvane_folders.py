# The folder of the calling document, told to the bridge before each OPENMODE, so that a replay's
# relative recording (replay://scale-recording.csv) is read from beside the document, as a user who
# keeps the two together expects, and not from the office's working directory. Told at each OPENMODE
# because Save As moves a document.
import ctypes
import os

import uno

OPENMODE = b"OPENMODE"


def folder_of(model):
    """The folder the document is saved in, as a path; "" when it was never saved or is no file."""
    # The location, not getURL(): the cells calculated while a document loads come before its URL
    # is set, and the location is where Save As puts it too.
    try:
        url = model.getLocation() if model.hasLocation() else ""
    except Exception:
        return ""
    if not url or not url.startswith("file:"):
        return ""
    try:
        return os.path.dirname(uno.fileUrlToSystemPath(url))
    except Exception:
        return ""


def bind(bridge):
    bridge.kv_calc_document_folder.argtypes = [ctypes.c_int32, ctypes.c_char_p]
    bridge.kv_calc_document_folder.restype = None


def tell(bridge, document, model, function):
    """Before a call of `function` from `document` (its model): the folder, for an OPENMODE."""
    if document != 0 and function.upper() == OPENMODE:
        bridge.kv_calc_document_folder(document, os.fsencode(folder_of(model)))
