"""What the operator meets around a run: --help and --version of both programs, an
option word that is not understood, a data directory that does not exist, CHECK,
a restart on the port of a run that has just ended, and a privileged port."""

import os
import socket
import subprocess
import tempfile
import unittest

from kestrum_harness import (KestrumServer, binary, built_program, free_port,
                             port_is_listening, start_server, tcp_sockets)

TIMEOUT = 10.0
ECHO_FILTER = "parse arg . , request\nreturn 'STRING' request\n"
OPTION_WORDS = ["PORT", "HTTP", "GOPHER", "DATADIR", "FILTER", "QUIETFAIL", "DIAG", "DIAG2",
                "REUSE", "TRACE", "DIAGMSG", "TEST", "CONSOLE", "CHECK"]
ENVIRONMENT = ["KESTRUM_DIAG_SOCKET", "XDG_RUNTIME_DIR", "TZ"]
INVALID = "Sorry, unable to continue.  [Kestrum was called with an invalid parameter.]\n"
NOBODY = (65534, 65534)


def diag_binary():
    return built_program("KESTRUM_DIAG_BINARY", "kestrum-diag")


def new_server(test, filter_text=ECHO_FILTER, **kwargs):
    """A server that is not started yet, removed when the test ends."""
    server = KestrumServer(filter_text, **kwargs)
    test.addCleanup(server.cleanup)
    return server


def run_to_end(server):
    """Starts `server` without waiting for it to listen; returns its exit code."""
    server.start(wait=False)
    return server.wait_exit(TIMEOUT)


def files_made(server):
    """Files in the server's working directory apart from the filter and the
    harness's captures of standard output and error."""
    return sorted(set(os.listdir(server.workdir)) - {server.filter_name, ".stdout", ".stderr"})


def sockets_in_time_wait(port):
    """How many connections with local port `port` are in TIME_WAIT."""
    return sum(1 for state, _ in tcp_sockets(port) if state == "06")


class HelpAndVersion(unittest.TestCase):
    def test_both_programs_answer_and_exit_0(self):
        with tempfile.TemporaryDirectory(prefix="kestrum-help-") as workdir:
            for program in (binary(), diag_binary()):
                for word in ("--help", "-h", "--version"):
                    with self.subTest(program=os.path.basename(program), word=word):
                        answer = subprocess.run([program, word], cwd=workdir,
                                                capture_output=True, timeout=TIMEOUT)
                        self.assertEqual(answer.returncode, 0)
                        self.assertEqual(answer.stderr, b"")
                        if word == "--version":
                            self.assertEqual(answer.stdout, b"Kestrum 2.40\n")
                        else:
                            self.assertTrue(answer.stdout.startswith(b"Usage: "))
            self.assertEqual(os.listdir(workdir), [])

        usage = subprocess.run([binary(), "--help"], capture_output=True,
                               timeout=TIMEOUT).stdout.decode()
        for word in OPTION_WORDS + ENVIRONMENT:
            self.assertRegex(usage, r"(?m)^ +(\S+, )?%s\b" % word)

    def test_viewer_refuses_other_arguments(self):
        answer = subprocess.run([diag_binary(), "--bogus"], capture_output=True,
                                timeout=TIMEOUT)
        self.assertEqual(answer.returncode, 2)
        self.assertIn(b"'--bogus' not understood", answer.stderr)


class InvalidParameter(unittest.TestCase):
    def test_the_word_is_named_and_nothing_is_written(self):
        cases = [
            (["Bogus"],
             "Kestrum did not understand 'Bogus' (kestrum --help lists the option words)"),
            (["GOPHER"], "Kestrum did not understand 'GOPHER' after 'HTTP': name one protocol only"),
            (["DATADIR"], "Kestrum did not understand 'DATADIR' without a directory"),
        ]
        for options, line in cases:
            with self.subTest(options=options):
                server = new_server(self, options=options)
                self.assertEqual(run_to_end(server), 8)
                self.assertEqual(server.stderr(), INVALID + line + "\n")
                self.assertEqual(files_made(server), [])
                self.assertFalse(port_is_listening(server.port))

    def test_saved_settings_stay_as_they_were(self):
        server = new_server(self, files={"other.cmd": "return ''\n"})
        saved = ("[Kestrum.%d]\nFilter=%s\n" % (server.port, server.filter_name)).encode()
        server.write_file("Kestrum.ini", saved)
        server.options = ["FILTER", "other.cmd", "DATADIR", server.workdir, "nonsense"]
        self.assertEqual(run_to_end(server), 8)
        self.assertEqual(server.read_file("Kestrum.ini"), saved)


class DataDirectory(unittest.TestCase):
    def test_a_missing_directory_is_warned_about_and_the_server_runs(self):
        server = new_server(self)
        missing = server.path("none") + "/"
        server.options = ["DATADIR", missing]
        server.start()
        self.assertEqual(server.stderr(),
                         "Kestrum: warning: the data directory %s does not exist\n" % missing)
        self.assertIn(b"GET / HTTP/1.0", server.request(b"GET / HTTP/1.0\r\n\r\n"))
        self.assertEqual(server.stop(), 0)

        present = new_server(self, files={"site/index.html": "x"})
        present.options = ["DATADIR", present.path("site")]
        present.start()
        self.assertEqual(present.stop(), 0)
        self.assertEqual(present.stderr(), "")


class Check(unittest.TestCase):
    """CHECK parses the filter without running it and serves nothing."""

    def check(self, filter_text, **kwargs):
        server = new_server(self, filter_text, options=["CHECK"] + kwargs.pop("options", []),
                            files={"site/index.html": "x"}, **kwargs)
        server.options += ["DATADIR", server.path("site")]
        code = run_to_end(server)
        self.assertFalse(port_is_listening(server.port))
        self.assertEqual(files_made(server), ["site"])
        return server, code

    def test_a_well_formed_filter_is_not_run(self):
        server, code = self.check("call lineout 'ran.txt', 'ran'\nreturn 'STRING hi'\n")
        self.assertEqual(code, 0)
        self.assertEqual(server.stdout(),
                         "Filter %s is well formed\n" % server.path(server.filter_name))
        self.assertEqual(server.stderr(), "")

    def test_syntax_errors_are_shown_with_their_line(self):
        deep = "".join("say 'line %d'\n" % n for n in range(1, 301)) + "x = ((1)\nsay 'end'\n"
        cases = [
            ("deep in the file", deep, 36, 301, 'Unmatched "(" in expression'),
            ("unmatched comment", "say 1\nsay 2\n/* never closed\nsay 3\n", 6, 3,
             'Unmatched "/*" or quote'),
            ("incomplete DO", "do i = 1 to 3\n  say i\n", 14, 2, "Incomplete DO/SELECT/IF"),
        ]
        for name, text, error, line, message in cases:
            with self.subTest(name):
                server, code = self.check(text)
                self.assertEqual(code, 8)
                self.assertEqual(server.stdout(), "")
                path = server.path(server.filter_name)
                stderr = server.stderr()
                self.assertIn('Error %d running "%s", line %d: %s\n' % (error, path, line, message),
                              stderr)
                self.assertTrue(stderr.endswith(
                    "Filter %s is not well formed (Rexx error %d)\n" % (path, error)), stderr)

    def test_the_filter_is_settled_as_a_run_would(self):
        # FILTER without a '.' takes the port, as in a run.
        port = free_port()
        server, code = self.check("return ''\n", port=port, filter_name="mine.%d" % port,
                                  options=["FILTER", "mine"])
        self.assertEqual(code, 0)
        self.assertEqual(server.stdout(), "Filter %s is well formed\n" % server.path("mine.%d" % port))
        server, code = self.check("return ''\n", options=["Bogus"])
        self.assertEqual(code, 8)
        self.assertEqual(server.stdout(), "")
        self.assertEqual(server.stderr(), INVALID + "Kestrum did not understand 'Bogus' "
                         "(kestrum --help lists the option words)\n")


class Binding(unittest.TestCase):
    def test_a_restart_binds_while_the_last_run_has_connections_in_time_wait(self):
        first = start_server(self, ECHO_FILTER)
        self.assertIn(b"GET /a", first.request(b"GET /a HTTP/1.0\r\n\r\n"))
        self.assertEqual(first.stop(), 0)
        # The server closes its connections first, so they wait in TIME_WAIT on its port.
        self.assertGreater(sockets_in_time_wait(first.port), 0)

        second = start_server(self, ECHO_FILTER, port=first.port)
        self.assertIn(b"GET /b", second.request(b"GET /b HTTP/1.0\r\n\r\n"))
        self.assertEqual(second.stop(), 0)

    def test_a_privileged_port_fails_at_once_for_an_unprivileged_user(self):
        first_free = unprivileged_port_start()
        if first_free <= 1:
            self.skipTest("every port is unprivileged on this system")
        if os.geteuid() == 0 and not can_run_as(NOBODY):
            self.skipTest("cannot run a process as an unprivileged user here")
        port = free_privileged_port(first_free)
        if port is None:
            self.skipTest("no free port below %d" % first_free)
        server = new_server(self, port=port, run_as=NOBODY if os.geteuid() == 0 else None)
        self.assertEqual(run_to_end(server), 8)
        self.assertIn("Sorry, unable to continue.  [Could not Bind: permission denied for port "
                      "%d.]\nPorts below %d need root or the CAP_NET_BIND_SERVICE capability"
                      % (port, first_free), server.stderr())
        self.assertIn("F 0 Could not Bind: permission denied for port %d" % port,
                      server.audit_records())


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


def can_run_as(identity):
    uid, gid = identity
    try:
        return subprocess.run(["true"], user=uid, group=gid, extra_groups=[],
                              timeout=TIMEOUT).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def free_privileged_port(limit):
    """A port below `limit` that can be bound now (the test runs as root), or None."""
    for port in range(min(limit, 1024) - 1, 0, -1):
        if port_is_listening(port):
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port
    return None


if __name__ == "__main__":
    unittest.main()
