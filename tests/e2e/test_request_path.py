"""End-to-end tests of the request path: listener, Response thread, filter arguments,
limits, the console close sequence and exit codes, on the real binary."""

import os
import re
import select
import signal
import socket
import subprocess
import time
import unittest

from kestrum_harness import HOST, THREAD_SANITIZER, listen_queue, read_all, start_server

# Answers with the three filter arguments, separated by '|', as plain text (VAR
# runs while the filter runs, since it reads the filter's variable).
ECHO_FILTER = """
parse arg a1, a2, a3
out = a1'|'a2'|'a3
'VAR TYPE text/plain NAME out'
return ''
"""

# The same for Gopher, where VAR takes no TYPE.
GOPHER_ECHO_FILTER = """
parse arg a1, a2, a3
out = a1'|'a2'|'a3
'VAR NAME out'
return ''
"""

DATE = r"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"


def http_answer(body):
    """The regular expression of a full answer from 'VAR TYPE text/plain'."""
    return re.compile(
        (r"HTTP/1\.0 200 OK\r\nServer: Kestrum/2\.40\r\nDate: (%s)\r\n"
         r"Content-Type: text/plain\r\nContent-Length: %d\r\n"
         r"Content-Transfer-Encoding: binary\r\nExpires: (%s)\r\n\r\n")
        % (DATE, len(body), DATE) + re.escape(body) + r"\Z")


def accept_line(records, number, client="127.0.0.1", server_addr="127.0.0.1"):
    """The A line expected for a connection to `server_addr`: the short form when that
    is the primary address named in the P line."""
    primary = next(r for r in records if r.startswith("P ")).split()[2]
    if primary == server_addr:
        return "A %d %s" % (number, client)
    return "A %d %s %s" % (number, client, server_addr)


def open_fds(pid):
    return sorted(os.listdir("/proc/%d/fd" % pid), key=int)


class HttpRequests(unittest.TestCase):
    def test_full_request_exact_bytes_and_audit_lines(self):
        server = start_server(self, ECHO_FILTER)
        with server.connect() as conn:
            conn.sendall(b"GET /a%20b HTTP/1.0\r\nHost: x\r\n\r\n")
            client_port = conn.getsockname()[1]
            answer = read_all(conn)
        body = "127.0.0.1 %d 1 127.0.0.1 %d|GET /a%%20b HTTP/1.0|a b" % (
            server.port, client_port)
        match = http_answer(body).match(answer.decode("latin-1"))
        self.assertIsNotNone(match, answer)
        self.assertEqual(match.group(1), match.group(2))  # Expires equals Date

        self.assertEqual(server.stop(), 0)
        records = server.audit_records()
        self.assertEqual(records[0], "D 0 %s GMT ----- Kestrum 2.40 -----"
                         % time.strftime("%Y%m%d", time.gmtime()))
        self.assertEqual(records[1], "P 0 %s %d" % (records[1].split()[2], server.port))
        self.assertIn(accept_line(records, 1), records)
        completion = [r for r in records if r.startswith("C 1 ")]
        self.assertEqual(len(completion), 1, records)
        self.assertRegex(completion[0],
                         r"^C 1 [\d.]+ Sent .* \[%d bytes in [\d.]+s\]$" % len(answer))
        self.assertEqual(records[-1], "I 1 Close")
        self.assertRegex(records[-2], r"^I 1 Bytes sent %d received \d+$" % len(answer))

    def test_simple_request_gets_body_only(self):
        server = start_server(self, ECHO_FILTER)
        answer = server.request(b"GET /index\r\n")
        self.assertRegex(answer.decode(),
                         r"^127\.0\.0\.1 %d 1 127\.0\.0\.1 \d+\|GET /index\|index$"
                         % server.port)

    def test_request_line_forms(self):
        server = start_server(self, ECHO_FILTER)
        cases = [
            # (request line, expected second and third arguments)
            (b"get /x HTTP/1.0", "get /x HTTP/1.0|x"),
            (b"GET /%41%4 HTTP/1.0", "GET /%41%4 HTTP/1.0|A%4"),
            (b"GET /a+b%2Fc HTTP/1.0", "GET /a+b%2Fc HTTP/1.0|a+b/c"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                answer = server.request(line + b"\r\n\r\n").decode("latin-1")
                head, _, body = answer.partition("\r\n\r\n")
                self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), answer)
                self.assertEqual(body.split("|", 1)[1], expected)

    def test_request_line_of_exactly_1000_and_1001_characters(self):
        server = start_server(self, ECHO_FILTER)
        for extra, kept in ((0, 1000), (1, 1000)):
            path = "x" * (1000 - len("GET /") + extra)
            answer = server.request(("GET /" + path + "\r\n").encode()).decode()
            self.assertEqual(answer.split("|")[1], ("GET /" + path)[:kept])

    def test_curl_full_request(self):
        server = start_server(self, ECHO_FILTER)
        result = subprocess.run(
            ["curl", "-s", "-i", "--max-time", "10", "http://%s:%d/some%%20file" % (HOST, server.port)],
            capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        head, _, body = result.stdout.decode().partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"))
        self.assertTrue(body.endswith("|some file"), body)
        self.assertIn("GET /some%20file HTTP/1.1|", body)

    def test_return_codes_seen_by_filter(self):
        server = start_server(self, """
'BOGUS WORD'; r1 = rc
'VAR NAME nosuch'; r2 = rc
'SET'; r3 = rc
out = r1 r2 r3
'VAR TYPE text/plain NAME out'
return ''
""")
        answer = server.request(b"GET / HTTP/1.0\r\n\r\n").decode()
        self.assertTrue(answer.endswith("\r\n\r\n-8 42 21"), answer)

    def test_filter_that_returns_nothing(self):
        server = start_server(self, "return ''")
        answer = server.request(b"GET /\r\n").decode()
        self.assertIn("[No information available]", answer)
        self.assertFalse(answer.startswith("HTTP/"))

    def test_filter_that_answered_and_returns_nothing(self):
        server = start_server(self, "out = 'done'\n'VAR NAME out'\nreturn ''")
        self.assertEqual(server.request(b"GET /\r\n"), b"done")


class RequestArrival(unittest.TestCase):
    def test_requests_arriving_at_any_moment_after_their_connections(self):
        # All clients connect first, so that many wait for their requests at once;
        # the requests then come in another order: with the connection, a moment
        # later, after a long pause, in pieces on both sides of it, or not at all.
        # Each is served or recorded, none is lost or mixed up, and the server still
        # drains and closes cleanly.
        server = start_server(self, """
parse arg , line
out = line
'VAR TYPE text/plain NAME out'
return ''
""")
        cases = [  # (path, [(seconds after the connections, bytes)], None: close unsent)
            ("/late", [(0.30, b"GET /late HTTP/1.0\r\n\r\n")]),
            ("/first", [(0.0, b"GET /first HTTP/1.0\r\n\r\n")]),
            ("/soon", [(0.02, b"GET /soon HTTP/1.0\r\n\r\n")]),
            ("/pieces", [(0.01, b"GET /pie"), (0.12, b"ces HTTP/1.0\r\n"), (0.2, b"\r\n")]),
            ("/simple", [(0.04, b"GET /simple\r\n")]),
            ("/gone", None),
            ("/after", [(0.08, b"GET /after HTTP/1.0\r\n\r\n")]),
        ]
        conns = [server.connect() for _ in cases]
        for conn in conns:
            self.addCleanup(conn.close)
        steps = sorted((when, i, data) for i, (_, pieces) in enumerate(cases)
                       for when, data in (pieces or [(0.05, None)]))
        start = time.monotonic()
        for when, i, data in steps:
            time.sleep(max(0.0, start + when - time.monotonic()))
            if data is None:
                conns[i].close()
            else:
                conns[i].sendall(data)
        for (path, pieces), conn in zip(cases, conns):
            if pieces is None:
                continue
            with self.subTest(path=path):
                answer = read_all(conn)
                if path == "/simple":
                    self.assertEqual(answer, b"GET /simple")
                else:
                    self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer)
                    self.assertTrue(answer.endswith(b"GET %s HTTP/1.0" % path.encode()))
        self.assertEqual(server.stop(), 0)
        records = server.audit_records()
        accepted = [r for r in records if r.startswith("A ")]
        ended = [r for r in records if re.match(r"[CN] \d+ ", r)]
        self.assertEqual(len(accepted), len(cases))
        self.assertEqual(len(ended), len(cases), records)
        self.assertEqual(len([r for r in ended if r.startswith("N ")]), 1, records)


class GopherRequests(unittest.TestCase):
    def test_selectors_with_and_without_search(self):
        server = start_server(self, GOPHER_ECHO_FILTER, protocol=None)
        cases = [
            (b"dir\tfirst second\r\n", "dir|first second"),
            (b"dir/file\r\n", "dir/file|"),
            (b"\r\n", "|"),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                answer = server.request(request).decode()
                self.assertTrue(answer.endswith(".\r\n"), answer)
                self.assertEqual(answer[:-3].split("|", 1)[1], expected)
        self.assertEqual(server.stop(), 0)
        self.assertIn("I 0 No protocol specified on startup; GOPHER assumed",
                      server.audit_records())

    def test_curl_gopher_menu_and_search(self):
        server = start_server(self, GOPHER_ECHO_FILTER, protocol="GOPHER")
        for url, expected in (("/1dir", "dir|"), ("/7find%09two%20words", "find|two words")):
            with self.subTest(url=url):
                result = subprocess.run(
                    ["curl", "-s", "--max-time", "10", "gopher://%s:%d%s" % (HOST, server.port, url)],
                    capture_output=True, timeout=20)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode().split("|", 1)[1], expected + ".\r\n")


class Limits(unittest.TestCase):
    def test_header_limit_halts_transaction(self):
        server = start_server(self, """
'SET LIMITHEADER 1'
x = REQFIELD('Host')
out = 'not halted'
'VAR TYPE text/plain NAME out'
return ''
""")
        long_line = b"X-Fill: " + b"f" * 400 + b"\r\n"
        answer = server.request(b"GET / HTTP/1.0\r\n" + long_line * 3 + b"Host: h\r\n\r\n")
        self.assertNotIn(b"not halted", answer)
        server.wait_audit(r"^L 1 Transaction halted after 1kB of header read$")
        # The server goes on serving.
        self.assertIn(b"not halted", server.request(b"GET / HTTP/1.0\r\nHost: h\r\n\r\n"))

    def test_client_limit_one_with_two_clients(self):
        server = start_server(self, """
'SET LIMITCLIENTS 1'
parse arg , line
out = line
'VAR TYPE text/plain NAME out'
return ''
""")
        server.request(b"GET /setup HTTP/1.0\r\n\r\n")
        time.sleep(0.5)  # the set-up transaction ends just after its answer
        first = server.connect()
        self.addCleanup(first.close)
        time.sleep(0.3)  # the first transaction is live, waiting for its request
        second = server.connect()
        self.addCleanup(second.close)
        second.sendall(b"GET /second HTTP/1.0\r\n\r\n")
        second.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            second.recv(1)
        first.sendall(b"GET /first HTTP/1.0\r\n\r\n")
        self.assertTrue(read_all(first).endswith(b"GET /first HTTP/1.0"))
        self.assertTrue(read_all(second).endswith(b"GET /second HTTP/1.0"))
        self.assertEqual(server.stop(), 0)
        records = server.audit_records()
        self.assertEqual([r for r in records if r.startswith("L ")],
                         ["L 0 Maximum clients (1) exceeded"])

    def test_listen_queue_holds_the_clients_of_the_limit_and_five_more(self):
        # Linux drops a connection attempt that finds the listen queue full (its
        # client tries again only a second later), while one that the queue takes
        # completes its handshake at once, before the server accepts it. The queue
        # follows SET LIMITCLIENTS, down from 20 to 1 and up again to 3.
        server = start_server(self, """
parse arg , line
parse var line . '/' limit .
'SET LIMITCLIENTS' limit
return 'STRING set'
""")

        for limit in (1, 3):
            with self.subTest(limit=limit):
                self.assertIn(b"set", server.request(b"GET /%d HTTP/1.0\r\n\r\n" % limit))
                time.sleep(0.3)  # the set-up transaction ends just after its answer
                live = [server.connect() for _ in range(limit)]
                waiting = []
                try:
                    deadline = time.monotonic() + 10
                    while listen_queue(server.port) != 0 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    # The limit's clients are live: none waits to be accepted.
                    self.assertEqual(listen_queue(server.port), 0)
                    for _ in range(limit + 8):
                        conn = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        conn.setblocking(False)
                        waiting.append(conn)
                        conn.connect_ex((HOST, server.port))
                    time.sleep(0.5)
                    _, writable, _ = select.select([], waiting, [], 0)
                    queued = [c for c in writable
                              if c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0]
                    # Linux takes one more than the length asked of listen().
                    self.assertEqual(len(queued), limit + 5 + 1)
                finally:
                    for conn in live + waiting:
                        conn.close()

    def test_inactive_client_halted_by_watchdog(self):
        server = start_server(self, "'SET LIMITTIMEINACTIVE 1'\nreturn 'STRING set'")
        server.request(b"GET /\r\n")
        with server.connect(timeout=15) as silent:
            self.assertEqual(read_all(silent, timeout=15), b"")
        server.wait_audit(r"^L 2 Transaction halted after \d+ seconds inactive$")

    # ThreadSanitizer holds an asynchronous signal back until the thread next calls
    # into the C library, which a filter looping inside the interpreter never does,
    # so under it the halt signal cannot reach such a filter.
    @unittest.skipIf(THREAD_SANITIZER, "ThreadSanitizer defers the halt signal")
    def test_filter_in_tight_loop_is_halted_and_server_goes_on(self):
        server = start_server(self, """
parse arg , line
if line = 'GET /loop' then do
  'SET LIMITTIMEINACTIVE 1'
  do forever; end
end
return 'STRING alive'
""")
        self.assertEqual(server.request(b"GET /loop\r\n", timeout=15), b"")
        server.wait_audit(r"^L 1 Transaction halted after \d+ seconds inactive$")
        self.assertIn(b"alive", server.request(b"GET /after\r\n"))
        self.assertEqual(server.stop(), 0)
        self.assertFalse([r for r in server.audit_records() if r.startswith("F ")])


class CloseAndExitCodes(unittest.TestCase):
    def test_sigterm_waits_for_live_client(self):
        server = start_server(self, ECHO_FILTER)
        client = server.connect()
        self.addCleanup(client.close)
        time.sleep(0.3)
        server.send_signal(signal.SIGTERM)
        time.sleep(1.0)
        self.assertTrue(server.running())
        self.assertIn("Kestrum close delayed because one or more clients are active.",
                      server.stderr())
        client.sendall(b"GET /last HTTP/1.0\r\n\r\n")
        self.assertIn(b"GET /last HTTP/1.0", read_all(client))
        self.assertEqual(server.wait_exit(), 0)
        self.assertEqual(server.audit_records()[-1], "I 1 Close")

    def test_sigterm_a_moment_after_connections_still_serves_them(self):
        # The close begins once both connections are accepted, while they are new;
        # the second's request comes at once, the first's only a second later.
        # (Connections still waiting to be accepted when a close begins are not.)
        server = start_server(self, ECHO_FILTER)
        first, second = server.connect(), server.connect()
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        deadline = time.monotonic() + 5
        while listen_queue(server.port) != 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        server.send_signal(signal.SIGTERM)
        time.sleep(0.02)
        second.sendall(b"GET /second HTTP/1.0\r\n\r\n")
        self.assertIn(b"GET /second HTTP/1.0", read_all(second))
        time.sleep(1.0)
        self.assertTrue(server.running())
        first.sendall(b"GET /first HTTP/1.0\r\n\r\n")
        self.assertIn(b"GET /first HTTP/1.0", read_all(first, timeout=5))
        self.assertEqual(server.wait_exit(), 0)

    def test_second_sigterm_closes_at_once(self):
        server = start_server(self, ECHO_FILTER)
        client = server.connect()
        self.addCleanup(client.close)
        time.sleep(0.3)
        server.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertTrue(server.running())
        self.assertEqual(server.stop(), 0)

    def test_missing_filter_fails_with_8_and_no_socket(self):
        server = start_server(self, "", write_filter=False, wait=False)
        self.assertEqual(server.wait_exit(), 8)
        self.assertEqual(server.stderr(),
                         "Sorry, unable to continue.  [Could not find the filter 'KeFilter.%d'.]\n"
                         % server.port)

    def test_port_in_use_fails_at_once(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        server = start_server(self, ECHO_FILTER, port=holder.getsockname()[1], wait=False)
        self.assertEqual(server.wait_exit(), 8)
        self.assertIn("[Could not Bind: port already in use.]", server.stderr())


class BadRequestBytes(unittest.TestCase):
    def test_garbage_never_hurts_the_server(self):
        server = start_server(self, ECHO_FILTER)
        before = open_fds(server.process.pid)
        requests = [
            b"GET /a\x00b HTTP/1.0\r\n\r\n",
            b"\x00\x00\x00\x00",
            bytes(range(256)) * 4,
            b"GET /no-line-end",
            b"A" * (10 * 1024 * 1024),
            b"\xff\xfe%%%%%\t\t\t \r\n\r\n",
        ]
        for data in requests:
            with self.subTest(data=data[:20]):
                with server.connect() as conn:
                    try:
                        conn.sendall(data)
                        conn.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass  # the server may answer and close before all is sent
                    read_all(conn)
                self.assertTrue(server.running())
        answer = server.request(b"GET /fine HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.endswith(b"|fine"), answer)
        deadline = time.monotonic() + 5
        while open_fds(server.process.pid) != before and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(open_fds(server.process.pid), before)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
