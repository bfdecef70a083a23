"""SETTIME: the network clock moved by a server, its bounds, its relay to
the other links, and ReliableClock, under which this server keeps its own
clock and passes it on."""

import re
import time
import unittest

from harness import SERVER_NAME, DaemonTestCase
from network import LINK_PASSWORD, PEER_INI, PEER_NAME, SNO_GENERAL, ScriptedPeer, peer_conf, registered, wait_reply

RELAY_NAME = "relay.test.example"
NOTICE = ":" + SERVER_NAME + " NOTICE * :*** Notice -- "


class SetTime(DaemonTestCase):

    def start(self, ini=PEER_INI):
        conf = peer_conf(extra="C:127.0.0.1:%s:%s::2\n" % (LINK_PASSWORD, RELAY_NAME))
        self.daemon = self.start_daemon(conf, ini)
        self.oper = registered(self, self.daemon, "watch", SNO_GENERAL)
        self.relay = ScriptedPeer(self, self.daemon, name=RELAY_NAME, numeric=21)
        self.relay.link()
        self.relay.read_until_token("EA")
        self.peer = ScriptedPeer(self, self.daemon)
        self.peer.link()
        self.peer.read_until_token("EA")
        self.relay.read_until(lambda l: l == "AU EB ")

    def settime(self, t):
        """The notices and the relay after "SE t" (None: nothing came)."""
        self.peer.send("AU SE %s" % t, "AU G :mark")
        self.peer.read_until_token("Z")
        self.oper.send("PING :mark")
        notices = [l[len(NOTICE):] for l in wait_reply(self.oper, lambda l: l.endswith(" :mark")) if
                   l.startswith(NOTICE + "SETTIME")]
        self.relay.send("AV G :mark")
        relayed = [l for l in self.relay.read_until_token("Z") if " SE " in l]
        return notices, relayed

    def test_the_clock_moves_within_its_bounds_and_is_relayed(self):
        self.start()
        now = int(time.time())
        notices, relayed = self.settime(now - 100)
        self.assertEqual(len(notices), 1)
        self.assertRegex(notices[0], r"^SETTIME from %s, clock is set (99|100|101) seconds backwards$" % PEER_NAME)
        self.assertEqual(relayed, ["AU SE %d" % (now - 100)])
        # The clock now reads 100 seconds earlier: the same time again is no change.
        notices, _ = self.settime(now - 100)
        self.assertRegex(notices[0], r"clock is set [0-2] seconds backwards$")

    def test_exactly_nine_million_seconds_ahead_is_the_limit(self):
        self.start()
        # The network time in the daemon: the peer's link timestamp is close.
        now = int(time.time())
        self.assertEqual(self.settime(now + 9000005), ([], []))
        notices, relayed = self.settime(now + 8999000)
        self.assertRegex(notices[0], r"clock is set 899(8999|9000|9001) seconds forwards$")
        self.assertEqual(relayed, ["AU SE %d" % (now + 8999000)])

    def test_bogus_times_are_ignored(self):
        self.start()
        for t in ("779999999", "0", "-5", "soon"):
            with self.subTest(t=t):
                self.assertEqual(self.settime(t), ([], []))

    def test_without_a_time_the_clock_is_set_to_itself(self):
        self.start()
        notices, relayed = self.settime("")
        self.assertEqual(notices, ["SETTIME from %s, clock is set 0 seconds backwards" % PEER_NAME])
        self.assertLessEqual(abs(int(relayed[0].split(" ")[2]) - time.time()), 2)

    def test_with_reliable_clock_the_own_time_is_kept_and_passed_on(self):
        self.start(PEER_INI + "ReliableClock=1\n")
        now = int(time.time())
        notices, relayed = self.settime(now - 5000)
        self.assertRegex(notices[0], r"^SETTIME from %s, -(499\d|500\d) seconds difference$" % PEER_NAME)
        self.assertEqual(len(relayed), 1)
        self.assertLessEqual(abs(int(relayed[0].split(" ")[2]) - now), 2)

    def test_a_client_gets_481(self):
        self.start()
        self.oper.send("SETTIME 1000000000")
        self.assertIn(" 481 watch ", wait_reply(self.oper, lambda l: " 481 " in l)[-1])


if __name__ == "__main__":
    unittest.main()
