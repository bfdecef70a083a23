"""Hostile and malformed input never crashes, hangs or corrupts the server.

Registered and unregistered clients send every command of the command table
with no, one, two and many parameters, empty and ":"-only parameters,
over-long words and lines, NUL, CR, LF and other control bytes, bytes of
0x80 and above, odd prefixes, numerics as commands, channel names and masks
at and past their limits, mode strings with many letters and missing
parameters, and random sequences drawn from fixed seeds. A peer that claims
to be a server sends broken handshakes and, once links are accepted,
malformed P10 lines.

After every batch the sending connection must still answer (or have been
closed by the server), a fresh client must register and get its PONG, the
user and channel counters must come back to a clean state, and a server
built with AddressSanitizer or UndefinedBehaviorSanitizer must not have
written a report (the reports go to files in the test's directory).
"""

import contextlib
import random
import socket
import time
import unittest

from harness import (DEFAULT_INI, SERVER_NAME, Client, DaemonTestCase, TimeLimitExceeded, bound, process_alive,
                     wait_until)

LINK_NAME = "hub.test.example"
LINK_PASSWORD = "linkpass"

# The server on both loopback addresses, a class whose send queue holds a
# whole batch of replies, and link lines for a peer on the loopback address.
CONF = (
    "M:" + SERVER_NAME + "::Robustness test server::1\n"
    "P::127.0.0.1::{port}\n"
    'P::"::1"::{port}\n'
    "Y:1:90:0:500:4000000\n"
    "I:*@*:50:*@*::1\n"
    "C:127.0.0.1:" + LINK_PASSWORD + ":" + LINK_NAME + "::1\n"
    "N:127.0.0.1:" + LINK_PASSWORD + ":" + LINK_NAME + "::1\n"
)
# No pacing of registered clients and room for long batches: these tests
# are about robustness, not about the flood rules.
INI = DEFAULT_INI + "Penalty=0\nFloodBufSize=200000\n"

# The command table: client name and server token of every row.
COMMANDS = [
    ("PRIVMSG", "P"), ("NICK", "N"), ("NOTICE", "O"), ("JOIN", "J"), ("MODE", "M"), ("QUIT", "Q"),
    ("PART", "L"), ("TOPIC", "T"), ("INVITE", "I"), ("KICK", "K"), ("WALLOPS", "WA"), ("PING", "G"),
    ("PONG", "Z"), ("ERROR", "Y"), ("KILL", "D"), ("USER", "USER"), ("AWAY", "A"), ("ISON", "ISON"),
    ("SERVER", "S"), ("SQUIT", "SQ"), ("WHOIS", "W"), ("WHO", "H"), ("LIST", "LIST"), ("NAMES", "E"),
    ("USERHOST", "USERHOST"), ("PASS", "PA"), ("SILENCE", "U"), ("LUSERS", "LU"), ("TIME", "TI"),
    ("OPER", "OPER"), ("CONNECT", "CO"), ("VERSION", "V"), ("STATS", "R"), ("LINKS", "LI"),
    ("ADMIN", "AD"), ("HELP", "HELP"), ("INFO", "F"), ("MOTD", "MO"), ("SETTIME", "SE"),
    ("REHASH", "REHASH"), ("MAP", "MAP"), ("RESTART", "RESTART"), ("DIE", "DIE"), ("GLINE", "GL"),
    ("WHOWAS", "X"), ("TRACE", "TR"), ("USERIP", "USERIP"), ("BURST", "B"), ("END_OF_BURST", "EB"),
    ("EOB_ACK", "EA"), ("CREATE", "C"), ("DESYNCH", "DS"), ("WALLCHOPS", "WC"), ("WALLVOICES", "WV"),
    ("CPRIVMSG", "CPRIVMSG"), ("CNOTICE", "CNOTICE"), ("WALLUSERS", "WU"), ("ACCOUNT", "AC"),
    ("OPMODE", "OM"), ("CLEARMODE", "CM"), ("SETHOST", "SH"), ("SVSNICK", "SN"), ("SVSJOIN", "SJ"),
    ("GET", "GET"), ("POST", "POST"), ("CLOSE", "CLOSE"), ("RPING", "RI"), ("RPONG", "RO"),
]
# The rows that run before registration.
PREREG = {"NICK", "QUIT", "PONG", "ERROR", "USER", "SERVER", "PASS", "VERSION", "ADMIN", "POST"}
# Command words that are no row: numerics, near-numerics and odd words.
ODD_COMMANDS = ["001", "000", "005", "099", "100", "421", "999", "1000", "-1", "+1", "$ff", "%1", "&7",
                "0x10", "\xe9", "X" * 40, "A", "PRIVMSGX", "privmsg", "Nick", "jOiN"]

# Words that go into parameter positions.
WORDS = [
    "", ":", "::", ": :", "*", "**", "?", "0", "-1", "2147483648", "99999999999999999999",
    "#", "&", "#robust", "&robust", "#robust,&robust,#robust", "#nope", ",", ",,,", "0,#robust",
    "victim", "victim,victim", "nobody", "victim@" + SERVER_NAME, "@", "!", "!@", "a!b@c",
    "*!*@*", "*@127.0.0.1/8", "*@::/0", "$*", "$" + SERVER_NAME, SERVER_NAME, "*.example",
    "+", "-", "+-+-", "+o", "-o", "+ovhbkl", "-ovhbkl", "+" + "b" * 20, "+ntimpslk", "+iwsgdkx",
    "AAAAA", "AB", "]]]", "\x01ACTION\x01", "\x7f", "\xff\xfe\x80", "x" * 300, "#" * 250,
]


def drain(client):
    """Reads whatever has arrived, without waiting; False once closed."""
    if client.closed:
        return False
    client.sock.settimeout(0)
    try:
        while True:
            data = client.sock.recv(1 << 16)
            if not data:
                client.closed = True
                return False
            client.buffer += data
    except (BlockingIOError, socket.timeout):
        pass
    except OSError:
        client.closed = True
        return False
    # Keep only an unfinished last line: nobody reads the rest.
    cut = client.buffer.rfind(b"\n")
    if cut >= 0:
        client.buffer = client.buffer[cut + 1:]
    return True


def encode(line):
    return line if isinstance(line, bytes) else line.encode("latin-1")


def lines_of(command, words):
    """command alone, with 1, 2, 3, 16 and 20 copies of each word, and with
    the word as a middle and a trailing parameter."""
    out = [command]
    for word in words:
        for n in (1, 2, 3, 16, 20):
            out.append(command + " " + " ".join([word] * n))
        out.append(command + " " + word + " :" + word)
    return out


class RobustnessTestCase(DaemonTestCase):

    TIME_LIMIT = 40

    def setUp(self):
        super().setUp()
        self.serial = 0
        self.faults = []
        self.probe_host = "127.0.0.1"
        self.deadline = time.monotonic() + self.TIME_LIMIT

    @contextlib.contextmanager
    def case(self, **context):
        """Records a failed check and goes on with the next case. The test's
        time limit still ends the test, with the faults found so far."""
        try:
            yield
        except AssertionError as e:
            self.faults.append("%r: %s" % (context, e))
        except TimeLimitExceeded as e:
            self.faults.append("%r: %s" % (context, e))
            raise TimeLimitExceeded("\n".join(self.faults)) from None
        if time.monotonic() > self.deadline:
            self.faults.append("%r: test ran longer than %d s" % (context, self.TIME_LIMIT))
            raise TimeLimitExceeded("\n".join(self.faults))

    def start_robust_daemon(self, conf=CONF, ini=INI):
        daemon = self.start_daemon(conf, ini, start=False)
        # The harness reads a sanitizer build's reports (between the cases
        # too, below); a stacktrace says where, and leaks are not this test's.
        daemon.env["ASAN_OPTIONS"] += ":detect_leaks=0"
        daemon.env["UBSAN_OPTIONS"] += ":print_stacktrace=1"
        daemon.start()
        self.daemon = daemon
        self.pid = daemon.pidfile_pid()
        return daemon

    def nick(self, stem):
        self.serial += 1
        return "%s%d" % (stem, self.serial)

    def registered(self, stem="r", channels="", host="127.0.0.1"):
        client = self.connect(self.daemon, host, accepted=False)
        nick = self.nick(stem)
        client.register(nick)
        if channels:
            client.send("JOIN " + channels)
        self.roundtrip(client, "joined")
        return client, nick

    def roundtrip(self, client, tag):
        """PING tag and read up to its PONG: True when it came, False when the
        server closed the connection first. A silent connection fails."""
        try:
            client.send("PING :" + tag)
        except OSError:
            return False
        wanted = " PONG %s :%s" % (SERVER_NAME, tag)
        while True:
            line = client.readline()
            if line is None:
                return False
            if line.endswith(wanted):
                return True

    def unregistered_roundtrip(self, client):
        """The 451 that PING gets before registration; False once closed."""
        try:
            client.send("PING")
        except OSError:
            return False
        while True:
            line = client.readline()
            if line is None:
                return False
            # The nick shown is whatever NICK gave, blanks included.
            if line.startswith(":%s 451 " % SERVER_NAME) and line.endswith(" PING :Register first."):
                return True

    def assert_healthy(self, what):
        """No case failed, the server runs, wrote no sanitizer report, and a
        new client registers and gets its PONG."""
        self.assertEqual(self.faults, [], "failed cases up to " + what)
        self.assertEqual(self.daemon.sanitizer_reports(), "", "sanitizer report after " + what)
        self.assertTrue(process_alive(self.pid), "server died after %s; log:\n%s" % (what, self.daemon.log()))
        probe = self.daemon.connect(self.probe_host, accepted=False)
        try:
            probe.register(self.nick("probe"))
            self.assertTrue(self.roundtrip(probe, "alive"), "probe closed after " + what)
        finally:
            probe.close()

    def send_batch(self, client, lines, ends=b"\r\n"):
        client.send_raw(b"".join(encode(l) + ends for l in lines))

    def lusers(self):
        """The 251-255 replies (numeric -> text) a new client gets."""
        probe = self.daemon.connect(self.probe_host, accepted=False)
        try:
            probe.register(self.nick("count"))
            probe.send("LUSERS")
            found = {}
            while True:
                parts = probe.readline().split(" ", 3)
                if len(parts) == 4 and parts[1] in ("251", "252", "253", "254", "255"):
                    found[parts[1]] = parts[3]
                    if parts[1] == "255":
                        break
            probe.send("QUIT")
            probe.lines_until_closed()
            return found
        finally:
            probe.close()

    def assert_counts_clean(self, invisible=False):
        """With every test client gone only the asking client is counted (as
        invisible when the settings make every client so): no operators,
        unknown connections or channels are left over."""
        clean = {"251": ":There are %d users and %d invisible on 1 servers" % (1 - invisible, invisible),
                 "255": ":I have 1 clients and 0 servers"}
        if not wait_until(lambda: self.lusers() == clean, 5, interval=0.2):
            self.assertEqual(self.lusers(), clean)


class UnregisteredClients(RobustnessTestCase):

    # Before registration a connection may send 511 bytes, and lines are
    # paced after a burst of five: a batch is at most three lines and the
    # PING that follows it, which leaves room for a clock tick between them.
    MAX_LINES = 3
    MAX_BYTES = 470

    def batches(self, lines):
        """lines packed into batches that one registering connection takes at once."""
        lines = [encode(l)[:self.MAX_BYTES - 2] for l in lines]
        while lines:
            batch = [lines.pop(0)]
            size = len(batch[0]) + 2
            while lines and len(batch) < self.MAX_LINES and size + len(lines[0]) + 2 <= self.MAX_BYTES:
                size += len(lines[0]) + 2
                batch.append(lines.pop(0))
            yield batch

    def run_unregistered(self, lines, what):
        for batch in self.batches(lines):
            client = self.connect(self.daemon, accepted=False)
            self.send_batch(client, batch)
            with self.case(what=what, first=batch[0][:40]):
                # Answered, or closed by the server (QUIT, POST, a bad USER).
                self.unregistered_roundtrip(client)
            client.close()

    def test_every_command_before_registration(self):
        self.start_robust_daemon()
        # Commands that run before registration get every kind of parameter;
        # the others are refused whatever they carry, which takes fewer lines.
        words = ["", ":", "*", "x" * 120, "\x01\x02\x7f\xff", "#robust", "0"]
        commands = [name for name, _ in COMMANDS] + [t for n, t in COMMANDS if t != n] + ODD_COMMANDS
        lines = []
        for command in commands:
            if command in PREREG:
                lines += lines_of(command, words)
            else:
                lines += [command, command + " " + " ".join(words * 3), command + " :", command.lower() + " a :b"]
        self.run_unregistered(lines, "every command")
        self.assert_healthy("every command before registration")
        self.assert_counts_clean()

    def test_registration_with_hostile_values(self):
        self.start_robust_daemon()
        cases = [
            ["NICK", "USER"],
            ["NICK :", "USER : : : :"],
            ["NICK " + "n" * 400, "USER " + "u" * 100 + " 0 * :" + "r" * 200],
            ["NICK \xe9\xff", "USER \x01\x02 0 * :\x7f"],
            ["NICK a b c d e f g h i j k l m n o p q r s t", "USER a"],
            ["USER @ 0 * :x", "NICK at"],
            ["USER ~ 0 * :x", "NICK tilde"],
            ["USER a@b 0 * :x", "NICK atb", "NICK 0"],
            ["NICK -", "NICK ", "USER - 0 * :x"],
            ["NICK {}", "NICK " + "a" * 31, "USER x 0 * :x"],
            ["PASS", "PASS :", "PASS " + "p" * 300],
            ["PONG", "PONG :", "NICK pong"],
            ["NICK pong2", "PONG 0", "PONG -1"],
            ["NICK pong3", "PONG 99999999999", "PONG :" + "9" * 300],
            ["NICK twice", "NICK twice2", "USER a 0 * :x"],
            ["USER a 0 * :x", "USER b 0 * :y", "NICK twice3"],
            ["USER nonick 0 * :x", "PONG 1", "PASS x"],
        ]
        for lines in cases:
            self.assertLessEqual(len(lines), self.MAX_LINES)
            self.run_unregistered(lines, "registration")
        self.assert_healthy("hostile registration values")
        self.assert_counts_clean()


class RegisteredClients(RobustnessTestCase):

    def setUp(self):
        super().setUp()
        self.start_robust_daemon()
        self.victim, _ = self.registered("victim", "#robust,&robust")
        self.victim.send("NICK victim")
        self.assertTrue(self.roundtrip(self.victim, "renamed"))

    def hostile(self):
        """A client that created #own (the victim joins it too) and joined
        the victim's channels."""
        client, self.me = self.registered("h", "#robust,&robust,#own")
        self.victim.send("JOIN #own")
        self.roundtrip(self.victim, "joined")
        return client

    def run_batches(self, batches, what):
        """Each batch from the hostile client ("{me}" stands for its nick),
        which must answer after it or have been closed; a closed one is
        replaced."""
        client = self.hostile()
        for n, lines in enumerate(batches):
            lines = [l.replace("{me}", self.me) for l in lines]
            self.send_batch(client, lines)
            answered = False
            with self.case(what=what, first=lines[0][:60] if lines else ""):
                answered = self.roundtrip(client, "batch%d" % n)
            drain(self.victim)
            if not answered:
                client.close()
                client = self.hostile()
        client.close()
        self.assert_healthy(what)

    def test_every_command_of_the_table(self):
        commands = [name for name, _ in COMMANDS if name not in ("QUIT", "POST")]
        commands += [t for n, t in COMMANDS if t != n and t not in ("Q", "POST")] + ODD_COMMANDS
        self.run_batches([lines_of(c, WORDS) for c in commands], "every command")
        # QUIT ends the connection (one each); POST does only before
        # registration, and "Q" is a server token.
        for line, ends in [("QUIT", True), ("QUIT :", True), ("QUIT " + "q" * 500, True),
                           ("QUIT a b c d e f g h i j k l m n o p q r", True), ("quit :\x01\x03\xff", True),
                           ("POST", False), ("POST / HTTP/1.0", False), ("Q :token", False)]:
            client = self.hostile()
            client.send_raw(encode(line)[:510] + b"\r\n")
            with self.case(line=line[:30]):
                self.assertEqual(self.roundtrip(client, "after quit"), not ends)
            client.close()
        self.assert_healthy("quits")

    def test_odd_framing_and_bytes(self):
        long_target = "PRIVMSG victim :"
        cases = [
            # Line lengths at and past the limit of 510.
            [long_target + "a" * (509 - len(long_target))],
            [long_target + "a" * (510 - len(long_target))],
            [long_target + "a" * (511 - len(long_target))],
            [long_target + "a" * 5000],
            ["JOIN " + "#" + "j" * 505],
            ["MODE #robust +b " + "*!*@" + "b" * 490],
            # Prefixes.
            [":", ": ", "::", ":x", ":x ", ": PING :y", ":" + "p" * 505 + " PING x", ":victim PRIVMSG victim :spoof",
             ":" + SERVER_NAME + " KICK #robust victim", ":AAAAA P #robust :x"],
            # Blanks.
            [" ", "   ", " PING :lead", "PING    :many", "PRIVMSG\tvictim :tab", "PRIVMSG victim  :two", "  :  "],
            # Control bytes, high bytes, ":" alone.
            ["PRIVMSG victim :" + "".join(chr(c) for c in range(1, 32) if c not in (10, 13)),
             "PRIVMSG victim :" + "".join(chr(c) for c in range(128, 256)),
             "\x01\x02\x03", "\x7f", "\xff\xff", "JOIN #\x07bell", "JOIN #\xe9\xc9", "TOPIC #robust :\x00hidden",
             "MODE #robust +k \x01\x02", "MODE #robust +k :", "MODE #robust +k ::::", "NICK \x80\x81"],
        ]
        self.run_batches(cases, "odd framing")

        client = self.hostile()
        raw = [
            b"PING :a\x00tail\r\n",  # cut at the NUL
            b"\x00\x00\x00\r\n",
            b"PING :cr-only\r",
            b"PING :lf-only\n",
            b"\r\n\r\n\n\n\r\r",
            b"PRIVMSG victim :split ",  # one line in several reads
            b"in three ",
            b"reads\r\n",
            b"JOIN #robust\x00,#after-nul\r\n",
            b"P\x00ING\r\n",
        ]
        for chunk in raw:
            client.send_raw(chunk)
            time.sleep(0.01)
        with self.case(what="raw bytes"):
            self.assertTrue(self.roundtrip(client, "raw"))
        client.close()

        # An unfinished line that never ends: the client goes, the server stays.
        client = self.hostile()
        try:
            for _ in range(60):
                client.send_raw(b"x" * 4096)
        except OSError:
            pass
        with self.case(what="endless line"):
            self.assertFalse(self.roundtrip(client, "endless"))
        client.close()
        self.assert_healthy("odd framing")

    def test_channel_names_and_masks_at_and_past_their_limits(self):
        # ChanNameLen is 200 by default: names of 199, 200 and 201 bytes.
        names = ["#" + "c" * 198, "#" + "c" * 199, "#" + "c" * 200, "&" + "l" * 300, "#" + "," * 10,
                 "#a,#b,#c,#d,#e,#f,#g,#h,#i,#j,#k,#l", "0,#x,0,#y", "#robust,0", "#,&,#,&",
                 "#\xc9\xe9\xde\xfe", "#\xc0" * 60]
        batches = []
        for name in names:
            batches.append(["JOIN " + name, "JOIN " + name + " key", "MODE " + name, "MODE " + name + " +ntsk k",
                            "TOPIC " + name + " :" + "t" * 400, "NAMES " + name, "PRIVMSG " + name + " :hi",
                            "KICK " + name + " victim", "INVITE victim " + name, "PART " + name + " :" + "p" * 400])
        # MaxJoins is 10: join past it.
        batches.append(["JOIN " + ",".join("#m%d" % i for i in range(30)), "JOIN 0"])
        # Bans: 45 may stand; the 46th and on are refused; long and odd masks.
        masks = ["m%d!*@*" % i for i in range(60)] + [
            "*!*@" + "h" * 100, "u" * 100 + "!*@*", "!", "@", "!@", "*", "**!**@**", "*@127.0.0.1/33",
            "*@127.0.0.1/-1", "*@/8", "*@1.2.3/", "*@::/129", "*@:::/64", "*@1:2:3:4:5:6:7:8:9/64",
            "*@::ffff:1.2.3.4/96", "*@1.2.3.4.5", "*@999.1.1.1/8", "*@10/8", "*@10.*", "*@*.*.*.*.*",
            "*@" + "9" * 40 + "/8", "*@0::0/0", "a!b!c@d@e", "*!*@[::1]"]
        ban_lines = ["MODE #own +bbbbbb " + " ".join(masks[i:i + 6]) for i in range(0, len(masks), 6)]
        batches.append(ban_lines + ["MODE #own +b", "MODE #own b", "MODE #own -b *"])
        batches.append(["MODE #own -bbbbbb " + " ".join(masks[i:i + 6]) for i in range(0, len(masks), 6)])
        self.run_batches(batches, "channel names and masks")

    def test_mode_strings_with_many_letters_and_missing_parameters(self):
        letters = "ovhbklimnpstrDdcCNuxqaeIz"
        rng = random.Random(20240611)
        batches = [[
            "MODE #own", "MODE #own +", "MODE #own -", "MODE #own " + "+-" * 200,
            "MODE #own +" + letters, "MODE #own -" + letters,
            "MODE #own +" + "o" * 100, "MODE #own +" + "b" * 100,
            "MODE #own +" + "k" * 50 + " a b c", "MODE #own +" + "l" * 50 + " 1 2 3",
            "MODE #own +ooooooo victim victim victim victim victim victim victim",
            "MODE #own +vvvvvvvvvvvvvvvv " + " ".join(["victim"] * 15),
            "MODE #own +l -5", "MODE #own +l 0", "MODE #own +l 2147483647", "MODE #own +l 2147483648",
            "MODE #own +l 99999999999999999999", "MODE #own +l :",
            "MODE #own +k " + "k" * 100, "MODE #own +k ,", "MODE #own -k", "MODE #own -k wrong",
            "MODE #own +ps", "MODE #own +sp",
            "MODE #own +o nobody", "MODE #own -o " + "x" * 300, "MODE #own -o victim",
            "MODE #robust +o victim",  # not an operator there
            "MODE #robust -o victim",
            "MODE #nope +o victim", "MODE & +n",
            "MODE #own +b-b+b-b a b a b", "MODE #own +kl-kl key 10 key",
        ], [
            "MODE victim", "MODE victim +i", "MODE " + SERVER_NAME + " +i", "MODE nobody +i",
            "MODE #robust,#own +n", "MODE * +i", "MODE ,",
        ]]
        # The sender's own user modes.
        batches.append(["MODE {me} " + change for change in (
            "", "+iwsdgkxohOR", "-iwsdgkxohOR", "+s", "+s 0", "+s +99999999999", "+s -1", "-s 4294967295",
            "+s :", "+" + "i" * 200, "+-" * 100, "+h", "+h a b", "+x", "-x", "+o", "-o", "-O", "+O",
            "+" + "".join(chr(c) for c in range(33, 127)), "+\xe9\xff")])
        for _ in range(40):
            change = "".join(rng.choice(letters + "+-") for _ in range(rng.randint(1, 40)))
            params = " ".join(rng.choice(["victim", "1", "", "k", "*!*@*", "-1", ":"]) for _ in range(rng.randint(0, 16)))
            batches.append(["MODE #own %s %s" % (change, params), "MODE #robust %s %s" % (change, params),
                            "MODE {me} %s %s" % (change, params)])
        self.run_batches(batches, "mode strings")

    def test_numerics_and_server_words_from_a_client(self):
        batches = [
            ["001 victim :hello", "353 victim = #robust :victim", "999", "000 victim", "421 :x"],
            ["B #robust 1 +nt AAAAA:o", "EB", "EA", "S x 1 2 3 J10 AAB :x", "N x 1 2 u h AAAAAA AAAAB :x",
             "C #new 1", "DS :x", "AC victim acc", "OM #robust +o victim", "CM #robust ovb", "SN victim x",
             "SJ victim #robust", "GL * +*@* 10 :x", "Y :x", "SQ " + SERVER_NAME + " 0 :x", "D victim :x"],
            ["SERVER " + LINK_NAME + " 1 1000000000 1000000000 J10 AB]]] :x", "PASS " + LINK_PASSWORD],
        ]
        self.run_batches(batches, "server words from a client")


class RandomSequence(RobustnessTestCase):

    TIME_LIMIT = 45

    def test_random_lines_from_a_fixed_seed(self):
        self.random_run(4711, 800, INI + "HalfOp=1\nDelayedJoin=1\n")

    def test_random_lines_with_switches_on_and_small_limits(self):
        ini = INI + (
            "HalfOp=1\nDelayedJoin=1\nQnetModes=1\nHeadInSand=1\nVHostStyle=2\nSetHost=1\n"
            "RestrictCreate=2\nMaxBans=3\nMaxJoins=3\nChanNameLen=10\nMaxNick=30\nMaxTopic=0\nAwayLen=0\n"
            "ResendModes=0\nChannelMode=ntD\nAutoUserMode=ixw\nRelaxedChannelChars=1\n")
        self.random_run(1913, 800, ini, hosts=("127.0.0.1", "::1"), invisible=True)

    def random_run(self, seed, rounds, ini, hosts=("127.0.0.1",), invisible=False):
        """rounds batches of up to 8 lines from five clients, and now and then
        a registering connection, all drawn from random.Random(seed)."""
        self.start_robust_daemon(ini=ini)
        rng = random.Random(seed)
        channels = ["#a", "#b", "&l", "#" + "z" * 198, "#\xe9", "#\xc9", "0", "#a,#b", "#", "#\x07", "#a b"]
        nicks = []

        def pick_nick():
            return rng.choice(nicks + ["nobody", "", "*", "x" * 40]) if nicks else "nobody"

        def word():
            kind = rng.random()
            if kind < 0.4:
                return rng.choice(WORDS)
            if kind < 0.6:
                return rng.choice(channels)
            if kind < 0.7:
                return pick_nick()
            if kind < 0.85:
                return "".join(chr(rng.randint(33, 126)) for _ in range(rng.randint(1, 30)))
            return "".join(chr(rng.choice([rng.randint(1, 31), rng.randint(127, 255)])) for _ in range(rng.randint(1, 9))
                           ).replace("\r", "").replace("\n", "")

        def line():
            kind = rng.random()
            if kind < 0.3:
                return "MODE %s %s %s" % (rng.choice(channels + nicks[-3:]),
                                          "".join(rng.choice("ovhbklimnpstDdrcCNuxiws+-") for _ in range(rng.randint(1, 12))),
                                          " ".join(word() for _ in range(rng.randint(0, 8))))
            if kind < 0.45:
                return "%s %s :%s" % (rng.choice(["JOIN", "PART", "TOPIC", "NAMES"]),
                                      ",".join(rng.choice(channels) for _ in range(rng.randint(1, 4))), word())
            if kind < 0.55:
                return "KICK %s %s :%s" % (rng.choice(channels), pick_nick(), word())
            if kind < 0.6:
                return "INVITE %s %s" % (pick_nick(), rng.choice(channels))
            if kind < 0.7:
                targets = [rng.choice([pick_nick(), rng.choice(channels), "@#a", "$*"]) for _ in range(rng.randint(1, 5))]
                return "%s %s :%s" % (rng.choice(["PRIVMSG", "NOTICE"]), ",".join(targets), word())
            if kind < 0.75:
                return "NICK " + rng.choice([pick_nick(), word(), "z%d" % rng.randint(0, 30)])
            if kind < 0.8:
                return "QUIT :" + word()
            name, token = rng.choice(COMMANDS)
            command = rng.choice([name, token, name.lower(), rng.choice(ODD_COMMANDS)])
            if command.upper() in ("QUIT", "POST", "Q"):
                command = "PING"
            return command + " " + " ".join(word() for _ in range(rng.randint(0, 20)))

        def newclient(i):
            client, nick = self.registered("seq", "#a,#b,&l", host=hosts[i % len(hosts)])
            nicks.append(nick)
            return client

        clients = [newclient(i) for i in range(5)]
        for n in range(rounds):
            if rng.random() < 0.08:
                # A registering connection with a short burst.
                raw = b"".join(encode(line())[:150] + b"\r\n" for _ in range(rng.randint(1, 3)))
                stranger = self.connect(self.daemon, rng.choice(hosts), accepted=False)
                stranger.send_raw(raw)
                with self.case(round=n, stranger=raw[:60]):
                    self.unregistered_roundtrip(stranger)
                stranger.close()
                continue
            i = rng.randrange(len(clients))
            client = clients[i]
            batch = [encode(line())[:600] for _ in range(rng.randint(1, 8))]
            ends = rng.choice([b"\r\n", b"\n", b"\r"])
            try:
                self.send_batch(client, batch, ends)
            except OSError:
                pass
            answered = False
            with self.case(round=n, first=batch[0][:60]):
                answered = self.roundtrip(client, "round%d" % n)
            for other in clients:
                drain(other)
            if not answered:
                client.close()
                clients[i] = newclient(i)
        self.assert_healthy("the random sequence")
        for client in clients:
            client.send("QUIT")
            client.lines_until_closed()
            client.close()
        self.assert_counts_clean(invisible)


class Limits(RobustnessTestCase):
    """The limits that hostile traffic runs into: the connection throttle,
    the target-change limit and the send queues."""

    def test_throttle_and_target_limit(self):
        # Throttling on: three attempts per address, then refusals; the
        # probes come from the other address.
        self.start_robust_daemon(ini="DNSlookup=0\nIdent=0\nPenalty=0\nFloodBufSize=200000\n")
        self.probe_host = "::1"
        sender, _ = self.registered("t")
        owner, owner_nick = self.registered("o", ",".join("#t%d" % i for i in range(10)))
        # The third attempt from the address is the last one let in.
        self.connect(self.daemon, accepted=False).close()
        for _ in range(3):
            refused = self.connect(self.daemon, accepted=False)
            with self.case(what="throttled connection"):
                lines = refused.lines_until_closed()
                self.assertTrue(lines and "throttled" in lines[-1], lines)
            refused.close()
        lines = ["JOIN #t%d" % i for i in range(10)] + ["PRIVMSG %s :x" % owner_nick] * 3
        lines += ["PRIVMSG #t%d,#t%d,%s :x" % (i, i + 1, owner_nick) for i in range(9)]
        lines += ["INVITE %s #t%d" % (owner_nick, i) for i in range(10)] + ["JOIN 0"]
        lines += ["JOIN #t%d" % i for i in range(10)] * 3
        for n in range(5):
            self.send_batch(sender, lines)
            with self.case(round=n):
                self.assertTrue(self.roundtrip(sender, "targets%d" % n))
            drain(owner)
        self.assert_healthy("target changes")

    def test_paced_input_is_held_and_then_floods(self):
        # The default flood rules: a burst of five lines, then one line every
        # two seconds; what waits is resumed by the main timer, and too much
        # of it ends the client.
        self.start_robust_daemon(CONF, DEFAULT_INI)
        client, nick = self.registered("paced", "#p")
        held = ["MODE #p +" + "b" * 30, "JOIN 0", "JOIN #p,#q,&r", "KICK #p " + nick, "MODE %s +iwsx" % nick,
                "PRIVMSG #q,&r,%s :x" % nick, "NICK " + nick, "TOPIC #q :\x01", "PART #p,#q,&r :" + "y" * 100,
                "NAMES 0", "INVITE %s #p" % nick, "MODE #q +ntkl key 5"]
        self.send_batch(client, held)
        with self.case(what="held lines go on"):
            # Five lines at once, then one per two seconds at most.
            time.sleep(2.5)
            self.assertTrue(drain(client))
        try:
            client.send_raw(b"PRIVMSG #p :" + b"z" * 400 + b"\r\n" + b"x" * 1200)
        except OSError:
            pass
        with self.case(what="flood"):
            self.assertFalse(self.roundtrip(client, "never"))
        client.close()
        self.assert_healthy("paced input")
        self.assert_counts_clean()

    def read_to_close(self, client, timeout=10):
        """Reads up to the server's close; fails when it does not come."""
        client.sock.settimeout(bound(timeout))
        try:
            while client.sock.recv(1 << 16):
                pass
        except socket.timeout:
            self.fail("the connection was not closed")
        except ConnectionResetError:
            pass

    def sleeper(self, nick):
        """A registered client with a small receive window that reads nothing
        after joining #q: what the server sends it piles up there."""
        client = Client("127.0.0.1", self.daemon.port, receive_buffer=4096)
        self.addCleanup(client.close)
        client.register(nick)
        client.send("JOIN #q")
        self.roundtrip(client, "joined")
        return client

    def test_send_queues_overflow(self):
        conf = CONF.replace("Y:1:90:0:500:4000000", "Y:1:90:0:500:20000")
        self.start_robust_daemon(conf, INI + "MaxTotalSendq=300000\n")
        nicks = [self.nick("sleep") for _ in range(3)]
        sleepers = [self.sleeper(nick) for nick in nicks]
        sender, _ = self.registered("flood", "#q")
        text = "y" * 400
        batch = ["PRIVMSG #q :" + text, "PRIVMSG %s :%s" % (",".join(nicks), text), "NAMES #q", "MODE #q +b"] * 100
        for n in range(30):
            try:
                self.send_batch(sender, batch)
            except OSError:
                break
            with self.case(round=n):
                self.assertTrue(self.roundtrip(sender, "flood%d" % n))
            drain(sender)
        # The sleepers' queues overflowed: their connections are closed (the
        # queued data is dropped, so the last line they get may be cut).
        for sleeper, nick in zip(sleepers, nicks):
            with self.case(sleeper=nick):
                self.read_to_close(sleeper)
        self.assert_healthy("send-queue overflow")
        sender.send("QUIT")
        sender.lines_until_closed()
        self.assert_counts_clean()


class ServerLink(RobustnessTestCase):
    """A peer that claims to be a server: no garbage handshake may make a
    link, and once linked no malformed P10 line may harm the server."""

    def handshake(self, lines):
        link = self.connect(self.daemon, accepted=False)
        link.send_raw(b"".join(encode(l) + b"\r\n" for l in lines))
        return link

    def outcome(self, link):
        """"closed" (refused), "registering" (still answers PING with 451)
        or "linked" (the server sent its own PASS)."""
        try:
            link.send("PING")
        except OSError:
            return "closed"
        while True:
            line = link.readline()
            if line is None:
                return "closed"
            if line.startswith("PASS "):
                return "linked"
            if " 451 " in line and line.endswith("PING :Register first."):
                return "registering"

    def test_garbage_handshakes_are_refused(self):
        self.start_robust_daemon()
        now = str(int(time.time()))
        good = ["SERVER", LINK_NAME, "1", now, now, "J10", "ABAP]", ":hub"]

        def server(**changes):
            words = list(good)
            for index, value in changes.items():
                words[int(index[1:])] = value
            return " ".join(w for w in words if w is not None)

        password = "PASS " + LINK_PASSWORD
        refused = [
            [password, "SERVER"],
            [password, "SERVER " + LINK_NAME],
            [password, "SERVER " + LINK_NAME + " 1 " + now],
            [password, server(w7=None)],  # no description
            [password, server(w5="P09")],
            [password, server(w5="j10")],
            [password, server(w5="")],
            [password, server(w1="no_dots")],
            [password, server(w1="a" * 80 + ".example")],
            [password, server(w1="bad\x01name.example")],
            [password, server(w1="\xe9.example")],
            [password, server(w2="2")],
            [password, server(w2="")],
            [password, server(w2="01")],
            [password, server(w3="0", w4="0")],
            [password, server(w3="-1")],
            [password, server(w4="99999999999999999999")],
            [password, server(w4="-99999999999999999999")],
            [password, server(w3="x", w4="y")],
            [password, server(w6="")],
            [password, server(w6="A")],
            [password, server(w6="AB")],
            [password, server(w6="ABCDEFG")],
            [password, server(w6="!!!!!")],
            ["PASS wrong", server()],
            ["PASS", server()],
            ["PASS :", server()],
            ["PASS " + "p" * 400, server()],
            [server()],  # no PASS at all
            [password, server(w1="other.test.example")],
            [password, server(w1=SERVER_NAME)],  # this server's own name
            [password, server(w0="S")],  # the token, from a connection that is no server yet
            [password, "SERVER " + " ".join(["x"] * 20)],
            [password, "AB S x", "AB N x", "AB G :x"],
        ]
        # Odd but possibly acceptable: only the server's health counts.
        odd = [
            [password, server(w6="]]]]]")],
            [password, server(w6="AB]]]")],  # this server's own numeric
            [password, server(w6="ABA")],  # the short form
            [password, server(w7="+hs6xyz :hub")],
            [password, server(w7=":")],
            [password, server() + " extra words after the description"],
            [password, "NICK x", server()],
            [password, password, server(), server()],
        ]
        for lines in refused + odd:
            with self.case(lines=lines[-1][:60]):
                link = self.handshake(lines)
                result = self.outcome(link)
                link.close()
                if lines in refused:
                    self.assertNotEqual(result, "linked")
                if result == "linked":  # let the link go before the next one
                    wait_until(lambda: self.lusers().get("255") == ":I have 1 clients and 0 servers", 5)
        self.assert_healthy("garbage handshakes")
        self.assert_counts_clean()

    def test_malformed_p10_lines_on_a_link(self):
        self.start_robust_daemon()
        now = str(int(time.time()))
        handshake = ["PASS :" + LINK_PASSWORD, "SERVER %s 1 %s %s J10 ACAP] +h :hub" % (LINK_NAME, now, now)]
        link = self.handshake(handshake)
        try:
            first = link.readline(timeout=2)
        except AssertionError:
            first = None
        self.assertTrue(first and first.startswith("PASS"), "the link handshake was not answered: %r" % first)

        p10 = [
            "", "AB", "AC ", ":AB", "AC :", "ZZ P #x :unknown server", "ACAAA P ACAAB :no such user",
            "AC 001", "AC 001 ACAAZ :to nobody", "AC 999 " + SERVER_NAME + " :to me", "AC 421 xx",
            "AC N", "AC N x", "AC N x 1 2 u h AAAAAA", "AC N x 1 %s u h +oiwx AAAAAA ACAAA :real" % now,
            "AC N y 1 %s u h AAAAAA ACAAA :same numeric" % now, "AC N 0bad 1 2 u h AAAAAA ACAAB :x",
            "AC N z 1 2 u h " + "A" * 24 + " ACAAC :v6", "AC N w 1 2 u h ! ACAA! :bad",
            "ACAAA N", "ACAAA N x2 notanumber", "ACAAA N " + "n" * 40 + " 1",
            "ACAAA J", "ACAAA J :", "ACAAA J #j 0", "ACAAA J &local", "ACAAA J #j,#k,0,#l 1",
            "ACAAA C #c", "ACAAA C #c -5", "ACAAA C " + "#" * 300 + " 1",
            "ACAAA M #c", "ACAAA M #c +o", "ACAAA M #c +ooo ACAAA ZZZZZ", "ACAAA M #c +l", "ACAAA M #c +b",
            "ACAAA M #c +kl k 99999999999 1", "AC M #c +b-b+b * * * 1", "ACAAA M ACAAA +s 12",
            "AC B", "AC B #b", "AC B #b x", "AC B #b 1 +lk", "AC B #b 1 +lk 5", "AC B #b 1 ACAAA:ov,ZZZZZ,:x",
            "AC B #b 1 :%", "AC B #b 1 :%" + " *!*@*" * 80, "AC B &b 1", "AC B #b 1 +ntkl key 3 ACAAA:o :%ban",
            "AC B #b 1 ACAAA,ACAAA:o,ACAAA:vhoxyz", "AC B #b -5 +D ACAAA", "AC B #" + "b" * 300 + " 1",
            "AC S y.example 2 3 %s J10 AEAAC + :bad mask" % now, "AC S y.example 2 3 %s J1 AE]]] :short" % now,
            "AC EB x", "AC EB", "AC EA", "AC EA", "AC B #late 1", "AC SE 0", "AC SE 9999999999", "AC SE x",
            "ACAAA T", "ACAAA T #c", "ACAAA T #c x y z :t", "ACAAA K #c", "ACAAA K #c ZZZZZ :x",
            "ACAAA L", "ACAAA L :", "ACAAA P", "ACAAA P :", "ACAAA P ,,, :x", "ACAAA P $* :x",
            "ACAAA O @#c :x", "ACAAA I", "AC I x #c", "ACAAA Q", "AC Q :x",
            "AC G", "AC G :", "AC G a b c d e", "AC G a b notatime d", "AC Z", "AC S", "AC S x 2 3 4 J10 ADAP] +h :x",
            "AC SQ", "AC SQ nobody 0 :x", "AC D", "AC D ZZZZZ :x", "AC Y :error", "AC SE", "AC SE -1", "AC GL",
            "AC OM #c +o", "AC CM #c", "AC AC ZZZZZ x", "AC SN", "AC SJ", "AC DS", "AC RI", "AC RO",
            "\x01\x02", "AC P #c :" + "x" * 600, "AC " + "Q" * 300,
        ]
        for line in p10:
            if link.closed:
                # A protocol error closes the link: open it again.
                link.close()
                link = self.handshake(handshake)
                with self.case(line=line[:40], what="link opened again"):
                    self.assertTrue((link.readline(timeout=5) or "").startswith("PASS"))
            try:
                link.send_raw(encode(line) + b"\n")
            except OSError:
                link.closed = True
            drain(link)
        time.sleep(0.5)
        link.close()
        self.assert_healthy("malformed P10 lines")
        self.assert_counts_clean()


if __name__ == "__main__":
    unittest.main()
