"""The two servers of examples/network, run from their own files on one
machine (only the ports moved), link again by themselves: after an
operator's SQUIT with users on both sides, and after a link password typed
wrong is put right with the hub's connection throttle on. The leaf's dials
are further apart than the throttle's window, so neither locks it out."""

import re
import signal
import time
import unittest

from harness import bound, wait_until
from network import registered
from test_examples import LEAF, ExampleTestCase, example_files, ison

HUB_LINKED = "Link with leaf.example.net established"


class ExampleNetworkHeals(ExampleTestCase):

    # The leaf dials 32 seconds after its start and every 32 seconds while
    # the link is down.
    TIME_LIMIT = 240

    def wait_links(self, hub, leaf, count, timeout):
        """Waits until the hub's log holds count established links (timeout
        is a bound)."""
        linked = wait_until(lambda: hub.log().count(HUB_LINKED) >= count, timeout, interval=0.5)
        self.assertTrue(linked, "link %d not up within %d s; hub log:\n%s\nleaf log:\n%s"
                        % (count, timeout, hub.log(), leaf.log()))

    def test_a_squit_heals_by_itself_with_users_on_both_sides(self):
        hub, leaf, _ = self.network()
        self.wait_links(hub, leaf, 1, 60)

        admin = registered(self, hub, "admin")
        self.oper(admin)
        for nick in ("carol", "dave", "erin"):
            registered(self, leaf, nick)
        admin.send("SQUIT leaf.example.net :test")
        self.wait_links(hub, leaf, 2, 90)

        # A newcomer is the fifth user from this address, which the I: lines
        # admit, and it sees the leaf's users again.
        start = time.monotonic()
        frank = registered(self, hub, "frank")
        self.assertLess(time.monotonic() - start, bound(10))
        self.assertTrue(wait_until(lambda: ison(frank, "carol dave erin") == ["carol", "dave", "erin"],
                                   10, interval=0.3))

    def test_a_link_password_put_right_links_without_anything_else_done(self):
        def mistyped(conf):
            return re.sub(r"^C:127\.0\.0\.1:[^:]*:", "C:127.0.0.1:mistyped:", conf, flags=re.M)
        hub, leaf, ports = self.network(one_machine=False, leaf_conf=mistyped)

        # A minute of tries, each refused for its password, none throttled.
        time.sleep(60)
        self.assertIn("No C-line", leaf.log())
        self.assertNotIn("throttled", leaf.log())

        leaf.write_files(*example_files(LEAF, ports, one_machine=False))
        leaf.signal(signal.SIGHUP)
        self.wait_links(hub, leaf, 1, 100)


if __name__ == "__main__":
    unittest.main()
