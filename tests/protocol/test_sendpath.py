"""The send path keeps up with a client that reads: a burst of channel
traffic larger than the class's send queue, all of it read by the server in
one pass, reaches a reading member whole, while a member that never reads is
still dropped at its limit (test_limits)."""

import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase

# No per-address limit: every member connects from 127.0.0.1.
CROWD_CONF = (
    "M:" + SERVER_NAME + "::Protocol test server::1\n"
    "P::127.0.0.1::{port}\n"
    "Y:1:90:0:500:80000\n"
    "I:*@*::*@*::1\n"
)


class SendPath(DaemonTestCase):
    TIME_LIMIT = 60

    def test_a_reading_member_gets_a_burst_larger_than_its_send_queue(self):
        daemon = self.start_daemon(conf=CROWD_CONF, ini=DEFAULT_INI)
        reader = self.connect(daemon)
        reader.register("reader")
        reader.send("JOIN #burst")
        senders = []
        for i in range(200):
            sender = self.connect(daemon)
            sender.register("s%03d" % i)
            sender.send("JOIN #burst")
            senders.append(sender)
        # Every JOIN has reached the reader once the last one has.
        while not reader.readline().startswith(":s199!"):
            pass
        text = "y" * 470
        for sender in senders:
            sender.send_raw(("PRIVMSG #burst :" + text + "\r\n").encode())
        got = 0
        while got < 200:
            line = reader.readline(20)
            self.assertIsNotNone(line, "the reader was closed after %d lines" % got)
            self.assertNotIn("Max SendQ exceeded", line)
            if " PRIVMSG #burst :" in line:
                got += 1
        reader.send("PING :still-here")
        while True:
            line = reader.readline(10)
            self.assertIsNotNone(line)
            if "PONG" in line:
                break


if __name__ == "__main__":
    unittest.main()
