"""SETHOST and set hosts: S: lines with and without passwords, free form
for global operators, undo, the automatic set host at registration with the
PASS text, and what the other servers are told."""

import unittest

from harness import SERVER_NAME
from test_mode import prefix, reply
from test_services import ServicesTestCase


class SetHost(ServicesTestCase):

    CONF = ServicesTestCase.CONF + (
        "S:vhost.example:sesame:*\n"
        "S:auto.example:autopw:127.0.0.1\n"
        "S:open.example::*\n"
    )
    INI = ServicesTestCase.INI + "SetHost=1\nSetHostUser=1\nSetHostAuto=1\nSetHostFreeform=1\n"

    def test_an_s_line_with_its_password_gives_the_host(self):
        alice, bob = self.users["alice"], self.users["bob"]
        self.channel("#c", alice, bob)
        self.assertEqual(self.run_lines(alice, "SETHOST vhost.example wrong"),
                         [reply(551, "alice", "vhost.example :sethost not found")])
        self.assertEqual(self.run_lines(alice, "SETHOST VHOST.EXAMPLE sesame"),
                         [reply(396, "alice", "tester@vhost.example :is now your hidden host")])
        # alice created the channel: her rejoin brings her +o back.
        self.assertEqual(self.lines(bob), [prefix("alice") + " QUIT :Host change",
                                           ":alice!tester@vhost.example JOIN :#c",
                                           ":%s MODE #c +o alice" % SERVER_NAME])
        self.assertEqual(self.services_line("M", lambda l: " M alice " in l),
                         "%s M alice +h tester@vhost.example" % self.numerics["alice"])

        self.assertEqual(self.run_lines(alice, "SETHOST undo"),
                         [reply(396, "alice", "~tester@127.0.0.1 :is now your hidden host")])
        self.assertEqual(self.services_line("M"), "%s M alice -h" % self.numerics["alice"])
        self.assertEqual(self.run_lines(alice, "SETHOST undo"), [])

    def test_the_other_servers_get_the_host_as_cut(self):
        oper = self.oper("op", "globop", "g1obal-pw")
        self.services_lines()
        got = self.run_lines(oper, "SETHOST averyveryverylonguser freeform.example")
        self.assertEqual(got, [
            reply(396, "op", "averyveryv@freeform.example :is now your hidden host"),
            ":%s NOTICE * :*** Notice -- SETHOST (averyveryv@freeform.example) by (op!~tester@127.0.0.1): "
            "using freeform" % SERVER_NAME])
        moves = [l for l in self.services_lines() if l.split(" ")[1:2] == ["M"]]
        self.assertEqual([l.split(" ", 1)[1] for l in moves], ["M op +h averyveryv@freeform.example"])

    def test_the_automatic_host_takes_the_pass_text(self):
        c = self.connect(self.daemon)
        c.nick = "auto"
        c.send("PASS :autopw")
        got = c.register("auto") + self.lines(c)
        self.assertIn(reply(396, "auto", "tester@auto.example :is now your hidden host"), got)
        # A line open to everyone without a password is never applied by itself.
        plain = self.client("plain")
        self.assertFalse([l for l in plain.welcome if " 396 " in l], plain.welcome)
        self.assertEqual(self.run_lines(plain, "SETHOST open.example anything"),
                         [reply(396, "plain", "tester@open.example :is now your hidden host")])


class SetHostWithoutFreeform(ServicesTestCase):

    CONF = SetHost.CONF
    INI = ServicesTestCase.INI + "SetHost=1\n"

    def test_a_global_operator_needs_the_s_line_and_its_password(self):
        oper = self.oper("op", "globop", "g1obal-pw")
        self.assertEqual(self.run_lines(oper, "SETHOST vhost.example"),
                         [reply(461, "op", "SETHOST :Not enough parameters")])
        self.assertEqual(self.run_lines(oper, "SETHOST vhost.example sesame"),
                         [reply(396, "op", "tester@vhost.example :is now your hidden host")])


class SetHostUsersOff(ServicesTestCase):

    INI = ServicesTestCase.INI + "SetHost=1\n"

    def test_users_need_the_setting_and_the_command_needs_sethost(self):
        alice = self.users["alice"]
        self.assertEqual(self.run_lines(alice, "SETHOST vhost.example sesame"),
                         [reply(481, "alice", ":Permission Denied: Insufficient privileges")])
        self.assertEqual(self.run_lines(alice, "MODE alice +h vhost.example sesame"),
                         [reply(481, "alice", ":Permission Denied: Insufficient privileges")])


class SetHostDisabled(ServicesTestCase):

    def test_without_sethost_the_command_is_unknown(self):
        self.assertEqual(self.run_lines(self.users["alice"], "SETHOST a.example b"),
                         [reply(421, "alice", "SETHOST :Unknown command")])


if __name__ == "__main__":
    unittest.main()
