"""Thousands of slow clients from one loopback address, each sending a header
byte a second, while the administrator calls from another: every call is
answered, the address holds no more than its share of connections, the rest
of them are refused at once, those it holds are cut off once the request time
has passed, a client whose body stops coming is cut off after that time too,
and one without a login is refused before its body is waited for. On a
connection kept alive, a later request that trickles is cut off the same way.
The figures are printed for docs/reliability.md."""

import base64
import errno
import os
import re
import resource
import socket
import sys
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import BACKUP_API, Appliance  # noqa: E402

PASSWORD = "slow-Secret-" + uuid.uuid4().hex[:12]
SLOW_CLIENTS = 5000
SLOW_ADDRESS = "127.0.0.2"
STALLED_ADDRESS = "127.0.0.3"
STRANGER_ADDRESS = "127.0.0.4"
# What one address may hold (--address-connections), the bound of a request's
# time (--request-time, its default), and what a loaded machine adds.
SHARE = 1000
REQUEST_TIME = 10
SLACK = 15
CALLS = 5


def closed_by_server(s):
    """True when the server has closed `s` (end of stream or reset), without waiting."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        return s.recv(65536) == b""
    except BlockingIOError:
        return False
    except OSError as e:
        return e.errno in (errno.ECONNRESET, errno.EPIPE)
    finally:
        s.settimeout(timeout)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted and hard != resource.RLIM_INFINITY and hard < wanted:
        return False
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return True


class HeldConnections:
    """Connections from chosen loopback addresses to the test's appliance,
    closed when the test ends (the test's setUp sets `self.app` and
    `self.sockets` and registers `close_all`)."""

    def close_all(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def connect_from(self, address):
        s = socket.socket()
        self.sockets.append(s)
        s.settimeout(5)
        s.bind((address, 0))
        s.connect(("127.0.0.1", self.app.port))
        return s


class SlowClientsTest(HeldConnections, unittest.TestCase):
    def setUp(self):
        # The test's own sockets and the appliance (which inherits the limit
        # and takes half of it for connections) both need room.
        if not raise_descriptor_limit(4 * SLOW_CLIENTS):
            self.skipTest("descriptor limit below %d" % (4 * SLOW_CLIENTS))
        probe = socket.socket()
        try:
            probe.bind((SLOW_ADDRESS, 0))
        except OSError as e:
            self.skipTest("cannot send from %s: %s" % (SLOW_ADDRESS, e))
        finally:
            probe.close()
        self.app = Appliance(password=PASSWORD, journal=False,
                             run_args=["--address-connections", str(SHARE)])
        self.addCleanup(self.app.stop)
        self.sockets = []
        self.addCleanup(self.close_all)

    def test_the_administrator_is_answered_beside_slow_clients(self):
        slow = []
        refused = 0
        first_at = time.monotonic()
        for _ in range(SLOW_CLIENTS):
            try:
                s = self.connect_from(SLOW_ADDRESS)
                s.sendall(b"GET / HTTP/1.1\r\n")
            except (ConnectionResetError, BrokenPipeError):
                refused += 1  # closed as it came
                continue
            slow.append(s)

        # Headers whole and logged in, then the body stops after 10 of 1,000 bytes.
        login = base64.b64encode(("admin:" + PASSWORD).encode())
        stalled = self.connect_from(STALLED_ADDRESS)
        stalled.sendall(b"POST /webapi/entry?api=%s&version=1&method=list HTTP/1.1\r\n"
                        b"Host: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: 1000\r\n\r\nadditional" % (BACKUP_API.encode(), login))
        stalled_at = time.monotonic()
        # Without a login the same body is never waited for: 401 at once.
        stranger = self.connect_from(STRANGER_ADDRESS)
        stranger.sendall(b"POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Length: 1000\r\n\r\nadditional")

        # Those beyond the address's share are closed as they come; the others
        # are held, well within the request time.
        time.sleep(1)
        self.assertLess(time.monotonic() - first_at, REQUEST_TIME - 2, "connecting took too long")
        held = [s for s in slow if not closed_by_server(s)]
        self.assertEqual(len(held), SHARE, "connections held from one address")
        self.assertEqual(refused + len(slow) - len(held), SLOW_CLIENTS - SHARE)
        slow = held

        dropped = set()
        stop = threading.Event()

        def drip():
            # One header byte a second on every slow connection, never ending its headers.
            while not stop.is_set():
                for s in slow:
                    if s in dropped:
                        continue
                    try:
                        s.send(b"X")
                    except OSError:
                        dropped.add(s)
                stop.wait(1)

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            times = []
            for _ in range(CALLS):
                started = time.monotonic()
                reply = self.app.call(BACKUP_API, 1, "list")
                times.append(time.monotonic() - started)
                self.assertEqual(reply.status, 200, reply)
                self.assertIs(reply.json["success"], True, reply)
                time.sleep(0.5)

            # The administrator was not held off by the slow clients' connections.
            self.assertLess(sorted(times)[CALLS // 2], 1.0, times)
            self.assertEqual(len(dropped), 0, "slow clients cut off before the request time")

            # Well before the request time, which a server waiting for the body would reach.
            stranger.settimeout(REQUEST_TIME - 5)
            self.assertTrue(stranger.recv(65536).startswith(b"HTTP/1.1 401"))

            stalled.settimeout(REQUEST_TIME + SLACK)
            try:
                end = stalled.recv(65536)
            except ConnectionResetError:
                end = b""
            cut_after = time.monotonic() - stalled_at
            self.assertNotIn(b"200 OK", end, "a body that never came was served")
            self.assertGreater(cut_after, REQUEST_TIME - 1, "the stalled body was cut off early")

            # The trickling headers are cut off once the request time has passed,
            # however steadily their bytes come.
            deadline = first_at + REQUEST_TIME + SLACK
            while len(dropped) < SHARE and time.monotonic() < deadline:
                time.sleep(0.5)
            headers_cut_after = time.monotonic() - first_at
            self.assertEqual(len(dropped), SHARE, "slow clients still connected after %.1f s"
                             % headers_cut_after)
        finally:
            stop.set()
            dripper.join()
        print("\n%d slow clients from %s, %d of them held: %d calls of the administrator "
              "answered, the slowest in %.3f s (median %.3f s); a stalled body cut off after "
              "%.1f s; every slow client cut off within %.1f s of the first connection"
              % (SLOW_CLIENTS, SLOW_ADDRESS, SHARE, CALLS, max(times), sorted(times)[CALLS // 2],
                 cut_after, headers_cut_after), file=sys.stderr)

    def test_a_kept_alive_connection_has_the_request_time_for_each_request(self):
        """Requests that come whole are served one after another on one
        connection; a later one that trickles is cut off like a first one."""
        s = self.connect_from(STALLED_ADDRESS)
        s.settimeout(REQUEST_TIME + SLACK)
        login = base64.b64encode(("admin:" + PASSWORD).encode())
        request = (b"GET /webapi/entry?api=%s&version=1&method=list HTTP/1.1\r\n"
                   b"Host: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n"
                   % (BACKUP_API.encode(), login))
        for _ in range(3):
            s.sendall(request)
            head, body = read_answer(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertIn(b'"success":true', body)

        started = time.monotonic()
        cut = threading.Event()

        def drip():
            for byte in request[:-2]:  # never the empty line that ends the headers
                try:
                    s.send(bytes([byte]))
                except OSError:
                    break
                if cut.wait(0.5):
                    break

        dripper = threading.Thread(target=drip)
        dripper.start()
        try:
            try:
                end = s.recv(65536)
            except ConnectionResetError:
                end = b""
            cut_after = time.monotonic() - started
        finally:
            cut.set()
            dripper.join()
        self.assertEqual(end, b"", "an answer to headers that never ended")
        self.assertGreater(cut_after, REQUEST_TIME - 1, "cut off early")
        self.assertLess(cut_after, REQUEST_TIME + SLACK)
        print("\nthree calls on one connection, then a fourth trickling: cut off after %.1f s"
              % cut_after, file=sys.stderr)


def wait_closed(s, seconds):
    """Waits until the server closes `s` or `seconds` pass; True when it closed."""
    s.settimeout(seconds)
    try:
        return s.recv(65536) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class ManyAddressesTest(HeldConnections, unittest.TestCase):
    """16,000 slow clients spread over 249 addresses, each well under its
    share, fill all connections but the reserve; the administrator, whose
    login was proven before, is answered at once all the same, while an
    address without a proven login is closed as it comes."""

    CLIENTS = 16000
    ADDRESSES = ["127.0.0.%d" % n for n in range(2, 251)]
    STRANGER = "127.0.0.251"
    # What the test's own sockets and the appliance need (run.sh gives half
    # of the limit to connections, as many as the limit allows).
    DESCRIPTORS = 20000
    BOUND = 2.0
    # Long enough that a slow machine connects them all, and calls, before
    # the first of them is cut off.
    HOLD = 30

    def setUp(self):
        if not raise_descriptor_limit(self.DESCRIPTORS):
            self.skipTest("descriptor limit below %d" % self.DESCRIPTORS)
        probe = socket.socket()
        try:
            probe.bind((self.ADDRESSES[-1], 0))
        except OSError as e:
            self.skipTest("cannot send from %s: %s" % (self.ADDRESSES[-1], e))
        finally:
            probe.close()
        self.app = Appliance(password=PASSWORD, journal=False, descriptors=self.DESCRIPTORS,
                             run_args=["--request-time", str(self.HOLD)])
        self.addCleanup(self.app.stop)
        self.sockets = []
        self.addCleanup(self.close_all)

    def test_the_administrator_is_answered_while_many_addresses_hold_every_other_connection(self):
        # The administrator's login is proven before the slow clients come.
        first = self.app.call(BACKUP_API, 1, "list")
        self.assertEqual(first.status, 200, first)

        started = time.monotonic()
        slow = []
        for n in range(self.CLIENTS):
            try:
                s = self.connect_from(self.ADDRESSES[n % len(self.ADDRESSES)])
                s.sendall(b"GET / HTTP/1.1\r\n")
            except (ConnectionResetError, BrokenPipeError):
                continue  # closed as it came
            slow.append(s)
        connected_after = time.monotonic() - started
        self.assertLess(connected_after, self.HOLD - 10, "connecting took too long")

        # Nobody else gets one of the reserve: a stranger is closed at once.
        stranger = self.connect_from(self.STRANGER)
        try:
            stranger.sendall(b"GET / HTTP/1.1\r\n")
        except (ConnectionResetError, BrokenPipeError):
            pass
        self.assertTrue(wait_closed(stranger, 5),
                        "an address without a proven login took one of the reserve")

        times = []
        for _ in range(CALLS):
            call_started = time.monotonic()
            reply = self.app.call(BACKUP_API, 1, "list")
            times.append(time.monotonic() - call_started)
            self.assertEqual(reply.status, 200, reply)
            self.assertIs(reply.json["success"], True, reply)
        # All of it while the slow clients still hold their connections.
        within = time.monotonic() - started
        held = sum(1 for s in slow if not closed_by_server(s))
        self.assertLess(within, self.HOLD, "the calls came after the slow clients were cut off")
        self.assertLess(max(times), self.BOUND, times)
        # They filled what is open to any address: all but an eighth of the
        # connections (those of the descriptor limit, less 64, halved).
        open_to_all = (self.DESCRIPTORS - 64) // 2 - (self.DESCRIPTORS - 64) // 2 // 8
        self.assertGreater(held, open_to_all - 50, "the slow clients did not fill the connections")
        self.assertLessEqual(held, open_to_all)
        print("\n%d slow clients from %d addresses, %d of them held (the rest closed as they came; "
              "%.1f s to connect): %d calls of the administrator answered, the slowest in %.3f s "
              "(median %.3f s); an address without a proven login closed at once"
              % (self.CLIENTS, len(self.ADDRESSES), held, connected_after, CALLS, max(times),
                 sorted(times)[CALLS // 2]), file=sys.stderr)


class DefaultShareTest(unittest.TestCase):
    """Without --address-connections one address holds an eighth of the
    connections that the descriptor limit gives, and no more."""

    # 1,024 connections at once, so a share of 128.
    DESCRIPTORS = 2 * 1024 + 64
    SHARE = 128

    def test_one_address_holds_an_eighth_of_the_connections(self):
        app = Appliance(password=PASSWORD, journal=False, descriptors=self.DESCRIPTORS)
        self.addCleanup(app.stop)
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])
        connected = []
        last_refused = False
        for _ in range(self.SHARE + 72):
            s = socket.socket()
            sockets.append(s)
            s.settimeout(5)
            s.bind((STRANGER_ADDRESS, 0))
            try:
                s.connect(("127.0.0.1", app.port))
                s.sendall(b"GET / HTTP/1.1\r\n")
            except (ConnectionResetError, BrokenPipeError):
                last_refused = True  # closed as it came
                continue
            last_refused = False
            connected.append(s)
        # The last one, over the share, is closed as it comes: once it is,
        # every earlier one has been judged too.
        self.assertTrue(last_refused or wait_closed(connected[-1], REQUEST_TIME - 2),
                        "no share for one address")
        held = [s for s in connected if not closed_by_server(s)]
        self.assertEqual(len(held), self.SHARE)


def read_answer(s):
    """One answer of a kept-alive connection, by its length or its chunks: (head, body)."""
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before an answer: %r" % got)
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    if length:
        while len(body) < int(length.group(1)):
            body += s.recv(65536)
        return head, body
    # chunked: the last chunk is an empty one
    while not body.endswith(b"0\r\n\r\n"):
        chunk = s.recv(65536)
        if not chunk:
            raise AssertionError("connection closed within an answer")
        body += chunk
    return head, body


if __name__ == "__main__":
    unittest.main()
