#!/usr/bin/env python3
"""Prints every stream of compound files as python3-olefile reads them.

For each file named on the command line: a line "== <file>", then "OPENERROR" when olefile cannot
open it, else one line per stream "<path>\t<size>\t<crc32 in hex>" (paths joined with '/', each
name up to its first NUL), or "<path>\tERROR" for a stream that olefile cannot read."""
import sys
import zlib

import olefile


def dump(path, out):
    out.write(("== %s\n" % path).encode("utf-8", "surrogateescape"))
    try:
        ole = olefile.OleFileIO(path)
    except Exception:  # noqa: BLE001 - any failure to open is reported the same way
        out.write(b"OPENERROR\n")
        return
    lines = []
    for entry in ole.listdir(streams=True, storages=False):
        # A name ends at its first NUL, as for the Windows functions that take names as C strings.
        name = "/".join(part.split("\x00")[0] for part in entry)
        try:
            data = ole.openstream(entry).read()
            lines.append("%s\t%d\t%08x" % (name, len(data), zlib.crc32(data) & 0xFFFFFFFF))
        except Exception:  # noqa: BLE001
            lines.append("%s\tERROR" % name)
    ole.close()
    for line in sorted(lines):
        out.write(line.encode("utf-8", "surrogatepass") + b"\n")


def main():
    out = sys.stdout.buffer
    for path in sys.argv[1:]:
        dump(path, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
