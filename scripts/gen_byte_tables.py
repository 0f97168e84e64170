#!/usr/bin/env python3
"""Writes platform/kernel/byte_tables.inc: for each single-byte Windows code page that nls.cpp
converts byte for unit, the UTF-16 unit glibc's iconv gives for every byte alone (0xFFFF for a
byte iconv refuses), except for the bytes of WINDOWS_ADDITIONS: bytes the code page leaves
undefined that Windows' conversion nevertheless maps, each to the control character of the same
value. The table spares a process the loading of iconv's converter modules; the test
CodePages.SingleBytePagesConvertEveryByteAsTheConverter holds it to iconv byte for byte and to
Windows for the additions.

  scripts/gen_byte_tables.py > platform/kernel/byte_tables.inc
"""
import ctypes
import ctypes.util

PAGES = [(874, "CP874"), (1250, "CP1250"), (1251, "CP1251"), (1252, "CP1252"),
         (1253, "CP1253"), (1254, "CP1254"), (1256, "CP1256"), (1257, "CP1257")]

# MultiByteToWideChar gives U+0081, U+008D, U+008F, U+0090 and U+009D for these bytes of 1252,
# and WideCharToMultiByte the bytes back, where iconv refuses them.
WINDOWS_ADDITIONS = {1252: [0x81, 0x8D, 0x8F, 0x90, 0x9D]}

libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.iconv_open.restype = ctypes.c_void_p
libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.iconv.restype = ctypes.c_size_t
libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                       ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
libc.iconv_close.argtypes = [ctypes.c_void_p]


def units(name):
    cd = libc.iconv_open(b"UTF-16LE", name.encode())
    if cd in (None, ctypes.c_void_p(-1).value):
        raise SystemExit("iconv cannot convert " + name)
    table = []
    for b in range(256):
        inbuf = ctypes.create_string_buffer(bytes([b]), 1)
        outbuf = ctypes.create_string_buffer(8)
        src, dst = ctypes.c_char_p(ctypes.addressof(inbuf)), ctypes.c_char_p(ctypes.addressof(outbuf))
        left, room = ctypes.c_size_t(1), ctypes.c_size_t(8)
        r = libc.iconv(cd, ctypes.byref(src), ctypes.byref(left), ctypes.byref(dst), ctypes.byref(room))
        made = 8 - room.value
        if r == ctypes.c_size_t(-1).value or made != 2:
            table.append(0xFFFF)
        else:
            table.append(outbuf.raw[0] | outbuf.raw[1] << 8)
        libc.iconv(cd, None, None, None, None)
    libc.iconv_close(cd)
    return table


print("// Made by scripts/gen_byte_tables.py from glibc's iconv and Windows' additions; do not edit by hand.")
print("// { code page, the UTF-16 unit of each byte 0x00-0xFF, 0xFFFF for a byte iconv refuses }")
for cp, name in PAGES:
    t = units(name)
    for b in WINDOWS_ADDITIONS.get(cp, []):
        assert t[b] == 0xFFFF, (cp, b)
        t[b] = b
    print("{%d, {" % cp)
    for row in range(0, 256, 8):
        print("    " + ", ".join("0x%04X" % u for u in t[row:row + 8]) + ",")
    print("}},")
