"""Drives the real vircd daemon for protocol tests.

Daemon runs one server in a fresh temporary directory: the binary (path in
the VIRCD environment variable) is symlinked as <root>/srv/vircd and started
as "srv/vircd" from <root>, so the daemon changes into srv/ by itself and
keeps vircd.pid and stdout.txt there. The test gives ircd.conf and vircd.ini;
"{port}" (and "{port2}") in them is replaced by ports that free_port
leased to it until its cleanup. Every process that runs in srv/ is stopped at teardown: SIGTERM, then
SIGKILL after a bound.

Client is one TCP connection that sends lines and reads lines with a
timeout. DaemonTestCase bounds each test's time and cleans up after it.
Standard library only; numeric addresses only (127.0.0.1 and ::1).

Every timeout and time limit that the harness takes is a bound, in seconds
of a build without sanitizers: on a sanitized build each is stretched by
SLOWDOWN, so a wait that ends as it should takes no longer. A span that
must pass (expect_silence, read_within) stays as given.

The test process makes itself the subreaper of its descendants, so a
server, whose starting parent exits at once, becomes its child: reap()
tells how it ended.

A sanitized build's reports are read from two places: <root>/sanitizer,
where log_path points (the options of ASAN_OPTIONS and UBSAN_OPTIONS are
kept; other builds ignore them), and srv/stderr.txt, where such a daemon
keeps its standard error once it runs detached (UBSan under ASan writes
there whatever log_path says). A report fails the test whose daemon wrote
it, at that daemon's cleanup.
"""

import atexit
import ctypes
import errno
import fcntl
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

VIRCD = os.environ.get("VIRCD", "")

# A sanitized daemon runs several times slower, more so on a busy machine:
# the build says so in VIRCD_SANITIZE, and every bound on a wait stretches.
SLOWDOWN = 3 if os.environ.get("VIRCD_SANITIZE") else 1


def bound(seconds):
    """The bound on a wait that takes at most seconds on a build without sanitizers."""
    return seconds * SLOWDOWN

SERVER_NAME = "irc.test.example"

# The server, one listener on the IPv4 and one on the IPv6 loopback, a
# class, and an access line for everybody (a field 2 of 0..99 is a limit of
# connections per address, anything else a password).
DEFAULT_CONF = (
    "M:" + SERVER_NAME + "::Protocol test server::1\n"
    "P::127.0.0.1::{port}\n"
    'P::"::1"::{port}\n'
    "Y:1:90:0:500:80000\n"
    "I:*@*:50:*@*::1\n"
)
# No lookups leave the machine; tests open many connections from one address.
DEFAULT_INI = "DNSlookup=0\nIdent=0\nNoThrottle=1\n"

PR_SET_CHILD_SUBREAPER = 36
try:
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
except (OSError, AttributeError):
    pass


def reap(pid=-1, timeout=5):
    """Waits for a child process (pid, or any with -1) to end; returns
    (pid, exit code, negative for a signal), or None when none ended within
    timeout or there is no such child."""
    deadline = time.monotonic() + bound(timeout)
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done:
            return done, os.waitstatus_to_exitcode(status)
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.05)


# Ports that tests listen on lie outside the kernel's ephemeral range, where
# the local end of every outgoing connection comes from, so no connection of
# a test running alongside takes one. Each is leased: a lock file per port,
# flock'ed while the lease lasts, in a directory that the unit tests share
# (tests/testports.h), so no two tests at once hold the same port.
PORT_LOCKS = os.path.join(os.environ.get("TMPDIR") or "/tmp", "vircd-test-ports")
LOWEST_PORT = 10000  # the ports below include those the daemon and the examples name
PORT_ADDRESSES = ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1"),
                  (socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::"))
_port_choices = []
_leases = {}  # port -> descriptor of its locked file


def read_proc(name, fallback):
    try:
        with open("/proc/sys/net/ipv4/" + name) as f:
            return f.read()
    except OSError:
        return fallback


def port_choices():
    """The ports free_port picks from: LOWEST_PORT and up, without the
    ephemeral range (the kernel's default where it cannot be read) and the
    ports reserved for other programs; all of them where that leaves none."""
    if not _port_choices:
        ephemeral = "-".join(read_proc("ip_local_port_range", "32768 60999").split())
        excluded = []
        for item in (ephemeral + "," + read_proc("ip_local_reserved_ports", "")).split(","):
            bounds = item.strip().split("-")
            if all(b.isdigit() for b in bounds):
                excluded.append((int(bounds[0]), int(bounds[-1])))
        ports = [p for p in range(LOWEST_PORT, 65536) if not any(low <= p <= high for low, high in excluded)]
        _port_choices.extend(ports or range(LOWEST_PORT, 65536))
    return _port_choices


def bindable_everywhere(port):
    """Nothing is bound to port on any of PORT_ADDRESSES (an address this
    machine lacks does not count)."""
    for family, host in PORT_ADDRESSES:
        try:
            probe = socket.socket(family, socket.SOCK_STREAM)
        except OSError:
            continue  # no IPv6 here
        with probe:
            try:
                probe.bind((host, port))
            except OSError as e:
                if e.errno != errno.EADDRNOTAVAIL:
                    return False
    return True


def lease(port):
    """Takes the lease of port; False when another holds it or something is bound to it."""
    os.makedirs(PORT_LOCKS, exist_ok=True)
    path = os.path.join(PORT_LOCKS, str(port))
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # A holder that let go in the meantime removed the file we locked.
        if os.stat(path).st_ino != os.fstat(fd).st_ino:
            raise OSError("lock file replaced")
    except OSError:
        os.close(fd)
        return False
    _leases[port] = fd
    if bindable_everywhere(port):
        return True
    release_port(port)
    return False


def free_port():
    """A TCP port that nothing is bound to on any address right now, leased
    to this process until release_port (or its end)."""
    choices = port_choices()
    for _ in range(1000):
        port = random.choice(choices)
        if port not in _leases and lease(port):
            return port
    raise AssertionError("no free port found")


def release_port(port):
    """Ends the lease of port (a port not leased here is ignored)."""
    fd = _leases.pop(port, None)
    if fd is not None:
        try:
            os.unlink(os.path.join(PORT_LOCKS, str(port)))
        except OSError:
            pass
        os.close(fd)


def release_leases(owner=os.getpid()):
    """Ends every lease at the process's end (a forked child leaves them to their holder)."""
    if os.getpid() == owner:
        for port in list(_leases):
            release_port(port)


atexit.register(release_leases)


def listening_ports():
    """Local TCP ports in the LISTEN state, read without connecting (a probe
    connection would count against the server's connection throttle)."""
    ports = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "0A":
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def wait_until(predicate, timeout, interval=0.05):
    """predicate() until it is true or timeout seconds (a bound) have passed; returns its last value."""
    deadline = time.monotonic() + bound(timeout)
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def find_or_install(program, package):
    """The program's path; installs the Debian package first when the program
    is missing and this runs as root with apt-get at hand. None when it stays
    missing."""
    path = shutil.which(program)
    if path or os.geteuid() != 0 or not shutil.which("apt-get"):
        return path
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    # A fresh machine may have no package lists yet: then update and retry.
    # Tests running side by side wait for each other's dpkg lock.
    install = ["-o", "DPkg::Lock::Timeout=240", "install", "-y", "-q", package]
    for steps in ([install], [["update", "-q"], install]):
        try:
            for step in steps:
                subprocess.run(["apt-get", *step], env=env, timeout=300,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if shutil.which(program):
            return shutil.which(program)
    return None


def process_alive(pid):
    """True for a running process; a zombie counts as gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def descriptors(pid):
    """The targets of a process's open descriptors ("socket:[123]", "pipe:[45]", paths)."""
    result = set()
    base = "/proc/%d/fd" % pid
    for fd in os.listdir(base):
        try:
            result.add(os.readlink(os.path.join(base, fd)))
        except OSError:
            pass
    return result


def descriptors_without_cloexec(pid):
    """The descriptors above 2 of a process that an exec would pass on."""
    found = []
    base = "/proc/%d/fdinfo" % pid
    for fd in os.listdir(base):
        try:
            with open(os.path.join(base, fd)) as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if int(fd) > 2 and not flags & 0o2000000:  # O_CLOEXEC
            found.append(int(fd))
    return found


def sanitizer_environment(directory):
    """The environment with each sanitizer's reports going to files in directory."""
    env = dict(os.environ)
    for name, prefix in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        options = [o for o in env.get(name, "").split(":") if o and not o.startswith("log_path=")]
        options.append("log_path=" + os.path.join(directory, prefix))
        env[name] = ":".join(options)
    return env


class Daemon:
    """One vircd in its own directory."""

    START_TIMEOUT = 10
    STOP_TIMEOUT = 5

    def __init__(self, conf=DEFAULT_CONF, ini=DEFAULT_INI, args=(), preexec=None):
        if not VIRCD:
            raise unittest.SkipTest("VIRCD is not set")
        self.root = tempfile.mkdtemp(prefix="vircd-")
        self.dir = os.path.realpath(os.path.join(self.root, "srv"))
        os.mkdir(self.dir)
        os.symlink(os.path.abspath(VIRCD), os.path.join(self.dir, "vircd"))
        self.port = free_port()
        self.port2 = free_port()  # both leased until the cleanup
        self.args = list(args)
        self.preexec = preexec  # run in the launched program before it starts (limits)
        self.pids = set()  # every server process seen, for the teardown
        self.reports = os.path.join(self.root, "sanitizer")
        os.mkdir(self.reports)
        self.env = sanitizer_environment(self.reports)
        self.write_files(conf, ini)

    # ---- files ------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_files(self, conf, ini):
        """Writes ircd.conf and vircd.ini (None: no such file)."""
        for name, text in (("ircd.conf", conf), ("vircd.ini", ini)):
            if text is None:
                if os.path.exists(self.path(name)):
                    os.remove(self.path(name))
            else:
                with open(self.path(name), "w") as f:
                    f.write(text.replace("{port}", str(self.port)).replace("{port2}", str(self.port2)))

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read().decode("latin-1")

    def log(self):
        """The log file stdout.txt ("" when there is none)."""
        try:
            return self.read("stdout.txt")
        except FileNotFoundError:
            return ""

    def pidfile_pid(self):
        """The pid in vircd.pid, or None while it is missing or incomplete."""
        try:
            text = self.read("vircd.pid")
        except FileNotFoundError:
            return None
        if not text.endswith("\n") or not text.strip().isdigit():
            return None
        return int(text)

    # ---- processes --------------------------------------------------------

    def run(self, *args, timeout=START_TIMEOUT):
        """Runs the program in the foreground from the root, as "srv/vircd
        args"; returns the exit status of the started process (after a
        fork, that of the parent, which waits until the daemon is ready)."""
        return self.run_output(*args, timeout=timeout)[0]

    def run_output(self, *args, timeout=START_TIMEOUT):
        """As run; returns (exit status, standard output, standard error),
        each read to its end (so a daemon that keeps either open fails the
        time bound)."""
        launcher = subprocess.Popen(
            [os.path.join("srv", "vircd"), *args], cwd=self.root, env=self.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True,  # no terminal signal ever reaches a server
            preexec_fn=self.preexec)
        try:
            out, err = launcher.communicate(timeout=bound(timeout))
        except subprocess.TimeoutExpired:
            launcher.kill()
            launcher.communicate()
            raise
        return launcher.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def start(self):
        """Starts the server and waits until it holds the pid file and listens."""
        status, _, err = self.run_output(*self.args)
        if status != 0:
            raise AssertionError("vircd exited with %d; standard error:\n%s\nlog:\n%s" % (status, err, self.log()))
        return self.wait_running()

    def wait_running(self, other_than=None):
        """Waits for a pid in the pid file (not other_than) whose process runs
        and for the port to listen; returns the pid."""
        def running():
            pid = self.pidfile_pid()
            if pid is None or pid == other_than or not process_alive(pid):
                return None
            self.pids.add(pid)
            return pid if self.port in listening_ports() else None
        pid = wait_until(running, self.START_TIMEOUT)
        if not pid:
            raise AssertionError("vircd did not come up; log:\n" + self.log())
        return pid

    def server_processes(self):
        """Every running process whose working directory is this server's."""
        found = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/cwd" % entry) == self.dir and process_alive(int(entry)):
                    found.add(int(entry))
            except OSError:
                pass
        return found

    def signal(self, signum):
        pid = self.pidfile_pid()
        if pid is None:
            raise AssertionError("no pid file")
        os.kill(pid, signum)
        return pid

    def wait_gone(self, pid, timeout=STOP_TIMEOUT):
        return wait_until(lambda: not process_alive(pid), timeout)

    def stop(self):
        """Stops every server process of this directory: SIGTERM, then SIGKILL."""
        pids = {p for p in self.pids | self.server_processes() if process_alive(p)}
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in pids:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            pids = {p for p in pids if not self.wait_gone(p)}
            if not pids:
                break
        for pid in self.pids:
            reap(pid, timeout=0)

    def sanitizer_reports(self):
        """The text of every sanitizer report written so far ("" for none)."""
        if not os.path.isdir(self.reports):  # cleaned up already
            return ""
        files = [os.path.join(self.reports, name) for name in sorted(os.listdir(self.reports))]
        files.append(self.path("stderr.txt"))  # the detached daemon's standard error
        texts = []
        for name in files:
            try:
                with open(name, errors="replace") as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            if text:
                texts.append("==== %s\n%s" % (name, text))
        return "\n".join(texts)

    def cleanup(self):
        """Stops the processes and removes the directory; raises when a
        sanitizer reported anything (read once every process has ended)."""
        reports = ""
        try:
            self.stop()
            reports = self.sanitizer_reports()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
            release_port(self.port)
            release_port(self.port2)
        if reports:
            raise AssertionError("sanitizer report from the daemon:\n" + reports)

    # ---- clients ----------------------------------------------------------

    def sockets(self):
        """The socket descriptors of the running server ("socket:[inode]")."""
        pid = self.pidfile_pid()
        return {d for d in descriptors(pid) if d.startswith("socket:")} if pid else set()

    def connect(self, host="127.0.0.1", port=None, accepted=True):
        """A new client; with accepted, returns once the server has taken the
        connection into its table (so a signal sent next finds it there)."""
        before = self.sockets() if accepted else set()
        client = Client(host, port or self.port)
        if accepted and not wait_until(lambda: self.sockets() - before, self.START_TIMEOUT):
            client.close()
            raise AssertionError("the server did not accept the connection")
        return client


class Client:
    """One connection: lines out, lines in, each read bounded by a timeout."""

    TIMEOUT = 5

    def __init__(self, host, port, receive_buffer=None, source=None):
        """receive_buffer: the socket's receive window in bytes, set before
        connecting (a small one makes what the server sends pile up).
        source: the local address to connect from (any of 127.0.0.0/8 is
        this machine's, so clients of one test may differ by address)."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if source:
            self.sock.bind((source, 0))
        self.sock.settimeout(bound(self.TIMEOUT))
        self.sock.connect((host, port))
        self.buffer = b""
        self.closed = False

    def send(self, *lines):
        """Sends each line with CR LF."""
        self.send_raw(b"".join(line.encode("latin-1") + b"\r\n" for line in lines))

    def send_raw(self, data):
        self.sock.sendall(data)

    def readline(self, timeout=TIMEOUT):
        """The next line without its line end; None once the server closed
        the connection; AssertionError when nothing came within timeout (a
        bound)."""
        return self.read_within(bound(timeout))

    def read_within(self, seconds):
        """As readline, waiting no longer than seconds as given: for a poll
        or a span that must pass, which a slower build does not stretch."""
        deadline = time.monotonic() + seconds
        while True:
            cut = self.buffer.find(b"\n")
            if cut >= 0:
                line, self.buffer = self.buffer[:cut], self.buffer[cut + 1:]
                return line.rstrip(b"\r").decode("latin-1")
            if self.closed:
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no line within %.1f s (have %r)" % (seconds, self.buffer))
            self.sock.settimeout(remaining)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                data = b""
            if data:
                self.buffer += data
            else:
                self.closed = True

    def expect(self, line, timeout=TIMEOUT):
        """The next line must be exactly line."""
        got = self.readline(timeout)
        if got != line:
            raise AssertionError("expected %r, got %r" % (line, got))

    def lines_until_closed(self, timeout=TIMEOUT):
        """Every line up to the server's close."""
        lines = []
        while True:
            line = self.readline(timeout)
            if line is None:
                return lines
            lines.append(line)

    def expect_silence(self, seconds):
        """Nothing arrives (and the connection stays open) for seconds."""
        try:
            line = self.read_within(seconds)
        except AssertionError:
            return
        raise AssertionError("expected nothing, got %r" % (line,))

    def register(self, nick, user="tester", realname="Protocol Tester"):
        """NICK and USER, answering the registration PING; returns the
        lines up to and including 001."""
        self.send("NICK " + nick, "USER %s 0 * :%s" % (user, realname))
        lines = []
        while True:
            line = self.readline()
            if line is None:
                raise AssertionError("closed during registration: %r" % lines)
            lines.append(line)
            if line.startswith("PING :"):
                self.send("PONG :" + line[len("PING :"):])
            elif line.split(" ")[1:2] == ["001"]:
                return lines

    def close(self):
        self.sock.close()


class TimeLimitExceeded(Exception):
    """A test ran past its time bound. Not a TimeoutError: since Python 3.10
    socket.timeout is TimeoutError, and the reads take that for "no data yet"
    and go on, which would swallow the bound."""


class DaemonTestCase(unittest.TestCase):
    """Bounds every test's time; start_daemon stops its server at teardown."""

    TIME_LIMIT = 30  # seconds per test, a bound

    def setUp(self):
        self.TIME_LIMIT = bound(self.TIME_LIMIT)  # this build's, for the test to read too

        def expired(signum, frame):
            raise TimeLimitExceeded("test ran longer than %d s" % self.TIME_LIMIT)
        signal.signal(signal.SIGALRM, expired)
        signal.alarm(self.TIME_LIMIT)

    def tearDown(self):
        signal.alarm(0)  # before the clean-ups, so none is cut short

    def start_daemon(self, conf=DEFAULT_CONF, ini=DEFAULT_INI, args=(), start=True, preexec=None):
        daemon = Daemon(conf, ini, args, preexec)
        self.addCleanup(daemon.cleanup)
        if start:
            daemon.start()
        return daemon

    def connect(self, daemon, host="127.0.0.1", port=None, accepted=True):
        client = daemon.connect(host, port, accepted)
        self.addCleanup(client.close)
        return client
