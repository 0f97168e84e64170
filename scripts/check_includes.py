#!/usr/bin/env python3
"""Checks every #include of the tree against the dependency table scripts/include_rules.txt.

    scripts/check_includes.py              check the tree this script belongs to
    scripts/check_includes.py --root DIR [--rules FILE]
    scripts/check_includes.py --self-test  check the fixture tree scripts/include_check/ and
                                           compare with the lines it marks "// expect: refused"

Each include is resolved as the compiler would: a quoted name beside the including file first,
then in the include folders (the public ones the file's folder may use first, then any other
folder of the tree). A name found nowhere in the tree is a system or third-party header and is
not checked. A header of the tree must be one the file's folder may include (see the table's
head comment); each one that is not is printed as

    FILE:LINE: #include "NAME" reaches HEADER: WHY

and the exit status is 1. Lines inside "#ifdef _WIN32" are Windows code, where win32.h is the
system's headers; lines inside "#ifndef _WIN32" are POSIX code, to which the Windows rule of the
table does not apply. Python 3 standard library only; the whole tree takes well under a second.
"""
import argparse
import os
import re
import sys

SOURCE_EXT = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
COND_RE = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif)\b(.*)$")
SWITCHBOARD_PART = "/include/tv/seams/"
WINDOWS_DOOR = "platform/include/win32.h"


class RulesError(Exception):
    pass


class Rules:
    """The table: rows of the direction, the Windows rule, switchboards, exceptions."""

    def __init__(self, path, root):
        self.path = path
        self.root = root
        self.rows = {}  # folder -> list of grants (folders or header files)
        self.row_line = {}
        self.win_headers = []
        self.win_built = []
        self.win_only = []
        self.switchboard_folders = []
        self.exceptions = []  # (folder, target, reason, line)
        self.layers = {}  # folder -> {file name without extension: its layer, 0 the lowest}
        self.layers_line = {}
        self._parse()
        self._validate()

    def _parse(self):
        section = None
        with open(self.path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                m = re.fullmatch(r"\[(\w+)\]", line)
                if m:
                    section = m.group(1)
                    if section not in ("direction", "windows", "switchboards", "exceptions", "layers"):
                        raise RulesError(f"{self.path}:{n}: unknown section [{section}]")
                    continue
                words = line.split()
                if section == "direction":
                    folder = words[0].rstrip("/")
                    if folder in self.rows:
                        raise RulesError(f"{self.path}:{n}: {folder} has two rows")
                    self.rows[folder] = [w.rstrip("/") for w in words[1:]]
                    self.row_line[folder] = n
                elif section == "windows":
                    key, values = words[0], [w.rstrip("/") for w in words[1:]]
                    if key == "headers":
                        self.win_headers = values
                    elif key == "built":
                        self.win_built = values
                    elif key == "only":
                        self.win_only = values
                    else:
                        raise RulesError(f"{self.path}:{n}: [windows] knows headers, built and only, not {key}")
                elif section == "switchboards":
                    if words[0] != "folders":
                        raise RulesError(f"{self.path}:{n}: [switchboards] knows folders, not {words[0]}")
                    self.switchboard_folders = [w.rstrip("/") for w in words[1:]]
                elif section == "exceptions":
                    if len(words) < 3:
                        raise RulesError(f"{self.path}:{n}: an exception names its folder, what it may include and why")
                    self.exceptions.append((words[0].rstrip("/"), words[1].rstrip("/"), " ".join(words[2:]), n))
                elif section == "layers":
                    folder = words[0].rstrip("/")
                    ranks = {}
                    for rank, layer in enumerate(" ".join(words[1:]).split("<")):
                        for stem in layer.replace(",", " ").split():
                            if stem in ranks:
                                raise RulesError(f"{self.path}:{n}: {stem} stands twice in the layers of {folder}")
                            ranks[stem] = rank
                    self.layers[folder] = ranks
                    self.layers_line[folder] = n
                else:
                    raise RulesError(f"{self.path}:{n}: a line before the first section")

    def _exists(self, rel, kind):
        p = os.path.join(self.root, rel)
        return os.path.isdir(p) if kind == "dir" else os.path.isfile(p)

    def _validate(self):
        for folder, grants in self.rows.items():
            if not self._exists(folder, "dir"):
                raise RulesError(f"{self.path}:{self.row_line[folder]}: no folder {folder}")
            for g in grants:
                if g not in self.rows and not self._exists(g, "file"):
                    raise RulesError(f"{self.path}:{self.row_line[folder]}: {g} is neither a folder of the table nor a header")
        for name in self.win_headers + self.win_built + self.win_only:
            if name not in self.rows:
                raise RulesError(f"{self.path}: [windows] names {name}, which has no row")
        for folder, ranks in self.layers.items():
            if folder not in self.rows:
                raise RulesError(f"{self.path}:{self.layers_line[folder]}: layers for {folder}, which has no row")
            for stem in ranks:
                if not any(self._exists(f"{folder}/{stem}{ext}", "file") for ext in SOURCE_EXT):
                    raise RulesError(f"{self.path}:{self.layers_line[folder]}: no file {stem} in {folder}")
        for folder, target, _, n in self.exceptions:
            if folder not in self.rows:
                raise RulesError(f"{self.path}:{n}: exception for {folder}, which has no row")
            if not (self._exists(target, "dir") or self._exists(target, "file")):
                raise RulesError(f"{self.path}:{n}: no such header or folder {target}")

    def folder_of(self, rel):
        """The row a file belongs to: the longest folder of the table its path starts with."""
        best = None
        for folder in self.rows:
            if rel.startswith(folder + "/") and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def public_root(self, folder):
        inc = folder + "/include"
        return inc if self._exists(inc, "dir") else folder

    def reach(self, folder):
        """Folders whose public headers `folder` may include, and single headers it may include."""
        folders, files, todo = set(), set(), list(self.rows[folder])
        while todo:
            g = todo.pop()
            if g in self.rows:
                if g not in folders:
                    folders.add(g)
                    todo.extend(self.rows[g])
            else:
                files.add(g)
        return folders, files

    def include_roots(self, folder):
        """Include folders in the order the check tries them for `folder`: its own, those it may use,
        then every other one of the tree (a header found only there is refused)."""
        folders, _ = self.reach(folder)
        own = [self.public_root(folder), folder]
        allowed = [self.public_root(f) for f in sorted(folders)]
        granted = [t for f, t, _, _ in self.exceptions if f == folder and self._exists(t, "dir")]
        rest = []
        for f in sorted(self.rows):
            rest += [self.public_root(f), f]
        seen, out = set(), []
        for r in own + allowed + granted + rest:
            if r not in seen:
                seen.add(r)
                out.append(r)
        return out


def under(rel, folder):
    return rel == folder or rel.startswith(folder + "/")


def conditions(lines):
    """For each line, "win" (Windows code only), "posix" (POSIX only), "both", or None when the
    line is in neither (an #ifdef _WIN32 inside an #ifndef _WIN32)."""
    stack, out = [], []
    for line in lines:
        m = COND_RE.match(line)
        if m:
            kw, rest = m.group(1), m.group(2).strip()
            if kw in ("if", "ifdef", "ifndef"):
                if (kw == "ifdef" and rest == "_WIN32") or (kw == "if" and re.fullmatch(r"defined\s*\(?\s*_WIN32\s*\)?", rest)):
                    stack.append("win")
                elif (kw == "ifndef" and rest == "_WIN32") or (kw == "if" and re.fullmatch(r"!\s*defined\s*\(?\s*_WIN32\s*\)?", rest)):
                    stack.append("posix")
                else:
                    stack.append(None)
            elif kw in ("else", "elif") and stack:
                stack[-1] = {"win": "posix", "posix": "win"}.get(stack[-1], stack[-1]) if kw == "else" else (
                    "posix" if stack[-1] == "win" else stack[-1])
            elif kw == "endif" and stack:
                stack.pop()
        marks = set(s for s in stack if s)
        out.append(None if len(marks) == 2 else (marks.pop() if marks else "both"))
    return out


class Checker:
    def __init__(self, root, rules):
        self.root = root
        self.rules = rules
        self.used_exceptions = set()
        self._reach = {f: rules.reach(f) for f in rules.rows}
        self._roots = {f: rules.include_roots(f) for f in rules.rows}

    def sources(self):
        for dirpath, dirnames, filenames in os.walk(self.root):
            rel_dir = os.path.relpath(dirpath, self.root).replace(os.sep, "/")
            if rel_dir == ".":
                # Build trees, hidden folders, and scripts/ (the self-test's fixture tree lives there).
                dirnames[:] = [d for d in dirnames if not (d.startswith("build") or d.startswith(".") or d == "scripts")]
                rel_dir = ""
            dirnames[:] = sorted(d for d in dirnames if d != "node_modules")
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXT):
                    yield (rel_dir + "/" + name) if rel_dir else name

    def resolve(self, rel, quote, name, folder):
        if quote == '"':
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), name)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(self.root, beside)):
                return beside
        for r in self._roots[folder]:
            p = os.path.normpath(os.path.join(r, name)).replace(os.sep, "/")
            if os.path.isfile(os.path.join(self.root, p)):
                return p
        return None

    def owner(self, header):
        """(folder, public?) of a header of the tree."""
        folder = self.rules.folder_of(header)
        if folder is None:
            return None, False
        return folder, under(header, self.rules.public_root(folder))

    def verdict(self, rel, folder, name, header, cond):
        """None when the include is allowed, else why not."""
        rules = self.rules
        if ".." in name.replace("\\", "/").split("/"):
            return ('the name climbs out of the folder with "..": include a public header by its name on the '
                    "include path, and a private header of another folder not at all")
        if cond == "win" and header == WINDOWS_DOOR:
            return None  # on Windows win32.h is the system's own headers, for every layer
        hfolder, public = self.owner(header)
        if hfolder is None:
            return f"{header} belongs to no folder of the table"
        windows = cond == "win" or (cond == "both" and any(under(rel, f) for f in rules.win_built))
        # Allowed by the direction or an exception?
        granted = None
        for ef, target, _, n in rules.exceptions:
            if ef == folder and (header == target or under(header, target)):
                granted = n
                break
        reach_folders, reach_files = self._reach[folder]
        if hfolder == folder:
            ok = True
        elif granted is not None:
            ok = True
        elif header in reach_files:
            ok = True
        elif hfolder in reach_folders and public:
            ok = True
        else:
            ok = False
        if not ok:
            if hfolder in reach_folders and not public:
                return (f"{header} is a private header of {hfolder}: only {hfolder} itself (or an exception of the "
                        f"table) may include it; its public headers are in {rules.public_root(hfolder)}/")
            if hfolder != folder and not public:
                return f"{header} is a private header of {hfolder}, and {folder} may not depend on {hfolder} at all"
            may = " ".join(rules.rows[folder]) or "nothing"
            return f"{folder} may not depend on {hfolder} (its row: {folder} -> {may}; the direction runs the other way or not at all)"
        why = self.layer_verdict(rel, folder, header)
        if why:
            return why
        if granted is not None:
            self.used_exceptions.add(granted)
        if SWITCHBOARD_PART in "/" + header and hfolder != folder and not any(
                under(rel, f) for f in rules.switchboard_folders):
            return f"{header} is a test switchboard: the product never includes one (only {', '.join(rules.switchboard_folders)} may)"
        if windows and header.startswith("platform/") and hfolder != folder and not any(
                under(header, rules.public_root(f)) for f in rules.win_headers):
            return (f"{header} is a POSIX stand-in: the Windows build has, of platform/, only "
                    f"{', '.join(rules.win_headers)} (put the include under #ifndef _WIN32, or go through win32.h)")
        return None

    def layer_verdict(self, rel, folder, header):
        """Within a folder whose files the table puts in layers: a file includes the headers beside
        it of its own layer and of the layers below, never of one above."""
        ranks = self.rules.layers.get(folder)
        if ranks is None or os.path.dirname(rel) != folder or os.path.dirname(header) != folder:
            return None
        mine = os.path.splitext(os.path.basename(rel))[0]
        theirs = os.path.splitext(os.path.basename(header))[0]
        for stem in (mine, theirs):
            if stem not in ranks:
                return f"{folder}/{stem} has no place in the layers of {folder} (the table's [layers]): give it one"
        if ranks[theirs] > ranks[mine]:
            return f"{theirs} lies above {mine} in the layers of {folder} (the table's [layers]): a file includes only its own layer and those below"
        return None

    def check(self):
        problems = []
        for rel in self.sources():
            folder = self.rules.folder_of(rel)
            if folder is None:
                problems.append((rel, 0, f"{rel}: no row of the table covers this folder; add one"))
                continue
            with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            conds = conditions(lines)
            if any(under(rel, f) for f in self.rules.win_only):
                conds = [{"both": "win", "posix": None}.get(c, c) for c in conds]
            for n, line in enumerate(lines, 1):
                m = INCLUDE_RE.match(line)
                if not m or conds[n - 1] is None:
                    continue
                quote, name = m.group(1), m.group(2).strip()
                header = self.resolve(rel, quote, name, folder)
                if header is None:
                    if ".." in name.split("/"):
                        problems.append((rel, n, f'{rel}:{n}: #include {quote}{name}{">" if quote == "<" else quote}: a name with ".." is refused'))
                    continue
                why = self.verdict(rel, folder, name, header, conds[n - 1])
                if why:
                    shown = f'"{name}"' if quote == '"' else f"<{name}>"
                    problems.append((rel, n, f"{rel}:{n}: #include {shown} reaches {header}: {why}"))
        for _, target, _, n in self.rules.exceptions:
            if n not in self.used_exceptions:
                problems.append(("", 0, f"{self.rules.path}:{n}: the exception for {target} is used by no include any more; remove it"))
        return problems


def run(root, rules_path):
    rules = Rules(rules_path, root)
    return Checker(root, rules).check()


def self_test(script_dir):
    """The check over scripts/include_check/: it must refuse exactly the lines marked
    "// expect: refused: WORDS", each with a message holding WORDS, and let every other include of
    the fixture through."""
    fixture = os.path.join(script_dir, "include_check")
    problems = run(fixture, os.path.join(fixture, "include_rules.txt"))
    reported = {(rel, n): text for rel, n, text in problems}
    expected, allowed = {}, set()
    for dirpath, _, filenames in os.walk(fixture):
        for name in filenames:
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, fixture).replace(os.sep, "/")
            with open(path, encoding="utf-8") as f:
                for n, line in enumerate(f, 1):
                    if not INCLUDE_RE.match(line):
                        continue
                    m = re.search(r"//\s*expect: refused: (.*)$", line)
                    if m:
                        expected[(rel, n)] = m.group(1).strip()
                    else:
                        allowed.add((rel, n))
    failures = []
    for (rel, n), words in sorted(expected.items()):
        if (rel, n) not in reported:
            failures.append(f"not reported: {rel}:{n} should be refused ({words})")
        elif words not in reported[(rel, n)]:
            failures.append(f"reported without saying \"{words}\": {reported[(rel, n)]}")
    for (rel, n), text in sorted(reported.items()):
        if (rel, n) not in expected:
            failures.append(f"reported, but allowed: {text}")
    if not expected or not allowed:
        failures.append("the fixture needs both refused and allowed includes")
    for text in failures:
        print("include check self-test: " + text, file=sys.stderr)
    if not failures:
        print(f"include check self-test: {len(expected)} refused and {len(allowed)} allowed includes judged as marked")
    return 1 if failures else 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=os.path.dirname(here))
    ap.add_argument("--rules")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    try:
        if args.self_test:
            return self_test(here)
        rules = args.rules or os.path.join(args.root, "scripts", "include_rules.txt")
        problems = run(args.root, rules)
    except RulesError as e:
        print(f"include check: {e}", file=sys.stderr)
        return 2
    for _, _, text in problems:
        print(text, file=sys.stderr)
    if problems:
        print(f"include check: {len(problems)} include(s) against the table {os.path.relpath(rules)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
