#!/usr/bin/env python3
"""Runs the load benchmark against vircd and its peers (ngircd, ircd-hybrid
and InspIRCd, each when it can be had) in one run; prints each scenario's
figures, the best peer's and vircd's ratio to it.

Each scenario runs on a freshly started server in its own temporary
directory on a free loopback port, so one scenario's leftovers (held
memory, clients still leaving) do not colour the next; within a scenario the
servers take turns, so a busy moment of the machine weighs on all alike.
vircd gets no connection throttle, an access line without a per-address
limit and a class with large limits; each peer gets the same through its own
settings, flood control off so it delivers every line, and no host-name or
ident lookups.

  bench/compare.py                  full run (a peer that is not installed is
                                    left out, with the way to get it)
  bench/compare.py --install-peers  full run, as root, missing peers installed
                                    with apt-get first
  bench/compare.py --peers hybrid   vircd beside some of the peers only
  bench/compare.py --smoke          a few seconds, vircd only: keeps the tools working
  bench/compare.py -- --duration 60 options after -- go to the load generator

Every process started here is stopped on the way out, on errors and on
Ctrl-C too, and the whole run is bounded by --time-limit.
"""

import argparse
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "protocol"))
import harness  # noqa: E402  (starts vircd in a temporary directory; makes us the subreaper)

SCENARIOS = ["burst", "inflight", "channel", "channels", "pairs", "idle", "scale", "who"]

# Tiny sizes: every code path of the generator, a second or two each.
SMOKE_OPTIONS = [
    "--burst", "20", "--registrations", "40", "--inflight", "4",
    "--members", "12", "--channels", "3", "--channel-size", "4",
    "--pairs", "6", "--idle", "20", "--scale", "4,10", "--who", "20",
    "--duration", "1", "--rate", "2", "--drain", "5", "--limit", "20",
    "--sources", "4", "--ramp", "10",
]

# Figures compared between the servers, in the order printed.
FIGURES = [
    "registered", "refused", "dropped", "unregistered", "reg_time_s", "reg_per_s",
    "lines_per_s", "p50_ms", "p99_ms", "lost", "disconnected",
    "cpu_s", "us_per_reg", "us_per_line", "us_per_who", "rss_kb", "bytes_per_client",
]


class Failure(Exception):
    pass


class Terminated(BaseException):
    """SIGTERM, taken like Ctrl-C: unwinds through every clean-up."""


def listening(port):
    return port in harness.listening_ports()


class Vircd:
    """vircd started by the protocol-test harness in its own temporary directory."""

    name = "vircd"
    CONF = ("M:bench.vircd.example::vircd benchmark::1\n"
            "P::127.0.0.1::{port}\n"
            "Y:1:300:0:0:2000000\n"   # class: no link limit, 2 MB send queue
            "I:*@*::*@*::1\n")        # no per-address limit
    INI = "DNSlookup=0\nIdent=0\nNoThrottle=1\nMaxClients=16384\n"

    def __init__(self, binary):
        harness.VIRCD = binary
        self.daemon = None
        self.pid = self.port = None

    def start(self):
        self.daemon = harness.Daemon(self.CONF, self.INI)
        self.port = self.daemon.port
        try:
            self.pid = self.daemon.start()
        except AssertionError as error:
            self.stop()
            raise Failure(str(error)[-2000:])

    def stop(self):
        if self.daemon:
            self.daemon.cleanup()
            self.daemon = None


NOBODY = 65534  # the peers that refuse to run as root run as this user and group


class Peer:
    """A peer server in the foreground, our child, with its configuration in a
    temporary directory. A subclass writes the files (config) and names the
    command line (command)."""

    name = "peer"
    as_nobody = False  # the server refuses to run as root

    def __init__(self, binary):
        self.binary = binary
        self.root = self.pid = self.port = self.process = None

    def start(self):
        self.root = tempfile.mkdtemp(prefix=self.name + "-bench-")
        if self.as_nobody and os.geteuid() == 0:
            os.chown(self.root, NOBODY, NOBODY)
        self.port = harness.free_port()
        try:
            self.launch()
        except Failure:
            self.stop()
            raise

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        if self.as_nobody and os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)
        return path

    def config(self):
        """Writes the configuration into self.root."""
        raise NotImplementedError

    def command(self):
        raise NotImplementedError

    def preexec(self):
        """Runs in the child before the server starts."""
        if self.as_nobody and os.geteuid() == 0:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

    def launch(self):
        self.config()
        log = os.path.join(self.root, "stdout.txt")
        with open(log, "wb") as out:
            process = subprocess.Popen(self.command(), cwd=self.root, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=out, start_new_session=True, preexec_fn=self.preexec)
        self.pid = process.pid
        self.process = process
        harness.wait_until(lambda: listening(self.port) or process.poll() is not None, 10)
        if process.poll() is not None or not listening(self.port):
            with open(log, errors="replace") as f:
                raise Failure("%s did not come up: %s" % (self.name, f.read().strip()[-2000:]))

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


class Ngircd(Peer):
    """ngircd: no connection limits, no lookups, the same anti-spoof PING as vircd."""

    name = "ngircd"

    def config(self):
        motd = self.write("motd", "benchmark\n")
        self.conf = self.write("ngircd.conf",
                               "[Global]\n"
                               "Name = bench.ngircd.example\n"
                               "Info = ngircd benchmark\n"
                               "Listen = 127.0.0.1\n"
                               "Ports = %d\n"
                               "MotdFile = %s\n"
                               "PidFile = %s\n"
                               "[Limits]\n"
                               "MaxConnections = 0\n"
                               "MaxConnectionsIP = 0\n"
                               "MaxJoins = 0\n"
                               "MaxNickLength = 9\n"
                               "PingTimeout = 300\n"
                               "PongTimeout = 60\n"
                               "[Options]\n"
                               "DNS = no\n"
                               "Ident = no\n"
                               "PAM = no\n"
                               "RequireAuthPing = yes\n"    # the same anti-spoof round trip as vircd
                               "ConnectIPv6 = no\n"
                               % (self.port, motd, os.path.join(self.root, "ngircd.pid")))

    def command(self):
        return [self.binary, "--nodaemon", "--config", self.conf]


class Hybrid(Peer):
    """ircd-hybrid: a class without connection or per-address limits, flood
    control off (can_flood), no ident and no throttle, the anti-spoof PING
    cookie as vircd. It has no switch for host-name lookups: it runs in a
    mount namespace of its own whose resolver is the NXDOMAIN responder of
    this script on a loopback address, so every lookup fails at once and no
    query leaves the machine. Unpacked outside the system (see find_hybrid),
    its tree is laid over /usr/lib in that namespace, where it looks for its
    modules."""

    name = "hybrid"
    as_nobody = True

    def __init__(self, binary, resolver):
        super().__init__(binary)
        self.resolver = resolver
        # The tree it was installed or unpacked into: / for the system's package.
        self.tree = os.path.dirname(os.path.dirname(os.path.dirname(binary)))

    def config(self):
        self.write("resolv.conf", "nameserver %s\n" % self.resolver.address)
        self.conf = self.write("ircd.conf", """
serverinfo {
    name = "bench.hybrid.example";
    sid = "0HY";
    description = "hybrid benchmark";
    hub = no;
    default_max_clients = 16384;
};
admin { name = "bench"; description = "bench"; email = "bench@bench.example"; };
class {
    name = "users";
    ping_time = 300 seconds;
    number_per_ip_local = 100000;
    number_per_ip_global = 100000;
    max_number = 100000;
    cidr_bitlen_ipv4 = 32;
    number_per_cidr = 100000;
    sendq = 2 megabytes;
    recvq = 8192 bytes;
};
listen { host = "127.0.0.1"; port = %(port)d; };
auth { user = "*@*"; class = "users"; flags = exceed_limit, can_flood, kline_exempt, xline_exempt, resv_exempt; };
general {
    disable_auth = yes;
    ping_cookie = yes;
    throttle_count = 100000;
    throttle_time = 0;
    anti_nick_flood = no;
    default_floodcount = 0;
    max_targets = 20;
    invisible_on_connect = no;
    warn_no_connect_block = no;
};
channel { max_channels = 25; default_join_flood_count = 0; };
log { use_logging = no; };
""" % {"port": self.port, "root": self.root})

    def command(self):
        files = [("-" + kind + "file", os.path.join(self.root, kind + ".db"))
                 for kind in ("kline", "dline", "xline", "resv")]
        setup = 'mount --bind "$0" /etc/resolv.conf'
        if self.tree != "/":
            setup += ' && mount -t overlay overlay -o lowerdir="$1"/usr/lib:/usr/lib /usr/lib'
        return (["unshare", "--mount", "--propagation", "private", "sh", "-c", setup + ' && shift && exec "$@"',
                 os.path.join(self.root, "resolv.conf"), self.tree, "setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", self.binary, "-foreground", "-configfile", self.conf,
                 "-logfile", os.path.join(self.root, "ircd.log"), "-pidfile", os.path.join(self.root, "ircd.pid")]
                + [item for pair in files for item in pair])

    def preexec(self):
        pass  # root until the namespace is set up; setpriv makes it nobody


class Inspircd(Peer):
    """InspIRCd: one connect class without limits, no host-name lookups or
    ident, no fake lag and a command rate no test reaches, so it delivers
    every line."""

    name = "inspircd"
    as_nobody = True

    def __init__(self, binary, resolver):
        super().__init__(binary)
        self.resolver = resolver

    def config(self):
        self.write("motd.txt", "benchmark\n")
        self.conf = self.write("inspircd.conf", """
<server name="bench.inspircd.example" description="inspircd benchmark" network="bench">
<admin name="bench" nick="bench" email="bench@bench.example">
<bind address="127.0.0.1" port="%(port)d" type="clients">
<connect name="main" allow="*" maxchans="25" timeout="60" pingfreq="300" hardsendq="2M" softsendq="2M"
         recvq="8K" threshold="1000000" commandrate="100000000" fakelag="no" localmax="100000"
         globalmax="100000" maxconnwarn="no" resolvehostnames="no" useident="no" limit="100000">
<files motd="%(root)s/motd.txt">
<dns server="%(resolver)s" timeout="5">
<pid file="%(root)s/inspircd.pid">
<options prefixquit="Quit: " syntaxhints="no" casemapping="ascii" defaultmodes="nt">
<performance netbuffersize="10240" somaxconn="4096" softlimit="16384" clonesonconnect="no"
             timeskipwarn="2s" quietbursts="yes">
<security maxtargets="20" hideulines="no" flatlinks="no">
<limits maxnick="30" maxchan="60">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="sparse" target="%(root)s/ircd.log">
""" % {"port": self.port, "root": self.root, "resolver": self.resolver.address})

    def command(self):
        return [self.binary, "--nofork", "--nopid", "--config", self.conf]


class Resolver:
    """Answers every DNS query on a loopback address with NXDOMAIN, from a
    thread, so that a peer that insists on host-name lookups gets its answer
    at once, as vircd and the others that look nothing up."""

    address = "127.83.0.1"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.5)
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done:
            try:
                query, sender = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self.nxdomain(query)
            if reply:
                try:
                    self.sock.sendto(reply, sender)
                except OSError:
                    pass

    @staticmethod
    def nxdomain(query):
        """The reply to query: its header and question, no records, name error."""
        if len(query) < 12 or query[2] & 0x80:
            return None
        end = 12
        while end < len(query) and query[end]:
            end += 1 + query[end]
        end += 5  # the root label, type and class
        if end > len(query):
            return None
        flags = bytes([0x80 | (query[2] & 0x79), 0x83])  # a response, recursion available, NXDOMAIN
        return query[:2] + flags + b"\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:end]

    def close(self):
        self.done = True
        self.thread.join(timeout=2)
        self.sock.close()


# The Debian package of each peer.
PACKAGES = {"ngircd": "ngircd", "hybrid": "ircd-hybrid", "inspircd": "inspircd"}


def find_peer(name, install):
    """The program of one peer, or None when it is not installed. With
    install (root, with apt-get at hand) a missing one is installed from its
    Debian package with apt-get first; nothing is installed otherwise."""
    if name == "hybrid":
        return find_hybrid(install)
    path = harness.find_or_install(name, PACKAGES[name]) if install else shutil.which(name)
    for candidate in (path, "/usr/sbin/" + name):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def how_to_get(name, tried):
    """What to do to have a missing peer; tried says apt-get was run for it."""
    package = PACKAGES[name]
    if tried:
        return "apt-get could not get %s" % package
    if name == "hybrid":
        return ("apt-get install %s (it conflicts with ngircd as a package), or run this as root with "
                "--install-peers, which unpacks it into %s" % (package, HYBRID_TREE))
    return "apt-get install %s, or run this as root with --install-peers" % package


HYBRID_TREE = "/var/cache/vircd-bench/ircd-hybrid"


def find_hybrid(install):
    """ircd-hybrid conflicts with ngircd as a package, so when it is not
    installed and install is set (root, with apt-get at hand) its package is
    fetched with apt-get and unpacked into a tree of its own (its libraries
    installed with apt-get)."""
    for path in ("/usr/sbin/ircd-hybrid", os.path.join(HYBRID_TREE, "usr", "sbin", "ircd-hybrid")):
        if os.access(path, os.X_OK):
            return path
    if not install:
        return None
    print("unpacking ircd-hybrid from its Debian package", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    quiet = dict(env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 timeout=600, check=False)
    work = tempfile.mkdtemp(prefix="hybrid-deb-")
    try:
        subprocess.run(["apt-get", "download", "ircd-hybrid"], cwd=work, **quiet)
        debs = [name for name in os.listdir(work) if name.endswith(".deb")]
        if not debs:
            return None
        depends = subprocess.run(["dpkg-deb", "-f", os.path.join(work, debs[0]), "Depends"],
                                 capture_output=True, text=True, check=False).stdout
        # "libc6 (>= 2.34), libltdl7 (>= 2.4.7), lsb-base | x": the first name of each.
        names = [part.split("|")[0].split("(")[0].strip() for part in depends.split(",")]
        subprocess.run(["apt-get", "install", "-y", "-q"] + [n for n in names if n], **quiet)
        os.makedirs(HYBRID_TREE, exist_ok=True)
        subprocess.run(["dpkg-deb", "-x", os.path.join(work, debs[0]), HYBRID_TREE], **quiet)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    path = os.path.join(HYBRID_TREE, "usr", "sbin", "ircd-hybrid")
    return path if os.access(path, os.X_OK) else None


def parse(line):
    fields = {}
    for item in line.split():
        key, _, value = item.partition("=")
        fields[key] = value
    return fields


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Run:
    """Runs the load generator per scenario against each server, within a time bound."""

    def __init__(self, args):
        self.args = args
        self.deadline = time.monotonic() + args.time_limit
        self.loadgen = None

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise Failure("time limit of %d s reached" % self.args.time_limit)
        return left

    def scenario(self, server, scenario):
        """Lines of one scenario on a fresh server, and what went wrong (None when nothing did);
        raises Failure when no scenario could run."""
        server.start()
        try:
            command = [self.args.loadgen, "--port", str(server.port), "--pid", str(server.pid),
                       "--scenarios", scenario] + self.args.options
            self.loadgen = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
            try:
                out, err = self.loadgen.communicate(timeout=self.remaining())
            except subprocess.TimeoutExpired:
                raise Failure("%s on %s: time limit reached" % (scenario, server.name))
            status = self.loadgen.returncode
            self.loadgen = None
            lines = [l for l in out.splitlines() if l.startswith("scenario=")]
            gone = not harness.process_alive(server.pid)
        finally:
            self.kill_loadgen()
            server.stop()
        for line in lines:
            print("%-7s %s" % (server.name, line), flush=True)
        if err.strip():
            print(err.strip(), file=sys.stderr)
        failure = None
        if gone:
            failure = "%s died during %s" % (server.name, scenario)
        elif status != 0 or not lines:
            failure = "%s on %s: the load generator exited with %s" % (scenario, server.name, status)
        return lines, failure

    def kill_loadgen(self):
        if self.loadgen and self.loadgen.poll() is None:
            self.loadgen.kill()
            self.loadgen.wait()
        self.loadgen = None

    def interleaved(self, servers):
        """Every scenario on every server, the servers in turn within each
        scenario, so the machine's load of the moment weighs on all alike.
        {server name: {scenario line name: fields}}, and the failures; a
        peer's failure is noted, not fatal."""
        results = {server.name: {} for server in servers}
        failures = []
        for scenario in self.args.scenarios:
            for server in servers:
                try:
                    lines, failure = self.scenario(server, scenario)
                except Failure as error:
                    lines, failure = [], str(error)
                for line in lines:
                    fields = parse(line)
                    results[server.name][fields.get("scenario", scenario)] = fields
                if failure:
                    failures.append(failure if server is servers[0] else "(peer) " + failure)
                    print("FAILED: %s" % failure, file=sys.stderr, flush=True)
                if time.monotonic() >= self.deadline:
                    return results, failures
        return results, failures


# Figures where more is better; for every other one less is.
HIGHER_IS_BETTER = {"registered", "reg_per_s", "lines_per_s"}


def table(results, peers):
    """Every figure of vircd beside each peer's, the best peer's, and vircd's
    ratio to that best (below 1 is ahead for a less-is-better figure)."""
    ours = results["vircd"]
    print()
    print("%-12s %-17s %10s" % ("scenario", "figure", "vircd") + "".join("%10s" % p for p in peers)
          + "%10s %10s" % ("best", "vircd/best"))
    for name in ours:
        for figure in FIGURES:
            a = ours[name].get(figure)
            if a is None:
                continue
            theirs = [results[p].get(name, {}).get(figure) for p in peers]
            values = [(number(v), p) for v, p in zip(theirs, peers) if number(v) is not None]
            if not values:
                continue
            pick = max if figure in HIGHER_IS_BETTER else min
            best, who = pick(values, key=lambda value: value[0])
            x = number(a)
            ratio = "%.2f" % (x / best) if x is not None and best else "-"
            print("%-12s %-17s %10s" % (name, figure, a) + "".join("%10s" % (v or "-") for v in theirs)
                  + "%10s %10s" % (who, ratio))


PEERS = ["ngircd", "hybrid", "inspircd"]


def main():
    parser = argparse.ArgumentParser(description="Load benchmark: vircd beside ngircd, ircd-hybrid and InspIRCd.")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, vircd only, a few seconds")
    parser.add_argument("--vircd", default=os.path.join(ROOT, "build", "vircd"))
    parser.add_argument("--loadgen", default=os.path.join(ROOT, "build", "bench", "vircd-loadgen"))
    parser.add_argument("--peers", default=",".join(PEERS), help="comma list of " + ",".join(PEERS))
    parser.add_argument("--no-peer", action="store_true", help="vircd only")
    parser.add_argument("--install-peers", action="store_true",
                        help="as root, install missing peers with apt-get first (hybrid unpacked into %s)"
                        % HYBRID_TREE)
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma list")
    parser.add_argument("--time-limit", type=int, help="seconds for the whole run (5400; smoke 150)")
    parser.add_argument("options", nargs="*", help="options for the load generator (after --)")
    args = parser.parse_args()
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    args.peers = [] if args.smoke or args.no_peer else [p for p in args.peers.split(",") if p]
    args.options = (SMOKE_OPTIONS if args.smoke else []) + args.options
    if args.time_limit is None:
        args.time_limit = 150 if args.smoke else 5400
    for path in (args.vircd, args.loadgen):
        if not os.access(path, os.X_OK):
            print("no program %s (build it first)" % path, file=sys.stderr)
            return 2
    unknown = set(args.peers) - set(PEERS)
    if unknown:
        print("no peer %s" % ", ".join(sorted(unknown)), file=sys.stderr)
        return 2
    can_install = args.install_peers and os.geteuid() == 0 and shutil.which("apt-get") is not None
    if args.install_peers and args.peers and not can_install:
        print("--install-peers installs nothing here: it needs root and apt-get", file=sys.stderr)

    # Thousands of clients: the daemons and the generator inherit the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    def terminated(signum, frame):
        raise Terminated()
    signal.signal(signal.SIGTERM, terminated)

    run = Run(args)
    servers = [Vircd(args.vircd)]
    resolver = None
    try:
        for name in args.peers:
            path = find_peer(name, can_install)
            if not path:
                print("%s is not installed: left out (%s)" % (PACKAGES[name], how_to_get(name, can_install)),
                      file=sys.stderr)
                continue
            if name in ("hybrid", "inspircd") and not resolver:
                if os.geteuid() != 0:
                    print("%s runs only as root here: left out" % name, file=sys.stderr)
                    continue
                resolver = Resolver()
            servers.append(Ngircd(path) if name == "ngircd" else
                           Hybrid(path, resolver) if name == "hybrid" else Inspircd(path, resolver))
        print("uptime: " + open("/proc/loadavg").read().strip(), flush=True)
        results, failures = run.interleaved(servers)
        if len(servers) > 1:
            table(results, [server.name for server in servers[1:]])
        if failures:
            print("\n%d failure(s):\n  %s" % (len(failures), "\n  ".join(failures)), file=sys.stderr)
        # Only vircd's own runs decide the status: the peers are yardsticks.
        return 1 if any(not f.startswith("(peer)") for f in failures) else 0
    except (KeyboardInterrupt, Terminated):
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        run.kill_loadgen()
        for server in servers:
            server.stop()
        if resolver:
            resolver.close()


if __name__ == "__main__":
    sys.exit(main())
