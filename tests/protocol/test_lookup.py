"""Host-name and ident lookups of connecting clients, against a scriptable
name server on 127.0.0.1:53 and an ident server on [::1]:113, inside a
private network namespace. Clients connect from ::1 (an address outside
127.0.0.0/8 is looked up); the host and user name they end with are read
from the closing text of their QUIT."""

import re
import time
import unittest

from harness import SERVER_NAME, DaemonTestCase
from lookupservers import (A, AAAA, CNAME, PTR, FakeDNS, FakeIdent, address_data, message,
                           private_loopback, record, reverse_name, userid_reply, wire_name, zone_reply)

CLIENT = "::1"
CLIENT_HOST = "0::1"  # the address text a host falls back to
PTR_NAME = reverse_name(CLIENT)
TIMEOUT = 3
INI = "DNSlookup={dns}\nIdent={ident}\nDNSserver=127.0.0.1\nLookupTimeout=%d\nNoThrottle=1\n" % TIMEOUT


def setUpModule():
    reason = private_loopback()
    if reason:
        raise unittest.SkipTest(reason)


def good_zone(name="client.example.org", address=CLIENT):
    return {(PTR_NAME, PTR): [(PTR, wire_name(name))], (name, AAAA): [(AAAA, address_data(address))]}


def self_pointer(query):
    """Record data that is a compression pointer to itself, for a PTR
    record right after the question, its owner written in full."""
    offset = 12 + len(query.question) + len(wire_name(PTR_NAME)) + 10
    return bytes([0xc0 | offset >> 8, offset & 0xff])


class LookupTestCase(DaemonTestCase):

    def dns(self, **kwargs):
        server = FakeDNS(**kwargs)
        self.addCleanup(server.close)
        return server

    def ident(self, script):
        server = FakeIdent(script)
        self.addCleanup(server.close)
        return server

    def daemon(self, dns=1, ident=0):
        return self.start_daemon(ini=INI.format(dns=dns, ident=ident))

    def fresh_session(self, **dns_args):
        """One session with a new name server and a new daemon (an empty
        cache); returns the name server, the notices, the host and the time."""
        dns = FakeDNS(**dns_args)
        try:
            notices, _, host, took = self.session(self.daemon())
        finally:
            dns.close()
        return dns, notices, host, took

    def session(self, daemon, host=CLIENT):
        """Registers a client and quits; returns the NOTICE AUTH texts, the
        user name and the host, and the seconds registration took."""
        start = time.monotonic()
        client = self.connect(daemon, host)
        client.send("NICK joe", "USER tester 0 * :Real Name")
        notices = []
        while True:
            line = client.readline(timeout=12)
            self.assertIsNotNone(line, "closed during registration")
            if line.startswith("NOTICE AUTH :*** "):
                notices.append(line[len("NOTICE AUTH :*** "):])
            elif line.startswith("PING :"):
                client.send("PONG :" + line[len("PING :"):])
            elif line.split(" ")[1:2] == ["001"]:
                break
        took = time.monotonic() - start
        # The JOIN line shows the client as others see it.
        client.send("JOIN #lookups")
        line = client.readline()
        while not line.endswith(" JOIN #lookups") and not line.endswith(" JOIN :#lookups"):
            line = client.readline()
        match = re.match(r":joe!(.*)@(\S*) JOIN ", line)
        client.close()
        return notices, match.group(1), match.group(2), took


class HostNames(LookupTestCase):

    def test_agreeing_reverse_and_forward_names_give_the_host_and_are_cached(self):
        dns = self.dns(zone=good_zone())
        daemon = self.daemon()
        notices, _, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname"])
        self.assertEqual(host, "client.example.org")
        # Only the client's own family is asked forward.
        self.assertEqual(dns.names(), [(PTR_NAME, PTR), ("client.example.org", AAAA)])

        notices, _, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname, cached"])
        self.assertEqual(host, "client.example.org")
        self.assertEqual(len(dns.queries), 2)

    def test_a_failed_lookup_falls_back_to_the_address_and_is_cached_too(self):
        dns = self.dns(zone={})
        daemon = self.daemon()
        notices, _, host, took = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname", "Couldn't look up your hostname"])
        self.assertEqual(host, CLIENT_HOST)
        self.assertLess(took, TIMEOUT)  # the empty answer ended it
        notices, _, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname, cached"])
        self.assertEqual(host, CLIENT_HOST)
        self.assertEqual(len(dns.queries), 1)

    def test_a_silent_server_is_given_up_after_the_lookup_timeout(self):
        self.dns(script=lambda q: [])
        notices, _, host, took = self.session(self.daemon())
        self.assertEqual(notices, ["Looking up your hostname", "Couldn't look up your hostname"])
        self.assertEqual(host, CLIENT_HOST)
        # Checked when the unix time is a multiple of 4, once the limit is past.
        self.assertGreaterEqual(took, TIMEOUT)
        self.assertLess(took, TIMEOUT + 5)

    def test_a_slow_answer_within_the_limit_counts(self):
        zone = good_zone()
        self.dns(script=lambda q: [1.0, (zone_reply(q, zone), "server")])
        notices, _, host, _ = self.session(self.daemon())
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname"])
        self.assertEqual(host, "client.example.org")

    def test_forged_replies_are_ignored(self):
        # From another port, from another address, and with another ID, all
        # before the real answer.
        zone = good_zone()
        forged_zone = good_zone("forged.example.org")

        def script(q):
            forged = zone_reply(q, forged_zone)
            wrong_id = bytes([forged[0] ^ 0x55]) + forged[1:]
            return [(forged, "port"), (forged, "address"), (wrong_id, "server"), 0.3,
                    (zone_reply(q, zone), "server")]
        self.dns(script=script)
        notices, _, host, _ = self.session(self.daemon())
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname"])
        self.assertEqual(host, "client.example.org")

    def test_cname_chains_are_followed(self):
        # The PTR through a CNAME in the same reply; the forward name through
        # a CNAME whose target is asked in a query of its own.
        def script(q):
            if q.type == PTR:
                return [(message(q, [record(PTR_NAME, CNAME, wire_name("7.sub.rev.example.org")),
                                     record("7.sub.rev.example.org", PTR, wire_name("client.example.org"))]),
                         "server")]
            if q.name == "client.example.org":
                return [(message(q, [record(q.name, CNAME, wire_name("real.example.net"))]), "server")]
            if q.name == "real.example.net" and q.type == AAAA:
                return [(message(q, [record(q.name, AAAA, address_data(CLIENT))]), "server")]
            return [(message(q), "server")]
        dns = self.dns(script=script)
        notices, _, host, _ = self.session(self.daemon())
        self.assertEqual(notices, ["Looking up your hostname", "Found your hostname"])
        self.assertEqual(host, "client.example.org")
        self.assertEqual(dns.names()[-1], ("real.example.net", AAAA))

    def test_broken_replies_end_the_lookup_without_a_name(self):
        good = good_zone("hostile.example.org")

        def ptr_reply(q):
            return zone_reply(q, good)
        broken = {
            "truncated": lambda q: message(q, [], flags=0x8380),
            "cut inside a record": lambda q: ptr_reply(q)[:-3],
            "oversized": lambda q: ptr_reply(q) + b"\0" * 600,
            "answer count past the packet": lambda q: message(
                q, [record(PTR_NAME, PTR, wire_name("hostile.example.org"))], answer_count=3),
            "answer count of 21": lambda q: message(
                q, [record(PTR_NAME, PTR, wire_name("hostile.example.org"))] * 21),
            "compression loop": lambda q: message(q, [record(PTR_NAME, PTR, self_pointer(q))]),
            "pointer past the end": lambda q: message(q, [record(b"\xc1\xff", PTR, wire_name("hostile.example.org"))]),
            "label past the end": lambda q: message(q, [record(PTR_NAME, PTR, b"\x3f" + b"x" * 10)]),
            "class CH": lambda q: message(q, [record(PTR_NAME, PTR, wire_name("hostile.example.org"), rclass=3)]),
            "another owner": lambda q: message(q, [record("other.example.org", PTR, wire_name("hostile.example.org"))]),
            "type 268 (low byte 12)": lambda q: message(q, [record(PTR_NAME, 268, wire_name("hostile.example.org"))]),
        }
        for what, make in broken.items():
            with self.subTest(what):
                dns, notices, host, took = self.fresh_session(script=lambda q, make=make: [(make(q), "server")])
                self.assertEqual(notices, ["Looking up your hostname", "Couldn't look up your hostname"])
                self.assertEqual(host, CLIENT_HOST)
                self.assertLess(took, TIMEOUT)
                self.assertEqual(dns.names(), [(PTR_NAME, PTR)])

    def test_a_ptr_answer_that_is_an_address_literal(self):
        # The literal "resolves" at once to itself, inside the reply's event.
        dns = self.dns(zone={(PTR_NAME, PTR): [(PTR, wire_name("192.0.2.1"))]})
        daemon = self.daemon()
        notices, _, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname",
                                   "Your forward and reverse DNS do not match, ignoring hostname"])
        self.assertEqual(host, CLIENT_HOST)
        self.assertEqual(dns.names(), [(PTR_NAME, PTR)])
        # The server goes on serving.
        notices, _, host, _ = self.session(daemon, "127.0.0.1")
        self.assertEqual(host, SERVER_NAME)

    def test_a_name_that_leads_to_another_address_is_not_used(self):
        self.dns(zone=good_zone(address="::2"))
        daemon = self.start_daemon(ini=INI.format(dns=1, ident=0) + "SecretNotices=0\n")
        # A watcher of the mismatch notices (from 127.0.0.1: no query).
        watcher = self.connect(daemon, "127.0.0.1")
        watcher.register("watcher")
        watcher.send("MODE watcher +s 2048")
        notices, _, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Looking up your hostname",
                                   "Your forward and reverse DNS do not match, ignoring hostname"])
        self.assertEqual(host, CLIENT_HOST)
        line = watcher.readline()
        while "IP# Mismatch" not in line:
            line = watcher.readline()
        self.assertTrue(line.endswith(" :*** Notice -- IP# Mismatch: 0::1 != client.example.org[0::2]"), line)

    def test_hostile_ptr_names_never_become_hosts(self):
        for name in (b"evil host.example.org", b"evil:host.example.org", b"evil\x01host.example.org",
                     b"evil\rhost.example.org", b"evil\0host.example.org", b"evil@host.example.org",
                     b"x" * 40 + b"." + b"y" * 30):
            with self.subTest(name):
                dns, notices, host, _ = self.fresh_session(
                    zone={(PTR_NAME, PTR): [(PTR, wire_name(name))],
                          (name.decode("latin-1").lower(), AAAA): [(AAAA, address_data(CLIENT))]})
                self.assertEqual(notices, ["Looking up your hostname", "Invalid hostname"])
                self.assertEqual(host, CLIENT_HOST)
                self.assertEqual(dns.names(), [(PTR_NAME, PTR)])

    def test_a_local_client_takes_the_server_name_without_a_query(self):
        dns = self.dns(zone=good_zone())
        notices, _, host, _ = self.session(self.daemon(), "127.0.0.1")
        self.assertEqual(notices, [])
        self.assertEqual(host, SERVER_NAME)
        self.assertEqual(dns.queries, [])


class Ident(LookupTestCase):

    def test_a_userid_answer_names_the_user(self):
        ident = self.ident(userid_reply("alice"))
        daemon = self.daemon(dns=0, ident=1)
        client = self.connect(daemon, CLIENT)
        client.send("NICK joe", "USER tester 0 * :Real Name")
        client.expect("NOTICE AUTH :*** Checking Ident")
        client.expect("NOTICE AUTH :*** Got ident response")
        # The client's port first, then the server's.
        self.assertEqual(ident.requests, ["%d , %d" % (client.sock.getsockname()[1], daemon.port)])
        client.close()

        notices, user, host, _ = self.session(daemon)
        self.assertEqual(notices, ["Checking Ident", "Got ident response"])
        self.assertEqual((user, host), ("alice", CLIENT_HOST))

    def test_the_user_id_is_cut_and_cleaned(self):
        self.ident(userid_reply(" al!ice\x01with_a_long_name "))
        notices, user, _, _ = self.session(self.daemon(dns=0, ident=1))
        self.assertEqual(notices, ["Checking Ident", "Got ident response"])
        self.assertEqual(user, "alicewith_")

    def test_unusable_answers_leave_the_user_name_unverified(self):
        answers = {
            "ERROR": lambda r: (r + " : ERROR : NO-USER\r\n").encode(),
            "another port pair": lambda r: b"1 , 2 : USERID : UNIX : alice\r\n",
            "five fields": lambda r: (r + " : USERID : UNIX : ali:ce\r\n").encode(),
            "no line end in 1001 bytes": lambda r: (r + " : USERID : UNIX : ").encode() + b"a" * 1001,
            "closed without an answer": lambda r: None,
        }
        ident = self.ident(lambda r: None)
        daemon = self.daemon(dns=0, ident=1)
        for what, script in answers.items():
            with self.subTest(what):
                ident.script = script
                notices, user, _, took = self.session(daemon)
                self.assertEqual(notices, ["Checking Ident", "No ident response"])
                self.assertEqual(user, "~tester")
                self.assertLess(took, TIMEOUT)

    def test_no_ident_server_at_all(self):
        notices, user, _, took = self.session(self.daemon(dns=0, ident=1))
        self.assertEqual(notices, ["Checking Ident", "No ident response"])
        self.assertEqual(user, "~tester")
        self.assertLess(took, TIMEOUT)

    def test_a_silent_ident_server_is_given_up_after_the_lookup_timeout(self):
        self.ident(lambda r: "hang")
        notices, user, _, took = self.session(self.daemon(dns=0, ident=1))
        self.assertEqual(notices, ["Checking Ident", "No ident response"])
        self.assertEqual(user, "~tester")
        self.assertGreaterEqual(took, TIMEOUT)
        self.assertLess(took, TIMEOUT + 5)


class Both(LookupTestCase):

    def test_registration_waits_for_both_lookups(self):
        zone = good_zone()
        self.dns(script=lambda q: [0.5, (zone_reply(q, zone), "server")])
        self.ident(userid_reply("alice"))
        notices, user, host, took = self.session(self.daemon(dns=1, ident=1))
        self.assertEqual(notices[:2], ["Looking up your hostname", "Checking Ident"])
        self.assertEqual(sorted(notices[2:]), ["Found your hostname", "Got ident response"])
        self.assertEqual((user, host), ("alice", "client.example.org"))
        self.assertGreaterEqual(took, 1.0)  # two slow answers, one after the other

    def test_a_client_that_leaves_mid_lookup_cancels_both(self):
        zone = good_zone()
        dns = self.dns(script=lambda q: [0.8, (zone_reply(q, zone), "server")])
        ident = self.ident(lambda r: "hang")
        daemon = self.daemon(dns=1, ident=1)
        leaver = self.connect(daemon, CLIENT)
        leaver.expect("NOTICE AUTH :*** Looking up your hostname")
        leaver.expect("NOTICE AUTH :*** Checking Ident")
        leaver.close()
        time.sleep(1.5)  # the answer comes for a lookup that is gone
        self.assertEqual(len(dns.queries), 1)
        # The server goes on; the next client from the address is asked afresh.
        ident.script = userid_reply("alice")
        notices, user, host, _ = self.session(daemon)
        self.assertEqual(sorted(notices[2:]), ["Found your hostname", "Got ident response"])
        self.assertEqual((user, host), ("alice", "client.example.org"))
