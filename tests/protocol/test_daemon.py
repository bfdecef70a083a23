"""The daemon: start-up with and without ircd.conf, the command line, the
pid-file lock, writeini, the log, and the signals (SIGHUP rehash, SIGTERM
stop, SIGINT restart)."""

import os
import re
import signal
import socket
import time
import unittest

from harness import (DEFAULT_CONF, DEFAULT_INI, SERVER_NAME, DaemonTestCase, descriptors,
                     descriptors_without_cloexec, listening_ports, process_alive, reap, wait_until)

DATE_LINE = re.compile(r"^[A-Z][a-z]+day [A-Z][a-z]+ \d{1,2} \d{4} -- \d\d:\d\d:\d\d [+-]\d\d:\d\d$")


THROTTLED = "ERROR :Your host is trying to (re)connect too fast -- throttled"


def server_name_seen_by(client):
    """Ends the (unregistered) client with "Excess Flood" and returns the
    server name its closing line names."""
    client.send_raw(b"x" * 512)
    lines = client.lines_until_closed()
    match = re.fullmatch(r"ERROR :Closing Link: \[[0-9a-f.:]+\] by (\S+) \(Excess Flood\)", lines[-1] if lines else "")
    if not match:
        raise AssertionError("no closing line: %r" % lines)
    return match.group(1)


class StartUp(DaemonTestCase):

    def test_start_writes_log_and_pid_file_and_listens_on_both_loopbacks(self):
        daemon = self.start_daemon()
        pid = daemon.pidfile_pid()
        self.assertEqual(daemon.read("vircd.pid"), "%d\n" % pid)
        self.assertEqual(daemon.server_processes(), {pid})  # the starting process has gone
        log = daemon.log().split("\n")
        self.assertRegex(log[0], DATE_LINE)
        self.assertEqual(log[1:], ["   server started successfully", ""])
        for host in ("127.0.0.1", "::1"):
            self.assertEqual(server_name_seen_by(self.connect(daemon, host)), SERVER_NAME)

    def test_without_conf_the_builtin_lines_give_way_to_the_port_option(self):
        # The built-in listener is port 6667; "-port" puts one on every local
        # address in its place.
        daemon = self.start_daemon(conf=None, start=False)
        daemon.args = ["-port", str(daemon.port)]
        daemon.start()
        for host in ("127.0.0.1", "::1"):
            name = server_name_seen_by(self.connect(daemon, host))
            self.assertRegex(name, r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")

    def test_name_option_overrides_the_M_line(self):
        daemon = self.start_daemon(args=["-name", "other.test.example", "7"])
        self.assertEqual(server_name_seen_by(self.connect(daemon)), "other.test.example")

    def test_option_words_are_compared_at_every_position(self):
        # "-conf" is read as the value of "-ini" and also acts as an option.
        daemon = self.start_daemon(conf="M:" + SERVER_NAME + "\n", start=False)
        with open(daemon.path("good.conf"), "w") as f:
            f.write(DEFAULT_CONF.replace("{port}", str(daemon.port)))
        daemon.args = ["-ini", "-conf", "good.conf"]
        daemon.start()

    def test_fatal_configuration_errors_end_the_start(self):
        cases = [
            # (M line, log line, checked before the fork so the exit status shows)
            ("M:" + SERVER_NAME + "\n", "M:line has not enough fields, check colons.", True),
            ("M:" + SERVER_NAME + ":::\n", "M:line has not enough fields, check colons.", True),
            ("M:" + SERVER_NAME + "::::1\n", "empty server info field in M:line", True),
            ("M:irc.*.example::Test server::1\n", "invalid server name in M:line", False),
            ("M:localhost::Test server::1\n", "invalid server name in M:line", False),
            ("M:irc_test.example::Test server::1\n", "invalid server name in M:line", False),
        ]
        for mline, logline, beforefork in cases:
            with self.subTest(mline=mline):
                conf = mline + "".join(DEFAULT_CONF.splitlines(True)[1:])
                daemon = self.start_daemon(conf=conf, start=False)
                status = daemon.run()
                if beforefork:
                    self.assertNotEqual(status, 0)
                else:
                    self.assertEqual(status, 0)
                    ended = reap()
                    self.assertIsNotNone(ended)
                    self.assertNotEqual(ended[1], 0)
                self.assertTrue(wait_until(lambda: logline in daemon.log(), 5), daemon.log())
                self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5))
                self.assertNotIn(daemon.port, listening_ports())

    def test_no_port_to_listen_on_ends_the_start(self):
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace('P::"::1"::{port}\n', ""), start=False)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", daemon.port))
            taken.listen()
            self.assertEqual(daemon.run(), 0)
            ended = reap()
            self.assertIsNotNone(ended)
            self.assertNotEqual(ended[1], 0)
            self.assertIn("unable to listen on any port.", daemon.log())
            self.assertIn("   Listen failed, ", daemon.log())
            self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5))

    def test_second_copy_ends_at_once_and_leaves_the_first_alone(self):
        daemon = self.start_daemon()
        first = daemon.pidfile_pid()
        self.assertEqual(daemon.run(), 0)
        second = reap()
        self.assertIsNotNone(second)
        self.assertNotEqual(second[0], first)
        self.assertEqual(second[1], 0)
        self.assertEqual(daemon.server_processes(), {first})
        self.assertEqual(daemon.read("vircd.pid"), "%d\n" % first)
        self.assertEqual(daemon.log().count("server started successfully"), 1)
        self.assertEqual(server_name_seen_by(self.connect(daemon)), SERVER_NAME)


class WriteIni(DaemonTestCase):

    def test_writeini_writes_the_loaded_settings_and_exits_in_the_foreground(self):
        daemon = self.start_daemon(ini=DEFAULT_INI + "MaxBans=77\nRPL451=Say who you are\n", start=False)
        self.assertEqual(daemon.run("writeini"), 0)
        written = daemon.read("vircd.ini").split("\n")
        self.assertIn("MaxBans=77", written)
        self.assertIn("DNSlookup=0", written)
        self.assertIn("RPL451=Say who you are", written)
        self.assertFalse(os.path.exists(daemon.path("vircd.pid")))
        self.assertEqual(daemon.server_processes(), set())

    def test_writeini_failure_exits_non_zero(self):
        daemon = self.start_daemon(start=False)
        self.assertNotEqual(daemon.run("writeini", "-ini", "no/such/dir/vircd.ini"), 0)
        self.assertIn("unable to write no/such/dir/vircd.ini", daemon.log())


class Signals(DaemonTestCase):

    def test_sighup_rereads_both_files(self):
        daemon = self.start_daemon(ini=DEFAULT_INI.replace("NoThrottle=1", "NoThrottle=0"))
        pid = daemon.pidfile_pid()
        for _ in range(3):
            self.connect(daemon)
        refused = self.connect(daemon, accepted=False)
        self.assertEqual(refused.lines_until_closed(), [THROTTLED])

        # A new listener from ircd.conf, no throttle from vircd.ini.
        daemon.write_files(DEFAULT_CONF + "P::127.0.0.1::{port2}\n", DEFAULT_INI)
        daemon.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: daemon.port2 in listening_ports(), 5), daemon.log())
        self.connect(daemon, port=daemon.port2).expect_silence(1)
        self.assertEqual(daemon.pidfile_pid(), pid)
        self.assertTrue(process_alive(pid))

    def test_sighup_with_the_conf_gone_keeps_the_old_lines(self):
        daemon = self.start_daemon()
        os.remove(daemon.path("ircd.conf"))
        daemon.signal(signal.SIGHUP)
        time.sleep(1)  # the rehash runs as a task after the signal
        self.assertIn(daemon.port, listening_ports())
        self.assertEqual(server_name_seen_by(self.connect(daemon)), SERVER_NAME)

    def test_sigterm_says_goodbye_stops_and_removes_the_pid_file(self):
        daemon = self.start_daemon()
        clients = [self.connect(daemon, host) for host in ("127.0.0.1", "::1")]
        pid = daemon.signal(signal.SIGTERM)
        for client in clients:
            self.assertEqual(client.lines_until_closed(), ["ERROR :received signal SIGTERM"])
        self.assertEqual(reap(pid), (pid, 0))
        self.assertFalse(os.path.exists(daemon.path("vircd.pid")))
        self.assertTrue(daemon.log().endswith("\n   server shutdown: received signal SIGTERM\n"), daemon.log())

    def test_sigint_restarts_a_fresh_image_with_default_options(self):
        # Started as the relative "srv/vircd" from the parent directory: the
        # restart must still find the program after the change of directory.
        daemon = self.start_daemon(args=["-name", "other.test.example", "7"])
        self.assertEqual(server_name_seen_by(self.connect(daemon)), "other.test.example")
        client = self.connect(daemon)
        first = daemon.pidfile_pid()
        # Listeners, the connection, the wake-up pipe and the pid file alike.
        self.assertEqual(descriptors_without_cloexec(first), [])
        olddescriptors = {d for d in descriptors(first) if d.startswith(("socket:", "pipe:"))}

        daemon.signal(signal.SIGINT)
        self.assertEqual(client.lines_until_closed(), ["ERROR :received signal SIGINT"])
        second = daemon.wait_running(other_than=first)
        self.assertEqual(reap(first), (first, 0))  # the new image's parent half
        self.assertEqual(daemon.read("vircd.pid"), "%d\n" % second)

        # Nothing of the old image survives the exec.
        self.assertEqual(olddescriptors & descriptors(second), set())
        # A new log, and the options of the first start are not passed on.
        self.assertNotIn("shutdown", daemon.log())
        self.assertIn("   server started successfully\n", daemon.log())
        self.assertEqual(server_name_seen_by(self.connect(daemon)), SERVER_NAME)

        # The new process holds the lock.
        self.assertEqual(daemon.run(), 0)
        self.assertIsNotNone(reap())
        self.assertEqual(daemon.server_processes(), {second})


class Connections(DaemonTestCase):

    def test_connections_in_reused_slots_survive_their_predecessors(self):
        # Each closed connection leaves queued work for its slot behind; the
        # next connection may get the same slot and must not be hit by it.
        daemon = self.start_daemon()
        baseline = len(daemon.sockets())
        survivors = []
        for _ in range(30):
            self.connect(daemon, accepted=False).close()
            survivors.append(self.connect(daemon, accepted=False))
        self.assertTrue(wait_until(lambda: len(daemon.sockets()) == baseline + len(survivors), 5))
        daemon.signal(signal.SIGTERM)
        for client in survivors:
            self.assertEqual(client.lines_until_closed(), ["ERROR :received signal SIGTERM"])


if __name__ == "__main__":
    unittest.main()
