"""MODE: channel modes and membership status set, shown and enforced, ban
lists, refusals, and a user's own modes. Several registered clients on one
server; every line checked exactly.

ChannelTestCase and its helpers are shared by the TOPIC and KICK tests."""

import itertools
import re
import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase

# Lines are processed at once (no pacing), so a test's commands are not held
# back by the flood clock.
INI = DEFAULT_INI + "Penalty=0\n"

_tokens = itertools.count(1)


def reply(numeric, nick, text):
    return ":%s %s %s %s" % (SERVER_NAME, numeric, nick, text)


def prefix(nick):
    """The full-name prefix of a client of these tests."""
    return ":%s!~tester@127.0.0.1" % nick


class ChannelTestCase(DaemonTestCase):
    """A started daemon and registered clients, with a way to read exactly
    what a client received up to a point."""

    INI = INI

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(ini=self.INI)

    def client(self, nick):
        """A registered client whose welcome lines have been read (kept in
        its welcome attribute)."""
        c = self.connect(self.daemon)
        c.nick = nick
        c.welcome = c.register(nick) + self.lines(c)
        return c

    def lines(self, c):
        """Everything c received until now: a PING is answered after every
        line sent before it, so the lines before its PONG are all of them."""
        token = "sync%d" % next(_tokens)
        c.send("PING :" + token)
        got = []
        while True:
            line = c.readline()
            if line is None:
                raise AssertionError("connection closed; got %r" % got)
            if line == ":%s PONG %s :%s" % (SERVER_NAME, SERVER_NAME, token):
                return got
            got.append(line)

    def run_lines(self, c, *commands):
        """Sends the commands and returns what c received for them."""
        c.send(*commands)
        return self.lines(c)

    def quiet(self, *clients):
        """None of the clients received anything."""
        for c in clients:
            self.assertEqual(self.lines(c), [], c.nick)

    def channel(self, name, *clients):
        """The clients join name in order (the first creates it and holds
        +o); afterwards nobody has unread lines."""
        for c in clients:
            c.send("JOIN " + name)
            self.lines(c)
        for c in clients:
            self.lines(c)

    def creation_ts(self, c, name):
        got = self.run_lines(c, "MODE " + name)
        match = re.fullmatch(re.escape(reply(329, c.nick, name + " ")) + r"(\d+)", got[-1])
        self.assertIsNotNone(match, got)
        return match.group(1)


class ChannelModes(ChannelTestCase):

    def test_mode_line_depends_on_who_asks(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, carol)
        self.assertEqual(self.run_lines(alice, "MODE #c +skl k1 5"), [prefix("alice") + " MODE #c +skl k1 5"])
        self.assertEqual(self.lines(carol), [prefix("alice") + " MODE #c +skl k1 5"])
        ts = self.creation_ts(alice, "#c")
        for who, shown in ((bob, "+nstkl"), (carol, "+nstkl * 5"), (alice, "+nstkl k1 5")):
            with self.subTest(who=who.nick):
                self.assertEqual(self.run_lines(who, "MODE #c"),
                                 [reply(324, who.nick, "#c " + shown), reply(329, who.nick, "#c " + ts)])
        # No modes at all.
        self.channel("#e", bob)
        self.run_lines(bob, "MODE #e -nt")
        self.assertEqual(self.run_lines(bob, "MODE #e")[0], reply(324, "bob", "#e +"))

    def test_each_mode_is_set_shown_to_members_and_cleared(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#c", alice, bob)
        self.run_lines(alice, "MODE #c -nt")
        self.lines(bob)
        cases = (
            ("+i", "+i", "-i", "-i", "+i"),
            ("+m", "+m", "-m", "-m", "+m"),
            ("+n", "+n", "-n", "-n", "+n"),
            ("+p", "+p", "-p", "-p", "+p"),
            ("+s", "+s", "-s", "-s", "+s"),
            ("+t", "+t", "-t", "-t", "+t"),
            ("+r", "+r", "-r", "-r", "+r"),
            ("+k secret", "+k secret", "-k secret", "-k secret", "+k secret"),
            ("+l 7", "+l 7", "-l", "-l", "+l 7"),
            ("+o bob", "+o bob", "-o bob", "-o bob", None),
            ("+v bob", "+v bob", "-v bob", "-v bob", None),
        )
        for setting, echo, clearing, cleared, shown in cases:
            with self.subTest(mode=setting):
                self.assertEqual(self.run_lines(alice, "MODE #c " + setting),
                                 [prefix("alice") + " MODE #c " + echo])
                self.assertEqual(self.lines(bob), [prefix("alice") + " MODE #c " + echo])
                if shown:
                    self.assertEqual(self.run_lines(alice, "MODE #c")[0], reply(324, "alice", "#c " + shown))
                self.assertEqual(self.run_lines(alice, "MODE #c " + clearing),
                                 [prefix("alice") + " MODE #c " + cleared])
                self.assertEqual(self.lines(bob), [prefix("alice") + " MODE #c " + cleared])
                self.assertEqual(self.run_lines(alice, "MODE #c")[0], reply(324, "alice", "#c +"))

    def test_a_batch_is_one_line_and_applies_what_it_can(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#c", alice, bob)
        expected = prefix("alice") + " MODE #c -t+imovlk bob bob 10 key"
        self.assertEqual(self.run_lines(alice, "MODE #c +im-t+ovlk bob bob 10 key"), [expected])
        self.assertEqual(self.lines(bob), [expected])
        self.assertEqual(self.run_lines(alice, "MODE #c")[0], reply(324, "alice", "#c +imnkl key 10"))
        # A refused letter does not stop the others; p and s replace each other.
        self.assertEqual(self.run_lines(alice, "MODE #c +pzs"),
                         [reply(472, "alice", "z :is unknown mode char to me"), prefix("alice") + " MODE #c +s"])
        self.assertEqual(self.run_lines(alice, "MODE #c +p"), [prefix("alice") + " MODE #c -s+p"])
        # Setting what is set already sends nothing.
        self.assertEqual(self.run_lines(alice, "MODE #c +imo bob"), [])

    def test_letters_switched_off_by_the_settings_are_unknown(self):
        alice = self.client("alice")
        self.channel("#c", alice)
        for letter in "cCNuDhz":
            with self.subTest(letter=letter):
                self.assertEqual(self.run_lines(alice, "MODE #c +%s alice" % letter),
                                 [reply(472, "alice", letter + " :is unknown mode char to me")])

    def test_ban_list(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        self.assertEqual(self.run_lines(carol, "MODE #c +b"), [reply(368, "carol", "#c :End of channel ban list")])
        self.assertEqual(self.run_lines(alice, "MODE #c +bb *!*@bad.example bob!*@*"),
                         [prefix("alice") + " MODE #c +bb *!*@bad.example bob!*@*"])
        self.assertEqual(self.lines(bob), [prefix("alice") + " MODE #c +bb *!*@bad.example bob!*@*"])
        got = self.run_lines(carol, "MODE #c +b")  # anyone may list
        self.assertEqual(len(got), 3, got)
        for line, mask in zip(got, ("bob!*@*", "*!*@bad.example")):  # newest first
            self.assertRegex(line, "^" + re.escape(reply(367, "carol", "#c %s alice " % mask)) + r"\d+$")
        self.assertEqual(got[2], reply(368, "carol", "#c :End of channel ban list"))
        # "b" alone lists them too (clients fetch the list so on join), to
        # an operator, a member and an outsider alike.
        for who in (alice, bob, carol):
            nick = {alice: "alice", bob: "bob", carol: "carol"}[who]
            with self.subTest(query="MODE #c b", nick=nick):
                got = self.run_lines(who, "MODE #c b")
                self.assertEqual(len(got), 3, got)
                self.assertRegex(got[0], "^" + re.escape(reply(367, nick, "#c bob!*@* alice ")) + r"\d+$")
                self.assertEqual(got[2], reply(368, nick, "#c :End of channel ban list"))
        # Setting a ban needs standing: a plain member gets 482, others 442.
        self.assertEqual(self.run_lines(bob, "MODE #c +b *!*@x"), [reply(482, "bob", "#c :You're not channel operator")])
        self.assertEqual(self.run_lines(carol, "MODE #c +b *!*@x"),
                         [reply(442, "carol", "#c :You're not on that channel")])
        self.assertEqual(self.run_lines(alice, "MODE #c -b bob!*@*"), [prefix("alice") + " MODE #c -b bob!*@*"])
        self.assertEqual(len(self.run_lines(alice, "MODE #c +b")), 2)
        self.assertEqual(self.run_lines(alice, "MODE #c -b *!*@bad.example"),
                         [prefix("alice") + " MODE #c -b *!*@bad.example"])
        self.assertEqual(len(self.lines(bob)), 2)  # the two removals
        self.assertEqual(self.run_lines(bob, "MODE #c b"), [reply(368, "bob", "#c :End of channel ban list")])

    def test_refusals(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        cases = (
            (bob, "MODE #c +m", reply(482, "bob", "#c :You're not channel operator")),
            (bob, "MODE #c +o bob", reply(482, "bob", "#c :You're not channel operator")),
            (carol, "MODE #c +m", reply(442, "carol", "#c :You're not on that channel")),
            (carol, "MODE #none", reply(403, "carol", "#none :No such channel")),
            (carol, "MODE", reply(461, "carol", "MODE :Not enough parameters")),
            (alice, "MODE #c +o nobody", reply(401, "alice", "nobody :No such nick")),
            (alice, "MODE #c +o carol", reply(441, "alice", "carol #c :They aren't on that channel")),
        )
        for who, line, expected in cases:
            with self.subTest(line=line, who=who.nick):
                self.assertEqual(self.run_lines(who, line), [expected])
        self.quiet(alice, bob)
        self.assertEqual(self.run_lines(alice, "MODE #c"), [reply(324, "alice", "#c +nt"),
                                                            reply(329, "alice", "#c " + self.creation_ts(bob, "#c"))])


class ModesWithSettings(ChannelTestCase):
    """Letters that settings switch on or off."""

    INI = INI + "HalfOp=1\nQnetModes=1\nDelayedJoin=1\nu21011features=0\n"

    def test_switched_on_letters_and_half_operators(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.assertIn(" PREFIX=(ohv)@%+ ", " ".join(alice.welcome))
        self.channel("#c", alice, bob, carol)
        self.assertEqual(self.run_lines(alice, "MODE #c +cCNuD"), [prefix("alice") + " MODE #c +cCNuD"])
        self.assertEqual(self.run_lines(alice, "MODE #c")[0], reply(324, "alice", "#c +cCNuDnt"))
        self.assertEqual(self.run_lines(alice, "MODE #c +r"), [reply(472, "alice", "r :is unknown mode char to me")])
        self.assertEqual(self.run_lines(alice, "MODE #c +h bob"), [prefix("alice") + " MODE #c +h bob"])
        self.assertEqual(self.lines(carol), [prefix("alice") + " MODE #c +cCNuD", prefix("alice") + " MODE #c +h bob"])
        # A half-operator changes modes and voices, but gives no +o or +h.
        self.lines(bob)
        self.assertEqual(self.run_lines(bob, "MODE #c +mv carol"), [prefix("bob") + " MODE #c +mv carol"])
        self.assertEqual(self.run_lines(bob, "MODE #c +o carol"), [reply(482, "bob", "#c :You're not channel operator")])
        self.assertEqual(self.run_lines(bob, "MODE #c +h carol"), [reply(482, "bob", "#c :You're not channel operator")])
        self.assertEqual(self.run_lines(bob, "MODE #c"), [reply(324, "bob", "#c +cCNuDmnt"),
                                                          reply(329, "bob", "#c " + self.creation_ts(alice, "#c"))])
        self.assertEqual(self.lines(carol), [prefix("bob") + " MODE #c +mv carol"])


class ModesAtWork(ChannelTestCase):
    """What the modes do to JOIN and to messages."""

    def test_key_limit_invite_and_ban_keep_users_out(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice)
        cases = (
            ("+k sesame", "-k sesame", "JOIN #c", "JOIN #c sesame", "475 bob #c :Cannot join channel (+k)"),
            ("+l 1", "-l", "JOIN #c", None, "471 bob #c :Cannot join channel (+l)"),
            ("+i", "-i", "JOIN #c", None, "473 bob #c :Cannot join channel (+i)"),
            ("+b bob!*@*", "-b bob!*@*", "JOIN #c", None, "474 bob #c :Cannot join channel (+b)"),
        )
        for setting, clearing, join, passing, refusal in cases:
            with self.subTest(mode=setting):
                self.run_lines(alice, "MODE #c " + setting)
                self.assertEqual(self.run_lines(bob, join), [":%s %s" % (SERVER_NAME, refusal)])
                self.quiet(alice)
                if passing:
                    self.assertEqual(self.run_lines(bob, passing)[0], prefix("bob") + " JOIN :#c")
                    self.run_lines(bob, "PART #c")
                self.run_lines(alice, "MODE #c " + clearing)
                self.assertEqual(self.run_lines(bob, "JOIN #c")[0], prefix("bob") + " JOIN :#c")
                self.run_lines(bob, "PART #c")
                self.lines(alice)
        # The limit counts members: with room for two, the third is refused.
        self.run_lines(alice, "MODE #c +l 2")
        self.run_lines(bob, "JOIN #c")
        self.assertEqual(self.run_lines(carol, "JOIN #c"), [reply(471, "carol", "#c :Cannot join channel (+l)")])

    def test_moderated_and_no_outside_messages(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        refused = "#c :Cannot send to channel"
        # +n (the default): outsiders are refused, members are not.
        self.assertEqual(self.run_lines(carol, "PRIVMSG #c :hi"), [reply(404, "carol", refused)])
        self.run_lines(alice, "MODE #c -n")
        self.lines(bob)
        self.run_lines(carol, "PRIVMSG #c :from outside")
        self.assertEqual(self.lines(bob), [prefix("carol") + " PRIVMSG #c :from outside"])
        # +m: only +o and +v speak.
        self.run_lines(alice, "MODE #c +m")
        self.lines(bob)
        self.assertEqual(self.run_lines(bob, "PRIVMSG #c :hi"), [reply(404, "bob", refused)])
        self.assertEqual(self.run_lines(carol, "PRIVMSG #c :hi"), [reply(404, "carol", refused)])
        self.quiet(alice)
        self.run_lines(alice, "MODE #c +v bob")
        self.lines(bob)
        self.run_lines(bob, "PRIVMSG #c :voiced")
        self.assertEqual(self.lines(alice), [prefix("bob") + " PRIVMSG #c :voiced"])


class UserModes(ChannelTestCase):

    def test_own_modes_set_and_shown_others_refused(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.assertEqual(self.run_lines(alice, "MODE alice"), [reply(221, "alice", "+")])
        self.assertEqual(self.run_lines(alice, "MODE alice +iw"), [prefix("alice") + " MODE alice :+iw"])
        self.assertEqual(self.run_lines(alice, "MODE alice"), [reply(221, "alice", "+iw")])
        self.assertEqual(self.run_lines(alice, "MODE alice -w"), [prefix("alice") + " MODE alice :-w"])
        for line in ("MODE bob", "MODE bob +i"):
            with self.subTest(line=line):
                self.assertEqual(self.run_lines(alice, line),
                                 [reply(502, "alice", ":Cant change mode for other users")])
        self.assertEqual(self.run_lines(alice, "MODE nobody"), [reply(401, "alice", "nobody :No such nick")])
        self.assertEqual(self.run_lines(bob, "MODE bob"), [reply(221, "bob", "+")])



class HiddenHostOfTheSuffix(ChannelTestCase):

    # VhostAccountStr at its default, ".users.example.net".
    INI = INI + "VHostStyle=3\n"

    def test_the_host_of_style_3_never_starts_with_a_dot(self):
        alice = self.client("alice")
        self.assertEqual(self.run_lines(alice, "MODE alice +x"),
                         [reply(396, "alice", "users.example.net :is now your hidden host"),
                          ":alice!~tester@users.example.net MODE alice :+x"])

if __name__ == "__main__":
    unittest.main()
