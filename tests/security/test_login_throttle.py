"""The login throttle: wrong passwords in a row for one account from one
address pause that account's logins from there, with none of its passwords
checked during the pause; a login proven right keeps working whatever other
accounts do from its address; guesses for other names never refuse an
account's right password; a right password after the pause works; refusals
are logged without passwords."""

import concurrent.futures
import os
import re
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import Appliance  # noqa: E402

PASSWORD = "throttle-Secret-" + uuid.uuid4().hex[:12]
CAROL_PASSWORD = "throttle-Carol-" + uuid.uuid4().hex[:12]
BOB_PASSWORD = "throttle-Bob-" + uuid.uuid4().hex[:12]
TRIES = 3
# Where a test acts within a pause, the pause is long enough for any machine's
# load; where it waits a pause out, it is short.
LONG_PAUSE = 300
PAUSE = 2


def wrong(n):
    return "throttle-Wrong-%d-%s" % (n, uuid.uuid4().hex[:8])


class LoginThrottleTest(unittest.TestCase):
    def setUp(self):
        self.sent = [PASSWORD, CAROL_PASSWORD, BOB_PASSWORD]
        self.app = None

    def start(self, pause):
        self.app = Appliance(password=PASSWORD, run_args=["--login-tries", str(TRIES),
                                                          "--login-pause", str(pause)])
        self.addCleanup(self.app.stop)

    def add_carol(self):
        self.app.ctl("config", "user", "add", "carol", "1500")
        self.app.ctl("passwd", "carol", input=CAROL_PASSWORD + "\n")

    def add_bob(self):
        # A valid account that is no administrator.
        self.app.ctl("config", "user", "add", "bob", "1501")
        self.app.ctl("passwd", "bob", input=BOB_PASSWORD + "\n")

    def page(self, user, password):
        self.sent.append(password)
        return self.app.request(path="/", auth=(user, password))

    def throttle_log(self):
        return [line for line in self.app.error_log().splitlines() if "login throttle" in line]

    def assertPaused(self, reply, seconds):
        self.assertEqual(reply.status, 429, reply)
        self.assertTrue(1 <= int(reply.headers["Retry-After"]) <= seconds, reply.headers)
        self.assertEqual(reply.headers.get("X-Frame-Options"), "DENY")

    def tearDown(self):
        log = self.app.error_log() if self.app else ""
        for secret in self.sent:
            self.assertNotIn(secret, log)

    def test_wrong_passwords_pause_that_account_and_none_of_its_passwords_is_checked(self):
        self.start(LONG_PAUSE)
        self.add_carol()
        self.assertEqual(self.page("admin", PASSWORD).status, 200)  # proven right

        for n in range(TRIES):
            self.assertEqual(self.page("carol", wrong(n)).status, 401)
        self.assertPaused(self.page("carol", wrong(TRIES)), LONG_PAUSE)
        # During the pause none of carol's passwords is checked, even her right one...
        self.assertPaused(self.page("carol", CAROL_PASSWORD), LONG_PAUSE)
        # ...but other accounts' logins are, and the administrator's proven one passes.
        self.assertEqual(self.page("mallory", wrong(99)).status, 401)
        self.assertEqual(self.page("admin", PASSWORD).status, 200)
        log = "\n".join(self.throttle_log())
        self.assertIn("3 wrong passwords in a row for carol from 127.0.0.1; refusing those logins "
                      "for %d s" % LONG_PAUSE, log)
        self.assertTrue(re.search(r"refusing logins for carol from 127\.0\.0\.1 for \d+ s more",
                                  log), log)
        self.assertNotIn("mallory", log)

    def test_another_accounts_login_and_guesses_leave_the_administrator_served(self):
        self.start(LONG_PAUSE)
        self.add_bob()
        self.assertEqual(self.page("admin", PASSWORD).status, 200)
        # A non-administrator logs in from the administrator's address...
        self.assertEqual(self.page("bob", BOB_PASSWORD).status, 200)
        # ...and 20 wrong passwords follow from there, for every kind of name.
        names = ["admin", "bob", "mallory"]
        statuses = [self.page(names[n % 3], wrong(n)).status for n in range(20)]
        self.assertEqual(set(statuses), {401, 429}, statuses)
        self.assertIn(429, statuses[-3:], "every name's guesses end up paused")
        self.assertEqual(self.page("admin", PASSWORD).status, 200)
        reply = self.app.call("VELT.Backup.Config.Backup", 1, "list")
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json["success"], True, reply)
        self.assertEqual(self.page("bob", BOB_PASSWORD).status, 200)

    def test_an_administrator_not_yet_logged_in_is_served_behind_200_guesses_for_other_names(self):
        self.start(LONG_PAUSE)
        self.add_bob()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            statuses = list(pool.map(
                lambda n: self.page("bob" if n % 10 == 0 else "guess-%d" % n, wrong(n)).status,
                range(200)))
        self.assertEqual(statuses.count(401) + statuses.count(429), 200, statuses)
        self.assertGreater(statuses.count(429), 150, "the guesses were paused")
        # The administrator has not logged in since the start: its right password is checked.
        self.assertEqual(self.page("admin", PASSWORD).status, 200)
        print("\n200 guesses for other names from the administrator's address: %d checked (401), "
              "%d refused unchecked (429); the administrator's first login answered 200"
              % (statuses.count(401), statuses.count(429)), file=sys.stderr)

    def test_the_pause_ends_and_one_without_a_right_password_before_it_doubles(self):
        self.start(PAUSE)
        self.add_carol()
        for n in range(TRIES):
            self.assertEqual(self.page("admin", wrong(n)).status, 401)
        paused = self.page("admin", wrong(TRIES))
        self.assertPaused(paused, PAUSE)
        self.assertPaused(self.page("admin", PASSWORD), PAUSE)  # never proven
        time.sleep(int(paused.headers["Retry-After"]) + 0.2)
        self.assertEqual(self.page("admin", PASSWORD).status, 200)

        # carol's count is her own: her first pause is the first one; one that
        # follows it without a right password is twice as long.
        for n in range(TRIES):
            self.assertEqual(self.page("carol", wrong(n)).status, 401)
        first = self.page("carol", wrong(TRIES))
        self.assertPaused(first, PAUSE)
        time.sleep(int(first.headers["Retry-After"]) + 0.2)
        for n in range(TRIES):
            self.assertEqual(self.page("carol", wrong(n)).status, 401)
        second = self.page("carol", wrong(TRIES))
        self.assertEqual(second.status, 429, second)
        self.assertEqual(int(second.headers["Retry-After"]), 2 * PAUSE)
        self.assertIn("for carol from 127.0.0.1; refusing those logins for %d s" % (2 * PAUSE),
                      "\n".join(self.throttle_log()))

    def test_guesses_sent_at_once_get_no_more_checks_than_the_limit(self):
        self.start(LONG_PAUSE)
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            replies = list(pool.map(lambda n: self.page("admin", wrong(n)), range(16)))
        statuses = sorted(r.status for r in replies)
        # Each check answered frees its slot only as one more wrong password, so
        # exactly the limit is checked, however the guesses interleave.
        self.assertEqual(statuses.count(401), TRIES, statuses)
        self.assertNotEqual(self.throttle_log(), [])
        self.assertEqual(statuses.count(401) + statuses.count(429), 16, statuses)
        # Once the checks are answered, a right password (never proven) waits too.
        self.assertEqual(self.page("admin", wrong(99)).status, 429)
        self.assertEqual(self.page("admin", PASSWORD).status, 429)

    def test_a_right_password_clears_the_count_of_wrong_ones(self):
        self.start(LONG_PAUSE)
        for n in range(TRIES - 1):
            self.assertEqual(self.page("admin", wrong(n)).status, 401)
        self.assertEqual(self.page("admin", PASSWORD).status, 200)
        # The count starts again: the limit's worth of wrong ones are checked.
        for n in range(TRIES):
            self.assertEqual(self.page("admin", wrong(TRIES + n)).status, 401)
        self.assertPaused(self.page("admin", wrong(99)), LONG_PAUSE)

    def test_one_right_login_sent_at_once_many_times_is_served(self):
        # A page loads its parts at once before its login is proven: one guess, not many.
        self.start(LONG_PAUSE)
        with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
            replies = list(pool.map(lambda _: self.app.request(path="/"), range(24)))
        self.assertEqual([r.status for r in replies], [200] * 24)
        self.assertEqual(self.throttle_log(), [])


if __name__ == "__main__":
    unittest.main()
