"""The remote forms of SILENCE, AWAY, WHO, WHOIS, WHOWAS and the status and
broadcast messages: two linked daemons, and a scripted P10 peer that shows
the lines a daemon sends to the other servers."""

import itertools
import re
import unittest

from harness import SERVER_NAME, DaemonTestCase
from network import NETWORK_INI, PEER_INI, PEER_NAME, Network, ScriptedPeer, peer_conf, registered

A, B = "a.test.example", "b.test.example"
OPER_LINE = "O:*@*:opersecret:admin::1\n"
_tokens = itertools.count(1)


def reply(server, numeric, nick, text):
    return ":%s %s %s %s" % (server, numeric, nick, text)


def full(nick):
    return "%s!~tester@127.0.0.1" % nick


IDLE = re.compile(r"^:(\S+) 317 (\S+) (\S+) (\d+) (\d+) :seconds idle, signon time$")


class RemoteTestCase(DaemonTestCase):

    def ask(self, client, server, *commands):
        """What client (on server) received for commands: the lines before
        the PONG of a PING sent after them."""
        token = "t%d" % next(_tokens)
        client.send(*commands, "PING :" + token)
        got = []
        while True:
            line = client.readline()
            self.assertIsNotNone(line, got)
            if line == ":%s PONG %s :%s" % (server, server, token):
                return got
            got.append(line)


class TwoServers(RemoteTestCase):
    INI = NETWORK_INI + "Penalty=0\nSecretWallops=0\n"

    def setUp(self):
        super().setUp()
        self.net = Network(self, [A, B], [(0, 1)], ini=self.INI, extra_conf=[OPER_LINE, ""])
        self.alice = self.net.client(0, "alice")
        self.bob = self.net.client(1, "bob")
        self.net.sync()
        self.ask(self.alice, A)
        self.ask(self.bob, B)

    def whois(self, command="WHOIS bob"):
        # Answers from the other server come over the link: wait for them.
        self.alice.send(command)
        self.net.sync()
        got = self.ask(self.alice, A)
        return [l for l in got if not IDLE.match(l)], [l for l in got if IDLE.match(l)]

    def test_away_follows_the_user_and_every_change_reaches_the_other_server(self):
        away = reply(A, 301, "alice", "bob :%s")
        for text, shown in (("first", [away % "first"]), ("second", [away % "second"]), ("", [])):
            with self.subTest(text=text):
                self.ask(self.bob, B, "AWAY :" + text)
                self.net.sync()
                lines, _ = self.whois()
                self.assertEqual([l for l in lines if " 301 " in l], shown)
        self.ask(self.bob, B, "AWAY :again")
        self.net.sync()
        self.assertEqual(self.ask(self.alice, A, "PRIVMSG bob :hi"), [away % "again"])

    def test_whois_of_a_remote_user_here_and_at_its_server(self):
        self.ask(self.bob, B, "JOIN #b")
        self.net.sync()
        lines, idle = self.whois()
        self.assertEqual(lines, [
            reply(A, 311, "alice", "bob ~tester 127.0.0.1 * :Protocol Tester"),
            reply(A, 319, "alice", "bob :@#b"),
            reply(A, 312, "alice", "bob %s :Network test server" % B),
            reply(A, 318, "alice", "bob :End of /WHOIS list.")])
        self.assertEqual(idle, [])  # only the user's own server knows the idle time
        # Asked at bob's server: answered there, with the idle time.
        lines, idle = self.whois("WHOIS bob bob")
        self.assertEqual(len(idle), 1)
        self.assertEqual(IDLE.match(idle[0]).group(1, 2, 3), (B, "alice", "bob"))
        self.assertEqual(lines[0], reply(B, 311, "alice", "bob ~tester 127.0.0.1 * :Protocol Tester"))
        self.assertEqual(lines[-1], reply(B, 318, "alice", "bob :End of /WHOIS list."))
        lines, idle = self.whois("WHOIS %s bob" % B)
        self.assertEqual((lines[-1], len(idle)), (reply(B, 318, "alice", "bob :End of /WHOIS list."), 1))
        # A non-operator's mask is answered here, not sent on.
        lines, idle = self.whois("WHOIS %s b*" % B)
        self.assertEqual(lines[0], reply(A, 311, "alice", "bob ~tester 127.0.0.1 * :Protocol Tester"))
        self.assertEqual(idle, [])

    def test_who_lists_remote_users_with_their_server_and_hops(self):
        self.assertEqual(self.ask(self.alice, A, "WHO bob"), [
            reply(A, 352, "alice", "* ~tester 127.0.0.1 %s bob H :1 Protocol Tester" % B),
            reply(A, 315, "alice", "bob :End of /WHO list.")])

    def test_whowas_of_a_user_who_left_on_the_other_server(self):
        self.bob.send("NICK robert")
        self.net.sync()
        self.bob.send("QUIT")
        self.bob.lines_until_closed()
        self.net.sync()
        got = self.ask(self.alice, A, "WHOWAS bob", "WHOWAS robert")
        self.assertEqual([re.sub(r" :\w{3} \w{3} .*$", " :T", l) for l in got], [
            reply(A, 314, "alice", "bob ~tester 127.0.0.1 * :Protocol Tester"),
            reply(A, 312, "alice", "bob %s :T" % B),
            reply(A, 369, "alice", "bob :End of WHOWAS"),
            reply(A, 314, "alice", "robert ~tester 127.0.0.1 * :Protocol Tester"),
            reply(A, 312, "alice", "robert %s :T" % B),
            reply(A, 369, "alice", "robert :End of WHOWAS")])

    def test_silence_is_learned_by_the_senders_server_and_deleted_everywhere(self):
        carol = self.net.client(1, "carol")
        self.ask(carol, B)
        self.ask(self.alice, A, "SILENCE +bob!*@*")
        self.ask(self.bob, B, "PRIVMSG alice :one")
        self.net.sync()
        self.assertEqual(self.ask(self.alice, A), [])
        # bob's server was told, and now drops such messages itself.
        listing = [reply(B, 271, "carol", "alice bob!*@*"), reply(B, 272, "carol", "alice :End of Silence List")]
        self.assertEqual(self.ask(carol, B, "SILENCE alice"), listing)
        self.ask(self.alice, A, "SILENCE -bob!*@*")
        self.net.sync()
        self.assertEqual(self.ask(carol, B, "SILENCE alice"), listing[1:])
        self.ask(self.bob, B, "PRIVMSG alice :two")
        self.net.sync()
        self.assertEqual(self.ask(self.alice, A), [":%s PRIVMSG alice :two" % full("bob")])

    def test_status_notices_and_channel_messages_cross_the_link(self):
        carol = self.net.client(1, "carol")
        self.ask(carol, B)
        self.ask(self.alice, A, "JOIN #c")
        self.net.sync()
        self.ask(self.bob, B, "JOIN #c")
        self.ask(carol, B, "JOIN #c")
        self.net.sync()
        self.ask(self.alice, A, "MODE #c +v bob")
        self.net.sync()
        self.ask(self.bob, B)
        self.ask(carol, B)
        self.ask(self.alice, A, "WALLVOICES #c :to the voiced", "WALLCHOPS #c :to the ops")
        self.net.sync()
        self.assertEqual(self.ask(self.bob, B), [":%s NOTICE @#c :+ to the voiced" % full("alice")])
        self.assertEqual(self.ask(carol, B), [])
        # A voiced member messages a member on the other server.
        self.ask(self.bob, B, "CPRIVMSG alice #c :psst", "CNOTICE alice #c :note")
        self.net.sync()
        self.assertEqual(self.ask(self.alice, A), [":%s PRIVMSG alice :psst" % full("bob"),
                                                   ":%s NOTICE alice :note" % full("bob")])
        self.assertEqual(self.ask(carol, B, "CPRIVMSG alice #c :psst"),
                         [reply(B, 489, "carol", "#c :You're neither voiced nor channel operator")])


    def test_wallops_reach_wallops_users_on_the_other_server(self):
        got = self.ask(self.alice, A, "OPER admin opersecret", "MODE alice +w")
        self.assertIn(reply(A, 381, "alice", ":You are now an IRC Operator"), got)
        self.ask(self.bob, B, "MODE bob +w")
        self.ask(self.alice, A, "WALLOPS :mind the gap", "WALLUSERS :hello all")
        self.net.sync()
        # SecretWallops is off here: every +w user reads both.
        self.assertEqual(self.ask(self.bob, B), [":%s WALLOPS :mind the gap" % full("alice"),
                                                 ":%s WALLOPS :$ hello all" % full("alice")])


class Peer(RemoteTestCase):
    """The lines a daemon sends a linked server."""

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(peer_conf(), PEER_INI + "Penalty=0\nSecretWallops=0\n")
        self.alice = registered(self, self.daemon, "alice")
        self.peer = ScriptedPeer(self, self.daemon)
        self.remote = self.peer.user_numeric()
        self.peer.link([self.peer.nick_line("remy", numeric=self.remote)])
        self.peer.read_until_token("EA")
        self.ask(self.alice, SERVER_NAME)

    def peersync(self):
        """The lines the peer receives up to the answer to a PING it sends
        now (so everything it sent before has been handled)."""
        self.peer.send(self.peer.numeric + " G :probe")
        return self.peer.read_until(lambda l: l.split(" ")[1:2] == ["Z"])[:-1]

    def sent(self, command):
        """The lines the peer receives for alice's command."""
        self.ask(self.alice, SERVER_NAME, command)
        return self.peersync()

    def test_away_and_silence_lines_to_servers(self):
        cases = (
            ("AWAY :one", ["ABAAA A :one"]),
            ("AWAY :one", []),
            ("AWAY :two", ["ABAAA A :two"]),   # a change of text is news too
            ("AWAY", ["ABAAA A "]),
            ("AWAY", []),
            ("SILENCE +*!*@a.example", []),    # additions stay here
            ("SILENCE -*!*@a.example", ["ABAAA U * :-*!*@a.example"]),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.sent(command), expected)

    def test_silence_and_away_of_a_remote_user(self):
        r = self.remote
        self.peer.send("%s U ABAAA :alice!*@*" % r, "%s A :gone fishing" % r)
        self.peersync()
        self.assertEqual(self.ask(self.alice, SERVER_NAME, "SILENCE remy"), [
            reply(SERVER_NAME, 271, "alice", "remy alice!*@*"),
            reply(SERVER_NAME, 272, "alice", "remy :End of Silence List")])
        # remy silences alice: her message stops here.
        self.assertEqual(self.ask(self.alice, SERVER_NAME, "PRIVMSG remy :hi"), [])
        self.assertEqual(self.peersync(), [])
        self.assertIn(reply(SERVER_NAME, 301, "alice", "remy :gone fishing"),
                      self.ask(self.alice, SERVER_NAME, "WHOIS remy"))
        self.peer.send("%s U * :-*!*@*" % r, "%s A " % r)
        self.peersync()
        self.assertEqual(self.ask(self.alice, SERVER_NAME, "PRIVMSG remy :hi"), [])
        self.assertEqual(self.peersync(), ["ABAAA P %s :hi" % r])
        self.assertNotIn(" 301 ", " ".join(self.ask(self.alice, SERVER_NAME, "WHOIS remy")))

    def test_a_silenced_remote_sender_teaches_its_server(self):
        self.ask(self.alice, SERVER_NAME, "SILENCE +remy!*@*")
        self.peer.send("%s P ABAAA :hi" % self.remote)
        self.assertEqual(self.peersync(), ["ABAAA U %s :remy!*@*" % self.remote])
        self.assertEqual(self.ask(self.alice, SERVER_NAME), [])

    def test_who_shows_the_remote_server_and_hops(self):
        self.assertEqual(self.ask(self.alice, SERVER_NAME, "WHO remy"), [
            reply(SERVER_NAME, 352, "alice", "* peeruser peer.host %s remy H :1 Scripted user" % PEER_NAME),
            reply(SERVER_NAME, 315, "alice", "remy :End of /WHO list.")])

    def test_wallops_and_wallusers_from_a_server(self):
        self.ask(self.alice, SERVER_NAME, "MODE alice +w")
        self.peer.send("%s WA :from afar" % self.remote, "%s WU :to users" % self.remote)
        self.peersync()
        got = self.ask(self.alice, SERVER_NAME)
        self.assertEqual(got, [":remy!peeruser@peer.host WALLOPS :from afar",
                               ":remy!peeruser@peer.host WALLOPS :$ to users"])

    def test_whois_asked_by_a_remote_user_is_answered_to_it(self):
        self.peer.send("%s W AB :alice" % self.remote)
        got = self.peer.read_until(lambda l: " 318 " in l)
        self.assertEqual(got[0], "AB 311 %s alice ~tester 127.0.0.1 * :Protocol Tester" % self.remote)
        self.assertEqual(got[1], "AB 312 %s alice %s :Network test server" % (self.remote, SERVER_NAME))
        self.assertRegex(got[2], r"^AB 317 %s alice \d+ \d+ :seconds idle, signon time$" % self.remote)
        self.assertEqual(got[3], "AB 318 %s alice :End of /WHOIS list." % self.remote)
        # A user's WHOIS asked of the peer's server is sent there.
        self.assertEqual(self.sent("WHOIS remy remy"), ["ABAAA W %s remy" % self.peer.numeric])


if __name__ == "__main__":
    unittest.main()
