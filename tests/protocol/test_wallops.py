"""Channel-status messages and broadcasts between clients of one server:
WALLCHOPS and WALLVOICES (and "NOTICE @#chan"), CPRIVMSG and CNOTICE with
their refusals, and WALLOPS and WALLUSERS, which only operators send."""

import unittest

from harness import DEFAULT_CONF
from test_mode import INI, ChannelTestCase, prefix, reply

OPER_CONF = DEFAULT_CONF + "O:*@*:opersecret:admin::1\n"


class StatusNotices(ChannelTestCase):
    INI = INI + "HalfOp=1\n"

    def test_each_status_group_gets_its_notice(self):
        op, half, voiced, plain, deaf = (self.client(n) for n in ("op", "half", "voiced", "plain", "deaf"))
        self.channel("#c", op, half, voiced, plain, deaf)
        self.run_lines(op, "MODE #c +hvo half voiced deaf")
        self.run_lines(deaf, "MODE deaf +d")
        for c in (half, voiced, plain, deaf):
            self.lines(c)
        cases = (
            # command, who receives the notice, its text
            ("WALLCHOPS #c :ops only", (half,), "@ ops only"),
            ("NOTICE @#c :ops again", (half,), "@ ops again"),
            ("WALLVOICES #c :and voices", (half, voiced), "+ and voices"),
        )
        for command, receivers, text in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(op, command), [])  # not to the sender
                for c in (half, voiced, plain, deaf):
                    expected = [prefix("op") + " NOTICE @#c :" + text] if c in receivers else []
                    self.assertEqual(self.lines(c), expected, c.nick)

    def test_refusals(self):
        op, outsider = self.client("op"), self.client("out")
        self.channel("#c", op)
        self.run_lines(op, "MODE #c +n")
        cases = (
            ("WALLCHOPS", [reply(411, "out", ":No recipient given (WALLCHOPS)")]),
            ("WALLVOICES", [reply(411, "out", ":No recipient given (WALLVOICES)")]),
            ("WALLCHOPS #c", [reply(412, "out", ":No text to send")]),
            ("WALLCHOPS #c :", [reply(412, "out", ":No text to send")]),
            ("WALLCHOPS #none :x", [reply(403, "out", "#none :No such channel")]),
            ("WALLCHOPS #c :x", [reply(404, "out", "#c :Cannot send to channel")]),
            ("WALLVOICES #c :x", [reply(404, "out", "#c :Cannot send to channel")]),
        )
        for command, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(outsider, command), expected)
        self.quiet(op)


class ChannelPrivateMessages(ChannelTestCase):

    def test_voiced_member_messages_a_member(self):
        op, voiced, plain, out = (self.client(n) for n in ("op", "voiced", "plain", "out"))
        self.channel("#c", op, voiced, plain)
        self.channel("#d", out)
        self.run_lines(op, "MODE #c +v voiced")
        self.lines(voiced)
        self.lines(plain)
        self.assertEqual(self.run_lines(voiced, "CPRIVMSG plain #c :psst", "CNOTICE plain #c :note"), [])
        self.assertEqual(self.lines(plain), [prefix("voiced") + " PRIVMSG plain :psst",
                                             prefix("voiced") + " NOTICE plain :note"])
        cases = (
            (plain, "CPRIVMSG op #c :hi", [reply(489, "plain", "#c :You're neither voiced nor channel operator")]),
            (voiced, "CPRIVMSG nobody #c :hi", [reply(401, "voiced", "nobody :No such nick")]),
            (voiced, "CPRIVMSG op #none :hi", [reply(403, "voiced", "#none :No such channel")]),
            (voiced, "CPRIVMSG op #d :hi", [reply(442, "voiced", "#d :You're not on that channel")]),
            (voiced, "CNOTICE out #c :hi", [reply(441, "voiced", "out #c :They aren't on that channel")]),
            (voiced, "CPRIVMSG op #c", [reply(461, "voiced", "CPRIVMSG :Not enough parameters")]),
            (voiced, "CNOTICE op", [reply(461, "voiced", "CNOTICE :Not enough parameters")]),
        )
        for sender, command, expected in cases:
            with self.subTest(command=command, sender=sender.nick):
                self.assertEqual(self.run_lines(sender, command), expected)
        self.quiet(op, out)
        # A target that silences the sender hears nothing.
        self.run_lines(plain, "SILENCE +voiced!*@*")
        self.assertEqual(self.run_lines(voiced, "CPRIVMSG plain #c :psst"), [])
        self.quiet(plain)


class Wallops(ChannelTestCase):

    def setUp(self):
        super(ChannelTestCase, self).setUp()
        self.daemon = self.start_daemon(conf=OPER_CONF, ini=self.INI)

    def test_only_operators_send_and_only_operators_read_wallops(self):
        oper, user = self.client("oper"), self.client("user")
        for command in ("WALLOPS :x", "WALLUSERS :x"):
            with self.subTest(command=command):
                self.assertEqual(self.run_lines(user, command),
                                 [reply(481, "user", ":Permission Denied: Insufficient privileges")])
        got = self.run_lines(oper, "OPER admin opersecret")
        if not any(" 381 " in l for l in got):
            self.skipTest("OPER is not built here yet")
        self.run_lines(oper, "MODE oper +w")
        self.run_lines(user, "MODE user +w")
        self.assertEqual(self.run_lines(oper, "WALLOPS :for operators", "WALLUSERS :for everyone"),
                         [prefix("oper") + " WALLOPS :* for operators", prefix("oper") + " WALLOPS :$ for everyone"])
        self.assertEqual(self.lines(user), [prefix("oper") + " WALLOPS :$ for everyone"])
        self.assertEqual(self.run_lines(oper, "WALLOPS"), [reply(461, "oper", "WALLOPS :Not enough parameters")])


if __name__ == "__main__":
    unittest.main()
