"""Address texts wherever a reply or a server line carries one: a client on
the IPv6 loopback shows "0::1", never a word that begins with ":" (which an
RFC 1459 parser takes for the trailing parameter), and a remote user
introduced without an address shows "0.0.0.0", never an empty word."""

import re
import socket
import time
import unittest

from harness import SERVER_NAME, Client
from network import ScriptedPeer, link_lines, peer_conf, registered, wait_reply
from test_remote_queries import RemoteTestCase, reply

PEER2_NAME = "peer2.test.example"
REAL = "Protocol Tester"
# The N line address field of ::1: four 32-bit words.
SIX_FIELD = "AAAAAA" * 3 + "AAAAAB"
INI = ("DNSlookup=0\nIdent=0\nNoThrottle=1\nSecretNotices=0\nPenalty=0\n"
       "VHostStyle=3\nVhostAccountStr=cloaked.example.org\n")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Addresses(RemoteTestCase):
    """alice (127.0.0.1), the operator admin, six and hid (+x) on ::1, odd
    and oddx (+x) behind a scripted peer with address fields of 7
    characters."""

    def setUp(self):
        super().setUp()
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        conf = peer_conf(extra='P::"::1"::{port}\nO:*@*:opersecret:admin::1\n' + link_lines(PEER2_NAME))
        self.daemon = self.start_daemon(conf, INI)
        self.peer = ScriptedPeer(self, self.daemon)
        now = int(time.time())
        self.peer.link(["%s N %s 1 %d peeruser peer.host %sAAAAAAA %s :Scripted user"
                        % (self.peer.numeric, nick, now, modes, self.peer.user_numeric())
                        for nick, modes in (("odd", ""), ("oddx", "+x "))])
        self.alice = registered(self, self.daemon, "alice")
        self.admin = registered(self, self.daemon, "admin")
        self.ask(self.admin, SERVER_NAME, "OPER admin opersecret")
        self.six = self.six_client("six")
        self.hid = self.six_client("hid")
        self.ask(self.hid, SERVER_NAME, "MODE hid +x")

    def six_client(self, nick):
        c = Client("::1", self.daemon.port)
        self.addCleanup(c.close)
        c.register(nick)
        wait_reply(c, lambda l: l.split(" ")[1:2] in (["376"], ["422"]))
        return c

    def test_replies_that_carry_an_address(self):
        me = SERVER_NAME
        cases = (
            # asker, command, expected lines (the 315/318 end lines left out)
            (self.alice, "WHO six %nih", [reply(me, 354, "alice", "0::1 0::1 six ")]),
            (self.alice, "WHO six",
             [reply(me, 352, "alice", "* ~tester 0::1 %s six H :0 %s" % (me, REAL))]),
            # The mask matches the address as shown.
            (self.alice, "WHO 0::* i%n", [reply(me, 354, "alice", "six ")]),
            (self.admin, "WHO hid %nih", [reply(me, 354, "admin", "0::1 cloaked.example.org hid ")]),
            (self.hid, "WHO hid %nih", [reply(me, 354, "hid", "0::1 cloaked.example.org hid ")]),
            (self.alice, "USERIP six hid", [reply(me, 340, "alice", ":six=+~tester@0::1 hid=+~tester@127.0.0.1")]),
            (self.alice, "USERHOST six", [reply(me, 302, "alice", ":six=+~tester@0::1")]),
            (self.admin, "WHOIS hid",
             [reply(me, 311, "admin", "hid ~tester cloaked.example.org * :%s" % REAL),
              reply(me, 312, "admin", "hid %s :Network test server" % me),
              reply(me, 338, "admin", "hid ~tester@0::1 0::1 :Actual user@host, Actual IP")]),
            (self.alice, "WHOIS six",
             [reply(me, 311, "alice", "six ~tester 0::1 * :%s" % REAL),
              reply(me, 312, "alice", "six %s :Network test server" % me)]),
            # odd has no address: one placeholder, in every column.
            (self.alice, "WHO odd %nin", [reply(me, 354, "alice", "0.0.0.0 odd ")]),
            (self.alice, "WHO 0.0.0.0 i%n", [reply(me, 354, "alice", "odd ")]),
            (self.admin, "WHO oddx %nih", [reply(me, 354, "admin", "0.0.0.0 cloaked.example.org oddx ")]),
            (self.alice, "USERIP odd oddx",
             [reply(me, 340, "alice", ":odd=+peeruser@0.0.0.0 oddx=+peeruser@127.0.0.1")]),
            (self.admin, "WHOIS oddx",
             [reply(me, 311, "admin", "oddx peeruser cloaked.example.org * :Scripted user"),
              reply(me, 312, "admin", "oddx peer.test.example :Scripted peer"),
              reply(me, 338, "admin", "oddx peeruser@peer.host 0.0.0.0 :Actual user@host, Actual IP")]),
        )
        for asker, command, expected in cases:
            with self.subTest(command=command, asker=expected[0].split(" ")[2]):
                got = [l for l in self.ask(asker, SERVER_NAME, command)
                       if l.split(" ")[1] not in ("315", "317", "318")]
                self.assertEqual(got, expected)

    def test_trace_lines(self):
        unregistered = Client("::1", self.daemon.port)
        self.addCleanup(unregistered.close)
        unregistered.send("NICK later")
        got = self.ask(self.admin, SERVER_NAME, "TRACE six", "TRACE")
        line = r"^:%s %s admin %s :\d+$"
        self.assertRegex(got[0], line % (re.escape(SERVER_NAME), 205, r"User 1 six\[0::1\]"))
        self.assertTrue(any(re.match(line % (re.escape(SERVER_NAME), 203, r"\?\?\?\? \d+ 0::1"), l) for l in got),
                        got)

    def test_n_lines_carry_the_host_and_the_address_field(self):
        # A second peer gets the burst: six, and odd with the address "AAAAAA".
        peer2 = ScriptedPeer(self, self.daemon, name=PEER2_NAME, numeric=21)
        def words(line):
            return line.split(" :", 1)[0].split(" ")

        by_nick = {words(l)[2]: words(l) for l in peer2.link() if l.split(" ")[1:2] == ["N"]}
        self.assertEqual((by_nick["six"][6], by_nick["six"][-2]), ("0::1", SIX_FIELD))
        self.assertEqual(by_nick["odd"][-2], "AAAAAA")
        # A client that registers now is introduced the same way.
        self.six_client("six2")
        line = words(peer2.read_until(lambda l: " N six2 " in l)[-1])
        self.assertEqual((line[6], line[-2]), ("0::1", SIX_FIELD))


if __name__ == "__main__":
    unittest.main()
