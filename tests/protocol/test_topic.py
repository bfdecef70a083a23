"""TOPIC: showing (331, 332, 333), setting, +t, and the cut to TOPICLEN."""

import re
import unittest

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


if __name__ == "__main__":
    unittest.main()
