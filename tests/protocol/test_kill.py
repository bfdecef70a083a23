"""KILL: an operator's kill of a user on this server and on the other
server of a link, with the path and reason as written, the privilege bits of
global and local operators, and the refusals."""

import unittest

from harness import SERVER_NAME
from network import wait_reply
from test_mode import prefix, reply
from test_oper import OperTestCase, notice
from test_squit import A, B, SplitTestCase, names, oper


class LocalKill(OperTestCase):

    def test_an_operator_kills_a_local_user(self):
        alice = self.oper("alice", "globop", "g1obal-pw")
        bob = self.client("bob")
        carol = self.client("carol")
        self.channel("#c", bob, carol)
        alice.send("KILL bob :enough now")
        self.assertEqual(bob.lines_until_closed(), [
            prefix("alice") + " KILL bob :alice (enough now)",
            "ERROR :Closing Link: bob[~tester@127.0.0.1] by alice (Killed (alice (enough now)))",
        ])
        self.assertEqual(self.lines(alice), [notice(
            "Received KILL message for bob[~tester@127.0.0.1]. From alice Path: 127.0.0.1!alice (enough now)")])
        self.assertEqual(self.lines(carol), [prefix("bob") + " QUIT :Killed (alice (enough now))"])

    def test_privileges_and_refusals(self):
        locop = self.oper("locop", "locop", "l0cal-pw")
        bob = self.client("bob")
        plain = self.client("plain")
        cases = (
            (plain, "KILL bob :x", reply(481, "plain", ":Permission Denied: Insufficient privileges")),
            (locop, "KILL bob", reply(461, "locop", "KILL :Not enough parameters")),
            (locop, "KILL nobody :x", reply(401, "locop", "nobody :No such nick")),
            (locop, "KILL " + SERVER_NAME + " :x", reply(483, "locop", ":You cant kill a server!")),
        )
        for who, line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_lines(who, line), [expected])
        # Mode O holds the local kill privilege.
        locop.send("KILL bob :local")
        self.assertEqual(bob.lines_until_closed()[0], prefix("locop") + " KILL bob :locop (local)")


class KillAcrossALink(SplitTestCase):

    def test_an_operator_kills_a_user_on_the_other_server(self):
        watch = self.net.client(1, "watch", notices=0x6)
        self.op.send("KILL bob :off you go")
        self.assertEqual(self.bob.lines_until_closed(), [
            prefix("op") + " KILL bob :op (off you go)",
            "ERROR :Closing Link: bob[~tester@127.0.0.1] by op (Killed (op (off you go)))",
        ])
        # The path as it reached b: the link it came on, then the killer's.
        wait_reply(watch, lambda l: l == ":%s NOTICE * :*** Notice -- Received KILL message for "
                   "bob[~tester@127.0.0.1]. From op Path: %s!127.0.0.1!op (off you go)" % (B, A))
        wait_reply(self.op, lambda l: l == ":%s NOTICE * :*** Notice -- Received KILL message for "
                   "bob[~tester@127.0.0.1]. From op Path: 127.0.0.1!op (off you go)" % A)
        wait_reply(self.alice, lambda l: l == prefix("bob") + " QUIT :Killed (op (off you go))")
        self.assertEqual(names(self.alice, "#both"), ["@alice"])
        self.assertEqual(names(self.alice, "#bonly"), [])
        self.net.sync()
        self.assertEqual(names(self.net.watcher(1), "#bonly"), [])

    def test_a_local_operator_cannot_kill_across(self):
        lop = self.net.client(0, "lop")
        oper(lop, "lop", "lop-pw")
        lop.send("KILL bob :x")
        wait_reply(lop, lambda l: l == ":%s 481 lop :Permission Denied: Insufficient privileges" % A)
        self.assertEqual(names(self.alice, "#both"), ["@alice", "bob"])


if __name__ == "__main__":
    unittest.main()
