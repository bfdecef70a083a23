"""A scriptable name server and ident server for the lookup tests.

Both listen on the well-known ports (53 and 113), so the tests that use
them run inside a private network namespace (private_loopback), where
those ports on the loopback addresses belong to the test. Each server runs
in a thread of its own and is stopped by close().

FakeDNS answers every query with what its script returns: a list of
(datagram, sender) pairs and pauses (seconds), sender being "server" (its own socket), "port"
(the same address, another port) or "address" (127.0.0.2, port 53). The
default script answers from a zone: {(name, type): [records]}.
"""

import ctypes
import fcntl
import os
import socket
import struct
import threading
import time

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

A, CNAME, PTR, AAAA = 1, 5, 12, 28


def private_loopback():
    """Moves this process into a network namespace of its own with the
    loopback up. Returns None, or the reason it is not possible."""
    if os.geteuid() != 0:
        return "needs root for a private network namespace"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return "unshare: " + os.strerror(ctypes.get_errno())
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req)[:18])[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))
    return None


def reverse_name(address):
    """The PTR name of an address text."""
    packed = socket.inet_pton(socket.AF_INET6, address) if ":" in address else None
    if packed is None:
        return ".".join(reversed(address.split("."))) + ".in-addr.arpa"
    nibbles = []
    for byte in reversed(packed):
        nibbles += ["%x" % (byte & 15), "%x" % (byte >> 4)]
    return ".".join(nibbles) + ".ip6.arpa"


def wire_name(name):
    """A name (text or bytes; labels may hold any byte but ".") as labels."""
    if isinstance(name, str):
        name = name.encode("latin-1")
    out = b""
    for label in name.split(b"."):
        if label:
            out += bytes([len(label)]) + label
    return out + b"\0"


def record(owner, rtype, data, rclass=1):
    """One resource record; owner is a name (text) or already in wire form (bytes)."""
    owner_wire = owner if isinstance(owner, bytes) else wire_name(owner)
    return owner_wire + struct.pack(">HHIH", rtype, rclass, 300, len(data)) + data


def address_data(text):
    if ":" in text:
        return socket.inet_pton(socket.AF_INET6, text)
    return socket.inet_pton(socket.AF_INET, text)


class Query:
    def __init__(self, data):
        self.data = data
        self.id = data[0:2]
        pos, labels = 12, []
        while pos < len(data) and data[pos]:
            labels.append(data[pos + 1:pos + 1 + data[pos]])
            pos += 1 + data[pos]
        self.name = b".".join(labels).decode("latin-1").lower()
        self.question = data[12:pos + 5]
        self.type = struct.unpack(">H", data[pos + 1:pos + 3])[0]


def message(query, answers=(), additional=(), flags=0x8180, answer_count=None, query_id=None):
    """A reply to query with the question copied and the records given."""
    count = len(answers) if answer_count is None else answer_count
    header = (query_id if query_id is not None else query.id) + struct.pack(
        ">HHHHH", flags, 1, count, 0, len(additional))
    return header + query.question + b"".join(answers) + b"".join(additional)


def zone_reply(query, zone):
    """The records zone holds for the query's name and type."""
    found = zone.get((query.name, query.type), [])
    return message(query, [record(query.name, rtype, data) for rtype, data in found])


class FakeDNS:
    """A name server on 127.0.0.1 port 53."""

    def __init__(self, script=None, zone=None):
        self.zone = zone or {}
        self.script = script or (lambda q: [(zone_reply(q, self.zone), "server")])
        self.queries = []
        self.sockets = {}
        for kind, address in (("server", ("127.0.0.1", 53)), ("port", ("127.0.0.1", 0)),
                              ("address", ("127.0.0.2", 53))):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(address)
            self.sockets[kind] = s
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        main = self.sockets["server"]
        main.settimeout(0.05)
        while not self.stopped.is_set():
            try:
                data, peer = main.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            query = Query(data)
            self.queries.append(query)
            for item in self.script(query):
                if isinstance(item, (int, float)):
                    time.sleep(item)  # a pause between datagrams
                    continue
                datagram, sender = item
                self.sockets[sender].sendto(datagram, peer)

    def names(self):
        return [(q.name, q.type) for q in self.queries]

    def close(self):
        self.stopped.set()
        self.thread.join(2)
        for s in self.sockets.values():
            s.close()


class FakeIdent:
    """An ident server on [::1] port 113; script(request line) returns the
    bytes to answer, or None to close without an answer, or "hang" to keep
    the connection open and silent."""

    def __init__(self, script):
        self.script = script
        self.requests = []
        self.listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("::1", 113))
        self.listener.listen(8)
        self.listener.settimeout(0.05)
        self.stopped = threading.Event()
        self.open = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(3)
            try:
                line = b""
                while not line.endswith(b"\n"):
                    chunk = conn.recv(256)
                    if not chunk:
                        break
                    line += chunk
                request = line.decode("latin-1").strip()
                self.requests.append(request)
                answer = self.script(request)
                if answer == "hang":
                    self.open.append(conn)
                    continue
                if answer is not None:
                    conn.sendall(answer)
            except OSError:
                pass
            conn.close()

    def close(self):
        self.stopped.set()
        self.thread.join(2)
        self.listener.close()
        for conn in self.open:
            conn.close()


def userid_reply(name, os_name="UNIX"):
    """An ident script that names every asker."""
    def answer(request):
        return ("%s : USERID : %s : %s\r\n" % (request, os_name, name)).encode("latin-1")
    return answer
