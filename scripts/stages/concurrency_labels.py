#!/usr/bin/python3
"""Checks that the ctest label "concurrency" misses no test that starts threads.

usage: concurrency_labels.py BUILD_DIR

The ThreadSanitizer stage runs the tests labelled "concurrency" (tests/CMakeLists.txt gives the
label by name). A test whose body starts threads itself, directly (std::thread, std::jthread,
std::async, pthread_create) or through a function of its own source file that does, must carry
the label: otherwise it would silently stay out of the ThreadSanitizer run. Every test program
of BUILD_DIR must be built (a program that is not could hide such a test); each one lists its
tests with their source file and line (--gtest_list_tests --gtest_output=json), and the body of
each test is read from there.

Prints the labelled tests; exits 1, naming the tests, when a test that starts threads has no
label, when no test has it, or when a test program is missing.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

LABEL = "concurrency"
STARTS_THREADS = re.compile(r"\bstd::(?:thread|jthread)\b(?!::)|\bstd::async\s*\(|\bpthread_create\s*\(")
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignas",
                 "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}


def blank_comments_and_literals(text):
    """The text with comments, string and character literals replaced by blanks (line breaks
    kept), so that braces and names inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and re.search(r"(?:^|[^\w])(?:u8|u|U|L)?$", text[max(0, i - 3):i]):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            if c == "'" and re.search(r"(?:^|[^\w'])\d[\w']*$", text[max(0, i - 40):i]):  # 1'000, 0xFF'FF
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def block_end(text, open_brace):
    """Index just past the brace that closes the one at open_brace."""
    depth = 0
    for i in range(open_brace, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def paren_end(text, open_paren):
    depth = 0
    for i in range(open_paren, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    return len(text)


def functions(text):
    """{name: body} of the functions defined in the (blanked) text, test bodies left out."""
    found = {}
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
        name = m.group(1)
        if name in NOT_FUNCTIONS:
            continue
        after = paren_end(text, m.end() - 1)
        q = re.match(r"\s*(?:const\s*|noexcept\s*|override\s*|final\s*|->\s*[\w:<>,\s*&]+?)*\{", text[after:])
        if not q:
            continue
        brace = after + q.end() - 1
        found.setdefault(name, "")
        found[name] += text[brace:block_end(text, brace)]
    return found


class SourceFile:
    def __init__(self, path):
        with open(path, encoding="utf-8", errors="replace") as f:
            self.text = blank_comments_and_literals(f.read())
        self.line_starts = [0] + [m.end() for m in re.finditer("\n", self.text)]
        fns = functions(self.text)
        # Functions that start threads, directly or through another such function of the file.
        self.threaded = {name for name, body in fns.items() if STARTS_THREADS.search(body)}
        while True:
            more = {name for name, body in fns.items() if name not in self.threaded and self.calls_threaded(body)}
            if not more:
                break
            self.threaded |= more

    def calls_threaded(self, body):
        return any(re.search(r"\b%s\s*\(" % re.escape(name), body) for name in self.threaded)

    def body_at(self, line):
        """The body of the test whose macro starts on this line (1-based)."""
        start = self.line_starts[min(line - 1, len(self.line_starts) - 1)]
        macro = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(").search(self.text, start)
        if not macro:
            return ""
        brace = self.text.find("{", paren_end(self.text, macro.end() - 1))
        return "" if brace < 0 else self.text[brace:block_end(self.text, brace)]

    def starts_threads(self, line):
        body = self.body_at(line)
        return bool(STARTS_THREADS.search(body)) or self.calls_threaded(body)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    build = sys.argv[1]
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                                        capture_output=True, text=True).stdout)
    labelled, programs, problems = set(), set(), []
    for test in listing["tests"]:
        labels = next((p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"), [])
        name = test["name"].split("  # ", 1)[0]  # parameterised tests: "... # GetParam() = ..."
        command = test.get("command") or []
        if name.endswith("_NOT_BUILT") or not command or not os.path.exists(command[0]):
            problems.append("test program not built: %s" % name)
            continue
        programs.add(command[0])
        if LABEL in labels:
            labelled.add(name)
    sources = {}
    threaded = unlabelled = 0
    for program in sorted(programs):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "list.json")
            subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + out], check=True,
                           capture_output=True)
            with open(out, encoding="utf-8") as f:
                suites = json.load(f)["testsuites"]
        for suite in suites:
            for test in suite["testsuite"]:
                full = "%s.%s" % (suite["name"], test["name"])
                path = test.get("file")
                if not path or not os.path.exists(path):
                    problems.append("%s: no source file listed" % full)
                    continue
                if path not in sources:
                    sources[path] = SourceFile(path)
                if sources[path].starts_threads(test["line"]):
                    threaded += 1
                    if full not in labelled:
                        unlabelled += 1
                        problems.append("%s (%s:%d) starts threads but has no ctest label %r: give its suite or "
                                        "test a name with Concurren, Threads, Parallel or Race, or name it in "
                                        "tv_concurrency_more (tests/CMakeLists.txt)"
                                        % (full, os.path.relpath(path), test["line"], LABEL))
    if not labelled:
        problems.append("no test carries the ctest label %r" % LABEL)
    print("%d tests labelled %r in %d test programs; %d tests start threads, %d of them without the label"
          % (len(labelled), LABEL, len(programs), threaded, unlabelled))
    for name in sorted(labelled):
        print("  " + name)
    for p in problems:
        print("error: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
