"""KILL: an operator's kill of a user on this server with the path and
reason as written, the privilege bits of global and local operators, and
the refusals."""

import unittest

from harness import SERVER_NAME
from test_mode import prefix, reply
from test_oper import OperTestCase, notice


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


if __name__ == "__main__":
    unittest.main()
