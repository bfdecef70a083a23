"""WHOIS of local users: the reply lines byte for byte, lists and wildcard
masks, the errors, which channels are listed to whom (secret channels, deaf
operators, hidden delayed-join members), hidden hosts and HeadInSand."""

import re
import unittest

from harness import SERVER_NAME
from test_mode import INI, ChannelTestCase, reply

REAL = "Protocol Tester"
DESC = "Protocol test server"


def user311(asker, nick, host="127.0.0.1"):
    return reply(311, asker, "%s ~tester %s * :%s" % (nick, host, REAL))


def server312(asker, nick, server=SERVER_NAME, desc=DESC):
    return reply(312, asker, "%s %s :%s" % (nick, server, desc))


def end(asker, names):
    return reply(318, asker, names + " :End of /WHOIS list.")


IDLE = re.compile(r"^:%s 317 (\S+) (\S+) (\d+) (\d+) :seconds idle, signon time$" % re.escape(SERVER_NAME))


class Whois(ChannelTestCase):
    INI = INI + "DelayedJoin=1\n"

    def without_idle(self, lines):
        """lines without their 317 lines (idle time and signon vary)."""
        return [l for l in lines if not IDLE.match(l)]

    def test_reply_lines_byte_for_byte(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#a", bob)
        self.channel("#b", alice, bob)
        self.run_lines(bob, "AWAY :out for lunch")
        got = self.run_lines(alice, "WHOIS bob")
        self.assertEqual(got[:5], [
            user311("alice", "bob"),
            reply(319, "alice", "bob :#b @#a"),
            server312("alice", "bob"),
            reply(301, "alice", "bob :out for lunch"),
            got[4]])
        match = IDLE.match(got[4])
        self.assertIsNotNone(match, got[4])
        self.assertEqual(match.group(1, 2), ("alice", "bob"))
        self.assertEqual(got[5:], [end("alice", "bob")])

    def test_names_errors_and_masks(self):
        alice = self.client("alice")
        for nick in ("xa", "xb", "ya", "za", "wa"):
            self.client(nick)
        cases = (
            ("WHOIS", [reply(461, "alice", "WHOIS :Not enough parameters")]),
            ("WHOIS :", [reply(461, "alice", "WHOIS :Not enough parameters")]),
            ("WHOIS nobody", [reply(401, "alice", "nobody :No such nick"), end("alice", "nobody")]),
            ("WHOIS xa,nobody", [user311("alice", "xa"), server312("alice", "xa"),
                                 reply(401, "alice", "nobody :No such nick"), end("alice", "xa,nobody")]),
            # A server's name is nobody's nick.
            ("WHOIS " + SERVER_NAME, [reply(401, "alice", SERVER_NAME + " :No such nick"), end("alice", SERVER_NAME)]),
            ("WHOIS nowhere.example.org nobody", [reply(402, "alice", "nowhere.example.org :No such server")]),
            # An unknown server, but the nick is known: asked of its server.
            ("WHOIS nowhere.example.org xa", [user311("alice", "xa"), server312("alice", "xa"), end("alice", "xa")]),
            ("WHOIS q*", [reply(401, "alice", "q* :No such nick"), end("alice", "q*")]),
            # Three masks are served; the fourth ends the list without a 401.
            ("WHOIS x*,y*,z*,w*", None),
            # The two-parameter form asked of this server.
            ("WHOIS %s xa" % SERVER_NAME, [user311("alice", "xa"), server312("alice", "xa"), end("alice", "xa")]),
            ("WHOIS xa xa", [user311("alice", "xa"), server312("alice", "xa"), end("alice", "xa")]),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                got = self.without_idle(self.run_lines(alice, command))
                if expected is None:
                    self.assertEqual([l.split(" ")[3] for l in got if " 311 " in l], ["xb", "xa", "ya", "za"])
                    self.assertNotIn(" 401 ", " ".join(got))
                    self.assertEqual(got[-1], end("alice", "x*,y*,z*,w*"))
                else:
                    self.assertEqual(got, expected)

    def test_invisible_user_is_answered_for_its_exact_nick_only(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.run_lines(bob, "MODE bob +i")
        self.assertEqual(self.without_idle(self.run_lines(alice, "WHOIS bob")),
                         [user311("alice", "bob"), server312("alice", "bob"), end("alice", "bob")])
        self.assertEqual(self.run_lines(alice, "WHOIS bo*"),
                         [reply(401, "alice", "bo* :No such nick"), end("alice", "bo*")])
        self.channel("#c", alice, bob)
        self.assertEqual(self.without_idle(self.run_lines(alice, "WHOIS bo*"))[0], user311("alice", "bob"))

    def test_channel_list_depends_on_the_asker(self):
        bob, carol, dave = self.client("bob"), self.client("carol"), self.client("dave")
        # dave operates #d (+D) and #s (+s); bob is a hidden delayed-join
        # member of #d and a voiced member of #s.
        self.channel("#d", dave)
        self.run_lines(dave, "MODE #d +D")
        self.channel("#s", dave)
        self.run_lines(dave, "MODE #s +s")
        self.run_lines(bob, "JOIN #d", "JOIN #s")
        self.run_lines(dave, "MODE #s +v bob")
        self.channel("#p", bob)
        cases = (
            (bob, "bob :@#p +#s <#d"),     # itself: everything
            (dave, "bob :@#p +#s <#d"),    # the operator of #d and member of #s
            (carol, "bob :@#p"),           # neither the hidden membership nor the secret channel
        )
        for asker, channels in cases:
            with self.subTest(asker=asker.nick):
                got = self.run_lines(asker, "WHOIS bob")
                self.assertEqual(got[1], reply(319, asker.nick, channels))
        # Deaf: "-" before the status.
        self.run_lines(bob, "MODE bob +d")
        self.assertEqual(self.run_lines(carol, "WHOIS bob")[1], reply(319, "carol", "bob :-@#p"))

    def test_channel_lines_are_split_below_512_bytes(self):
        alice, bob = self.client("alice"), self.client("bob")
        names = ["#" + ("%02d" % i) * 24 for i in range(10)]  # 49 bytes each
        for name in names:
            self.run_lines(bob, "JOIN " + name)
        got = [l for l in self.run_lines(alice, "WHOIS bob") if " 319 " in l]
        self.assertGreater(len(got), 1)
        self.assertTrue(all(len(l) <= 509 for l in got), [len(l) for l in got])
        listed = [c.lstrip("@") for l in got for c in l.split(" :", 1)[1].split(" ")]
        self.assertEqual(sorted(listed), sorted(names))


class HiddenHost(ChannelTestCase):
    INI = INI + "VHostStyle=3\nVhostAccountStr=cloaked.example.org\n"

    def test_actual_host_only_for_the_user_itself(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.run_lines(bob, "MODE bob +x")
        self.assertEqual(self.without_idle(self.run_lines(alice, "WHOIS bob")),
                         [user311("alice", "bob", "cloaked.example.org"), server312("alice", "bob"),
                          end("alice", "bob")])
        got = self.without_idle(self.run_lines(bob, "WHOIS bob"))
        self.assertIn(reply(338, "bob", "bob ~tester@127.0.0.1 127.0.0.1 :Actual user@host, Actual IP"), got)

    without_idle = Whois.without_idle


class HeadInSand(ChannelTestCase):
    INI = INI + "HeadInSand=1\nHeadInSandName=hidden.example.net\nHeadInSandDesc=Example network\n"

    def test_servers_are_hidden_from_others_but_not_from_oneself(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("&local", bob)
        self.run_lines(bob, "AWAY :away")
        got = self.run_lines(alice, "WHOIS bob")
        # No "&" channel, no away text and no idle time in the one-parameter form.
        self.assertEqual(got, [user311("alice", "bob"), server312("alice", "bob", "hidden.example.net", "Example network"),
                               end("alice", "bob")])
        got = self.run_lines(alice, "WHOIS bob bob")
        self.assertEqual(got[1:4], [reply(319, "alice", "bob :@&local"),
                                    server312("alice", "bob", "hidden.example.net", "Example network"),
                                    reply(301, "alice", "bob :away")])
        self.assertTrue(IDLE.match(got[4]), got)
        got = self.run_lines(bob, "WHOIS bob")
        self.assertEqual(got[1:4], [reply(319, "bob", "bob :@&local"), server312("bob", "bob"),
                                    reply(301, "bob", "bob :away")])


if __name__ == "__main__":
    unittest.main()
