"""Server links: the PASS and SERVER handshake, the burst this server sends,
every refusal with its notice and closing text, remote introductions, server
collisions and loops, END_OF_BURST and EOB_ACK.

A scripted P10 peer (network.ScriptedPeer) plays the other server."""

import re
import time
import unittest

from harness import SERVER_NAME, DaemonTestCase, wait_until
from network import (LINK_PASSWORD, PEER_INI, PEER_NAME, SNO_GENERAL, SNO_NETWORK, SNO_UNAUTH, ScriptedPeer,
                     base64, peer_conf, registered, server_conf, wait_reply)

NOTICES = SNO_GENERAL | SNO_NETWORK | SNO_UNAUTH
NOTICE = ":" + SERVER_NAME + " NOTICE * :*** Notice -- "


def refused(reason):
    return "ERROR :Closing Link: [127.0.0.1] by %s (%s)" % (SERVER_NAME, reason)


def vmrss_kb(pid):
    """The resident set size of process pid in kB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def squit(reason):
    """How this server closes a link that was accepted."""
    return "AB SQ %s 0 :%s" % (SERVER_NAME, reason)


class LinkTestCase(DaemonTestCase):

    def start(self, conf=None, ini=PEER_INI):
        self.daemon = self.start_daemon(conf or peer_conf(), ini)
        self.oper = registered(self, self.daemon, "watch", NOTICES)
        return self.daemon

    def peer(self, **kw):
        return ScriptedPeer(self, self.daemon, **kw)

    def notice(self, text, timeout=5):
        """Waits for the server notice text on the watching client."""
        wait_reply(self.oper, lambda l: l == NOTICE + text, timeout)

    def lusers_servers(self):
        self.oper.send("LUSERS")
        line = wait_reply(self.oper, lambda l: " 251 " in l)[-1]
        return int(line.split(" ")[-2])


class Handshake(LinkTestCase):

    def test_link_up_answers_and_bursts_then_acknowledges(self):
        self.start()
        self.oper.send("JOIN #here")
        wait_reply(self.oper, lambda l: " 366 " in l)
        peer = self.peer()
        # The whole burst of the peer arrives in one write, well past the
        # 512 bytes a registering connection may send.
        users = [peer.nick_line("user%d" % i, realname="x" * 40) for i in range(12)]
        self.assertGreater(sum(len(u) for u in users), 600)
        lines = peer.link(users)
        self.assertEqual(lines[0], "PASS :" + LINK_PASSWORD)
        self.assertRegex(lines[1], r"^SERVER %s 1 (\d+) (\d+) J10 AB[A-Za-z0-9\[\]]{3} \+h :Network test server$"
                         % re.escape(SERVER_NAME))
        self.assertRegex(lines[2], r"^AB N watch 1 \d+ ~tester 127\.0\.0\.1 \+\w+ B\]AAAB ABAAA :Protocol Tester$")
        self.assertRegex(lines[3], r"^AB B #here \d+ \+nt ABAAA:o$")
        self.assertEqual(lines[4:], ["AB EB "])
        self.assertEqual(peer.read_until_token("EA"), ["AB EA "])
        self.notice("Link with %s established" % PEER_NAME)
        self.notice("Net junction: %s %s" % (SERVER_NAME, PEER_NAME))
        self.notice("Completed net.burst from %s." % PEER_NAME)
        self.assertEqual(self.lusers_servers(), 2)
        self.oper.send("LUSERS")
        self.assertIn(":There are 13 users and 0 invisible on 2 servers",
                      wait_reply(self.oper, lambda l: " 251 " in l)[-1])

    def test_answer_carries_the_link_timestamp_and_a_plain_flags_word_without_hub(self):
        self.start(ini=PEER_INI + "Hub=0\n")
        peer = self.peer()
        lines = peer.link()
        words = lines[1].split(" ")
        self.assertEqual(words[7], "+")
        self.assertGreaterEqual(int(words[4]), int(time.time()) - 5)

    def test_p10_protocol_word_and_a_line_without_flags_word_link(self):
        self.start()
        peer = self.peer()
        lines = peer.link(server_line=peer.server_line(protocol="P10", flags=""))
        self.assertEqual(lines[-1], "AB EB ")
        self.assertEqual(peer.read_until_token("EA"), ["AB EA "])

    def test_an_earlier_start_time_of_the_peer_is_adopted_after_the_answer(self):
        self.start()
        peer = self.peer()
        early = int(time.time()) - 5000
        lines = peer.link(server_line=peer.server_line(start=early))
        ours = int(lines[1].split(" ")[3])
        self.assertGreater(ours, early)  # the answer carries the old start time
        self.notice("got earlier start time: %d < %d" % (early, ours))

    def test_refusals_close_with_their_texts(self):
        now = int(time.time())
        conf = peer_conf(extra="C:127.0.0.1:nodots:nodots::2\n")
        self.start(conf)
        # (what the peer sends, closing text, notice or None)
        cases = [
            (dict(password="wrong"), "No C-line",
             "Received unauthorized connection from %s: password incorrect" % PEER_NAME),
            (dict(name="other.test.example"), "No C-line",
             "Received unauthorized connection from other.test.example: no server name match"),
            # A C: line whose name has no "." names exactly that server.
            (dict(name="any.test.example", password="nodots"), "No C-line",
             "Received unauthorized connection from any.test.example: no server name match"),
            (dict(hops="2"), "Bogus hopcount (2)", None),
            (dict(start=100, linkts=now), "Bogus timestamps (100 %d)" % now, None),
            (dict(start=now, linkts="soon"), "Bogus timestamps (%d soon)" % now, None),
            (dict(protocol="J09"), "Bogus protocol (J09)", None),
            (dict(name="nodot"), "Bogus servername (nodot)", None),
            (dict(numeric_field="AB!!!"), "Bogus numeric (AB!!!)", None),
            (dict(numeric_field="U]]"), None, None),  # the short form is fine
            # Client masks only of the form 2^k - 1.
            (dict(numeric_field="AUAAB"), None, None),
            (dict(numeric_field="AUAAC"), "Bogus numeric (AUAAC)", None),
            (dict(numeric_field="AU]]A"), "Bogus numeric (AU]]A)", None),
        ]
        for change, closing, notice in cases:
            with self.subTest(change=change):
                password = change.pop("password", LINK_PASSWORD)
                name = change.get("name", PEER_NAME)
                peer = self.peer(name=name, password=password)
                line = peer.server_line(**change)
                peer.handshake(line)
                got = peer.lines_until_closed() if closing else None
                if closing:
                    self.assertEqual(got[-1:], [refused(closing)])
                    if notice:
                        self.notice(notice)
                else:
                    self.assertEqual(peer.readline(), "PASS :" + password)
                    peer.conn.close()
                    self.notice("Net break: %s %s (Server %s closed the connection)" % (SERVER_NAME, name, name))
        self.assertEqual(self.lusers_servers(), 1)

    def test_no_line_for_the_address(self):
        self.start(server_conf(SERVER_NAME, 1) + "C:10.1.2.3:%s:%s::2\n" % (LINK_PASSWORD, PEER_NAME))
        peer = self.peer()
        peer.handshake()
        self.assertEqual(peer.lines_until_closed()[-1:], [refused("No C-line")])
        self.notice("Received unauthorized connection from %s: no mask match" % PEER_NAME)

    def test_a_port_for_clients_only(self):
        conf = server_conf(SERVER_NAME, 1).replace("P::127.0.0.1::{port}", "P::127.0.0.1:C:{port}")
        self.start(conf + "C:127.0.0.1:%s:%s::2\n" % (LINK_PASSWORD, PEER_NAME))
        peer = self.peer()
        peer.send("PASS :" + LINK_PASSWORD, "SERVER " + PEER_NAME + " 1 1 1 J10 :x")
        self.assertEqual(peer.lines_until_closed()[-1:], [refused("Use another port")])

    def test_a_short_server_line(self):
        self.start()
        peer = self.peer()
        peer.send("PASS :" + LINK_PASSWORD, "SERVER %s 1 %d %d J10 :x" % (PEER_NAME, time.time(), time.time()))
        self.assertEqual(peer.lines_until_closed()[-1:], [refused("Not enough parameters")])

    def test_password_is_never_shown(self):
        self.start()
        peer = self.peer(password="sekrit-link-pass")
        peer.handshake()
        peer.lines_until_closed()
        self.notice("Received unauthorized connection from %s: password incorrect" % PEER_NAME)
        self.assertNotIn("sekrit-link-pass", self.daemon.log())

    def test_without_hub_a_second_link_is_refused(self):
        conf = peer_conf(extra="C:127.0.0.1:%s:second.test.example::2\n" % LINK_PASSWORD)
        self.start(conf, PEER_INI + "Hub=0\n")
        self.peer().link()
        second = self.peer(name="second.test.example", numeric=21)
        second.handshake()
        self.assertEqual(second.lines_until_closed()[-1:], [refused("I am not configured to be hub")])
        self.notice("Failed connection from second.test.example, this server is not hub.")


class LinkLog(LinkTestCase):
    """What an operator finds in the log about links, beside the notices."""

    def logged(self, text):
        """The log holds the line (written by now, or right after a close)."""
        line = "   " + text + "\n"
        self.assertTrue(wait_until(lambda: line in self.daemon.log(), 5), self.daemon.log())

    def test_refusals_links_and_their_ends_reach_the_log(self):
        self.start(peer_conf(hub_mask="other.*"))
        wrong = self.peer(password="wrong")
        wrong.handshake()
        wrong.lines_until_closed()
        self.logged("Received unauthorized connection from %s: password incorrect" % PEER_NAME)

        peer = self.peer()
        peer.link()
        peer.read_until_token("EA")
        self.logged("Link with %s established" % PEER_NAME)

        # The name again under another numeric, on a link of its own.
        twin = self.peer(numeric=21)
        twin.handshake()
        twin.lines_until_closed()
        self.logged("Link with %s refused: name collision, different numerics: 21 20" % PEER_NAME)
        # And behind the link: refused by SQUIT, the link stays.
        now = int(time.time())
        peer.send("AU S other.test.example 2 %d %d J10 AV]]] + :Other" % (now, now),
                  "AU S other.test.example 2 %d %d J10 AW]]] + :Other" % (now, now))
        peer.read_until_token("SQ")
        self.logged("Server other.test.example from %s refused: name collision, different numerics: 22 21"
                    % PEER_NAME)

        # The H: line allows other.*: the closing text alone would not say
        # which server needed one.
        peer.send("AU S leaf.test.example 2 %d %d J10 AX]]] + :Leaf" % (now, now))
        self.assertEqual(peer.lines_until_closed()[-1:], [squit("No H-line")])
        self.notice("No H-line allows leaf.test.example behind %s" % PEER_NAME)
        self.logged("No H-line allows leaf.test.example behind %s" % PEER_NAME)
        self.logged("Link with %s cancelled: No H-line" % PEER_NAME)

        again = self.peer()
        again.link()
        again.read_until_token("EA")
        again.conn.close()
        self.notice("Net break: %s %s (Server %s closed the connection)" % (SERVER_NAME, PEER_NAME, PEER_NAME))
        self.logged("Link with %s cancelled: Server %s closed the connection" % (PEER_NAME, PEER_NAME))


class RemoteServers(LinkTestCase):

    def linked_peer(self, hub_mask="*", **kw):
        self.start(peer_conf(hub_mask=hub_mask))
        peer = self.peer(**kw)
        peer.link()
        peer.read_until_token("EA")
        return peer

    def test_introduction_is_counted_and_burst_ends(self):
        peer = self.linked_peer()
        now = int(time.time())
        peer.send("AU S leaf.test.example 2 %d %d J10 AV]]] +s :Leaf" % (now, now))
        self.notice("Net junction: %s leaf.test.example" % PEER_NAME)
        peer.send("AV EB")
        self.notice("Completed net.burst from leaf.test.example.")
        self.assertEqual(self.lusers_servers(), 3)
        # Not the direct peer: no EA for it; a second EB changes nothing.
        peer.send("AV EB", "AV EA")
        self.notice("leaf.test.example acknowledged end of net.burst.")
        peer.send("AU G :x")
        peer.read_until_token("Z")

    def test_eob_ack_during_a_burst_is_only_noticed(self):
        peer = self.linked_peer()
        now = int(time.time())
        peer.send("AU S leaf.test.example 2 %d %d J10 AV]]] + :Leaf" % (now, now), "AV EA")
        self.notice("leaf.test.example EA without EB")

    def test_refused_introductions_close_the_link(self):
        now = int(time.time())
        cases = [
            ("AU S leaf.test.example 3 %d %d J10 AV]]] + :Leaf" % (now, now),
             "Bogus hopcount: (%s 1 3)" % PEER_NAME, "*"),
            ("AU S leaf.test.example 2 %d 5 J10 AV]]] + :Leaf" % now, "Bogus timestamps (%d 5)" % now, "*"),
            ("AU S leaf 2 %d %d J10 AV]]] + :Leaf" % (now, now), "Bogus servername (leaf)", "*"),
            ("AU S leaf.test.example 2 %d %d J10 AV]]! + :Leaf" % (now, now), "Bogus numeric (AV]]!)", "*"),
            ("AU S leaf.test.example 2 %d %d J10 AVAA[ + :Leaf" % (now, now), "Bogus numeric (AVAA[)", "*"),
            ("AU S leaf.test.example 2 %d %d J10 AV]]] :Leaf" % (now, now),
             "Not enough parameters in SERVER message", "*"),
            ("AU S leaf.test.example 2 %d %d J10 AV]]] + :Leaf" % (now, now), "No H-line", "other.*"),
        ]
        for line, reason, hub_mask in cases:
            with self.subTest(reason=reason):
                peer = self.linked_peer(hub_mask)
                peer.send(line)
                self.assertEqual(peer.lines_until_closed()[-1:], [squit(reason)])
                self.daemon.cleanup()

    def test_numeric_and_name_collisions(self):
        peer = self.linked_peer()
        now = int(time.time())
        peer.send("AU S leaf.test.example 2 %d %d J10 AV]]] + :Leaf" % (now, now))
        self.notice("Net junction: %s leaf.test.example" % PEER_NAME)
        # The same numeric under another name: a wallops and SQUIT back.
        peer.send("AU S clash.test.example 2 %d %d J10 AV]]] + :Clash" % (now, now))
        self.assertEqual(peer.read_until_token("SQ")[-1],
                         "AB SQ clash.test.example %d :NUMERIC collision between clash.test.example and "
                         "leaf.test.example. Is your server numeric correct ?" % now)
        # The same name under another numeric.
        peer.send("AU S leaf.test.example 2 %d %d J10 AW]]] + :Leaf" % (now, now))
        self.assertEqual(peer.read_until_token("SQ")[-1],
                         "AB SQ leaf.test.example %d :name collision, different numerics: 22 21" % now)
        # This server's own name and numeric close the link.
        peer.send("AU S %s 2 %d %d J10 AX]]] + :Me" % (SERVER_NAME, now, now))
        self.assertEqual(peer.lines_until_closed()[-1:], [squit("name collision with me")])

    def test_same_server_from_the_same_direction(self):
        peer = self.linked_peer()
        now = int(time.time())
        leaf = "AU S leaf.test.example 2 %d %d J10 AV]]] + :Leaf" % (now, now)
        peer.send(leaf)
        self.notice("Net junction: %s leaf.test.example" % PEER_NAME)
        peer.send(leaf)
        self.assertEqual(peer.lines_until_closed()[-1:],
                         [squit("collision, both servers from same direction. impossible.")])

    def test_hop_counts_at_the_ends_of_their_range_are_bounded(self):
        peer = self.linked_peer()
        now = int(time.time())
        # (hop count sent, hop count shown); the relay adds one to it.
        cases = [("2147483647", "4096"), ("-2147483648", "1"), ("0", "1"), ("99999999999", "4096"), ("3", "3")]
        for i, (sent, shown) in enumerate(cases):
            with self.subTest(hops=sent):
                nick = "hopper%d" % i
                peer.send("AU N %s %s %d u h.fuzz AAAAAA %s :x" % (nick, sent, now, peer.user_numeric()), "AU G :x")
                peer.read_until_token("Z")  # the introduction has been read
                self.oper.send("WHO %s %%nd" % nick)
                got = [l.split() for l in wait_reply(self.oper, lambda l: " 315 " in l)]
                self.assertIn([":" + SERVER_NAME, "354", "watch", nick, shown], got)

    def test_a_thousand_servers_with_the_widest_client_mask_cost_little(self):
        # Each client table covers 262144 numerics ("]]]"), as real servers
        # and services announce; memory must follow the clients, not the mask.
        peer = self.linked_peer()
        pid = self.daemon.pidfile_pid()
        before = vmrss_kb(pid)
        now = int(time.time())
        count = 1000
        started = time.monotonic()
        peer.send(*("AU S s%d.test.example 2 %d %d P10 %s]]] + :Leaf" % (i, now, now, base64(100 + i, 2))
                    for i in range(count)))
        peer.send("AU G :done")
        peer.read_until_token("Z", timeout=60)
        elapsed = time.monotonic() - started
        self.assertEqual(self.lusers_servers(), count + 2)
        grown = vmrss_kb(pid) - before
        # A full table each would be 2 GB and seconds of filling.
        self.assertLess(grown, 20 * 1024, "resident memory grew by %d kB" % grown)
        self.assertLess(elapsed, 5, "1000 S lines took %.1f s" % elapsed)


class Collisions(LinkTestCase):
    """Two scripted peers: a server known through one is introduced again."""

    def start_two(self):
        extra = "".join("C:127.0.0.1:%s:%s::2\nH:*::%s\n" % (LINK_PASSWORD, n, n)
                        for n in ("second.test.example", "third.test.example"))
        self.start(peer_conf(extra=extra))

    def linked(self, **kw):
        peer = self.peer(**kw)
        peer.link()
        peer.read_until_token("EA")
        return peer

    def two_peers(self):
        self.start_two()
        return self.linked(), self.linked(name="second.test.example", numeric=21)

    def intro(self, uplink, name, numeric, linkts, hops=2):
        now = int(time.time())
        return "%s S %s %d %d %d J10 %s]]] + :x" % (uplink, name, hops, now, linkts, base64(numeric, 2))

    def test_the_new_link_second_youngest_is_squitted_back(self):
        first, second = self.two_peers()
        now = int(time.time())
        first.send(self.intro("AU", "loop.test.example", 23, now + 1000))
        self.notice("Net junction: %s loop.test.example" % PEER_NAME)
        second.send(self.intro("AV", "loop.test.example", 23, now + 500))
        self.assertEqual(second.read_until_token("SQ")[-1],
                         "AB SQ loop.test.example %d :loop: second youngest link" % (now + 500))
        self.notice("loop: loop.test.example, second youngest link")
        self.assertEqual(self.lusers_servers(), 4)

    def test_a_link_on_the_known_side_second_youngest_is_cut(self):
        first, second = self.two_peers()
        now = int(time.time())
        first.send(self.intro("AU", "mid.test.example", 22, now + 2000),
                   self.intro("AW", "loop.test.example", 23, now + 1000, hops=3))
        self.notice("Net junction: mid.test.example loop.test.example")
        second.send(self.intro("AV", "loop.test.example", 23, now - 1000))
        # The known side learns of the removal; the introduction stands.
        self.assertEqual(first.read_until_token("SQ")[-1],
                         "AB SQ loop.test.example %d :loop: second youngest link" % (now + 1000))
        self.notice("Net junction: second.test.example loop.test.example")
        self.assertEqual(self.lusers_servers(), 5)

    def test_the_introducing_link_second_youngest_is_closed(self):
        first, second = self.two_peers()
        now = int(time.time())
        first.send(self.intro("AU", "loop.test.example", 23, now - 1000))
        self.notice("Net junction: %s loop.test.example" % PEER_NAME)
        second.send(self.intro("AV", "loop.test.example", 23, now + 1000))
        self.assertEqual(second.lines_until_closed()[-1:], [squit("loop: second youngest link")])
        self.assertEqual(self.lusers_servers(), 3)

    def test_a_known_server_with_a_younger_link_refuses_the_handshake(self):
        first, second = self.two_peers()
        now = int(time.time())
        first.send(self.intro("AU", "third.test.example", 23, now + 1000))
        self.notice("Net junction: %s third.test.example" % PEER_NAME)
        third = self.peer(name="third.test.example", numeric=23)
        third.handshake()
        self.assertRegex(third.lines_until_closed()[-1],
                         r"^ERROR :Closing Link: \[127\.0\.0\.1\] by %s \(server already exists, link is "
                         r"(99\d|1000) seconds younger\)$" % re.escape(SERVER_NAME))

    def test_a_reconnecting_server_replaces_its_ghost(self):
        self.start_two()
        old = self.linked()
        new = self.peer()
        lines = new.link(end_burst=False)
        self.assertEqual(lines[0], "PASS :" + LINK_PASSWORD)
        self.assertEqual(old.lines_until_closed()[-1:], [squit("Ghost")])
        # Until its END_OF_BURST, a server it brings that is known elsewhere
        # is a ghost loop: the known one goes.
        now = int(time.time())
        second = self.linked(name="second.test.example", numeric=21)
        second.send(self.intro("AV", "dup.test.example", 23, now))
        self.notice("Net junction: second.test.example dup.test.example")
        new.send(self.intro("AU", "dup.test.example", 23, now))
        self.assertEqual(second.read_until_token("SQ")[-1], "AB SQ dup.test.example %d :Ghost loop" % now)
        self.notice("Net junction: %s dup.test.example" % PEER_NAME)


if __name__ == "__main__":
    unittest.main()
