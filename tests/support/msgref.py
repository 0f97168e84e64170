#!/usr/bin/python3
"""The reference reader of .msg files that the tests compare the project's readers against.

python3-olefile reads the compound file; this module reads the message's property streams,
value streams, attachments and code page itself, with none of the project's own storage or
messaging code. Every property stream entry is (tag, flags, 8 value bytes), after a header of
32 bytes for the message, 24 for an embedded message and 8 for an attachment or recipient.

What the tests need of it:
  host_values(path)   (Python, tests/corpus/check_corpus.py) the eleven values the module
                      reports to a host, as (vt, value), with the streams and the entries of the
                      property stream when asked
  values FILE...      (tests/plugin) the navigator's values, one line each (below)
  streams FILE...     (tests/plugin) every stream with size and digest, the header and entries of
                      the property stream
  props DIR           (tests/platform/mapi) every property of every .msg below DIR in its
                      canonical form, and the attachments' long names
  hashes DIR          (tests/platform/mapi) every stream of every .msg below DIR with its digest

values and streams print "FILE <hex of the path's UTF-8>" before each file's lines:
    TEXT <name> <hex> <exact> <bytes> <tag>  a text property: hex of its UTF-16LE units ("-" for
                                   none); exact is 1 when the decode is certain (Unicode text,
                                   or 8-bit text valid in a code page the message names); bytes
                                   is the size of its value stream; tag its stored tag
    TIME <name> <filetime> <date>  a time: the stored FILETIME and its local OLE date
    ATTACH <hex> <exact>           the attachments' long file names joined by CR LF
    STREAM <hexpath> <size> <sha256>
    HEADER <hex>                   the 32-byte header of the message's property stream
    PROP <tag> <flags> <hexvalue>  an entry of the message's property stream
    ERROR <text>                   the file could not be read
props prints "F <path>", then "P <tag> <canon>" per property of the message (tag as delivered
with MAPI_UNICODE, "-" for an empty canon) and "A <num> <canon of the long name>" per
attachment ("-": none, "=": not a text), or "X <path>" for a file it cannot read (an object
without its property stream included). The canonical
form of a value: fixed values their little-endian bytes (booleans one byte 00/01); texts the
UTF-8 bytes of the text up to its first NUL; binaries, GUIDs and unknown types the stored bytes;
multiple values the items joined by ","; values above 32768 stored bytes the error 0x8007000E,
missing value streams the error 0x8004010F; PT_OBJECT "". hashes prints "F <path>" and
"S <sha256> <stream path>" per stream, or "X <path>".

Texts as the platform delivers them: Unicode texts up to the first NUL unit, unpaired
surrogates as U+FFFD; 8-bit texts up to the first NUL byte, decoded with the message's code page
(PR_MESSAGE_CODEPAGE, else a Windows code page in PR_INTERNET_CPID, else the ANSI code page of
PR_MESSAGE_LOCALE_ID, else 1252), as Latin-1 where no converter knows the code page. Times as
local time with the offset in force now, in whole seconds.
"""
import datetime
import hashlib
import os
import struct
import sys
import time

import olefile

PT_NULL, PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY, PT_APPTIME = 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7
PT_ERROR, PT_BOOLEAN, PT_OBJECT, PT_I8 = 0xA, 0xB, 0xD, 0x14
PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_CLSID, PT_BINARY = 0x1E, 0x1F, 0x40, 0x48, 0x102
PT_MV_STRING8, PT_MV_UNICODE, PT_MV_BINARY = 0x101E, 0x101F, 0x1102
FIXED_SIZE = {PT_NULL: 8, PT_I2: 2, PT_LONG: 4, PT_R4: 4, PT_DOUBLE: 8, PT_CURRENCY: 8, PT_APPTIME: 8,
              PT_ERROR: 4, PT_BOOLEAN: 1, PT_I8: 8, PT_SYSTIME: 8}
MV_ITEM_SIZE = {0x1002: 2, 0x1003: 4, 0x1004: 4, 0x1005: 8, 0x1006: 8, 0x1007: 8, 0x1014: 8, 0x1040: 8, 0x1048: 16}

# Values whose stored bytes exceed this do not come with the object's properties.
SINGLE_FETCH_LIMIT = 32768
E_OUTOFMEMORY = 0x8007000E
MAPI_E_NOT_FOUND = 0x8004010F
MAPI_E_CORRUPT_DATA = 0x8004011B

PROPS = "__properties_version1.0"
ATTACH_PREFIX = "__attach_version1.0_#"
ZERO_DATE = "1899-12-30T00:00:00.000"

# The eleven names a host reads (ATTACHMENTS is the attachments' long names) and their ids.
HOST_NAMES = [
    ("ATTACHMENTS", None),
    ("SENDER_NAME", 0x0C1A),
    ("SENT_REPRESENTING_NAME", 0x0042),
    ("DISPLAY_TO", 0x0E04),
    ("DISPLAY_CC", 0x0E03),
    ("SUBJECT", 0x0037),
    ("BODY", 0x1000),
    ("CREATION_TIME", 0x3007),
    ("LAST_MODIFICATION_TIME", 0x3008),
    ("CLIENT_SUBMIT_TIME", 0x0039),
    ("MESSAGE_DELIVERY_TIME", 0x0E06),
]
TEXT_NAMES = [n for n in HOST_NAMES[1:7]]
TIME_NAMES = [n for n in HOST_NAMES[7:]]

# ---- code pages ---------------------------------------------------------------------------------

_LANGUAGES = {
    1250: [0x05, 0x0E, 0x15, 0x18, 0x1B, 0x1C, 0x24],
    1251: [0x19, 0x22, 0x23, 0x02, 0x2F, 0x3F, 0x40, 0x44, 0x50, 0x28, 0x6D, 0x85],
    1252: [0x09, 0x07, 0x0C, 0x10, 0x13, 0x0A, 0x16, 0x1D, 0x14, 0x06, 0x0B, 0x0F, 0x03, 0x2D, 0x56, 0x36, 0x21,
           0x3E, 0x41, 0x38, 0x62, 0x3C, 0x6E, 0x52, 0x91, 0x83, 0x3B, 0x2E, 0x32, 0x34, 0x35, 0x6C, 0x87, 0x88,
           0x84, 0x6A, 0x70],
    1253: [0x08], 1255: [0x0D], 1256: [0x01, 0x29, 0x20, 0x8C, 0x92, 0x80], 1257: [0x25, 0x26, 0x27],
    1258: [0x2A], 874: [0x1E], 932: [0x11], 949: [0x12], 1254: [0x1F],
}
LANGUAGE_CODE_PAGES = {lang: cp for cp, langs in _LANGUAGES.items() for lang in langs}
WINDOWS_CODE_PAGES = {874, 932, 936, 949, 950} | set(range(1250, 1259))


def ansi_code_page_of_locale(lcid):
    """The Windows ANSI code page of a locale, 0 when it is not known."""
    primary, sub = lcid & 0x3FF, (lcid & 0xFFFF) >> 10
    if primary == 0x04:  # Chinese: PRC and Singapore simplified, the rest traditional
        return 936 if sub in (0, 2, 4) else 950
    if primary == 0x1A:  # Croatian, Serbian, Bosnian: the Cyrillic forms use 1251
        return 1251 if sub in (3, 7, 8, 10, 12) else 1250
    if primary in (0x2C, 0x43):  # Azerbaijani, Uzbek: Cyrillic forms 1251, Latin forms 1254
        return 1251 if sub == 2 else 1254
    return LANGUAGE_CODE_PAGES.get(primary, 0)


def message_code_page(entries):
    """(code page of the object's 8-bit texts, whether a property named it)."""
    def fixed(tag):
        for t, _flags, value in entries:
            if t == tag:
                return struct.unpack_from("<I", value)[0]
        return 0
    cp, cpid, lcid = fixed(0x3FFD0003), fixed(0x3FDE0003), fixed(0x3FF10003)
    if cp:
        return cp, True
    if 50220 <= cpid <= 50222:
        return 932, True
    if cpid in WINDOWS_CODE_PAGES:
        return cpid, True
    if lcid:
        acp = ansi_code_page_of_locale(lcid)
        return (acp, True) if acp else (1252, False)
    return 1252, True


def codec_of(cp):
    return {65001: "utf-8", 20127: "ascii", 28591: "latin-1", 1200: "utf-16-le", 50220: "iso2022_jp",
            51932: "euc_jp", 936: "gbk", 949: "cp949", 950: "cp950", 932: "cp932"}.get(cp, "cp%d" % cp)


def decode_8bit(data, cp):
    """(text up to the first NUL byte, True when every byte decoded cleanly)."""
    data = data.split(b"\0", 1)[0]
    try:
        codec = codec_of(cp)
        "".encode(codec)
    except LookupError:
        return data.decode("latin-1"), False
    try:
        return data.decode(codec), True
    except UnicodeDecodeError:
        return data.decode(codec, errors="replace"), False


def decode_unicode(data):
    """The text up to the first NUL unit; an odd last byte is dropped, unpaired surrogates
    become U+FFFD."""
    data = data[:len(data) & ~1]
    for i in range(0, len(data), 2):
        if data[i] == 0 and data[i + 1] == 0:
            data = data[:i]
            break
    return data.decode("utf-16-le", errors="replace")


def hex16(text):
    data = text.encode("utf-16-le", errors="surrogatepass")
    return data.hex() if data else "-"


# ---- times --------------------------------------------------------------------------------------

def local_time(ft):
    """The local time of a FILETIME as a datetime in whole seconds, None where an OLE date cannot
    hold it (the highest bit set, before year 100 or after 9999): the module reports 0.0 then."""
    if ft & (1 << 63):
        return None
    local = ft // 10_000_000 + time.localtime().tm_gmtoff
    if local < 0:
        return None
    try:
        dt = datetime.datetime(1601, 1, 1) + datetime.timedelta(seconds=local)
    except OverflowError:
        return None
    return dt if 100 <= dt.year <= 9999 else None


def ole_date(ft):
    dt = local_time(ft)
    if dt is None:
        return 0.0
    return (dt - datetime.datetime(1970, 1, 1)).total_seconds() / 86400.0 + 25569.0


def local_text(ft):
    dt = local_time(ft)
    return ZERO_DATE if dt is None else dt.strftime("%Y-%m-%dT%H:%M:%S.000")


# ---- the compound file --------------------------------------------------------------------------

class Msg:
    """A .msg file read through olefile: its streams by path, looked up without regard to case."""

    def __init__(self, path):
        self.ole = olefile.OleFileIO(path)
        self._entries = {}   # lower-case path tuple -> olefile directory entry
        self.paths = []      # stream paths ("a/b") in directory order
        self.storages = []   # names of the top-level storages

        def walk(entry, prefix):
            for kid in entry.kids:
                path = prefix + (kid.name,)
                self._entries[tuple(p.lower() for p in path)] = kid
                if kid.entry_type == olefile.STGTY_STREAM:
                    self.paths.append("/".join(path))
                elif kid.entry_type == olefile.STGTY_STORAGE:
                    if not prefix:
                        self.storages.append(kid.name)
                    walk(kid, path)
        walk(self.ole.root, ())

    def close(self):
        self.ole.close()

    def _entry(self, parts):
        return self._entries.get(tuple(p.lower() for p in parts))

    def size(self, parts):
        """Size of the stream at these path parts, None when there is none."""
        e = self._entry(parts)
        return e.size if e is not None and e.entry_type == olefile.STGTY_STREAM else None

    def read(self, parts):
        e = self._entry(parts)
        if e is None or e.entry_type != olefile.STGTY_STREAM:
            return None
        return self.ole._open(e.isectStart, e.size).read()

    def streams(self):
        """{stream path: bytes} of every stream of the file."""
        return {p: self.read(p.split("/")) for p in self.paths}

    def property_stream(self, storage=()):
        return self.read(list(storage) + [PROPS])

    def entries(self, storage=(), header=32):
        """The object's property entries in stream order, None when it has no property stream."""
        data = self.property_stream(storage)
        if data is None:
            return None
        return [(struct.unpack_from("<I", data, off)[0], struct.unpack_from("<I", data, off + 4)[0],
                 data[off + 8:off + 16]) for off in range(header, len(data) - 15, 16)]

    def value(self, storage, tag, index=None):
        name = "__substg1.0_%08X" % tag + ("" if index is None else "-%08X" % index)
        return list(storage) + [name]

    def attachments(self):
        """[(number, storage name)] of the attachment storages in number order: top-level storages
        named __attach_version1.0_# and eight hex digits."""
        found = []
        for name in self.storages:
            digits = name[len(ATTACH_PREFIX):]
            if name[:len(ATTACH_PREFIX)].lower() == ATTACH_PREFIX.lower() and len(digits) == 8 and \
                    all(c in "0123456789abcdefABCDEF" for c in digits):
                found.append((int(digits, 16), name))
        return sorted(found)


def first(entries, prop_id):
    for tag, flags, value in entries or []:
        if tag >> 16 == prop_id:
            return tag, flags, value
    return None


def text_of(msg, storage, tag, cp):
    """(text, exact, stored bytes) of a text property; None when its value stream is missing."""
    data = msg.read(msg.value(storage, tag))
    if data is None:
        return None
    if tag & 0xFFFF == PT_UNICODE:
        return decode_unicode(data), True, len(data)
    text, clean = decode_8bit(data, cp[0])
    return text, clean and (cp[1] or data.split(b"\0", 1)[0].isascii()), len(data)


# ---- what the module reports to a host (tests/corpus) -------------------------------------------

def host_values(path, with_streams=False):
    """{"ok": bool, "reason": text, "values": {NAME: (vt, value) or None}, "codepage": int,
    "header": bytes, "entries": [...]}, with "streams": {path: bytes} when asked. (vt, value) is
    ("UNKNOWN", None) for a value this reader does not model."""
    try:
        msg = Msg(path)
    except Exception as e:  # not a compound file, or damaged beyond olefile's reach
        return {"ok": False, "reason": "olefile: %s" % e}
    try:
        entries = msg.entries()
        if entries is None:
            return {"ok": False, "reason": "no property stream in /"}
        cp = message_code_page(entries)
        values = {}
        for name, prop_id in HOST_NAMES:
            if name == "ATTACHMENTS":
                values[name] = ("VT_BSTR", "\r\n".join(_host_attachment_names(msg, cp)))
            elif name == "BODY":
                values[name] = _host_body(msg, entries, cp)
            else:
                values[name] = _host_value(msg, name, first(entries, prop_id), cp)
        result = {"ok": True, "values": values, "codepage": cp[0], "header": msg.property_stream()[:32],
                  "entries": entries}
        if with_streams:
            result["streams"] = msg.streams()
        return result
    except Exception as e:
        return {"ok": False, "reason": "olefile: %r" % e}
    finally:
        msg.close()


def _host_value(msg, name, found, cp):
    if found is None:
        return None
    tag, _flags, value = found
    t = tag & 0xFFFF
    if (name, tag >> 16) in TIME_NAMES and t == PT_SYSTIME:
        return "VT_DATE", local_text(struct.unpack("<Q", value)[0])
    if t in (PT_STRING8, PT_UNICODE):
        size = msg.size(msg.value([], tag))
        if size is None:
            return "UNKNOWN", None
        if size > SINGLE_FETCH_LIMIT:
            return "VT_ERROR", "0x%08X" % E_OUTOFMEMORY
        return "VT_BSTR", text_of(msg, [], tag, cp)[0]
    if t in (PT_LONG, PT_I2):
        return "VT_I4", struct.unpack_from("<i" if t == PT_LONG else "<h", value)[0]
    if t == PT_ERROR:
        return "VT_ERROR", "0x%08X" % struct.unpack_from("<I", value)[0]
    return "UNKNOWN", None


def _host_body(msg, entries, cp):
    # The body is read by a path of its own that asks for the text whatever its size.
    for tag, _flags, _value in entries:
        if tag in (0x1000001F, 0x1000001E):
            got = text_of(msg, [], tag, cp)
            return None if got is None else ("VT_BSTR", got[0])
    return None


def _host_attachment_names(msg, cp):
    out = []
    for _num, storage in msg.attachments():
        found = first(msg.entries([storage], 8), 0x3707)
        if found is None:
            continue
        tag = found[0]
        size = msg.size(msg.value([storage], tag))
        if tag & 0xFFFF in (PT_STRING8, PT_UNICODE) and size is not None and size <= SINGLE_FETCH_LIMIT:
            out.append(text_of(msg, [storage], tag, cp)[0])
        else:
            out.append("")
    return out


# ---- the navigator's values and streams (tests/plugin) -------------------------------------------

def print_values(path):
    msg = Msg(path)
    try:
        entries = msg.entries() or []
        cp = message_code_page(entries)
        for name, prop_id in TEXT_NAMES:
            found = first(entries, prop_id)
            if found is None or found[0] & 0xFFFF not in (PT_STRING8, PT_UNICODE):
                continue
            got = text_of(msg, [], found[0], cp) or ("", True, 0)
            print("TEXT %s %s %d %d %d" % (name, hex16(got[0]), 1 if got[1] else 0, got[2], found[0]))
        for name, prop_id in TIME_NAMES:
            found = first(entries, prop_id)
            if found is not None and found[0] & 0xFFFF == PT_SYSTIME:
                ft = struct.unpack("<Q", found[2])[0]
                print("TIME %s %d %.12f" % (name, ft, ole_date(ft)))
        names, exact = [], True
        for _num, storage in msg.attachments():
            found = first(msg.entries([storage], 8), 0x3707)
            if found is None:
                continue
            got = text_of(msg, [storage], found[0], cp) if found[0] & 0xFFFF in (PT_STRING8, PT_UNICODE) else None
            if found[0] & 0xFFFF in (PT_STRING8, PT_UNICODE) and got is None:
                got = ("", True, 0)
            names.append(got[0] if got else "")
            exact = exact and (got is None or got[1])
        print("ATTACH %s %d" % (hex16("\r\n".join(names)), 1 if exact else 0))
    finally:
        msg.close()


def print_streams(path):
    msg = Msg(path)
    try:
        for p in sorted(msg.paths):
            data = msg.read(p.split("/"))
            print("STREAM %s %d %s" % (p.encode("utf-8").hex(), len(data), hashlib.sha256(data).hexdigest()))
        props = msg.property_stream()
        if props is not None:
            print("HEADER %s" % props[:32].hex())
        for tag, flags, value in msg.entries() or []:
            print("PROP %08X %08X %s" % (tag, flags, value.hex()))
    finally:
        msg.close()


# ---- every property in canonical form (tests/platform/mapi) --------------------------------------

def canon(msg, storage, tag, value, cp):
    """(tag as delivered with MAPI_UNICODE, canonical hex of the value)."""
    typ, pid = tag & 0xFFFF, tag >> 16
    error = lambda code: ((pid << 16) | PT_ERROR, struct.pack("<I", code).hex())
    if typ == PT_NULL or typ == PT_OBJECT:
        return tag, ""
    if typ == PT_BOOLEAN:
        return tag, "01" if value[0] else "00"
    if typ in FIXED_SIZE:
        return tag, value[:FIXED_SIZE[typ]].hex()
    if typ in (PT_MV_STRING8, PT_MV_UNICODE, PT_MV_BINARY):
        lengths = msg.size(msg.value(storage, tag))
        if lengths is None:
            return error(MAPI_E_NOT_FOUND)
        items = [msg.read(msg.value(storage, tag, i)) or b"" for i in range(lengths // (8 if typ == PT_MV_BINARY else 4))]
        if lengths + sum(len(x) for x in items) > SINGLE_FETCH_LIMIT:
            return error(E_OUTOFMEMORY)
        if typ == PT_MV_BINARY:
            return tag, ",".join(x.hex() for x in items)
        text = (lambda x: decode_8bit(x, cp[0])[0]) if typ == PT_MV_STRING8 else decode_unicode
        return (pid << 16) | PT_MV_UNICODE, ",".join(text(x).encode("utf-8").hex() for x in items)
    size = msg.size(msg.value(storage, tag))
    if size is None:
        return error(MAPI_E_NOT_FOUND)
    if size > SINGLE_FETCH_LIMIT:
        return error(E_OUTOFMEMORY)
    data = msg.read(msg.value(storage, tag))
    if typ == PT_STRING8:
        return (pid << 16) | PT_UNICODE, decode_8bit(data, cp[0])[0].encode("utf-8").hex()
    if typ == PT_UNICODE:
        return tag, decode_unicode(data).encode("utf-8").hex()
    if typ in MV_ITEM_SIZE:
        n = MV_ITEM_SIZE[typ]
        return tag, ",".join(data[i:i + n].hex() for i in range(0, len(data) - n + 1, n))
    if typ == PT_CLSID and len(data) < 16:
        return error(MAPI_E_CORRUPT_DATA)
    return tag, (data[:16] if typ == PT_CLSID else data).hex()


def messages_below(top):
    for folder, _dirs, files in sorted(os.walk(top)):
        for f in sorted(files):
            if f.lower().endswith(".msg"):
                yield os.path.join(folder, f)


def print_props(top):
    for path in messages_below(top):
        try:
            msg = Msg(path)
            try:
                entries = msg.entries()
                cp = message_code_page(entries)
                props = [canon(msg, [], tag, value, cp) for tag, _flags, value in entries]
                attachments = []
                for num, storage in msg.attachments():
                    att_entries = msg.entries([storage], 8)
                    if att_entries is None:  # damaged beyond what this reader follows
                        raise ValueError("attachment %d has no property stream" % num)
                    found = first(att_entries, 0x3707)
                    long_name = None
                    if found is not None:
                        t, c = canon(msg, [storage], found[0], found[2], cp)
                        long_name = c if t & 0xFFFF == PT_UNICODE else ""
                    attachments.append((num, long_name))
            finally:
                msg.close()
        except Exception:
            print("X %s" % path)
            continue
        print("F %s" % path)
        for t, c in props:
            print("P %08X %s" % (t, c or "-"))
        for num, name in attachments:
            print("A %d %s" % (num, "-" if name is None else (name or "=")))


def print_hashes(top):
    for path in messages_below(top):
        try:
            msg = Msg(path)
            try:
                lines = ["S %s %s" % (hashlib.sha256(data).hexdigest(), p) for p, data in msg.streams().items()]
            finally:
                msg.close()
        except Exception:
            print("X %s" % path)
            continue
        print("F %s" % path)
        for line in lines:
            print(line)


def main():
    per_file = {"values": print_values, "streams": print_streams}
    per_folder = {"props": print_props, "hashes": print_hashes}
    if len(sys.argv) < 3 or sys.argv[1] not in per_file and (sys.argv[1] not in per_folder or len(sys.argv) != 3):
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] in per_folder:
        per_folder[sys.argv[1]](sys.argv[2])
        return 0
    for path in sys.argv[2:]:
        print("FILE %s" % path.encode("utf-8").hex())
        sys.stdout.flush()
        try:
            per_file[sys.argv[1]](path)
        except Exception as exc:  # a damaged file: tell the caller, never a trace
            print("ERROR %s" % str(exc).replace("\n", " "))
    return 0


if __name__ == "__main__":
    sys.exit(main())
