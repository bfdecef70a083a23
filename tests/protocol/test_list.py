"""LIST as clients see it, byte for byte: named channels, the filters, the
usage text and LIST STOP; and a listing of thousands of channels to a
client that stops reading: it is paced by the send queue (the connection
never ends with "Max SendQ exceeded"), goes on once the client reads
again, and lists every channel that still exists exactly once, though
channels are destroyed while it waits, then 323."""

import threading
import time
import unittest

from harness import DEFAULT_CONF, SERVER_NAME, Client, DaemonTestCase
from test_join import INI, ChannelTestCase, reply

HEAD = "Channel :Users  Name"


def usage(nick):
    texts = [
        ":Usage: \x02/QUOTE LIST\x02 \x1fparameters\x1f",
        ":Where \x1fparameters\x1f is a space or comma seperated list of one or more of:",
        ": \x02<\x02\x1fmax_users\x1f    ; Show all channels with less than \x1fmax_users\x1f.",
        ": \x02>\x02\x1fmin_users\x1f    ; Show all channels with more than \x1fmin_users\x1f.",
        ": \x02C<\x02\x1fmax_minutes\x1f ; Channels that exist less than \x1fmax_minutes\x1f.",
        ": \x02C>\x02\x1fmin_minutes\x1f ; Channels that exist more than \x1fmin_minutes\x1f.",
        ": \x02T<\x02\x1fmax_minutes\x1f ; Channels with a topic last set less than \x1fmax_minutes\x1f ago.",
        ": \x02T>\x02\x1fmin_minutes\x1f ; Channels with a topic last set more than \x1fmin_minutes\x1f ago.",
        ":Example: LIST <3,>1,C<10,T>0  ; 2 users, younger than 10 min., topic set.",
    ]
    return [reply("334", nick, t) for t in texts]


class List(ChannelTestCase):

    def ini(self):
        return INI

    def listing(self, nick, lines):
        return [reply("321", nick, HEAD)] + lines + [reply("323", nick, ":End of /LIST")]

    def test_named_channels_filters_and_usage(self):
        alice = self.login("alice")
        bob = self.login("bob")
        carol = self.login("carol")
        # Each joins after those it will see in the channel, so every
        # client's own JOIN comes next.
        for client, nick, channels in ((alice, "alice", "#one"), (alice, "alice", "#two"),
                                       (alice, "alice", "#three"), (alice, "alice", "#secret"),
                                       (bob, "bob", "#two"), (bob, "bob", "#three"),
                                       (carol, "carol", "#three")):
            self.joined(client, nick, channels)
        self.require_command(alice, "alice", "MODE #secret +s")
        self.require_command(alice, "alice", "TOPIC #two :a topic")
        self.require_command(alice, "alice", "MODE alice -i")
        bob.send("PING :sync")
        while " PONG " not in bob.readline():
            pass

        one = reply("322", "carol", "#one 1 :")
        two = reply("322", "carol", "#two 2 :a topic")
        three = reply("322", "carol", "#three 3 :")
        cases = [
            ("LIST", [three, two, one]),
            ("LIST >1,<3", [two]),
            ("LIST >1 <3", [two]),
            ("LIST >0", [three, two, one]),
            ("LIST <1", []),
            ("LIST >99999999999", []),
            ("LIST C<10", [three, two, one]),
            ("LIST C>10", []),
            ("LIST C>999999999", []),
            ("LIST T<5", [two]),
            ("list #ONE,#secret,#none", [one]),
        ]
        for line, lines in cases:
            with self.subTest(line=line):
                carol.send(line)
                for expected in self.listing("carol", lines):
                    carol.expect(expected)
        for line in ("LIST x", "LIST STOP", "LIST S", "LIST >1,T"):
            with self.subTest(line=line):
                carol.send(line)
                for expected in usage("carol"):
                    carol.expect(expected)
        alice.send("LIST #secret")
        for expected in self.listing("alice", [reply("322", "alice", "#secret 1 :")]):
            alice.expect(expected)
        carol.expect_silence(0.3)


class SlowReader(DaemonTestCase):
    """One client creates thousands of channels with long names and topics
    (from ::1, in a class with a large send queue); the reader (from
    127.0.0.1, the usual 80000-byte queue) lists them with a small receive
    window. The listing is several times what the kernel takes on the
    server's side, so the server's own queue must pace it."""

    TIME_LIMIT = 150
    COUNT = 12000
    CONF = DEFAULT_CONF + 'Y:2:90:0:10:30000000\nI:"*@::1":50:"*@::1"::2\n'
    # The owner sends its lines in one stream, far past the usual input limit.
    INI = INI + "MaxJoins=50000\nFloodBufSize=100000000\nMaxTotalSendq=100000000\n"

    def setUp(self):
        super().setUp()
        self.daemon = self.start_daemon(conf=self.CONF, ini=self.INI)

    def small_window_client(self):
        """A client whose receive buffer is set small before it connects."""
        client = Client("127.0.0.1", self.daemon.port, receive_buffer=4096)
        self.addCleanup(client.close)
        return client

    def login(self, client, nick):
        client.register(nick)
        while client.readline().split(" ")[1:2] not in (["376"], ["422"]):
            pass
        return client

    def send_and_sync(self, client, lines, token):
        """Sends every line from a thread while reading the replies here, up
        to the PONG of token."""
        sender = threading.Thread(target=client.send, args=lines + ["PING :" + token])
        sender.start()
        while True:
            line = client.readline(timeout=30)
            self.assertIsNotNone(line, "closed")
            self.assertFalse(line.startswith("ERROR"), line)
            if " PONG " in line and line.endswith(":" + token):
                break
        sender.join()

    def test_slow_reader_of_thousands_of_channels(self):
        names = ["#%05d-" % i + "c" * 190 for i in range(self.COUNT)]
        topic = "t" * 160
        owner = self.login(self.connect(self.daemon, host="::1"), "owner")
        self.send_and_sync(owner, ["JOIN %s,%s" % (names[i], names[i + 1]) for i in range(0, self.COUNT, 2)] +
                           ["TOPIC %s :%s" % (n, topic) for n in names], "joined")

        reader = self.login(self.small_window_client(), "reader")
        reader.send("LIST")
        time.sleep(2)

        # Meanwhile the server serves others at once.
        probe = self.login(self.connect(self.daemon), "probe")
        probe.send("PING :alive")
        probe.expect(":%s PONG %s :alive" % (SERVER_NAME, SERVER_NAME), timeout=2)

        # The listing runs newest first. All but every tenth of the older
        # channels go while it waits, the one under its cursor among them.
        destroyed = {names[i] for i in range(self.COUNT * 5 // 6) if i % 10}
        doomed = sorted(destroyed)
        self.send_and_sync(owner, ["PART %s" % ",".join(doomed[i:i + 2]) for i in range(0, len(doomed), 2)],
                           "parted")
        probe.send("LIST %s,%s" % (doomed[0], names[0]))
        probe.expect(reply("321", "probe", HEAD))
        probe.expect(reply("322", "probe", "%s 1 :%s" % (names[0], topic)))
        probe.expect(reply("323", "probe", ":End of /LIST"))

        # The reader reads again: the listing goes on to its end.
        reader.expect(reply("321", "reader", HEAD), timeout=10)
        seen = []
        prefix = reply("322", "reader", "")
        while True:
            line = reader.readline(timeout=10)
            self.assertIsNotNone(line, "the connection closed")
            if line == reply("323", "reader", ":End of /LIST"):
                break
            self.assertEqual(line, "%s%s 1 :%s" % (prefix, line[len(prefix):].split(" ")[0], topic))
            seen.append(line[len(prefix):].split(" ")[0])
        self.assertEqual(len(seen), len(set(seen)), "a channel was listed twice")
        remaining = [n for n in names if n not in destroyed]
        self.assertEqual([n for n in seen if n not in destroyed], list(reversed(remaining)))
        # Destroyed channels the listing had not reached were skipped.
        self.assertLess(len(seen), self.COUNT - len(destroyed) // 2)
        reader.send("PING :end")
        reader.expect(":%s PONG %s :end" % (SERVER_NAME, SERVER_NAME))


if __name__ == "__main__":
    unittest.main()
