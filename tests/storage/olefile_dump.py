#!/usr/bin/env python3
"""Prints every stream of a compound file as reads python3-olefile: one line per stream,
"<path>\t<size>\t<crc32 in hex>", paths joined with '/', in sorted order. A stream that olefile cannot
read prints "<path>\tERROR". Exit code 2 when the file does not open."""
import sys
import zlib

import olefile


def main():
    path = sys.argv[1]
    try:
        ole = olefile.OleFileIO(path)
    except Exception as e:  # noqa: BLE001 - any failure to open is reported the same way
        print("OPENERROR\t%s" % e)
        return 2
    lines = []
    for entry in ole.listdir(streams=True, storages=False):
        # A name ends at its first NUL, as for the Windows functions that take names as C strings.
        name = "/".join(part.split("\x00")[0] for part in entry)
        try:
            data = ole.openstream(entry).read()
            lines.append("%s\t%d\t%08x" % (name, len(data), zlib.crc32(data) & 0xFFFFFFFF))
        except Exception:  # noqa: BLE001
            lines.append("%s\tERROR" % name)
    for line in sorted(lines):
        sys.stdout.buffer.write(line.encode("utf-8", "surrogatepass") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
