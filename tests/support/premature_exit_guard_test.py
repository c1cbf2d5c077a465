"""Every unit test runs under the premature-exit guard, and the guard fails a
program that ends before its tests have finished, whatever its exit status."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["VELT_BUILD_DIR"]
GUARD = os.environ["VELT_GUARD"]
PROBE = os.environ["VELT_PROBE"]
CTEST = os.environ["VELT_CTEST"]


class PrematureExitGuardTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velt_guard_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_outcome_of_each_way_a_test_can_end(self):
        cases = [
            # probe test, exit status (None: any but 0), reported as premature
            ("Finishes", 0, False),
            ("ForkedChildCallsUnderscoreExit", 0, False),
            ("Fails", 1, False),
            ("CallsUnderscoreExitWithStatus0", None, True),
            ("CallsExitWithStatus0", None, True),
            ("CallsUnderscoreExitWithStatus3", 3, True),
            ("ForkedCopyCarriesOnWithTheTest", None, True),
        ]
        for test, status, premature in cases:
            with self.subTest(test=test):
                done = subprocess.run([GUARD, PROBE, f"--gtest_filter=Probe.{test}"],
                                      env=dict(os.environ, TMPDIR=self.tmp),
                                      capture_output=True, text=True, timeout=60)
                self.assertIn(f"[ RUN      ] Probe.{test}", done.stdout)
                if status is None:
                    self.assertNotEqual(done.returncode, 0, done.stderr)
                else:
                    self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual("premature exit:" in done.stderr, premature, done.stderr)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_every_registered_unit_test_runs_under_the_guard(self):
        # Listed from a folder of its own that includes the build's tests, so the
        # listing writes its log there, not over the log of the run it is part of.
        with open(os.path.join(self.tmp, "CTestTestfile.cmake"), "w") as f:
            f.write('subdirs("%s")\n' % BUILD)
        listing = subprocess.run([CTEST, "--show-only=json-v1", "-L", "unit"], cwd=self.tmp,
                                 capture_output=True, text=True, timeout=60, check=True)
        tests = [t for t in json.loads(listing.stdout)["tests"]
                 if t["name"] != "premature_exit_guard"]
        programs = {t["command"][1] for t in tests if len(t["command"]) > 1}
        self.assertTrue(any(p.endswith("/config_backup_backup_download_test") for p in programs), programs)
        guard = os.path.realpath(GUARD)
        unguarded = [t["name"] for t in tests if os.path.realpath(t["command"][0]) != guard]
        self.assertEqual(unguarded, [])


if __name__ == "__main__":
    unittest.main()
