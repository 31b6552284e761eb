#!/usr/bin/env python3
"""Checks that no VIDU_TRY follows another element inside a braced initialiser.

VIDU_TRY is a statement expression that returns from the enclosing function on
an error. GCC does not destroy the members an aggregate initialiser has already
built when such a return leaves it half way, so

    return Node{std::move(left), VIDU_TRY(parse_right())};

leaks `left` whenever parse_right() fails (constructor calls and function
arguments are cleaned up; braced aggregates are not). The rule enforced here is
simple: inside a braced initialiser, at any nesting, a VIDU_TRY may only be the
first thing built. Evaluate it into a local first:

    Box<Expr> right = VIDU_TRY(parse_right());
    return Node{std::move(left), std::move(right)};

Usage: check-try-in-init.py [--root DIR] [--stamp FILE]
Exits 1 and prints file:line for every violation; otherwise writes the stamp
file (for the build) and exits 0.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".inc")
TRY = re.compile(r"\bVIDU_TRY\(")
WORD_BEFORE = re.compile(r"(\w+)$")
# Words after which an opening brace starts a block, not an initialiser.
BLOCK_WORDS = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable", "constexpr"}
TRAILING_RETURN = re.compile(r"\)\s*(?:const\s*|mutable\s*|noexcept\s*)*->\s*[\w:<>,\s*&]+$")


def blank_literals(text):
    """The text with comments and string/character literals replaced by spaces
    (newlines kept, so that offsets and line numbers stay)."""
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
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator: 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def is_initialiser_brace(text, at):
    """Whether the '{' at `at` opens a braced initialiser (not a block)."""
    j = at - 1
    while j >= 0 and text[j] in " \t\n":
        j -= 1
    if j < 0 or text[j] in ";{}):]":  # ... ) { , case x: { and [&] { open blocks
        return False
    w = WORD_BEFORE.search(text[max(0, j - 16) : j + 1])
    if w and w.group(1) in BLOCK_WORDS:
        return False
    line_start = text.rfind("\n", 0, at) + 1
    if TRAILING_RETURN.search(text[line_start:at].rstrip()):
        return False
    return True


def has_earlier_element(inner):
    """Whether `inner` (an initialiser's text up to the nested part holding the
    VIDU_TRY) already holds a whole element: a comma at its top level."""
    depth = 0
    for ch in inner:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            return True
    return False


def violations(text):
    """Line numbers of every VIDU_TRY that follows another element of an
    enclosing braced initialiser."""
    text = blank_literals(text)
    lines = []
    for m in TRY.finditer(text):
        i, depth, child = m.start() - 1, 0, m.start()
        while i >= 0:
            c = text[i]
            if c in ")]}":
                depth += 1
            elif c in "([{":
                if depth:
                    depth -= 1
                else:
                    if c == "{":
                        if not is_initialiser_brace(text, i):
                            break
                        if has_earlier_element(text[i + 1 : child]):
                            lines.append(text.count("\n", 0, m.start()) + 1)
                            break
                    child = i
            elif c == ";" and depth == 0:
                break
            i -= 1
    return lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--stamp")
    args = parser.parse_args()
    src = os.path.join(args.root, "src")
    found = []
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                for line in violations(f.read()):
                    found.append(f"{os.path.relpath(path, args.root)}:{line}")
    if found:
        for where in sorted(found):
            print(f"{where}: VIDU_TRY after another element of a braced initialiser "
                  "(its earlier members leak when it returns); evaluate it into a local first",
                  file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
