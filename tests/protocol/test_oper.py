"""OPER: global and local operator accounts with plain and token passwords,
the mode change, the notices and 381, each refusal, and passwords never
echoed or logged."""

import hashlib
import unittest

from harness import DEFAULT_CONF, SERVER_NAME
from test_mode import INI, ChannelTestCase, prefix, reply

P10 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]"


def password_token(password, salt):
    """The 24-character token of a password: the two salt bytes and the MD5
    of them and the password, in P10 base64."""
    raw = bytes([salt >> 8, salt & 0xFF])
    raw += hashlib.md5(raw + password.encode()).digest()
    text = ""
    for i in range(0, 18, 3):
        group = int.from_bytes(raw[i:i + 3], "big")
        text += "".join(P10[(group >> shift) & 63] for shift in (18, 12, 6, 0))
    return text


TOKEN = password_token("t0ken pass", 0x1234)

# A class of one connection for the "full" account; class 3 has its own
# send queue and ping frequency.
OPER_CONF = DEFAULT_CONF + (
    "Y:2:90:0:1:80000\n"
    "Y:3:45:0:10:123456\n"
    "O:*@127.0.0.1:g1obal-pw:globop::3\n"
    "o:*@127.0.0.1:l0cal-pw:locop::1\n"
    "O:*@127.0.0.1:" + TOKEN + ":tokop::1\n"
    "O:*@10.99.99.99:far-pw:faraway::1\n"
    "O:*@127.0.0.1:full-pw:fullop::2\n"
    # Two lines of one name: either password works.
    "O:*@127.0.0.1:first-pw:twice::1\n"
    "o:*@127.0.0.1:second-pw:twice::1\n"
)

PASSWORDS = ("g1obal-pw", "l0cal-pw", "t0ken pass", "far-pw", "full-pw", "first-pw", "second-pw", "wrong-pw")


def notice(text):
    return ":%s NOTICE * :*** Notice -- %s" % (SERVER_NAME, text)


class OperTestCase(ChannelTestCase):

    CONF = OPER_CONF
    # Watchers without operator status may take modes s and g.
    INI = INI + "SecretNotices=0\n"

    def setUp(self):
        super(ChannelTestCase, self).setUp()
        self.daemon = self.start_daemon(conf=self.CONF, ini=self.INI)

    def watcher(self):
        """A client with mode s that receives the general notices."""
        w = self.client("watcher")
        self.run_lines(w, "MODE watcher +s")
        return w

    def oper(self, nick, name, password):
        c = self.client(nick)
        self.assertIn(reply(381, nick, ":You are now an IRC Operator"),
                      self.run_lines(c, "OPER %s :%s" % (name, password)))
        return c


class Oper(OperTestCase):

    def test_global_operator(self):
        w = self.watcher()
        alice = self.client("alice")
        self.assertEqual(self.run_lines(alice, "OPER globop g1obal-pw"), [
            prefix("alice") + " MODE alice :+owsg",
            notice("alice (~tester@127.0.0.1) is now operator (O)"),
            reply(381, "alice", ":You are now an IRC Operator"),
        ])
        self.assertEqual(self.lines(w), [notice("alice (~tester@127.0.0.1) is now operator (O)")])
        self.assertIn(reply(252, "alice", "1 :operator(s) online"), self.run_lines(alice, "LUSERS"))

    def test_local_operator_and_token_password(self):
        bob = self.client("bob")
        self.assertEqual(self.run_lines(bob, "OPER locop l0cal-pw"), [
            prefix("bob") + " MODE bob :+Owsg",
            notice("bob (~tester@127.0.0.1) is now operator (o)"),
            reply(381, "bob", ":You are now an IRC Operator"),
        ])
        # Mode O does not count as an operator online.
        self.assertNotIn(reply(252, "bob", "1 :operator(s) online"), self.run_lines(bob, "LUSERS"))
        carol = self.client("carol")
        self.assertEqual(self.run_lines(carol, "OPER TOKOP :t0ken pass")[-1],
                         reply(381, "carol", ":You are now an IRC Operator"))

    def test_a_global_operator_taking_a_local_account_drops_mode_o(self):
        alice = self.oper("alice", "globop", "g1obal-pw")
        self.assertEqual(self.run_lines(alice, "OPER locop l0cal-pw")[0], prefix("alice") + " MODE alice :-o+O")
        self.assertNotIn(reply(252, "alice", "1 :operator(s) online"), self.run_lines(alice, "LUSERS"))

    def test_refusals(self):
        w = self.watcher()
        alice = self.client("alice")
        failed = notice("Failed OPER attempt by alice[~tester@127.0.0.1] using UID ")
        cases = (
            ("OPER globop", [reply(461, "alice", "OPER :Not enough parameters")], None),
            ("OPER globop :", [reply(461, "alice", "OPER :Not enough parameters")], None),
            ("OPER nobody pw", [reply(491, "alice", ":No O-lines for your host")], "nobody"),
            # The name matches, the host does not: 491, not 464.
            ("OPER faraway far-pw", [reply(491, "alice", ":No O-lines for your host")], "faraway"),
            ("OPER globop wrong-pw", [reply(464, "alice", ":Password incorrect")], "globop"),
            ("OPER globop G1OBAL-PW", [reply(464, "alice", ":Password incorrect")], "globop"),
            ("OPER tokop " + TOKEN, [reply(464, "alice", ":Password incorrect")], "tokop"),
        )
        for line, expected, name in cases:
            with self.subTest(line=line):
                self.assertEqual(self.run_lines(alice, line), expected)
                self.assertEqual(self.lines(w), [failed + name] if name else [])
        self.assertEqual(self.run_lines(alice, "MODE alice"), [reply(221, "alice", "+")])

    def test_either_line_of_a_name_accepts_its_own_password(self):
        # The o: line is nearer the end of the file: its password gives a
        # local operator, the other line's a global one.
        a = self.client("a")
        self.assertEqual(self.run_lines(a, "OPER twice second-pw")[0], prefix("a") + " MODE a :+Owsg")
        b = self.client("b")
        self.assertEqual(self.run_lines(b, "OPER twice first-pw")[0], prefix("b") + " MODE b :+owsg")

    def test_a_full_class_is_passed_over(self):
        first = self.client("first")
        self.assertEqual(self.run_lines(first, "OPER fullop full-pw")[-1],
                         reply(381, "first", ":You are now an IRC Operator"))
        # Class 2 holds one connection: the account is no longer offered.
        second = self.client("second")
        self.assertEqual(self.run_lines(second, "OPER fullop full-pw"),
                         [reply(491, "second", ":No O-lines for your host")])
        # The user already in the class is not held back.
        self.assertEqual(self.run_lines(first, "OPER fullop full-pw")[-1],
                         reply(381, "first", ":You are now an IRC Operator"))
        first.send("QUIT")
        first.lines_until_closed()
        self.assertEqual(self.run_lines(second, "OPER fullop full-pw")[-1],
                         reply(381, "second", ":You are now an IRC Operator"))

    def test_passwords_are_never_echoed_or_logged(self):
        w = self.watcher()
        alice = self.client("alice")
        seen = []
        for line in ("OPER globop wrong-pw", "OPER faraway far-pw", "OPER twice second-pw",
                     "OPER globop g1obal-pw", "OPER fullop full-pw", "OPER tokop :t0ken pass"):
            seen += self.run_lines(alice, line)
        seen += self.lines(w)
        log = self.daemon.log()
        for password in PASSWORDS:
            with self.subTest(password=password):
                self.assertFalse([l for l in seen if password in l], seen)
                self.assertNotIn(password, log)


class GlobalOperFailed(OperTestCase):

    INI = OperTestCase.INI + "GlobalOperFailed=1\n"

    def test_success_and_failure_go_out_as_desynch_wallops(self):
        w = self.client("watcher")
        self.run_lines(w, "MODE watcher +g")
        alice = self.client("alice")
        self.assertEqual(self.run_lines(alice, "OPER globop nope"), [reply(464, "alice", ":Password incorrect")])
        self.assertEqual(self.lines(w), [
            ":%s WALLOPS :Failed OPER attempt by alice[~tester@127.0.0.1] using UID globop" % SERVER_NAME])
        got = self.run_lines(alice, "OPER globop g1obal-pw")
        text = ":%s WALLOPS :alice (~tester@127.0.0.1) is now operator (O) using UID globop" % SERVER_NAME
        self.assertEqual(got, [prefix("alice") + " MODE alice :+owsg", text,
                               reply(381, "alice", ":You are now an IRC Operator")])
        self.assertEqual(self.lines(w), [text])


if __name__ == "__main__":
    unittest.main()
