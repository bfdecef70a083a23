"""The remote forms of the queries on real linked daemons: ADMIN, TIME,
VERSION, INFO, MOTD and LINKS asked of another server and answered by it,
MAP and LINKS of the whole network, ISON and USERHOST of users elsewhere,
RPING between servers, and HeadInSand keeping the remote forms to
operators."""

import os
import re
import unittest

from harness import DaemonTestCase
from network import NETWORK_INI, Network, wait_reply

A, B, C, D = "a.test.example", "b.test.example", "c.test.example", "d.test.example"
INI = NETWORK_INI + "Penalty=0\n"
OPER = "O:*@127.0.0.1:oper-pw:netop::1\n"
DENIED = ":Permission Denied: Insufficient privileges"


def reply(server, numeric, nick, text):
    return ":%s %s %s %s" % (server, numeric, nick, text)


def answer(client, line, count, timeout=5):
    """Sends line; returns the next count lines."""
    client.send(line)
    return [client.readline(timeout) for _ in range(count)]


def oper(client, nick):
    client.send("OPER netop oper-pw")
    wait_reply(client, lambda l: " 381 " in l or " 491 " in l or " 464 " in l)


class FourServers(DaemonTestCase):
    """b.test.example and c.test.example link to a.test.example,
    d.test.example to b.test.example."""

    TIME_LIMIT = 90

    def setUp(self):
        super().setUp()
        extra = [OPER, "A:The B admin:Second line:b-admin@test.example\n", "", OPER]
        self.net = Network(self, [A, B, C, D], [(1, 0), (2, 0), (3, 1)], ini=INI, extra_conf=extra, start=False)
        with open(self.net.daemons[1].path("ircd.motd"), "w") as f:
            f.write("This is b\n")
        self.net.start()
        self.alice = self.net.client(0, "alice")
        self.bob = self.net.client(1, "bob")
        self.net.sync()

    def test_queries_answered_by_the_server_asked(self):
        alice = self.alice
        self.assertEqual(answer(alice, "ADMIN " + B, 4), [
            reply(B, "256", "alice", B + " :Administrative info"),
            reply(B, "257", "alice", ":The B admin"),
            reply(B, "258", "alice", ":Second line"),
            reply(B, "259", "alice", ":b-admin@test.example")])
        # By a nick: the server that user is on.
        self.assertEqual(answer(alice, "ADMIN bob", 4)[0], reply(B, "256", "alice", B + " :Administrative info"))
        self.assertEqual(answer(alice, "ADMIN " + C, 1),
                         [reply(C, "423", "alice", C + " :No administrative info available")])
        self.assertEqual(answer(alice, "ADMIN no.such.server", 1),
                         [reply(A, "402", "alice", "no.such.server :No such server")])

        time_line = answer(alice, "TIME " + D, 1)[0]
        self.assertRegex(time_line, "^" + re.escape(reply(D, "391", "alice", D)) + r" \d+ -?\d+ :\w+ ")
        version = answer(alice, "VERSION d.*", 3)
        self.assertEqual(version[0], reply(D, "351", "alice", "varnok1.5.7 %s :B30EFfIKMpStUvW" % D))
        # Numerics 0xx travel between servers as 1xx: the 005 lines come as 105.
        self.assertTrue(version[1].startswith(reply(D, "105", "alice", "MAP SILENCE=15 ")), version[1])
        self.assertTrue(version[2].startswith(reply(D, "105", "alice", "NICKLEN=")), version[2])
        info = answer(alice, "INFO " + C, 7)
        self.assertEqual(info[-1], reply(C, "374", "alice", ":End of /INFO list."))
        self.assertTrue(all(l.startswith(reply(C, "371", "alice", ":")) for l in info[:-1]), info)

        motd = answer(alice, "MOTD " + B, 4)
        self.assertEqual(motd[0], reply(B, "375", "alice", ":- %s Message of the day" % B))
        self.assertTrue(motd[1].startswith(reply(B, "372", "alice", ":- ")), motd[1])
        self.assertEqual(motd[2:], [reply(B, "372", "alice", ":- This is b"),
                                    reply(B, "376", "alice", ":End of /MOTD command.")])
        self.assertEqual(answer(alice, "MOTD " + C, 1), [reply(C, "422", "alice", ":MOTD File is missing")])
        alice.expect_silence(0.3)

    def test_map_and_links_of_the_network(self):
        alice = self.alice
        alice.send("MAP")
        lines = wait_reply(alice, lambda l: " 017 " in l)
        clients = {A: 2, B: 2, C: 1, D: 1}  # the fixture's watchers, alice and bob
        entry = lambda prefix, name, numeric: reply(A, "015", "alice", ":%s%s (%s:%d) (0s) [%d clients]" % (
            prefix, name, "A" + "ABCDE"[numeric], numeric, clients[name]))
        # b and c come in the order they linked.
        b_first = [entry("", A, 1), entry("|-", B, 2), entry("| `-", D, 4), entry("`-", C, 3)]
        c_first = [entry("", A, 1), entry("|-", C, 3), entry("`-", B, 2), entry("  `-", D, 4)]
        self.assertIn(lines[:-1], (b_first, c_first))
        self.assertEqual(lines[-1], reply(A, "017", "alice", ":End of /MAP"))

        alice.send("LINKS")
        links = wait_reply(alice, lambda l: " 365 " in l)
        self.assertEqual(links[-1], reply(A, "365", "alice", "* :End of /LINKS list."))
        self.assertEqual(sorted(links[:-1]), sorted(
            reply(A, "364", "alice", "%s %s :%d P10 Network test server" % (name, uplink, hops))
            for name, uplink, hops in ((A, A, 0), (B, A, 1), (C, A, 1), (D, B, 2))))
        self.assertEqual(links[-2], reply(A, "364", "alice", "%s %s :0 P10 Network test server" % (A, A)))

        # Asked of d.test.example, which sees the network from its side.
        alice.send("LINKS %s *.test.example" % D)
        links = wait_reply(alice, lambda l: " 365 " in l)
        self.assertEqual(links[-1], reply(D, "365", "alice", "*.test.example :End of /LINKS list."))
        self.assertEqual(sorted(links[:-1]), sorted(
            reply(D, "364", "alice", "%s %s :%d P10 Network test server" % (name, uplink, hops))
            for name, uplink, hops in ((D, D, 0), (B, D, 1), (A, B, 2), (C, A, 3))))

    def test_user_queries_see_users_elsewhere(self):
        self.assertEqual(answer(self.alice, "ISON bob nobody ALICE", 1),
                         [reply(A, "303", "alice", ":bob alice")])
        self.assertEqual(answer(self.alice, "USERHOST bob", 1),
                         [reply(A, "302", "alice", ":bob=+~tester@127.0.0.1")])
        self.assertEqual(answer(self.alice, "USERIP bob", 1),
                         [reply(A, "340", "alice", ":bob=+~tester@127.0.0.1")])

    def test_rping_between_servers(self):
        alice = self.alice
        oper(alice, "alice")
        self.assertEqual(answer(alice, "RPING " + A, 1), [":%s NOTICE alice :trying to ping myself" % A])
        alice.send("RPING " + C)
        self.assertRegex(wait_reply(alice, lambda l: " RPONG " in l)[-1],
                         r"^:%s RPONG alice %s \d+ :none$" % (re.escape(A), re.escape(C)))
        # Measured from b.test.example to d.test.example, reported back here.
        alice.send("RPING %s %s :from b to d" % (D, B))
        self.assertRegex(wait_reply(alice, lambda l: " RPONG " in l)[-1],
                         r"^:%s RPONG alice %s \d+ :from b to d$" % (re.escape(B), re.escape(D)))
        # From d.test.example's operator: b to c, the result through b.
        dave = self.net.client(3, "dave")
        oper(dave, "dave")
        dave.send("RPING %s %s :b to c" % (C, B))
        self.assertRegex(wait_reply(dave, lambda l: " RPONG " in l)[-1],
                         r"^:%s RPONG dave %s \d+ :b to c$" % (re.escape(B), re.escape(C)))
        self.assertEqual(answer(alice, "RPING no.such.server", 1),
                         [reply(A, "402", "alice", "no.such.server :No such server")])
        self.assertEqual(answer(self.bob, "RPING " + A, 1), [reply(B, "481", "bob", DENIED)])


class HeadInSandNetwork(DaemonTestCase):

    TIME_LIMIT = 60

    def test_remote_forms_are_for_operators(self):
        net = Network(self, [A, B], [(1, 0)], ini=INI + "HeadInSand=1\n", extra_conf=[OPER, ""])
        alice = net.client(0, "alice")
        for line in ("ADMIN " + B, "TIME " + B, "VERSION " + B, "INFO " + B, "MOTD " + B):
            with self.subTest(line=line):
                self.assertEqual(answer(alice, line, 1), [reply(A, "481", "alice", DENIED)])
        self.assertEqual(answer(alice, "LINKS %s *" % B, 2), [
            ":%s NOTICE alice :/LINKS has been disabled" % A, reply(A, "365", "alice", "* :End of /LINKS list.")])
        self.assertEqual(answer(alice, "MAP", 1), [":%s NOTICE alice :/MAP has been disabled" % A])
        oper(alice, "alice")
        self.assertEqual(answer(alice, "TIME " + B, 1)[0].split(" ")[:4], [":" + B, "391", "alice", B])
        self.assertEqual(answer(alice, "MAP", 3)[2], reply(A, "017", "alice", ":End of /MAP"))
        alice.expect_silence(0.3)


if __name__ == "__main__":
    unittest.main()
