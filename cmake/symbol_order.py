#!/usr/bin/env python3
"""Writes the symbol ordering files of the tool and the module (host/symbol_order.txt,
module/symbol_order.txt; see cmake/link_options.cmake): the functions that `trelvane get` runs,
as callgrind sees them over a sample of message files, by their symbol names, sorted.

  cmake/symbol_order.py BUILD_DIR [CORPUS_DIR]

BUILD_DIR holds host/trelvane and module/Trelvane.so (a RelWithDebInfo build); CORPUS_DIR is
the folder of .msg files (default: the shared corpus beside the repository). Each file is read
from a writable copy, once with --json and once as text. Needs valgrind. Run it again when the
code on the tool's path has changed much: a list that names functions the build no longer has,
or misses new ones, still links; only the layout is less tight.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HEADER = "# The functions `trelvane get` runs, placed first in the text (cmake/symbol_order.py writes this).\n"


def functions_by_object(callgrind_out):
    """{object file: set of symbol names} of every function that ran, from a callgrind file
    written with --compress-strings (names given once, then referred to by number)."""
    objects, names, ran = {}, {}, {}
    current = None
    for line in open(callgrind_out, errors="replace"):
        m = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                objects[m.group(2)] = m.group(3).strip()
            if m.group(1) == "ob":
                current = objects.get(m.group(2))
            continue
        m = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?", line)
        if m:
            if m.group(3):
                names[m.group(2)] = m.group(3).strip()
            if m.group(1) == "fn" and current:
                ran.setdefault(current, set()).add(names[m.group(2)])
    return ran


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1])
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "..", "shared", "corpus")
    tool = os.path.join(build, "host", "trelvane")
    module = os.path.join(build, "module", "Trelvane.so")
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs if f.lower().endswith(".msg"))
    if not files:
        print("no .msg files under " + corpus, file=sys.stderr)
        return 1
    sample = files[::4]
    wanted = {tool: set(), module: set()}
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, "data"), TRELVANE_REGISTRY_DIR=os.path.join(tmp, "reg"))
        for i, f in enumerate(sample):
            copy = os.path.join(tmp, "m%d.msg" % i)
            shutil.copyfile(f, copy)
            os.chmod(copy, 0o644)
            for mode in (["--json"], []):
                out = os.path.join(tmp, "cg.out")
                subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out,
                                tool, "get"] + mode + [copy], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                for obj, fns in functions_by_object(out).items():
                    for target in wanted:
                        if os.path.realpath(obj) == os.path.realpath(target):
                            wanted[target] |= fns
    for target, listing in ((tool, "host/symbol_order.txt"), (module, "module/symbol_order.txt")):
        names = sorted(n for n in wanted[target] if not n.startswith("0x") and not n.startswith("("))
        with open(os.path.join(root, listing), "w") as out:
            out.write(HEADER)
            out.writelines(n + "\n" for n in names)
        print("%s: %d functions" % (listing, len(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
