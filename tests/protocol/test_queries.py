"""The queries about users and about the server as clients see them, byte
for byte: ISON, USERHOST and USERIP; MOTD with its T: lines and the short
form at registration; ADMIN (also before registration), TIME, VERSION,
INFO and HELP; MAP and LINKS of a server alone; what HeadInSand hides; and
RPING refused to a non-operator."""

import os
import re
import time
import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, SERVER_NAME, DaemonTestCase
from test_register import ISUPPORT

S = ":" + SERVER_NAME
INI = DEFAULT_INI + "Penalty=0\n"
CONF = DEFAULT_CONF + "A:Test administrator:Room 101:admin@test.example\n"
DENIED = ":Permission Denied: Insufficient privileges"
MOTD_TIME = 1089749100  # the date line shows it in the server's local time


def reply(numeric, nick, text):
    return "%s %s %s %s" % (S, numeric, nick, text)


def date_text(t):
    lt = time.localtime(t)
    return "%d-%d-%d %d:%02d" % (lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min)


class QueryTestCase(DaemonTestCase):

    CONF = CONF
    INI = INI
    FILES = {}

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(conf=self.CONF, ini=self.INI, start=False)
        for name, text in self.FILES.items():
            path = self.daemon.path(name)
            with open(path, "w") as f:
                f.write(text)
            os.utime(path, (MOTD_TIME, MOTD_TIME))
        self.daemon.start()

    def login(self, nick, host="127.0.0.1"):
        """A registered client; returns it and the lines after 001 up to the
        end of the message of the day."""
        client = self.connect(self.daemon, host=host)
        client.register(nick)
        after = []
        while True:
            line = client.readline()
            if line is None:
                raise AssertionError("closed after registration")
            after.append(line)
            if line.split(" ")[1:2] in (["376"], ["422"]):
                return client, after

    def ask(self, client, line, until):
        """Sends line; returns every reply up to and including the first one
        whose numeric or command is until."""
        client.send(line)
        got = []
        while True:
            answer = client.readline()
            if answer is None:
                raise AssertionError("closed after %r: %r" % (line, got))
            got.append(answer)
            if answer.split(" ")[1:2] == [until]:
                return got

    def check_table(self, client, cases):
        """cases: (line sent, the exact lines expected, and nothing more)."""
        for line, expected in cases:
            with self.subTest(line=line):
                client.send(line)
                self.assertEqual([client.readline() for _ in expected], expected)
        client.expect_silence(0.3)


class UserQueries(QueryTestCase):

    def test_ison_userhost_userip(self):
        alice, _ = self.login("alice")
        bob, _ = self.login("bob", host="::1")
        bob.send("AWAY :lunch")  # may not be built yet: checked below
        bob.send("PING :x")
        away = "-" if any(" 306 " in l for l in self.lines_until_pong(bob)) else "+"
        cases = [
            ("ISON carol bob dave", [reply("303", "alice", ":bob")]),
            ("ISON :carol BOB ALICE", [reply("303", "alice", ":bob alice")]),
            ("ISON nobody", [reply("303", "alice", ":")]),
            ("ISON", [reply("461", "alice", "ISON :Not enough parameters")]),
            ("USERHOST bob alice", [reply("302", "alice", ":bob=%s~tester@0::1 alice=+~tester@127.0.0.1" % away)]),
            ("USERHOST a b c d e bob", [reply("302", "alice", ":")]),
            ("USERHOST", [reply("461", "alice", "USERHOST :Not enough parameters")]),
            ("USERIP bob alice", [reply("340", "alice", ":bob=%s~tester@0::1 alice=+~tester@127.0.0.1" % away)]),
            ("USERIP", [reply("461", "alice", "USERIP :Not enough parameters")]),
        ]
        self.check_table(alice, cases)

    def lines_until_pong(self, client):
        got = []
        while True:
            line = client.readline()
            if line is None or (" PONG " in line and line.endswith(":x")):
                return got
            got.append(line)

    def test_a_long_ison_answer_is_split_into_lines_that_fit(self):
        nicks = ["n%02d" % i + "x" * 6 for i in range(40)]
        asker, _ = self.login("asker")
        clients = [self.login(n)[0] for n in nicks]
        self.assertEqual(len(clients), 40)
        # 40 nicks of 9 characters: 399 bytes of answer on a 510-byte line.
        # Asked twice in one line, the answer passes one line.
        asker.send("ISON :" + " ".join(nicks + nicks[:10]))
        lines = [asker.readline(), asker.readline()]
        listed = []
        for line in lines:
            self.assertTrue(line.startswith(reply("303", "asker", ":")), line)
            self.assertLessEqual(len(line) + 2, 512)
            listed += line[len(reply("303", "asker", ":")):].split(" ")
        self.assertEqual(listed, nicks + nicks[:10])
        asker.expect_silence(0.3)


class ServerQueries(QueryTestCase):

    def test_admin_time_version_info(self):
        alice, _ = self.login("alice")
        admin = [reply("256", "alice", SERVER_NAME + " :Administrative info"),
                 reply("257", "alice", ":Test administrator"),
                 reply("258", "alice", ":Room 101"),
                 reply("259", "alice", ":admin@test.example")]
        version = [reply("351", "alice", "varnok1.5.7 %s :B30EFfIKMpStUvW" % SERVER_NAME)] + [
            l.format(nick="alice") for l in ISUPPORT]
        info = [reply("371", "alice", ":" + t) for t in (
            "vircd, an IRC server daemon for Linux.",
            "It speaks the RFC 1459 client protocol and links with other",
            "servers of the network over the P10 server protocol.",
            "One process, one thread, one event loop.",
            "Type /MOTD for the rules of this server and /ADMIN for whom to contact.",
            "Type /HELP for the commands this server accepts.")] + [
            reply("374", "alice", ":End of /INFO list.")]
        nosuch = [reply("402", "alice", "nowhere.test :No such server")]
        cases = [
            ("ADMIN", admin), ("ADMIN " + SERVER_NAME, admin), ("ADMIN irc.*", admin), ("ADMIN alice", admin),
            ("ADMIN nowhere.test", nosuch),
            ("VERSION", version), ("VERSION " + SERVER_NAME, version), ("VERSION nowhere.test", nosuch),
            ("INFO", info), ("INFO nowhere.test", nosuch),
            ("TIME nowhere.test", nosuch),
        ]
        self.check_table(alice, cases)

        got = self.ask(alice, "TIME", "391")
        self.assertEqual(len(got), 1)
        m = re.fullmatch(re.escape(reply("391", "alice", SERVER_NAME)) +
                         r" (\d+) 0 :(\w+ \w+ \d+ \d+ -- \d\d:\d\d:\d\d [+-]\d\d:\d\d)", got[0])
        self.assertIsNotNone(m, got[0])
        self.assertLess(abs(int(m.group(1)) - time.time()), 5)

    def test_admin_before_registration(self):
        client = self.connect(self.daemon)
        client.send("ADMIN nowhere.test", "ADMIN " + SERVER_NAME, "VERSION", "ADMIN")
        client.expect(reply("256", "*", SERVER_NAME + " :Administrative info"))
        for line in (reply("257", "*", ":Test administrator"), reply("258", "*", ":Room 101"),
                     reply("259", "*", ":admin@test.example")):
            client.expect(line)
        client.send("TIME")
        client.expect(reply("451", "*", "TIME :Register first."))

    def test_help_lists_the_commands_in_name_order(self):
        alice, _ = self.login("alice")
        alice.send("HELP", "PING :done")
        names = []
        while True:
            line = alice.readline()
            if " PONG " in line:
                break
            self.assertTrue(line.startswith("%s NOTICE alice :" % S), line)
            names.append(line.split(" :", 1)[1])
        self.assertEqual(names, sorted(names))
        for name in ("ADMIN", "WHO", "WHOIS", "WALLCHOPS", "WALLOPS", "LIST", "MOTD", "RPING"):
            self.assertIn(name, names)
        self.assertLess(names.index("WALLCHOPS"), names.index("WALLOPS"))

    def test_map_links_and_rping(self):
        alice, _ = self.login("alice")
        self.check_table(alice, [
            ("MAP", [reply("015", "alice", ":%s (AB:1) (0s) [1 clients]" % SERVER_NAME),
                     reply("017", "alice", ":End of /MAP")]),
            ("MAP x*", [reply("017", "alice", ":End of /MAP")]),
            ("LINKS", [reply("364", "alice", "%s %s :0 P10 Protocol test server" % (SERVER_NAME, SERVER_NAME)),
                       reply("365", "alice", "* :End of /LINKS list.")]),
            ("LINKS x*", [reply("365", "alice", "x* :End of /LINKS list.")]),
            ("LINKS nowhere.test *", [reply("402", "alice", "nowhere.test :No such server")]),
            ("RPING " + SERVER_NAME, [reply("481", "alice", DENIED)]),
            ("RPONG x y z w", [reply("481", "alice", DENIED)]),
        ])


MOTD_FILES = {"ircd.motd": "Welcome\nto the test server\n",
              "loopback.motd": "Only for 127.x\n",
              "first.motd": "never shown\n"}
# Of two matching T: lines the one nearer the end of the file wins.
MOTD_CONF = CONF + "T:127.*:first.motd\nT:127.0.0.*:loopback.motd\n"


class Motd(QueryTestCase):

    CONF = MOTD_CONF
    FILES = MOTD_FILES

    def test_motd_by_address_at_registration_and_on_request(self):
        date = ":- " + date_text(MOTD_TIME)
        alice, after = self.login("alice")
        loopback = [reply("375", "alice", ":- %s Message of the day" % SERVER_NAME),
                    reply("372", "alice", date),
                    reply("372", "alice", ":- Only for 127.x"),
                    reply("376", "alice", ":End of /MOTD command.")]
        self.assertEqual(after[-4:], loopback)
        bob, after = self.login("bob", host="::1")
        default = [reply("375", "bob", ":- %s Message of the day" % SERVER_NAME),
                   reply("372", "bob", date),
                   reply("372", "bob", ":- Welcome"),
                   reply("372", "bob", ":- to the test server"),
                   reply("376", "bob", ":End of /MOTD command.")]
        self.assertEqual(after[-5:], default)
        self.check_table(alice, [("MOTD", loopback), ("MOTD " + SERVER_NAME, loopback),
                                 ("MOTD nowhere.test", [reply("402", "alice", "nowhere.test :No such server")])])
        self.check_table(bob, [("MOTD", default)])


class ShortMotd(QueryTestCase):

    INI = INI + "ShortMotd=1\nShortMotdStr=Be nice.\n"
    FILES = {"ircd.motd": "Long rules\n"}

    def test_short_form_at_registration_full_text_on_request(self):
        alice, after = self.login("alice")
        self.assertEqual(after[-5:], [
            reply("375", "alice", ":- %s Message of the day" % SERVER_NAME),
            reply("372", "alice", ":Be nice."),
            reply("372", "alice", ":\x02Type /MOTD to read the AUP before continuing using this service."),
            reply("372", "alice", ":The message of the day was last changed: " + date_text(MOTD_TIME)),
            reply("376", "alice", ":End of /MOTD command.")])
        self.assertEqual(self.ask(alice, "MOTD", "376")[2], reply("372", "alice", ":- Long rules"))


class HeadInSand(QueryTestCase):

    INI = INI + "HeadInSand=1\n"

    def test_remote_forms_and_the_network_are_hidden(self):
        alice, after = self.login("alice")
        self.assertEqual(after[-1], reply("422", "alice", ":MOTD File is missing"))
        denied = [reply("481", "alice", DENIED)]
        self.check_table(alice, [
            ("ADMIN " + SERVER_NAME, denied), ("TIME " + SERVER_NAME, denied), ("VERSION x", denied),
            ("INFO " + SERVER_NAME, denied), ("MOTD " + SERVER_NAME, denied),
            ("LINKS", ["%s NOTICE alice :/LINKS has been disabled" % S,
                       reply("365", "alice", "* :End of /LINKS list.")]),
            ("ADMIN", [reply("256", "alice", SERVER_NAME + " :Administrative info"),
                       reply("257", "alice", ":Test administrator"), reply("258", "alice", ":Room 101"),
                       reply("259", "alice", ":admin@test.example")]),
        ])
        alice.send("MAP")
        alice.expect("%s NOTICE alice :/MAP has been disabled" % S)
        alice.expect_silence(0.3)


if __name__ == "__main__":
    unittest.main()
