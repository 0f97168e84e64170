#!/usr/bin/python3
"""Independent decode of a .msg file's properties, for the message layer's tests.

Reads the compound file with olefile (not with our storage layer) and prints, as JSON, one
object per property of the chosen object in property-stream order:
    {"tag": <tag as delivered with MAPI_UNICODE>, "canon": "<canonical hex>"}
The canonical form is what tests/mapi computes from the SPropValue it got:
  fixed values: their little-endian bytes (booleans one byte 00/01);
  texts: the UTF-8 bytes of the text up to its first NUL (8-bit texts decoded with the
         message's code page);
  binaries, GUIDs and unknown types: the stored bytes;
  multi-values: the items joined by ",";
  values above 32768 stored bytes: PT_ERROR 0x8007000E; missing value streams: PT_ERROR
  0x8004010F; PT_OBJECT: "".

usage: msg_dump.py FILE [props|attachments|stream NAME|streams]
       msg_dump.py --corpus DIR      every .msg below DIR, in a line format:
         "F <path>", then "P <tag> <canon>" per property and "A <num> <long name canon or ->"
         per attachment; "X <path>" for a file olefile cannot read
       msg_dump.py --streams DIR     every .msg below DIR: "F <path>", then "S <sha256> <path>"
  attachments: one line per attachment storage in number order: {"num": N, "long": "<hex>"}
  stream NAME: the hex of one stream (path parts separated by "/")
  streams: every stream as {"path": "...", "sha": "<sha256>"}
"""
import hashlib
import json
import struct
import sys

import olefile

LIMIT = 32768
FIXED = {0x0001: 8, 0x0002: 2, 0x0003: 4, 0x0004: 4, 0x0005: 8, 0x0006: 8, 0x0007: 8, 0x000A: 4,
         0x000B: 1, 0x0014: 8, 0x0040: 8}
MV_ELEM = {0x1002: 2, 0x1003: 4, 0x1004: 4, 0x1005: 8, 0x1006: 8, 0x1007: 8, 0x1014: 8, 0x1040: 8, 0x1048: 16}

CYRILLIC_LANGS = {0x19, 0x22, 0x23, 0x02, 0x2F, 0x3F, 0x40, 0x44, 0x50, 0x28, 0x6D, 0x85}
CE_LANGS = {0x05, 0x0E, 0x15, 0x18, 0x1B, 0x1C, 0x24}
WESTERN_LANGS = {0x09, 0x07, 0x0C, 0x10, 0x13, 0x0A, 0x16, 0x1D, 0x14, 0x06, 0x0B, 0x0F, 0x03, 0x2D, 0x56,
                 0x36, 0x21, 0x3E, 0x41, 0x38, 0x62, 0x3C, 0x6E, 0x52, 0x91, 0x83, 0x3B, 0x2E, 0x32, 0x34,
                 0x35, 0x6C, 0x87, 0x88, 0x84, 0x6A, 0x70}


def locale_cp(lcid):
    primary, sub = lcid & 0x3FF, (lcid & 0xFFFF) >> 10
    if primary == 0x11: return 932
    if primary == 0x12: return 949
    if primary == 0x1E: return 874
    if primary == 0x04: return 936 if sub in (0, 2, 4) else 950
    if primary in CE_LANGS: return 1250
    if primary == 0x1A: return 1251 if sub in (3, 7, 8, 10, 12) else 1250
    if primary in CYRILLIC_LANGS: return 1251
    if primary == 0x08: return 1253
    if primary == 0x1F: return 1254
    if primary in (0x2C, 0x43): return 1251 if sub == 2 else 1254
    if primary == 0x0D: return 1255
    if primary in (0x01, 0x29, 0x20, 0x8C, 0x92, 0x80): return 1256
    if primary in (0x25, 0x26, 0x27): return 1257
    if primary == 0x2A: return 1258
    if primary in WESTERN_LANGS: return 1252
    return 0


def message_cp(entries):
    def fixed(tag):
        for t, _, val in entries:
            if t == tag:
                return struct.unpack('<I', val[:4])[0]
        return 0
    cp, icp, lcid = fixed(0x3FFD0003), fixed(0x3FDE0003), fixed(0x3FF10003)
    if cp:
        return cp
    if 50220 <= icp <= 50222:
        return 932
    if icp in (874, 932, 936, 949, 950) or 1250 <= icp <= 1258:
        return icp
    if lcid and locale_cp(lcid):
        return locale_cp(lcid)
    return 1252


def read_entries(ole, base, header):
    data = ole.openstream(base + ['__properties_version1.0']).read()
    out = []
    off = header
    while off + 16 <= len(data):
        tag, flags = struct.unpack('<II', data[off:off + 8])
        out.append((tag, flags, data[off + 8:off + 16]))
        off += 16
    return out


def stream(ole, path):
    if not ole.exists('/'.join(path)) or ole.get_type('/'.join(path)) != olefile.STGTY_STREAM:
        return None
    return ole.openstream(path).read()


def size_of(ole, path):
    p = '/'.join(path)
    if not ole.exists(p):
        return None
    return ole.get_size(p)


def cut8(b):
    i = b.find(b'\0')
    return b if i < 0 else b[:i]


def cut16(b):
    for i in range(0, len(b) - 1, 2):
        if b[i] == 0 and b[i + 1] == 0:
            return b[:i]
    return b[:len(b) & ~1]


def text8(b, cp):
    try:
        return cut8(b).decode('cp%d' % cp if cp not in (65001, 20127) else ('utf-8' if cp == 65001 else 'ascii'),
                              errors='replace')
    except LookupError:
        return cut8(b).decode('latin-1')


def text16(b):
    return cut16(b).decode('utf-16-le', errors='replace')


def canon(ole, base, tag, val, cp):
    typ = tag & 0xFFFF
    pid = tag >> 16
    name = '__substg1.0_%08X' % tag
    err = lambda code: ((pid << 16) | 0x000A, struct.pack('<I', code).hex())
    if typ == 0x0001:
        return tag, ''
    if typ in FIXED:
        if typ == 0x000B:
            return tag, '01' if val[0] else '00'
        return tag, val[:FIXED[typ]].hex()
    if typ == 0x000D:
        return tag, ''
    if typ in (0x101E, 0x101F, 0x1102):
        lens = size_of(ole, base + [name])
        if lens is None:
            return err(0x8004010F)
        count = lens // (8 if typ == 0x1102 else 4)
        total = lens
        items = []
        for i in range(count):
            s = stream(ole, base + ['%s-%08X' % (name, i)])
            s = s or b''
            total += len(s)
            items.append(s)
        if total > LIMIT:
            return err(0x8007000E)
        if typ == 0x1102:
            return tag, ','.join(x.hex() for x in items)
        dec = (lambda x: text8(x, cp)) if typ == 0x101E else text16
        return (pid << 16) | 0x101F, ','.join(dec(x).encode('utf-8').hex() for x in items)
    size = size_of(ole, base + [name])
    if size is None:
        return err(0x8004010F)
    if size > LIMIT:
        return err(0x8007000E)
    data = stream(ole, base + [name]) or b''
    if typ == 0x001E:
        return (pid << 16) | 0x001F, text8(data, cp).encode('utf-8').hex()
    if typ == 0x001F:
        return tag, text16(data).encode('utf-8').hex()
    if typ in MV_ELEM:
        n = MV_ELEM[typ]
        return tag, ','.join(data[i:i + n].hex() for i in range(0, len(data) - n + 1, n))
    if typ == 0x0048 and len(data) < 16:
        return err(0x8004011B)
    return tag, (data[:16] if typ == 0x0048 else data).hex()


def props_lines(ole):
    entries = read_entries(ole, [], 32)
    cp = message_cp(entries)
    out = []
    for tag, _, val in entries:
        t, c = canon(ole, [], tag, val, cp)
        out.append((t, c))
    return out, cp


def attachment_lines(ole, cp):
    atts = sorted({e[0] for e in ole.listdir(streams=True, storages=True)
                   if e[0].startswith('__attach_version1.0_#') and len(e[0]) == 29})
    out = []
    for a in atts:
        num = int(a[-8:], 16)
        long_name = None
        for tag, _, val in read_entries(ole, [a], 8):
            if tag >> 16 == 0x3707:
                t, c = canon(ole, [a], tag, val, cp)
                long_name = c if (t & 0xFFFF) == 0x001F else ''
                break
        out.append((num, long_name))
    return out


def walk(top):
    import os
    for dirpath, _, files in sorted(os.walk(top)):
        for f in sorted(files):
            if f.lower().endswith('.msg'):
                yield os.path.join(dirpath, f)


def main():
    if sys.argv[1] == '--corpus':
        for path in walk(sys.argv[2]):
            try:
                ole = olefile.OleFileIO(path)
                props, cp = props_lines(ole)
                atts = attachment_lines(ole, cp)
            except Exception:
                print('X %s' % path)
                continue
            print('F %s' % path)
            for t, c in props:
                print('P %08X %s' % (t, c if c else '-'))
            for num, name in atts:
                print('A %d %s' % (num, '-' if name is None else (name if name else '=')))
        return
    if sys.argv[1] == '--streams':
        for path in walk(sys.argv[2]):
            try:
                ole = olefile.OleFileIO(path)
                lines = ['S %s %s' % (hashlib.sha256(ole.openstream(e).read()).hexdigest(), '/'.join(e))
                         for e in ole.listdir(streams=True, storages=False)]
            except Exception:
                print('X %s' % path)
                continue
            print('F %s' % path)
            for line in lines:
                print(line)
        return
    path = sys.argv[1]
    what = sys.argv[2] if len(sys.argv) > 2 else 'props'
    ole = olefile.OleFileIO(path)
    if what == 'props':
        entries = read_entries(ole, [], 32)
        cp = message_cp(entries)
        for tag, _, val in entries:
            t, c = canon(ole, [], tag, val, cp)
            print(json.dumps({'tag': t, 'canon': c}))
    elif what == 'attachments':
        entries = read_entries(ole, [], 32)
        cp = message_cp(entries)
        atts = sorted({e[0] for e in ole.listdir(streams=True, storages=True)
                       if e[0].startswith('__attach_version1.0_#') and len(e[0]) == 29})
        for a in atts:
            num = int(a[-8:], 16)
            long_name = None
            for tag, _, val in read_entries(ole, [a], 8):
                if tag >> 16 == 0x3707:
                    t, c = canon(ole, [a], tag, val, cp)
                    long_name = c if (t & 0xFFFF) == 0x001F else ''
                    break
            print(json.dumps({'num': num, 'long': long_name}))
    elif what == 'stream':
        print(ole.openstream(sys.argv[3].split('/')).read().hex())
    elif what == 'streams':
        for e in ole.listdir(streams=True, storages=False):
            print(json.dumps({'path': '/'.join(e), 'sha': hashlib.sha256(ole.openstream(e).read()).hexdigest()}))


if __name__ == '__main__':
    main()
