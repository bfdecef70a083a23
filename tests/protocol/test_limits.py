"""Input and output limits of a connection: the flood limit before and
after registration, the registration time limit and the ping timeout, and
the send-queue limit."""

import re
import time
import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, SERVER_NAME, DaemonTestCase


def closing(reason, host="127.0.0.1"):
    """The closing line of a connection that never sent NICK."""
    return "ERROR :Closing Link: [%s] by %s (%s)" % (host, SERVER_NAME, reason)


class BeforeRegistration(DaemonTestCase):

    def test_512th_byte_ends_the_connection_with_excess_flood(self):
        cases = [
            # (host, 511 bytes, the byte that reaches 512, host text in the closing line)
            ("127.0.0.1", b"x" * 511, b"x", "127.0.0.1"),
            ("127.0.0.1", b"NOTICE x :" + b"y" * 99 + b"\r\n" + b"z" * 400, b"\n", "127.0.0.1"),
            ("::1", b"x" * 511, b"x", "0::1"),  # an address text that begins with ":" gets a "0"
        ]
        daemon = self.start_daemon()
        for host, first, last, hosttext in cases:
            with self.subTest(host=host, first=first[:12]):
                self.assertEqual(len(first), 511)
                client = self.connect(daemon, host)
                client.send_raw(first)
                client.expect_silence(1.5)
                client.send_raw(last)
                self.assertEqual(client.lines_until_closed()[-1:], [closing("Excess Flood", hosttext)])


class RegistrationTimeLimit(DaemonTestCase):

    TIME_LIMIT = 130

    def test_connection_that_never_registers_ends_with_ping_timeout(self):
        daemon = self.start_daemon()
        client = self.connect(daemon)
        started = time.monotonic()
        lines = client.lines_until_closed(timeout=115)
        elapsed = time.monotonic() - started
        self.assertEqual(lines[-1:], [closing("Ping Timeout")])
        # More than 90 seconds; each slot is checked once every 8 ticks.
        self.assertGreaterEqual(elapsed, 89.5)
        self.assertLessEqual(elapsed, 103)


class AfterRegistration(DaemonTestCase):

    TIME_LIMIT = 60

    def test_more_than_floodbufsize_at_once_ends_the_client(self):
        daemon = self.start_daemon()
        client = self.connect(daemon)
        client.register("alice")
        client.send_raw(b"PRIVMSG alice :" + b"x" * 1100 + b"\r\n")
        last = client.lines_until_closed()[-1]
        self.assertRegex(last, r"^ERROR :Closing Link: alice\[~?tester@127\.0\.0\.1\] by %s \(Excess Flood\)$"
                         % re.escape(SERVER_NAME))

    def test_idle_client_is_pinged_then_ends_with_ping_timeout(self):
        # Class 1 pings after 8 idle seconds and gives up after 16 (each slot
        # is checked every 8 seconds, so the PING always comes first).
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace("Y:1:90:", "Y:1:8:"))
        client = self.connect(daemon)
        client.register("alice")
        lines = client.lines_until_closed(timeout=30)
        self.assertIn("PING :" + SERVER_NAME, lines)
        self.assertRegex(lines[-1], r"^ERROR :Closing Link: alice\[\S+\] by %s \(Ping Timeout\)$"
                         % re.escape(SERVER_NAME))

    def test_send_queue_overflow_ends_the_client_with_max_sendq_exceeded(self):
        # bob reads nothing; once the socket buffers are full his send queue
        # (6000 bytes in class 1) overflows. Without pacing or a flood limit
        # alice can fill it at once.
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace(":500:80000", ":500:6000"),
                                   ini=DEFAULT_INI + "Penalty=0\nFloodBufSize=10000000\n")
        alice = self.connect(daemon)
        alice.register("alice")
        bob = self.connect(daemon)
        bob.register("bob")
        alice.send("JOIN #sendq")
        # bob joins only once alice is in, or she would never see his JOIN.
        while " 366 " not in alice.readline():
            pass
        bob.send("JOIN #sendq")
        while not alice.readline().startswith(":bob!"):
            pass
        alice.send_raw(("PRIVMSG bob :" + "x" * 490 + "\r\n").encode() * 800)
        while True:
            line = alice.readline(10)
            if " QUIT " in line:
                break
        self.assertRegex(line, r"^:bob!\S+ QUIT :Max SendQ exceeded$")


if __name__ == "__main__":
    unittest.main()
