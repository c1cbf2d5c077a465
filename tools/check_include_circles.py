#!/usr/bin/env python3
"""Fails when C and C++ includes form a circle between folders or between units.

A unit is a header and the source of the same name in one folder (foo.h and
foo.cc); a test file is a unit of its own. Includes are read as the build
takes them: from the repository root, else beside the including file. Files
under build folders and node_modules are not read. Between folders only the
includes of production files count: a test sits beside its unit and may use
the test helpers of any folder, which themselves build on production folders.

usage: check_include_circles.py [--root DIR]
Prints each circle found and exits 1, or prints the folder order and exits 0.
"""

import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".c", ".cc", ".h")


def source_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, text=True,
                                check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build")) and d != "node_modules"]
            listed += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(p for p in listed if p.endswith(SOURCES) and os.path.isfile(os.path.join(root, p)))


TEST_FILE = re.compile(r"_(test|fuzz|bench|fixture)\.(c|cc|h)$")


def is_test(unit):
    return TEST_FILE.search(unit + ".cc") is not None


def unit_of(path):
    return os.path.splitext(path)[0]


def read_graph(root):
    files = set(source_files(root))
    units = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        edges = units.setdefault(unit_of(path), set())
        for name in INCLUDE.findall(text):
            beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
            target = name if name in files else beside if beside in files else None
            if target is not None and unit_of(target) != unit_of(path):
                edges.add(unit_of(target))
    return units


def circles(graph):
    """The strongly connected parts of more than one node (Tarjan), each sorted."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(node):
        # Iterative, so that a deep include chain cannot exhaust the recursion limit.
        work = [(node, iter(sorted(graph.get(node, ()))))]
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        while work:
            current, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[current] = min(low[current], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[current])
            if low[current] == index[current]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == current:
                        break
                if len(part) > 1:
                    found.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return sorted(found)


def folder_graph(units):
    folders = {}
    for unit, targets in units.items():
        edges = folders.setdefault(os.path.dirname(unit), set())
        if is_test(unit):
            continue
        for target in targets:
            if os.path.dirname(target) != os.path.dirname(unit):
                edges.add(os.path.dirname(target))
    return folders


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args(argv).root)
    units = read_graph(root)
    failed = False
    for kind, graph in (("folders", folder_graph(units)), ("units", units)):
        for part in circles(graph):
            failed = True
            print(f"include circle between {kind}: {' <-> '.join(part)}")
            for node in part:
                inside = sorted(t for t in graph.get(node, ()) if t in part)
                print(f"  {node} includes {', '.join(inside)}")
    if not failed:
        print(f"no include circle among {len(folder_graph(units))} folders and {len(units)} units")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
