"""Interop with real clients: weechat (headless) and irssi (in a pseudo
terminal) register, join a channel that carries a ban, complete their
channel sync, log what a member says and answer a CTCP VERSION.

Skips a client that is missing (apt-get install weechat-headless irssi);
run as root with apt reachable, the test installs it first, as CI does."""

import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import DaemonTestCase, bound, find_or_install, reap

CHANNEL = "#interop"
BAN = "*!*@banned.example"


def read_file(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class RealClients(DaemonTestCase):

    TIME_LIMIT = 60

    @classmethod
    def setUpClass(cls):
        # Outside the tests' time limit: an install may take a while.
        cls.programs = {name: find_or_install(name, name) for name in ("weechat-headless", "irssi")}

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon()
        self.work = tempfile.mkdtemp(prefix="clients-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.peer = self.connect(self.daemon)
        self.peer.register("peer")
        self.peer.send("JOIN " + CHANNEL, "MODE %s +b %s" % (CHANNEL, BAN))
        self.wait_line(lambda l: l.startswith(":peer!") and l.endswith(" MODE %s +b %s" % (CHANNEL, BAN)))

    def program(self, name):
        if not self.programs[name]:
            raise unittest.SkipTest("%s is not installed (apt-get install %s)" % (name, name))
        return self.programs[name]

    def stop_later(self, pid):
        def stop():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            if not reap(pid, timeout=5):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                reap(pid, timeout=5)
        self.addCleanup(stop)

    def wait_line(self, predicate, timeout=30):
        """The peer's next line for which predicate holds."""
        deadline = time.monotonic() + bound(timeout)
        while True:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "nothing awaited came to the peer")
            line = self.peer.read_within(remaining)
            self.assertIsNotNone(line, "the peer's connection closed")
            if predicate(line):
                return line

    def wait_file(self, path, text, timeout=30):
        deadline = time.monotonic() + bound(timeout)
        while text not in read_file(path):
            self.assertLess(time.monotonic(), deadline, "%r never showed in %s:\n%s" % (text, path, read_file(path)))
            time.sleep(0.1)

    def talk_to(self, nick, client):
        """Waits for nick's join, says something in the channel and asks for
        the client's version; returns the version text."""
        self.wait_line(lambda l: l.startswith(":%s!" % nick) and " JOIN " in l)
        self.peer.send("PRIVMSG %s :hello %s" % (CHANNEL, client), "PRIVMSG %s :\x01VERSION\x01" % nick)
        line = self.wait_line(lambda l: l.startswith(":%s!" % nick) and " NOTICE peer :\x01VERSION " in l)
        return line.split(" :\x01VERSION ", 1)[1]

    def test_weechat(self):
        weechat = self.program("weechat-headless")
        logs = os.path.join(self.work, "logs")
        commands = ";".join([
            "/set logger.file.path %s" % logs,
            "/set logger.file.flush_delay 0",  # written at once, not every two minutes
            "/server add vircd 127.0.0.1/%d -notls" % self.daemon.port,
            "/set irc.server.vircd.nicks wee",
            "/set irc.server.vircd.autojoin %s" % CHANNEL,
            "/connect vircd"])
        with open(os.path.join(self.work, "out.txt"), "w") as out:
            process = subprocess.Popen(
                [weechat, "--dir", os.path.join(self.work, "home"), "-P", "irc,logger", "-s", "-r", commands],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.stop_later(process.pid)

        self.assertTrue(self.talk_to("wee", "weechat").startswith("WeeChat"))
        channel_log = os.path.join(logs, "irc.vircd.%s.weechatlog" % CHANNEL)
        self.wait_file(channel_log, "hello weechat")
        self.wait_file(channel_log, "Channel %s: 2 nicks" % CHANNEL)

    def test_irssi(self):
        irssi = self.program("irssi")
        home = os.path.join(self.work, "home")
        logs = os.path.join(self.work, "logs")
        os.mkdir(home)
        with open(os.path.join(home, "config"), "w") as f:
            f.write("""
servers = ( { address = "127.0.0.1"; chatnet = "vircd"; port = "%d"; use_tls = "no"; autoconnect = "yes"; } );
chatnets = { vircd = { type = "IRC"; }; };
channels = ( { name = "%s"; chatnet = "vircd"; autojoin = "yes"; } );
settings = {
  core = { real_name = "irssi"; user_name = "irssi"; nick = "irs"; };
  "fe-common/core" = { autolog = "yes"; autolog_path = "%s/$0.log"; autolog_level = "ALL"; };
};
""" % (self.daemon.port, CHANNEL, logs))
        pid, terminal = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(irssi, [irssi, "--home=" + home])
        self.stop_later(pid)
        self.addCleanup(os.close, terminal)
        threading.Thread(target=self.drain, args=(terminal,), daemon=True).start()

        self.assertTrue(self.talk_to("irs", "irssi").startswith("irssi"))
        channel_log = os.path.join(logs, "%s.log" % CHANNEL)
        self.wait_file(channel_log, "hello irssi")
        # irssi fetches the ban list with "MODE #chan b"; an unanswered query
        # would abort the sync.
        self.wait_file(channel_log, "Join to %s was synced" % CHANNEL)
        self.assertNotIn("chanquery abort", read_file(channel_log))

    @staticmethod
    def drain(terminal):
        """Reads what irssi draws, so that it never blocks on its terminal."""
        while True:
            try:
                ready, _, _ = select.select([terminal], [], [], 1)
                if ready and not os.read(terminal, 65536):
                    return
            except OSError:
                return


if __name__ == "__main__":
    unittest.main()
