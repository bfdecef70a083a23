"""Names in the configuration file resolve as the system resolves them: the
hosts file first, and localhost even when no name server knows it."""

import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase
from network import registered


class ConfiguredNames(DaemonTestCase):

    def test_listener_on_localhost(self):
        daemon = self.start_daemon(
            "M:%s::Names test server::1\n"
            "P::localhost::{port}\n"
            "Y:1:90:0:500:80000\n"
            "I:*@*:50:*@*::1\n" % SERVER_NAME, DEFAULT_INI)
        client = registered(self, daemon, "alice")
        client.send("QUIT")
        self.assertNotIn("unable to resolve", daemon.log())


if __name__ == "__main__":
    unittest.main()
