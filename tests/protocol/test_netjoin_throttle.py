"""The connection throttle across a link: the users of a burst connected
long ago and are no connection attempts on the server that receives the
burst, while a user that connects to a linked server is one. The hub runs
without the throttle, the leaf with it; each test's users come from an
address of their own, apart from the fixture's clients on 127.0.0.1."""

import unittest

from harness import Client, DaemonTestCase
from network import NETWORK_INI, SNO_GENERAL, SNO_NETWORK, Network, wait_reply
from test_daemon import THROTTLED
from test_squit import oper

HUB, LEAF = "hub.test.example", "leaf.test.example"
HUB_INI = NETWORK_INI
LEAF_INI = NETWORK_INI.replace("NoThrottle=1\n", "NoThrottle=0\n")
OPER = "O:*@127.0.0.1:op-pw:op::1\n"


class NetjoinThrottle(DaemonTestCase):
    TIME_LIMIT = 90

    def network(self, linked):
        """The hub (0) and the leaf (1); the leaf dials the hub when linked."""
        return Network(self, [HUB, LEAF], [(1, 0)] if linked else [], ini=[HUB_INI, LEAF_INI],
                       extra_conf=[OPER, ""])

    def test_the_users_of_a_burst_leave_their_address_free_to_connect(self):
        net = self.network(linked=False)
        for i in range(4):
            net.client(0, "crowd%d" % i, source="127.0.0.5")
        op = net.client(0, "op", notices=SNO_GENERAL | SNO_NETWORK)
        oper(op, "op", "op-pw")

        net.link(1, 0)
        net.client(1, "newcomer1", source="127.0.0.5")

        op.send("SQUIT %s :test" % LEAF)
        wait_reply(op, lambda l: l.endswith("Received SQUIT %s from op[~tester@127.0.0.1]: test" % LEAF))
        # The leaf dials again by itself; once the hub has the new link,
        # the wait covers the leaf's part of both bursts.
        wait_reply(op, lambda l: l.endswith("Net junction: %s %s" % (HUB, LEAF)), timeout=20)
        net.wait_linked()
        net.client(1, "newcomer2", source="127.0.0.5")

    def test_users_that_connect_to_a_linked_server_are_attempts(self):
        net = self.network(linked=True)
        for i in range(3):
            net.client(0, "hasty%d" % i, source="127.0.0.7")
        net.sync()
        late = Client("127.0.0.1", net.daemons[1].port, source="127.0.0.7")
        self.addCleanup(late.close)
        self.assertEqual(late.lines_until_closed(), [THROTTLED])


if __name__ == "__main__":
    unittest.main()
