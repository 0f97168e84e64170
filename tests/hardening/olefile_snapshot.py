#!/usr/bin/env python3
"""For each compound file given, prints "FILE <index>" and then one line per stream as
python3-olefile reads it, "<path>\t<size>:<sha256>" (path parts joined with '/'), or the single
line "OPENERROR\t<reason>" when olefile cannot open the file, or "<path>\tREADERROR" for a stream
it cannot read."""
import hashlib
import sys

import olefile


def snapshot(path):
    try:
        ole = olefile.OleFileIO(path)
    except Exception as e:  # noqa: BLE001 - every failure to open is reported alike
        return ["OPENERROR\t%s" % str(e).replace("\n", " ")]
    lines = []
    try:
        for entry in ole.listdir(streams=True, storages=False):
            name = "/".join(entry)
            try:
                data = ole.openstream(entry).read()
                lines.append("%s\t%d:%s" % (name, len(data), hashlib.sha256(data).hexdigest()))
            except Exception:  # noqa: BLE001
                lines.append("%s\tREADERROR" % name)
    finally:
        ole.close()
    return sorted(lines)


def main():
    out = sys.stdout.buffer
    for index, path in enumerate(sys.argv[1:]):
        out.write(("FILE %d\n" % index).encode())
        for line in snapshot(path):
            out.write(line.encode("utf-8", "surrogatepass") + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
