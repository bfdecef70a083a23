"""Outgoing links: auto-connect retries until the peer is up; an operator's
CONNECT links, relays to another server, and answers each refusal."""

import socket
import unittest

from harness import DaemonTestCase, free_port
from network import (NETWORK_INI, PEER_INI, SNO_GENERAL, SNO_NETWORK, Network, ScriptedPeer, link_lines, peer_conf,
                     wait_reply)
from test_squit import A, B, OPERS, oper

C = "c.test.example"
SNO_CONNECT = 0x40
# Operators' lines are not paced: a test sends many commands in a row.
INI = NETWORK_INI + "Penalty=0\n"


def notice(server, nick, text):
    return ":%s NOTICE %s :*** %s" % (server, nick, text)


def snotice(server, text):
    return ":%s NOTICE * :*** Notice -- %s" % (server, text)


def dialled(name, port):
    """A server name with the address and port an attempt dials."""
    return "%s (127.0.0.1:%d)" % (name, port)


class AutoConnect(DaemonTestCase):

    TIME_LIMIT = 60

    def test_auto_connect_retries_until_the_peer_listens(self):
        net = Network(self, [A, B], [(0, 1)], start=False)
        net.daemons[0].start()
        watch = net.client(0, "watch", notices=SNO_CONNECT)
        to_b = dialled(B, net.daemons[1].port)
        wait_reply(watch, lambda l: l == snotice(A, "Connection to %s activated" % to_b), timeout=10)
        failed = wait_reply(watch, lambda l: "failed" in l, timeout=10)[-1]
        self.assertTrue(failed.startswith(snotice(A, "Connection to %s failed: " % to_b)), failed)
        net.daemons[1].start()
        net.wait_linked()


class Connect(DaemonTestCase):
    """Neither daemon dials by itself; an operator on a links them."""

    TIME_LIMIT = 60

    def network(self, ini=INI):
        self.slow = socket.socket()
        self.addCleanup(self.slow.close)
        self.slow.bind(("127.0.0.1", free_port()))
        self.slow.listen(5)
        slow_line = "C:127.0.0.1:pw:slow.test.example:%d:2\n" % self.slow.getsockname()[1]
        net = Network(self, [A, B], [], ini=ini, start=False,
                      extra_conf=[OPERS + link_lines(B) + slow_line, OPERS + link_lines(A)])
        for daemon in net.daemons:
            daemon.start()
        self.op = net.client(0, "op", notices=SNO_GENERAL | SNO_NETWORK)
        oper(self.op, "op", "op-pw")
        return net

    def connect(self, client, line, reply):
        client.send(line)
        wait_reply(client, lambda l: l == reply)

    def test_connect_by_an_operator_and_its_refusals(self):
        net = self.network()
        nick = "op"
        plain = net.client(0, "plain")
        self.connect(plain, "CONNECT " + B, ":%s 481 plain :Permission Denied: Insufficient privileges" % A)
        self.connect(self.op, "CONNECT", ":%s 461 op CONNECT :Not enough parameters" % A)
        self.connect(self.op, "CONNECT nothere.example",
                     notice(A, nick, "Server not listed in configuration: nothere.example"))
        self.connect(self.op, "CONNECT b.* %d" % net.daemons[1].port,
                     notice(A, nick, "Connecting to " + dialled(B, net.daemons[1].port)))
        net.wait_linked()
        self.connect(self.op, "CONNECT " + B, notice(A, nick, "Server already exists: " + B))

        # An attempt that the peer never answers is pending until it ends.
        slow = dialled("slow.test.example", self.slow.getsockname()[1])
        self.connect(self.op, "CONNECT slow.test.example", notice(A, nick, "Connecting to " + slow))
        peer, _ = self.slow.accept()
        self.connect(self.op, "CONNECT slow.test.example",
                     notice(A, nick, "connect attempt already exists: slow.test.example"))
        got = peer.recv(100)
        self.assertTrue(got.startswith(b"PASS :pw\r\nSERVER a.test.example 1 "), got)
        peer.close()
        failed = wait_reply(self.op, lambda l: "Connection failed" in l)[-1]
        self.assertTrue(failed.startswith(notice(A, nick, "Connection failed: ")), failed)
        self.assertTrue(failed.endswith(" (127.0.0.1:%d)" % self.slow.getsockname()[1]), failed)

    def test_a_local_operator_connects_here_only(self):
        net = self.network()
        lop = net.client(0, "lop")
        oper(lop, "lop", "lop-pw")
        self.connect(lop, "CONNECT slow.test.example 1 " + B,
                     ":%s 481 lop :Permission Denied: Insufficient privileges" % A)
        self.connect(lop, "CONNECT %s %d" % (B, net.daemons[1].port),
                     notice(A, "lop", "Connecting to " + dialled(B, net.daemons[1].port)))
        net.wait_linked()

    def test_without_hub_a_second_link_is_refused(self):
        net = self.network(ini=INI + "Hub=0\n")
        self.connect(self.op, "CONNECT %s %d" % (B, net.daemons[1].port),
                     notice(A, "op", "Connecting to " + dialled(B, net.daemons[1].port)))
        net.wait_linked()
        self.connect(self.op, "CONNECT slow.test.example", notice(A, "op", "I am not configured to be hub"))


class RemoteConnect(DaemonTestCase):

    TIME_LIMIT = 60

    def test_connect_made_by_another_server(self):
        # a dials b; b may link c but does not by itself.
        net = Network(self, [A, B, C], [(0, 1)], ini=INI, start=False,
                      extra_conf=[OPERS, link_lines(C), link_lines(B)])
        for daemon in net.daemons:
            daemon.start()
        net.wait_linked(servers=[0, 1])
        op = net.client(0, "op")
        oper(op, "op", "op-pw")
        op.send("CONNECT %s %d %s" % (C, net.daemons[2].port, B))
        # b answers the operator across the link.
        wait_reply(op, lambda l: l == notice(B, "op", "Connecting to " + dialled(C, net.daemons[2].port)))
        net.wait_linked()
        op.send("CONNECT %s 1 nowhere.example" % C)
        wait_reply(op, lambda l: l == ":%s 402 op nowhere.example :No such server" % A)


class RemoteOperatorsFailedConnect(DaemonTestCase):
    """A CO line from a scripted peer for a remote operator: the attempt's
    notices, its failure included, go back to that operator over the link."""

    TIME_LIMIT = 30

    def test_the_failure_reaches_the_remote_operator(self):
        # zero.test's C: line has port 0, so a CO line with port 0 dials 4400.
        closed_port = free_port()
        daemon = self.start_daemon(conf=peer_conf(extra="C:127.0.0.1:pw:zero.test:0:2\n"), ini=PEER_INI)
        peer = ScriptedPeer(self, daemon)
        remo = peer.user_numeric()
        peer.link([peer.nick_line("remo", numeric=remo, modes="+o")])
        for port, dials in ((closed_port, closed_port), (0, 4400)):
            with self.subTest(port=port):
                peer.send("%s CO zero.test %d :AB" % (remo, port))
                lines = peer.read_until(lambda l: " :*** Connection failed: " in l, timeout=10)
                at = "(127.0.0.1:%d)" % dials
                self.assertIn("AB O %s :*** Connecting to zero.test %s" % (remo, at), lines)
                self.assertTrue(lines[-1].startswith("AB O %s :*** Connection failed: " % remo), lines)
                self.assertTrue(lines[-1].endswith(" " + at), lines)
                if port:
                    self.assertEqual(lines[-1], "AB O %s :*** Connection failed: Connection refused %s" % (remo, at))
                    self.assertIn("Connection to zero.test %s failed: Connection refused" % at, daemon.log())


if __name__ == "__main__":
    unittest.main()
