"""Services at work through a scripted U-lined services server: ACCOUNT,
SVSNICK and SVSJOIN from the services, the service aliases reaching them,
and OPMODE and CLEARMODE across the link; operators' uses of the same
commands with their settings and refusals."""

import unittest

from harness import SERVER_NAME
from network import ScriptedPeer, link_lines
from test_mode import prefix, reply
from test_oper import OPER_CONF, OperTestCase, notice

SERVICES = "services.test.example"
NICKSERV = "AUAAA"


def numeric_of(burst, nick):
    """The numeric of nick from the N line of the daemon's burst."""
    for line in burst:
        words = line.split(" :", 1)[0].split(" ")
        if words[1:3] == ["N", nick]:
            return words[-1]
    raise AssertionError("no N line for %s in %r" % (nick, burst))


class ServicesTestCase(OperTestCase):
    """A daemon with a services server linked: the scripted peer, U-lined,
    with NickServ as its client."""

    CONF = OPER_CONF + link_lines(SERVICES) + "U:%s:NickServ:\n" % SERVICES
    INI = OperTestCase.INI + (
        "ServAliases=NickServ;NickServ@%s;/Missing;Nobody@%s;Elsewhere;NickServ@other.example\n"
        % (SERVICES, SERVICES))
    CLIENTS = ("alice", "bob")

    def setUp(self):
        super().setUp()
        self.users = {nick: self.client(nick) for nick in self.CLIENTS}
        self.services = ScriptedPeer(self, self.daemon, name=SERVICES)
        burst = self.services.link([self.services.nick_line("NickServ", numeric=NICKSERV, modes="+ok")])
        self.numerics = {nick: numeric_of(burst, nick) for nick in self.CLIENTS}
        self.services_line("EA")

    def from_services(self, client, *lines):
        """The services send the lines; returns what client received up to
        a message NickServ sends it after them (the link keeps their order)."""
        self.services.send(*lines, "%s P %s :synced" % (NICKSERV, self.numerics[client.nick]))
        got = []
        while True:
            line = client.readline()
            if line is None:
                raise AssertionError("closed; got %r" % got)
            if line.startswith(":NickServ!") and line.endswith(" :synced"):
                return got
            got.append(line)

    def services_lines(self, *lines):
        """The services send the lines and a PING; returns what the daemon
        sent them up to its PONG."""
        self.services.send(*lines, "AU G :mark")
        return self.services.read_until(lambda l: l == "AB Z AB :mark")[:-1]

    def services_line(self, token, predicate=lambda l: True):
        """The next line of the daemon to the services with that token."""
        return self.services.read_until(lambda l: l.split(" ")[1:2] == [token] and predicate(l))[-1]


class Account(ServicesTestCase):

    CLIENTS = ("alice", "bob", "carol")

    def test_an_account_opens_a_channel_for_accounts_only(self):
        alice, bob, carol = (self.users[n] for n in self.CLIENTS)
        self.channel("#r", bob)
        self.run_lines(bob, "MODE #r +r")
        self.assertEqual(self.run_lines(alice, "JOIN #r"), [reply(477, "alice", "#r :Cannot join channel (+r)")])

        self.from_services(alice, "AU AC %s alice_acct" % self.numerics["alice"],
                           "AU AC %s thirteenchars" % self.numerics["carol"])
        self.assertEqual(self.run_lines(alice, "JOIN #r")[0], prefix("alice") + " JOIN :#r")
        # One character over AccountLen: no account.
        self.assertEqual(self.run_lines(carol, "JOIN #r"), [reply(477, "carol", "#r :Cannot join channel (+r)")])


class SvsNick(ServicesTestCase):

    def test_the_services_rename_a_user_and_the_network_hears_it(self):
        alice, bob = self.users["alice"], self.users["bob"]
        self.channel("#c", alice, bob)
        self.assertEqual(self.from_services(alice, "AU SN %s Alicia" % self.numerics["alice"]),
                         [prefix("alice") + " NICK :Alicia"])
        self.assertEqual(self.lines(bob), [prefix("alice") + " NICK :Alicia"])
        self.assertTrue(self.services_line("N").startswith("%s N Alicia " % self.numerics["alice"]))

    def test_the_holder_of_the_nick_is_killed_first(self):
        alice, bob = self.users["alice"], self.users["bob"]
        got = self.from_services(alice, "AU SN %s bob" % self.numerics["alice"])
        self.assertEqual(got, [prefix("alice") + " NICK :bob"])
        closing = bob.lines_until_closed()
        self.assertEqual(closing[0], ":%s KILL bob :%s (svsnick collision)" % (SERVER_NAME, SERVER_NAME))
        self.assertEqual(self.services_line("D"), "AB D %s :%s!%s (svsnick collision)" % (
            self.numerics["bob"], SERVER_NAME, SERVER_NAME))

    def test_operators_need_the_setting(self):
        oper = self.oper("op", "globop", "g1obal-pw")
        self.assertEqual(self.run_lines(oper, "SVSNICK alice x"), [reply(517, "op", "SVSNICK :Command disabled.")])
        self.assertEqual(self.run_lines(self.users["alice"], "SVSNICK bob x"),
                         [reply(481, "alice", ":Permission Denied: Insufficient privileges")])


class OperatorSvsNick(ServicesTestCase):

    INI = ServicesTestCase.INI + "SvsNick=1\nSvsJoin=1\n"

    def test_an_operators_rename_is_announced_to_the_network(self):
        watcher = self.client("watcher")
        self.run_lines(watcher, "MODE watcher +g")
        oper = self.oper("op", "globop", "g1obal-pw")
        self.run_lines(oper, "SVSNICK alice renamed")
        self.assertEqual(self.lines(self.users["alice"]), [prefix("alice") + " NICK :renamed"])
        text = "received SVSNICK from op!~tester@127.0.0.1: alice renamed"
        self.assertEqual(self.lines(watcher), [":%s WALLOPS :%s" % (SERVER_NAME, text)])
        self.assertEqual(self.services_line("DS"), "AB DS :" + text)

    def test_an_operator_may_join_a_local_user_to_a_local_channel(self):
        oper = self.oper("op", "globop", "g1obal-pw")
        alice = self.users["alice"]
        self.assertEqual(self.run_lines(oper, "SVSJOIN alice &here,#there"), [
            ":%s WALLOPS :received SVSJOIN from op!~tester@127.0.0.1: alice &here,#there" % SERVER_NAME])
        got = self.lines(alice)
        self.assertEqual([l for l in got if " JOIN " in l],
                         [prefix("alice") + " JOIN :&here", prefix("alice") + " JOIN :#there"])


class SvsJoin(ServicesTestCase):

    INI = ServicesTestCase.INI + "SvsJoin=2\n"

    def test_the_services_join_a_user_past_every_channel_test(self):
        alice, bob = self.users["alice"], self.users["bob"]
        self.channel("#locked", bob)
        self.run_lines(bob, "MODE #locked +iklb key 1 *!*@*")
        # A remote source may not put a user into one of this server's "&" channels.
        got = self.from_services(alice, "AU SJ %s #locked,&local" % self.numerics["alice"])
        self.assertEqual(got[0], prefix("alice") + " JOIN :#locked")
        self.assertFalse([l for l in got if "&local" in l], got)
        self.assertEqual(self.run_lines(alice, "NAMES &local"), [reply(366, "alice", "&local :End of /NAMES list.")])
        self.assertTrue(self.services_line("J").startswith(self.numerics["alice"] + " J #locked "))

    def test_operators_are_refused_with_svsjoin_for_services_only(self):
        oper = self.oper("op", "globop", "g1obal-pw")
        self.assertEqual(self.run_lines(oper, "SVSJOIN alice #x"), [reply(517, "op", "SVSJOIN :Command disabled.")])


class Aliases(ServicesTestCase):

    def test_an_alias_sends_the_rest_of_the_line_to_its_service(self):
        alice = self.users["alice"]
        alice.send("NICKSERV identify alice s3cret")
        self.assertEqual(self.services_line("P"),
                         "%s P NickServ@%s :identify alice s3cret" % (self.numerics["alice"], SERVICES))
        alice.send("nickserv")
        self.assertEqual(self.lines(alice), [reply(412, "alice", ":No text to send")])

    def test_a_missing_service_gets_a_notice(self):
        alice = self.users["alice"]
        unavailable = ":%s NOTICE alice :Service is currently not available, try again later." % SERVER_NAME
        self.assertEqual(self.run_lines(alice, "MISSING hello", "ELSEWHERE hello"), [unavailable, unavailable])


class ModesAcrossTheLink(ServicesTestCase):

    def test_opmode_and_clearmode_travel_to_the_other_servers(self):
        alice, bob = self.users["alice"], self.users["bob"]
        self.channel("#c", alice, bob)
        oper = self.oper("op", "globop", "g1obal-pw")
        op = numeric_of([self.services_line("N", lambda l: " N op " in l)], "op")
        self.run_lines(oper, "OPMODE #c +v bob")
        self.assertEqual(self.lines(bob), [":%s MODE #c +v bob" % SERVER_NAME])
        self.assertTrue(self.services_line("OM").startswith("%s OM #c +v %s " % (op, self.numerics["bob"])))

        self.run_lines(oper, "CLEARMODE #c ov")
        self.assertEqual(self.lines(bob), [":%s MODE #c -vo bob alice" % SERVER_NAME])
        self.assertEqual(self.services_line("CM"), "%s CM #c ov" % op)

    def test_a_clearmode_from_the_services_is_applied_and_errors_stay_off_the_link(self):
        alice, bob = self.users["alice"], self.users["bob"]
        self.channel("#c", alice, bob)
        self.services_lines()
        self.assertEqual(self.from_services(bob, "AU CM #none o", "AU CM #c o"), [":%s MODE #c -o alice" % SERVICES])
        self.assertEqual(self.services_lines(), [])


if __name__ == "__main__":
    unittest.main()
