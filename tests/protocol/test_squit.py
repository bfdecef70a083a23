"""Netsplits: SQUIT by an operator, SQUIT from the peer, ERROR from the
peer, a ping timeout of the link and a killed peer process each split the
network cleanly (the users behind the link quit with the split reason,
emptied channels go away), and a relink restores the same state."""

import os
import signal
import time
import unittest

from harness import SERVER_NAME, DaemonTestCase
from network import (NETWORK_INI, PEER_INI, SNO_GENERAL, SNO_NETWORK, Network, ScriptedPeer, link_lines, peer_conf,
                     registered, wait_reply)

A, B = "a.test.example", "b.test.example"
OPERS = "O:*@127.0.0.1:op-pw:op::1\no:*@127.0.0.1:lop-pw:lop::1\n"
NOTICES = SNO_GENERAL | SNO_NETWORK


def notice(server, text):
    return ":%s NOTICE * :*** Notice -- %s" % (server, text)


def names(client, channel):
    """The nicks NAMES shows for channel, with their prefixes, sorted."""
    client.send("NAMES " + channel)
    got = []
    for line in wait_reply(client, lambda l: " 366 " in l):
        if " 353 " in line:
            got += line.split(" :", 1)[1].split()
    return sorted(got)


def oper(client, name, password):
    client.send("OPER %s %s" % (name, password))
    wait_reply(client, lambda l: " 381 " in l)


class SplitTestCase(DaemonTestCase):
    """An operator on a.test.example links it to b.test.example with
    CONNECT (neither dials by itself, so a split stays a split until the
    test relinks); alice is on a, bob on b; #both holds alice (its
    operator) and bob, #bonly bob alone."""

    TIME_LIMIT = 90

    def setUp(self):
        super().setUp()
        self.net = Network(self, [A, B], [], ini=NETWORK_INI + "Penalty=0\n", start=False,
                           extra_conf=[OPERS + link_lines(B), OPERS + link_lines(A)])
        for daemon in self.net.daemons:
            daemon.start()
        self.op = self.net.client(0, "op", notices=NOTICES)
        oper(self.op, "op", "op-pw")
        self.connect()
        self.alice = self.net.client(0, "alice")
        self.bob = self.net.client(1, "bob")
        self.join(self.alice, "#both")
        self.net.sync()
        self.join(self.bob, "#both")
        self.join(self.bob, "#bonly")
        self.net.sync()
        self.assertEqual(names(self.alice, "#both"), ["@alice", "bob"])
        self.assertEqual(names(self.alice, "#bonly"), ["@bob"])

    @staticmethod
    def join(client, channel):
        client.send("JOIN " + channel)
        wait_reply(client, lambda l: " 366 " in l)

    def assert_split(self):
        """bob quit for alice with the split text, and #bonly is gone on a."""
        quit_line = wait_reply(self.alice, lambda l: " QUIT " in l, timeout=20)[-1]
        self.assertEqual(quit_line, ":bob!~tester@127.0.0.1 QUIT :%s %s" % (A, B))
        self.assertEqual(names(self.alice, "#both"), ["@alice"])
        self.assertEqual(names(self.alice, "#bonly"), [])
        self.assertEqual(self.net.server_count(0), 1)

    def connect(self):
        self.op.send("CONNECT %s %d" % (B, self.net.daemons[1].port))
        wait_reply(self.op, lambda l: l == ":%s NOTICE op :*** Connecting to %s (127.0.0.1:%d)" % (
            A, B, self.net.daemons[1].port))
        self.net.wait_linked()

    def assert_relinked(self):
        """Linked again, both sides read the state from before the split."""
        self.connect()
        for i, client in ((0, self.alice), (1, self.bob)):
            with self.subTest(server=self.net.names[i]):
                self.assertEqual(names(client, "#both"), ["@alice", "bob"])
                self.assertEqual(names(client, "#bonly"), ["@bob"])
        self.alice.send("PRIVMSG #both :together again")
        wait_reply(self.bob, lambda l: l == ":alice!~tester@127.0.0.1 PRIVMSG #both :together again")


class Squit(SplitTestCase):

    def test_squit_by_an_operator(self):
        self.alice.send("SQUIT " + B)
        wait_reply(self.alice, lambda l: l == ":%s 481 alice :Permission Denied: Insufficient privileges" % A)
        self.op.send("SQUIT %s :time to go" % B)
        wait_reply(self.op, lambda l: l == notice(A, "Received SQUIT %s from op[~tester@127.0.0.1]: time to go" % B))
        self.assert_split()
        # The other side sees the same split.
        quit_line = wait_reply(self.bob, lambda l: " QUIT " in l, timeout=10)[-1]
        self.assertEqual(quit_line, ":alice!~tester@127.0.0.1 QUIT :%s %s" % (B, A))
        self.assert_relinked()

    def test_squit_from_the_peer(self):
        op2 = self.net.client(1, "op2")
        oper(op2, "op", "op-pw")
        op2.send("SQUIT %s :bye from b" % A)
        wait_reply(self.op, lambda l: l == notice(
            A, "Received SQUIT %s from op2[~tester@127.0.0.1]: bye from b" % B), timeout=10)
        self.assert_split()
        self.assert_relinked()

    def test_a_local_operator_may_squit_a_direct_link(self):
        lop = self.net.client(0, "lop")
        oper(lop, "lop", "lop-pw")
        lop.send("SQUIT %s :local" % B)
        self.assert_split()

    def test_killed_peer_process(self):
        b = self.net.daemons[1]
        pid = b.pidfile_pid()
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(b.wait_gone(pid))
        self.assert_split()
        wait_reply(self.op, lambda l: l.startswith(notice(A, "Net break: %s %s (" % (A, B))), timeout=10)
        # The peer comes back without its users; the network agrees on that.
        b.start()
        self.net.watchers[1] = None
        self.connect()
        self.assertEqual(names(self.alice, "#both"), ["@alice"])
        self.assertEqual(names(self.alice, "#bonly"), [])


class PeerSplit(DaemonTestCase):
    """A scripted peer with one user in #p, which a local client shares."""

    TIME_LIMIT = 60

    def start(self, extra=""):
        self.daemon = self.start_daemon(peer_conf(extra=extra), PEER_INI)
        self.watch = registered(self, self.daemon, "watch", NOTICES)
        self.carol = registered(self, self.daemon, "carol")
        self.carol.send("JOIN #p")
        wait_reply(self.carol, lambda l: " 366 " in l)
        self.peer = ScriptedPeer(self, self.daemon)
        self.user = self.peer.user_numeric()
        now = int(time.time())
        self.peer.link([self.peer.nick_line("remy", numeric=self.user),
                        "%s B #p %d %s" % (self.peer.numeric, now - 100, self.user),
                        "%s B #ponly %d %s" % (self.peer.numeric, now - 100, self.user)])
        wait_reply(self.carol, lambda l: " JOIN " in l and l.startswith(":remy!"))
        self.peer.send(self.peer.numeric + " EA")

    def assert_split(self):
        line = wait_reply(self.carol, lambda l: " QUIT " in l, timeout=20)[-1]
        self.assertEqual(line, ":remy!peeruser@peer.host QUIT :%s peer.test.example" % SERVER_NAME)
        self.assertEqual(names(self.carol, "#ponly"), [])
        self.assertEqual(names(self.carol, "#p"), ["carol"])

    def test_error_from_the_peer(self):
        self.start()
        self.peer.send(self.peer.numeric + " Y :Closing Link: %s[127.0.0.1] (shutting down)" % SERVER_NAME)
        self.assert_split()
        wait_reply(self.watch, lambda l: l == notice(
            SERVER_NAME, "Net break: %s peer.test.example (Received ERROR: (shutting down))" % SERVER_NAME))
        got = self.peer.lines_until_closed()
        self.assertEqual(got[-1], "AB SQ %s 0 :Received ERROR: (shutting down)" % SERVER_NAME)

    def test_ping_timeout_of_the_link(self):
        # The links' class pings after 8 idle seconds: the ping check, which
        # visits a connection every 8 seconds, sends a PING before it closes.
        self.start(extra="Y:2:8:0:0:4000000\n")
        got = self.peer.lines_until_closed(timeout=30)
        self.assertIn("AB G :" + SERVER_NAME, got)
        self.assertEqual(got[-1], "AB SQ %s 0 :Ping Timeout" % SERVER_NAME)
        self.assert_split()
        wait_reply(self.watch, lambda l: l == notice(SERVER_NAME, "No response from peer.test.example, closing link"))


if __name__ == "__main__":
    unittest.main()
