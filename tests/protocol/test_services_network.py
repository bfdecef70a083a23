"""The remote forms on two linked daemons: an operator's SVSJOIN and SVSNICK
reach a user of the other server, a set host reaches the other server as
applied, and OPMODE and CLEARMODE change the channel on both sides."""

import unittest

from harness import DaemonTestCase
from network import NETWORK_INI, Network, wait_reply

A = "a.test.example"
B = "b.test.example"
OPERS = "O:*@127.0.0.1:op-pw:op::1\n"
# The fixture's watchers send many lines: clients are not paced.
INI = NETWORK_INI + "Penalty=0\nSvsJoin=1\nSvsNick=1\nSetHost=1\nSetHostUser=1\nSetHostFreeform=1\n"


def line_from(client, text):
    """Reads client's lines up to the first equal to text."""
    return wait_reply(client, lambda l: l == text)[-1]


def prefix(nick, user="~tester", host="127.0.0.1"):
    return ":%s!%s@%s" % (nick, user, host)


class TwoServers(DaemonTestCase):
    """op (a global operator) and alice on a, bob on b."""

    TIME_LIMIT = 60

    def setUp(self):
        super().setUp()
        self.net = Network(self, [A, B], [(0, 1)], ini=INI,
                           extra_conf=[OPERS + "S:vhost.example:sesame:*\n", OPERS])
        self.op = self.net.client(0, "op")
        self.op.send("OPER op op-pw")
        wait_reply(self.op, lambda l: " 381 " in l)
        self.alice = self.net.client(0, "alice")
        self.bob = self.net.client(1, "bob")
        self.net.sync()

    def both_in(self, channel):
        self.alice.send("JOIN " + channel)
        wait_reply(self.alice, lambda l: " 366 " in l)
        self.net.sync()
        self.bob.send("JOIN " + channel)
        wait_reply(self.bob, lambda l: " 366 " in l)
        line_from(self.alice, prefix("bob") + " JOIN :" + channel)

    def test_svsjoin_and_svsnick_reach_a_user_of_the_other_server(self):
        self.op.send("SVSJOIN bob #far")
        line_from(self.bob, prefix("bob") + " JOIN :#far")
        self.op.send("SVSNICK bob robert")
        line_from(self.bob, prefix("bob") + " NICK :robert")
        # The network holds the new nick: a message to it arrives.
        self.alice.send("PRIVMSG robert :hi")
        line_from(self.bob, prefix("alice") + " PRIVMSG robert :hi")

    def test_a_set_host_reaches_the_other_server_as_applied(self):
        self.both_in("#c")
        self.alice.send("SETHOST vhost.example sesame")
        line_from(self.bob, prefix("alice") + " QUIT :Host change")
        line_from(self.bob, prefix("alice", "tester", "vhost.example") + " JOIN :#c")

        self.op.send("JOIN #c")
        line_from(self.bob, prefix("op") + " JOIN :#c")
        self.op.send("SETHOST averyveryverylonguser free.example")
        # b shows the cut user part, as a does.
        line_from(self.bob, prefix("op", "averyveryv", "free.example") + " JOIN :#c")

    def test_opmode_and_clearmode_change_the_channel_on_both_sides(self):
        self.both_in("#c")
        self.op.send("OPMODE #c +v bob")
        line_from(self.bob, ":%s MODE #c +v bob" % A)
        self.op.send("CLEARMODE #c ov")
        line_from(self.bob, ":%s MODE #c -vo bob alice" % A)
        line_from(self.alice, ":%s MODE #c -vo bob alice" % A)


if __name__ == "__main__":
    unittest.main()
