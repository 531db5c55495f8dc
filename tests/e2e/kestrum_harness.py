"""Starts the real Kestrum server for end-to-end tests and talks to it as a client.

A `KestrumServer` runs $KESTRUM_BINARY in console mode, on a free port, in a fresh
temporary working directory that holds the filter (as KeFilter.<port>) and any other
files a test gives.  Everything is bounded by time-outs, and the process is always
killed when the test ends, whatever happened.

Typical use inside a unittest.TestCase:

    server = start_server(self, 'return "STRING hello"')
    answer = server.request(b"GET / HTTP/1.0\\r\\n\\r\\n")
    lines = server.wait_audit(lambda line: " C " in line)
    self.assertEqual(server.stop(), 0)

`start_server` registers the clean-up with the test case, so a failing test never
leaves a server behind.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HOST = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0

# True when the server under test is built with ThreadSanitizer (set by CTest).
THREAD_SANITIZER = os.environ.get("KESTRUM_TSAN") == "1"

# True when the server under test is built with AddressSanitizer (set by CTest), whose
# quarantine keeps freed memory: resident sizes say nothing there.
ADDRESS_SANITIZER = os.environ.get("KESTRUM_ASAN") == "1"


def built_program(variable, name):
    """The program named by the environment variable (or build/<name>)."""
    path = os.environ.get(variable)
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", name)
    return os.path.abspath(path)


def binary():
    """The server binary named by KESTRUM_BINARY (or the usual build location)."""
    return built_program("KESTRUM_BINARY", "kestrum")


def free_port():
    """A TCP port that nothing listens on at the moment of asking."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def tcp_sockets(port):
    """The kernel's TCP sockets on local port `port`, from /proc (without connecting,
    so that looking never creates a transaction): one (state, receive queue) pair each,
    the state in hex as the kernel gives it ("0A" listening, "06" TIME_WAIT). For a
    listening socket the receive queue is the number of connections waiting to be
    accepted."""
    wanted = ":%04X" % port
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[1].endswith(wanted):
                        yield fields[3], int(fields[4].split(":")[1], 16)
        except OSError:
            continue


def port_is_listening(port):
    """True when some socket listens on `port`."""
    return any(state == "0A" for state, _ in tcp_sockets(port))


def listen_queue(port):
    """Connections waiting to be accepted on `port`, or None when nothing listens."""
    return next((queued for state, queued in tcp_sockets(port) if state == "0A"), None)


class KestrumServer:
    """One server process in its own working directory."""

    def __init__(self, filter_text, protocol="HTTP", files=None, options=(),
                 port=None, filter_name=None, env=None, write_filter=True, run_as=None):
        """`run_as` (uid, gid) runs the server as that user, owning the working
        directory, with no supplementary groups."""
        self.port = port or free_port()
        self.run_as = run_as
        self.protocol = protocol
        self.workdir = tempfile.mkdtemp(prefix="kestrum-e2e-")
        self.filter_name = filter_name or "KeFilter.%d" % self.port
        if write_filter:
            self.write_file(self.filter_name, filter_text)
        for name, content in (files or {}).items():
            self.write_file(name, content)
        self.options = list(options)
        self.env = dict(os.environ)
        self.env.setdefault("TZ", "UTC")
        self.env.update(env or {})
        self.process = None
        self._stderr_path = os.path.join(self.workdir, ".stderr")
        self._stdout_path = os.path.join(self.workdir, ".stdout")

    # Files of the working directory.

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write_file(self, name, content):
        """Writes a file (text or bytes) into the working directory, making folders."""
        full = self.path(name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        data = content.encode("latin-1") if isinstance(content, str) else content
        with open(full, "wb") as f:
            f.write(data)
        return full

    def read_file(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    # Process control.

    def command_line(self):
        words = [binary(), "CONSOLE"]
        if self.protocol:
            words.append(self.protocol)
        words += ["PORT", str(self.port)] + self.options
        return words

    def start(self, wait=True, timeout=DEFAULT_TIMEOUT):
        """Starts the server; with `wait`, returns once it listens (or fails the
        start with AssertionError when it exits first or never listens)."""
        identity = {}
        if self.run_as is not None:
            uid, gid = self.run_as
            os.chown(self.workdir, uid, gid)
            identity = dict(user=uid, group=gid, extra_groups=[])
        with open(self._stdout_path, "wb") as out, open(self._stderr_path, "wb") as err:
            self.process = subprocess.Popen(
                self.command_line(), cwd=self.workdir, env=self.env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, **identity)
        if wait:
            self.wait_listening(timeout)
        return self

    def wait_listening(self, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if port_is_listening(self.port):
                return
            if self.process.poll() is not None:
                raise AssertionError("server exited with %d before listening; stderr: %r"
                                     % (self.process.returncode, self.stderr()))
            time.sleep(0.02)
        raise AssertionError("server did not listen on port %d within %.0fs"
                             % (self.port, timeout))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def send_signal(self, signum=signal.SIGTERM):
        if self.running():
            self.process.send_signal(signum)

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        """The exit code, or AssertionError when the process is still running."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server still running after %.0fs" % timeout)

    def stop(self, signum=signal.SIGTERM, timeout=DEFAULT_TIMEOUT):
        """Sends `signum` (SIGTERM) and returns the exit code."""
        self.send_signal(signum)
        return self.wait_exit(timeout)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                pass

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def stderr(self):
        with open(self._stderr_path, "rb") as f:
            return f.read().decode("latin-1")

    def stdout(self):
        with open(self._stdout_path, "rb") as f:
            return f.read().decode("latin-1")

    # Clients.

    def connect(self, timeout=DEFAULT_TIMEOUT):
        return socket.create_connection((HOST, self.port), timeout=timeout)

    def request(self, data, timeout=DEFAULT_TIMEOUT, shutdown_write=False):
        """Sends raw bytes and returns everything the server sends until it closes."""
        with self.connect(timeout) as conn:
            if data:
                conn.sendall(data)
            if shutdown_write:
                conn.shutdown(socket.SHUT_WR)
            return read_all(conn, timeout)

    # The audit file.

    def audit_name(self):
        return "keaudit.%d" % self.port

    def audit_lines(self):
        """The audit file's lines (CR LF removed), or [] when it does not exist."""
        data = self.read_file(self.audit_name())
        if data is None:
            return []
        return data.decode("latin-1").split("\r\n")[:-1] if data else []

    def audit_records(self):
        """Audit lines without their time: "A 1 127.0.0.1" and so on."""
        return [strip_time(line) for line in self.audit_lines() if AUDIT_LINE.match(line)]

    def wait_audit(self, predicate, timeout=DEFAULT_TIMEOUT):
        """Waits until some audit record (time removed) satisfies `predicate` (a
        function or a regular expression) and returns all records then."""
        if isinstance(predicate, str):
            pattern = re.compile(predicate)
            predicate = lambda record: pattern.search(record) is not None
        deadline = time.monotonic() + timeout
        while True:
            records = self.audit_records()
            if any(predicate(r) for r in records):
                return records
            if time.monotonic() >= deadline:
                raise AssertionError("no matching audit line within %.0fs; have %r"
                                     % (timeout, records))
            time.sleep(0.05)


AUDIT_LINE = re.compile(r"^\d{6} [A-Z] ")


def strip_time(line):
    return line[7:]


def read_all(conn, timeout=DEFAULT_TIMEOUT):
    """Reads until the peer closes (or resets) the connection; bounded by `timeout`."""
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("connection still open after %.0fs; got %r"
                                 % (timeout, b"".join(chunks)[:200]))
        conn.settimeout(left)
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            continue
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def start_server(test, filter_text, **kwargs):
    """Starts a server for `test` (a unittest.TestCase) and registers its clean-up."""
    wait = kwargs.pop("wait", True)
    server = KestrumServer(filter_text, **kwargs)
    test.addCleanup(server.cleanup)
    server.start(wait=wait)
    return server


# The sample sites of examples/ and the programs that real-client tests need.

REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "..", ".."))
EXAMPLES = os.path.join(REPOSITORY, "examples")


def require_program(name):
    """The full path of an installed program; a missing one fails the test (never
    skips it), since scripts/setup.sh installs every program the tests use."""
    path = shutil.which(name)
    if path is None:
        raise AssertionError("%s is not installed; run scripts/setup.sh" % name)
    return path


def start_sample_server(test, protocol="HTTP", edit=None, **kwargs):
    """Starts the sample filter of examples/<protocol>/ for `test`, serving a copy of
    its site (symbolic links kept) in the working directory's folder "site"; the
    test may add files around that copy before asking (`server.path("site/x")`).
    `edit`, when given, turns the filter's text into the text to run."""
    folder = os.path.join(EXAMPLES, protocol.lower())
    with open(os.path.join(folder, "KeFilter.rexx")) as f:
        filter_text = f.read()
    if edit is not None:
        filter_text = edit(filter_text)
    server = KestrumServer(filter_text, protocol=protocol, **kwargs)
    test.addCleanup(server.cleanup)
    shutil.copytree(os.path.join(folder, "site"), server.path("site"), symlinks=True)
    server.options += ["DATADIR", server.path("site") + "/"]
    server.start()
    return server


def split_http(data):
    """(status line, {lower-case header name: value}, body) of an HTTP answer."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return lines[0], fields, body
