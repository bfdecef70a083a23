"""PING and PONG: the registration cookie, answers to a client's PING, and
the keep-alive PINGs of the server that keep answering clients connected and
close those that stop answering."""

import time
import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase, bound
from test_nick import CONF, sync, welcome

def conf(pingfreq=90):
    """The NICK tests' configuration with the ping frequency of class 1."""
    return CONF.replace("Y:1:90:", "Y:1:%d:" % pingfreq)


def raw_line(client, timeout=5):
    """The next line exactly as sent, line end included."""
    deadline = time.monotonic() + bound(timeout)
    while b"\n" not in client.buffer:
        client.sock.settimeout(max(0.01, deadline - time.monotonic()))
        data = client.sock.recv(4096)
        if not data:
            raise AssertionError("closed")
        client.buffer += data
    cut = client.buffer.index(b"\n") + 1
    line, client.buffer = client.buffer[:cut], client.buffer[cut:]
    return line


class Cookie(DaemonTestCase):

    def test_cookie_exchange(self):
        daemon = self.start_daemon(conf=conf())
        c = self.connect(daemon)
        # Before the first NICK a PONG is ignored, even a malformed one.
        c.send("PONG 1")
        c.expect_silence(1)
        c.send("NICK alice")
        ping = c.readline()
        self.assertRegex(ping, r"^PING :\d+$")
        cookie = ping[len("PING :"):]
        self.assertTrue(0 <= int(cookie) <= 2147483647)

        # A second NICK does not send the cookie again; a wrong or missing
        # cookie leaves the connection waiting.
        c.send("NICK carol", "USER tester 0 * :Protocol Tester")
        c.send("PONG " + cookie + "0")
        c.expect(":%s 513 carol :To connect, type /QUOTE PONG %s" % (SERVER_NAME, cookie))
        c.send("PONG :")
        c.expect(":%s 461 carol PONG :Not enough parameters" % SERVER_NAME)
        c.send("PONG :" + cookie)
        c.expect(":%s 001 carol :Welcome to the Internet Relay Network carol" % SERVER_NAME)

    def test_without_nospoof_no_cookie_is_asked(self):
        daemon = self.start_daemon(conf=conf(), ini=DEFAULT_INI + "NoSpoof=0\n")
        c = self.connect(daemon)
        c.send("NICK alice", "USER tester 0 * :Protocol Tester")
        c.expect(":%s 001 alice :Welcome to the Internet Relay Network alice" % SERVER_NAME)


class ClientPing(DaemonTestCase):

    def test_ping_is_answered_with_its_text(self):
        daemon = self.start_daemon(conf=conf())
        c = self.connect(daemon)
        welcome(c, "alice")
        c.send("PING :hello there", "PING token", "PING")
        c.expect(":%s PONG %s :hello there" % (SERVER_NAME, SERVER_NAME))
        c.expect(":%s PONG %s :token" % (SERVER_NAME, SERVER_NAME))
        c.expect(":%s 461 alice PING :Not enough parameters" % SERVER_NAME)

    def test_answer_to_the_longest_ping_fits_a_client_line(self):
        daemon = self.start_daemon(conf=conf())
        c = self.connect(daemon)
        welcome(c, "alice")
        token = "".join(chr(ord("a") + i % 26) for i in range(510 - len("PING :")))
        c.send("PING :" + token)
        line = raw_line(c)
        reply = (":%s PONG %s :%s" % (SERVER_NAME, SERVER_NAME, token)).encode()
        self.assertEqual(line, reply[:510] + b"\r\n")
        # The connection goes on normally.
        c.send("PING :again")
        c.expect(":%s PONG %s :again" % (SERVER_NAME, SERVER_NAME))


class KeepAlive(DaemonTestCase):

    TIME_LIMIT = 60
    PINGFREQ = 8  # at least the 8-second check period, so a PING precedes every timeout

    def test_answering_clients_stay_and_silent_ones_time_out(self):
        daemon = self.start_daemon(conf=conf(self.PINGFREQ))
        answering = self.connect(daemon)
        welcome(answering, "alice")
        silent = self.connect(daemon)
        welcome(silent, "bob")
        wrong = self.connect(daemon)
        welcome(wrong, "carol")

        keepalive = "PING :" + SERVER_NAME
        got = {"alice": [], "bob": [], "carol": []}
        closed = set()
        deadline = time.monotonic() + 4 * self.PINGFREQ + 12
        while closed != {"bob", "carol"} and time.monotonic() < deadline:
            for nick, client in (("alice", answering), ("bob", silent), ("carol", wrong)):
                if nick in closed:
                    continue
                try:
                    line = client.read_within(0.1)
                except AssertionError:
                    continue
                if line is None:
                    closed.add(nick)
                    continue
                got[nick].append(line)
                if line == keepalive and nick == "alice":
                    # The server's name in other letter case counts.
                    client.send("PONG :" + SERVER_NAME.upper())
                elif line == keepalive and nick == "carol":
                    # A PONG for some other server does not.
                    client.send("PONG :other.test.example")
        self.assertEqual(closed, {"bob", "carol"}, got)
        self.assertIn(keepalive, got["alice"])
        for nick in ("bob", "carol"):
            self.assertEqual(got[nick][-2:], [
                keepalive,
                "ERROR :Closing Link: %s[~tester@127.0.0.1] by %s (Ping Timeout)" % (nick, SERVER_NAME)])

        # The answering client outlived them and is still served.
        answering.send("PING :still here")
        while True:
            line = answering.readline()
            self.assertIsNotNone(line)
            if line == keepalive:
                answering.send("PONG :" + SERVER_NAME)
            elif line != ":%s PONG %s :still here" % (SERVER_NAME, SERVER_NAME):
                self.fail("unexpected %r" % line)
            else:
                break


class ShortAndLongClasses(DaemonTestCase):
    """Frequencies on both sides of the 8-second check period: every client
    is pinged before it can time out, a silent one is closed only past twice
    its frequency with that PING unanswered, an answering one stays."""

    TIME_LIMIT = 60
    CHECK_PERIOD = 8
    SLACK = 2  # whole-second clocks, ticks pulled into the first half second

    # (ping frequency, answers the PINGs, PINGs seen at least)
    CASES = [(3, True, 2), (3, False, 1), (12, True, 1), (12, False, 1)]

    def test_every_class_pings_before_it_times_out(self):
        daemons = {freq: self.start_daemon(conf=conf(freq)) for freq in sorted({c[0] for c in self.CASES})}
        keepalive = "PING :" + SERVER_NAME
        clients = []
        for n, (freq, answers, least) in enumerate(self.CASES):
            nick = "c%d_%d" % (freq, n)
            client = self.connect(daemons[freq])
            welcome(client, nick)
            clients.append({"nick": nick, "freq": freq, "answers": answers, "least": least, "client": client,
                            "quiet_since": time.monotonic(), "pings": [], "error": None, "closed": None,
                            "other": []})

        silent = [c for c in clients if not c["answers"]]
        longest = max(c["freq"] for c in clients)
        deadline = time.monotonic() + 2 * longest + 2 * self.CHECK_PERIOD + 3 * self.SLACK
        while any(c["closed"] is None for c in silent) and time.monotonic() < deadline:
            for c in clients:
                if c["closed"] is not None:
                    continue
                try:
                    line = c["client"].read_within(0.05)
                except AssertionError:
                    continue
                now = time.monotonic()
                if line is None:
                    c["closed"] = now
                elif line == keepalive:
                    c["pings"].append(now)
                    if c["answers"]:
                        c["client"].send("PONG :" + SERVER_NAME)
                elif line.startswith("ERROR :"):
                    c["error"] = (now, line)
                else:
                    c["other"].append(line)

        for c in clients:
            with self.subTest(client=c["nick"]):
                freq, start = c["freq"], c["quiet_since"]
                self.assertEqual(c["other"], [])
                self.assertGreaterEqual(len(c["pings"]), c["least"], c)
                first = c["pings"][0] - start
                self.assertGreater(first, freq - self.SLACK, c)
                self.assertLess(first, freq + self.CHECK_PERIOD + self.SLACK, c)
                if c["answers"]:
                    self.assertIsNone(c["closed"], c)
                    self.assertIsNone(c["error"], c)
                    continue
                self.assertIsNotNone(c["closed"], c)
                self.assertEqual(len(c["pings"]), 1, c)
                when, text = c["error"]
                self.assertEqual(text, "ERROR :Closing Link: %s[~tester@127.0.0.1] by %s (Ping Timeout)" % (
                    c["nick"], SERVER_NAME))
                # Past twice the frequency, and a check period after its PING.
                self.assertGreater(when - start, 2 * freq - self.SLACK, c)
                self.assertGreater(when - c["pings"][0], self.CHECK_PERIOD - self.SLACK, c)
                self.assertLess(when - start, 2 * freq + 2 * self.CHECK_PERIOD + self.SLACK, c)

        # The answering clients are still served.
        for c in clients:
            if c["answers"]:
                sync(c["client"])


if __name__ == "__main__":
    unittest.main()
