"""An independent reader of .msg files: olefile reads the compound file, and this module reads
the message's property streams directly, without the project's own storage or messaging code.

decode(path) answers what the Trelvane module should report for the eleven property names:
the same text conversions (8-bit texts in the message's own code page), the same local times
(the offset in force now, as the module's time conversion applies it, in whole seconds), the attachments' long
file names joined by CR LF, and values too large for one fetch as the error 0x8007000E.
"""
import datetime
import struct
import time

import olefile

PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY, PT_APPTIME = 0x2, 0x3, 0x4, 0x5, 0x6, 0x7
PT_ERROR, PT_BOOLEAN, PT_I8 = 0xA, 0xB, 0x14
PT_STRING8, PT_UNICODE, PT_SYSTIME, PT_CLSID, PT_BINARY = 0x1E, 0x1F, 0x40, 0x48, 0x102
FIXED_TYPES = {PT_I2, PT_LONG, PT_R4, PT_DOUBLE, PT_CURRENCY, PT_APPTIME, PT_ERROR, PT_BOOLEAN, PT_I8, PT_SYSTIME, 0x1}

# Values whose stored bytes exceed this are not delivered by a single fetch.
SINGLE_FETCH_LIMIT = 32 * 1024
E_OUTOFMEMORY = 0x8007000E

NAMES = [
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
TEXT_NAMES = {"SENDER_NAME", "SENT_REPRESENTING_NAME", "DISPLAY_TO", "DISPLAY_CC", "SUBJECT", "BODY"}
TIME_NAMES = {"CREATION_TIME", "LAST_MODIFICATION_TIME", "CLIENT_SUBMIT_TIME", "MESSAGE_DELIVERY_TIME"}

# Windows ANSI code page of a locale's primary language.
_LANG_ACP = {}
for _cp, _langs in {
    1252: [0x03, 0x06, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10, 0x13, 0x14, 0x16, 0x1D, 0x21, 0x36, 0x38, 0x3E,
           0x41, 0x52, 0x56, 0x62, 0x2D, 0x03],
    1250: [0x05, 0x0E, 0x15, 0x18, 0x1A, 0x1B, 0x24, 0x1C],
    1251: [0x02, 0x19, 0x22, 0x23, 0x2F, 0x3F, 0x40, 0x44, 0x50, 0x6D, 0x85],
    1253: [0x08],
    1254: [0x1F, 0x2C, 0x43],
    1255: [0x0D],
    1256: [0x01, 0x20, 0x29, 0x8C],
    1257: [0x25, 0x26, 0x27],
    1258: [0x2A],
    874: [0x1E],
    932: [0x11],
    949: [0x12],
}.items():
    for _l in _langs:
        _LANG_ACP.setdefault(_l, _cp)

DBCS_OR_ANSI = {874, 932, 936, 949, 950} | set(range(1250, 1259))


def ansi_code_page_of_locale(lcid):
    lang = lcid & 0x3FF
    if lang == 0x04:  # Chinese: Traditional for Taiwan, Hong Kong and Macao, else Simplified
        sub = (lcid >> 10) & 0x3F
        return 950 if sub in (0x01, 0x03, 0x05) else 936
    return _LANG_ACP.get(lang, 0)


def message_code_page(props):
    cp = props.get((0x3FFD, PT_LONG))
    if cp:
        return cp
    cpid = props.get((0x3FDE, PT_LONG))
    if cpid:
        if cpid in (50220, 50221, 50222):
            return 932
        if cpid in DBCS_OR_ANSI:
            return cpid
    lcid = props.get((0x3FF1, PT_LONG))
    if lcid:
        acp = ansi_code_page_of_locale(lcid)
        if acp:
            return acp
    return 1252


def codec_of(cp):
    return {65001: "utf-8", 20127: "ascii", 28591: "latin-1", 1200: "utf-16-le", 50220: "iso2022_jp",
            51932: "euc_jp", 936: "gbk", 949: "cp949", 950: "cp950", 932: "cp932"}.get(cp, "cp%d" % cp)


def decode_8bit(data, cp):
    data = data.split(b"\0", 1)[0]
    try:
        return data.decode(codec_of(cp), errors="replace")
    except LookupError:
        return data.decode("cp1252", errors="replace")


def decode_unicode(data):
    if len(data) % 2:
        data = data[:-1]
    text = data.decode("utf-16-le", errors="surrogatepass")
    text = text.split("\0", 1)[0]
    # The module hands texts through the 8-bit layer, where an unpaired surrogate becomes U+FFFD.
    return text.encode("utf-16-le", errors="surrogatepass").decode("utf-16-le", errors="replace") \
        if _has_lone_surrogate(text) else text


def _has_lone_surrogate(text):
    try:
        text.encode("utf-16-le")
        return False
    except UnicodeEncodeError:
        return True


class Damaged(Exception):
    pass


class Storage:
    """One object of the message (the message itself, an attachment) and its properties."""

    def __init__(self, ole, prefix, header):
        self.ole = ole
        self.prefix = prefix
        self.entries = []  # (tag, flags, 8 value bytes) in stream order
        name = prefix + ["__properties_version1.0"]
        if not ole.exists("/".join(name)):
            raise Damaged("no property stream in /" + "/".join(prefix))
        data = ole.openstream(name).read()
        self.header = data[:header]
        body = data[header:]
        for off in range(0, len(body) - len(body) % 16, 16):
            tag, flags = struct.unpack_from("<II", body, off)
            self.entries.append((tag, flags, body[off + 8:off + 16]))

    def stream(self, tag):
        path = self.prefix + ["__substg1.0_%08X" % tag]
        if not self.ole.exists("/".join(path)):
            return None
        return self.ole.openstream(path).read()

    def fixed(self):
        out = {}
        for tag, _flags, value in self.entries:
            t = tag & 0xFFFF
            if t == PT_LONG:
                out[(tag >> 16, t)] = struct.unpack("<I", value[:4])[0]
        return out

    def first(self, prop_id):
        for tag, flags, value in self.entries:
            if tag >> 16 == prop_id:
                return tag, value
        return None


def filetime_to_local_text(ft):
    """The local time the module reports for a FILETIME; None when it reports the date 0.0."""
    if ft & (1 << 63):
        return None
    offset = time.localtime().tm_gmtoff
    local = ft + offset * 10_000_000
    if local < 0:
        return None
    micro = local // 10
    try:
        dt = datetime.datetime(1601, 1, 1) + datetime.timedelta(microseconds=micro)
    except OverflowError:
        return None
    if dt.year < 100 or dt.year > 9999:
        return None
    # The OLE Automation date conversion works in whole seconds: the milliseconds are dropped.
    return dt.strftime("%Y-%m-%dT%H:%M:%S.000")


def local_text_to_filetime(text):
    dt = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S")
    offset = time.localtime().tm_gmtoff
    delta = dt - datetime.datetime(1601, 1, 1)
    return (delta.days * 86400 + delta.seconds - offset) * 10_000_000


ZERO_DATE = "1899-12-30T00:00:00.000"


def decode(path, with_streams=False):
    """{"ok": bool, "reason": text, "values": {NAME: (vt, value) or None}, "codepage": int}, and
    with_streams, also "streams": {stream path: bytes} of every stream of the file."""
    try:
        ole = olefile.OleFileIO(path)
    except Exception as e:  # olefile cannot read it: not a compound file or badly damaged
        return {"ok": False, "reason": "olefile: %s" % e}
    try:
        result = _decode(ole)
        if with_streams:
            result["streams"] = _streams(ole)
        return result
    except Damaged as e:
        return {"ok": False, "reason": str(e)}
    except Exception as e:
        return {"ok": False, "reason": "olefile: %r" % e}
    finally:
        ole.close()


def _text_value(store, tag, value, cp):
    """(vt, value) for a text property as the property store delivers it."""
    t = tag & 0xFFFF
    data = store.stream(tag)
    if data is None:
        return ("UNKNOWN", None)
    if len(data) > SINGLE_FETCH_LIMIT:
        return ("VT_ERROR", "0x%08X" % E_OUTOFMEMORY)
    if t == PT_UNICODE:
        return ("VT_BSTR", decode_unicode(data))
    if t == PT_STRING8:
        return ("VT_BSTR", decode_8bit(data, cp))
    return ("UNKNOWN", None)


def _decode(ole):
    msg = Storage(ole, [], 32)
    cp = message_code_page(msg.fixed())
    values = {}
    for name, prop_id in NAMES:
        if name == "ATTACHMENTS":
            values[name] = ("VT_BSTR", "\r\n".join(_attachment_names(ole, cp)))
            continue
        found = msg.first(prop_id)
        if name == "BODY":
            # The body is read by a path of its own that asks for the Unicode text, whatever its size.
            body = None
            for tag, _flags, _value in msg.entries:
                if tag in (0x1000001F, 0x1000001E):
                    data = msg.stream(tag)
                    if data is not None:
                        body = ("VT_BSTR", decode_unicode(data) if tag & 0xFFFF == PT_UNICODE else decode_8bit(data, cp))
                    break
            values[name] = body
            continue
        if found is None:
            values[name] = None
            continue
        tag, value = found
        t = tag & 0xFFFF
        if name in TIME_NAMES and t == PT_SYSTIME:
            ft = struct.unpack("<Q", value)[0]
            local = filetime_to_local_text(ft)
            values[name] = ("VT_DATE", local if local else ZERO_DATE)
        elif t in (PT_STRING8, PT_UNICODE):
            values[name] = _text_value(msg, tag, value, cp)
        elif t == PT_LONG or t == PT_I2:
            values[name] = ("VT_I4", struct.unpack("<i" if t == PT_LONG else "<h", value[:4 if t == PT_LONG else 2])[0])
        elif t == PT_ERROR:
            values[name] = ("VT_ERROR", "0x%08X" % struct.unpack("<I", value[:4])[0])
        else:
            values[name] = ("UNKNOWN", None)
    return {"ok": True, "values": values, "codepage": cp, "header": msg.header, "entries": msg.entries}


def attachment_storages(ole):
    names = set()
    for entry in ole.listdir(streams=True, storages=True):
        if entry and entry[0].startswith("__attach_version1.0_#"):
            names.add(entry[0])
    return sorted(names, key=lambda n: int(n.split("#", 1)[1], 16))


def _attachment_names(ole, cp):
    out = []
    for storage in attachment_storages(ole):
        try:
            att = Storage(ole, [storage], 8)
        except Damaged:
            continue
        found = att.first(0x3707)
        if found is None:
            continue
        tag, _value = found
        t = tag & 0xFFFF
        data = att.stream(tag)
        if t == PT_UNICODE and data is not None and len(data) <= SINGLE_FETCH_LIMIT:
            out.append(decode_unicode(data))
        elif t == PT_STRING8 and data is not None and len(data) <= SINGLE_FETCH_LIMIT:
            out.append(decode_8bit(data, cp))
        else:
            out.append("")
    return out


def _streams(ole):
    # Walks olefile's directory tree once: looking each path up with openstream costs a scan of
    # its storage per stream, which is slow for messages with thousands of recipients.
    out = {}
    def walk(entry, prefix):
        for kid in entry.kids:
            name = prefix + kid.name
            if kid.entry_type == olefile.STGTY_STREAM:
                out[name] = ole._open(kid.isectStart, kid.size).read()
            elif kid.entry_type == olefile.STGTY_STORAGE:
                walk(kid, name + "/")
    walk(ole.root, "")
    return out
