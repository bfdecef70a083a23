"""Input and output limits of a connection: the flood limit before and
after registration, the registration time limit and the ping timeout, and
the send-queue limit."""

import re
import signal
import time
import unittest

from harness import DEFAULT_CONF, SERVER_NAME, DaemonTestCase, needs_registration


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

    @needs_registration
    def test_more_than_floodbufsize_at_once_ends_the_client(self):
        daemon = self.start_daemon()
        client = self.connect(daemon)
        client.register("alice")
        client.send_raw(b"PRIVMSG alice :" + b"x" * 1100 + b"\r\n")
        last = client.lines_until_closed()[-1]
        self.assertRegex(last, r"^ERROR :Closing Link: alice\[~?tester@127\.0\.0\.1\] by %s \(Excess Flood\)$"
                         % re.escape(SERVER_NAME))

    @needs_registration
    def test_idle_client_is_pinged_then_ends_with_ping_timeout(self):
        # Class 1 pings after 2 idle seconds and gives up after 4.
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace("Y:1:90:", "Y:1:2:"))
        client = self.connect(daemon)
        client.register("alice")
        lines = client.lines_until_closed(timeout=25)
        self.assertIn("PING :" + SERVER_NAME, lines)
        self.assertRegex(lines[-1], r"^ERROR :Closing Link: alice\[\S+\] by %s \(Ping Timeout\)$"
                         % re.escape(SERVER_NAME))

    @needs_registration
    def test_send_queue_overflow_ends_the_client_with_max_sendq_exceeded(self):
        # A send queue of 6000 bytes holds the registration replies; a message
        # of the day of 40000 bytes in one reply does not fit.
        daemon = self.start_daemon(conf=DEFAULT_CONF.replace(":500:80000", ":500:6000"))
        victim = self.connect(daemon)
        victim.register("alice")
        observer = self.connect(daemon)
        observer.register("bob")
        for client in (victim, observer):
            client.send("JOIN #sendq")
        while observer.readline() != ":%s 366 bob #sendq :End of /NAMES list." % SERVER_NAME:
            pass
        with open(daemon.path("ircd.motd"), "w") as f:
            f.write(("x" * 79 + "\n") * 500)
        daemon.signal(signal.SIGHUP)  # the rehash empties the file cache
        time.sleep(1)
        victim.send("MOTD")
        while True:
            line = observer.readline(10)
            if " QUIT " in line:
                break
        self.assertRegex(line, r"^:alice!\S+ QUIT :Max SendQ exceeded$")


if __name__ == "__main__":
    unittest.main()
