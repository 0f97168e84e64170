#!/usr/bin/python3
"""Independent decoder of .msg files for the navigator's end-to-end tests.

Reads the compound file with olefile (not with the product's platform layer) and prints, one per
line, what the navigator is expected to deliver, so the C++ tests can compare.

    msg_decode.py values FILE...   the eleven host-visible values
    msg_decode.py streams FILE...  every stream with its size and digest, and the entries of the
                                   top-level property stream

Each file's lines follow a line "FILE <hex of the path as given, UTF-8>".

Output lines (fields separated by one blank; texts as hex of their UTF-16LE bytes, "-" for empty):
    TEXT  <name> <hex> <exact> <bytes> <tag>
                                   text property; exact is 1 when the decode is certain (Unicode
                                   text, or 8-bit text valid in its code page); bytes is the size
                                   of its stream; tag is its stored tag
    TIME  <name> <filetime> <date> time property: the raw FILETIME and the local OLE date (TZ),
                                   whole seconds
    ATTACH <hex> <exact>           the attachment long file names joined by CR LF
    STREAM <hexpath> <size> <sha256>
    HEADER <hex>                   the 32-byte header of the top-level property stream
    PROP  <tag> <flags> <hexvalue> entry of the top-level __properties_version1.0
    ERROR <text>                   the file could not be decoded
Stored 8-bit texts are decoded with the message's code page (PR_MESSAGE_CODEPAGE, else a Windows
code page in PR_INTERNET_CPID, else the ANSI code page of PR_MESSAGE_LOCALE_ID, else 1252): the
platform hands them to the plug-in in the process's ANSI code page, which round-trips them.
"""
import hashlib
import os
import struct
import sys
import time

import olefile

TEXT_ROWS = [
    ("SENDER_NAME", 0x0C1A),
    ("SENT_REPRESENTING_NAME", 0x0042),
    ("DISPLAY_TO", 0x0E04),
    ("DISPLAY_CC", 0x0E03),
    ("SUBJECT", 0x0037),
    ("BODY", 0x1000),
]
TIME_ROWS = [
    ("CREATION_TIME", 0x3007),
    ("LAST_MODIFICATION_TIME", 0x3008),
    ("CLIENT_SUBMIT_TIME", 0x0039),
    ("MESSAGE_DELIVERY_TIME", 0x0E06),
]


# ANSI code page of a language (primary language id), or of a language and sublanguage.
LANGUAGE_CODE_PAGES = {
    0x01: 1256, 0x02: 1251, 0x05: 1250, 0x08: 1253, 0x0D: 1255, 0x0E: 1250, 0x11: 932,
    0x12: 949, 0x15: 1250, 0x18: 1250, 0x19: 1251, 0x1B: 1250, 0x1C: 1250, 0x1E: 874,
    0x1F: 1254, 0x20: 1256, 0x22: 1251, 0x23: 1251, 0x24: 1250, 0x25: 1257, 0x26: 1257,
    0x27: 1257, 0x29: 1256, 0x2A: 1258, 0x2F: 1251, 0x3F: 1251, 0x44: 1251, 0x50: 1251,
    0x07: 1252, 0x09: 1252, 0x0A: 1252, 0x0C: 1252, 0x10: 1252, 0x13: 1252, 0x14: 1252,
    0x16: 1252, 0x1D: 1252, 0x06: 1252, 0x0B: 1252, 0x03: 1252, 0x2D: 1252, 0x0F: 1252,
}
CHINESE_CODE_PAGES = {0x01: 950, 0x02: 936, 0x03: 950, 0x04: 936, 0x05: 950}
MESSAGE_CODE_PAGES = {874, 932, 936, 949, 950} | set(range(1250, 1259))


def message_code_page(entries):
    """The code page of the message's stored 8-bit texts: (codepage, certain)."""
    values = {}
    for tag, _flags, value in entries:
        if tag in (0x3FFD0003, 0x3FDE0003, 0x3FF10003):
            values[tag] = struct.unpack_from("<I", value)[0]
    if values.get(0x3FFD0003):
        return values[0x3FFD0003], True
    cpid = values.get(0x3FDE0003, 0)
    if cpid in (50220, 50221, 50222):
        return 932, True
    if cpid in MESSAGE_CODE_PAGES:
        return cpid, True
    lcid = values.get(0x3FF10003, 0)
    if lcid:
        language, sublanguage = lcid & 0x3FF, (lcid >> 10) & 0x3F
        if language == 0x04:
            cp = CHINESE_CODE_PAGES.get(sublanguage)
        elif language == 0x1A:
            cp = 1250 if sublanguage in (0x01, 0x02, 0x04, 0x06) else 1251
        else:
            cp = LANGUAGE_CODE_PAGES.get(language)
        if cp:
            return cp, True
        return 1252, False
    return 1252, True


def hex16(text):
    data = text.encode("utf-16-le")
    return data.hex() if data else "-"


def prop_entries(ole, storage, header):
    """Property stream entries of a storage: list of (tag, flags, 8 value bytes) in file order."""
    name = storage + ["__properties_version1.0"]
    if not ole.exists("/".join(name)):
        return []
    data = ole.openstream(name).read()
    out = []
    for off in range(header, len(data) - 15, 16):
        tag, flags = struct.unpack_from("<II", data, off)
        out.append((tag, flags, data[off + 8:off + 16]))
    return out


def read_text(ole, storage, entries, prop_id, codepage):
    """First text property with this id, as the platform would deliver it: (text, exact, stored
    byte count) or None."""
    for tag, _flags, _value in entries:
        if tag >> 16 != prop_id:
            continue
        ptype = tag & 0xFFFF
        if ptype not in (0x001E, 0x001F):
            return None
        path = "/".join(storage + ["__substg1.0_%08X" % tag])
        if not ole.exists(path):
            return ("", True, 0)
        raw = ole.openstream(path).read()
        size = len(raw)
        if ptype == 0x001F:
            if len(raw) % 2:
                raw = raw[:-1]
            text = raw.decode("utf-16-le", errors="replace")
            return (text.split("\0", 1)[0], True, size)
        raw = raw.split(b"\0", 1)[0]
        codec = "cp%d" % codepage[0]
        try:
            return (raw.decode(codec), codepage[1] or raw.isascii(), size)
        except UnicodeDecodeError:
            return (raw.decode(codec, errors="replace"), False, size)
    return None


def filetime_to_local_date(ft):
    """The host's date of a stored time: local time, whole seconds (dates keep no milliseconds);
    0.0 when the time cannot be converted (highest bit set, or a year past 9999)."""
    if ft & (1 << 63):
        return 0.0
    seconds = ft // 10000000 - 11644473600 - time.timezone  # the test zone has no daylight saving
    if seconds >= 253402300800:  # 1 January 10000
        return 0.0
    return seconds / 86400.0 + 25569.0


def attachment_storages(ole):
    found = []
    for entry in ole.listdir(streams=False, storages=True):
        if len(entry) == 1 and entry[0].startswith("__attach_version1.0_#"):
            try:
                found.append((int(entry[0][21:], 16), entry[0]))
            except ValueError:
                continue
    return [name for _num, name in sorted(found)]


def tag_of(entries, prop_id):
    for tag, _flags, _value in entries:
        if tag >> 16 == prop_id:
            return tag
    return 0


def values(path):
    ole = olefile.OleFileIO(path)
    entries = prop_entries(ole, [], 32)
    codec = message_code_page(entries)
    for name, prop_id in TEXT_ROWS:
        got = read_text(ole, [], entries, prop_id, codec)
        if got is not None:
            print("TEXT %s %s %d %d %d" % (name, hex16(got[0]), 1 if got[1] else 0, got[2], tag_of(entries, prop_id)))
    for name, prop_id in TIME_ROWS:
        for tag, _flags, value in entries:
            if tag >> 16 == prop_id:
                if tag & 0xFFFF == 0x0040:
                    ft = struct.unpack("<Q", value)[0]
                    print("TIME %s %d %.12f" % (name, ft, filetime_to_local_date(ft)))
                break
    names = []
    exact = True
    for storage in attachment_storages(ole):
        att_entries = prop_entries(ole, [storage], 8)
        for tag, _flags, _value in att_entries:
            if tag >> 16 == 0x3707:
                got = read_text(ole, [storage], att_entries, 0x3707, codec)
                if got is None:
                    names.append("")
                else:
                    names.append(got[0])
                    exact = exact and got[1]
                break
    print("ATTACH %s %d" % (hex16("\r\n".join(names)), 1 if exact else 0))


def streams(path):
    ole = olefile.OleFileIO(path)
    for entry in sorted(ole.listdir(streams=True, storages=False)):
        data = ole.openstream(entry).read()
        print("STREAM %s %d %s" % ("/".join(entry).encode("utf-8").hex(), len(data),
                                   hashlib.sha256(data).hexdigest()))
    if ole.exists("__properties_version1.0"):
        print("HEADER %s" % ole.openstream("__properties_version1.0").read()[:32].hex())
    for tag, flags, value in prop_entries(ole, [], 32):
        print("PROP %08X %08X %s" % (tag, flags, value.hex()))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("values", "streams"):
        sys.stderr.write(__doc__)
        return 2
    decode = values if sys.argv[1] == "values" else streams
    for path in sys.argv[2:]:
        print("FILE %s" % path.encode("utf-8").hex())
        try:
            decode(path)
        except Exception as exc:  # damaged files: tell the caller, never a trace
            print("ERROR %s" % str(exc).replace("\n", " "))
    return 0


if __name__ == "__main__":
    sys.exit(main())
