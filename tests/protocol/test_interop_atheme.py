"""Interop with a real services package: atheme-services links to the daemon
as a U:-lined server with its P10 protocol module, introduces NickServ and
ChanServ, and answers a user on the daemon: NickServ REGISTER and IDENTIFY,
ChanServ REGISTER and OP.

Skips when atheme-services is missing (apt-get install atheme-services);
run as root with apt reachable, the test installs it first, as CI does."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import SERVER_NAME, DaemonTestCase, reap
from network import NETWORK_INI, SNO_NETWORK, registered, server_conf, wait_reply

SERVICES = "services.test.example"
PASSWORD = "services-link-pw"
PROGRAM = "atheme-services"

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

serverinfo {{
    name = "{services}";
    desc = "Test services";
    numeric = "50";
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


def find_or_install():
    """The program's path; installs the package first when it is missing and
    this runs as root with apt-get at hand. None when it stays missing."""
    path = shutil.which(PROGRAM)
    if path or os.geteuid() != 0 or not shutil.which("apt-get"):
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        subprocess.run(["apt-get", "install", "-y", "-q", PROGRAM], env=env, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return shutil.which(PROGRAM)


class Atheme(DaemonTestCase):

    TIME_LIMIT = 120

    @classmethod
    def setUpClass(cls):
        cls.program = find_or_install()
        if not cls.program:
            raise unittest.SkipTest("atheme-services is not installed (apt-get install atheme-services)")

    def start_services(self, port):
        workdir = tempfile.mkdtemp(prefix="atheme-")
        self.addCleanup(shutil.rmtree, workdir, True)
        conf = os.path.join(workdir, "atheme.conf")
        with open(conf, "w") as f:
            f.write(ATHEME_CONF.format(services=SERVICES, server=SERVER_NAME, password=PASSWORD, port=port,
                                       dir=workdir))
        self.services_out = os.path.join(workdir, "out.txt")
        with open(self.services_out, "w") as out:
            process = subprocess.Popen(
                [self.program, "-n", "-c", conf, "-D", workdir, "-p", os.path.join(workdir, "atheme.pid"),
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
        self.addCleanup(stop)
        return process

    def services_log(self):
        try:
            with open(self.services_out) as f:
                return f.read()
        except OSError:
            return ""

    def test_services_link_and_answer_a_user(self):
        conf = server_conf(SERVER_NAME, 1) + (
            "C:127.0.0.1:%s:%s::2\n" % (PASSWORD, SERVICES) +
            "U:%s:NickServ,ChanServ\n" % SERVICES)
        daemon = self.start_daemon(conf, NETWORK_INI + "Penalty=0\n")
        watch = registered(self, daemon, "watch", SNO_NETWORK)
        self.start_services(daemon.port)
        notice = ":%s NOTICE * :*** Notice -- " % SERVER_NAME
        try:
            wait_reply(watch, lambda l: l == notice + "Link with %s established" % SERVICES, timeout=15)
            wait_reply(watch, lambda l: l == notice + "%s acknowledged end of net.burst." % SERVICES)
        except AssertionError as e:
            raise AssertionError("%s\nservices said:\n%s" % (e, self.services_log()))

        def answer(client, predicate):
            # Password hashing makes the services' answers slow.
            return wait_reply(client, lambda l: predicate(plain(l)), timeout=20)

        nickserv = ":NickServ!NickServ@%s NOTICE " % SERVICES
        chanserv = ":ChanServ!ChanServ@%s NOTICE " % SERVICES
        alice = registered(self, daemon, "alice")
        alice.send("PRIVMSG NickServ :REGISTER s3cret-pw alice@example.org")
        answer(alice, lambda l: l.startswith(nickserv + "alice :alice is now registered to alice@example.org"))

        carol = registered(self, daemon, "carol")
        carol.send("PRIVMSG NickServ :IDENTIFY alice wrong-pw")
        answer(carol, lambda l: l.startswith(nickserv + "carol :Invalid password for alice"))
        carol.send("PRIVMSG NickServ :IDENTIFY alice s3cret-pw")
        answer(carol, lambda l: l == nickserv + "carol :You are now identified for alice.")

        alice.send("JOIN #svc")
        wait_reply(alice, lambda l: " 366 " in l)
        alice.send("PRIVMSG ChanServ :REGISTER #svc")
        answer(alice, lambda l: l == chanserv + "alice :#svc is now registered to alice.")
        alice.send("MODE #svc -o alice")
        wait_reply(alice, lambda l: l == ":alice!~tester@127.0.0.1 MODE #svc -o alice")
        alice.send("PRIVMSG ChanServ :OP #svc")
        answer(alice, lambda l: l.endswith(" MODE #svc +o alice"))
        alice.send("NAMES #svc")
        self.assertEqual(wait_reply(alice, lambda l: " 353 " in l)[-1], ":%s 353 alice = #svc :@alice" % SERVER_NAME)
        # A user without access gets nothing from ChanServ OP.
        carol.send("JOIN #svc", "PRIVMSG ChanServ :OP #svc carol")
        carol.send("NAMES #svc")
        names = wait_reply(carol, lambda l: " 353 " in l)[-1]
        self.assertNotIn("@carol", names)


if __name__ == "__main__":
    unittest.main()
