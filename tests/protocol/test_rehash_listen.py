"""A rehash that moves a listener to an overlapping address on its port: from
one address to every address and back, the old listener making room for the
new one and its clients ending with "Listen port is closed"; and a move onto
a port that another program holds, which keeps the old listener and its
clients and logs why; and twenty ports moved to twenty others at once, which
all listen though the old ones hold their slots until the new ones opened."""

import signal
import socket
import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, DaemonTestCase, free_port, listening_ports, wait_until
from test_addresses import ipv6_loopback

BOTH = 'P::127.0.0.1::{port}\nP::"::1"::{port}\n'
KEPT = "Listeners kept: no P:line of ircd.conf could be listened on"


def every_address():
    """What an empty local address listens on: "::" where IPv6 sockets can be made."""
    try:
        socket.socket(socket.AF_INET6, socket.SOCK_STREAM).close()
        return "::"
    except OSError:
        return "0.0.0.0"


def refused(host, port):
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as probe:
        probe.settimeout(5)
        return probe.connect_ex((host, port)) != 0


class RehashMovesListener(DaemonTestCase):

    def conf(self, address):
        return DEFAULT_CONF.replace(BOTH, "P::%s::{port}\n" % address)

    def rehash_to(self, daemon, address, remark):
        """ircd.conf with one P line on address, then SIGHUP; waits for the remark in the log."""
        self.assertIn(BOTH, DEFAULT_CONF)
        daemon.write_files(self.conf(address), DEFAULT_INI)
        daemon.signal(signal.SIGHUP)
        line = "   " + remark.replace("{port}", str(daemon.port)) + "\n"
        self.assertTrue(wait_until(lambda: line in daemon.log(), 5), daemon.log())

    def assert_ended_by_the_move(self, client):
        lines = client.lines_until_closed()
        self.assertTrue(lines and lines[-1].endswith("(Listen port is closed)"), lines)

    def test_a_listener_moves_to_every_address_on_its_port_and_back(self):
        cases = (
            # P line address and its text; the same for every address; where
            # only the listener on every address is reached.
            ("127.0.0.1", "127.0.0.1", "", every_address(), "127.0.0.2"),
            ('"::1"', "::1", '"::"', "::", None),
        )
        for one, one_text, every, every_text, beyond in cases:
            with self.subTest(one=one_text):
                if ":" in one_text and not ipv6_loopback():
                    self.skipTest("no IPv6 loopback")
                daemon = self.start_daemon(self.conf(one))
                old = self.connect(daemon, one_text)

                self.rehash_to(daemon, every, "Listener %s {port} closed to make room for %s {port}"
                               % (one_text, every_text))
                self.assert_ended_by_the_move(old)
                moved = self.connect(daemon, beyond or one_text)
                moved.register("mover")

                self.rehash_to(daemon, one, "Listener %s {port} closed to make room for %s {port}"
                               % (every_text, one_text))
                self.assert_ended_by_the_move(moved)
                self.assertTrue(refused(beyond or "127.0.0.1", daemon.port))
                self.connect(daemon, one_text).register("back")
                for absent in ("Listen failed", "reopened", KEPT):
                    self.assertNotIn(absent, daemon.log())

    def test_a_move_onto_a_port_another_program_holds_keeps_the_old_listener(self):
        daemon = self.start_daemon(self.conf("127.0.0.1"))
        stayer = self.connect(daemon)
        stayer.register("stayer")
        with socket.socket() as taken:
            taken.bind(("127.0.0.2", daemon.port))
            taken.listen()
            self.rehash_to(daemon, "", KEPT)
            every = every_address()
            log = daemon.log()
            at = 0
            for remark in ("Listener 127.0.0.1 {port} closed to make room for %s {port}" % every,
                           "Listen failed, %s {port}, unable to bind, error 98 (Address already in use)" % every,
                           "Listener 127.0.0.1 {port} reopened: %s {port} could not be listened on" % every,
                           KEPT):
                line = "   " + remark.replace("{port}", str(daemon.port)) + "\n"
                at = log.find(line, at)
                self.assertNotEqual(at, -1, "%r not in order in:\n%s" % (line, log))
            # The old listener and its client stay, and new clients come in.
            stayer.send("PING :still here")
            line = stayer.readline()
            while line is not None and " PONG " not in line:
                line = stayer.readline()
            self.assertTrue(line and line.endswith(":still here"), line)
            self.connect(daemon).register("newcomer")


    def test_twenty_ports_move_to_twenty_others_at_once(self):
        daemon = self.start_daemon(start=False)
        ports = [daemon.port] + [free_port() for _ in range(39)]  # leased: none twice
        old, new = ports[:20], ports[20:]

        def plines(group):
            return "".join("P::127.0.0.1::%d\n" % port for port in group)

        daemon.write_files(DEFAULT_CONF.replace(BOTH, plines(old)), DEFAULT_INI)
        daemon.start()
        self.assertTrue(wait_until(lambda: set(old) <= listening_ports(), 5))
        mover = self.connect(daemon, port=old[-1])
        mover.register("mover")

        daemon.write_files(DEFAULT_CONF.replace(BOTH, plines(new)), DEFAULT_INI)
        daemon.signal(signal.SIGHUP)

        def moved():
            listening = listening_ports()
            return set(new) <= listening and not set(old) & listening

        self.assertTrue(wait_until(moved, 5), "listening: %s\nlog:\n%s"
                        % (sorted(set(ports) & listening_ports()), daemon.log()))
        self.assert_ended_by_the_move(mover)
        self.assertNotIn("Listen failed", daemon.log())
        for port in (new[0], new[-1]):
            self.connect(daemon, port=port).register("on%d" % port)


if __name__ == "__main__":
    unittest.main()
