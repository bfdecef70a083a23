"""KICK and INVITE: the echoes to the members and the target, the errors,
the reason cut to KICKLEN, and an invite that opens a +i channel."""

import unittest

from test_mode import INI, ChannelTestCase, prefix, reply


class Kick(ChannelTestCase):

    def test_kick_is_seen_by_every_member_and_ends_the_membership(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob, carol)
        line = prefix("alice") + " KICK #c bob :out you go"
        self.assertEqual(self.run_lines(alice, "KICK #c bob :out you go"), [line])
        self.assertEqual(self.lines(bob), [line])
        self.assertEqual(self.lines(carol), [line])
        self.assertEqual(self.run_lines(bob, "PRIVMSG #c :back?"), [reply(404, "bob", "#c :Cannot send to channel")])
        # No reason: the victim's nick as written.
        self.assertEqual(self.run_lines(alice, "KICK #c CAROL"), [prefix("alice") + " KICK #c carol :CAROL"])
        self.assertEqual(self.lines(carol), [prefix("alice") + " KICK #c carol :CAROL"])

    def test_errors(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        cases = (
            (bob, "KICK #c alice", reply(482, "bob", "#c :You're not channel operator")),
            (carol, "KICK #c alice", reply(482, "carol", "#c :You're not channel operator")),
            (alice, "KICK #none bob", reply(403, "alice", "#none :No such channel")),
            (alice, "KICK #c nobody", reply(401, "alice", "nobody :No such nick")),
            (alice, "KICK #c carol", reply(441, "alice", "carol #c :They aren't on that channel")),
            (alice, "KICK #c", reply(461, "alice", "KICK :Not enough parameters")),
        )
        for who, line, expected in cases:
            with self.subTest(line=line, who=who.nick):
                self.assertEqual(self.run_lines(who, line), [expected])
        self.quiet(alice, bob)

    def test_reason_is_cut_to_kicklen(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#c", alice, bob)
        self.assertIn(" KICKLEN=160 ", " ".join(alice.welcome))
        reason = "".join(chr(ord("a") + i % 26) for i in range(300))
        line = prefix("alice") + " KICK #c bob :" + reason[:160]
        self.assertEqual(self.run_lines(alice, "KICK #c bob :" + reason), [line])
        self.assertEqual(self.lines(bob), [line])


class KickLength(ChannelTestCase):

    INI = INI + "MaxTopic=600\n"

    def test_a_kick_line_never_exceeds_512_bytes(self):
        alice, bob = self.client("alice"), self.client("bob")
        name = "#" + "k" * 150
        self.channel(name, alice, bob)
        head = "KICK %s bob :" % name
        reason = "r" * (510 - len(head))
        line = prefix("alice") + " KICK %s bob :" % name
        line += reason[:510 - len(line)]
        for c in (alice, bob):
            got = self.run_lines(alice, head + reason) if c is alice else self.lines(bob)
            self.assertEqual(got, [line])
            self.assertLessEqual(len(line) + 2, 512)


class Invite(ChannelTestCase):

    def test_invite_opens_an_invite_only_channel_once(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, carol)
        self.run_lines(alice, "MODE #c +i")
        self.lines(carol)
        self.assertEqual(self.run_lines(bob, "JOIN #c"), [reply(473, "bob", "#c :Cannot join channel (+i)")])
        self.assertEqual(self.run_lines(alice, "INVITE bob #c"), [reply(341, "alice", "bob #c")])
        self.assertEqual(self.lines(bob), [prefix("alice") + " INVITE bob :#c"])
        self.quiet(carol)
        self.assertEqual(self.run_lines(bob, "INVITE"),
                         [reply(346, "bob", ":#c"), reply(347, "bob", ":End of Invite List")])
        self.assertEqual(self.run_lines(bob, "JOIN #c")[0], prefix("bob") + " JOIN :#c")
        self.assertEqual(self.lines(carol), [prefix("bob") + " JOIN :#c"])
        # Joining used the invite up.
        self.assertEqual(self.run_lines(bob, "INVITE"), [reply(347, "bob", ":End of Invite List")])
        self.run_lines(bob, "PART #c")
        self.assertEqual(self.run_lines(bob, "JOIN #c"), [reply(473, "bob", "#c :Cannot join channel (+i)")])

    def test_invite_to_a_channel_that_does_not_exist_is_delivered_only(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.assertEqual(self.run_lines(alice, "INVITE bob #nowhere"), [reply(341, "alice", "bob #nowhere")])
        self.assertEqual(self.lines(bob), [prefix("alice") + " INVITE bob #nowhere"])
        self.assertEqual(self.run_lines(bob, "INVITE"), [reply(347, "bob", ":End of Invite List")])

    def test_errors(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        cases = (
            (alice, "INVITE bob #c", reply(443, "alice", "bob #c :is already on channel")),
            (bob, "INVITE carol #c", reply(482, "bob", "#c :You're not channel operator")),
            (carol, "INVITE carol #c", reply(442, "carol", "#c :You're not on that channel")),
            (alice, "INVITE nobody #c", reply(401, "alice", "nobody :No such nick")),
            (alice, "INVITE carol", reply(461, "alice", "INVITE :Not enough parameters")),
        )
        for who, line, expected in cases:
            with self.subTest(line=line, who=who.nick):
                self.assertEqual(self.run_lines(who, line), [expected])
        self.quiet(alice, bob, carol)
        self.assertEqual(self.run_lines(carol, "INVITE"), [reply(347, "carol", ":End of Invite List")])


if __name__ == "__main__":
    unittest.main()
