"""NAMES as clients see it: named channels, missing ones, every channel at
once with the users in none, secret channels and invisible users (once
MODE is there), and the server form's refusals."""

import unittest

from test_join import ChannelTestCase, reply


def end(nick, name):
    return reply("366", nick, "%s :End of /NAMES list." % name)


class Names(ChannelTestCase):

    def test_named_channels_and_missing_ones(self):
        alice = self.login("alice")
        bob = self.login("bob")
        self.joined(alice, "alice", "#a")
        self.joined(bob, "bob", "#a")
        bob.send("NAMES")
        bob.expect(end("bob", "*"))
        bob.send("NAMES #A,,#nonexistent")
        bob.expect(reply("353", "bob", "= #a :bob @alice"))
        bob.expect(end("bob", "#a"))
        bob.expect(end("bob", "#nonexistent"))
        bob.expect_silence(0.3)

    def test_every_channel_then_the_users_in_none(self):
        alice = self.login("alice")
        bob = self.login("bob")
        carol = self.login("carol")
        self.joined(alice, "alice", "#a")
        self.joined(bob, "bob", "#a")
        alice.expect(":bob!~tester@127.0.0.1 JOIN :#a")
        self.joined(alice, "alice", "#b")
        carol.send("NAMES 0")
        # Newest channel first, then carol, who is in none.
        carol.expect(reply("353", "carol", "= #b :@alice"))
        carol.expect(reply("353", "carol", "= #a :bob @alice"))
        carol.expect(reply("353", "carol", "= * :carol"))
        carol.expect(end("carol", "*"))
        # Nothing is left marked: a second listing is the same.
        carol.send("NAMES 0")
        for line in (reply("353", "carol", "= #b :@alice"), reply("353", "carol", "= #a :bob @alice"),
                     reply("353", "carol", "= * :carol"), end("carol", "*")):
            carol.expect(line)

    def test_secret_channels_and_invisible_users(self):
        alice = self.login("alice")
        bob = self.login("bob")
        carol = self.login("carol")
        self.joined(alice, "alice", "#s")
        self.require_command(alice, "alice", "MODE #s +s")
        self.joined(bob, "bob", "#open")
        self.require_command(bob, "bob", "MODE bob +i")

        carol.send("NAMES #s,#open")
        carol.expect(end("carol", "#s"))
        carol.expect(reply("353", "carol", "= #open :"))
        carol.expect(end("carol", "#open"))
        alice.send("NAMES #s")
        alice.expect(reply("353", "alice", "@ #s :@alice"))
        alice.expect(end("alice", "#s"))
        # alice is only in a secret channel: listed under "*"; bob never.
        carol.send("NAMES 0")
        carol.expect(reply("353", "carol", "= #open :"))
        carol.expect(reply("353", "carol", "= * :carol alice"))
        carol.expect(end("carol", "*"))

    def test_server_form(self):
        alice = self.login("alice")
        self.joined(alice, "alice", "#a")
        alice.send("NAMES #a irc.test.example")
        alice.expect(reply("481", "alice", ":Permission Denied: Insufficient privileges"))
        alice.send("NAMES -D #a irc.test.example")
        alice.expect(reply("481", "alice", ":Permission Denied: Insufficient privileges"))
        # An option alone lists as usual; "-D" shows no hidden member here.
        alice.send("NAMES -D2 #a", "names -d #a")
        alice.expect(reply("353", "alice", "= #a :@alice"))
        alice.expect(end("alice", "#a"))
        alice.expect(reply("355", "alice", "= #a :"))
        alice.expect(end("alice", "#a"))


if __name__ == "__main__":
    unittest.main()
