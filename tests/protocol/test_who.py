"""WHO over masks and channels: the classic 352 line and the extended 354
form, the match flags, invisible users, secret channels, hidden hosts,
HeadInSand, one listing per user and the reply limit."""

import unittest

from harness import DEFAULT_CONF, SERVER_NAME
from test_mode import INI, ChannelTestCase, reply

REAL = "Protocol Tester"


def who352(asker, channel, nick, flags, host="127.0.0.1", server=SERVER_NAME, hops="0"):
    return reply(352, asker, "%s ~tester %s %s %s %s :%s %s" % (channel, host, server, nick, flags, hops, REAL))


def end(asker, masks):
    return reply(315, asker, masks + " :End of /WHO list.")


def nicks(lines):
    """The nick column of every 352 line, in order, and the last line."""
    return [l.split(" ")[7] for l in lines if " 352 " in l], lines[-1]


class Who(ChannelTestCase):

    def test_classic_lines_of_a_channel_byte_for_byte(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#c", alice, bob)
        self.run_lines(bob, "AWAY :lunch")
        # Members newest first; "G" for the away user, "@" for the creator.
        self.assertEqual(self.run_lines(alice, "WHO #c"), [
            who352("alice", "#c", "bob", "G"),
            who352("alice", "#c", "alice", "H@"),
            end("alice", "#c")])
        # A user mask shows the user's first public channel; no channel: "*".
        self.channel("#s", alice)
        self.run_lines(alice, "MODE #s +s")
        dave = self.client("dave")
        self.assertEqual(self.run_lines(dave, "WHO dave"), [who352("dave", "*", "dave", "H"), end("dave", "dave")])
        self.assertEqual(self.run_lines(dave, "WHO alice"), [who352("dave", "#c", "alice", "H@"), end("dave", "alice")])

    def test_visibility_of_invisible_users_and_secret_channels(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.run_lines(bob, "MODE bob +i")
        self.channel("#pub", alice, bob)
        self.channel("#sec", alice, bob)
        self.run_lines(alice, "MODE #sec +s")
        self.channel("#priv", alice)
        self.run_lines(alice, "MODE #priv +p")
        cases = (
            # asker, command, nicks listed, 315 mask
            (alice, "WHO #pub", ["bob", "alice"], "#pub"),
            (carol, "WHO #pub", ["alice"], "#pub"),   # not on it: no +i member
            (carol, "WHO #sec", [], "#sec"),          # secret: nothing
            (carol, "WHO #priv", [], "#priv"),
            (carol, "WHO #sec x", [], "#sec"),        # X is for operators only
            (carol, "WHO bob", ["bob"], "bob"),       # the exact nick always
            (carol, "WHO b*", [], "b*"),
            (alice, "WHO b*", ["bob"], "b*"),         # shares a channel
            (carol, "WHO a*,al*", ["alice"], "a*,al*"),  # once per WHO
            (carol, "WHO", ["carol", "alice"], "*"),
            (carol, "WHO 0", ["carol", "alice"], "*"),
            (carol, "WHO nobody", [], "nobody"),
            (carol, "WHO * o", [], "*"),              # nobody is seen as operator
        )
        for asker, command, listed, masks in cases:
            with self.subTest(command=command, asker=asker.nick):
                got, last = nicks(self.run_lines(asker, command))
                self.assertEqual(sorted(got), sorted(listed))
                self.assertEqual(last, end(asker.nick, masks))

    def test_a_mask_after_another_examines_every_user_again(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.run_lines(bob, "MODE bob +i")
        self.channel("#c", alice, carol)
        self.channel("#pub", bob)
        self.channel("#shared", bob, carol)
        # A user mask that lists only alice, then a channel: its members are
        # listed too, alice not a second time.
        got, last = nicks(self.run_lines(carol, "WHO alice,#c"))
        self.assertEqual(got, ["alice", "carol"])
        self.assertEqual(last, end("carol", "alice,#c"))
        # bob (+i) is passed over in #pub, which carol is not on, and still
        # listed in #shared, which she shares with him.
        got, last = nicks(self.run_lines(carol, "WHO #pub,#shared"))
        self.assertEqual(got, ["carol", "bob"])
        self.assertEqual(self.run_lines(carol, "WHO #pub,#shared")[1], who352("carol", "#shared", "bob", "H@"))

    def test_match_flags_choose_the_fields(self):
        alice = self.client("alice")
        bob = self.connect(self.daemon)
        bob.nick = "bob"
        bob.register("bob", user="robert", realname="Bobby Tables")
        self.lines(bob)
        bobline = reply(352, "alice", "* ~robert 127.0.0.1 %s bob H :0 Bobby Tables" % SERVER_NAME)
        cases = (
            ("WHO bob n", [bobline]),
            ("WHO ~rob* u", [bobline]),
            ("WHO ~rob* n", []),
            ("WHO *tables r", [bobline]),
            ("WHO *tables", [bobline]),       # N U H R by default
            ("WHO 127.0.0.* i", [bobline]),
            ("WHO 127.0.0.0/24 i", [bobline]),
            ("WHO 10.0.0.0/8 i", []),
            ("WHO %s s" % SERVER_NAME, [bobline]),
            ("WHO %s" % SERVER_NAME, []),     # S is not among the defaults
        )
        for command, expected in cases:
            with self.subTest(command=command):
                got = [l for l in self.run_lines(alice, command) if "alice" not in l.split(" ")[7:8]]
                self.assertEqual(got, expected + [end("alice", command.split(" ")[1])])

    def test_extended_fields_and_query_type(self):
        alice = self.client("alice")
        bob = self.client("bob")
        self.channel("#c", bob)
        cases = (
            ("WHO bob %nuhs", "~tester 127.0.0.1 %s bob " % SERVER_NAME),   # ends in a blank
            ("WHO bob n%tnr,123", "123 bob :" + REAL),
            ("WHO bob %tn,12x", "12 bob "),
            ("WHO bob %tn,abc", "0 bob "),
            ("WHO bob %tn", "0 bob "),
            ("WHO bob %cfdlai", "#c 127.0.0.1 H@ 0 0 0 "),
            ("WHO bob %tcuihsnfdlar,7", "7 #c ~tester 127.0.0.1 127.0.0.1 %s bob H@ 0 0 0 :%s" % (SERVER_NAME, REAL)),
        )
        for command, columns in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(alice, command),
                                 [reply(354, "alice", columns), end("alice", "bob")])



# No limit of connections per address: the limit tests need a crowd.
CROWD_CONF = DEFAULT_CONF.replace("I:*@*:50:", "I:*@*::")


class Limits(ChannelTestCase):
    TIME_LIMIT = 60

    def setUp(self):
        super(ChannelTestCase, self).setUp()
        self.daemon = self.start_daemon(conf=CROWD_CONF, ini=self.INI)

    def test_limit_then_315_then_416(self):
        alice = self.client("alice")
        # %tnuhsfdlarci: twelve fields, limit 2048 div 16 = 128.
        crowd = self.crowd(140)
        got = self.run_lines(alice, "WHO * %tnuhsfdlarci")
        self.assertEqual(len([l for l in got if " 354 " in l]), 129)
        self.assertEqual(got[-2:], [end("alice", "*"),
                                    reply(416, "alice", "WHO :Too many lines in the output, restrict your query")])
        # A channel is listed whole, whatever its size.
        for c in crowd[:130]:
            c.send("JOIN #big")
        for c in crowd[:130]:
            self.lines(c)
        self.run_lines(alice, "JOIN #big")
        got = self.run_lines(alice, "WHO #big %n")
        self.assertEqual(len(got), 132)
        self.assertEqual(got[-1], end("alice", "#big"))

    def test_classic_limit_is_200(self):
        alice = self.client("alice")
        self.crowd(205)
        got = self.run_lines(alice, "WHO")
        self.assertEqual(len([l for l in got if " 352 " in l]), 201)
        self.assertEqual(got[-2:], [end("alice", "*"),
                                    reply(416, "alice", "WHO :Too many lines in the output, restrict your query")])

    def crowd(self, n):
        """n more registered clients, registered all at once."""
        clients = []
        for i in range(n):
            c = self.connect(self.daemon, accepted=False)
            c.nick = "u%d" % i
            c.send("NICK " + c.nick, "USER tester 0 * :" + REAL)
            clients.append(c)
        for c in clients:
            while True:
                line = c.readline()
                self.assertIsNotNone(line)
                if line.startswith("PING :"):
                    c.send("PONG :" + line[len("PING :"):])
                elif line.split(" ")[1:2] in (["376"], ["422"]):
                    break
        return clients


HIDDEN_INI = INI + "VHostStyle=3\nVhostAccountStr=cloaked.example.org\n"


class HiddenHosts(ChannelTestCase):
    INI = HIDDEN_INI

    def test_hidden_host_shows_its_cloak_and_keeps_its_address(self):
        carol = self.client("carol")
        bob = self.connect(self.daemon, host="::1")
        bob.nick = "bob"
        bob.register("bob")
        self.lines(bob)
        self.run_lines(bob, "MODE bob +x")
        cases = (
            # asker, command, expected lines before 315
            (carol, "WHO bob %nhif", ["127.0.0.1 cloaked.example.org bob Hx "]),
            (bob, "WHO bob %nhif", ["0::1 cloaked.example.org bob Hx "]),
            (carol, "WHO *:1 i%n", []),        # no match on a hidden address
            (bob, "WHO *:1 i%n", ["bob "]),
            (carol, "WHO cloaked.* h%n", ["bob "]),
            (carol, "WHO *1 h%n", ["carol "]),  # bob's real host is for operators
        )
        for asker, command, columns in cases:
            with self.subTest(command=command, asker=asker.nick):
                self.assertEqual(self.run_lines(asker, command),
                                 [reply(354, asker.nick, c) for c in columns] +
                                 [end(asker.nick, command.split(" ")[1])])


class DelayedJoin(ChannelTestCase):
    """A hidden (delayed-join) membership shows only to the member itself,
    to operators and to the channel's operators."""
    INI = INI + "DelayedJoin=1\n"

    def setUp(self):
        super(ChannelTestCase, self).setUp()
        self.daemon = self.start_daemon(conf=DEFAULT_CONF + "O:*@*:opersecret:admin::1\n", ini=self.INI)

    def test_hidden_member_in_the_channel_and_the_user_forms(self):
        dave, carol, bob, admin = (self.client(n) for n in ("dave", "carol", "bob", "admin"))
        self.assertIn(" 381 ", " ".join(self.run_lines(admin, "OPER admin opersecret")))
        # dave operates #d (+D); carol joins before +D, bob after: hidden.
        self.channel("#d", dave, carol)
        self.run_lines(dave, "MODE #d +D")
        self.lines(carol)
        self.channel("#pub", bob)
        self.run_lines(bob, "MODE bob +i", "JOIN #d")
        cases = (
            # asker, command, 352/354 lines (nick and channel columns)
            (carol, "WHO #d %cn", ["#d carol ", "#d dave "]),
            (carol, "WHO #d", None),                 # classic form: the same members
            (dave, "WHO #d %cn", ["#d bob ", "#d carol ", "#d dave "]),
            (bob, "WHO #d %cn", ["#d bob ", "#d carol ", "#d dave "]),
            (admin, "WHO #d x%cn", ["#d bob ", "#d carol ", "#d dave "]),  # not on #d, bob +i
            # The user form: bob's first channel that the asker may see.
            (carol, "WHO bob %cn", ["#pub bob "]),
            (dave, "WHO bob %cn", ["#d bob "]),
            (bob, "WHO bob %cn", ["#d bob "]),
            (admin, "WHO bob %cn", ["#d bob "]),
            (carol, "WHO bob", None),
            # +i bob shares no channel carol may see.
            (carol, "WHO b* %cn", []),
            (dave, "WHO b* %cn", ["#d bob "]),
        )
        for asker, command, columns in cases:
            with self.subTest(command=command, asker=asker.nick):
                got = self.run_lines(asker, command)
                self.assertEqual(got[-1], end(asker.nick, command.split(" ")[1]))
                if columns is not None:
                    self.assertEqual(got[:-1], [reply(354, asker.nick, c) for c in columns])
                elif command == "WHO #d":
                    self.assertEqual(nicks(got)[0], ["carol", "dave"])
                else:
                    self.assertEqual(got[:-1], [who352("carol", "#pub", "bob", "H@")])
        # Once bob speaks, everybody sees him on #d.
        self.run_lines(bob, "PRIVMSG #d :hello")
        self.lines(carol)
        self.assertEqual(self.run_lines(carol, "WHO bob %cn")[0], reply(354, "carol", "#d bob "))
        self.assertEqual(nicks(self.run_lines(carol, "WHO #d"))[0], ["bob", "carol", "dave"])


class HeadInSand(ChannelTestCase):
    INI = INI + "HeadInSand=1\nHeadInSandName=hidden.example.net\n"

    def test_other_users_seem_far_away(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.assertEqual(self.run_lines(alice, "WHO bob %nsdl"),
                         [reply(354, "alice", "hidden.example.net bob 3 0 "), end("alice", "bob")])
        self.assertEqual(self.run_lines(bob, "WHO bob %nsdl")[0], reply(354, "bob", "%s bob 0 0 " % SERVER_NAME))
        # The server is not a match field for who may not see it.
        self.assertEqual(self.run_lines(alice, "WHO %s s" % SERVER_NAME), [end("alice", SERVER_NAME)])


if __name__ == "__main__":
    unittest.main()
