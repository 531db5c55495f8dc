"""The deployment of examples/deploy/ on loopback: nginx, with the shipped site
configuration, terminates TLS in front of two Kestrum instances started with the
systemd unit's own command line, balances over them, buffers whole requests so that
50 slow clients do not hold Kestrum's client slots, and goes on when one instance
stops. The unit and the untouched configuration pass their tools' own checks.

nginx runs from a configuration in a temporary folder (its pid, logs and temporary
files there too); started as root, its workers run as nobody."""

import http.client
import os
import pwd
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from kestrum_harness import (EXAMPLES, HOST, KestrumServer, binary, free_port,
                             port_is_listening, require_program)

DEPLOY = os.path.join(EXAMPLES, "deploy")
UNIT = os.path.join(DEPLOY, "kestrum@.service")
SITE_CONF = os.path.join(DEPLOY, "nginx-kestrum.conf")
TIMEOUT = 10


def read(path):
    with open(path) as f:
        return f.read()


def replace_once(text, old, new):
    """`text` with `old` replaced by `new`; `old` must occur exactly once, so that a
    change to the shipped file that the test no longer matches fails loudly."""
    count = text.count(old)
    if count != 1:
        raise AssertionError("%r occurs %d times in the shipped file" % (old, count))
    return text.replace(old, new)


def unit_setting(name):
    """The value of `name=` in the unit's [Service] section."""
    match = re.search(r"^%s=(.*)$" % name, read(UNIT), re.M)
    if match is None:
        raise AssertionError("the unit has no %s" % name)
    return match.group(1)


class UnitInstance(KestrumServer):
    """A Kestrum instance started with the unit's ExecStart words (%i the port, the
    program and DATADIR pointing at this build and a test site) in a working
    directory that several instances share, as the unit's instances do."""

    def __init__(self, workdir, port, site):
        super().__init__(None, port=port, write_filter=False)
        shutil.rmtree(self.workdir, ignore_errors=True)
        self.workdir = workdir
        self._stdout_path = self.path(".stdout.%d" % port)
        self._stderr_path = self.path(".stderr.%d" % port)
        words = shlex.split(unit_setting("ExecStart"))
        words[0] = binary()
        words = [str(port) if word == "%i" else word for word in words]
        words[words.index("DATADIR") + 1] = site + "/"
        if any("%" in word for word in words):
            raise AssertionError("unexpected specifier in ExecStart: %r" % words)
        self.words = words
        self.filter_name = words[words.index("FILTER") + 1]

    def command_line(self):
        return self.words

    def cleanup(self):
        self.kill()


class Nginx:
    """nginx in the foreground with a main configuration of its own that includes
    the site configuration given."""

    def __init__(self, folder, site_text):
        self.folder = folder
        self.process = None
        temp = os.path.join(folder, "temp")
        os.makedirs(temp)
        user = ""
        if os.geteuid() == 0:
            # Started as root, nginx runs its workers as nobody: they must be able to
            # reach the folder (inside the test's own temporary folder) and write
            # their temporary files.
            user = "user nobody nogroup;"
            os.chmod(os.path.dirname(folder), 0o711)
            os.chmod(folder, 0o755)
            nobody = pwd.getpwnam("nobody")
            os.chown(temp, nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(folder, "kestrum.conf"), "w") as f:
            f.write(site_text)
        self.conf = os.path.join(folder, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("""%(user)s
daemon off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log info;
events { worker_connections 1024; }
http {
    access_log %(d)s/access.log;
    client_body_temp_path %(t)s/body;
    proxy_temp_path %(t)s/proxy;
    fastcgi_temp_path %(t)s/fastcgi;
    uwsgi_temp_path %(t)s/uwsgi;
    scgi_temp_path %(t)s/scgi;
    include %(d)s/kestrum.conf;
}
""" % {"user": user, "d": folder, "t": temp})

    def command(self, *extra):
        return [require_program("nginx"), "-p", self.folder + "/", "-c", self.conf,
                "-e", os.path.join(self.folder, "error.log")] + list(extra)

    def check(self):
        """`nginx -t`: (exit code, output)."""
        result = subprocess.run(self.command("-t"), capture_output=True, timeout=30)
        return result.returncode, (result.stdout + result.stderr).decode("latin-1")

    def start(self, ports):
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        deadline = time.monotonic() + TIMEOUT
        while not all(port_is_listening(p) for p in ports):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("nginx did not start: %s" % self.error_log())
            time.sleep(0.05)

    def stop(self):
        """Stops nginx and its workers (its own process group)."""
        if self.process is None or self.process.poll() is not None:
            return
        os.killpg(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(TIMEOUT)

    def error_log(self):
        try:
            return read(os.path.join(self.folder, "error.log"))[-3000:]
        except OSError:
            return ""


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost: (cert, key) paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(
        [require_program("openssl"), "req", "-x509", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def site_configuration(cert, key, http_port, https_port, upstream_ports, ipv6=False):
    """The shipped site configuration with only the ports, the certificate paths and
    (unless `ipv6`) the IPv6 listeners changed."""
    text = read(SITE_CONF)
    text = replace_once(text, "/etc/ssl/kestrum/cert.pem", cert)
    text = replace_once(text, "/etc/ssl/kestrum/key.pem", key)
    if http_port:
        text = replace_once(text, "listen 80;", "listen %s:%d;" % (HOST, http_port))
        text = replace_once(text, "listen 443 ssl;", "listen %s:%d ssl;" % (HOST, https_port))
    if not ipv6:
        text = replace_once(text, "listen [::]:80;", "")
        text = replace_once(text, "listen [::]:443 ssl;", "")
    for shipped, port in zip((8081, 8082), upstream_ports):
        text = replace_once(text, "server 127.0.0.1:%d " % shipped,
                            "server 127.0.0.1:%d " % port)
    return text


class ShippedFiles(unittest.TestCase):

    def test_the_unit_and_the_nginx_configuration_pass_their_checks(self):
        folder = tempfile.mkdtemp(prefix="kestrum-deploy-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # The unit as shipped, but for the program's place.
        unit = read(UNIT).replace("/usr/local/bin/kestrum", binary())
        with open(os.path.join(folder, "kestrum@.service"), "w") as f:
            f.write(unit)
        result = subprocess.run(
            [require_program("systemd-analyze"), "verify", "--man=no",
             os.path.join(folder, "kestrum@8081.service")],
            capture_output=True, timeout=60, cwd=folder)
        self.assertEqual((result.returncode, result.stderr.decode(), result.stdout.decode()),
                         (0, "", ""))

        # The nginx configuration with its own ports and IPv6 listeners; "nginx -t"
        # checks without listening.
        cert, key = make_certificate(folder)
        nginx = Nginx(os.path.join(folder, "nginx"),
                      site_configuration(cert, key, None, None, (8081, 8082), ipv6=True))
        code, output = nginx.check()
        self.assertEqual(code, 0, output)
        self.assertIn("test is successful", output)


class BehindNginx(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.certificates = tempfile.mkdtemp(prefix="kestrum-tls-")
        cls.cert, cls.key = make_certificate(cls.certificates)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certificates, ignore_errors=True)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kestrum-deploy-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # The working directory the unit names, shared by both instances, with the
        # sample filter; the sample site beside it.
        workdir = os.path.join(self.folder, "work")
        site = os.path.join(self.folder, "site")
        os.makedirs(workdir)
        shutil.copytree(os.path.join(EXAMPLES, "http", "site"), site)
        self.instances = []
        for _ in range(2):
            instance = UnitInstance(workdir, free_port(), site)
            self.addCleanup(instance.cleanup)
            self.instances.append(instance)
        shutil.copy(os.path.join(EXAMPLES, "http", "KeFilter.rexx"),
                    os.path.join(workdir, self.instances[0].filter_name))
        for instance in self.instances:
            instance.start()

        self.http_port, self.https_port = free_port(), free_port()
        self.nginx = Nginx(os.path.join(self.folder, "nginx"), site_configuration(
            self.cert, self.key, self.http_port, self.https_port,
            [i.port for i in self.instances]))
        self.addCleanup(self.nginx.stop)
        self.nginx.start([self.http_port, self.https_port])
        self.tls = ssl.create_default_context(cafile=self.cert)

    def https(self, target, method="GET", body=None, headers=None):
        """(status, {lower-case header: value}, body) of one request over TLS."""
        conn = http.client.HTTPSConnection(HOST, self.https_port, timeout=TIMEOUT,
                                           context=self.tls)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            answer = conn.getresponse()
            return (answer.status, {k.lower(): v for k, v in answer.getheaders()},
                    answer.read())
        finally:
            conn.close()

    def about(self):
        """The rows of /about over TLS as {label: value}."""
        status, _, body = self.https("/about")
        self.assertEqual(status, 200)
        return dict(re.findall(r"<tr><th>(.*?)</th><td>(.*?)</td></tr>", body.decode()))

    def test_tls_redirect_forms_and_balancing(self):
        status, _, body = self.https("/")
        self.assertEqual(status, 200)
        with open(os.path.join(self.folder, "site", "index.html"), "rb") as f:
            self.assertEqual(body, f.read())

        # nginx takes turns: both instances answer, and the filter sees the client.
        served_by = set()
        for _ in range(6):
            rows = self.about()
            served_by.add(rows["Server address"])
            self.assertEqual(rows["Forwarded for"], "127.0.0.1")
        self.assertEqual(served_by, {"127.0.0.1:%d" % i.port for i in self.instances})

        status, _, body = self.https(
            "/form", method="POST", body="name=Ann&colour=red&message=hi",
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertIn(b"Hello, <b>Ann</b>.", body)
        self.assertEqual(self.https("/form", method="POST", body="x" * 50001, headers={
            "Content-Type": "application/x-www-form-urlencoded"})[0], 413)

        # curl: the folder redirect through TLS, and plain HTTP sent to HTTPS.
        curl = require_program("curl")
        result = subprocess.run(
            [curl, "-sS", "-L", "--max-time", "10", "--cacert", self.cert,
             "https://%s:%d/docs" % (HOST, self.https_port)],
            capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"This is <code>docs/index.html</code>", result.stdout)
        result = subprocess.run(
            [curl, "-sS", "-o", "/dev/null", "--max-time", "10",
             "-w", "%{http_code} %{redirect_url}",
             "http://%s:%d/docs/?x=1" % (HOST, self.http_port)],
            capture_output=True, timeout=20)
        self.assertEqual(result.stdout.decode(), "301 https://%s/docs/?x=1" % HOST)

    def test_slow_clients_wait_in_nginx_not_in_kestrum(self):
        # 50 clients over TLS sending a byte a second: 40 of them a form body (enough
        # to fill the 20 client slots of both instances if nginx passed them on), 10
        # their header.
        slow = []
        for n in range(50):
            conn = socket.create_connection((HOST, self.https_port), timeout=TIMEOUT)
            conn = self.tls.wrap_socket(conn, server_hostname=HOST)
            if n % 5:
                conn.sendall(b"POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             b"application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n")
            else:
                conn.sendall(b"GET /about HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            slow.append(conn)
        self.addCleanup(lambda: [conn.close() for conn in slow])
        failures = []
        done = threading.Event()

        def dribble():
            while not done.wait(1.0):
                for conn in slow:
                    try:
                        conn.sendall(b"a")
                    except OSError as error:
                        failures.append(error)

        feeder = threading.Thread(target=dribble, daemon=True)
        feeder.start()
        try:
            time.sleep(2.5)
            for _ in range(4):
                self.assertEqual(self.https("/docs/notes.txt")[0], 200)
            sent_while_served = len(failures)
            # None of the slow clients is a client of either instance (only the
            # scrape itself, perhaps one request still closing).
            for instance in self.instances:
                conn = http.client.HTTPConnection(HOST, instance.port, timeout=TIMEOUT)
                conn.request("GET", "/metrics")
                metrics = conn.getresponse().read().decode()
                conn.close()
                clients = int(re.search(r"^kestrum_clients (\d+)$", metrics, re.M).group(1))
                self.assertLessEqual(clients, 2, metrics)
        finally:
            done.set()
            feeder.join(TIMEOUT)
        self.assertEqual(sent_while_served, 0, failures[:3])

    def test_requests_go_on_when_one_instance_stops(self):
        stopped, running = self.instances
        self.assertEqual(stopped.stop(), 0)
        for _ in range(4):
            self.assertEqual(self.about()["Server address"], "127.0.0.1:%d" % running.port)


if __name__ == "__main__":
    unittest.main()
