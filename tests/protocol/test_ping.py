"""PING and PONG: the registration cookie, answers to a client's PING, and
the keep-alive PINGs of the server that keep answering clients connected and
close those that stop answering."""

import time
import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase
from test_nick import CONF, welcome

def conf(pingfreq=90):
    """The NICK tests' configuration with the ping frequency of class 1."""
    return CONF.replace("Y:1:90:", "Y:1:%d:" % pingfreq)


def raw_line(client, timeout=5):
    """The next line exactly as sent, line end included."""
    deadline = time.monotonic() + timeout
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
                    line = client.readline(0.1)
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


if __name__ == "__main__":
    unittest.main()
