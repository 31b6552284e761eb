#!/usr/bin/env python3
"""Keeps the leak reports of a sanitized run that hold a frame of this tree's src/.

A Python process under LeakSanitizer reports at exit everything the interpreter
never freed (its own caches, interned strings, modules it keeps until the end),
thousands of stacks that are none of the engine's business. This filter keeps a
report only when one of its frames lies in a source file under <root>/src/ (the
engine and its Python binding), and of those it drops the objects the binding
keeps for the life of the process on purpose (KEPT_ON_PURPOSE below).

    leak-filter.py [--root DIR] [--build DIR] -- COMMAND [ARG...]   runs COMMAND, filtering its stderr
    leak-filter.py [--root DIR] [--build DIR] < LOG                 filters a saved stderr

The compiler names the sources relative to the build directory (--build,
<root>/build/asan by default: "../../src/sql/x.cpp"), so a relative path is
taken from there; the sanitizer runtime's own "../../../../src/libsanitizer"
lands outside the tree.

COMMAND runs with the environment it is given; leak detection is its business
(ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:exitcode=0:abort_on_error=1:
the full unwinder, so that a stack through the interpreter reaches the binding's
frames; exitcode=0, so that the leak check at exit keeps the command's own exit
status; abort_on_error=1, so that any other sanitizer error still fails it).
Every line of stderr outside the leak report passes through as it comes; the
reports kept are printed whole at the end, then one summary line.

Exit status: 1 when a report is kept or the stream holds another sanitizer
error (an ASan, LSan or UBSan "ERROR:" or a UBSan "runtime error:"); otherwise
the command's own status (0 when filtering a log).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

LEAK_HEADER = re.compile(r"^==\d+==ERROR: LeakSanitizer: detected memory leaks")
OTHER_ERROR = re.compile(r"^==\d+==ERROR: |: runtime error: ")
RULER = re.compile(r"^=+$")
REPORT_HEAD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
SUMMARY = re.compile(r"^SUMMARY: \w+Sanitizer: \d+ byte\(s\) leaked")
# "    #3 0x7f... in function name /path/file.cpp:12:5" or "    #4 0x7f... (/lib/x.so+0x1f)"
FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+ (?:in (?P<fn>.*) (?P<loc>\S+)|(?P<obj>\(.*\)))$")

# Objects the binding allocates once and never frees, because what points at
# them lives until the process ends: (file under src/, function name pattern,
# whether any frame of the stack may match or only the innermost one under
# src/, why). A frame names a function inlined into another by its bare name.
KEPT_ON_PURPOSE = [
    ("python/binding/object.cpp", re.compile(r"(^|::)(keep|method_def|method_table|getset_table|class_doc)(\(|$)"),
     "any", "docstrings and definition tables the type and function objects point at (also the "
     "text of a docstring built further in)"),
    ("python/binding/object.cpp", re.compile(r"(^|::)add_function(\(|$)"),
     "innermost", "the definition of a module function, which the function objects point at"),
]
# Interpreter functions whose objects live until the process ends whoever asked
# for them: PyDict_SetItemString interns the key it makes of a C string, and an
# interned string is immortal in CPython 3.13, never freed (one per distinct key
# of the dictionaries the binding builds, e.g. integrity_check()'s report).
# Matched against the frames between the allocation and the innermost under src/.
INTERPRETER_KEEPS = re.compile(
    r"^(PyDict_SetItemString|PyUnicode_InternFromString|_?PyUnicode_Intern\w*|intern_common)$")


@dataclass
class Report:
    lines: list[str] = field(default_factory=list)
    size: int = 0
    # (function, path) of each symbolized frame, innermost first
    frames: list[tuple[str, str]] = field(default_factory=list)


def source_path(loc: str, build: str) -> str:
    """The file of a "path:line[:column]" location, normalised; a relative path
    is the compiler's, relative to the build directory."""
    path = re.sub(r"(:\d+){1,2}$", "", loc)
    return os.path.normpath(os.path.join(build, path))


class Filter:
    def __init__(self, root: str, build: str):
        self.build = os.path.abspath(build)
        # The tree as given and with its links resolved: the build may name either.
        self.srcs = tuple(dict.fromkeys(os.path.join(f(root), "src") + os.sep
                                        for f in (os.path.abspath, os.path.realpath)))
        self.src = self.srcs[0]
        self.in_section = False
        self.held_ruler: str | None = None
        self.current: Report | None = None
        self.kept: list[Report] = []
        self.on_purpose = 0
        self.outside = 0
        self.other_error = False

    def engine_frame(self, report: Report) -> int | None:
        """Index of the innermost frame in a file under src/, or None."""
        for i, (_, path) in enumerate(report.frames):
            if path.startswith(self.srcs):
                return i
        return None

    def kept_on_purpose(self, fn: str, path: str, innermost: bool) -> bool:
        return any(path.endswith(os.sep + f) and path.startswith(self.srcs) and pat.search(fn)
                   and (where == "any" or innermost) for f, pat, where, _ in KEPT_ON_PURPOSE)

    def close_report(self):
        report, self.current = self.current, None
        if report is None:
            return
        i = self.engine_frame(report)
        if i is None:
            self.outside += 1
            return
        if any(self.kept_on_purpose(fn, path, j == i) for j, (fn, path) in enumerate(report.frames[i:], i)) or \
                any(INTERPRETER_KEEPS.search(inner) for inner, _ in report.frames[:i]):
            self.on_purpose += 1
            return
        self.kept.append(report)

    def line(self, text: str, out) -> None:
        """Takes one line of the stream (without its newline); writes what passes to out."""
        if not self.in_section:
            if RULER.match(text):
                if self.held_ruler is not None:
                    out.write(self.held_ruler + "\n")
                self.held_ruler = text
                return
            if LEAK_HEADER.match(text):
                self.held_ruler = None
                self.in_section = True
                return
            if self.held_ruler is not None:
                out.write(self.held_ruler + "\n")
                self.held_ruler = None
            if OTHER_ERROR.search(text):
                self.other_error = True
            out.write(text + "\n")
            return
        head = REPORT_HEAD.match(text)
        if head:
            self.close_report()
            self.current = Report(lines=[text], size=int(head.group(2)))
            return
        if SUMMARY.match(text):
            self.close_report()
            self.in_section = False
            return
        if self.current is None:
            return  # blank lines between reports
        if not text.strip():
            self.close_report()
            return
        self.current.lines.append(text)
        frame = FRAME.match(text)
        if frame and frame.group("loc"):
            self.current.frames.append((frame.group("fn"), source_path(frame.group("loc"), self.build)))

    def finish(self, out) -> bool:
        """Ends the stream; prints the reports kept and the summary. True when the run must fail."""
        if self.held_ruler is not None:
            out.write(self.held_ruler + "\n")
            self.held_ruler = None
        self.close_report()
        for report in self.kept:
            out.write("\n".join(report.lines) + "\n\n")
        size = sum(r.size for r in self.kept)
        out.write("leak-filter: %d leak report(s) with a frame under %s (%d byte(s)); "
                  "%d kept for the process's life on purpose, %d without such a frame dropped\n"
                  % (len(self.kept), self.src, size, self.on_purpose, self.outside))
        return bool(self.kept) or self.other_error


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Keeps the leak reports holding a frame under <root>/src/.")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    help="the source tree whose src/ counts (default: this script's tree)")
    ap.add_argument("--build", help="the build directory the compiler ran in, which relative source "
                    "paths start from (default: <root>/build/asan)")
    ap.add_argument("command", nargs="*", help="the command to run (after --); none: filter stdin")
    args = ap.parse_args(argv)
    f = Filter(args.root, args.build or os.path.join(args.root, "build", "asan"))
    out = sys.stderr
    status = 0
    if args.command:
        child = subprocess.Popen(args.command, stderr=subprocess.PIPE)
        for raw in child.stderr:
            f.line(raw.decode("utf-8", "replace").rstrip("\n"), out)
            out.flush()
        status = child.wait()
        if status < 0:
            status = 128 - status
    else:
        for text in sys.stdin:
            f.line(text.rstrip("\n"), out)
    failed = f.finish(out)
    return 1 if failed and status == 0 else status


if __name__ == "__main__":
    sys.exit(main())
