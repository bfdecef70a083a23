"""Channel bursts: a B line merged by channel timestamp (the older side keeps
its state, the newer side's is dropped, equal timestamps merge), what local
members see, the B line relayed to the other links, and the B lines that
close a link.

Two scripted peers: "peer" sends the bursts, "relay" (linked first) reads
what this server passes on."""

import time
import unittest

from harness import SERVER_NAME, DaemonTestCase
from network import LINK_PASSWORD, PEER_INI, PEER_NAME, ScriptedPeer, peer_conf, registered, wait_reply

RELAY_NAME = "relay.test.example"


class BurstTestCase(DaemonTestCase):

    def setUp(self):
        super().setUp()
        conf = peer_conf(extra="C:127.0.0.1:%s:%s::2\nH:*::%s\n" % (LINK_PASSWORD, RELAY_NAME, RELAY_NAME))
        self.daemon = self.start_daemon(conf, PEER_INI + "Penalty=0\n")  # alice is not paced
        self.alice = registered(self, self.daemon, "alice")
        self.relay = ScriptedPeer(self, self.daemon, name=RELAY_NAME, numeric=21)
        self.relay.link()
        self.relay.read_until_token("EA")
        self.peer = ScriptedPeer(self, self.daemon)

    def make_channel(self, modes="+kl key 10"):
        """#c made by alice with a key, a limit, a ban and a topic; returns
        its creation timestamp."""
        a = self.alice
        a.send("JOIN #c")
        wait_reply(a, lambda l: " 366 " in l)
        a.send("MODE #c " + modes, "MODE #c +b *!*@banned.example", "TOPIC #c :old topic")
        wait_reply(a, lambda l: " TOPIC #c " in l)
        a.send("MODE #c")
        return int(wait_reply(a, lambda l: " 329 " in l)[-1].split(" ")[-1])

    def burst(self, *lines, nicks=("carol",)):
        """The peer links with its users and the B lines; returns the B
        lines the relay peer was passed (self.passed: every line it was
        passed before the peer's END_OF_BURST)."""
        users = [self.peer.nick_line(n, numeric="AUAA" + "ABCDEFG"[i]) for i, n in enumerate(nicks)]
        self.peer.link(users + list(lines))
        self.peer.read_until_token("EA")
        self.passed = self.relay.read_until(lambda l: l == "AU EB ")
        return [l for l in self.passed if " B " in l]

    def seen(self):
        """What alice saw up to now (a PING round trip ends it)."""
        self.alice.send("PING :mark")
        return [l for l in wait_reply(self.alice, lambda l: l.endswith(" :mark")) if " PONG " not in l]

    def state(self, channel="#c"):
        """(NAMES list, MODE text, TOPIC text or None, bans) as alice reads them."""
        a = self.alice
        a.send("NAMES " + channel)
        names = sorted(wait_reply(a, lambda l: " 353 " in l or " 366 " in l)[-1].split(" :", 1)[-1].split())
        if names and names[0] == "End":
            names = []
        a.send("MODE " + channel)
        mode = wait_reply(a, lambda l: " 324 " in l)[-1].split(" ", 4)[4]
        a.send("TOPIC " + channel)
        reply = wait_reply(a, lambda l: " 331 " in l or " 332 " in l)[-1]
        topic = reply.split(" :", 1)[1] if " 332 " in reply else None
        a.send("MODE %s +b" % channel)
        bans = [l.split(" ")[4] for l in wait_reply(a, lambda l: " 368 " in l) if " 367 " in l]
        return names, mode, topic, bans


class Merge(BurstTestCase):

    def test_an_older_burst_wins_and_our_state_goes(self):
        ts = self.make_channel()
        self.seen()
        relayed = self.burst("AU B #c %d +nt AUAAA:o" % (ts - 1000))
        seen = self.seen()
        self.assertIn(":%s TOPIC #c :" % SERVER_NAME, seen)
        self.assertIn(":carol!peeruser@peer.host JOIN :#c", seen)
        modes = [l for l in seen if " MODE #c " in l]
        self.assertEqual(modes, [":%s MODE #c -lkob+o key alice *!*@banned.example carol" % PEER_NAME])
        self.assertEqual(self.state(), (["@carol", "alice"], "+nt", None, []))
        self.assertEqual(relayed, ["AU B #c %d +nt AUAAA:o" % (ts - 1000)])

    def test_a_newer_burst_loses_its_modes_bans_and_ops_but_its_members_join(self):
        ts = self.make_channel()
        self.seen()
        relayed = self.burst("AU B #c %d +imsk other AUAAA:o,AUAAB :%%*!*@x.example" % (ts + 1000),
                             nicks=("carol", "dave"))
        seen = self.seen()
        self.assertEqual([l for l in seen if " MODE " in l], [])
        self.assertEqual(self.state(), (["@alice", "carol", "dave"], "+ntkl key 10", "old topic",
                                        ["*!*@banned.example"]))
        self.assertEqual(relayed, ["AU B #c %d AUAAA,AUAAB" % ts])

    def test_equal_timestamps_merge(self):
        ts = self.make_channel()
        self.seen()
        # Our limit 10 beats their 5; their key is larger and replaces ours
        # without a mode line.
        relayed = self.burst("AU B #c %d +mlk 5 zzz AUAAA:o,AUAAB:v :%%*!*@x.example" % ts, nicks=("carol", "dave"))
        seen = self.seen()
        self.assertEqual([l for l in seen if " MODE " in l],
                         [":%s MODE #c +movb carol dave *!*@x.example" % PEER_NAME])
        names, mode, topic, bans = self.state()
        self.assertEqual(names, ["+dave", "@alice", "@carol"])
        self.assertEqual(mode, "+mntkl zzz 10")
        self.assertEqual(topic, "old topic")
        self.assertEqual(sorted(bans), ["*!*@banned.example", "*!*@x.example"])
        self.assertEqual(relayed, ["AU B #c %d +mlk 5 zzz AUAAA:o,AUAAB:v :%%*!*@x.example" % ts])

    def test_equal_timestamps_without_our_key_show_the_key_as_a_star(self):
        ts = self.make_channel(modes="+l 10")
        self.seen()
        self.burst("AU B #c %d +k secret AUAAA" % ts)
        self.assertIn(":%s MODE #c +k *" % PEER_NAME, self.seen())
        self.assertEqual(self.state()[1], "+ntkl secret 10")

    def test_member_modes_carry_on_until_changed(self):
        now = int(time.time())
        relayed = self.burst("AU B #n %d AUAAA:o,AUAAB,AUAAC:v,AUAAD" % now, nicks=("a1", "a2", "a3", "a4"))
        self.assertEqual(self.state("#n")[0], ["+a3", "+a4", "@a1", "@a2"])
        self.assertEqual(relayed, ["AU B #n %d AUAAA:o,AUAAB,AUAAC:v,AUAAD" % now])

    def test_a_member_named_twice_is_one_member(self):
        now = int(time.time())
        self.burst("AU B #d %d AUAAA,AUAAA:o,AUAAA" % now)
        self.alice.send("JOIN #d")
        names = wait_reply(self.alice, lambda l: " 353 " in l)[-1].split(" :", 1)[1].split()
        self.assertEqual(sorted(names), ["@carol", "alice"])
        self.alice.send("LUSERS")
        self.assertIn(" 254 alice 1 ", "\n".join(wait_reply(self.alice, lambda l: " 255 " in l)))

    def test_net_rider_kick_when_the_older_side_closes_the_channel(self):
        ts = self.make_channel(modes="+l 10")
        self.seen()
        self.burst("AU B #c %d +ni AUAAA:o" % (ts - 1000))
        seen = self.seen()
        self.assertIn(":%s KICK #c alice :Net Rider" % SERVER_NAME, seen)
        self.assertIn("AB K #c ABAAA :Net Rider", self.passed)
        self.assertEqual(self.state()[0], ["@carol"])

    def test_no_net_rider_kick_for_open_modes_or_the_same_key(self):
        ts = self.make_channel(modes="+k key")
        self.seen()
        self.burst("AU B #c %d +ntk key AUAAA:o" % (ts - 1000))
        self.assertFalse([l for l in self.seen() if " KICK " in l])
        self.assertEqual(self.state()[0], ["@carol", "alice"])

    def test_members_from_another_direction_leave_no_channel(self):
        now = int(time.time())
        self.relay.send("AV N eve 1 %d e h B]AAAB AVAAA :Eve" % now)
        relayed = self.burst("AU B #gone %d AVAAA:o" % now)
        self.assertEqual(relayed, ["AU B #gone %d" % now])
        self.alice.send("JOIN #gone")
        names = wait_reply(self.alice, lambda l: " 353 " in l)[-1].split(" :", 1)[1].split()
        self.assertEqual(names, ["@alice"])


class Refusals(BurstTestCase):

    def test_broken_b_lines_close_the_link(self):
        now = int(time.time())
        cases = [
            ("AU B #c %d AU" % now, "received BURST, numeric isn't a client"),
            ("AU B #c", "Received BURST from %s, not enough params" % PEER_NAME),
            ("AU B #c :", "Received BURST from %s, not enough params" % PEER_NAME),
            ("AU B &c %d" % now, "Received BURST from %s for &c" % PEER_NAME),
            ("AU B c %d" % now, "Received BURST from %s for c" % PEER_NAME),
        ]
        for line, reason in cases:
            with self.subTest(line=line):
                peer = ScriptedPeer(self, self.daemon)
                peer.link([line], end_burst=False)
                self.assertEqual(peer.lines_until_closed()[-1:], ["AB SQ %s 0 :%s" % (SERVER_NAME, reason)])

    def test_a_b_line_after_the_burst_and_one_named_with_a_plus(self):
        now = int(time.time())
        self.peer.link()
        self.peer.read_until_token("EA")
        self.peer.send("AU B +c %d" % now, "AU G :alive")
        self.peer.read_until_token("Z")
        self.peer.send("AU B #c %d" % now)
        self.assertEqual(self.peer.lines_until_closed()[-1:],
                         ["AB SQ %s 0 :Received BURST from %s, after netburst completion" % (SERVER_NAME, PEER_NAME)])


if __name__ == "__main__":
    unittest.main()
