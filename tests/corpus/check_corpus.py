"""End-to-end check of the trelvane tool against an independent reader, over a folder of real
message files.

  check_corpus.py --trelvane BIN --corpus DIR (get | set) [--jobs N]

get: `trelvane get --json` on every .msg; each file must answer S_OK with the values that the
     reference reader (tests/support/msgref.py) reads from the streams, or, when it finds the
     file damaged, a clear failure (exit 1 with a known result, never a crash or a hang). Every
     other file of the folder (compound files of other kinds) gets a clear answer too.
set: on copies in a temporary folder, `trelvane set` of the subject, the sender name, the body
     and one time; the saved file is read back with olefile and libgsf's `gsf`: the new values
     are there, the other values and every other stream are unchanged.
Prints one line per problem and a summary; exits 1 when any file fails.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import struct
import subprocess
import time
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import msgref  # noqa: E402

TIMEOUT = 60
KNOWN_FAILURES = {"0x80040229", "0x8004020B", "0x8007000E"}
STG_E_DOCFILECORRUPT = "0x80030109"


def run(cmd, env, cwd=None):
    return subprocess.run(cmd, capture_output=True, env=env, timeout=TIMEOUT, cwd=cwd)


def crashed(p):
    return p.returncode not in (0, 1, 2)


def get_json(trelvane, path, env):
    p = run([trelvane, "get", "--json", path], env)
    if crashed(p):
        return p, None
    try:
        return p, json.loads(p.stdout.decode("utf-8"))
    except ValueError:
        return p, None


def tool_date(value):
    """The tool's JSON date ("2024-03-05T07:04:30+01:00", milliseconds only when there are some)
    as msgref's local text ("2024-03-05T07:04:30.000"); the offset must be the local one."""
    if not isinstance(value, str) or len(value) < 25:
        return value
    text, zone = value[:-6], value[-6:]
    offset = time.localtime().tm_gmtoff
    sign = "-" if offset < 0 else "+"
    if zone != "%s%02d:%02d" % (sign, abs(offset) // 3600, abs(offset) // 60 % 60):
        return value
    return text if "." in text else text + ".000"


def compare_values(expected, records):
    """Problems between msgref's values and the tool's records."""
    problems = []
    by_name = {r["attribute"]: r for r in records}
    for name, _ in msgref.HOST_NAMES:
        r = by_name.get(name)
        want = expected.get(name)
        if r is None:
            problems.append("%s: no record" % name)
            continue
        if want is not None and want[0] == "UNKNOWN":
            continue  # a value of a type this reader does not model; only "no crash" counts
        if want is None:
            if r["handled"] != 0 or r["vt"] != "VT_EMPTY":
                problems.append("%s: expected not found, got %s %r" % (name, r["vt"], r["value"]))
            continue
        vt, value = want
        if r["handled"] != 1 or r["vt"] != vt:
            problems.append("%s: expected %s %r, got handled %d %s %r" % (name, vt, _short(value), r["handled"], r["vt"],
                                                                        _short(r["value"])))
        elif (tool_date(r["value"]) if vt == "VT_DATE" else r["value"]) != value:
            problems.append("%s: expected %r, got %r" % (name, _short(value), _short(r["value"])))
    return problems


def _short(v):
    if isinstance(v, str) and len(v) > 120:
        return v[:120] + "...(%d chars)" % len(v)
    return v


def writable_copy(path, index, tmp):
    """The module opens files for reading and writing; the corpus is read-only, so it reads a copy."""
    work = os.path.join(tmp, "get-%03d" % index)
    os.makedirs(work)
    copy = os.path.join(work, os.path.basename(path))
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)
    return copy


def check_get(trelvane, original, index, tmp, env):
    problems = []
    if not os.access(original, os.W_OK):
        # In place, a read-only file is refused clearly, as a read-only file must be.
        p, doc = get_json(trelvane, original, env)
        if crashed(p) or doc is None or p.returncode != 1 or doc.get("hresult") != "0x8004020B" or \
                "read-only" not in doc.get("message", ""):
            problems.append("read-only original: expected exit 1 with 0x8004020B and 'read-only', got exit %d %s" %
                            (p.returncode, doc and doc.get("message")))
    path = writable_copy(original, index, tmp)
    expected = msgref.host_values(path)
    p, doc = get_json(trelvane, path, env)
    if crashed(p):
        return problems + ["crashed or wrong exit code %d: %s" % (p.returncode, p.stderr.decode(errors="replace")[-300:])]
    if doc is None:
        return problems + ["no JSON on stdout (exit %d): %s" % (p.returncode, p.stderr.decode(errors="replace")[-300:])]
    if not expected["ok"]:
        if p.returncode == 1 and doc.get("hresult") in KNOWN_FAILURES and doc.get("message"):
            return problems
        if p.returncode == 0:
            return problems  # read what is readable
        return problems + ["damaged file (%s) answered %s without a clear message" % (expected["reason"],
                                                                                     doc.get("hresult"))]
    if p.returncode != 0 or doc.get("hresult") != "0x00000000":
        return problems + ["expected S_OK, got exit %d %s: %s" % (p.returncode, doc.get("hresult"), doc.get("message"))]
    if doc.get("file") != path:
        return problems + ["JSON names the file %r" % doc.get("file")]
    return problems + compare_values(expected["values"], doc["records"])


NEW_SUBJECT = "Trelvane \u00e9t\u00e9 \u03a9\u03bc\u03ad\u03b3\u03b1 \u2713 \U0001F600 subject"
NEW_SENDER = "S\u00e9nder N\u00e4me"
NEW_TIME = "2021-06-15T10:20:30"


def new_body(index):
    lines = ["Line %d of a body written by the corpus test \u2014 \u00fcml\u00e4uts, \u0436, \u4e2d." % i
             for i in range(40 if index % 4 else 900)]  # every fourth file gets a body over 32 KiB
    return "\r\n".join(lines)


def stream_problems(before, after, changed_ids):
    """Every stream but the changed properties' value streams and the property stream is
    byte for byte the same; in the property stream, so is every entry but the changed ones."""
    problems = []
    def changed(name):
        base = name.rsplit("/", 1)[-1]
        return "/" not in name and base.startswith("__substg1.0_") and int(base[12:16], 16) in changed_ids
    for name in sorted(set(before) | set(after)):
        if changed(name) or name == "__properties_version1.0":
            continue
        if name not in after:
            problems.append("stream %s lost" % name)
        elif name not in before:
            problems.append("stream %s appeared" % name)
        elif before[name] != after[name]:
            problems.append("stream %s changed" % name)
    pb, pa = before["__properties_version1.0"], after["__properties_version1.0"]
    if pb[:32] != pa[:32]:
        problems.append("property stream header changed")
    def entries(data):
        out = {}
        for off in range(32, len(data) - (len(data) - 32) % 16, 16):
            tag, flags = struct.unpack_from("<II", data, off)
            out[tag] = data[off + 4:off + 16]
        return out
    eb, ea = entries(pb), entries(pa)
    for tag in sorted(set(eb) | set(ea)):
        if tag >> 16 in changed_ids:
            continue
        if eb.get(tag) != ea.get(tag):
            problems.append("property entry 0x%08X changed" % tag)
    return problems


def check_set(trelvane, path, index, tmp, env):
    expected = msgref.host_values(path, with_streams=True)
    if not expected["ok"]:
        return [], False
    values = expected["values"]
    before = expected["streams"]
    work = os.path.join(tmp, "set-%03d" % index)
    os.makedirs(work)
    copy = os.path.join(work, "copy.msg")
    shutil.copyfile(path, copy)
    os.chmod(copy, 0o644)

    assignments, wanted, changed_ids = [], {}, set()
    entries = {tag >> 16 for tag, _f, _v in expected["entries"]}
    if 0x0037 in entries:
        assignments.append("SUBJECT=s:" + NEW_SUBJECT)
        wanted["SUBJECT"] = NEW_SUBJECT
        changed_ids.add(0x0037)
    if 0x0C1A in entries:
        assignments.append("SENDER_NAME=" + NEW_SENDER)
        wanted["SENDER_NAME"] = NEW_SENDER
        changed_ids.add(0x0C1A)
    if 0x1000 in entries and values.get("BODY") is not None:
        body = new_body(index)
        with open(os.path.join(work, "body.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(body)
        assignments.append("BODY=@" + os.path.join(work, "body.txt"))
        wanted["BODY"] = body
        changed_ids.add(0x1000)
    for name in ("CLIENT_SUBMIT_TIME", "MESSAGE_DELIVERY_TIME", "CREATION_TIME", "LAST_MODIFICATION_TIME"):
        prop_id = dict(msgref.HOST_NAMES)[name]
        if values.get(name) is not None and values[name][0] == "VT_DATE":
            assignments.append(name + "=d:" + NEW_TIME)
            wanted[name] = NEW_TIME + ".000"
            changed_ids.add(prop_id)
            break
    if not assignments:
        return [], False

    original_bytes = open(copy, "rb").read()
    p = run([trelvane, "set", "--json", copy] + assignments, env)
    if p.returncode == 1 and not crashed(p):
        # A file the compound-file layer finds damaged when it saves is refused clearly and left
        # exactly as it was.
        doc = json.loads(p.stdout.decode("utf-8"))
        if doc.get("hresult") == STG_E_DOCFILECORRUPT and doc.get("saved") is False and doc.get("message"):
            if open(copy, "rb").read() == original_bytes:
                return [], True
            return ["a failed save changed the file"], True
    if crashed(p) or p.returncode != 0:
        return ["set failed (exit %d): %s %s" % (p.returncode, p.stdout.decode(errors="replace")[-400:],
                                                 p.stderr.decode(errors="replace")[-300:])], True
    doc = json.loads(p.stdout.decode("utf-8"))
    problems = []
    if doc.get("saved") is not True or any(r["handled"] != 1 for r in doc["records"]):
        problems.append("set did not accept and save every value: %s" % p.stdout.decode()[:300])

    # olefile: the new values, the rest unchanged.
    after_decode = msgref.host_values(copy, with_streams=True)
    if not after_decode["ok"]:
        return problems + ["saved file unreadable by olefile: %s" % after_decode["reason"]], True
    for name, _ in msgref.HOST_NAMES:
        got = after_decode["values"].get(name)
        if name in wanted:
            if got is None or got[1] != wanted[name]:
                problems.append("after set, %s reads %r" % (name, _short(got and got[1])))
        elif got != values.get(name):
            problems.append("after set, %s changed from %r to %r" % (name, _short(values.get(name)), _short(got)))
    for prop_id in changed_ids:
        if sum(1 for tag, _f, _v in after_decode["entries"] if tag >> 16 == prop_id) != 1:
            problems.append("after set, property 0x%04X has not exactly one entry" % prop_id)
    problems += stream_problems(before, after_decode["streams"], changed_ids)

    # libgsf reads the saved file too, and gives the same subject.
    g = run(["gsf", "list", copy], env)
    if g.returncode != 0:
        problems.append("gsf list failed: %s" % g.stderr.decode(errors="replace")[-200:])
    if "SUBJECT" in wanted:
        g = run(["gsf", "cat", copy, "__substg1.0_0037001F"], env)
        text = g.stdout.decode("utf-16-le", errors="replace").split("\0", 1)[0]
        if g.returncode != 0 or text != NEW_SUBJECT:
            problems.append("gsf cat of the subject gives %r (exit %d)" % (text[:80], g.returncode))

    # The tool reads back what it wrote.
    p, doc = get_json(trelvane, copy, env)
    if doc is None or p.returncode != 0:
        problems.append("get after set failed")
    else:
        by_name = {r["attribute"]: r for r in doc["records"]}
        for name, value in wanted.items():
            got = by_name[name]["value"]
            if (tool_date(got) if by_name[name]["vt"] == "VT_DATE" else got) != value:
                problems.append("get after set: %s is %r" % (name, _short(by_name[name]["value"])))
    return problems, True


def check_other(trelvane, original, index, tmp, env):
    """A compound file of another kind (or any other file): a clear answer, never a crash."""
    path = writable_copy(original, 500 + index, tmp)
    p, doc = get_json(trelvane, path, env)
    if crashed(p):
        return ["crashed or wrong exit code %d: %s" % (p.returncode, p.stderr.decode(errors="replace")[-300:])]
    if doc is None:
        return ["no JSON on stdout (exit %d)" % p.returncode]
    if p.returncode == 0 and doc.get("hresult") == "0x00000000" and len(doc.get("records", [])) == 11:
        return []
    # Read, and said to hold no message properties: a failure with its reason.
    if p.returncode == 1 and doc.get("hresult") == "0x00000000" and len(doc.get("records", [])) == 11 and \
            "holds no message properties" in doc.get("message", ""):
        return []
    if p.returncode == 1 and doc.get("hresult") in KNOWN_FAILURES and doc.get("message"):
        return []
    return ["unclear answer: exit %d %s %s" % (p.returncode, doc.get("hresult"), doc.get("message"))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trelvane", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--shard", default="0/1", help="K/N: check only the files whose index is K modulo N")
    ap.add_argument("mode", choices=["get", "set"])
    args = ap.parse_args()
    shard, shards = (int(x) for x in args.shard.split("/"))

    everything = sorted(os.path.join(d, f) for d, _, fs in os.walk(args.corpus) for f in fs)
    files = [f for f in everything if f.lower().endswith(".msg")]
    others = [f for f in everything if not f.lower().endswith((".msg", ".md"))]
    files = files[shard::shards]
    others = others[shard::shards]
    if not files:
        print("no .msg files under %s" % args.corpus)
        return 1
    tmp = tempfile.mkdtemp(prefix="trelvane-corpus-")
    env = dict(os.environ)
    env.pop("TRELVANE_ACP", None)
    env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
    env["TRELVANE_REGISTRY_DIR"] = os.path.join(tmp, "registry")
    os.makedirs(env["XDG_DATA_HOME"])
    failures = 0
    checked = 0
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            if args.mode == "get":
                futures = {pool.submit(check_get, args.trelvane, f, i, tmp, env): f for i, f in enumerate(files)}
                futures.update({pool.submit(check_other, args.trelvane, f, i, tmp, env): f
                                for i, f in enumerate(others)})
            else:
                futures = {pool.submit(check_set, args.trelvane, f, i, tmp, env): f for i, f in enumerate(files)}
            for fut in concurrent.futures.as_completed(futures):
                f = futures[fut]
                try:
                    result = fut.result()
                except Exception as e:  # a hang (timeout) or a broken file for this checker
                    result = ["check raised %r" % e]
                problems, done = (result, True) if args.mode == "get" else result
                checked += 1 if done else 0
                if problems:
                    failures += 1
                    for pr in problems:
                        print("%s: %s" % (os.path.relpath(f, args.corpus), pr))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    total = len(files) + (len(others) if args.mode == "get" else 0)
    print("%s: %d files, %d checked, %d with problems" % (args.mode, total, checked, failures))
    if checked == 0:
        print("no file could be checked")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
