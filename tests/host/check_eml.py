"""Independent readers of `trelvane convert`'s output.

  check_eml.py OUT_DIR                      every OUT_DIR/*.eml parses with Python's email package
                                            (policy.default) without a defect
  check_eml.py OUT_DIR --peer REPORT         and, for each message of REPORT (the JSON Lines of
                                            `trelvane convert --json -d OUT_DIR`) that msgconvert
                                            also converts, subject, From, To, Cc, attachment names
                                            and attachment bytes agree

Prints one line per problem and a closing line "N passed, M failed"; exit status 1 on a problem.
"""
import concurrent.futures
import email
import email.policy
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def parse(path):
    with open(path, "rb") as f:
        return email.message_from_binary_file(f, policy=email.policy.default)


def defects(msg):
    found = []
    for part in msg.walk():
        found += [type(d).__name__ for d in part.defects]
        for name, value in part.items():
            found += ["%s in %s" % (type(d).__name__, name) for d in getattr(value, "defects", ())]
        # The payload must decode: base64 and quoted-printable errors show here.
        if not part.is_multipart() and part.get_content_maintype() != "message":
            try:
                part.get_payload(decode=True)
                if part.get_content_maintype() == "text":
                    part.get_content()
            except Exception as e:  # noqa: BLE001 - any failure to decode is the finding
                found.append("payload: %s" % e)
    return found


SMTP = re.compile(r"^[^@\s/\"']+@[^@\s/\"']+\.[^@\s/\"']+$")


def addresses(msg, name):
    """The SMTP addresses of a field, lower case. What is no SMTP address (an X.500 name that a
    converter put where an address goes, a bare name) is left out; quotes around an address that
    a converter kept from a display name are taken off."""
    out = set()
    for value in msg.get_all(name, []):
        for a in getattr(value, "addresses", ()):
            bare = (a.addr_spec or "").strip("'").lower()
            if SMTP.match(bare):
                out.add(bare)
    return out


def attachments(msg):
    out = []
    for part in msg.walk():
        name = part.get_filename()
        if name is None or part.is_multipart() or part.get_content_maintype() == "message":
            continue
        data = part.get_payload(decode=True) or b""
        out.append((name, hashlib.sha1(data).hexdigest()))
    return sorted(out)


def subject(msg):
    s = msg.get("subject")
    return " ".join(str(s).split()) if s is not None else ""


def peer_convert(msg_path, work):
    """msgconvert's output for one message, or None when it does not manage."""
    target = os.path.join(work, hashlib.sha1(msg_path.encode()).hexdigest() + ".eml")
    try:
        r = subprocess.run(["msgconvert", "--outfile", target, msg_path], capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if r.returncode != 0 or not os.path.exists(target):
        return None
    return target


def main(argv):
    out_dir = argv[0]
    peer_map = argv[2] if len(argv) >= 3 and argv[1] == "--peer" else None
    passed = failed = 0
    emls = sorted(f for f in os.listdir(out_dir) if f.endswith(".eml"))
    for name in emls:
        try:
            found = defects(parse(os.path.join(out_dir, name)))
        except Exception as e:  # noqa: BLE001
            found = ["does not parse: %s" % e]
        if found:
            failed += 1
            print("%s: %s" % (name, "; ".join(sorted(set(found)))))
        else:
            passed += 1
    compared = misread = 0
    if peer_map:
        if shutil.which("msgconvert") is None:
            print("msgconvert is not installed: the comparison is skipped")
        else:
            pairs = []
            for line in open(peer_map, encoding="utf-8"):
                d = json.loads(line)
                if d.get("output"):
                    pairs.append((d["output"], d["file"]))
            work = tempfile.mkdtemp()
            try:
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    peers = list(pool.map(lambda p: peer_convert(p[1], work), pairs))
                for (ours, original), theirs in zip(pairs, peers):
                    if theirs is None or not os.path.exists(ours):
                        continue
                    compared += 1
                    a, b = parse(ours), parse(theirs)
                    diffs = []
                    if subject(a) != subject(b):
                        # msgconvert reads 8-bit subjects without their code page: U+FFFD where
                        # the text had letters. That is its misreading, not a disagreement.
                        if "\ufffd" in subject(b) and "\ufffd" not in subject(a):
                            misread += 1
                        else:
                            diffs.append("subject %r != %r" % (subject(a), subject(b)))
                    for h in ("from", "to", "cc"):
                        # Where msgconvert gives no SMTP address at all it has none to compare.
                        if addresses(b, h) and addresses(a, h) != addresses(b, h):
                            diffs.append("%s %s != %s" % (h, sorted(addresses(a, h)), sorted(addresses(b, h))))
                    ours_att, theirs_att = attachments(a), attachments(b)
                    by_hash = lambda l: sorted(l, key=lambda x: (x[1], x[0]))  # noqa: E731
                    same = len(ours_att) == len(theirs_att) and all(
                        o[1] == t[1] and (o[0] == t[0] or (len(t[0]) >= 60 and o[0].startswith(t[0])))
                        for o, t in zip(by_hash(ours_att), by_hash(theirs_att)))
                    # (msgconvert cuts long file names; the name it keeps is then the start of ours.)
                    if not same:
                        diffs.append("attachments %s != %s" % (ours_att, theirs_att))
                    if diffs:
                        failed += 1
                        print("%s: %s" % (original, "; ".join(diffs)))
                    else:
                        passed += 1
            finally:
                shutil.rmtree(work, ignore_errors=True)
            print("compared with msgconvert: %d messages (%d subjects it misread)" % (compared, misread))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
