"""Networks of daemons and a scripted P10 peer for protocol tests.

Network starts N daemons, each in its own directory with its own port,
server name, numeric and C:/H: lines, linked along the pairs given (the
first of a pair dials the second by auto-connect), and waits until every
daemon counts every server and every burst has gone through:

    net = Network(self, ["a.test.example", "b.test.example"], [(0, 1)])
    alice = net.client(0, "alice")          # registered on a.test.example
    bob = net.client(1, "bob")
    net.sync()                              # everything sent so far has arrived

Links may also come later: Network(self, names, []) starts unlinked daemons
(state made on each side stays apart), and net.link(0, 1) links them by a
rehash. net.stop(i) ends a daemon as if its process died, and
net.wait_linked(servers=...) waits for the rest. The fixture's own clients
("sync0", "sync1", ...) count in LUSERS.

ScriptedPeer is one TCP connection to a daemon that speaks P10 by script:
it sends PASS, SERVER, its burst and END_OF_BURST, and reads what the daemon
sends back. It serves refusal tests, burst merges and scripted services:

    daemon = self.start_daemon(peer_conf(), PEER_INI)
    peer = ScriptedPeer(self, daemon)
    burst = peer.link(["AB N carol 1 %d c h AAAAAA ABAAA :Carol" % now])
    peer.send("ABAAA P #chan :hello")

Every daemon and connection is stopped or closed at the test's end (the
clean-ups of the DaemonTestCase given). Numerics: daemon i of a Network gets
numeric i + 1 (base64 "AB", "AC", ...); a ScriptedPeer defaults to 20
("AU"), which no Network daemon uses. Standard library only.
"""

import signal
import time

from harness import DEFAULT_INI, Client, Daemon, bound, wait_until

LINK_PASSWORD = "linkpass"
PEER_NAME = "peer.test.example"
PEER_NUMERIC = 20

# Server notices reach registered clients that are no operators (mode s
# with a notice mask): the tests read the link notices that way.
NETWORK_INI = DEFAULT_INI + "SecretNotices=0\n"
PEER_INI = NETWORK_INI

BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789[]"

# Notice-mask bits (MODE nick +s <mask>).
SNO_GENERAL = 0x1
SNO_UNAUTH = 0x20
SNO_NETWORK = 0x400


def base64(value, length):
    """value in P10 base64, exactly length characters."""
    out = ""
    for _ in range(length):
        out = BASE64[value & 63] + out
        value >>= 6
    return out


def ipv4_base64(address="127.0.0.1"):
    """The address field of an N line for an IPv4 address."""
    a, b, c, d = (int(x) for x in address.split("."))
    return base64((a << 24) | (b << 16) | (c << 8) | d, 6)


def server_conf(name, numeric, description="Network test server"):
    """The M:, P:, Y: and I: lines of one daemon ({port} is filled in by the
    Daemon). Class 1 holds clients, class 2 server links with a connect
    period of one second, so auto-connect tries on every fourth tick."""
    return (
        "M:%s::%s::%d\n" % (name, description, numeric) +
        "P::127.0.0.1::{port}\n"
        "Y:1:90:0:500:4000000\n"
        "Y:2:90:1:0:4000000\n"
        "I:*@*:50:*@*::1\n"
    )


def link_lines(peer_name, port=0, password=LINK_PASSWORD, kind="C", hub_mask="*"):
    """A C: (or N:) line for a peer on 127.0.0.1 and an H: line that lets
    it introduce servers matching hub_mask (None: no H: line). A port other
    than 0 makes this daemon dial the peer by auto-connect."""
    lines = "%s:127.0.0.1:%s:%s:%s:2\n" % (kind, password, peer_name, port or "")
    if hub_mask is not None:
        lines += "H:%s::%s\n" % (hub_mask, peer_name)
    return lines


def peer_conf(name="irc.test.example", numeric=1, peer_name=PEER_NAME, password=LINK_PASSWORD, kind="C",
              hub_mask="*", extra=""):
    """The configuration of a daemon that a ScriptedPeer may link to."""
    return server_conf(name, numeric) + link_lines(peer_name, 0, password, kind, hub_mask) + extra


def registered(testcase, daemon, nick, notices=0, user="tester", source=None):
    """A client registered on daemon as nick (user name user), connected
    from source (see Client); with notices, it also holds mode s with that
    notice mask. Closed at the test's end."""
    client = Client("127.0.0.1", daemon.port, source=source)
    testcase.addCleanup(client.close)
    client.register(nick, user=user)
    # The rest of the welcome: up to the end of the message of the day.
    wait_reply(client, lambda l: l.split(" ")[1:2] in (["376"], ["422"]))
    if notices:
        client.send("MODE %s +s %d" % (nick, notices))
        wait_reply(client, lambda l: " MODE " in l or " 008 " in l)
    return client


def wait_reply(client, predicate, timeout=5):
    """Every line up to and including the first for which predicate holds
    (timeout is a bound, as the harness's are)."""
    deadline = time.monotonic() + bound(timeout)
    lines = []
    while True:
        line = client.read_within(max(0.1, deadline - time.monotonic()))
        if line is None:
            raise AssertionError("closed while waiting; got %r" % lines)
        lines.append(line)
        if predicate(line):
            return lines


def lusers(client, nick):
    """The LUSERS replies as a dict numeric -> text after the nick."""
    client.send("LUSERS")
    replies = {}
    for line in wait_reply(client, lambda l: l.split(" ")[1:2] == ["255"]):
        words = line.split(" ", 3)
        if len(words) == 4 and words[2] == nick:
            replies[words[1]] = words[3]
    return replies


class Network:
    """N linked daemons. names[i] is daemon i's server name; links are pairs
    (i, j): daemon i dials daemon j. extra_conf[i] (optional) is appended to
    daemon i's ircd.conf; ini is every vircd.ini, or a list of one for each
    daemon."""

    LINK_TIMEOUT = 20

    def __init__(self, testcase, names, links, ini=NETWORK_INI, extra_conf=None, start=True):
        self.testcase = testcase
        self.names = list(names)
        self.links = list(links)
        self.daemons = []
        self.inis = list(ini) if isinstance(ini, (list, tuple)) else [ini] * len(names)
        for own_ini in self.inis:
            daemon = Daemon(conf="", ini=own_ini)
            testcase.addCleanup(daemon.cleanup)
            self.daemons.append(daemon)
        self.extra_conf = extra_conf or [""] * len(names)
        self.watchers = []
        for i in range(len(names)):
            self.write_conf(i)
        if start:
            self.start()

    def conf(self, i):
        """The ircd.conf text of daemon i."""
        text = server_conf(self.names[i], i + 1)
        for a, b in self.links:
            if a == i:
                text += link_lines(self.names[b], self.daemons[b].port)
            elif b == i:
                text += link_lines(self.names[a])
        return text + self.extra_conf[i]

    def write_conf(self, i):
        self.daemons[i].write_files(self.conf(i), self.inis[i])

    def start(self):
        """Starts every daemon (listeners first, then the dialling sides'
        auto-connects find them up) and waits until the daemons of each
        group that the links join are linked."""
        for daemon in self.daemons:
            daemon.start()
        for group in self.components(range(len(self.daemons))):
            self.wait_linked(servers=group)

    def client(self, i, nick, notices=0, user="tester", source=None):
        """A client registered on daemon i (see registered())."""
        return registered(self.testcase, self.daemons[i], nick, notices, user, source)

    def link(self, i, j, wait=True):
        """Adds the link i -> j to running daemons (both rehash on SIGHUP)
        and, with wait, waits until the network is whole."""
        self.links.append((i, j))
        for k in (i, j):
            self.write_conf(k)
            self.daemons[k].signal(signal.SIGHUP)
        if wait:
            self.wait_linked(servers=next(g for g in self.components(range(len(self.daemons))) if i in g))

    def stop(self, i):
        """Stops daemon i (its links break as if its process died)."""
        self.daemons[i].stop()

    def server_count(self, i):
        """How many servers daemon i counts (LUSERS 251), through its watcher."""
        watcher = self.watcher(i)
        text = lusers(watcher, self.watcher_nick(i)).get("251", "")
        words = text.split(" ")
        return int(words[-2]) if len(words) >= 2 and words[-2].isdigit() else 0

    def watcher_nick(self, i):
        return "sync%d" % i

    def watcher(self, i):
        """Daemon i's watcher: a client of the fixture that LUSERS and sync()
        use (one per daemon, counted by LUSERS like any user)."""
        while len(self.watchers) <= i:
            self.watchers.append(None)
        if self.watchers[i] is None:
            self.watchers[i] = self.client(i, self.watcher_nick(i))
        return self.watchers[i]

    def components(self, indexes):
        """The daemons of indexes grouped by the links among them."""
        groups = [{i} for i in indexes]
        for a, b in self.links:
            ga = next((g for g in groups if a in g), None)
            gb = next((g for g in groups if b in g), None)
            if ga is not None and gb is not None and ga is not gb:
                ga |= gb
                groups.remove(gb)
        return [sorted(g) for g in groups]

    def wait_linked(self, timeout=LINK_TIMEOUT, servers=None):
        """Waits until every daemon (of servers, by index) counts all of
        them as servers and knows all their users, then sync()."""
        group = list(range(len(self.daemons))) if servers is None else list(servers)
        for i in group:
            if not wait_until(lambda: self.server_count(i) == len(group), timeout, interval=0.3):
                raise AssertionError("%s counts %d of %d servers; log:\n%s" % (
                    self.names[i], self.server_count(i), len(group), self.daemons[i].log()))
        # A server is counted from its SERVER line on; its users follow in
        # the burst. sync() needs every watcher known everywhere.
        if not wait_until(lambda: self.users_known(group), timeout, interval=0.3):
            raise AssertionError("the bursts did not go through")
        self.sync(group)

    def users_known(self, indexes):
        """Every daemon of indexes counts as many users on the network
        (LUSERS 251) as all of them have local clients (255) together."""
        total, local = set(), 0
        for i in indexes:
            replies = lusers(self.watcher(i), self.watcher_nick(i))
            words = replies.get("251", "").split(" ")
            total.add(int(words[2]) + int(words[5]) if len(words) > 5 else -1)
            local += int(replies.get("255", ":I have 0").split(" ")[2])
        return total == {local}

    def sync(self, servers=None, timeout=20):
        """Every line any daemon sent before the call has been handled by
        every other (of the servers given, by index): each watcher sends
        every other one a message along the links and waits for all that
        were sent to it. A message refused with 401 (a watcher not yet known
        on the far side, early in a burst) is sent again; a paced watcher's
        messages may take a while."""
        indexes = list(range(len(self.daemons))) if servers is None else list(servers)
        token = "sync-%d" % time.monotonic_ns()

        def send(i, j):
            self.watcher(i).send("PRIVMSG %s :%s %d" % (self.watcher_nick(j), token, i))

        for i in indexes:
            for j in indexes:
                if i != j:
                    send(i, j)
        expected = {j: {"%s %d" % (token, i) for i in indexes if i != j} for j in indexes}
        deadline = time.monotonic() + bound(timeout)
        while any(expected.values()):
            if time.monotonic() > deadline:
                raise AssertionError("the watchers of %s do not reach each other" %
                                     ", ".join(self.names[i] for i in indexes))
            for i in indexes:
                try:
                    line = self.watcher(i).read_within(0.05)
                except AssertionError:
                    continue
                if line is None:
                    raise AssertionError("watcher of %s closed" % self.names[i])
                words = line.split(" ")
                if words[1:2] == ["401"] and len(words) > 3:
                    missing = [j for j in indexes if self.watcher_nick(j) == words[3]]
                    if missing:
                        send(i, missing[0])
                    continue
                expected[i].discard(line.split(" :", 1)[-1])


class ScriptedPeer:
    """A P10 server played by the test on one connection to daemon. Lines go
    out with LF; readline() returns the daemon's lines without line ends."""

    def __init__(self, testcase, daemon, name=PEER_NAME, numeric=PEER_NUMERIC, password=LINK_PASSWORD,
                 description="Scripted peer", flags="+h", mask="]]]"):
        self.daemon = daemon
        self.name = name
        self.numeric = base64(numeric, 2)
        self.password = password
        self.description = description
        self.flags = flags
        self.mask = mask
        self.conn = Client("127.0.0.1", daemon.port)
        testcase.addCleanup(self.conn.close)
        self.next_client = 0

    # ---- lines ----------------------------------------------------------

    def send(self, *lines):
        self.conn.send_raw(b"".join(l.encode("latin-1") + b"\n" for l in lines))

    def readline(self, timeout=5):
        return self.conn.readline(timeout)

    def read_until(self, predicate, timeout=5):
        """Every line up to and including the first for which predicate holds."""
        return wait_reply(self.conn, predicate, timeout)

    def read_until_token(self, token, timeout=5):
        """Lines up to and including the first whose command word is token."""
        return self.read_until(lambda l: l.split(" ")[1:2] == [token], timeout)

    def lines_until_closed(self, timeout=5):
        return self.conn.lines_until_closed(timeout)

    def expect_silence(self, seconds):
        self.conn.expect_silence(seconds)

    # ---- handshake ------------------------------------------------------

    def server_line(self, hops="1", start=None, linkts=None, protocol="J10", numeric_field=None,
                    flags=None, name=None):
        """The SERVER line of the handshake (fields replaceable for refusals;
        flags "" leaves the flags word out)."""
        now = int(time.time())
        words = ["SERVER", name or self.name, str(hops), str(now if start is None else start),
                 str(now if linkts is None else linkts), protocol,
                 numeric_field if numeric_field is not None else self.numeric + self.mask]
        flags = self.flags if flags is None else flags
        if flags:
            words.append(flags)
        return " ".join(words) + " :" + self.description

    def handshake(self, server_line=None, password=None):
        """Sends PASS and SERVER only."""
        self.send("PASS :" + (self.password if password is None else password),
                  server_line or self.server_line())

    def link(self, burst=(), end_burst=True, server_line=None, one_write=True):
        """Handshake, burst and (with end_burst) END_OF_BURST, all in one
        write by default; returns the daemon's lines from its PASS up to and
        including its END_OF_BURST."""
        lines = ["PASS :" + self.password, server_line or self.server_line()] + list(burst)
        if end_burst:
            lines.append(self.numeric + " EB")
        if one_write:
            self.send(*lines)
        else:
            for line in lines:
                self.send(line)
        return self.read_until(lambda l: l.split(" ")[1:2] == ["EB"])

    # ---- users ----------------------------------------------------------

    def user_numeric(self, index=None):
        """The five-character numeric of client index (default: the next)."""
        if index is None:
            index = self.next_client
            self.next_client += 1
        return self.numeric + base64(index, 3)

    def nick_line(self, nick, numeric=None, ts=None, user="peeruser", host="peer.host", modes="",
                  address="127.0.0.1", realname="Scripted user", hops=1):
        """An N line introducing a client behind this peer."""
        numeric = numeric or self.user_numeric()
        ts = int(time.time()) if ts is None else ts
        words = [self.numeric, "N", nick, str(hops), str(ts), user, host]
        if modes:
            words.append(modes)
        words += [ipv4_base64(address), numeric]
        return " ".join(words) + " :" + realname
