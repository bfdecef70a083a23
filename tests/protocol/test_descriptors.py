"""The daemon at its descriptor limit: out of descriptors it stops
accepting for a while instead of trying again at every loop pass, tells its
operators and its log once in a while, serves its clients meanwhile and
accepts again once descriptors are free. At start it raises its soft limit
to what the connection table can use and says what a lower limit allows."""

import os
import re
import resource
import socket
import time

from harness import DEFAULT_CONF, DEFAULT_INI, VIRCD, DaemonTestCase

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
                                     r"that allows \d+ clients connecting at once, up to \d+ registered$")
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
                         r"0\.\.8191: that allows (\d+) clients connecting at once, up to (\d+) registered$",
                         remarks[0])
        self.assertIsNotNone(found, remarks[0])
        atonce, registered = int(found.group(1)), int(found.group(2))
        self.assertLess(atonce, registered)
        self.assertGreater(registered, 8000)
        self.assertLess(registered, 8192)
        self.assertIn(remarks[0][len("vircd: "):], log)
