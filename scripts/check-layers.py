#!/usr/bin/env python3
"""Checks that every source file under src/ includes only its own layer and the
layers below it.

The order is read from the layer list of README.md (between the
"<!-- layers -->" and "<!-- /layers -->" markers), lowest layer first. Each
list item is one level:

    - `a`                  one layer: the files directly in src/a
    - `b` + `b/c`          one layer made of two directories
    - `d`, `e`             two independent layers: neither includes the other

Text after " — " on an item is description. A directory of src/ that holds
source files but is not in the list is an error (a new layer is a new line in
the list); a listed directory that does not exist yet is fine. Only quoted
includes naming a path under src/ are checked.

The directories must also include each other without a cycle, also where the
list puts two of them into one layer (`b` + `b/c`): the include graph between
directories is checked on its own, and every cycle is printed with one include
of each of its steps.

Usage: check-layers.py [--root DIR] [--stamp FILE]
Exits 1 and prints every violation, one per line, when the order is broken;
otherwise writes the stamp file (for the build) and exits 0.
"""

import argparse
import os
import re
import sys

BEGIN = "<!-- layers -->"
END = "<!-- /layers -->"
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".inc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
ITEM = re.compile(r"^\s*(?:[-*]|\d+\.)\s+(.*)$")
CODE = re.compile(r"`([^`]+)`")


class Layer:
    def __init__(self, dirs, level):
        self.dirs = dirs
        self.level = level


def read_layers(readme):
    """The layers of the README's list, each with its level (0 = lowest)."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        raise SystemExit(f"{readme}: no layer list (expected {BEGIN} ... {END})")
    by_dir = {}
    level = 0
    for line in text[start + len(BEGIN) : end].splitlines():
        m = ITEM.match(line)
        if not m:
            continue
        spec = m.group(1).split(" — ", 1)[0]
        for part in spec.split(","):
            dirs = [d.strip().strip("/") for d in CODE.findall(part)]
            if not dirs:
                continue
            layer = Layer(dirs, level)
            for d in dirs:
                if d in by_dir:
                    raise SystemExit(f"{readme}: layer directory `{d}` is listed twice")
                by_dir[d] = layer
        level += 1
    if not by_dir:
        raise SystemExit(f"{readme}: the layer list is empty")
    return by_dir


def source_files(src):
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def target_dir(src, layers, including_dir, include):
    """The src-relative directory of an included file, or None when the
    include does not name a file under src/ (a library header)."""
    local = os.path.normpath(os.path.join(including_dir, include))
    if os.path.isfile(local):
        rel = os.path.relpath(os.path.dirname(local), src)
        return None if rel.startswith("..") else rel.replace(os.sep, "/")
    if "/" not in include:
        return None
    rel = os.path.dirname(os.path.normpath(include)).replace(os.sep, "/")
    if rel in layers or os.path.isdir(os.path.join(src, include.split("/", 1)[0])):
        return rel
    return None


def directory_cycles(edges):
    """The cycles of the directory include graph: one list of directories per
    strongly connected component of more than one directory (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                out.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def cycle_problems(edges):
    problems = []
    for component in directory_cycles(edges):
        members = set(component)
        steps = []
        for d in component:
            for there in sorted(edges[d]):
                if there in members:
                    steps.append(f"{edges[d][there]} ({d} -> {there})")
        problems.append(
            "include cycle among " + ", ".join(f"src/{d}" for d in component) + ": " + "; ".join(steps)
        )
    return problems


def check(root):
    src = os.path.join(root, "src")
    readme = os.path.join(root, "README.md")
    layers = read_layers(readme)
    problems = []
    unlisted = set()
    # Directory include graph: including dir -> included dir -> one include site.
    edges = {}
    for path in source_files(src):
        rel_dir = os.path.relpath(os.path.dirname(path), src).replace(os.sep, "/")
        here = layers.get(rel_dir)
        if here is None:
            if rel_dir not in unlisted:
                unlisted.add(rel_dir)
                problems.append(
                    f"src/{rel_dir} is not a layer: add it to the layer list in README.md "
                    f"(Contributing) at its place in the order"
                )
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            include = m.group(1)
            there_dir = target_dir(src, layers, os.path.dirname(path), include)
            if there_dir is None:
                continue
            there = layers.get(there_dir)
            line = text.count("\n", 0, m.start()) + 1
            where = f"{os.path.relpath(path, root)}:{line}"
            if there_dir != rel_dir:
                edges.setdefault(rel_dir, {}).setdefault(there_dir, where)
            if there is None:
                problems.append(f'{where}: includes "{include}" from src/{there_dir}, which is not a layer')
            elif there is here or there.level < here.level:
                continue
            elif there.level == here.level:
                problems.append(
                    f'{where}: includes "{include}": layers {rel_dir} and {there_dir} '
                    f"are independent and include nothing of each other"
                )
            else:
                problems.append(
                    f'{where}: includes "{include}": layer {rel_dir} may not include '
                    f"layer {there_dir}, which is above it"
                )
    return problems + cycle_problems(edges)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--stamp")
    args = parser.parse_args()
    problems = check(args.root)
    if problems:
        for p in problems:
            print(f"layer order: {p}", file=sys.stderr)
        print("layer order: see the layer list in README.md (Contributing)", file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
