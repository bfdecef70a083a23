"""Registration: NICK, USER and the cookie PONG, the welcome lines (001-005,
LUSERS, MOTD), every refusal with its closing text, PASS, QUIT, POST and
LUSERS."""

import re
import unittest

from harness import SERVER_NAME, DaemonTestCase

S = ":" + SERVER_NAME

# One class and an access line for everybody with a limit of 99 clients per
# address (a field 2 of 100 or more would be a password).
CONF = (
    "M:" + SERVER_NAME + "::Protocol test server::1\n"
    "P::127.0.0.1::{port}\n"
    'P::"::1"::{port}\n'
    "Y:1:90:0:500:80000\n"
    "{iline}\n"
)
OPEN_ILINE = "I:*@*:99:*@*::1"
INI = "DNSlookup=0\nIdent=0\nNoThrottle=1\n"

ISUPPORT = [
    S + " 005 {nick} MAP SILENCE=15 WHOX WALLCHOPS WALLVOICES USERIP CPRIVMSG CNOTICE MODES=6"
        " MAXCHANNELS=10 MAXBANS=45 :are supported by this server",
    S + " 005 {nick} NICKLEN=9 TOPICLEN=160 AWAYLEN=160 KICKLEN=160 CHANTYPES=#& PREFIX=(ov)@+"
        " CHANMODES=b,k,l,rimnpst CASEMAPPING=rfc1459 :are supported by this server",
]


def welcome(nick, users=1, unknown=0, peak=None):
    """The lines from 001 to the end of registration, for a server with no
    channels, operators or MOTD file."""
    lines = [
        S + " 001 %s :Welcome to the Internet Relay Network %s" % (nick, nick),
        S + " 002 %s :Your host is %s, running version varnok1.5.7" % (nick, SERVER_NAME),
        S + " 003 %s :This server was created Tue Jul 13 2004 at 20:36:17 GMT" % nick,
        S + " 004 %s %s varnok1.5.7 dgikoswx biklmnoprstv" % (nick, SERVER_NAME),
    ] + [line.format(nick=nick) for line in ISUPPORT]
    lines += lusers(nick, users, unknown, peak)
    lines.append(S + " 422 %s :MOTD File is missing" % nick)
    return lines


def lusers(nick, users=1, unknown=0, peak=None):
    lines = [S + " 251 %s :There are %d users and 0 invisible on 1 servers" % (nick, users)]
    if unknown:
        lines.append(S + " 253 %s %d :unknown connection(s)" % (nick, unknown))
    lines.append(S + " 255 %s :I have %d clients and 0 servers" % (nick, users))
    lines.append(S + " NOTICE %s :Highest connection count: %d (%d clients)"
                 % (nick, peak or users, peak or users))
    return lines


def closing(reason, nick="joe", host="127.0.0.1"):
    return "ERROR :Closing Link: %s[%s] by %s (%s)" % (nick, host, SERVER_NAME, reason)


class RegisterTestCase(DaemonTestCase):

    def start(self, iline=OPEN_ILINE, conf_extra="", ini=INI):
        conf = CONF.replace("{iline}", iline) + conf_extra
        self.daemon = self.start_daemon(conf=conf, ini=ini)
        return self.daemon

    def client(self, host="127.0.0.1"):
        return self.connect(self.daemon, host)

    @staticmethod
    def cookie(client):
        """The registration PING; its cookie."""
        line = client.readline()
        match = re.fullmatch(r"PING :(\d+)", line or "")
        if not match:
            raise AssertionError("expected the cookie PING, got %r" % (line,))
        return match.group(1)

    def begin(self, client, nick="joe", user="joe", password=None):
        """NICK and USER (and PASS first); returns the cookie."""
        if password is not None:
            client.send("PASS :" + password)
        client.send("NICK " + nick, "USER %s 0 * :Real Name" % user)
        return self.cookie(client)

    def register(self, client, nick="joe", **kw):
        """A full registration; returns the lines after the PONG up to 422."""
        client.send("PONG :" + self.begin(client, nick, **kw))
        return self.read_welcome(client)

    @staticmethod
    def read_welcome(client):
        lines = []
        while True:
            line = client.readline()
            if line is None:
                raise AssertionError("closed during registration: %r" % lines)
            lines.append(line)
            if line.split(" ")[1:2] in (["422"], ["376"]):
                return lines

    def expect_refusal(self, client, reason, before=(), nick="joe", host="127.0.0.1"):
        """The connection ends with the lines before and the closing text."""
        self.assertEqual(client.lines_until_closed(), list(before) + [closing(reason, nick, host)])


class Sequence(RegisterTestCase):

    def test_nick_user_pong_gives_the_welcome_in_order(self):
        self.start()
        client = self.client()
        self.assertEqual(self.register(client), welcome("joe"))
        client.expect_silence(0.3)

    def test_auth_notices_come_first_then_the_cookie(self):
        # The lookups report through NOTICE AUTH; 127.0.0.1 needs no DNS
        # query, and nothing answers the ident query on this machine.
        self.start(ini="DNSlookup=1\nIdent=1\nNoThrottle=1\nLookupTimeout=3\n")
        client = self.client()
        client.send("NICK joe", "USER joe 0 * :Real Name")
        notices = []
        line = client.readline(timeout=8)
        while line is not None and line.startswith("NOTICE AUTH "):
            notices.append(line)
            line = client.readline(timeout=8)
        self.assertIn(notices, [
            [],  # no lookups
            ["NOTICE AUTH :*** Checking Ident", "NOTICE AUTH :*** No ident response"],
            ["NOTICE AUTH :*** Checking Ident", "NOTICE AUTH :*** Got ident response"],
        ])
        self.assertRegex(line, r"^PING :\d+$")
        client.send("PONG :" + line[len("PING :"):])
        lines = self.read_welcome(client)
        self.assertEqual(lines[0], S + " 001 joe :Welcome to the Internet Relay Network joe")
        self.assertEqual([l.split(" ")[1] for l in lines],
                         ["001", "002", "003", "004", "005", "005", "251", "255", "NOTICE", "422"])

    def test_throttle_notice_ends_the_sequence(self):
        self.start(ini="DNSlookup=0\nIdent=0\n")
        client = self.client()
        self.assertEqual(self.register(client), welcome("joe"))
        client.expect(S + " NOTICE joe :on 1 ca 1(4) ft 10(10)")
        client.expect_silence(0.3)

    def test_irssi_style_cap_then_nick_and_user_in_one_packet(self):
        self.start()
        client = self.client()
        client.send("CAP LS")  # unknown before registration: no reply
        client.expect_silence(0.3)
        client.send_raw(b"NICK joe\r\nUSER joe joe 127.0.0.1 :Real Name\r\n")
        client.send("PONG :" + self.cookie(client))
        self.assertEqual(self.read_welcome(client), welcome("joe"))

    def test_pong_with_a_wrong_cookie_gets_513_and_the_right_one_registers(self):
        self.start()
        client = self.client()
        cookie = self.begin(client)
        client.send("PONG :1" + cookie)
        client.expect(S + " 513 joe :To connect, type /QUOTE PONG " + cookie)
        client.expect_silence(0.3)
        client.send("PONG :" + cookie)
        self.assertEqual(self.read_welcome(client), welcome("joe"))

    def test_user_before_nick(self):
        self.start()
        client = self.client()
        client.send("USER joe 0 * :Real Name", "NICK joe")
        client.send("PONG :" + self.cookie(client))
        self.assertEqual(self.read_welcome(client), welcome("joe"))

    def test_every_welcome_line_fits_in_512_bytes(self):
        self.start(ini=INI + "MaxNick=30\nNetworkName=" + "N" * 450 + "\n"
                   "RPL001=" + "W" * 600 + " %s\n")
        client = self.client()
        nick = "n" * 30
        lines = self.register(client, nick=nick)
        for line in lines:
            self.assertLessEqual(len(line) + 2, 512, line)
        # The network name that does not fit is left out; the text stays.
        self.assertTrue(lines[5].endswith("CASEMAPPING=rfc1459 :are supported by this server"), lines[5])
        self.assertTrue(lines[0].startswith(S + " 001 " + nick + " :WWW"), lines[0])

    def test_network_name_is_announced_when_it_fits(self):
        self.start(ini=INI + "NetworkName=TestNet\n")
        client = self.client()
        lines = self.register(client)
        self.assertEqual(lines[5], ISUPPORT[1].format(nick="joe").replace(
            " :are", " NETWORK=TestNet :are"))


class Refusals(RegisterTestCase):

    def test_server_full(self):
        self.start(ini=INI + "MaxClients=10\n")
        for i in range(10):
            self.register(self.client(), nick="c%d" % i)
        client = self.client()
        client.send("PONG :" + self.begin(client))
        self.expect_refusal(client, "The server is full. Try again later or try another server.")

    def test_no_access_line(self):
        self.start(iline="I:*@10.0.0.0/8::nohost::1")
        client = self.client()
        client.send("PONG :" + self.begin(client))
        self.expect_refusal(client, "No Authorization")

    def test_k_line(self):
        self.start(conf_extra="K:127.0.0.1:go away:*\n")
        client = self.client()
        client.send("PONG :" + self.begin(client))
        self.expect_refusal(client, "K-lined", [S + " 465 joe :*** go away."])

    def test_password(self):
        self.start(iline="I:*@*:sesame:*@*::1")
        for given in (None, "wrong", "Sesame"):
            with self.subTest(given=given):
                client = self.client()
                client.send("PONG :" + self.begin(client, password=given))
                self.expect_refusal(client, "Bad Password", [S + " 464 joe :Password incorrect"])
        client = self.client()
        client.send("PASS :first")  # a later PASS replaces it
        self.assertEqual(self.register(client, password="sesame"), welcome("joe"))
        # The password is neither logged nor echoed anywhere.
        self.assertNotIn("sesame", self.daemon.log())

    def test_class_full(self):
        self.start(conf_extra="Y:1:90:0:2:80000\n")
        self.register(self.client(), nick="a")
        self.register(self.client(), nick="b")
        client = self.client()
        client.send("PONG :" + self.begin(client))
        self.expect_refusal(client, "Sorry, your connection class is full - try again later or try another server")

    def test_too_many_connections_from_the_host(self):
        self.start(iline="I:*@*:2:*@*::1")
        self.register(self.client(), nick="a")
        waiting = self.client()  # counted from its accept on
        client = self.client()
        client.send("PONG :" + self.begin(client))
        self.expect_refusal(client, "Too many connections from your host")
        waiting.close()

    def test_prefix_limit_counts_ipv4_and_ipv6_apart(self):
        # Prefix length 0: every registered client of the family counts.
        self.start(iline="I:*@*:1/0:*@*::1")
        self.register(self.client(), nick="four")
        six = self.client("::1")
        self.assertEqual(self.register(six, nick="six"), welcome("six", users=2))
        for host, nick, shown in (("127.0.0.1", "four2", "127.0.0.1"), ("::1", "six2", "0::1")):
            with self.subTest(host=host):
                client = self.client(host)
                client.send("PONG :" + self.begin(client, nick=nick))
                self.expect_refusal(client, "Too many connections from your prefix", nick=nick, host=shown)

    def test_bad_nick_waits_for_a_good_one(self):
        self.start()
        client = self.client()
        client.send("PONG :" + self.begin(client, nick="9abc"))
        client.expect(S + " 432 * 9abc :Erroneus nickname")
        client.expect_silence(0.3)
        client.send("NICK joe")  # no second PING
        self.assertEqual(self.read_welcome(client), welcome("joe"))

    def test_nick_in_use_waits_for_another(self):
        self.start()
        self.register(self.client(), nick="joe")
        client = self.client()
        client.send("PONG :" + self.begin(client, nick="JOE"))
        client.expect(S + " 433 * JOE :Nickname is already in use")
        client.send("NICK joe2")
        self.assertEqual(self.read_welcome(client), welcome("joe2", users=2))

    def test_user_without_a_name_before_the_at(self):
        self.start()
        client = self.client()
        client.send("USER @host 0 * :Real Name")
        self.expect_refusal(client, "USER: Bogus userid.", nick="")


class Commands(RegisterTestCase):

    def test_quit_with_and_without_reason_closes_without_a_line(self):
        self.start()
        for quit in ("QUIT :gone fishing", "QUIT"):
            with self.subTest(quit=quit):
                client = self.client()
                self.register(client)
                client.send(quit)
                self.assertEqual(client.lines_until_closed(), [])

    def test_replies_to_lines_sent_with_the_quit_still_arrive(self):
        self.start()
        client = self.client()
        self.register(client)
        client.send_raw(b"LUSERS\r\nQUIT :done\r\n")
        self.assertEqual(client.lines_until_closed(), lusers("joe"))

    def test_quit_and_post_before_registration(self):
        self.start()
        for line in ("QUIT :bye", "POST / HTTP/1.1"):
            with self.subTest(line=line):
                client = self.client()
                client.send(line)
                self.assertEqual(client.lines_until_closed(), [])

    def test_lusers_counts_clients_and_connections_still_registering(self):
        self.start()
        first = self.client()
        self.register(first, nick="a")
        second = self.client()
        self.assertEqual(self.register(second, nick="b"), welcome("b", users=2))
        self.client().send("NICK waiting")
        second.expect_silence(0.2)
        second.send("LUSERS")
        for line in lusers("b", users=2, unknown=1):
            second.expect(line)
        second.send("LUSERS * nowhere.example")
        second.expect(S + " 402 b nowhere.example :No such server")
        second.send("LUSERS * " + SERVER_NAME)
        for line in lusers("b", users=2, unknown=1):
            second.expect(line)

    def test_user_and_pass_after_registration(self):
        self.start()
        client = self.client()
        self.register(client)
        for line in ("USER joe 0 * :Real Name", "PASS :x"):
            client.send(line)
            client.expect(S + " 462 joe :You may not reregister")

    def test_user_needs_four_parameters(self):
        self.start()
        client = self.client()
        client.send("USER joe 0 *")
        client.expect(S + " 461 * USER :Not enough parameters")
        client.send("USER joe 0 * :Real Name", "NICK joe")
        client.send("PONG :" + self.cookie(client))
        self.assertEqual(self.read_welcome(client), welcome("joe"))


if __name__ == "__main__":
    unittest.main()
