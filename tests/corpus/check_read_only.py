"""`trelvane get --read-only` over the read-only corpus in place against `trelvane get` over
writable copies of it: the same answer for every file, and the originals left as they were.

  check_read_only.py --trelvane BIN --corpus DIR

Every .msg below DIR is read twice in one batch each: with --read-only from where it lies (the
corpus files have no write permission, so the module could not open them itself), and without
it from a copy made writable in a temporary folder. Each file's JSON document must be the same
but for its "file" (and the text of a message naming the file), and every original keeps its
bytes and its modification time. Prints one line per problem and a summary; exits 1 on any.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile


def messages(top):
    for folder, _dirs, files in sorted(os.walk(top)):
        for f in sorted(files):
            if f.lower().endswith(".msg"):
                yield os.path.join(folder, f)


def state(path):
    st = os.stat(path)
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), st.st_mtime_ns, st.st_mode


def run(trelvane, args, env):
    p = subprocess.run([trelvane, "get", "--json", "--no-progress", "-j", "4"] + args, capture_output=True, env=env,
                       timeout=600)
    if p.returncode not in (0, 1):
        raise RuntimeError("trelvane get ended with %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
    return [json.loads(line) for line in p.stdout.decode("utf-8").splitlines()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trelvane", required=True)
    ap.add_argument("--corpus", required=True)
    args = ap.parse_args()
    env = dict(os.environ, TZ="CET-1")
    files = list(messages(args.corpus))
    before = {f: state(f) for f in files}
    problems = []
    with tempfile.TemporaryDirectory(prefix="tv-read-only-") as tmp:
        copies = []
        for i, f in enumerate(files):
            c = os.path.join(tmp, "%03d-%s" % (i, os.path.basename(f)))
            shutil.copyfile(f, c)
            os.chmod(c, 0o644)
            copies.append(c)
        private = run(args.trelvane, ["--read-only"] + files, env)
        plain = run(args.trelvane, copies, env)
    if len(private) != len(files) or len(plain) != len(files):
        problems.append("%d and %d answers for %d files" % (len(private), len(plain), len(files)))
    read = 0
    for f, c, a, b in zip(files, copies, private, plain):
        if a["file"] != f:
            problems.append("%s: answered as %r" % (f, a["file"]))
        for doc, name in ((a, f), (b, c)):
            doc.pop("file")
            if "message" in doc:
                doc["message"] = doc["message"].replace(name, "FILE")
        if a != b:
            problems.append("%s: --read-only %s\n  a writable copy %s" % (f, json.dumps(a), json.dumps(b)))
        read += a.get("hresult") == "0x00000000"
    for f in files:
        if state(f) != before[f]:
            problems.append("%s: the original changed" % f)
    for line in problems:
        print(line)
    print("read-only: %d files, %d read, %d problems" % (len(files), read, len(problems)))
    return 1 if problems or read == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
