# The values between Calc and the bridge library: Calc's numbers, texts, booleans and ranges as the
# bridge's value records (calc/bridge.h), and the records of results back as Calc's values.
import ctypes
import sys

from com.sun.star.uno import RuntimeException

# Kinds of the bridge's values (calc/bridge.h).
KV_NIL, KV_NUM, KV_INT, KV_STR, KV_BOOL, KV_ERR, KV_MISSING = range(7)
XLERR_VALUE = 15
ERROR_TEXTS = {0: "#NULL!", 7: "#DIV/0!", 15: "#VALUE!", 23: "#REF!", 29: "#NAME?", 36: "#NUM!", 42: "#N/A"}


class KvValue(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("err", ctypes.c_int32), ("num", ctypes.c_double),
                ("len", ctypes.c_uint32), ("text", ctypes.c_char * 256)]


class NoRecord(Exception):
    """An argument no host record can carry: the function gives #VALUE! without the add-in."""


def value_error(why):
    # Calc shows any exception of an add-in's function, other than the two it gives codes of their
    # own (IllegalArgumentException, NoConvergenceException), as #VALUE!.
    return RuntimeException(why, None)


def to_record(value):
    """A value from Calc as the bridge's value: numbers, texts of bytes, booleans, left out."""
    record = KvValue()
    if value is None:
        record.kind = KV_MISSING
    elif isinstance(value, bool):
        record.kind, record.num = KV_BOOL, 1.0 if value else 0.0
    elif isinstance(value, (int, float)):
        record.kind, record.num = KV_NUM, float(value)
    elif isinstance(value, str):
        # Each character U+0000-U+00FF stands for the byte of the same code.
        try:
            data = value.encode("latin-1")
        except UnicodeEncodeError:
            raise NoRecord("a character above U+00FF")
        if len(data) > 255:
            raise NoRecord("a text longer than 255 characters")
        record.kind, record.len = KV_STR, len(data)
        ctypes.memmove(ctypes.addressof(record) + KvValue.text.offset, data, len(data))  # NULs too
    elif isinstance(value, tuple):
        # A range reaches an add-in as rows of values; one cell is its value, more is no value.
        if len(value) == 1 and isinstance(value[0], tuple) and len(value[0]) == 1:
            return to_record(value[0][0])
        raise NoRecord("a range of more than one cell")
    else:
        raise NoRecord("a value of type %s" % type(value).__name__)
    return record


def from_record(function, record):
    if record.kind in (KV_NUM, KV_INT, KV_BOOL):
        return float(record.num)
    if record.kind == KV_STR:
        return ctypes.string_at(ctypes.addressof(record) + KvValue.text.offset, record.len).decode("latin-1")
    if record.kind == KV_NIL:
        return 0.0  # a result that refers to an empty cell, as Calc shows one
    if record.kind == KV_ERR and record.err != XLERR_VALUE:
        # Calc's add-in interface has no way to give the other error values.
        sys.stderr.write("korvane: %s gave %s, shown as #VALUE!\n"
                         % (function, ERROR_TEXTS.get(record.err, "error %d" % record.err)))
    raise value_error("#VALUE!")
