"""Interop with a real services package: atheme-services links to the daemon
as a U:-lined server with its P10 protocol module, introduces NickServ and
ChanServ, and answers users on the daemon: NickServ REGISTER and IDENTIFY
(the account shows in WHOIS and opens +r channels), ChanServ REGISTER and
OP, reached by PRIVMSG and through the ServAliases aliases.

Skips when atheme-services is missing (apt-get install atheme-services);
run as root with apt reachable, the test installs it first, as CI does."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import SERVER_NAME, Client, Daemon, DaemonTestCase, bound, find_or_install, reap
from network import NETWORK_INI, SNO_NETWORK, server_conf, wait_reply
from test_mode import ChannelTestCase, prefix, reply

SERVICES = "services.int"
PASSWORD = "services-link-pw"
PROGRAM = "atheme-services"
# atheme keeps account names in 32-byte buffers: at most 31 characters.
ACCOUNT_LEN = 31

# Configured from the package's example configuration: the asuka P10
# dialect, the flat-file database, NickServ and ChanServ with the commands
# the test uses.
ATHEME_CONF = """\
loadmodule "modules/protocol/asuka";
loadmodule "modules/backend/opensex";
loadmodule "modules/crypto/pbkdf2v2";
loadmodule "modules/nickserv/main";
loadmodule "modules/nickserv/help";
loadmodule "modules/nickserv/register";
loadmodule "modules/nickserv/identify";
loadmodule "modules/chanserv/main";
loadmodule "modules/chanserv/help";
loadmodule "modules/chanserv/register";
loadmodule "modules/chanserv/op";
pbkdf2v2 {{ }};

serverinfo {{
    name = "{services}";
    desc = "Test services";
    numeric = "AA";
    recontime = 2;
    netname = "testnet";
    hidehostsuffix = "users.test";
    adminname = "test admin";
    adminemail = "admin@test.example";
    registeremail = "noreply@test.example";
    mta = "/bin/true";
    loglevel = {{ error; info; admin; network; }};
    maxlogins = 5;
    maxusers = 5;
    mdlimit = 30;
    emaillimit = 10;
    emailtime = 300;
    auth = none;
    casemapping = rfc1459;
}};

uplink "{server}" {{
    host = "127.0.0.1";
    password = "{password}";
    port = {port};
}};

nickserv {{
    nick = "NickServ";
    user = "NickServ";
    host = "{services}";
    real = "Nickname Services";
    maxnicks = 5;
    expire = 30;
}};

chanserv {{
    nick = "ChanServ";
    user = "ChanServ";
    host = "{services}";
    real = "Channel Services";
    maxchans = 5;
    trigger = "!";
    expire = 30;
    templates {{ founder = "+AFORaefhiorstv"; }};
}};

general {{
    join_chans;
    leave_chans;
    flood_msgs = 0;
    flood_time = 10;
    kline_time = 7;
    commit_interval = 5;
    uplink_sendq_limit = 1048576;
    language = "en";
    immune_level = immune;
}};

logfile "{dir}/atheme.log" {{ all; }};
"""


def plain(line):
    """The line without the bold, underline, reverse and reset bytes that
    services put into their texts."""
    return line.translate({2: None, 15: None, 22: None, 31: None})


# The services' link, their U: line with their nicks reserved, and the
# aliases through which clients reach them.
CONF = server_conf(SERVER_NAME, 1) + (
    "C:127.0.0.1:%s:%s::2\n"
    "H:*::%s\n"
    "U:%s:NickServ,ChanServ:\n" % (PASSWORD, SERVICES, SERVICES, SERVICES))
INI = NETWORK_INI + "Penalty=0\nAccountLen=%d\nServAliases=NickServ;NickServ@%s;ChanServ;ChanServ@%s\n" % (
    ACCOUNT_LEN, SERVICES, SERVICES)


def notice_from(service, nick, text):
    return ":%s!%s@%s NOTICE %s :%s" % (service, service, SERVICES, nick, text)


class Atheme(ChannelTestCase):
    """One daemon and one atheme for the whole class; every test uses nicks,
    accounts and channels of its own."""

    TIME_LIMIT = 60

    @classmethod
    def setUpClass(cls):
        cls.program = find_or_install(PROGRAM, PROGRAM)
        if not cls.program:
            raise unittest.SkipTest("atheme-services is not installed (apt-get install atheme-services)")
        cls.daemon = Daemon(CONF, INI)
        cls.addClassCleanup(cls.daemon.cleanup)
        cls.daemon.start()
        # Watches the link from before the services connect.
        cls.watch = Client("127.0.0.1", cls.daemon.port)
        cls.addClassCleanup(cls.watch.close)
        cls.watch.register("watch")
        wait_reply(cls.watch, lambda l: l.split(" ")[1:2] in (["376"], ["422"]))
        cls.watch.send("MODE watch +s %d" % SNO_NETWORK)
        wait_reply(cls.watch, lambda l: " MODE " in l or " 008 " in l)
        cls.start_services()
        notice = ":%s NOTICE * :*** Notice -- " % SERVER_NAME
        try:
            cls.link_notices = [
                wait_reply(cls.watch, lambda l: l == notice + "Link with %s established" % SERVICES, timeout=15)[-1],
                wait_reply(cls.watch, lambda l: l == notice + "%s acknowledged end of net.burst." % SERVICES)[-1]]
        except AssertionError as e:
            raise AssertionError("%s\nservices said:\n%s" % (e, cls.services_log()))

    @classmethod
    def start_services(cls):
        workdir = tempfile.mkdtemp(prefix="atheme-")
        cls.addClassCleanup(shutil.rmtree, workdir, True)
        conf = os.path.join(workdir, "atheme.conf")
        with open(conf, "w") as f:
            f.write(ATHEME_CONF.format(services=SERVICES, server=SERVER_NAME, password=PASSWORD,
                                       port=cls.daemon.port, dir=workdir))
        cls.services_out = os.path.join(workdir, "out.txt")
        cls.atheme_log = os.path.join(workdir, "atheme.log")
        with open(cls.services_out, "w") as out:
            process = subprocess.Popen(
                [cls.program, "-n", "-c", conf, "-D", workdir, "-p", os.path.join(workdir, "atheme.pid"),
                 "-l", os.path.join(workdir, "atheme.log")],
                cwd=workdir, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                start_new_session=True)

        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(5)
            reap(process.pid, timeout=0)
        cls.addClassCleanup(stop)

    @classmethod
    def services_log(cls, name=None):
        try:
            with open(name or cls.services_out, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def setUp(self):
        DaemonTestCase.setUp(self)  # the class's daemon, not one per test

    def answer(self, client, predicate):
        """Lines up to the first (without formatting bytes) for which
        predicate holds; password hashing makes the services slow."""
        return wait_reply(client, lambda l: predicate(plain(l)), timeout=20)

    def daemon_lines(self, c, *commands):
        """What c received for the commands, without the services' server
        notices (the greeting to a new user comes whenever it comes)."""
        return [l for l in self.run_lines(c, *commands) if not l.startswith(":%s NOTICE " % SERVICES)]

    def service(self, c, line, service, until):
        """Sends line (an alias command); returns the service's notices to c
        until one contains until."""
        c.send(line)
        got = []
        deadline = time.monotonic() + bound(20)
        while time.monotonic() < deadline:
            got += [l for l in self.lines(c) if l.startswith(":%s!" % service)]
            if any(until in l for l in got):
                return got
            time.sleep(0.1)
        raise AssertionError("no %r from %s; got %r" % (until, service, got))

    def test_services_link_and_answer_a_user(self):
        self.assertEqual(len(self.link_notices), 2)
        nickserv = ":NickServ!NickServ@%s NOTICE " % SERVICES
        chanserv = ":ChanServ!ChanServ@%s NOTICE " % SERVICES
        alice = self.client("alice")
        alice.send("PRIVMSG NickServ :REGISTER s3cret-pw alice@example.org")
        self.answer(alice, lambda l: l.startswith(nickserv + "alice :alice is now registered to alice@example.org"))

        carol = self.client("carol")
        carol.send("PRIVMSG NickServ :IDENTIFY alice wrong-pw")
        self.answer(carol, lambda l: l.startswith(nickserv + "carol :Invalid password for alice"))
        carol.send("PRIVMSG NickServ :IDENTIFY alice s3cret-pw")
        self.answer(carol, lambda l: l == nickserv + "carol :You are now identified for alice.")

        alice.send("JOIN #svc")
        wait_reply(alice, lambda l: " 366 " in l)
        alice.send("PRIVMSG ChanServ :REGISTER #svc")
        self.answer(alice, lambda l: l == chanserv + "alice :#svc is now registered to alice.")
        alice.send("MODE #svc -o alice")
        wait_reply(alice, lambda l: l == prefix("alice") + " MODE #svc -o alice")
        alice.send("PRIVMSG ChanServ :OP #svc")
        self.answer(alice, lambda l: l.endswith(" MODE #svc +o alice"))
        alice.send("NAMES #svc")
        self.assertEqual(wait_reply(alice, lambda l: " 353 " in l)[-1], reply(353, "alice", "= #svc :@alice"))
        # A user without access gets nothing from ChanServ OP.
        carol.send("JOIN #svc", "PRIVMSG ChanServ :OP #svc carol")
        carol.send("NAMES #svc")
        names = wait_reply(carol, lambda l: " 353 " in l)[-1]
        self.assertNotIn("@carol", names)

    def test_services_ping_gets_its_pong(self):
        # atheme pings its uplink by its own name after the burst and says
        # so when the PONG comes back.
        deadline = time.monotonic() + bound(10)
        while "finished synching with uplink" not in self.services_log(self.atheme_log):
            if time.monotonic() > deadline:
                self.fail("no PONG for the services' ping; their log:\n" + self.services_log(self.atheme_log))
            time.sleep(0.1)

    def test_register_and_identify_give_the_account(self):
        keeper = self.client("keeper")
        self.channel("#acct", keeper)
        self.run_lines(keeper, "MODE #acct +r")
        dave = self.client("dave")
        self.assertEqual(self.daemon_lines(dave, "JOIN #acct"), [reply(477, "dave", "#acct :Cannot join channel (+r)")])
        self.service(dave, "NICKSERV REGISTER s3cret-pw dave@example.com", "NickServ", "is now registered")
        self.assertEqual(self.daemon_lines(dave, "JOIN #acct")[0], prefix("dave") + " JOIN :#acct")

        # Another connection logs in to the same account.
        other = self.client("other")
        got = self.service(other, "NICKSERV IDENTIFY dave s3cret-pw", "NickServ", "identified")
        self.assertIn(notice_from("NickServ", "other", "You are now identified for \x02dave\x02."), got)
        self.assertEqual(self.daemon_lines(other, "JOIN #acct")[0], prefix("other") + " JOIN :#acct")

    def test_whois_shows_the_account(self):
        erin = self.client("erin")
        self.service(erin, "NICKSERV REGISTER s3cret-pw erin@example.com", "NickServ", "is now registered")
        got = self.run_lines(erin, "WHOIS erin")
        self.assertIn(reply(330, "erin", "erin erin :is logged in as"), got)

    def test_chanserv_registers_a_channel_and_ops_its_founder(self):
        frank = self.client("frank")
        bob = self.client("bob")
        self.service(frank, "NICKSERV REGISTER s3cret-pw frank@example.com", "NickServ", "is now registered")
        self.channel("#room", frank, bob)
        got = self.service(frank, "CHANSERV REGISTER #room", "ChanServ", "is now registered")
        self.assertIn(notice_from("ChanServ", "frank", "\x02#room\x02 is now registered to \x02frank\x02."), got)

        self.run_lines(frank, "MODE #room -o frank")
        self.lines(bob)
        frank.send("CHANSERV OP #room")
        deadline = time.monotonic() + bound(10)
        seen = []
        while time.monotonic() < deadline and not seen:
            seen = [l for l in self.lines(bob) if l.endswith(" MODE #room +o frank")]
            time.sleep(0.1)
        self.assertEqual(seen, [":%s MODE #room +o frank" % SERVICES])


if __name__ == "__main__":
    unittest.main()
