"""WHOWAS: the identities of users who left or changed nick, newest first,
with the count limit, exact nick matching and HeadInSand."""

import re
import unittest

from harness import SERVER_NAME
from test_mode import INI, ChannelTestCase, reply

TIME = r"\w{3} \w{3} {1,2}\d{1,2} \d\d:\d\d:\d\d \d{4}"


class WhowasTestCase(ChannelTestCase):

    def history(self, asker, command, server=SERVER_NAME):
        """The reply to command with each 312 time text checked and put as "T"."""
        got = []
        for line in self.run_lines(asker, command):
            m = re.fullmatch(r"(%s \S+ %s) :%s" % (re.escape(reply(312, asker.nick, "")[:-1]), re.escape(server), TIME),
                             line)
            got.append(m.group(1) + " :T" if m else line)
        return got

    def entry(self, asker, nick, user, real, server=SERVER_NAME):
        return [reply(314, asker, "%s %s 127.0.0.1 * :%s" % (nick, user, real)),
                reply(312, asker, "%s %s :T" % (nick, server))]


class Whowas(WhowasTestCase):

    def test_history_newest_first_with_count(self):
        alice = self.client("alice")
        # Three users use "ted" in turn: one quits, one changes nick, one quits.
        for user in ("one", "two", "three"):
            c = self.connect(self.daemon)
            c.register("ted", user=user, realname="Ted " + user)
            if user == "two":
                c.send("NICK other")
            c.send("QUIT")
            c.lines_until_closed()
        ted = lambda u: self.entry("alice", "ted", "~" + u, "Ted " + u)
        end = reply(369, "alice", "ted :End of WHOWAS")
        cases = (
            ("WHOWAS ted", ted("three") + ted("two") + ted("one") + [end]),
            ("WHOWAS TED", ted("three") + ted("two") + ted("one") + [reply(369, "alice", "TED :End of WHOWAS")]),
            ("WHOWAS ted 1", ted("three") + [end]),
            ("WHOWAS ted 2", ted("three") + ted("two") + [end]),
            ("WHOWAS ted 0", ted("three") + ted("two") + ted("one") + [end]),
            ("WHOWAS ted x", ted("three") + ted("two") + ted("one") + [end]),
            ("WHOWAS ted -1", ted("three") + ted("two") + ted("one") + [end]),
            ("WHOWAS other", self.entry("alice", "other", "~two", "Ted two") +
             [reply(369, "alice", "other :End of WHOWAS")]),
            # No wildcards: "t*" is looked up as a nick.
            ("WHOWAS t*", [reply(406, "alice", "t* :There was no such nickname"),
                           reply(369, "alice", "t* :End of WHOWAS")]),
            ("WHOWAS never", [reply(406, "alice", "never :There was no such nickname"),
                              reply(369, "alice", "never :End of WHOWAS")]),
            ("WHOWAS", [reply(431, "alice", ":No nickname given")]),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.history(alice, command), expected)


class HeadInSand(WhowasTestCase):
    INI = INI + "HeadInSand=1\nHeadInSandName=hidden.example.net\n"

    def test_server_is_hidden(self):
        alice, bob = self.client("alice"), self.client("bob")
        bob.send("QUIT")
        bob.lines_until_closed()
        self.assertEqual(self.history(alice, "WHOWAS bob", "hidden.example.net"),
                         self.entry("alice", "bob", "~tester", "Protocol Tester", "hidden.example.net") +
                         [reply(369, "alice", "bob :End of WHOWAS")])


if __name__ == "__main__":
    unittest.main()
