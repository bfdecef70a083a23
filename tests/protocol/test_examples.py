"""The example configurations of examples/ run as they are: each is started
with its own files, only the ports of its P: and C: lines moved to free
loopback ports, and a client registers; the two servers of the network
example link and messages cross between them. So the examples stay true."""

import os
import shutil
import unittest

from harness import DaemonTestCase, wait_until
from network import lusers, registered, wait_reply

EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
# The placeholder password of the examples' operators.
OPER_PASSWORD = "change-this-password"
HUB, LEAF = ("network", "hub"), ("network", "leaf")


def read_example(*parts):
    """The text of an example file; None when there is none."""
    path = os.path.join(EXAMPLES, *parts)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def move_ports(conf, ports):
    """conf with the port field of every P: and C: line replaced by
    ports[old port]; a port the map does not hold fails the test, so an
    example that gains a port is noticed here."""
    lines = []
    for line in conf.split("\n"):
        if line[:2] in ("P:", "C:"):
            if '"' in line:
                raise AssertionError("quoted fields are not moved: %r" % line)
            fields = line.split(":")
            port = int(fields[4])
            if port not in ports:
                raise AssertionError("no free port given for %d in %r" % (port, line))
            fields[4] = str(ports[port])
            line = ":".join(fields)
        lines.append(line)
    return "\n".join(lines)


def example_files(folder, ports, one_machine=True):
    """The example's ircd.conf, its ports moved (move_ports), and its
    vircd.ini; without one_machine, the ini's NoThrottle lines taken out,
    as for servers on two machines."""
    ini = read_example(*folder, "vircd.ini")
    if not one_machine:
        ini = "".join(line for line in ini.splitlines(True) if not line.startswith("NoThrottle="))
    return move_ports(read_example(*folder, "ircd.conf"), ports), ini


def ison(client, nicks):
    """The nicks of the ISON reply to nicks (separated by spaces)."""
    client.send("ISON " + nicks)
    return wait_reply(client, lambda l: l.split(" ")[1:2] == ["303"])[-1].split(":", 2)[2].split()


class ExampleTestCase(DaemonTestCase):

    def daemon(self, folder):
        """An unstarted daemon with the example's vircd.ini and other files
        (ircd.conf is written by start())."""
        daemon = self.start_daemon(None, read_example(*folder, "vircd.ini"), start=False)
        for name in os.listdir(os.path.join(EXAMPLES, *folder)):
            if name not in ("ircd.conf", "vircd.ini"):
                shutil.copy(os.path.join(EXAMPLES, *folder, name), daemon.path(name))
        return daemon

    def start(self, daemon, folder, ports, one_machine=True, edit=lambda conf: conf):
        """Starts daemon on the example's files (see example_files); edit
        changes its ircd.conf."""
        conf, ini = example_files(folder, ports, one_machine)
        daemon.write_files(edit(conf), ini)
        daemon.start()

    def network(self, one_machine=True, leaf_conf=lambda conf: conf):
        """The hub and the leaf of the network example, started; leaf_conf
        edits the leaf's ircd.conf. Returns (hub, leaf, ports)."""
        hub, leaf = self.daemon(HUB), self.daemon(LEAF)
        ports = {6667: hub.port, 4400: hub.port2, 6668: leaf.port}
        self.start(hub, HUB, ports, one_machine)
        self.start(leaf, LEAF, ports, one_machine, leaf_conf)
        return hub, leaf, ports

    def oper(self, client):
        client.send("OPER admin " + OPER_PASSWORD)
        wait_reply(client, lambda l: l.split(" ")[1:2] == ["381"])


class SingleServer(ExampleTestCase):

    def test_a_client_registers_and_an_operator_logs_in(self):
        folder = ("single",)
        daemon = self.daemon(folder)
        self.start(daemon, folder, {6667: daemon.port})
        client = registered(self, daemon, "alice")
        client.send("MOTD")
        motd = wait_reply(client, lambda l: l.split(" ")[1:2] == ["376"])
        self.assertIn("Be nice.", " ".join(motd))
        self.oper(client)
        client.send("ADMIN")
        admin = wait_reply(client, lambda l: l.split(" ")[1:2] == ["259"])
        self.assertTrue(admin[-1].endswith(":Admin <admin@example.net>"), admin)


class TwoServerNetwork(ExampleTestCase):

    TIME_LIMIT = 120  # the leaf dials 32 seconds after its start

    def test_the_servers_link_and_messages_cross(self):
        hub, leaf, _ = self.network()

        alice = registered(self, hub, "alice")
        linked = wait_until(lambda: lusers(alice, "alice").get("251", "").endswith(" on 2 servers"),
                            60, interval=1)
        self.assertTrue(linked, "no link; hub log:\n%s\nleaf log:\n%s" % (hub.log(), leaf.log()))

        bob = registered(self, leaf, "bob")
        self.assertTrue(wait_until(lambda: ison(alice, "bob") == ["bob"], 10, interval=0.3))
        alice.send("PRIVMSG bob :hello from the hub")
        wait_reply(bob, lambda l: l.startswith(":alice!") and l.endswith(" PRIVMSG bob :hello from the hub"))

        for client in (alice, bob):
            client.send("JOIN #example")
            wait_reply(client, lambda l: l.split(" ")[1:2] == ["366"])
        self.assertTrue(wait_until(lambda: self.in_channel(alice, "bob"), 10, interval=0.3))
        bob.send("PRIVMSG #example :hello from the leaf")
        wait_reply(alice, lambda l: l.startswith(":bob!") and l.endswith(" PRIVMSG #example :hello from the leaf"))

        self.oper(alice)
        self.oper(bob)

        # Each server shows the message of the day of its own directory.
        for client, name in ((alice, "hub.example.net"), (bob, "leaf.example.net")):
            client.send("MOTD")
            motd = wait_reply(client, lambda l: l.split(" ")[1:2] in (["376"], ["422"]))
            self.assertIn("Welcome to %s," % name, " ".join(motd))

    @staticmethod
    def in_channel(client, nick):
        client.send("NAMES #example")
        names = wait_reply(client, lambda l: l.split(" ")[1:2] == ["366"])
        return any(nick in l.split(":")[-1].replace("@", "").split(" ") for l in names if " 353 " in l)


if __name__ == "__main__":
    unittest.main()
