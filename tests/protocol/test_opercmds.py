"""STATS, TRACE, REHASH, RESTART, DIE, CLOSE and GET: who may run them, their
numerics and notices, no password in any STATS reply, a rehash that picks
up changed ircd.conf, vircd.ini and MOTD files, the shutdown commands ending
or restarting the daemon, and the remote forms across linked daemons."""

import re
import socket
import string
import unittest

from harness import SERVER_NAME, DaemonTestCase
from network import NETWORK_INI, Network, wait_reply
from test_gline import until_closed
from test_mode import reply
from test_oper import OPER_CONF, PASSWORDS, OperTestCase, notice

DENIED = ":Permission Denied: Insufficient privileges"
LINK_PASSWORDS = ("l1nk-pw", "n0de-pw", "acc3ss-pw")
CONF = OPER_CONF + (
    "C:10.1.1.1:l1nk-pw:hub.example:4400:2\n"
    "N:10.1.1.2:n0de-pw:leaf.example::2\n"
    "I:*@10.9.9.*:acc3ss-pw:none@nowhere.example::1\n"
    "K:*.spam.example:no spam here:*\n"
    "U:services.example:NickServ,ChanServ\n"
)


def end(nick, what):
    return reply(219, nick, "%s :End of /STATS report" % what)


class OperCommandsTestCase(OperTestCase):
    CONF = CONF


class Stats(OperCommandsTestCase):

    def test_who_may_ask_for_which_letter(self):
        user = self.client("user")
        self.assertEqual(self.run_lines(user, "STATS k"), [reply(481, "user", DENIED)])
        got = self.run_lines(user, "STATS u")
        self.assertEqual(len(got), 3)
        self.assertRegex(got[0], re.escape(reply(242, "user", ":Server Up 0 days, 0:")) + r"\d\d:\d\d$")
        self.assertRegex(got[1], re.escape(reply(250, "user", ":Highest connection count: ")) + r"\d+ \(\d+ clients\)$")
        self.assertEqual(got[2], end("user", "u"))
        self.assertEqual(self.run_lines(user, "STATS kk"), [end("user", "kk")])
        self.assertEqual(self.run_lines(user, "STATS"), [reply(461, "user", "STATS :Not enough parameters")])
        self.assertEqual(self.run_lines(user, "STATS u nowhere.example"),
                         [reply(402, "user", "nowhere.example :No such server")])
        locop = self.oper("locop", "locop", "l0cal-pw")
        self.assertEqual(self.run_lines(locop, "STATS k"), [
            reply(216, "locop", "K *.spam.example no_spam_here * 0 0"), end("locop", "k")])
        self.assertEqual(self.run_lines(locop, "STATS x"), [end("locop", "x")])

    def test_no_letter_ever_shows_a_password(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        seen = []
        for letter in string.ascii_letters:
            seen += self.run_lines(globop, "STATS " + letter)
        text = "\n".join(seen)
        for secret in PASSWORDS + LINK_PASSWORDS:
            self.assertNotIn(secret, text)
        self.assertIn(reply(213, "globop", "C * * hub.example 4400 2"), seen)
        self.assertIn(reply(213, "globop", "N * * leaf.example 0 2"), seen)
        self.assertIn(reply(215, "globop", "I *@10.9.9.* * none@nowhere.example 0 1"), seen)
        self.assertIn(reply(215, "globop", "I *@* 50 *@* 0 1"), seen)
        self.assertIn(reply(243, "globop", "O *@127.0.0.1 * globop 0 3"), seen)
        self.assertIn(reply(248, "globop", "U services.example NickServ,ChanServ  0 0"), seen)
        # The server list, with this server's start timestamp, twice the same.
        first = self.run_lines(globop, "STATS V")
        self.assertEqual(first[0], reply(326, "globop", "Servername           Uplink               Flags Hops "
                                         "Numeric   Lag  RTT   Up Down Clients/Max Proto LinkTS     :Info"))
        self.assertRegex(first[1], re.escape(reply(326, "globop", SERVER_NAME + " " + SERVER_NAME + " ")))
        self.assertEqual(self.run_lines(globop, "STATS V"), first)


class Trace(OperCommandsTestCase):

    def test_this_server_lists_operators_and_registering_connections(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.client("user")
        pending = self.connect(self.daemon)
        pending.send("NICK pending")
        got = self.run_lines(globop, "TRACE")
        self.assertEqual(len(got), 2, got)
        self.assertRegex(got[0], re.escape(reply(204, "globop", "Oper 3 globop[127.0.0.1] :")) + r"\d+$")
        self.assertRegex(got[1], re.escape(reply(203, "globop", "???? 0 127.0.0.1 :")) + r"\d+$")
        # A user sees no address of a registering connection.
        user2 = self.client("user2")
        self.assertRegex(self.run_lines(user2, "TRACE")[1], re.escape(reply(203, "user2", "???? 0 * :")))
        self.assertRegex(self.run_lines(user2, "TRACE user2")[0],
                         re.escape(reply(205, "user2", "User 1 user2[127.0.0.1] :")))
        self.assertEqual(self.run_lines(user2, "TRACE nobody"), [reply(401, "user2", "nobody :No such nick")])


class TraceHidden(OperCommandsTestCase):
    INI = OperCommandsTestCase.INI + "HeadInSand=1\n"

    def test_head_in_sand_keeps_trace_to_operators(self):
        user = self.client("user")
        self.assertEqual(self.run_lines(user, "TRACE"), [reply(481, "user", DENIED)])
        self.assertEqual(self.run_lines(user, "TRACE user"), [reply(481, "user", DENIED)])
        locop = self.oper("locop", "locop", "l0cal-pw")
        self.assertRegex(self.run_lines(locop, "TRACE user")[0], re.escape(reply(205, "locop", "User 1 user[")))


class Rehash(OperCommandsTestCase):

    def motd_lines(self, nick):
        c = self.connect(self.daemon)
        return [l for l in c.register(nick) + self.lines(c) if " 372 " in l]

    def test_rehash_rereads_both_files_and_the_motd(self):
        with open(self.daemon.path("ircd.motd"), "w") as f:
            f.write("first version\n")
        user = self.client("user")
        self.assertEqual(self.run_lines(user, "REHASH"), [reply(481, "user", DENIED)])
        self.assertTrue(any(l.endswith(":- first version") for l in self.motd_lines("m1")))
        locop = self.oper("locop", "locop", "l0cal-pw")
        self.assertEqual(self.run_lines(locop, "GET maxtopic"), [":%s NOTICE locop :GET: MaxTopic=160" % SERVER_NAME])

        with open(self.daemon.path("ircd.motd"), "w") as f:
            f.write("second version\n")
        self.daemon.write_files(CONF + "K:*:banned here:~banned\n", self.INI + "MaxTopic=77\n")
        self.assertEqual(self.run_lines(locop, "REHASH"), [
            reply(382, "locop", "ircd.conf :Rehashing"),
            notice("locop is rehashing Server config file"),
        ])
        self.assertEqual(self.run_lines(locop, "GET maxtopic"), [":%s NOTICE locop :GET: MaxTopic=77" % SERVER_NAME])
        self.assertTrue(any(l.endswith(":- second version") for l in self.motd_lines("m2")))
        banned = self.connect(self.daemon)
        banned.send("NICK banned", "USER banned 0 * :x")
        got = until_closed(banned)
        self.assertIn(reply(465, "banned", ":*** banned here."), got)
        self.assertTrue(got[-1].endswith("(K-lined)"), got)


    def test_a_rehash_that_changes_MaxClients_says_it_takes_effect_at_restart(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        watcher = self.watcher()  # the general notices
        other = self.client("other")
        self.run_lines(other, "MODE other +s 4")  # kills by operators only
        self.daemon.write_files(CONF, self.INI + "MaxClients=200\n")
        remark = "MaxClients=200 takes effect at restart (512 in force)"
        self.assertIn(notice(remark), self.run_lines(globop, "REHASH"))
        self.assertEqual(self.lines(watcher), [notice("globop is rehashing Server config file"), notice(remark)])
        self.assertEqual(self.lines(other), [])
        self.assertEqual(self.daemon.log().count("   " + remark + "\n"), 1)
        # Said once per change: the next rehash finds the value it has seen.
        self.run_lines(globop, "REHASH")
        self.assertEqual(self.lines(watcher), [notice("globop is rehashing Server config file")])

    def test_rehash_never_leaves_the_server_without_a_listener(self):
        both = 'P::127.0.0.1::{port}\nP::"::1"::{port}\n'
        self.assertIn(both, CONF)
        globop = self.oper("globop", "globop", "g1obal-pw")
        kept = notice("Listeners kept: no P:line of ircd.conf could be listened on")
        cases = [
            ("P::::55467x\n", 'P:line refused, port is not a number in 1..65535: "55467x"'),
            ("P::::99999\n", 'P:line refused, port is not a number in 1..65535: "99999"'),
            ("", None),
        ]
        for plines, refusal in cases:
            with self.subTest(plines=plines):
                self.daemon.write_files(CONF.replace(both, plines), self.INI)
                got = self.run_lines(globop, "REHASH")
                self.assertIn(kept, got)
                if refusal:
                    self.assertIn(notice(refusal), got)
                    self.assertIn("   " + refusal + "\n", self.daemon.log())
                # The operator stays, and both listeners still take clients.
                for host in ("127.0.0.1", "::1"):
                    self.connect(self.daemon, host).close()
        self.assertIn("   Listeners kept: no P:line of ircd.conf could be listened on\n", self.daemon.log())

        # Lines that are valid but cannot be listened on keep the old ones too.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.daemon.port2))
            taken.listen()
            self.daemon.write_files(CONF.replace(both, "P::127.0.0.1::{port2}\n"), self.INI)
            got = self.run_lines(globop, "REHASH")
        self.assertIn(notice("Listen failed, 127.0.0.1 %d, unable to bind, error 98 (Address already in use)"
                             % self.daemon.port2), got)
        self.assertIn(kept, got)
        self.connect(self.daemon, "::1").close()

        # One of several lines gone still closes its port, with the clients on it.
        six = self.connect(self.daemon, "::1")
        self.daemon.write_files(CONF.replace(both, "P::127.0.0.1::{port}\n"), self.INI)
        got = self.run_lines(globop, "REHASH")
        self.assertNotIn(kept, got)
        self.assertTrue(until_closed(six)[-1].endswith("(Listen port is closed)"))
        with socket.socket(socket.AF_INET6) as probe:
            self.assertNotEqual(probe.connect_ex(("::1", self.daemon.port)), 0)
        self.connect(self.daemon).close()


class Shutdown(OperCommandsTestCase):

    def test_restart_and_die_check_their_switch_and_privilege(self):
        self.daemon.write_files(CONF, self.INI + "NoRestart=1\nNoDie=1\n")
        globop = self.oper("globop", "globop", "g1obal-pw")
        self.run_lines(globop, "REHASH")
        locop = self.oper("locop", "locop", "l0cal-pw")
        for command in ("RESTART", "DIE"):
            self.assertEqual(self.run_lines(locop, command), [reply(517, "locop", command + " :Command disabled.")])
        self.daemon.write_files(CONF, self.INI)
        self.run_lines(globop, "REHASH")
        self.lines(locop)  # the rehash notice
        for command in ("RESTART", "DIE"):
            self.assertEqual(self.run_lines(locop, command), [reply(481, "locop", DENIED)])
        user = self.client("user")
        self.assertEqual(self.run_lines(user, "DIE"), [reply(481, "user", DENIED)])

    def test_restart_runs_the_server_again(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        old = self.daemon.pidfile_pid()
        globop.send("RESTART")
        globop.lines_until_closed()
        new = self.daemon.wait_running(other_than=old)
        self.assertNotEqual(new, old)
        self.client("again")

    def test_die_ends_the_server(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        pid = self.daemon.pidfile_pid()
        globop.send("DIE")
        globop.lines_until_closed()
        self.assertTrue(self.daemon.wait_gone(pid))
        self.assertIsNone(self.daemon.pidfile_pid())


class Close(OperCommandsTestCase):

    def test_close_ends_only_registering_connections(self):
        globop = self.oper("globop", "globop", "g1obal-pw")
        user = self.client("user")
        pending = [self.connect(self.daemon) for _ in range(2)]
        pending[0].send("NICK half")
        self.lines(globop)
        self.assertEqual(self.run_lines(globop, "CLOSE"), [":%s NOTICE globop :closed 2 connections" % SERVER_NAME])
        for c in pending:
            last = c.lines_until_closed()[-1]
            self.assertTrue(last.startswith("ERROR :Closing Link: ") and last.endswith("(closed unknown connections)"),
                            last)
        self.assertEqual(self.lines(user), [])
        self.assertEqual(self.run_lines(globop, "CLOSE"), [":%s NOTICE globop :closed 0 connections" % SERVER_NAME])
        self.assertEqual(self.run_lines(user, "CLOSE"), [reply(481, "user", DENIED)])


class Get(OperCommandsTestCase):

    def test_get_lists_settings_in_table_order(self):
        locop = self.oper("locop", "locop", "l0cal-pw")
        head = ":%s NOTICE locop :" % SERVER_NAME
        self.assertEqual(self.run_lines(locop, "GET max*"), [head + "GET: " + t for t in (
            "MaxBans=45", "MaxClients=512", "MaxJoins=10", "MaxNick=9", "MaxTopic=160", "MaxTotalSendq=30000000")])
        everything = self.run_lines(locop, "GET 0")
        self.assertEqual(len(everything), 78)
        self.assertIn(head + "GET: RandSeed=*", everything)
        self.assertIn(head + "GET: VHostCryptStr=*", everything)
        self.assertEqual(self.run_lines(locop, "GET nosuch"), [head + "option not found. use GET * to see all."])
        self.assertEqual(self.run_lines(locop, "GET"), [reply(461, "locop", "GET :Not enough parameters")])
        user = self.client("user")
        self.assertEqual(self.run_lines(user, "GET *"), [reply(481, "user", DENIED)])


class RemoteForms(DaemonTestCase):
    """a - b - c; an operator on a asks the others."""

    TIME_LIMIT = 60

    def test_stats_trace_and_get_are_answered_by_the_server_asked(self):
        names = ["a.test.example", "b.test.example", "c.test.example"]
        oline = "O:*@127.0.0.1:netpw:netop::1\n"
        net = Network(self, names, [(0, 1), (1, 2)], ini=NETWORK_INI + "Penalty=0\nMaxTopic=99\n",
                      extra_conf=[oline] * 3)
        op = net.client(0, "op")
        op.send("OPER netop netpw")
        wait_reply(op, lambda l: " 381 " in l)
        far = net.client(2, "far")
        net.sync()

        op.send("STATS u c.test.example")
        got = wait_reply(op, lambda l: " 219 " in l)
        self.assertTrue(got[0].startswith(":c.test.example 242 op :Server Up 0 days, "), got)
        self.assertEqual(got[-1], ":c.test.example 219 op u :End of /STATS report")

        op.send("TRACE far")
        got = wait_reply(op, lambda l: " 205 " in l)
        self.assertEqual(got[:2], [":a.test.example 200 op Link varnok1.5.7 far :b.test.example",
                                   ":b.test.example 200 op Link varnok1.5.7 far :c.test.example"])
        self.assertRegex(got[2], r"^:c\.test\.example 205 op User 1 far\[127\.0\.0\.1\] :\d+$")

        op.send("GET c.test* maxtopic")
        self.assertEqual(wait_reply(op, lambda l: "GET:" in l)[-1], ":c.test.example NOTICE op :GET: MaxTopic=99")


if __name__ == "__main__":
    unittest.main()
