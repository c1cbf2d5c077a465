"""check_include_circles.py finds circles between units and between folders, and
only those, in small trees of its own."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_include_circles.py")


class CheckIncludeCirclesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velt_circles_")
        self.addCleanup(shutil.rmtree, self.root, True)

    def tree(self, files):
        for path, includes in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("".join(f'#include "{name}"\n' for name in includes))

    def check(self):
        run = subprocess.run([sys.executable, SCRIPT, "--root", self.root],
                             capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_trees(self):
        cases = [
            # what, files and their includes, exit status, a line the report holds
            ("layers", {"a/x.h": [], "a/x.cc": ["a/x.h"], "b/y.cc": ["a/x.h", "b/y.h"], "b/y.h": []},
             0, "no include circle among 2 folders and 2 units"),
            ("header and source are one unit",
             {"a/x.h": ["a/y.h"], "a/y.h": [], "a/y.cc": ["a/x.h"]},
             1, "include circle between units: a/x <-> a/y"),
            ("folders through different units",
             {"a/x.h": ["b/y.h"], "b/y.h": [], "b/z.h": ["a/w.h"], "a/w.h": []},
             1, "include circle between folders: a <-> b"),
            ("a name beside the including file",
             {"a/x.h": ["y.h"], "a/y.h": ["x.h"]},
             1, "include circle between units: a/x <-> a/y"),
            ("a test may use the helpers of any folder",
             {"a/x.h": [], "a/x_test.cc": ["a/x.h", "t/helper.h"], "t/helper.h": ["a/x.h"]},
             0, "no include circle"),
            ("three units around",
             {"a/x.h": ["a/y.h"], "a/y.h": ["a/z.h"], "a/z.h": ["a/x.h"], "a/free.h": ["a/x.h"]},
             1, "include circle between units: a/x <-> a/y <-> a/z"),
        ]
        for what, files, status, line in cases:
            with self.subTest(what):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                self.tree(files)
                got_status, out = self.check()
                self.assertEqual(status, got_status, out)
                self.assertIn(line, out)
                if status == 1:
                    self.assertNotIn("a/free", out)


if __name__ == "__main__":
    unittest.main()
