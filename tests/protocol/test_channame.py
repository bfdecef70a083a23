"""Channel names with Latin-1 capitals: JOIN stores the small form, and every
later command that names the channel, in either form, finds that channel.
Names go out as Latin-1 bytes (0xC4 is the capital A umlaut, 0xE4 the small)."""

import re
import unittest

from test_mode import ChannelTestCase, prefix, reply

CAPITAL = "#\xc4pfel"
SMALL = "#\xe4pfel"


class LatinChannelNames(ChannelTestCase):

    def test_every_command_finds_the_channel_join_stored(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.assertEqual(self.run_lines(alice, "JOIN " + CAPITAL), [
            prefix("alice") + " JOIN :" + SMALL,
            reply(353, "alice", "= %s :@alice" % SMALL),
            reply(366, "alice", SMALL + " :End of /NAMES list."),
        ])
        self.assertEqual(self.run_lines(bob, "JOIN " + SMALL)[0], prefix("bob") + " JOIN :" + SMALL)
        self.assertEqual(self.lines(alice), [prefix("bob") + " JOIN :" + SMALL])

        # TOPIC sets and shows.
        topic = prefix("alice") + " TOPIC %s :fresh fruit" % SMALL
        self.assertEqual(self.run_lines(alice, "TOPIC %s :fresh fruit" % CAPITAL), [topic])
        self.assertEqual(self.lines(bob), [topic])
        shown = self.run_lines(bob, "TOPIC " + CAPITAL)
        self.assertEqual(shown[0], reply(332, "bob", SMALL + " :fresh fruit"))
        self.assertRegex(shown[1], re.escape(reply(333, "bob", SMALL + " alice ")) + r"\d+$")

        # PRIVMSG reaches the members, then MODE +m silences bob.
        self.assertEqual(self.run_lines(bob, "PRIVMSG %s :hello" % CAPITAL), [])
        self.assertEqual(self.lines(alice), [prefix("bob") + " PRIVMSG %s :hello" % SMALL])
        mode = prefix("alice") + " MODE %s +m" % SMALL
        self.assertEqual(self.run_lines(alice, "MODE %s +m" % CAPITAL), [mode])
        self.assertEqual(self.lines(bob), [mode])
        self.assertEqual(self.run_lines(bob, "PRIVMSG %s :again" % CAPITAL),
                         [reply(404, "bob", SMALL + " :Cannot send to channel")])
        self.assertEqual(self.run_lines(bob, "MODE " + CAPITAL)[0], reply(324, "bob", SMALL + " +mnt"))

        # NAMES from outside, INVITE and KICK.
        self.assertEqual(self.run_lines(carol, "NAMES " + CAPITAL), [
            reply(353, "carol", "= %s :bob @alice" % SMALL),
            reply(366, "carol", SMALL + " :End of /NAMES list."),
        ])
        self.assertEqual(self.run_lines(alice, "INVITE carol " + CAPITAL), [reply(341, "alice", "carol " + SMALL)])
        self.assertEqual(self.lines(carol), [prefix("alice") + " INVITE carol :" + SMALL])
        kick = prefix("alice") + " KICK %s bob :out" % SMALL
        self.assertEqual(self.run_lines(alice, "KICK %s bob :out" % CAPITAL), [kick])
        self.assertEqual(self.lines(bob), [kick])

        # PART empties the channel, and then it is gone under either name.
        self.assertEqual(self.run_lines(alice, "PART " + CAPITAL), [prefix("alice") + " PART " + SMALL])
        for name in (CAPITAL, SMALL):
            self.assertEqual(self.run_lines(alice, "TOPIC " + name), [reply(403, "alice", name + " :No such channel")])

    def test_a_missing_channel_is_named_as_the_client_wrote_it(self):
        alice = self.client("alice")
        for line, numeric, text in (
                ("TOPIC #\xc4nders", 403, "#\xc4nders :No such channel"),
                ("MODE #\xd6l +m", 403, "#\xd6l :No such channel"),
                ("PRIVMSG #\xdcber :hi", 403, "#\xdcber :No such channel"),
                ("PART #\xc4nders", 403, "#\xc4nders :No such channel"),
                ("NAMES #\xc4nders", 366, "#\xc4nders :End of /NAMES list."),
        ):
            with self.subTest(line=line):
                self.assertEqual(self.run_lines(alice, line), [reply(numeric, "alice", text)])


if __name__ == "__main__":
    unittest.main()
