#!/usr/bin/env python3
"""Runs the load benchmark against vircd, and against ngircd when it is
installed, in one run; prints each scenario's figures and their ratio.

Each scenario runs on a freshly started server in its own temporary
directory on a free loopback port, so one scenario's leftovers (held
memory, clients still leaving) do not colour the next. vircd gets no
connection throttle, an access line without a per-address limit and a
class with large limits; ngircd gets the same through its own settings.

  bench/compare.py                  full run (ngircd installed with apt-get when
                                    missing and run as root)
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
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "protocol"))
import harness  # noqa: E402  (starts vircd in a temporary directory; makes us the subreaper)

SCENARIOS = ["burst", "inflight", "channel", "channels", "pairs", "idle", "scale"]

# Tiny sizes: every code path of the generator, a second or two each.
SMOKE_OPTIONS = [
    "--burst", "20", "--registrations", "40", "--inflight", "4",
    "--members", "12", "--channels", "3", "--channel-size", "4",
    "--pairs", "6", "--idle", "20", "--scale", "4,10",
    "--duration", "1", "--rate", "2", "--drain", "5", "--limit", "20",
    "--sources", "4", "--ramp", "10",
]

# Figures compared between the servers, in the order printed.
FIGURES = [
    "registered", "refused", "dropped", "unregistered", "reg_time_s", "reg_per_s",
    "lines_per_s", "p50_ms", "p99_ms", "lost", "disconnected",
    "cpu_s", "us_per_reg", "us_per_line", "rss_kb", "bytes_per_client",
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


class Ngircd:
    """ngircd in the foreground, our child, with its configuration in a temporary directory."""

    name = "ngircd"

    def __init__(self, binary):
        self.binary = binary
        self.root = self.pid = self.port = self.process = None

    def start(self):
        self.root = tempfile.mkdtemp(prefix="ngircd-bench-")
        self.port = harness.free_port()
        try:
            self.launch()
        except Failure:
            self.stop()
            raise

    def launch(self):
        conf = os.path.join(self.root, "ngircd.conf")
        motd = os.path.join(self.root, "motd")
        with open(motd, "w") as f:
            f.write("benchmark\n")
        with open(conf, "w") as f:
            f.write("[Global]\n"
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
        log = os.path.join(self.root, "ngircd.log")
        with open(log, "wb") as out:
            process = subprocess.Popen([self.binary, "--nodaemon", "--config", conf],
                                       cwd=self.root, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       start_new_session=True)
        self.pid = process.pid
        self.process = process
        harness.wait_until(lambda: listening(self.port) or process.poll() is not None, 10)
        if process.poll() is not None or not listening(self.port):
            with open(log, errors="replace") as f:
                raise Failure("ngircd did not come up: " + f.read().strip()[-2000:])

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


def find_ngircd(smoke):
    """The ngircd program; installed with apt-get when missing, run as root and not smoke."""
    for path in (shutil.which("ngircd"), "/usr/sbin/ngircd"):
        if path and os.access(path, os.X_OK):
            return path
    if smoke or os.geteuid() != 0 or not shutil.which("apt-get"):
        return None
    print("installing ngircd with apt-get", file=sys.stderr)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "ngircd"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=600, check=False)
    path = "/usr/sbin/ngircd"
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

    def server(self, server):
        """Every scenario on one server: {scenario line name: fields}; failures noted, not fatal
        for a peer."""
        results = {}
        failures = []
        for scenario in self.args.scenarios:
            try:
                lines, failure = self.scenario(server, scenario)
            except Failure as error:
                lines, failure = [], str(error)
            for line in lines:
                fields = parse(line)
                results[fields.get("scenario", scenario)] = fields
            if failure:
                failures.append(failure)
                print("FAILED: %s" % failure, file=sys.stderr, flush=True)
                if time.monotonic() >= self.deadline:
                    break
        return results, failures


def table(ours, theirs, peer):
    print()
    print("%-12s %-17s %12s %12s %12s" % ("scenario", "figure", "vircd", peer, "vircd/" + peer))
    for name in ours:
        if name not in theirs:
            continue
        for figure in FIGURES:
            a, b = ours[name].get(figure), theirs[name].get(figure)
            if a is None or b is None:
                continue
            x, y = number(a), number(b)
            ratio = "%.2f" % (x / y) if x is not None and y else "-"
            print("%-12s %-17s %12s %12s %12s" % (name, figure, a, b, ratio))


def main():
    parser = argparse.ArgumentParser(description="Load benchmark: vircd beside ngircd.")
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, vircd only, a few seconds")
    parser.add_argument("--vircd", default=os.path.join(ROOT, "build", "vircd"))
    parser.add_argument("--loadgen", default=os.path.join(ROOT, "build", "bench", "vircd-loadgen"))
    parser.add_argument("--ngircd", help="the ngircd program (default: installed one)")
    parser.add_argument("--no-peer", action="store_true", help="vircd only")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma list")
    parser.add_argument("--time-limit", type=int, help="seconds for the whole run (3600; smoke 150)")
    parser.add_argument("options", nargs="*", help="options for the load generator (after --)")
    args = parser.parse_args()
    args.scenarios = [s for s in args.scenarios.split(",") if s]
    args.options = (SMOKE_OPTIONS if args.smoke else []) + args.options
    if args.time_limit is None:
        args.time_limit = 150 if args.smoke else 3600
    for path in (args.vircd, args.loadgen):
        if not os.access(path, os.X_OK):
            print("no program %s (build it first)" % path, file=sys.stderr)
            return 2

    # Thousands of clients: the daemons and the generator inherit the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    def terminated(signum, frame):
        raise Terminated()
    signal.signal(signal.SIGTERM, terminated)

    run = Run(args)
    servers = [Vircd(args.vircd)]
    try:
        peer = None
        if not args.smoke and not args.no_peer:
            path = args.ngircd or find_ngircd(args.smoke)
            if path:
                peer = Ngircd(path)
            else:
                print("ngircd is not installed: vircd only", file=sys.stderr)
        print("uptime: " + open("/proc/loadavg").read().strip(), flush=True)
        ours, failures = run.server(servers[0])
        theirs = {}
        if peer:
            servers.append(peer)
            theirs, peer_failures = run.server(peer)
            failures += ["(peer) " + f for f in peer_failures]
            table(ours, theirs, peer.name)
        if failures:
            print("\n%d failure(s):\n  %s" % (len(failures), "\n  ".join(failures)), file=sys.stderr)
        # Only vircd's own runs decide the status: the peer is a yardstick.
        return 1 if any(not f.startswith("(peer)") for f in failures) else 0
    except (KeyboardInterrupt, Terminated):
        print("interrupted", file=sys.stderr)
        return 130
    finally:
        run.kill_loadgen()
        for server in servers:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
