"""SILENCE and AWAY from local clients: adding, covering, listing and
deleting silence masks, the full list, silenced messages, and the away text
as replies, WHO and WHOIS show it."""

import unittest

from test_mode import ChannelTestCase, prefix, reply


def silence_list(asker, nick, masks):
    return [reply(271, asker, "%s %s" % (nick, m)) for m in masks] + \
        [reply(272, asker, nick + " :End of Silence List")]


class Silence(ChannelTestCase):

    def test_add_cover_list_and_delete(self):
        alice, bob = self.client("alice"), self.client("bob")
        echo = lambda sign, mask: prefix("alice") + " SILENCE %s%s" % (sign, mask)
        cases = (
            # command, what alice receives
            ("SILENCE +*!*@a.example", [echo("+", "*!*@a.example")]),
            ("SILENCE b.example", [echo("+", "*!*@b.example")]),     # a host is completed
            ("SILENCE eve!*@*", [echo("+", "eve!*@*")]),             # a nick with "!" is a mask
            ("SILENCE +*!*@a.example", []),                          # already there
            ("SILENCE", silence_list("alice", "alice", ["eve!*@*", "*!*@b.example", "*!*@a.example"])),
            ("SILENCE alice", silence_list("alice", "alice", ["eve!*@*", "*!*@b.example", "*!*@a.example"])),
            ("SILENCE bob", silence_list("alice", "bob", [])),
            ("SILENCE nobody", [reply(401, "alice", "nobody :No such nick")]),
            ("SILENCE -*!*@a.example", [echo("-", "*!*@a.example")]),
            ("SILENCE -*!*@a.example", []),                          # nothing to delete
            # A wider mask replaces the narrower ones; a narrower one is then covered.
            ("SILENCE +*!*@*", [echo("+", "*!*@*")]),
            ("SILENCE", silence_list("alice", "alice", ["*!*@*"])),
            ("SILENCE +x!*@*", []),
            ("SILENCE -*", [echo("-", "*!*@*")]),
            ("SILENCE", silence_list("alice", "alice", [])),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(alice, command), expected)
        # bob lists alice's entries too.
        self.run_lines(alice, "SILENCE +*!*@c.example")
        self.assertEqual(self.run_lines(bob, "SILENCE alice"), silence_list("bob", "alice", ["*!*@c.example"]))

    def test_sixteenth_entry_is_refused_even_when_it_would_replace(self):
        alice = self.client("alice")
        for i in range(15):
            self.run_lines(alice, "SILENCE +*!*@h%d.example" % i)
        self.assertEqual(self.run_lines(alice, "SILENCE +*!*@*"),
                         [reply(511, "alice", "*!*@* :Your silence list is full")])
        self.assertEqual(len(self.run_lines(alice, "SILENCE")), 16)

    def test_silenced_sender_is_not_heard(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.run_lines(alice, "SILENCE +bob!*@*")
        self.assertEqual(self.run_lines(bob, "PRIVMSG alice :hi", "NOTICE alice :hi", "INVITE alice #x"), [])
        self.quiet(alice)
        self.run_lines(alice, "SILENCE -bob!*@*")
        self.run_lines(bob, "PRIVMSG alice :hi")
        self.assertEqual(self.lines(alice), [prefix("bob") + " PRIVMSG alice :hi"])


class Away(ChannelTestCase):

    def test_away_replies_and_where_it_shows(self):
        alice, bob = self.client("alice"), self.client("bob")
        marked = reply(306, "alice", ":You have been marked as being away")
        unmarked = reply(305, "alice", ":You are no longer marked as being away")
        cases = (
            ("AWAY", []),                 # not away: nothing at all
            ("AWAY :gone", [marked]),
            ("AWAY :gone", []),           # the same text again
            ("AWAY :Gone", [marked]),     # another text
            ("AWAY :", [unmarked]),
            ("AWAY :x", [marked]),
            ("AWAY", [unmarked]),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(alice, command), expected)
        self.run_lines(alice, "AWAY :back at five")
        self.assertEqual(self.run_lines(bob, "PRIVMSG alice :hello"),
                         [reply(301, "bob", "alice :back at five")])
        self.assertEqual(self.run_lines(bob, "NOTICE alice :hello"), [])
        self.assertEqual(self.run_lines(bob, "WHO alice %nf"), [reply(354, "bob", "alice G "),
                                                               reply(315, "bob", "alice :End of /WHO list.")])

    def test_away_text_is_cut_to_awaylen(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.run_lines(alice, "AWAY :" + "x" * 300)
        self.assertEqual(self.run_lines(bob, "PRIVMSG alice :hi"), [reply(301, "bob", "alice :" + "x" * 160)])


if __name__ == "__main__":
    unittest.main()
