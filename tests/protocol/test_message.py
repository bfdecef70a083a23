"""PRIVMSG and NOTICE between clients of one server: user, nick@server,
server-mask and channel targets, their error replies, the target-change
limit and the 512-byte line limit."""

import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, SERVER_NAME, DaemonTestCase

# Lines are processed as they come, so a test may send several at once.
INI = DEFAULT_INI + "Penalty=0\n"
OPER_CONF = DEFAULT_CONF + "O:*@*:opersecret:admin::1\n"


def reply(numeric, nick, text):
    return ":%s %s %s %s" % (SERVER_NAME, numeric, nick, text)


class MessageTestCase(DaemonTestCase):

    def client(self, daemon, nick, host="127.0.0.1"):
        """A registered client with its registration replies read; .fullname
        is its nick!user@host as others see it (from a message to itself)."""
        c = self.connect(daemon, host=host)
        c.register(nick)
        c.nick = nick
        self.sync(c)
        c.send("PRIVMSG %s :whoami" % nick)
        line = c.readline()
        self.assertRegex(line, r"^:%s!\S+@\S+ PRIVMSG %s :whoami$" % (nick, nick))
        c.fullname = line[1:].split(" ", 1)[0]
        return c

    def sync(self, *clients):
        """The lines each client received before the answer to a PING sent
        now: everything the server sent it so far. One list per client, or
        the list itself for one client."""
        pong = ":%s PONG %s :sync" % (SERVER_NAME, SERVER_NAME)
        result = []
        for c in clients:
            c.send("PING :sync")
            got = []
            while True:
                line = c.readline()
                self.assertIsNotNone(line, "closed after %r" % got)
                if line == pong:
                    break
                got.append(line)
            result.append(got)
        return result if len(result) != 1 else result[0]

    def join_or_skip(self, client, channel):
        client.send("JOIN " + channel)
        lines = self.sync(client)
        if not any(l.startswith(":" + client.fullname + " JOIN ") for l in lines):
            self.skipTest("JOIN does not work yet: %r" % lines)

    def oper_or_skip(self, client):
        client.send("OPER admin opersecret")
        lines = self.sync(client)
        if not any(" 381 " in l for l in lines):
            self.skipTest("OPER does not work yet: %r" % lines)


class Users(MessageTestCase):

    def test_two_clients_exchange_privmsg_and_notice(self):
        daemon = self.start_daemon(ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        alice.send("PRIVMSG bob :hello bob", "NOTICE Bob :a notice")
        bob.expect(":%s PRIVMSG bob :hello bob" % alice.fullname)
        bob.expect(":%s NOTICE bob :a notice" % alice.fullname)
        bob.send("PRIVMSG alice :hi alice, with :colons: and  blanks")
        alice.expect(":%s PRIVMSG alice :hi alice, with :colons: and  blanks" % bob.fullname)
        # One line, two targets, each named in its own copy.
        alice.send("PRIVMSG bob,alice :both")
        alice.expect(":%s PRIVMSG alice :both" % alice.fullname)
        bob.expect(":%s PRIVMSG bob :both" % alice.fullname)
        self.assertEqual(self.sync(alice, bob), [[], []])

    def test_missing_targets_and_texts(self):
        daemon = self.start_daemon(ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        cases = [
            ("PRIVMSG nobody :x", [reply(401, "alice", "nobody :No such nick")]),
            ("NOTICE nobody :x", []),
            ("PRIVMSG nobody,bob :x", [reply(401, "alice", "nobody :No such nick")]),
            ("PRIVMSG %s :x" % SERVER_NAME, [reply(401, "alice", SERVER_NAME + " :No such nick")]),
            ("PRIVMSG #nowhere :x", [reply(403, "alice", "#nowhere :No such channel")]),
            ("PRIVMSG", [reply(411, "alice", ":No recipient given (PRIVMSG)")]),
            ("NOTICE", [reply(411, "alice", ":No recipient given (NOTICE)")]),
            ("PRIVMSG bob", [reply(412, "alice", ":No text to send")]),
            ("NOTICE bob :", [reply(412, "alice", ":No text to send")]),
            ("PRIVMSG @bob :x", []),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                alice.send(line)
                self.assertEqual(self.sync(alice), expected)
        # Only "nobody,bob" reached bob.
        self.assertEqual(self.sync(bob), [":%s PRIVMSG bob :x" % alice.fullname])

    def test_nick_at_server_targets(self):
        daemon = self.start_daemon(ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        target = "bob@" + SERVER_NAME.upper()
        alice.send("PRIVMSG %s :by server" % target, "PRIVMSG bob@elsewhere.example :x", "NOTICE bob@elsewhere :x")
        self.assertEqual(self.sync(alice), [reply(401, "alice", "bob@elsewhere.example :No such nick")])
        self.assertEqual(self.sync(bob), [":%s PRIVMSG %s :by server" % (alice.fullname, target)])

    def test_nick_at_server_reaches_only_services_under_head_in_sand(self):
        daemon = self.start_daemon(ini=INI + "HeadInSand=1\n")
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        alice.send("PRIVMSG bob@%s :x" % SERVER_NAME)
        self.assertEqual(self.sync(alice), [reply(401, "alice", "bob@%s :No such nick" % SERVER_NAME)])
        self.assertEqual(self.sync(bob), [])

    def test_server_masks_need_an_operator(self):
        daemon = self.start_daemon(conf=OPER_CONF, ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        alice.send("PRIVMSG $* :x")
        self.assertEqual(self.sync(alice), [reply(401, "alice", "$* :No such nick")])
        self.oper_or_skip(alice)
        alice.send("NOTICE $*.example :to everybody", "PRIVMSG $*.elsewhere :to nobody here")
        line = ":%s NOTICE $*.example :to everybody" % alice.fullname
        self.assertEqual(self.sync(alice, bob), [[line], [line]])

    def test_a_local_senders_text_is_cut_to_fit_512_bytes(self):
        daemon = self.start_daemon(ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "b")
        head = "PRIVMSG b :"
        text = "".join(chr(ord("a") + i % 26) for i in range(510 - len(head)))
        alice.send(head + text)  # the longest line a client may send
        nick, rest = alice.fullname.split("!", 1)
        user, host = rest.split("@", 1)
        kept = 503 - (len(nick) + len(user) + len(host) + len("b") + len("PRIVMSG"))
        prefix = ":%s PRIVMSG b :" % alice.fullname
        bob.expect(prefix + text[:kept])
        self.assertEqual(len(prefix) + kept + 2, 512)
        # A text that fits is kept whole.
        alice.send("PRIVMSG b :" + text[:kept])
        bob.expect(prefix + text[:kept])
        self.assertEqual(self.sync(bob), [])


class TargetLimit(MessageTestCase):

    def test_twenty_new_targets_then_439(self):
        # The limit needs the throttle records; channel creation is free of it.
        daemon = self.start_daemon(ini="DNSlookup=0\nIdent=0\nPenalty=0\nStartTargets=20\nMaxJoins=40\n")
        alice = self.client(daemon, "alice")
        self.sync(alice)
        names = ["#t%d" % i for i in range(30)]
        self.join_or_skip(alice, names[0])
        alice.send("JOIN " + ",".join(names[1:]))
        self.sync(alice)
        alice.send("PRIVMSG %s :x" % ",".join(names))
        refused = self.sync(alice)
        # alice's message to herself (in self.client) was her first target,
        # so 19 channels are free. Targets share a one-byte key now and then
        # (a shared key counts as known), so more may pass; never fewer.
        # Each refusal adds 2 seconds to the wait.
        self.assertGreater(len(refused), 0)
        self.assertLessEqual(len(refused), 11)
        waits = []
        for line in refused:
            head, _, wait = line.rpartition(" Please wait ")
            channel = head.split(" ")[3]
            self.assertEqual(line, reply(439, "alice", "%s :Target change too fast. Please wait %s" % (channel, wait)))
            self.assertGreaterEqual(names.index(channel), 19)
            waits.append(int(wait.split(" ")[0]))
        # 128 for the twentieth target, plus 2, less the seconds gone by
        # since the first target.
        self.assertIn(waits[0], range(125, 131))
        self.assertEqual(waits, [waits[0] + 2 * i for i in range(len(waits))])
        # Known targets stay free.
        alice.send("PRIVMSG alice,%s :again" % ",".join(names[:19]))
        self.assertEqual(self.sync(alice), [":%s PRIVMSG alice :again" % alice.fullname])


class Channels(MessageTestCase):

    def test_members_get_channel_messages_and_the_sender_does_not(self):
        daemon = self.start_daemon(ini=INI)
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        carol = self.client(daemon, "carol")
        self.join_or_skip(alice, "#room")
        self.join_or_skip(bob, "#room")
        self.sync(alice)
        alice.send("PRIVMSG #room :hello room", "NOTICE #ROOM,#room :notice once")
        self.assertEqual(self.sync(bob), [":%s PRIVMSG #room :hello room" % alice.fullname,
                                          ":%s NOTICE #room :notice once" % alice.fullname])
        self.assertEqual(self.sync(alice, carol), [[], []])

    def test_no_external_and_moderated_channels_refuse_with_404(self):
        # New channels get +ntm; their creator is an operator and may speak.
        daemon = self.start_daemon(ini=INI + "ChannelMode=ntm\n")
        alice = self.client(daemon, "alice")
        bob = self.client(daemon, "bob")
        carol = self.client(daemon, "carol")
        self.join_or_skip(alice, "#quiet")
        self.join_or_skip(bob, "#quiet")
        self.sync(alice)
        bob.send("PRIVMSG #quiet :member without voice")
        carol.send("NOTICE #quiet :outsider")
        self.assertEqual(self.sync(bob), [reply(404, "bob", "#quiet :Cannot send to channel")])
        self.assertEqual(self.sync(carol), [reply(404, "carol", "#quiet :Cannot send to channel")])
        self.assertEqual(self.sync(alice), [])
        alice.send("PRIVMSG #quiet :the operator speaks")
        self.assertEqual(self.sync(bob), [":%s PRIVMSG #quiet :the operator speaks" % alice.fullname])


if __name__ == "__main__":
    unittest.main()
