"""The addresses that `trelvane recipients --json` reports, checked against an independent reading
of the same files, over a folder of real message files.

  check_addresses.py --trelvane BIN --corpus DIR

The reference is the olefile-based reader tests/support/msgref.py for the stored properties
(each recipient storage's type, display name, address type, addresses; the sender's and the
represented party's) and Python's own mail parser (email, policy.default) for the transport
headers. For every message both read:
  * the recipients are the numbered recipient storages, in number order, with their stored
    PR_RECIPIENT_TYPE, names and addresses;
  * the SMTP address is PR_SMTP_ADDRESS (PR_SENDER_SMTP_ADDRESS, ...) when there is one, else the
    stored address when its type is SMTP, and an address of another type is never reported;
  * an address said to come from the headers is a mailbox of the header it names whose display
    name (or address) is the party's name, or the single mailbox of From for the author.
Prints one line per problem and a summary; exits 1 when there is any.
"""
import argparse
import email.parser
import email.policy
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import msgref  # noqa: E402

RECIP_PREFIX = "__recip_version1.0_#"
PT_LONG, PT_STRING8, PT_UNICODE = 0x3, 0x1E, 0x1F
# name, address type, stored address, SMTP address of the two parties of the message
PARTIES = {"sender": (0x0C1A, 0x0C1E, 0x0C1F, 0x5D01), "sent_representing": (0x0042, 0x0064, 0x0065, 0x5D02)}


def text(msg, storage, entries, prop_id, cp):
    found = msgref.first(entries, prop_id)
    if found is None or found[0] & 0xFFFF not in (PT_STRING8, PT_UNICODE):
        return None
    t = msgref.text_of(msg, storage, found[0], cp)
    return None if t is None else t[0]


def long_value(entries, prop_id):
    found = msgref.first(entries, prop_id)
    if found is None or found[0] & 0xFFFF != PT_LONG:
        return None
    return int.from_bytes(found[2][:4], "little", signed=True)


def reference(path):
    """{"sender", "sent_representing", "recipients", "headers"} as stored, None when unreadable."""
    try:
        msg = msgref.Msg(path)
    except Exception:
        return None
    try:
        entries = msg.entries()
        if entries is None:
            return None
        cp = msgref.message_code_page(entries)
        out = {"recipients": [], "headers": text(msg, [], entries, 0x007D, cp)}
        for key, (name, typ, addr, smtp) in PARTIES.items():
            out[key] = {"name": text(msg, [], entries, name, cp), "address_type": text(msg, [], entries, typ, cp),
                        "email_address": text(msg, [], entries, addr, cp), "smtp": text(msg, [], entries, smtp, cp)}
        numbered = []
        for storage in msg.storages:
            digits = storage[len(RECIP_PREFIX):]
            if storage[:len(RECIP_PREFIX)].lower() == RECIP_PREFIX.lower() and len(digits) == 8 and \
                    all(c in "0123456789abcdefABCDEF" for c in digits):
                numbered.append((int(digits, 16), storage))
        for num, storage in sorted(numbered):
            r_entries = msg.entries([storage], 8) or []
            out["recipients"].append({
                "row_id": num, "recipient_type": long_value(r_entries, 0x0C15),
                "name": text(msg, [storage], r_entries, 0x3001, cp),
                "address_type": text(msg, [storage], r_entries, 0x3002, cp),
                "email_address": text(msg, [storage], r_entries, 0x3003, cp),
                "smtp": text(msg, [storage], r_entries, 0x39FE, cp)})
        return out
    except Exception:
        return None
    finally:
        msg.close()


def name_key(s):
    s = (s or "").strip()
    while len(s) >= 2 and s[0] == s[-1] and s[0] in "\"'":
        s = s[1:-1].strip()
    return " ".join(s.split()).lower()


def header_mailboxes(headers, field):
    """[(display name, address)] of a header field, as Python's mail parser reads it."""
    lines = headers.replace("\r\n", "\n").split("\n")
    # Some clients put a line of their own first ("Microsoft Mail Internet Headers Version 2.0").
    while lines and ":" not in lines[0].split(" ", 1)[0]:
        lines.pop(0)
    parsed = email.parser.HeaderParser(policy=email.policy.default).parsestr("\n".join(lines))
    found = []
    for value in parsed.get_all(field) or []:
        try:
            found += [(a.display_name, a.addr_spec) for a in value.addresses]
        except Exception:
            pass
    return found


def expected_smtp(ref):
    """The SMTP address the stored properties give (sources 1 and 2), or None."""
    if ref["smtp"] and ref["smtp"].strip():
        return ref["smtp"].strip()
    if (ref["address_type"] or "").strip().upper() == "SMTP" and (ref["email_address"] or "").strip():
        return ref["email_address"].strip()
    return None


def check_party(where, got, ref, headers, problems):
    if got is None:
        return
    for key in ("address_type", "email_address"):
        if got[key] != (ref[key] or None):
            problems.append("%s: %s is %r, stored %r" % (where, key, got[key], ref[key]))
    if ref["name"] is not None and got["name"] != (ref["name"] or None):
        problems.append("%s: name is %r, stored %r" % (where, got["name"], ref["name"]))
    want = expected_smtp(ref)
    source = got["smtp_source"]
    if want is not None:
        if got["smtp_address"] != want:
            problems.append("%s: SMTP address %r, the properties give %r" % (where, got["smtp_address"], want))
        return
    if got["smtp_address"] is None:
        return
    if source == "PR_TRANSPORT_MESSAGE_HEADERS":
        field = got["smtp_header"]
        boxes = header_mailboxes(headers or "", field)
        key = name_key(got["name"])
        if not any(a.lower() == got["smtp_address"].lower() and (name_key(n) == key or name_key(a) == key or
                                                               (field == "From" and len(boxes) == 1))
                   for n, a in boxes):
            problems.append("%s: %r is not the mailbox of %r in the %s header %r" %
                            (where, got["smtp_address"], got["name"], field, boxes))
    elif not source or not source.endswith("ENTRYID"):
        problems.append("%s: SMTP address %r from %r, which the properties do not give" %
                        (where, got["smtp_address"], source))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trelvane", required=True)
    ap.add_argument("--corpus", required=True)
    args = ap.parse_args()
    env = dict(os.environ, TZ="CET-1")
    p = subprocess.run([args.trelvane, "recipients", "--json", "-r", "--no-progress", "-j", "4", args.corpus],
                       capture_output=True, env=env, timeout=600)
    if p.returncode not in (0, 1):
        print("trelvane recipients ended with %d: %s" % (p.returncode, p.stderr.decode(errors="replace")))
        return 1
    problems, compared, from_headers = [], 0, 0
    for line in p.stdout.decode("utf-8").splitlines():
        doc = json.loads(line)
        path = doc["file"]
        ref = reference(path)
        if "step" in doc or ref is None:
            if ("step" in doc) != (ref is None) and "step" in doc:
                problems.append("%s: the tool failed (%s) where the reference reads it" % (path, doc["message"]))
            continue
        compared += 1
        for key in PARTIES:
            stored = ref[key]
            if doc[key] is None and any(v is not None for v in stored.values()):
                problems.append("%s: %s missing" % (path, key))
            check_party("%s: %s" % (path, key), doc[key], stored, ref["headers"], problems)
            from_headers += doc[key] is not None and doc[key]["smtp_source"] == "PR_TRANSPORT_MESSAGE_HEADERS"
        if len(doc["recipients"]) != len(ref["recipients"]):
            problems.append("%s: %d recipients, %d stored" % (path, len(doc["recipients"]), len(ref["recipients"])))
            continue
        for got, stored in zip(doc["recipients"], ref["recipients"]):
            where = "%s: recipient %d" % (path, stored["row_id"])
            if got["row_id"] != stored["row_id"] or got["recipient_type"] != stored["recipient_type"]:
                problems.append("%s: row %r type %r, stored %r" % (where, got["row_id"], got["recipient_type"],
                                                                   stored["recipient_type"]))
            kind = {1: "To", 2: "Cc", 3: "Bcc", 0: "Originator"}.get((stored["recipient_type"] or 0) & 0x0FFFFFFF)
            if stored["recipient_type"] is not None and got["kind"] != kind:
                problems.append("%s: kind %r, stored type %r" % (where, got["kind"], stored["recipient_type"]))
            check_party(where, got, stored, ref["headers"], problems)
            from_headers += got["smtp_source"] == "PR_TRANSPORT_MESSAGE_HEADERS"
    for line in problems:
        print(line)
    print("addresses: %d messages compared, %d addresses from the headers, %d problems" %
          (compared, from_headers, len(problems)))
    return 1 if problems or compared == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
