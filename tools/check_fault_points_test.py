"""check_fault_points.py holds the table of fault points and the calls that enter
the fault plan to each other, in small repositories of its own."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_fault_points.py")
TABLE = 'const std::vector<FaultPoint> kPoints = {\n%s};\n'


class CheckFaultPointsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velt_points_")
        self.addCleanup(shutil.rmtree, self.root, True)

    def check(self, rows, files):
        shutil.rmtree(self.root)
        os.mkdir(self.root)
        files = dict(files)
        files["sandbox/state/fault_points.cc"] = TABLE % "".join(
            '    {"%s", "carries", ""},\n' % row for row in rows)
        for path, text in files.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", self.root], check=True)
        subprocess.run(["git", "-C", self.root, "add", "."], check=True)
        run = subprocess.run([sys.executable, SCRIPT, "--root", self.root],
                             capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_table_and_calls(self):
        call = 'if (auto a = sandbox::PlannedResult("Task::setProperty", args)) return false;\n'
        cases = [
            # what, rows, files, exit status, a line the report holds
            ("every call a row", ["Task::setProperty"], {"sandbox/taskmanager/task.cc": call},
             0, "1 fault points"),
            ("a call without a row", [], {"sandbox/taskmanager/task.cc": call},
             1, "Task::setProperty enters the fault plan (sandbox/taskmanager/task.cc)"),
            ("a row without a call", ["Task::setProperty", "Task::gone"],
             {"sandbox/taskmanager/task.cc": call}, 1, "fault point Task::gone is entered by no call"),
            ("tests plan what they like", ["Task::setProperty"],
             {"sandbox/taskmanager/task.cc": call,
              "sandbox/taskmanager/task_test.cc": 'sandbox::Enter("made up");\n'},
             0, "1 fault points"),
        ]
        for what, rows, files, status, line in cases:
            with self.subTest(what):
                got, out = self.check(rows, files)
                self.assertEqual(status, got, out)
                self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
