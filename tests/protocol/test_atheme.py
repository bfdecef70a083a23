"""atheme-services as the network's services, linked the way a network
operator links them (P10, U-lined, the service aliases of ServAliases): a
user registers and identifies with NickServ and gets the account, ChanServ
registers a channel and ops its founder. Skipped where atheme-services is
not installed."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import DEFAULT_CONF, SERVER_NAME, DaemonTestCase
from test_mode import ChannelTestCase, INI, prefix, reply

ATHEME = shutil.which("atheme-services")
SERVICES = "services.int"
LINK_PASSWORD = "linkpass"
# atheme keeps account names in 32-byte buffers: at most 31 characters.
ACCOUNT_LEN = 31

ATHEME_CONF = """
loadmodule "modules/protocol/asuka";
loadmodule "modules/backend/opensex";
loadmodule "modules/crypto/pbkdf2v2";
loadmodule "modules/nickserv/main";
loadmodule "modules/nickserv/help";
loadmodule "modules/nickserv/identify";
loadmodule "modules/nickserv/register";
loadmodule "modules/chanserv/main";
loadmodule "modules/chanserv/op";
loadmodule "modules/chanserv/register";
pbkdf2v2 { };
serverinfo {
    name = "%(services)s";
    desc = "Atheme IRC Services";
    numeric = "AA";
    recontime = 1;
    netname = "testnet";
    hidehostsuffix = "users.testnet";
    adminname = "admin";
    adminemail = "admin@example.com";
    registeremail = "noreply@example.com";
    mta = "/bin/true";
    loglevel = { error; info; admin; network; };
    maxlogins = 5;
    maxusers = 5;
    mdlimit = 30;
    emaillimit = 10;
    emailtime = 300;
    auth = none;
    casemapping = rfc1459;
};
uplink "%(server)s" {
    host = "127.0.0.1";
    password = "%(password)s";
    port = %(port)d;
};
nickserv { nick = "NickServ"; user = "NickServ"; host = "%(services)s"; real = "Nickname Services"; };
chanserv {
    nick = "ChanServ"; user = "ChanServ"; host = "%(services)s"; real = "Channel Services";
    templates { founder = "+AFORaefhiorstv"; };
};
general { flood_msgs = 0; flood_time = 10; commit_interval = 5; };
"""

# The services' link, their U: line with their nicks reserved, and the
# aliases through which clients reach them.
CONF = DEFAULT_CONF + (
    "Y:2:90:0:0:4000000\n"
    "C:127.0.0.1:%s:%s::2\n"
    "H:*::%s\n"
    "U:%s:NickServ,ChanServ:\n" % (LINK_PASSWORD, SERVICES, SERVICES, SERVICES))
ATHEME_INI = INI + "AccountLen=%d\nServAliases=NickServ;NickServ@%s;ChanServ;ChanServ@%s\n" % (
    ACCOUNT_LEN, SERVICES, SERVICES)


def notice_from(service, nick, text):
    return ":%s!%s@%s NOTICE %s :%s" % (service, service, SERVICES, nick, text)


@unittest.skipUnless(ATHEME, "atheme-services is not installed")
class Atheme(ChannelTestCase):

    INI = ATHEME_INI
    TIME_LIMIT = 60

    def setUp(self):
        DaemonTestCase.setUp(self)
        self.daemon = self.start_daemon(conf=CONF, ini=self.INI)
        self.start_atheme()

    def start_atheme(self):
        root = tempfile.mkdtemp(prefix="vircd-atheme-")
        self.addCleanup(shutil.rmtree, root, True)
        conf = os.path.join(root, "atheme.conf")
        with open(conf, "w") as f:
            f.write(ATHEME_CONF % {"services": SERVICES, "server": SERVER_NAME, "password": LINK_PASSWORD,
                                   "port": self.daemon.port})
        self.atheme = subprocess.Popen(
            [ATHEME, "-n", "-c", conf, "-D", root, "-l", os.path.join(root, "atheme.log"),
             "-p", os.path.join(root, "atheme.pid")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.stop_atheme)
        self.atheme_log = os.path.join(root, "atheme.log")

        # Linked once NickServ answers through its alias.
        probe = self.client("probe")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            got = self.run_lines(probe, "NICKSERV HELP")
            if any(l.startswith(":NickServ!") for l in got):
                return
            time.sleep(0.3)
        with open(self.atheme_log, errors="replace") as f:
            raise AssertionError("atheme did not link; its log:\n" + f.read())

    def stop_atheme(self):
        if self.atheme.poll() is None:
            self.atheme.send_signal(signal.SIGTERM)
            try:
                self.atheme.wait(5)
            except subprocess.TimeoutExpired:
                self.atheme.kill()
                self.atheme.wait(5)

    def service(self, c, line, service, until):
        """Sends line (an alias command); returns the service's notices to c
        until one contains until."""
        c.send(line)
        got = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            got += [l for l in self.lines(c) if l.startswith(":%s!" % service)]
            if any(until in l for l in got):
                return got
            time.sleep(0.1)
        raise AssertionError("no %r from %s; got %r" % (until, service, got))

    def accounts_only_channel(self):
        """#acct, +r, held by a user of its own."""
        keeper = self.client("keeper")
        self.channel("#acct", keeper)
        self.run_lines(keeper, "MODE #acct +r")

    def test_register_and_identify_give_the_account(self):
        self.accounts_only_channel()
        alice = self.client("alice")
        self.assertEqual(self.run_lines(alice, "JOIN #acct"), [reply(477, "alice", "#acct :Cannot join channel (+r)")])
        self.service(alice, "NICKSERV REGISTER s3cret-pw alice@example.com", "NickServ", "is now registered")
        self.assertEqual(self.run_lines(alice, "JOIN #acct")[0], prefix("alice") + " JOIN :#acct")

        # Another connection logs in to the same account.
        other = self.client("other")
        got = self.service(other, "NICKSERV IDENTIFY alice s3cret-pw", "NickServ", "identified")
        self.assertIn(notice_from("NickServ", "other", "You are now identified for \x02alice\x02."), got)
        self.assertEqual(self.run_lines(other, "JOIN #acct")[0], prefix("other") + " JOIN :#acct")

    def test_whois_shows_the_account(self):
        alice = self.client("alice")
        self.service(alice, "NICKSERV REGISTER s3cret-pw alice@example.com", "NickServ", "is now registered")
        got = self.run_lines(alice, "WHOIS alice")
        self.assertIn(reply(330, "alice", "alice alice :is logged in as"), got)

    def test_chanserv_registers_a_channel_and_ops_its_founder(self):
        alice = self.client("alice")
        bob = self.client("bob")
        self.service(alice, "NICKSERV REGISTER s3cret-pw alice@example.com", "NickServ", "is now registered")
        self.channel("#room", alice, bob)
        got = self.service(alice, "CHANSERV REGISTER #room", "ChanServ", "is now registered")
        self.assertIn(notice_from("ChanServ", "alice", "\x02#room\x02 is now registered to \x02alice\x02."), got)

        self.run_lines(alice, "MODE #room -o alice")
        self.lines(bob)
        alice.send("CHANSERV OP #room")
        deadline = time.monotonic() + 10
        seen = []
        while time.monotonic() < deadline and not seen:
            seen = [l for l in self.lines(bob) if l.endswith(" MODE #room +o alice")]
            time.sleep(0.1)
        self.assertEqual(seen, [":%s MODE #room +o alice" % SERVICES])


if __name__ == "__main__":
    unittest.main()
