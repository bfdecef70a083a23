"""TOPIC: showing (331, 332, 333), setting, +t, the cut to TOPICLEN, and
two topics set in one second on both sides of a split, which the network
settles on one after the rejoin."""

import re
import unittest

from harness import DaemonTestCase, wait_until
from network import NETWORK_INI, PEER_NAME, Network, ScriptedPeer, link_lines, wait_reply
from test_mode import INI, ChannelTestCase, prefix, reply


class TopicTestCase(ChannelTestCase):

    def shown(self, c, name):
        """The 332 text and the 333 setter of a TOPIC query."""
        got = self.run_lines(c, "TOPIC " + name)
        self.assertEqual(len(got), 2, got)
        self.assertTrue(got[0].startswith(reply(332, c.nick, name + " :")), got)
        match = re.fullmatch(re.escape(reply(333, c.nick, name + " ")) + r"(\S+) (\d+)", got[1])
        self.assertIsNotNone(match, got)
        return got[0][len(reply(332, c.nick, name + " :")):], match.group(1), int(match.group(2))


class Topic(TopicTestCase):

    def test_set_and_show(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        self.assertEqual(self.run_lines(bob, "TOPIC #c"), [reply(331, "bob", "#c :No topic is set")])
        self.assertEqual(self.run_lines(alice, "TOPIC #c :hello there"), [prefix("alice") + " TOPIC #c :hello there"])
        self.assertEqual(self.lines(bob), [prefix("alice") + " TOPIC #c :hello there"])
        text, setter, when = self.shown(bob, "#c")
        self.assertEqual((text, setter), ("hello there", "alice"))
        # A non-member may read the topic of a channel that is not secret.
        self.assertEqual(self.shown(carol, "#c"), (text, setter, when))
        # An empty text clears it.
        self.run_lines(alice, "TOPIC #c :")
        self.assertEqual(self.lines(bob), [prefix("alice") + " TOPIC #c :"])
        self.assertEqual(self.run_lines(carol, "TOPIC #c"), [reply(331, "carol", "#c :No topic is set")])

    def test_the_same_topic_again_is_echoed_to_the_setter_only(self):
        alice, bob = self.client("alice"), self.client("bob")
        self.channel("#c", alice, bob)
        self.run_lines(alice, "MODE #c +o bob", "TOPIC #c :first")
        self.lines(bob)
        before = self.shown(bob, "#c")
        self.assertEqual(self.run_lines(bob, "TOPIC #c :first"), [prefix("bob") + " TOPIC #c :first"])
        self.quiet(alice)
        self.assertEqual(self.shown(bob, "#c"), before)  # setter and time untouched

    def test_who_may_set_and_read(self):
        alice, bob, carol = self.client("alice"), self.client("bob"), self.client("carol")
        self.channel("#c", alice, bob)
        not_op = reply(482, "bob", "#c :You're not channel operator")
        not_on = reply(442, "carol", "#c :You're not on that channel")
        # +t (the default): members without +o get 482.
        self.assertEqual(self.run_lines(bob, "TOPIC #c :mine"), [not_op])
        self.run_lines(alice, "MODE #c -t")
        self.lines(bob)
        self.assertEqual(self.run_lines(bob, "TOPIC #c :mine"), [prefix("bob") + " TOPIC #c :mine"])
        self.assertEqual(self.lines(alice), [prefix("bob") + " TOPIC #c :mine"])
        # A non-member may never set it, and may not read it on a +s channel.
        self.assertEqual(self.run_lines(carol, "TOPIC #c :theirs"), [not_on])
        self.run_lines(alice, "MODE #c +s")
        self.lines(bob)
        self.assertEqual(self.run_lines(carol, "TOPIC #c"), [not_on])
        self.assertEqual(self.run_lines(carol, "TOPIC #none"), [reply(403, "carol", "#none :No such channel")])
        self.assertEqual(self.run_lines(carol, "TOPIC"), [reply(461, "carol", "TOPIC :Not enough parameters")])
        self.assertEqual(self.shown(bob, "#c")[0], "mine")

    def test_text_is_cut_to_topiclen(self):
        alice = self.client("alice")
        self.channel("#c", alice)
        text = "x" * 300
        self.assertEqual(self.run_lines(alice, "TOPIC #c :" + text), [prefix("alice") + " TOPIC #c :" + "x" * 160])
        self.assertEqual(self.shown(alice, "#c")[0], "x" * 160)


class TopicLength(TopicTestCase):

    INI = INI + "MaxTopic=500\n"

    def test_text_is_cut_to_topiclen_and_to_a_line(self):
        alice = self.client("alice")
        name = "#" + "c" * 19
        self.channel(name, alice)
        # 480 bytes fit MaxTopic 500, but not the TOPIC line: 510 less the
        # frame of a full name of at least 71 bytes, the name and 10 bytes
        # leaves 409.
        text = "".join(chr(ord("a") + i % 26) for i in range(480))
        got = self.run_lines(alice, "TOPIC %s :%s" % (name, text))
        self.assertEqual(got, [prefix("alice") + " TOPIC %s :%s" % (name, text[:409])])
        self.assertEqual(self.shown(alice, name)[0], text[:409])


S1, S2, S3 = "s1.test.example", "s2.test.example", "s3.test.example"


def shown_topic(client, nick, channel):
    """(text, setter, time) of the 332 and 333 that client gets for channel."""
    client.send("TOPIC " + channel)
    got = wait_reply(client, lambda l: l.split(" ")[1:3] in (["333", nick], ["331", nick]))
    texts = [l.split(" :", 1)[1] for l in got if l.split(" ")[1:3] == ["332", nick]]
    words = got[-1].split(" ")
    if words[1] != "333" or len(texts) != 1:
        raise AssertionError("no topic for %s: %r" % (channel, got))
    return texts[0], words[4], int(words[5])


class SplitTopics(DaemonTestCase):
    """s1 - s2 - s3, linked by an operator on s2 with CONNECT (nobody dials
    by itself, so a split stays a split until the test relinks). alice on s1
    and carol on s3 are both channel operators of #t; s3 also takes the
    scripted peer's link."""

    TIME_LIMIT = 120

    def setUp(self):
        super().setUp()
        self.net = Network(self, [S1, S2, S3], [], ini=NETWORK_INI + "Penalty=0\n", start=False,
                           extra_conf=[link_lines(S2), "O:*@127.0.0.1:op-pw:op::1\n" + link_lines(S1) +
                                       link_lines(S3), link_lines(S2) + link_lines(PEER_NAME)])
        for daemon in self.net.daemons:
            daemon.start()
        self.op = self.net.client(1, "op")
        self.op.send("OPER op op-pw")
        wait_reply(self.op, lambda l: " 381 " in l)
        self.connect(S1, 0)
        self.connect(S3, 2)
        self.net.wait_linked()
        self.alice = self.net.client(0, "alice")
        self.carol = self.net.client(2, "carol")
        self.alice.send("JOIN #t")
        wait_reply(self.alice, lambda l: " 366 " in l)
        self.net.sync()
        self.carol.send("JOIN #t")
        wait_reply(self.carol, lambda l: " 366 " in l)
        self.net.sync()
        self.alice.send("MODE #t +o carol")
        wait_reply(self.carol, lambda l: " MODE #t +o carol" in l)

    def connect(self, name, i):
        self.op.send("CONNECT %s %d" % (name, self.net.daemons[i].port))
        wait_reply(self.op, lambda l: "*** Connecting to %s " % name in l)

    def topics_in_one_second(self, s1_text, s3_text):
        """With s3 split off, alice sets s1_text on s1, and a scripted server
        that s3 alone sees sets s3_text there with the time s1 shows: two
        topics of one second, whatever the two clocks read. The scripted
        server leaves again before the rejoin. Returns that time."""
        self.op.send("SQUIT %s :apart" % S3)
        self.assertTrue(wait_until(lambda: self.net.server_count(0) == 2 and self.net.server_count(2) == 1, 20,
                                   interval=0.3))
        self.alice.send("TOPIC #t :" + s1_text)
        wait_reply(self.alice, lambda l: l.endswith(" TOPIC #t :" + s1_text))
        when = shown_topic(self.alice, "alice", "#t")[2]
        peer = ScriptedPeer(self, self.net.daemons[2])
        peer.link()
        peer.read_until_token("EA")
        peer.send("%s T #t %d :%s" % (peer.numeric, when, s3_text))
        wait_reply(self.carol, lambda l: l.endswith(" TOPIC #t :" + s3_text))
        self.assertEqual(shown_topic(self.carol, "carol", "#t"), (s3_text, PEER_NAME, when))
        peer.conn.close()
        self.assertTrue(wait_until(lambda: self.net.server_count(2) == 1, 20, interval=0.3))
        return when

    def rejoined_topics(self):
        """Relinks s3; returns the topic each of s1, s2 and s3 shows."""
        self.connect(S3, 2)
        self.net.wait_linked()
        return [shown_topic(client, nick, "#t")
                for client, nick in ((self.alice, "alice"), (self.op, "op"), (self.carol, "carol"))]

    def assert_settled_on(self, winner, when):
        seen = self.rejoined_topics()
        self.assertEqual([(text, at) for text, _, at in seen], [(winner, when)] * 3, seen)

    def test_the_s1_text_sorts_first_and_s3_takes_it(self):
        when = self.topics_in_one_second("s1 side", "s3 side")
        self.assert_settled_on("s1 side", when)

    def test_the_s3_text_sorts_first_and_s1_and_s2_take_it(self):
        # Bytewise: "S" sorts before "s".
        when = self.topics_in_one_second("s1 side", "S3 side")
        self.assert_settled_on("S3 side", when)


if __name__ == "__main__":
    unittest.main()
