"""Real daemons linked into one network: traffic across a link and along a
chain of three, LUSERS on both sides, channel bursts merged by timestamp
until NAMES, MODE and TOPIC read the same everywhere, nick collisions in both
directions, and a split of the chain."""

import time
import unittest

from harness import DaemonTestCase, wait_until
from network import NETWORK_INI, PEER_NAME, Network, ScriptedPeer, link_lines, wait_reply

A, B, C = "a.test.example", "b.test.example", "c.test.example"
# Clients are not paced (the tests send several commands at once), and
# topics travel with the channel burst.
INI = NETWORK_INI + "Penalty=0\nTopicBurst=1\n"
# The same with TopicBurst at its default.
DEFAULT_TOPICS_INI = NETWORK_INI + "Penalty=0\n"


def until(client, text):
    """The lines up to the first that contains text."""
    return wait_reply(client, lambda l: text in l)


def channel_view(client, nick, channel):
    """(NAMES, MODE, TOPIC) of channel as client sees it."""
    client.send("NAMES " + channel)
    names = sorted(until(client, " 353 ")[-1].split(" :", 1)[1].split())
    client.send("MODE " + channel)
    mode = until(client, " 324 ")[-1].split(" ", 4)[4]
    client.send("TOPIC " + channel)
    reply = wait_reply(client, lambda l: " 331 " in l or " 332 " in l)[-1]
    topic = reply.split(" :", 1)[1] if " 332 " in reply else None
    return names, mode, topic


def creation_ts(client, channel):
    client.send("MODE " + channel)
    return int(until(client, " 329 ")[-1].split(" ")[-1])


class TwoServers(DaemonTestCase):
    TIME_LIMIT = 60

    def test_traffic_crosses_the_link_both_ways(self):
        net = Network(self, [A, B], [(0, 1)], ini=INI)
        alice = net.client(0, "alice")
        bob = net.client(1, "bob")
        net.sync()
        for client, nick in ((alice, "alice"), (bob, "bob")):
            client.send("LUSERS")
            lines = until(client, " 255 ")
            self.assertIn(":There are 4 users and 0 invisible on 2 servers",
                          [l for l in lines if " 251 " in l][-1])
            self.assertTrue(lines[-1].endswith(":I have 2 clients and 1 servers"), lines[-1])

        alice.send("PRIVMSG bob :hello bob", "NOTICE bob :psst")
        self.assertEqual(until(bob, "hello")[-1], ":alice!~tester@127.0.0.1 PRIVMSG bob :hello bob")
        self.assertEqual(until(bob, "psst")[-1], ":alice!~tester@127.0.0.1 NOTICE bob :psst")
        bob.send("PRIVMSG alice :hello alice")
        self.assertEqual(until(alice, "hello")[-1], ":bob!~tester@127.0.0.1 PRIVMSG alice :hello alice")

        alice.send("JOIN #c")
        until(alice, " 366 ")
        bob.send("JOIN #c")
        self.assertEqual(until(alice, " JOIN ")[-1], ":bob!~tester@127.0.0.1 JOIN :#c")
        self.assertIn(" 353 bob = #c :", "\n".join(until(bob, " 366 ")))
        alice.send("MODE #c +m", "MODE #c +v bob", "TOPIC #c :the topic")
        self.assertEqual(until(bob, " MODE #c +m")[-1], ":alice!~tester@127.0.0.1 MODE #c +m")
        self.assertEqual(until(bob, " MODE #c +v")[-1], ":alice!~tester@127.0.0.1 MODE #c +v bob")
        self.assertEqual(until(bob, " TOPIC ")[-1], ":alice!~tester@127.0.0.1 TOPIC #c :the topic")
        bob.send("PRIVMSG #c :voiced")
        self.assertEqual(until(alice, "voiced")[-1], ":bob!~tester@127.0.0.1 PRIVMSG #c :voiced")
        net.sync()
        self.assertEqual(channel_view(alice, "alice", "#c"), channel_view(bob, "bob", "#c"))

        bob.send("NICK bobby")
        self.assertEqual(until(alice, " NICK ")[-1], ":bob!~tester@127.0.0.1 NICK :bobby")
        alice.send("KICK #c bobby :out")
        bobby = bob
        self.assertEqual(until(bobby, " KICK ")[-1], ":alice!~tester@127.0.0.1 KICK #c bobby :out")
        bobby.send("JOIN #c")
        until(alice, " JOIN ")
        bobby.send("PART #c :leaving")
        # #c is moderated: a member who may not speak leaves without a reason.
        self.assertEqual(until(alice, " PART ")[-1], ":bobby!~tester@127.0.0.1 PART #c")
        bobby.send("JOIN #c")
        until(alice, " JOIN ")
        alice.send("MODE #c -m")
        # Part only once b has applied -m, or it may still strip the reason.
        until(bobby, " MODE #c -m")
        bobby.send("PART #c :leaving")
        self.assertEqual(until(alice, " PART ")[-1], ":bobby!~tester@127.0.0.1 PART #c :leaving")
        bobby.send("JOIN #c")
        until(alice, " JOIN ")
        bobby.send("QUIT :bye now")
        self.assertEqual(until(alice, " QUIT ")[-1], ":bobby!~tester@127.0.0.1 QUIT :Quit: bye now")
        net.sync()
        alice.send("LUSERS")
        self.assertIn(":There are 3 users and 0 invisible on 2 servers", until(alice, " 251 ")[-1])

    def test_channel_bursts_merge_until_both_sides_read_the_same(self):
        net = Network(self, [A, B], [], ini=INI)
        alice = net.client(0, "alice")
        bob = net.client(1, "bob")
        # Older on A, newer on B: A's modes, bans, topic and ops stay, B's go.
        alice.send("JOIN #older", "MODE #older +m", "MODE #older +b *!*@a.example", "TOPIC #older :from a")
        until(alice, " TOPIC ")
        # Older on B, and invite-only: A's members are kicked before B's join.
        bob.send("JOIN #newer", "MODE #newer +i", "TOPIC #newer :from b")
        until(bob, " TOPIC ")
        time.sleep(2.5)  # timestamps are whole seconds of a cached clock
        bob.send("JOIN #older", "MODE #older +sl 7", "MODE #older +b *!*@b.example", "TOPIC #older :from b")
        until(bob, " TOPIC ")
        alice.send("JOIN #newer", "MODE #newer +p", "TOPIC #newer :from a")
        until(alice, " TOPIC ")
        self.assertLess(creation_ts(alice, "#older"), creation_ts(bob, "#older"))

        net.link(0, 1)
        self.assertEqual(until(alice, " KICK ")[-1], ":%s KICK #newer alice :Net Rider" % A)
        for channel, names, mode, topic in (("#older", ["@alice", "bob"], "+mnt", "from a"),
                                            ("#newer", ["@bob"], "+int", "from b")):
            with self.subTest(channel=channel):
                seen_a = channel_view(alice, "alice", channel)
                seen_b = channel_view(bob, "bob", channel)
                self.assertEqual(seen_a, seen_b)
                self.assertEqual(seen_a[0], names)
                self.assertEqual(sorted(seen_a[1].split(" ")[0]), sorted(mode))
                self.assertEqual(seen_a[2], topic)
                self.assertEqual(creation_ts(alice, channel), creation_ts(bob, channel))
        alice.send("MODE #older +b")
        bans = [l.split(" ")[4] for l in until(alice, " 368 ") if " 367 " in l]
        self.assertEqual(bans, ["*!*@a.example"])

    def test_with_default_settings_both_sides_show_the_same_topic(self):
        net = Network(self, [A, B], [], ini=DEFAULT_TOPICS_INI)
        alice = net.client(0, "alice")
        bob = net.client(1, "bob")
        absent = object()
        # (channel, older on, topic on a, topic on b, topic after the link);
        # None: no topic; absent: no such channel on that side.
        cases = [("#older", 0, "from a", "from b", "from a"),
                 ("#newer", 1, "from a", "from b", "from b"),
                 ("#aonly", 0, "only a", absent, "only a"),
                 ("#bonly", 1, absent, "only b", "only b"),
                 ("#olderhasnone", 0, None, "from b", None)]
        for made in ("older", "newer"):
            if made == "newer":
                time.sleep(2.5)  # timestamps are whole seconds of a cached clock
            for channel, older, on_a, on_b, _ in cases:
                for side, client, topic in ((0, alice, on_a), (1, bob, on_b)):
                    if topic is absent or (side == older) != (made == "older"):
                        continue
                    client.send("JOIN " + channel)
                    until(client, " 366 ")
                    if topic is not None:
                        client.send("TOPIC %s :%s" % (channel, topic))
                        until(client, " TOPIC ")

        net.link(0, 1)
        for channel, _, _, _, topic in cases:
            with self.subTest(channel=channel):
                seen_a = channel_view(alice, "alice", channel)
                self.assertEqual(seen_a, channel_view(bob, "bob", channel))
                self.assertEqual(seen_a[2], topic)

    def test_equal_timestamps_merge_both_sides(self):
        net = Network(self, [A, B], [], ini=INI, extra_conf=[link_lines(PEER_NAME)] * 2)
        alice = net.client(0, "alice")
        bob = net.client(1, "bob")
        channel = "#eq"
        alice.send("JOIN " + channel)
        bob.send("JOIN " + channel)
        until(alice, " 366 ")
        until(bob, " 366 ")
        # Each side stamps the channel by its own clock. A scripted server
        # on the side whose stamp is newer sends a MODE with the older one,
        # which lowers it there: the two are equal, whatever the clocks
        # read. It leaves before the link.
        stamps = [creation_ts(alice, channel), creation_ts(bob, channel)]
        newer = 0 if stamps[0] > stamps[1] else 1
        peer = ScriptedPeer(self, net.daemons[newer])
        peer.link()
        peer.read_until_token("EA")
        peer.send("%s M %s +t %d" % (peer.numeric, channel, min(stamps)))
        self.assertTrue(wait_until(lambda: creation_ts((alice, bob)[newer], channel) == min(stamps), 20,
                                   interval=0.1))
        peer.conn.close()
        self.assertTrue(wait_until(lambda: net.server_count(newer) == 1, 20, interval=0.3))
        alice.send("MODE %s +l 10" % channel, "MODE %s +s" % channel)
        bob.send("MODE %s +l 5" % channel, "MODE %s +m" % channel)
        until(alice, " MODE %s +s" % channel)
        until(bob, " MODE %s +m" % channel)
        net.link(0, 1)
        seen_a = channel_view(alice, "alice", channel)
        self.assertEqual(seen_a, channel_view(bob, "bob", channel))
        self.assertEqual(seen_a[0], ["@alice", "@bob"])
        self.assertEqual(sorted(seen_a[1]), sorted("+smntl 10"))
        self.assertEqual([creation_ts(alice, channel), creation_ts(bob, channel)], [min(stamps)] * 2)

    def test_nick_collisions_both_ways(self):
        net = Network(self, [A, B], [], ini=INI)
        # Different user@host: the older nick stays. Same user@host: the
        # newer is the user's reconnect and stays.
        old_a = net.client(0, "first", user="one")
        old_b = net.client(1, "second", user="one")
        same_a = net.client(0, "third", user="same")
        time.sleep(2.5)  # timestamps are whole seconds of a cached clock
        new_b = net.client(1, "first", user="two")
        new_a = net.client(0, "second", user="two")
        same_b = net.client(1, "third", user="same")
        net.link(0, 1)
        for killed in (new_b, new_a, same_a):
            last = killed.lines_until_closed(timeout=10)[-1]
            self.assertTrue(last.startswith("ERROR :Closing Link: ") and "Killed" in last, last)
        for kept in (old_a, old_b, same_b):
            kept.send("PING :alive")
            until(kept, ":alive")
        net.sync()
        for i in (0, 1):
            watcher = net.watcher(i)
            watcher.send("LUSERS")
            self.assertIn(":There are 5 users and 0 invisible on 2 servers", until(watcher, " 251 ")[-1])


class ThreeServers(DaemonTestCase):
    TIME_LIMIT = 90

    def test_a_chain_carries_traffic_end_to_end_and_a_split_leaves_two_consistent(self):
        net = Network(self, [A, B, C], [(0, 1), (2, 1)], ini=INI)
        alice = net.client(0, "alice")
        bob = net.client(1, "bob")
        carol = net.client(2, "carol")
        alice.send("JOIN #chain")
        until(alice, " 366 ")
        net.sync()  # else a JOIN on C may make the channel before alice's arrives
        for client in (bob, carol):
            client.send("JOIN #chain")
            until(client, " 366 ")
        net.sync()
        carol.send("PRIVMSG #chain :from the far end", "PRIVMSG alice :direct")
        self.assertEqual(until(alice, "far end")[-1], ":carol!~tester@127.0.0.1 PRIVMSG #chain :from the far end")
        self.assertEqual(until(alice, "direct")[-1], ":carol!~tester@127.0.0.1 PRIVMSG alice :direct")
        alice.send("MODE #chain +o carol")
        self.assertEqual(until(carol, " MODE ")[-1], ":alice!~tester@127.0.0.1 MODE #chain +o carol")
        alice.send("LUSERS")
        self.assertIn(":There are 6 users and 0 invisible on 3 servers", until(alice, " 251 ")[-1])
        views = [channel_view(c, n, "#chain") for c, n in ((alice, "alice"), (bob, "bob"), (carol, "carol"))]
        self.assertEqual(views[0], views[1])
        self.assertEqual(views[0], views[2])

        net.stop(2)
        self.assertEqual(until(alice, " QUIT ")[-1], ":carol!~tester@127.0.0.1 QUIT :%s %s" % (B, C))
        net.wait_linked(servers=(0, 1))
        self.assertEqual(channel_view(alice, "alice", "#chain"), channel_view(bob, "bob", "#chain"))
        self.assertEqual(channel_view(alice, "alice", "#chain")[0], ["@alice", "bob"])


if __name__ == "__main__":
    unittest.main()
