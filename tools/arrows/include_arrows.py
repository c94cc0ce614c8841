#!/usr/bin/env python3
"""Checks that every #include of the tree runs along an allowed arrow.

The allowed arrows are the table under "## Which folder includes which" in
docs/architecture.md: each row names a folder (or one header that stands as a
folder of its own) and the folders its files may include. A file belongs to
the longest row that contains it; it may always include its own row and the
rows inside its folder. Test
code (test programs, their helpers, testing/ and tests/ folders, bench/ and
fuzz/) may include anything; other files include only the test seams of
their own row (a header such as sync_testing.h, which the code it tests
declares its seam in), never another row's test code. A file
outside every row is an error too, so that a new folder is given its arrows.

Usage: include_arrows.py SOURCE_ROOT prints each wrong arrow and exits 1
when there is one; include_arrows.py --self-test checks the checker on a
small tree of its own.
"""
import os
import re
import sys

SECTION = "## Which folder includes which"
SKIP_DIRS = {".git", "build"}
SOURCE = re.compile(r"\.(h|hpp|hh|c|cc|cpp|cxx|inc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
TEST_NAME = re.compile(r"(^|[_.])tests?([_.]|$)|(^|_)testing([_.]|$)")
TEST_DIRS = {"testing", "tests"}
TEST_TOPS = {"bench", "fuzz"}


def read_table(root):
    """{folder: set of folders it may include}, from the architecture page."""
    path = os.path.join(root, "docs", "architecture.md")
    rows, inside = {}, False
    with open(path, encoding="utf-8") as page:
        for line in page:
            if line.startswith("## "):
                inside = line.strip() == SECTION
                continue
            if not inside or not line.startswith("|"):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            names = [re.findall(r"`([^`]+)`", c) for c in cells]
            if len(cells) < 2 or len(names[0]) != 1:
                continue  # the header and its rule
            rows[names[0][0].rstrip("/")] = set(n.rstrip("/") for n in names[1])
    if not rows:
        sys.exit(f"include_arrows: no table under '{SECTION}' in {path}")
    return rows


def row_of(rel, rows):
    best = None
    for key in rows:
        if rel == key or rel.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def is_test(rel):
    parts = rel.split("/")
    if parts[0] in TEST_TOPS or any(p in TEST_DIRS for p in parts[:-1]):
        return True
    return TEST_NAME.search(os.path.splitext(parts[-1])[0]) is not None


def resolve(root, rel, quote, name):
    """The included file relative to the root, or None when it is not ours."""
    candidates = [name]
    if quote == '"':
        candidates.insert(0, os.path.join(os.path.dirname(rel), name))
    for c in candidates:
        c = os.path.normpath(c)
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def sources(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build"))
        for f in sorted(files):
            if SOURCE.search(f):
                yield os.path.relpath(os.path.join(folder, f), root)


def check(root):
    """The wrong arrows of the tree at root, as lines to print."""
    rows = read_table(root)
    wrong = []
    unknown = set()
    for rel in sources(root):
        test = is_test(rel)
        mine = row_of(rel, rows)
        if mine is None and not test:
            unknown.add(os.path.dirname(rel) or rel)
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(root, rel, m.group(1), m.group(2))
                if target is None or test:
                    continue
                where = f"{rel}:{number}: includes {target}"
                theirs = row_of(target, rows)
                if is_test(target) and theirs != mine:
                    wrong.append(f"{where}, which is test code of another folder")
                    continue
                if theirs is None:
                    wrong.append(f"{where}, which no row of the table holds")
                elif not (theirs == mine or theirs.startswith(mine + "/") or theirs in rows[mine]):
                    wrong.append(f"{where}: {mine} may not include {theirs}")
    for folder in sorted(unknown):
        wrong.append(f"{folder}: no row in '{SECTION}' of docs/architecture.md")
    return rows, wrong


def self_test():
    """A tree with one arrow of each kind; the checker must name the bad ones."""
    import tempfile
    files = {
        "docs/architecture.md": f"# A\n\n{SECTION}\n\n| folder | may include |\n|---|---|\n"
                                "| `low` | nothing |\n| `mid` | `low` |\n| `mid/face.h` | `low` |\n"
                                "| `top` | `mid/face.h`, `low` |\n\n## Next\n\n| `stray` | `top` |\n",
        "low/a.h": "#include <string>\n",
        "low/a_testing.h": "",
        "low/a.cpp": '#include "a.h"\n#include "low/a_testing.h"\n',
        "mid/face.h": '#include "low/a.h"\n',
        "mid/impl.h": '#include "mid/face.h"\n',
        "mid/impl.cpp": '#include "impl.h"\n#include "../low/a.h"\n',
        "mid/impl_test.cpp": '#include "top/t.h"\n',
        "top/t.h": '#include "mid/face.h"\n  #  include "mid/impl.h"\n',
        "top/t.cpp": '#include "low/a_testing.h"\n#include "missing/none.h"\n',
        "low/up.cpp": '#include "mid/face.h"\n',
        "stray/s.cpp": '#include "low/a.h"\n',
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        rows, wrong = check(root)
    want = [
        "low/up.cpp:1: includes mid/face.h: low may not include mid/face.h",
        "top/t.cpp:1: includes low/a_testing.h, which is test code of another folder",
        "top/t.h:2: includes mid/impl.h: top may not include mid",
        "stray: no row in '## Which folder includes which' of docs/architecture.md",
    ]
    if sorted(rows) != ["low", "mid", "mid/face.h", "top"] or rows["low"] or wrong != want:
        print("include_arrows self-test failed:", sorted(rows), *wrong, sep="\n  ")
        return 1
    print("include_arrows self-test: each wrong arrow found, no other")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    rows, wrong = check(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "."))
    for w in wrong:
        print(w)
    if wrong:
        print(f"include_arrows: {len(wrong)} wrong arrow(s); mend the include or the table")
        return 1
    print(f"include_arrows: {len(rows)} folders, every arrow allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
