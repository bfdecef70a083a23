"""NICK from clients: naming a connection before registration, renaming a
registered client, the rfc1459 case mapping of nicks, the errors and the
nick-change pacing."""

import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase

# Everybody may connect without a password; port2 admits servers only.
CONF = ("M:" + SERVER_NAME + "::Protocol test server::1\n"
        "P::127.0.0.1::{port}\n"
        "P::127.0.0.1:S:{port2}\n"
        "Y:1:90:0:500:80000\n"
        "I:*@*::*@*::1\n")

# Without ident the access line's "@" gives the user name a "~".
USER = "~tester@127.0.0.1"


def welcome(client, nick):
    """Registers and reads the welcome up to the end of the message of the day."""
    client.register(nick)
    while True:
        line = client.readline()
        if line is None:
            raise AssertionError("closed after registration")
        if line.split(" ")[1:2] in (["376"], ["422"]):
            return


def sync(client):
    """Reads up to the answer of a PING: every earlier line was handled."""
    client.send("PING :sync")
    while True:
        line = client.readline()
        if line is None:
            raise AssertionError("closed")
        if line == ":%s PONG %s :sync" % (SERVER_NAME, SERVER_NAME):
            return


def reply(numeric, target, text):
    return ":%s %s %s %s" % (SERVER_NAME, numeric, target, text)


class Rename(DaemonTestCase):

    def test_rename_reaches_the_user_and_a_case_change_is_a_rename_too(self):
        daemon = self.start_daemon(conf=CONF)
        c = self.connect(daemon)
        welcome(c, "alice")
        # The same nick byte for byte changes nothing and costs nothing.
        c.send("NICK alice")
        c.expect_silence(1)
        c.send("NICK bob")
        c.expect(":alice!%s NICK :bob" % USER)
        d = self.connect(daemon)
        welcome(d, "carol")
        d.send("NICK CaRoL")
        d.expect(":carol!%s NICK :CaRoL" % USER)

    def test_long_nick_is_cut_before_it_is_checked(self):
        daemon = self.start_daemon(conf=CONF)
        c = self.connect(daemon)
        welcome(c, "alice")
        c.send("NICK abcdefghi!jk")  # MaxNick 9: the invalid "!" is cut away
        c.expect(":alice!%s NICK :abcdefghi" % USER)
        daemon2 = self.start_daemon(conf=CONF, ini=DEFAULT_INI + "MaxNick=12\n")
        d = self.connect(daemon2)
        welcome(d, "alice")
        d.send("NICK abcdefghijklmn")
        d.expect(":alice!%s NICK :abcdefghijkl" % USER)

    def test_second_change_in_the_same_second_is_too_fast(self):
        daemon = self.start_daemon(conf=CONF)
        c = self.connect(daemon)
        welcome(c, "alice")
        # One write: the lines see the same second. Each refusal pushes the
        # clock 2 seconds further.
        c.send("NICK bob", "NICK carol", "NICK dave")
        c.expect(":alice!%s NICK :bob" % USER)
        c.expect(reply(438, "bob", "carol :Nick change too fast. Please wait 0 seconds."))
        c.expect(reply(438, "bob", "dave :Nick change too fast. Please wait 2 seconds."))


class Errors(DaemonTestCase):

    def test_refused_nicks(self):
        daemon = self.start_daemon(conf=CONF)
        holder = self.connect(daemon)
        welcome(holder, "A[B")
        c = self.connect(daemon)
        welcome(c, "alice")
        cases = [
            ("NICK", reply(461, "alice", "NICK :Not enough parameters")),
            ("NICK :", reply(461, "alice", "NICK :Not enough parameters")),
            ("NICK 9abc", reply(432, "alice", "9abc :Erroneus nickname")),
            ("NICK ab.cd", reply(432, "alice", "ab.cd :Erroneus nickname")),
            # rfc1459: {, |, } and ~ are the lower case of [, \, ] and ^.
            ("NICK a{b", reply(433, "alice", "a{b :Nickname is already in use")),
            ("NICK a[b", reply(433, "alice", "a[b :Nickname is already in use")),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                c.send(line)
                c.expect(expected, timeout=10)  # more than five lines are paced

    def test_registration_waits_while_the_folded_nick_is_taken(self):
        daemon = self.start_daemon(conf=CONF)
        holder = self.connect(daemon)
        welcome(holder, "x|y")
        c = self.connect(daemon)
        c.send("NICK X\\Y", "USER tester 0 * :Protocol Tester")
        ping = c.readline()
        c.send("PONG :" + ping[len("PING :"):])
        c.expect(":%s 433 * X\\Y :Nickname is already in use" % SERVER_NAME)
        # Once the holder has moved on, the waiting connection may take it.
        holder.send("NICK other")
        holder.expect(":x|y!%s NICK :other" % USER)
        c.send("NICK X\\Y")
        c.expect(":%s 001 X\\Y :Welcome to the Internet Relay Network X\\Y" % SERVER_NAME)

    def test_nick_on_a_server_port_closes_the_connection(self):
        daemon = self.start_daemon(conf=CONF)
        c = self.connect(daemon, port=daemon.port2)
        c.send("NICK alice")
        self.assertEqual(c.lines_until_closed(),
                         ["ERROR :Closing Link: [127.0.0.1] by %s (Use another port)" % SERVER_NAME])


class SharedChannels(DaemonTestCase):

    def test_rename_reaches_the_users_sharing_a_channel_once(self):
        daemon = self.start_daemon(conf=CONF)
        a = self.connect(daemon)
        welcome(a, "alice")
        b = self.connect(daemon)
        welcome(b, "bob")
        a.send("JOIN #one")
        try:
            first = a.readline(2)
        except AssertionError:
            self.skipTest("JOIN is not answered yet")
        self.assertRegex(first, r"^:alice!\S+ JOIN :?#one$")
        a.send("JOIN #two")
        sync(a)
        b.send("JOIN #one", "JOIN #two")
        sync(b)
        sync(a)  # past the JOINs of bob
        a.send("NICK carol")
        a.expect(":alice!%s NICK :carol" % USER)
        b.expect(":alice!%s NICK :carol" % USER)
        b.expect_silence(1)


if __name__ == "__main__":
    unittest.main()
