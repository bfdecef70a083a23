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


def ports_listened_on_by(pid):
    """The TCP ports that the process's own sockets listen on."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(name) as f:
            next(f)
            for row in f:
                fields = row.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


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
        # "-conf" is read as the value of "-ini" (a settings file of that
        # name) and also acts as an option.
        daemon = self.start_daemon(conf="M:" + SERVER_NAME + "\n", start=False)
        with open(daemon.path("good.conf"), "w") as f:
            f.write(DEFAULT_CONF.replace("{port}", str(daemon.port)))
        with open(daemon.path("-conf"), "w") as f:
            f.write(DEFAULT_INI)
        daemon.args = ["-ini", "-conf", "good.conf"]
        daemon.start()

    def test_fatal_configuration_errors_end_the_start(self):
        good = DEFAULT_CONF.splitlines(True)[0]
        cases = [
            ("M:" + SERVER_NAME + "\n", (), "M:line has not enough fields, check colons."),
            ("M:" + SERVER_NAME + ":::\n", (), "M:line has not enough fields, check colons."),
            ("M:" + SERVER_NAME + "::::1\n", (), "empty server info field in M:line"),
            # Found by the server start: the waiting parent still reports the failure.
            ("M:irc.*.example::Test server::1\n", (),
             'invalid server name in M:line: "irc.*.example" (server name must not contain "*")'),
            ("M:localhost::Test server::1\n", (),
             'invalid server name in M:line: "localhost" (server name must contain a dot)'),
            ("M:irc_test.example::Test server::1\n", (),
             'invalid server name in M:line: "irc_test.example" '
             '(server name may hold only letters, digits, "-" and ".")'),
            (good, ("-name", "localhost"),
             'invalid server name given with -name: "localhost" (server name must contain a dot)'),
        ]
        for mline, args, logline in cases:
            with self.subTest(mline=mline, args=args):
                conf = mline + "".join(DEFAULT_CONF.splitlines(True)[1:])
                daemon = self.start_daemon(conf=conf, start=False)
                status, _, err = daemon.run_output(*args)
                self.assertNotEqual(status, 0)
                self.assertIn("vircd: " + logline + "\n", err)
                self.assertIn("   " + logline + "\n", daemon.log())
                self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5))
                self.assertNotIn(daemon.port, listening_ports())
                # No pid file of a process that never ran.
                self.assertFalse(os.path.exists(daemon.path("vircd.pid")))

    def test_a_failed_start_gives_its_causes_on_standard_error(self):
        conf = DEFAULT_CONF.replace('P::"::1"::{port}\n', "P::127.0.0.1::66x7\n")
        daemon = self.start_daemon(conf=conf, start=False)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", daemon.port))
            taken.listen()
            status, _, err = daemon.run_output()
        self.assertEqual(status, 1)
        causes = [
            'P:line refused, port is not a number in 1..65535: "66x7"',
            "Listen failed, 127.0.0.1 %d, unable to bind, error 98 (Address already in use)" % daemon.port,
            "unable to listen on any port.",
        ]
        # Each once, in order, though the start reads the files twice.
        self.assertEqual(err, "".join("vircd: %s\n" % c for c in causes))
        self.assertEqual(daemon.log().split("\n")[1:], ["   " + c for c in causes] + [""])
        self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5))
        self.assertFalse(os.path.exists(daemon.path("vircd.pid")))

    def test_a_conf_without_M_line_says_what_is_missing(self):
        daemon = self.start_daemon(conf="".join(DEFAULT_CONF.splitlines(True)[1:]), start=False)
        status, _, err = daemon.run_output()
        self.assertEqual(status, 0)
        remark = ("ircd.conf has no M:line (M:<server name>::<description>::<numeric>): "
                  "irc.example.net stands in for the server name")
        self.assertEqual(err, "vircd: " + remark + "\n")
        daemon.wait_running()
        self.assertEqual(daemon.log().count("   " + remark + "\n"), 1)
        self.assertEqual(server_name_seen_by(self.connect(daemon)), "irc.example.net")

    def test_configuration_that_means_something_else_is_remarked_at_start(self):
        body = "".join(DEFAULT_CONF.splitlines(True)[1:])
        without_access = body.replace("I:*@*:50:*@*::1\n", "I*@*:50:*@*::1\n")
        cases = [
            ("M:" + SERVER_NAME + "::Protocol test server::5000\n" + body, (),
             ["M:line numeric 5000 is outside 0..4095: the server uses numeric 904"]),
            (DEFAULT_CONF, ("-name", "other.test.example", "5000"),
             ["-name numeric 5000 is outside 0..4095: the server uses numeric 904"]),
            (DEFAULT_CONF, ("-name", "other.test.example", "12x"),
             ['-name numeric "12x" is not a number: the server uses numeric 1']),
            (DEFAULT_CONF.splitlines(True)[0] + without_access, (),
             ["ircd.conf has no I:line (I:<user@address mask>:<password or limit>:<user@host mask>::<class>): "
              "no client is admitted"]),
            (None, ("-port", "{port}"),
             ["ircd.conf is missing: the built-in lines stand in (P::::{port} from -port, Y:1:90:0:500:80000, "
              "I:*@*:3:*@*::1), and irc.example.net stands in for the server name"]),
            # A word that is no option is passed over: a typo of writeini starts a server.
            (DEFAULT_CONF, ("writeinit",), []),
        ]
        for conf, args, remarks in cases:
            with self.subTest(conf=conf, args=args):
                daemon = self.start_daemon(conf=conf, start=False)
                args = [a.replace("{port}", str(daemon.port)) for a in args]
                remarks = [r.replace("{port}", str(daemon.port)) for r in remarks]
                status, _, err = daemon.run_output(*args)
                self.assertEqual(status, 0)
                # Each once, though the start reads the files twice.
                self.assertEqual(err, "".join("vircd: %s\n" % r for r in remarks))
                daemon.wait_running()
                self.assertEqual(daemon.log().split("\n")[1:],
                                 ["   " + r for r in remarks] + ["   server started successfully", ""])

    def test_the_start_without_ircd_conf_names_the_name_and_port_it_was_given(self):
        daemon = self.start_daemon(conf=None, start=False)
        status, _, err = daemon.run_output("-name", "a.b.example", "5000", "-port", str(daemon.port))
        self.assertEqual(status, 0)
        self.assertEqual(err, "vircd: -name numeric 5000 is outside 0..4095: the server uses numeric 904\n"
                              "vircd: ircd.conf is missing: the built-in lines stand in (P::::%d from -port, "
                              "Y:1:90:0:500:80000, I:*@*:3:*@*::1), and the server name is a.b.example from -name\n"
                              % daemon.port)
        daemon.wait_running()
        # What the remark names is what the server is.
        self.assertEqual(server_name_seen_by(self.connect(daemon)), "a.b.example")

    def test_no_port_to_listen_on_ends_the_start(self):
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace('P::"::1"::{port}\n', ""), start=False)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", daemon.port))
            taken.listen()
            status, _, err = daemon.run_output()
            self.assertNotEqual(status, 0)
            self.assertIn("vircd: unable to listen on any port.\n", err)
            self.assertIn("unable to listen on any port.", daemon.log())
            self.assertIn("   Listen failed, ", daemon.log())
            self.assertTrue(wait_until(lambda: not daemon.server_processes(), 5))

    def test_second_copy_fails_at_once_and_leaves_the_first_alone(self):
        daemon = self.start_daemon()
        first = daemon.pidfile_pid()
        status, _, err = daemon.run_output()
        self.assertNotEqual(status, 0)
        self.assertIn("vircd.pid", err)
        self.assertEqual(daemon.server_processes(), {first})
        self.assertEqual(daemon.read("vircd.pid"), "%d\n" % first)
        # The running copy's log is untouched.
        self.assertEqual(daemon.log().count("server started successfully"), 1)
        self.assertEqual(server_name_seen_by(self.connect(daemon)), SERVER_NAME)

    def test_a_second_copy_and_writeini_leave_the_running_copys_log_alone(self):
        refused = 'P:line refused, port is not a number in 1..65535: "66x7"'
        floodbuf = "vircd.ini line 4: FloodBufSize=0 is not a positive number, 1024 used"
        daemon = self.start_daemon(conf=DEFAULT_CONF + "P::127.0.0.1::66x7\n", ini=DEFAULT_INI + "FloodBufSize=0\n")
        first = daemon.pidfile_pid()
        log = daemon.log()
        self.assertIn("   " + refused + "\n", log)
        self.assertIn("   " + floodbuf + "\n", log)

        # The second copy stops at the lock, before it reads a file.
        status, _, err = daemon.run_output()
        self.assertEqual(status, 1)
        self.assertEqual(err, "vircd: vircd.pid is locked or cannot be opened: another copy may be running here\n")
        self.assertEqual(daemon.log(), log)

        # writeini works beside it, and says on standard error what it read.
        status, _, err = daemon.run_output("writeini")
        self.assertEqual(status, 0)
        self.assertEqual(err, "vircd: %s\nvircd: %s\n" % (floodbuf, refused))
        self.assertIn("FloodBufSize=1024", daemon.read("vircd.ini").split("\n"))
        self.assertEqual(daemon.log(), log)
        self.assertEqual(daemon.server_processes(), {first})
        self.assertEqual(daemon.read("vircd.pid"), "%d\n" % first)

    def test_detached_daemon_lets_go_of_the_launching_shell(self):
        daemon = self.start_daemon(start=False)
        # run_output reads both pipes to their end: it returns only once the
        # daemon holds neither.
        status, out, err = daemon.run_output()
        self.assertEqual((status, out, err), (0, "", ""))
        pid = daemon.wait_running()
        for fd in (0, 1):
            self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
        # A sanitizer build keeps its reports in a file of its own.
        self.assertIn(os.readlink("/proc/%d/fd/2" % pid), ("/dev/null", daemon.path("stderr.txt")))

    def test_bad_command_lines_print_the_usage_and_exit_2(self):
        daemon = self.start_daemon(start=False)
        cases = [
            (["--help"], "unknown option --help"),
            (["-port"], "option -port needs a value"),
            (["-conf"], "option -conf needs a value"),
            (["-port", "notaport"], "not a port number: notaport"),
            (["-port", "0"], "not a port number: 0"),
            (["-port", "70000"], "not a port number: 70000"),
        ]
        for args, problem in cases:
            with self.subTest(args=args):
                status, _, err = daemon.run_output(*args)
                self.assertEqual(status, 2)
                self.assertIn("vircd: " + problem + "\n", err)
                self.assertIn("usage: vircd ", err)
                self.assertEqual(daemon.server_processes(), set())
                self.assertFalse(os.path.exists(daemon.path("vircd.pid")))

    def test_named_files_that_are_missing_end_the_start(self):
        daemon = self.start_daemon(start=False)
        for option in ("-conf", "-ini"):
            with self.subTest(option=option):
                status, _, err = daemon.run_output(option, "no-such-file")
                self.assertEqual(status, 1)
                self.assertIn("vircd: cannot read no-such-file: ", err)
                self.assertEqual(daemon.server_processes(), set())
                self.assertNotIn(6667, listening_ports())

    def test_a_listening_line_without_a_real_port_is_refused(self):
        daemon = self.start_daemon(conf=DEFAULT_CONF + "P::127.0.0.1::notaport\nP::127.0.0.1::0\n", start=False)
        daemon.start()
        self.assertIn('P:line refused, port is not a number in 1..65535: "notaport"', daemon.log())
        self.assertIn('P:line refused, port is not a number in 1..65535: "0"', daemon.log())
        # Only the port that was asked for listens; none picked by the system.
        self.assertEqual(ports_listened_on_by(daemon.pidfile_pid()), {daemon.port})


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
        status, _, err = daemon.run_output("writeini", "-ini", "no/such/dir/vircd.ini")
        self.assertNotEqual(status, 0)
        self.assertIn("vircd: unable to write no/such/dir/vircd.ini", err)
        # writeini may run beside a running copy: the log is not its to write.
        self.assertFalse(os.path.exists(daemon.path("stdout.txt")))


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

    def test_settings_lines_not_taken_are_logged_with_their_numbers_at_start_and_rehash(self):
        ini = DEFAULT_INI + "NoThrotle=1\nHub=yes\nNoThrottle = 1\nNoThrottle=2\n"
        daemon = self.start_daemon(ini=ini)
        for remark in ('vircd.ini line 4: unknown setting "NoThrotle"',
                       'vircd.ini line 5: Hub needs 0 or 1, not "yes"; it stays 1',
                       'vircd.ini line 6: unknown setting "NoThrottle " (no blanks before "=")',
                       # The value of the earlier line of the file, not the default.
                       'vircd.ini line 7: NoThrottle needs 0 or 1, not "2"; it stays 1'):
            self.assertEqual(daemon.log().count("   " + remark + "\n"), 1, daemon.log())
        daemon.write_files(DEFAULT_CONF, "MaxBans=lots\n" + DEFAULT_INI)
        daemon.signal(signal.SIGHUP)
        remark = '   vircd.ini line 1: MaxBans needs a number, not "lots"; it stays 45\n'
        self.assertTrue(wait_until(lambda: remark in daemon.log(), 5), daemon.log())

    def test_sighup_with_a_renamed_M_line_keeps_the_name_until_a_restart(self):
        daemon = self.start_daemon()
        daemon.write_files(DEFAULT_CONF.replace(SERVER_NAME, "renamed.test.example"), DEFAULT_INI)
        daemon.signal(signal.SIGHUP)
        remark = ("   M:line renames the server to renamed.test.example: the new name takes effect at restart "
                  "(%s until then)\n" % SERVER_NAME)
        self.assertTrue(wait_until(lambda: remark in daemon.log(), 5), daemon.log())
        self.assertEqual(server_name_seen_by(self.connect(daemon)), SERVER_NAME)
        # Said once: the next rehash finds the name it has already seen.
        daemon.signal(signal.SIGHUP)
        time.sleep(1)
        self.assertEqual(daemon.log().count(remark), 1)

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

        # The new process holds the lock: a second copy fails.
        self.assertNotEqual(daemon.run(), 0)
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
