"""The daemon at its descriptor limit: out of descriptors it stops
accepting for a while instead of trying again at every loop pass, tells its
operators and its log once in a while, serves its clients meanwhile and
accepts again once descriptors are free, sharing them among the ports
that wait. At start it raises its soft limit to what the connection table
can use and says what a lower limit allows; a limit too low for the server
itself fails the start."""

import os
import re
import resource
import socket
import time
import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, VIRCD, Client, DaemonTestCase, wait_until
from lookupservers import FakeDNS, FakeIdent, private_loopback

OPER_CONF = DEFAULT_CONF + "O:*@*:opersecret:admin::1\n"

ACCEPT_NOTICE = "accept raised exception: error 24 while accepting"


def limit(soft, hard):
    """A preexec that sets the descriptor limit of the started program."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return apply


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_files_limit(pid):
    """(soft, hard) of the process's descriptor limit."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit in /proc/%d/limits" % pid)


def hard_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 1 << 20 if hard == resource.RLIM_INFINITY else hard


def sanitized_daemon():
    """The daemon is a sanitizer build, whose own checks need descriptors:
    out of them, it reports faults that are not there."""
    if not VIRCD:
        return False
    with open(VIRCD, "rb") as f:
        return b"__ubsan_handle" in f.read()


class OutOfDescriptors(DaemonTestCase):
    LIMIT = 64
    WAITING = 90  # more connections than the daemon has descriptors
    SECONDS = 5

    def lines_for(self, client, seconds):
        """Every line client receives within seconds."""
        lines = []
        deadline = time.monotonic() + seconds
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return lines
            try:
                line = client.read_within(remaining)
            except AssertionError:
                return lines
            self.assertIsNotNone(line, "the operator was closed: %r" % lines[-3:])
            lines.append(line)

    def test_nothing_spins_operators_hear_little_and_accepting_resumes(self):
        if hard_limit() < self.LIMIT:
            self.skipTest("hard descriptor limit below %d" % self.LIMIT)
        if sanitized_daemon():
            self.skipTest("the sanitizer's own checks need descriptors")
        daemon = self.start_daemon(OPER_CONF, preexec=limit(self.LIMIT, self.LIMIT))
        pid = daemon.pidfile_pid()
        oper = self.connect(daemon)
        oper.register("oper")
        oper.send("OPER admin opersecret")
        modes = ""
        while " 381 " not in (line := oper.readline()):
            modes += line.split(" MODE oper :", 1)[1] if " MODE oper :" in line else ""
        self.assertIn("w", modes)

        waiting = []
        self.addCleanup(lambda: [s.close() for s in waiting])
        for _ in range(self.WAITING):
            # The kernel completes each connect; the surplus waits in the backlog.
            waiting.append(socket.create_connection(("127.0.0.1", daemon.port), timeout=5))

        before = cpu_seconds(pid)
        lines = self.lines_for(oper, self.SECONDS)
        used = cpu_seconds(pid) - before
        # A spinning daemon uses one whole core; a loaded machine leaves room.
        self.assertLess(used, self.SECONDS * 0.5, "CPU seconds over %d s" % self.SECONDS)

        notices = [l for l in lines if ACCEPT_NOTICE in l]
        self.assertGreaterEqual(len(notices), 1, lines[:5])
        self.assertLessEqual(len(notices), 3, notices)
        self.assertEqual(notices[0], ":irc.test.example WALLOPS :* " + ACCEPT_NOTICE)
        # Connected clients are served meanwhile.
        oper.send("PING :still here")
        self.assertIn(":irc.test.example PONG irc.test.example :still here", self.lines_for(oper, 2))
        self.assertIn("exception in accept1 error 24 while accepting", daemon.log())

        for s in waiting:
            s.close()
        waiting.clear()
        newcomer = self.connect(daemon, accepted=False)
        newcomer.register("newcomer")
        oper.send("PING :after")
        self.assertIn(":irc.test.example PONG irc.test.example :after", self.lines_for(oper, 2))


class LimitAtStart(DaemonTestCase):
    """The soft limit a start finds, and what the start does with it."""

    def start_with(self, soft, hard, ini=DEFAULT_INI):
        daemon = self.start_daemon(ini=ini, start=False, preexec=limit(soft, hard))
        status, _, err = daemon.run_output()
        self.assertEqual(status, 0, err)
        pid = daemon.wait_running()
        return open_files_limit(pid), err, daemon.log()

    def remarks(self, err):
        return [l for l in err.splitlines() if "descriptor" in l]

    def test_a_low_soft_limit_is_raised_to_what_the_table_uses(self):
        hard = hard_limit()
        if hard < 8192:
            self.skipTest("hard descriptor limit below 8192")
        cases = (
            # MaxClients, the least soft limit the table wants (3 descriptors
            # a connection, 24 rows beyond MaxClients)
            (512, 3 * 536),
            (2000, 3 * 2024),
        )
        for clients, least in cases:
            with self.subTest(clients=clients):
                (soft, got_hard), err, _ = self.start_with(64, hard, DEFAULT_INI + "MaxClients=%d\n" % clients)
                self.assertGreaterEqual(soft, least)
                self.assertLessEqual(soft, 8192)
                self.assertEqual(got_hard, hard)
                self.assertEqual(self.remarks(err), [])

    def test_a_soft_limit_past_the_descriptor_range_comes_down_to_it(self):
        hard = hard_limit()
        if hard <= 8192:
            self.skipTest("hard descriptor limit not above 8192")
        (soft, _), err, _ = self.start_with(hard, hard)
        self.assertEqual(soft, 8192)
        self.assertEqual(self.remarks(err), [])

    def test_a_low_hard_limit_is_remarked_with_the_clients_it_allows(self):
        (soft, hard), err, log = self.start_with(64, 64)
        self.assertEqual((soft, hard), (64, 64))
        remarks = self.remarks(err)
        self.assertEqual(len(remarks), 1, err)
        self.assertRegex(remarks[0], r"^vircd: MaxClients=512 needs up to \d+ descriptors, but the hard limit is 64: "
                                     r"that allows \d+ clients connecting at once in the worst case \(every one at "
                                     r"its lookups\), up to \d+ registered$")
        self.assertIn(remarks[0][len("vircd: "):], log)

    def test_maxclients_beyond_the_descriptor_range_is_remarked(self):
        hard = hard_limit()
        if hard < 8192:
            self.skipTest("hard descriptor limit below 8192")
        (soft, _), err, log = self.start_with(1024, hard, DEFAULT_INI + "MaxClients=16384\n")
        self.assertEqual(soft, 8192)
        remarks = self.remarks(err)
        self.assertEqual(len(remarks), 1, err)
        found = re.match(r"^vircd: MaxClients=16384 needs up to \d+ descriptors, beyond the descriptor range "
                         r"0\.\.8191: that allows (\d+) clients connecting at once in the worst case \(every one "
                         r"at its lookups\), up to (\d+) registered$", remarks[0])
        self.assertIsNotNone(found, remarks[0])
        atonce, registered = int(found.group(1)), int(found.group(2))
        self.assertLess(atonce, registered)
        self.assertGreater(registered, 8000)
        self.assertLess(registered, 8192)
        self.assertIn(remarks[0][len("vircd: "):], log)


# Room for every client these tests register from one address.
MANY_CONF = DEFAULT_CONF.replace("I:*@*:50:", "I:*@*:99:")


def held_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class RemarkedFigures(DaemonTestCase):
    """What a start at a low hard limit says it allows is what it allows."""

    TIME_LIMIT = 60

    def setUp(self):
        super().setUp()
        if sanitized_daemon():
            self.skipTest("the sanitizer's own checks need descriptors")

    def registered_at(self, hard):
        """The figures of the start's remark at hard, and how many clients
        really register, one after the other."""
        if hard_limit() < hard:
            self.skipTest("hard descriptor limit below %d" % hard)
        daemon = self.start_daemon(MANY_CONF, start=False, preexec=limit(hard, hard))
        status, _, err = daemon.run_output()
        self.assertEqual(status, 0, err)
        pid = daemon.wait_running()
        found = re.search(r"that allows (\d+) clients connecting at once in the worst case \(every one at its "
                          r"lookups\), up to (\d+) registered", err)
        self.assertIsNotNone(found, err)
        atonce, registered = int(found.group(1)), int(found.group(2))
        held = held_descriptors(pid)
        clients = 0
        while clients <= registered:
            client = self.connect(daemon, accepted=False)
            try:
                client.register("c%d" % clients)
            except AssertionError:
                break
            clients += 1
        return atonce, registered, held, clients

    def check(self, hard):
        atonce, registered, held, clients = self.registered_at(hard)
        self.assertEqual(clients, registered)
        self.assertEqual(registered, hard - held)
        # Three descriptors each, the worst case, fit in what is free.
        self.assertEqual(atonce, registered // 3)

    def test_a_hard_limit_of_64(self):
        self.check(64)

    def test_a_hard_limit_of_40(self):
        self.check(40)


class AtOnceInTheWorstCase(DaemonTestCase):
    """As many clients as the remark allows at once all fit while every one
    holds what a connection can: its socket and both lookups', against a
    name server and an ident server that never answer, in a private network
    namespace."""

    INI = "DNSlookup=1\nIdent=1\nDNSserver=127.0.0.1\nLookupTimeout=60\nNoThrottle=1\n"

    @classmethod
    def setUpClass(cls):
        reason = private_loopback()
        if reason:
            raise unittest.SkipTest(reason)

    def test_every_client_at_its_lookups_fits(self):
        if hard_limit() < 64:
            self.skipTest("hard descriptor limit below 64")
        if sanitized_daemon():
            self.skipTest("the sanitizer's own checks need descriptors")
        dns = FakeDNS(script=lambda query: [])
        self.addCleanup(dns.close)
        ident = FakeIdent(lambda request: "hang")
        self.addCleanup(ident.close)
        daemon = self.start_daemon(MANY_CONF, self.INI, start=False, preexec=limit(64, 64))
        status, _, err = daemon.run_output()
        self.assertEqual(status, 0, err)
        pid = daemon.wait_running()
        found = re.search(r"that allows (\d+) clients connecting at once in the worst case", err)
        self.assertIsNotNone(found, err)
        atonce = int(found.group(1))
        self.assertGreater(atonce, 0)
        held = held_descriptors(pid)
        for _ in range(atonce):
            self.connect(daemon, host="::1", accepted=False)
        full = held + 3 * atonce
        self.assertTrue(wait_until(lambda: held_descriptors(pid) == full, 10),
                        "%d descriptors, not %d" % (held_descriptors(pid), full))
        self.assertLessEqual(full, 64)
        # Each of them holds its ident query (and so its host-name lookup, asked first).
        self.assertTrue(wait_until(lambda: len(ident.requests) == atonce, 10), ident.requests)
        self.assertEqual(held_descriptors(pid), full)


class TooFewForTheServer(DaemonTestCase):
    """A start whose limit cannot hold the server's own descriptors fails
    before it says it started; the least limit that starts serves."""

    def setUp(self):
        super().setUp()
        if sanitized_daemon():
            self.skipTest("the sanitizer's own checks need descriptors")

    def failed_start(self, hard):
        """Starts at hard, which must fail; returns standard error."""
        daemon = self.start_daemon(start=False, preexec=limit(hard, hard))
        status, _, err = daemon.run_output()
        self.assertNotEqual(status, 0, err)
        self.assertNotIn("server started successfully", err)
        self.assertNotIn("server started successfully", daemon.log())
        self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5), "a server process is left")
        self.assertIsNone(daemon.pidfile_pid())
        return err

    def test_a_hard_limit_of_8_fails_with_the_reason(self):
        err = self.failed_start(8)
        self.assertIn("vircd: cannot make the event loop's descriptors: Too many open files\n", err)

    def test_the_least_limit_that_starts_serves_a_client(self):
        if hard_limit() < 64:
            self.skipTest("hard descriptor limit below 64")
        # What the server holds when it idles, read from one at a roomy limit.
        probe = self.start_daemon(preexec=limit(64, 64))
        held = held_descriptors(probe.pidfile_pid())
        probe.cleanup()

        err = self.failed_start(held)
        self.assertRegex(err, r"(?m)^vircd: (cannot make the event loop's descriptors: Too many open files|"
                              r"the descriptor limit of %d leaves no descriptor for a connection: .*)$" % held)

        daemon = self.start_daemon(start=False, preexec=limit(held + 1, held + 1))
        status, _, err = daemon.run_output()
        self.assertEqual(status, 0, err)
        self.assertIn("that allows 0 clients connecting at once in the worst case (every one at its lookups), "
                      "up to 1 registered", err)
        daemon.wait_running()
        client = self.connect(daemon, accepted=False)
        client.register("least")
        client.send("PING :alive")
        while True:  # past the rest of the welcome
            line = client.readline()
            self.assertIsNotNone(line, "closed")
            if line.endswith(" :alive"):
                break
        self.assertEqual(line, ":irc.test.example PONG irc.test.example :alive")
        self.assertIn("server started successfully", daemon.log())


class SharedWhenShort(DaemonTestCase):
    """Out of descriptors, a flooded port does not take every descriptor
    freed: the clients waiting on another port get their share."""

    LIMIT = 64
    FLOOD = 150  # far more than the daemon has descriptors
    WAITING = 20
    FREED = 50

    def test_clients_waiting_on_another_port_register(self):
        if hard_limit() < self.LIMIT:
            self.skipTest("hard descriptor limit below %d" % self.LIMIT)
        if sanitized_daemon():
            self.skipTest("the sanitizer's own checks need descriptors")
        conf = MANY_CONF.replace('P::"::1"::{port}', "P::127.0.0.1::{port2}")
        daemon = self.start_daemon(conf, preexec=limit(self.LIMIT, self.LIMIT))
        flood = []
        self.addCleanup(lambda: [s.close() for s in flood])
        for _ in range(self.FLOOD):
            flood.append(socket.create_connection(("127.0.0.1", daemon.port), timeout=5))
        self.assertTrue(wait_until(lambda: "exception in accept1" in daemon.log(), 10), "no shortage")

        waiting = [Client("127.0.0.1", daemon.port2) for _ in range(self.WAITING)]
        self.addCleanup(lambda: [c.close() for c in waiting])
        # The flood's first connections are those the daemon took in.
        for s in flood[:self.FREED]:
            s.close()
        for n, client in enumerate(waiting):
            client.register("w%d" % n)
