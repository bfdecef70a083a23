"""G-lines and bad channels: GLINE with its privileges, limits and replies,
entries applied to connected users, registrations, new connections and
joins, their expiry, and their travel through a network of three daemons
(changes, the burst to a new link, requests for one server, expiry on every
server)."""

import re
import unittest

from harness import SERVER_NAME, DaemonTestCase, wait_until
from network import NETWORK_INI, Network, ScriptedPeer, peer_conf, wait_reply
from test_mode import prefix, reply
from test_oper import OperTestCase, notice

SNO_GLINE = 512


def closing(nick, user, reason, server=SERVER_NAME):
    return "ERROR :Closing Link: %s[%s@127.0.0.1] by %s (%s)" % (nick, user, server, reason)


def until_closed(c):
    """Every line up to the server's close, answering the registration PING."""
    lines = []
    while True:
        line = c.readline()
        if line is None:
            return lines
        if line.startswith("PING :"):
            c.send("PONG :" + line[6:])
        lines.append(line)


class GlineTestCase(OperTestCase):

    INI = OperTestCase.INI + "OperGline=2\n"

    def gwatcher(self):
        w = self.client("gwatch")
        self.run_lines(w, "MODE gwatch +s %d" % SNO_GLINE)
        return w

    def user(self, nick, user="tester"):
        c = self.connect(self.daemon)
        c.nick = nick
        c.register(nick, user=user)
        self.lines(c)
        return c

    def refused_at_registration(self, nick, user):
        c = self.connect(self.daemon)
        c.send("NICK " + nick, "USER %s 0 * :x" % user)
        return until_closed(c)


class Gline(GlineTestCase):

    def test_privileges_limits_and_parameters(self):
        plain = self.client("plain")
        locop = self.oper("locop", "locop", "l0cal-pw")
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.lines(locop)  # the notice of globop's OPER
        denied = ":Permission Denied: Insufficient privileges"
        cases = (
            (plain, "GLINE +~x@* 60 :r", reply(481, "plain", denied)),
            (plain, "GLINE ~x@*", reply(481, "plain", denied)),
            (locop, "GLINE", reply(461, "locop", "GLINE :Not enough parameters")),
            (locop, "GLINE +~x@* 60", reply(461, "locop", "GLINE :Not enough parameters")),
            (locop, "GLINE +~x@* * 60 :r", reply(481, "locop", denied)),
            (locop, "GLINE +~x@* nowhere.example 60 :r", reply(402, "locop", "nowhere.example :No such server")),
            (locop, "GLINE !+~x@* 86401 :r", reply(515, "locop", "86401 :Bad expire time")),
            (globop, "GLINE +~x@* 0 :r", reply(515, "globop", "0 :Bad expire time")),
            (globop, "GLINE +~x@* -5 :r", reply(515, "globop", "-5 :Bad expire time")),
            (globop, "GLINE +~x@* * 86401 :r", reply(515, "globop", "86401 :Bad expire time")),
        )
        for who, line, expected in cases:
            with self.subTest(line=line, who=who.nick):
                self.assertEqual(self.run_lines(who, line), [expected])
        self.assertEqual(self.run_lines(globop, "GLINE *"), [reply(281, "globop", ":End of G-line List")])
        # A global operator may force a longer one.
        self.run_lines(globop, "GLINE !+~x@* 172800 :two days")
        got = self.run_lines(globop, "GLINE *")
        self.assertEqual(len(got), 2)
        self.assertRegex(got[0], re.escape(reply(247, "globop", "G ~x@* ")) + r"\d+ \+ol :two days$")

    def test_an_entry_ends_matching_users_and_refuses_their_registration(self):
        w = self.gwatcher()
        globop = self.oper("globop", "globop", "g1obal-pw")
        victim = self.user("victim", user="victim")
        bystander = self.user("bystander")
        globop.send("GLINE +~victim@* 600 :spamming")
        self.assertEqual(victim.lines_until_closed(), [
            reply(465, "victim", ":*** spamming."),
            closing("victim", "~victim", "G-lined"),
        ])
        got = self.lines(w)
        self.assertEqual(len(got), 2, got)
        self.assertRegex(got[0], re.escape(notice("globop adding local GLINE for ~victim@*, expiring at ")) +
                         r"\d+: spamming$")
        self.assertEqual(got[1], notice("G-line active for victim[~victim@127.0.0.1]"))
        self.assertEqual(self.lines(bystander), [])

        lines = self.refused_at_registration("victim2", "victim")
        self.assertEqual(lines[-2:], [reply(465, "victim2", ":*** spamming."), "ERROR :Closing Link: victim2[127.0.0.1] by %s (K-lined)" % SERVER_NAME])

        self.run_lines(globop, "GLINE -~victim@* 0 :lifted")
        self.assertRegex(self.lines(w)[0], re.escape(notice("globop removing local GLINE for ~victim@*, expiring at ")))
        self.user("victim3", user="victim")

    def test_an_address_entry_refuses_new_connections_at_once(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.run_lines(globop, "GLINE +::1 600 :no v6 today")
        self.assertRegex(self.run_lines(globop, "GLINE *")[0], re.escape(reply(247, "globop", "G *@::1 ")))
        c = self.connect(self.daemon, host="::1", accepted=False)
        lines = c.lines_until_closed()
        self.assertIn(":%s 465 * :*** no v6 today." % SERVER_NAME, lines)
        self.assertTrue(lines[-1].startswith("ERROR :Closing Link:") and lines[-1].endswith("(K-lined)"), lines)
        self.user("fine")  # 127.0.0.1 is not covered

    def test_a_covered_mask_is_neither_announced_nor_stored(self):
        w = self.gwatcher()
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.run_lines(globop, "GLINE +~v*@* 600 :wide")
        self.lines(w)
        self.assertEqual(self.run_lines(globop, "GLINE +~victim@* 60 :narrow"), [])
        self.assertEqual(self.lines(w), [])
        self.assertEqual(len(self.run_lines(globop, "GLINE *")), 2)

    def test_bad_channels_kick_local_members_and_refuse_joins(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#spam", alice, bob)
        self.channel("#SpamMore", carol)
        self.channel("#ham", alice)
        self.run_lines(globop, "GLINE +#spam* 600 :no spam here")
        # Each member sees only its own KICK.
        self.assertEqual(self.lines(alice), [":%s KICK #spam alice :Bad channel (no spam here)" % SERVER_NAME])
        self.assertEqual(self.lines(bob), [":%s KICK #spam bob :Bad channel (no spam here)" % SERVER_NAME])
        self.assertEqual(self.lines(carol), [":%s KICK #SpamMore carol :Bad channel (no spam here)" % SERVER_NAME])
        self.assertEqual(self.run_lines(alice, "JOIN #spam2"),
                         [reply(479, "alice", "#spam2 :Cannot join channel (access denied on this server)")])
        self.assertEqual(self.run_lines(globop, "JOIN #spam")[0], prefix("globop") + " JOIN :#spam")
        self.assertRegex(self.run_lines(globop, "GLINE *")[0], re.escape(reply(247, "globop", "G #spam* ")))
        self.assertEqual(self.run_lines(globop, "GLINE #spam*"), [reply(281, "globop", ":End of G-line List")])

    def test_entries_expire_on_the_network_clock(self):
        w = self.gwatcher()
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.run_lines(globop, "GLINE +~victim@* 2 :brief")
        self.lines(w)
        self.assertEqual(wait_reply(w, lambda l: "expired" in l, timeout=6)[-1],
                         notice("GLINE for ~victim@* expired (brief)"))
        # The operator hears of it too (its notice mask holds the G-line bit).
        self.assertEqual(self.run_lines(globop, "GLINE *"), [notice("GLINE for ~victim@* expired (brief)"),
                                                             reply(281, "globop", ":End of G-line List")])
        self.user("victim", user="victim")

    def test_local_operators_change_only_this_server_with_opergline_1(self):
        self.daemon.write_files(self.CONF, self.INI.replace("OperGline=2", "OperGline=1"))
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.run_lines(globop, "REHASH")
        self.assertEqual(self.run_lines(globop, "GLINE +~x@* * 60 :r"),
                         [reply(517, "globop", "GLINE :Command disabled.")])
        self.assertRegex(self.run_lines(globop, "GLINE +~x@* 60 :r")[0], r"globop adding local GLINE for ~x@\*")
        self.assertRegex(self.run_lines(globop, "GLINE *")[0], r" \+ol :r$")


OPER_LINE = "O:*@127.0.0.1:netpw:netop::1\n"
NAMES = ["a.test.example", "b.test.example", "c.test.example"]
GLINE_INI = NETWORK_INI + "OperGline=2\nPenalty=0\n"


class NetworkGlines(DaemonTestCase):
    """a - b - c in a line; operators on a."""

    TIME_LIMIT = 60

    def network(self, links=((0, 1), (1, 2)), start=True):
        net = Network(self, NAMES, list(links), ini=GLINE_INI, extra_conf=[OPER_LINE] * 3, start=start)
        return net

    def oper(self, net, i, nick):
        c = net.client(i, nick)
        c.send("OPER netop netpw")
        wait_reply(c, lambda l: " 381 " in l)
        return c

    def gwatch(self, net, i):
        return net.client(i, "gw%d" % i, notices=SNO_GLINE)

    def knows(self, client, nick):
        """The client's server knows nick (a message to it draws no 401)."""
        client.send("PRIVMSG %s :are you there" % nick, "PING :known")
        return not any(" 401 " in l for l in wait_reply(client, lambda l: " PONG " in l))

    def refused(self, net, i, nick, user):
        c = net.daemons[i].connect()
        self.addCleanup(c.close)
        c.send("NICK " + nick, "USER %s 0 * :x" % user)
        while True:
            line = c.readline()
            if line is None:
                return False
            if line.startswith("PING :"):
                c.send("PONG :" + line[6:])
            if " 001 " in line:
                return False
            if " 465 " in line:
                return True

    def test_a_global_entry_reaches_every_server_and_is_lifted_everywhere(self):
        net = self.network()
        op = self.oper(net, 0, "op")
        watchers = [self.gwatch(net, i) for i in (1, 2)]
        victim = net.client(2, "victim", user="victim")
        net.sync()
        op.send("GLINE +~victim@* * 600 :network ban")
        self.assertEqual(victim.lines_until_closed()[-1], closing("victim", "~victim", "G-lined", NAMES[2]))
        for w in watchers:
            line = wait_reply(w, lambda l: "adding" in l)[-1]
            self.assertRegex(line, r"op adding GLINE for ~victim@\*, expiring at \d+: network ban$")
        for i in range(3):
            self.assertTrue(self.refused(net, i, "v%d" % i, "victim"), NAMES[i])

        op.send("GLINE -~victim@* * 0 :lifted")
        for w in watchers:
            self.assertRegex(wait_reply(w, lambda l: "deactivating" in l)[-1],
                             r"op deactivating GLINE for ~victim@\*, expiring at \d+: network ban$")
        for i in range(3):
            self.assertFalse(self.refused(net, i, "w%d" % i, "victim"), NAMES[i])

    def test_a_request_for_one_server_changes_that_server_only(self):
        net = self.network()
        op = self.oper(net, 0, "op")
        w = self.gwatch(net, 2)
        net.sync()
        op.send("GLINE +~victim@* c.test.example 100000 :too long")
        self.assertEqual(wait_reply(op, lambda l: " 515 " in l)[-1],
                         ":c.test.example 515 op 100000 :Bad expire time")
        op.send("GLINE +~victim@* c.test.example 600 :only there")
        self.assertRegex(wait_reply(w, lambda l: "adding" in l)[-1],
                         r"op adding local GLINE for ~victim@\*, expiring at \d+: only there$")
        self.assertTrue(self.refused(net, 2, "v2", "victim"))
        for i in (0, 1):
            self.assertFalse(self.refused(net, i, "v%d" % i, "victim"), NAMES[i])

    def test_entries_expire_on_every_server(self):
        net = self.network()
        op = self.oper(net, 0, "op")
        watchers = [self.gwatch(net, i) for i in range(3)]
        net.sync()
        op.send("GLINE +~victim@* * 3 :brief")
        for i, w in enumerate(watchers):
            self.assertEqual(wait_reply(w, lambda l: "expired" in l, timeout=8)[-1],
                             ":%s NOTICE * :*** Notice -- GLINE for ~victim@* expired (brief)" % NAMES[i])
        for i in range(3):
            self.assertFalse(self.refused(net, i, "v%d" % i, "victim"), NAMES[i])

    def test_a_new_link_receives_the_entries_in_its_burst(self):
        net = self.network(links=[(0, 1)], start=False)
        for d in net.daemons:
            d.start()
        self.assertTrue(wait_until(lambda: net.server_count(0) == 2 and net.server_count(1) == 2, 20, 0.3))
        # Each watcher must know the other before the first sync.
        for i, other in ((0, 1), (1, 0)):
            self.assertTrue(wait_until(lambda: self.knows(net.watcher(i), net.watcher_nick(other)), 5, 0.2))
        net.sync(servers=[0, 1])
        op = self.oper(net, 0, "op")
        op.send("GLINE +~victim@* * 600 :before the link", "GLINE +~local@* 600 :mine only")
        net.sync(servers=[0, 1])
        net.link(1, 2)
        self.assertTrue(self.refused(net, 2, "v2", "victim"))
        self.assertFalse(self.refused(net, 2, "l2", "local"))


class GlineBurst(DaemonTestCase):

    def test_versioned_entries_follow_the_channels_in_the_burst(self):
        daemon = self.start_daemon(peer_conf(extra="O:*@127.0.0.1:pw:op::1\n"), GLINE_INI)
        c = self.connect(daemon)
        c.register("op")
        c.send("OPER op pw", "JOIN #chan", "GLINE +~victim@* * 600 :bursted", "GLINE +~here@* 600 :local")
        wait_reply(c, lambda l: " JOIN " in l)
        c.send("PING :x")
        wait_reply(c, lambda l: " PONG " in l)
        burst = ScriptedPeer(self, daemon).link()
        tokens = [l.split(" ")[1] for l in burst]
        gl = [l for l in burst if l.split(" ")[1] == "GL"]
        self.assertEqual(len(gl), 1, burst)
        self.assertRegex(gl[0], r"^AB GL \* \+~victim@\* (59\d|600) \d+ :bursted$")
        self.assertLess(max(i for i, t in enumerate(tokens) if t == "B"), tokens.index("GL"))
        self.assertEqual(tokens[-1], "EB")


if __name__ == "__main__":
    unittest.main()
