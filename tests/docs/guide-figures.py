#!/usr/bin/env python3
"""Checks that the figures docs/guide.md quotes are the published ones.

    guide-figures.py SOURCE_ROOT

Each entry of FIGURES finds a sentence of the guide and the cells of
docs/benchmarks.md (or the counts of the tree) its figures must equal.
Fails with every mismatch, and when a sentence is no longer in the guide
(reword the entry with the guide).
"""
import os
import re
import sys

# (what, pattern in the guide, one source per group of the pattern; a
# space matches any run of white space). A
# source is ("table", column header, row's first cell): the first table of
# docs/benchmarks.md with that column and row, i.e. the published run
# before the older runs further down; or ("code lines", path).
FIGURES = [
    ("async calls against blocking calls",
     r"A hundred calls in flight took ([0-9.]+) of the time of a hundred blocking calls",
     [("table", "ratio", "C++ layer: 100 async calls in flight vs 100 blocking calls in a row")]),
    ("signals under the default match-rule limit",
     r"all signals arrive up to (\d+) paths with a property interface and (\d+) without",
     [("table", "paths with every signal delivered", "library, with a property interface"),
      ("table", "paths with every signal delivered", "library, no property interface")]),
    ("appearance of 1,000 paths, default against lean",
     r"Appearance of 1,000 paths on a private bus \(`docs/benchmarks.md`\): ([0-9,.]+ ms) in"
     r" the default mode, which waits for (\d+) round trips and holds (\d+) match rules per"
     r" path, against ([0-9,.]+ ms) in lean mode, which waits for none and holds (\d+) rules",
     [("table", "baseline", "service appearance, 1,000 paths: lean mode vs default mode"),
      ("table", "round trips per path", "library, with a property interface"),
      ("table", "match rules per path", "library, with a property interface"),
      ("table", "library", "service appearance, 1,000 paths: lean mode vs default mode"),
      ("table", "match rules once", "library in lean mode, with a property interface")]),
    ("size of the C++ example against the C one",
     r"the C example again in (\d+) code lines against (\d+)",
     [("code lines", "examples/bus-names.cpp"), ("code lines", "examples/bus-names.c")]),
]


def tables(text):
    """Every markdown table: (header cells, rows of cells)."""
    found, current = [], None
    for line in text.splitlines():
        if line.startswith("|"):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if current is None:
                current = (cells, [])
                found.append(current)
            elif not all(set(cell) <= set("-: ") for cell in cells):
                current[1].append(cells)
        else:
            current = None
    return found


def cell(all_tables, column, row):
    for header, rows in all_tables:
        if column not in header:
            continue
        for cells in rows:
            if cells[0] == row:
                return cells[header.index(column)]
    return None


def code_lines(path):
    """Lines that are neither blank nor comment only."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return str(sum(1 for line in text.splitlines() if line.strip()))


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    with open(os.path.join(root, "docs", "guide.md"), encoding="utf-8") as f:
        guide = f.read()
    with open(os.path.join(root, "docs", "benchmarks.md"), encoding="utf-8") as f:
        all_tables = tables(f.read())

    problems = []
    for what, pattern, sources in FIGURES:
        # A line break may fall between any two words.
        match = re.search(pattern.replace(" ", r"\s+"), guide)
        if match is None:
            problems.append(f"{what}: the guide no longer has /{pattern}/")
            continue
        for quoted, source in zip(match.groups(), sources):
            quoted = " ".join(quoted.split())
            if source[0] == "table":
                published = cell(all_tables, source[1], source[2])
                where = f'docs/benchmarks.md, "{source[2]}", column "{source[1]}"'
            else:
                published = code_lines(os.path.join(root, source[1]))
                where = f"the code lines of {source[1]}"
            if published != quoted:
                problems.append(f"{what}: the guide says {quoted}, {where} says {published}")
    for problem in problems:
        print("guide-figures: " + problem, file=sys.stderr)
    if not problems:
        print(f"guide-figures: {len(FIGURES)} quoted figures match their sources")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
