#!/usr/bin/env python3
"""Fails when a sandbox call enters the fault plan under a name that is not a
row of the fault points (sandbox/state/fault_points.cc), since a fault planned
for it through sandboxctl would be refused, or when a row names no call.

usage: check_fault_points.py [--root DIR]
"""

import argparse
import os
import re
import subprocess
import sys

ROW = re.compile(r'^\s*\{"([^"]+)",', re.M)
# The entry points of the fault plan, called with the call's name as a literal.
CALL = re.compile(r'\b(?:Enter|Plan|PlannedResult|Gate|Read)\(\s*(?:this,\s*)?"([^"]+)"')
TEST_FILE = re.compile(r"_(test|fuzz|bench|fixture)\.(cc|h)$")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    root = os.path.abspath(parser.parse_args(argv).root)
    with open(os.path.join(root, "sandbox/state/fault_points.cc"), encoding="utf-8") as f:
        table = f.read()
    rows = set(ROW.findall(table[table.index("kPoints"):]))
    files = subprocess.run(["git", "-C", root, "ls-files", "sandbox"], capture_output=True,
                           text=True, check=True).stdout.split()
    called = {}
    for path in files:
        if not path.endswith((".cc", ".h")) or TEST_FILE.search(path) or "/testing/" in path:
            continue
        if path.startswith("sandbox/state/"):
            continue  # the fault plan itself
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for name in CALL.findall(f.read()):
                called.setdefault(name, []).append(path)
    failed = False
    for name in sorted(set(called) - rows):
        failed = True
        print(f"{name} enters the fault plan ({', '.join(sorted(set(called[name])))}) "
              "but is no row of sandbox/state/fault_points.cc")
    for name in sorted(rows - set(called)):
        failed = True
        print(f"fault point {name} is entered by no call of the sandbox")
    if not failed:
        print(f"{len(rows)} fault points, each entered by its call")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
