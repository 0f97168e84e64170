#!/usr/bin/env python3
"""Prints the machine of a PE file and its exports as ORDINAL NAME lines, read from the file."""
import struct
import sys


def main(path):
    data = open(path, 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        sys.exit(f'{path}: not a PE file')
    machine, nsections = struct.unpack_from('<HH', data, pe + 4)
    opt_size = struct.unpack_from('<H', data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from('<H', data, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    export_rva = struct.unpack_from('<I', data, dirs)[0]
    sections = []
    for i in range(nsections):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from('<IIII', data, s + 8)
        sections.append((va, max(vsize, rawsize), raw))

    def off(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        sys.exit(f'{path}: address {rva:#x} outside the sections')

    def cstr(rva):
        o = off(rva)
        return data[o:data.index(b'\0', o)].decode('ascii')

    print({0x14C: 'i386', 0x8664: 'x86-64'}.get(machine, hex(machine)))
    if not export_rva:
        return
    e = off(export_rva)
    base, nfuncs, nnames, funcs, names, ordinals = struct.unpack_from('<IIIIII', data, e + 16)
    print('name', cstr(struct.unpack_from('<I', data, e + 12)[0]))
    for i in range(nnames):
        name = cstr(struct.unpack_from('<I', data, off(names) + 4 * i)[0])
        index = struct.unpack_from('<H', data, off(ordinals) + 2 * i)[0]
        print(base + index, name)
    print('functions', nfuncs)


main(sys.argv[1])
