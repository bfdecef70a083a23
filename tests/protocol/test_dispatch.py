"""Dispatch of received lines: 451 before registration, 421 for unknown
commands, 481 for commands a client may not use, and the line length limit."""

import unittest

from harness import DEFAULT_INI, SERVER_NAME, DaemonTestCase


def reply(numeric, nick, text):
    return ":%s %s %s %s" % (SERVER_NAME, numeric, nick, text)


class BeforeRegistration(DaemonTestCase):

    def test_commands_before_registration(self):
        daemon = self.start_daemon()
        client = self.connect(daemon)
        # Silent: NOTICE, unknown commands, numerics, commands allowed before
        # registration that do nothing (VERSION).
        client.send("NOTICE somebody :hello", "FOO bar", "001 x", "VERSION")
        # 451 names the command in upper case; without a nick yet the
        # target is "*".
        client.send("privmsg somebody :hello", "JOIN #channel")
        client.expect(reply(451, "*", "PRIVMSG :Register first."))
        client.expect(reply(451, "*", "JOIN :Register first."))
        client.expect_silence(1)

    def test_a_nick_that_is_no_single_parameter_is_shown_as_a_star(self):
        daemon = self.start_daemon()
        for nick in (":a b", "::x", "a b"):
            client = self.connect(daemon)
            client.send("NICK :" + nick)
            self.assertTrue(client.readline().startswith("PING :"))
            client.send("PRIVMSG somebody :hello")
            client.expect(reply(451, "*", "PRIVMSG :Register first."))
            client.close()


class AfterRegistration(DaemonTestCase):

    def test_unknown_and_disabled_commands_get_421_naming_them_as_sent(self):
        daemon = self.start_daemon(ini=DEFAULT_INI + "SvsNick=0\n")
        client = self.connect(daemon)
        client.register("alice")
        for line, named in (("foo bar", "foo"), ("001 alice", "001"), ("1000", "1000"), ("SVSNICK a b", "SVSNICK")):
            with self.subTest(line=line):
                client.send(line)
                while True:  # the rest of the registration replies may come first
                    got = client.readline()
                    if " 421 " in got:
                        break
                self.assertEqual(got, reply(421, "alice", named + " :Unknown command"))

    def test_operator_commands_get_481(self):
        daemon = self.start_daemon(ini=DEFAULT_INI + "OperOnlyCmds=LUSERS,TIME\n")
        client = self.connect(daemon)
        client.register("alice")
        for line in ("WALLOPS :hello", "LUSERS", "time"):
            with self.subTest(line=line):
                client.send(line)
                while True:
                    got = client.readline()
                    if " 481 " in got:
                        break
                self.assertEqual(got, reply(481, "alice", ":Permission Denied: Insufficient privileges"))

    def test_lines_longer_than_510_bytes_are_dropped(self):
        daemon = self.start_daemon(ini=DEFAULT_INI + "FloodBufSize=4096\n")  # all three lines at once
        alice = self.connect(daemon)
        alice.register("alice")
        bob = self.connect(daemon)
        bob.register("bob")
        head = "PRIVMSG bob :"
        alice.send(head + "a" * (511 - len(head)), head + "b" * (510 - len(head)), head + "end")
        received = []
        while not received or not received[-1].endswith(" :end"):
            line = bob.readline()
            if " PRIVMSG bob :" in line:
                received.append(line)
        self.assertEqual(len(received), 2)
        self.assertRegex(received[0], r"^:alice!\S+ PRIVMSG bob :b+$")


if __name__ == "__main__":
    unittest.main()
