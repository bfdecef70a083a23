"""JOIN, PART and QUIT as several clients see them: the creator's reply,
the JOIN, PART and QUIT lines that reach the members, JOIN 0, the name and
channel-count refusals, the mode refusals (once MODE is there) and the
length of the member lines."""

import re
import unittest

from harness import DEFAULT_CONF, DEFAULT_INI, SERVER_NAME, DaemonTestCase

# Lines are processed at once (no pacing), so a test can send many.
INI = DEFAULT_INI + "Penalty=0\n"


def full(nick):
    """The client-form source of a test client (no ident: "~" and the user)."""
    return "%s!~tester@127.0.0.1" % nick


def reply(numeric, nick, text):
    return ":%s %s %s %s" % (SERVER_NAME, numeric, nick, text)


class ChannelTestCase(DaemonTestCase):

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(ini=self.ini())

    def ini(self):
        return INI

    def login(self, nick):
        """A registered client whose welcome lines have been read."""
        client = self.connect(self.daemon)
        client.register(nick)
        while True:
            line = client.readline()
            if line is None:
                raise AssertionError("closed after registration")
            if line.split(" ")[1:2] in (["376"], ["422"]):
                return client

    def expect_lines(self, client, lines):
        for line in lines:
            client.expect(line)

    def joined(self, client, nick, channel, keys=None):
        """JOIN and read the JOIN echo and the NAMES lines; returns the 353 lines."""
        client.send("JOIN " + channel + ("" if keys is None else " " + keys))
        client.expect(":%s JOIN :%s" % (full(nick), channel))
        names = []
        while True:
            line = client.readline()
            if " 366 " in line:
                return names
            if " 353 " in line:
                names.append(line)

    def require_command(self, client, nick, line):
        """Sends line; skips the test while its command is unknown here."""
        client.send(line)
        command = line.split(" ")[0]
        client.send("PING :probe")
        got = []
        while True:
            answer = client.readline()
            if answer is None:
                raise AssertionError("closed")
            if answer.endswith(" :probe") and " PONG " in answer:
                break
            got.append(answer)
        if any(g.startswith(reply("421", nick, command + " ")) for g in got):
            self.skipTest(command + " is not built yet")
        return got


class JoinAndPart(ChannelTestCase):

    def test_creator_is_operator_and_members_see_later_joins(self):
        alice = self.login("alice")
        alice.send("JOIN #Room")
        self.expect_lines(alice, [
            ":%s JOIN :#Room" % full("alice"),
            reply("353", "alice", "= #Room :@alice"),
            reply("366", "alice", "#Room :End of /NAMES list."),
        ])
        bob = self.login("bob")
        bob.send("JOIN #room")  # another case: the same channel
        self.expect_lines(bob, [
            ":%s JOIN :#Room" % full("bob"),
            reply("353", "bob", "= #Room :bob @alice"),
            reply("366", "bob", "#Room :End of /NAMES list."),
        ])
        alice.expect(":%s JOIN :#Room" % full("bob"))
        # Joining again is silent.
        bob.send("JOIN #ROOM")
        bob.expect_silence(0.5)
        alice.expect_silence(0.2)

    def test_part_with_and_without_reason_reaches_the_members(self):
        alice = self.login("alice")
        bob = self.login("bob")
        carol = self.login("carol")
        for client, nick in ((alice, "alice"), (bob, "bob"), (carol, "carol")):
            self.joined(client, nick, "#p")
        alice.expect(":%s JOIN :#p" % full("bob"))
        alice.expect(":%s JOIN :#p" % full("carol"))
        bob.expect(":%s JOIN :#p" % full("carol"))

        bob.send("PART #p :see you later")
        for client in (alice, bob, carol):
            client.expect(":%s PART #p :see you later" % full("bob"))
        carol.send("PART #p")
        for client in (alice, carol):
            client.expect(":%s PART #p" % full("carol"))
        bob.expect_silence(0.3)

        # Not there any more, and a channel that does not exist.
        carol.send("PART #p,#nowhere")
        carol.expect(reply("442", "carol", "#p :You're not on that channel"))
        carol.expect(reply("403", "carol", "#nowhere :No such channel"))
        carol.send("PART")
        carol.expect(reply("461", "carol", "PART :Not enough parameters"))

    def test_quit_reaches_the_members(self):
        alice = self.login("alice")
        bob = self.login("bob")
        self.joined(alice, "alice", "#q")
        self.joined(bob, "bob", "#q")
        alice.expect(":%s JOIN :#q" % full("bob"))
        bob.send("QUIT :gone fishing")
        alice.expect(":%s QUIT :Quit: gone fishing" % full("bob"))

    def test_join_zero_leaves_every_channel(self):
        alice = self.login("alice")
        bob = self.login("bob")
        for channel in ("#a", "#b"):
            self.joined(alice, "alice", channel)
            self.joined(bob, "bob", channel)
            alice.expect(":%s JOIN :%s" % (full("bob"), channel))
        bob.send("JOIN 0")
        # Newest membership first.
        for client in (alice, bob):
            client.expect(":%s PART #b :Left all channels" % full("bob"))
            client.expect(":%s PART #a :Left all channels" % full("bob"))
        # Only what follows the last "0" is joined.
        bob.send("JOIN #x,0,#c")
        bob.expect(":%s JOIN :#c" % full("bob"))
        bob.expect(reply("353", "bob", "= #c :@bob"))
        bob.expect(reply("366", "bob", "#c :End of /NAMES list."))
        bob.send("NAMES #x")
        bob.expect(reply("366", "bob", "#x :End of /NAMES list."))

    def test_bad_names_get_403_and_the_rest_is_joined(self):
        alice = self.login("alice")
        alice.send("JOIN nohash,#bell\x07,#good")
        alice.expect(reply("403", "alice", "nohash :No such channel"))
        alice.expect(reply("403", "alice", "#bell\x07 :No such channel"))
        alice.expect(":%s JOIN :#good" % full("alice"))
        alice.expect(reply("353", "alice", "= #good :@alice"))
        alice.expect(reply("366", "alice", "#good :End of /NAMES list."))
        alice.send("JOIN")
        alice.expect(reply("461", "alice", "JOIN :Not enough parameters"))


class TooManyChannels(ChannelTestCase):

    def ini(self):
        return INI + "MaxJoins=2\n"

    def test_the_third_channel_gets_405_and_ends_the_command(self):
        alice = self.login("alice")
        alice.send("JOIN #a,#b,#c,#d")
        for channel in ("#a", "#b"):
            alice.expect(":%s JOIN :%s" % (full("alice"), channel))
            alice.expect(reply("353", "alice", "= %s :@alice" % channel))
            alice.expect(reply("366", "alice", "%s :End of /NAMES list." % channel))
        alice.expect(reply("405", "alice", "#c :you have joined too many channels"))
        alice.send("NAMES #d")
        alice.expect(reply("366", "alice", "#d :End of /NAMES list."))


class TopicAndModes(ChannelTestCase):
    """Needs TOPIC and MODE from other command families; skipped until they answer."""

    def test_joiner_gets_the_topic(self):
        alice = self.login("alice")
        self.joined(alice, "alice", "#t")
        self.require_command(alice, "alice", "TOPIC #t :all about t")
        bob = self.login("bob")
        bob.send("JOIN #t")
        bob.expect(":%s JOIN :#t" % full("bob"))
        bob.expect(reply("332", "bob", "#t :all about t"))
        line = bob.readline()
        self.assertRegex(line, "^" + re.escape(reply("333", "bob", "#t alice ")) + r"\d+$")
        bob.expect(reply("353", "bob", "= #t :bob @alice"))

    def test_new_channel_has_the_default_modes(self):
        alice = self.login("alice")
        self.joined(alice, "alice", "#m")
        got = self.require_command(alice, "alice", "MODE #m")
        self.assertEqual(got[0], reply("324", "alice", "#m +nt"))

    def test_key_limit_invite_and_ban_refusals(self):
        alice = self.login("alice")
        bob = self.login("bob")
        carol = self.login("carol")
        for channel in ("#k", "#l", "#i", "#b"):
            self.joined(alice, "alice", channel)
        self.require_command(alice, "alice", "MODE #k +k sesame")
        for line in ("MODE #l +l 2", "MODE #i +i", "MODE #b +b bob!*@*"):
            self.require_command(alice, "alice", line)

        bob.send("JOIN #k", "JOIN #k wrong", "JOIN #i", "JOIN #b")
        bob.expect(reply("475", "bob", "#k :Cannot join channel (+k)"))
        bob.expect(reply("475", "bob", "#k :Cannot join channel (+k)"))
        bob.expect(reply("473", "bob", "#i :Cannot join channel (+i)"))
        bob.expect(reply("474", "bob", "#b :Cannot join channel (+b)"))
        # The key may stand anywhere in the key list.
        self.joined(bob, "bob", "#k", "x,sesame")
        # The limit of 2: bob fills it, carol is refused.
        self.joined(bob, "bob", "#l")
        carol.send("JOIN #l")
        carol.expect(reply("471", "carol", "#l :Cannot join channel (+l)"))


class LineLength(ChannelTestCase):

    def ini(self):
        return INI + "MaxNick=30\n"

    def test_member_lines_fit_in_509_characters(self):
        nicks = ["n%02d%s" % (i, "x" * 27) for i in range(18)]
        clients = []
        for nick in nicks:
            client = self.login(nick)
            self.joined(client, nick, "#" + "c" * 40)
            clients.append(client)
        last = clients[-1]
        last.send("NAMES #" + "c" * 40)
        listed = []
        lines = []
        while True:
            line = last.readline()
            if " 366 " in line:
                break
            lines.append(line)
        self.assertGreaterEqual(len(lines), 2)
        prefix = reply("353", nicks[-1], "= #%s :" % ("c" * 40))
        for line in lines:
            self.assertLessEqual(len(line), 509)
            self.assertTrue(line.startswith(prefix), line)
            listed += line[len(prefix):].split(" ")
        # Newest member first; the creator is the operator.
        self.assertEqual(listed, nicks[:0:-1] + ["@" + nicks[0]])


if __name__ == "__main__":
    unittest.main()
