#!/usr/bin/env python3
"""A Python host of libtallyweave, using only ctypes from the standard library: fills a few
cells of a report from a set of books and shows the library's warnings through its own callback.

    python_host.py [--library PATH] CONNECTION_STRING [YEAR]

YEAR defaults to 2024, the year of the demo books (`tallyweave demo-db`, `make demo`). The
library is PATH when given, else $TALLYWEAVE_LIBRARY, else libtallyweave.so.1 found by the
system's loader.

This script shows the C interface's calls one by one, as a host in another language makes them.
To use the figures from Python, install the package in python/ (`import tallyweave`) instead. The output is the same as the C host's (examples/host/c_host.c): one
tab-separated "cell" line per cell and one "warning" line per warning.
"""

import argparse
import ctypes
import os
import sys

TW_OK = 0
MONEY_TEXT_SIZE = 32

# ReportDataType members used below.
年初, 本期, 期末, 借方, 贷方, 流入 = 0, 3, 5, 6, 7, 8

CELLS = [
    ("  1001 ", 期末, 1, 3),
    ("1002", 本期, 1, 3),
    ("1001+1002", 期末, 1, 12),
    ("6001", 贷方, 1, 12),
    ("1122", 借方, 3, 3),
    ("2202", 年初, 1, 1),
    ("6001", 流入, 1, 12),
    ("9999", 期末, 1, 12),
]


class Variant(ctypes.Structure):
    class Value(ctypes.Union):
        _fields_ = [("integer", ctypes.c_int64), ("real", ctypes.c_double),
                    ("text", ctypes.c_char_p)]

    _fields_ = [("kind", ctypes.c_int32), ("value", Value)]

    EMPTY, NULL, INTEGER, DOUBLE, TEXT, DATE = range(6)

    @classmethod
    def integer(cls, number):
        v = cls(kind=cls.INTEGER)
        v.value.integer = number
        return v

    @classmethod
    def text(cls, encoded):
        v = cls(kind=cls.TEXT)
        v.value.text = encoded
        return v


MessageBoxFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


def load(path):
    """Loads the library and declares the functions this host calls."""
    lib = ctypes.CDLL(path)
    p = ctypes.POINTER
    c_void_pp = p(ctypes.c_void_p)
    signatures = {
        "tw_status_text": (ctypes.c_char_p, [ctypes.c_int]),
        "tw_create_instance": (ctypes.c_int, [ctypes.c_char_p, c_void_pp]),
        "tw_dev_release": (ctypes.c_int, [ctypes.c_void_p]),
        "tw_dev_Create": (ctypes.c_int, [ctypes.c_void_p, p(Variant), p(Variant), p(Variant),
                                         ctypes.c_char_p, ctypes.c_char_p]),
        "tw_dev_GetReportData": (ctypes.c_int, [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
            p(ctypes.c_int32), p(ctypes.c_int16), p(ctypes.c_int16), p(ctypes.c_int16),
            ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
            p(ctypes.c_int16), p(ctypes.c_int16), ctypes.c_char_p, ctypes.c_char_p,
            p(ctypes.c_int16), p(ctypes.c_int64)]),
        "tw_money_format": (ctypes.c_int, [ctypes.c_int64, ctypes.c_char_p, ctypes.c_size_t]),
        "tw_connection_open": (ctypes.c_int, [ctypes.c_char_p, c_void_pp,
                                              p(ctypes.c_void_p)]),
        "tw_connection_close": (None, [ctypes.c_void_p]),
        "tw_set_message_box": (ctypes.c_int, [MessageBoxFn, ctypes.c_void_p]),
        "tw_free": (None, [ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def check(lib, status, what):
    if status != TW_OK:
        sys.exit(f"python_host: {what}: {lib.tw_status_text(status).decode()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library",
                        default=os.environ.get("TALLYWEAVE_LIBRARY", "libtallyweave.so.1"))
    parser.add_argument("books")
    parser.add_argument("year", nargs="?", type=int, default=2024)
    args = parser.parse_args()
    lib = load(args.library)

    warnings = []

    def show_warning(_user_data, message):
        text = message.decode("utf-8")
        warnings.append(text)
        print("warning\t" + text.replace("\r", "").replace("\n", "\\n"), flush=True)

    callback = MessageBoxFn(show_warning)  # kept alive for as long as the library may call it
    check(lib, lib.tw_set_message_box(callback, None), "set message box")

    books = args.books.encode("utf-8")
    connection = ctypes.c_void_p()
    error = ctypes.c_void_p()
    status = lib.tw_connection_open(books, ctypes.byref(connection), ctypes.byref(error))
    if status != TW_OK:
        reason = ctypes.string_at(error.value).decode() if error.value else ""
        lib.tw_free(error)
        sys.exit(f"python_host: cannot open {args.books}: {reason}")

    dev = ctypes.c_void_p()
    check(lib, lib.tw_create_instance(b"Dev", ctypes.byref(dev)), "create Dev")
    year, sys_db, acc_db = Variant.integer(args.year), Variant.text(b""), Variant.text(books)
    check(lib, lib.tw_dev_Create(dev, year, sys_db, acc_db, None, None), "Create")

    for sid_sent, rdt, m1, m2 in CELLS:
        sid = ctypes.create_string_buffer(sid_sent.encode("utf-8"), 64)
        c_rdt, c_m1, c_m2, c_yy = (ctypes.c_int32(rdt), ctypes.c_int16(m1), ctypes.c_int16(m2),
                                   ctypes.c_int16(0))
        units = ctypes.c_int64()
        # Filters, explicit dates and flags are left out (None): they take their defaults.
        status = lib.tw_dev_GetReportData(dev, connection, sid, len(sid), ctypes.byref(c_rdt),
                                          ctypes.byref(c_m1), ctypes.byref(c_m2),
                                          ctypes.byref(c_yy), None, None, None, None, None, None,
                                          None, None, None, None, ctypes.byref(units))
        check(lib, status, "GetReportData")
        figure = ctypes.create_string_buffer(MONEY_TEXT_SIZE)
        check(lib, lib.tw_money_format(units.value, figure, len(figure)), "format")
        print("\t".join(["cell", sid_sent, str(rdt), str(m1), str(m2), sid.value.decode(),
                         str(c_yy.value), figure.value.decode()]), flush=True)

    lib.tw_dev_release(dev)
    lib.tw_connection_close(connection)
    print(f"python_host: {len(warnings)} warning(s)", file=sys.stderr)


if __name__ == "__main__":
    main()
