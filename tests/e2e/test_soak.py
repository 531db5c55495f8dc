"""A soak with misbehaving clients: many clients at once mixing good requests,
clients that leave mid-request or mid-response, slow readers, oversized headers and
bodies, HTTP/0.9 and Gopher, and filters that fail, loop until halted, recurse without
end or return huge strings.  Afterwards the server still answers, its descriptors are
back where they started, its threads within the pool's bound, its memory within a few
MB of warm-up; every accepted transaction has exactly one A line and exactly one
closing line (C, N or L); every audit line parses; and CONTROL STATISTICS agrees with
the audit file.

The run lasts KESTRUM_SOAK_SECONDS (30 by default) after a warm-up of a quarter of
that (at least 8 s)."""

import collections
import os
import random
import re
import socket
import threading
import time
import unittest

from kestrum_harness import ADDRESS_SANITIZER, THREAD_SANITIZER, read_all, start_server

SOAK_SECONDS = float(os.environ.get("KESTRUM_SOAK_SECONDS", "30"))
CLIENTS = 12
LIMIT_CLIENTS = 40
MAX_IDLE_THREADS = 64  # the Response thread pool keeps at most this many idle threads
KEPT_IDLE_THREADS = 2  # and ends the others after 5 s idle
RSS_SLACK_KB = 4096

HTTP_FILTER = r"""parse arg source, request, selector
select
  when selector = 'setup' then do
    'SET LIMITTIMEINACTIVE 2'
    'SET LIMITTIMETOTAL 3'
    'SET LIMITCLIENTS """ + str(LIMIT_CLIENTS) + r"""'
    return 'STRING set' rc
  end
  when selector = 'stats' then return 'CONTROL STATISTICS'
  when selector = 'err' then x = 1 + 'a'
  when selector = 'loop' then do forever; nop; end
  when selector = 'deep' then return 'STRING' deep(1)
  when selector = 'huge' then return 'STRING' copies('x', 300000)
  when selector = 'big' then return 'FILE TYPE application/octet-stream NAME' datadir()'big.bin'
  when selector = 'body' then do
    'READ BODY VAR body'
    return 'STRING body' rc length(body)
  end
  otherwise nop
end
return 'STRING ok'

deep: procedure
  parse arg n
  return deep(n + 1)
"""

GOPHER_FILTER = r"""parse arg source, request, selector
if selector = 'err' then x = 1 + 'a'
return 'STRING ok' selector
"""

AUDIT_LINE = re.compile(r"^\d{6} ([A-Z]) (\d+)(?: (.*))?$")


def open_files(pid):
    """What each open descriptor of process `pid` refers to."""
    folder = "/proc/%d/fd" % pid
    names = []
    for fd in os.listdir(folder):
        try:
            names.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return sorted(re.sub(r"\[\d+\]", "[]", name) for name in names)


def proc_figures(pid):
    """(open descriptors, threads, resident kB) of process `pid`."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            key, _, value = row.partition(":")
            figures[key] = value.split()
    return fds, int(figures["Threads"][0]), int(figures["VmRSS"][0])


def settled_figures(pid, start_threads):
    """proc_figures once the pool has ended the idle threads beyond the few it keeps
    (after 5 s idle) and the watchdog has handed the freed memory back, so that two
    figures taken this way compare like with like; at most 15 s."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if proc_figures(pid)[1] <= start_threads + KEPT_IDLE_THREADS:
            break
        time.sleep(0.25)
    time.sleep(1.5)
    return proc_figures(pid)


def exchange(port, data, timeout=15.0, read_limit=None, slow=False, close_early=False):
    """Sends `data` and reads the answer (or part of it)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        if data:
            conn.sendall(data)
        if close_early:
            return b""
        if read_limit is not None:
            return conn.recv(read_limit)
        if slow:
            # Slow enough that the server waits on every send, fast enough to end
            # well within the total time limit.
            got = []
            while True:
                chunk = conn.recv(8192)
                if not chunk:
                    return b"".join(got)
                got.append(chunk)
                time.sleep(0.005)
        return read_all(conn, timeout)


class Soak(unittest.TestCase):
    def setUp(self):
        # No diagnostic viewer: one that another program runs on this machine would
        # give the server its (process-wide, kept) sending socket in mid-run.
        quiet = {"KESTRUM_DIAG_SOCKET": "/nonexistent/kestrum-diag"}
        self.http = start_server(self, HTTP_FILTER, env=quiet,
                                 files={"KeHTTP/big.bin": b"b" * 600000})
        self.gopher = start_server(self, GOPHER_FILTER, protocol="GOPHER", env=quiet)
        answer = self.http.request(b"GET /setup HTTP/1.0\r\n\r\n")
        self.assertIn(b"set 0", answer)
        self.failures = []
        self.lock = threading.Lock()

    def behaviours(self):
        hp, gp = self.http.port, self.gopher.port

        def good():
            a = exchange(hp, b"GET /ok HTTP/1.0\r\nHost: soak\r\n\r\n")
            return a.startswith(b"HTTP/1.0 200") and b"\r\nok\r\n" in a

        def simple():
            a = exchange(hp, b"GET /ok\r\n")
            return not a.startswith(b"HTTP/") and b"\r\nok\r\n" in a

        def gopher():
            return b"ok " in exchange(gp, b"sel\tsearch\r\n")

        def gopher_error():
            exchange(gp, b"err\r\n")
            return True

        def leave_mid_request():
            exchange(hp, b"GET /ok HTTP/1.0\r\nHost: x", close_early=True)
            return True

        def leave_mid_response():
            exchange(hp, b"GET /big HTTP/1.0\r\n\r\n", read_limit=100)
            return True

        def slow_reader():
            # The whole file; on a machine loaded by other work the total time limit
            # may cut it off first (the audit check then wants its L line).
            a = exchange(hp, b"GET /big HTTP/1.0\r\n\r\n", slow=True)
            return a.startswith(b"HTTP/1.0 200") or a == b""

        def oversized_header():
            lines = b"".join(b"X-Pad-%d: %s\r\n" % (i, b"p" * 400) for i in range(40))
            exchange(hp, b"GET /ok HTTP/1.0\r\n" + lines + b"\r\n")
            return True

        def oversized_body():
            body = b"q" * 120000
            exchange(hp, b"POST /body HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return True

        def rexx_error():
            return exchange(hp, b"GET /err HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 500")

        def deep():
            # A 500 page, or nothing when the total time limit came first under load.
            a = exchange(hp, b"GET /deep HTTP/1.0\r\n\r\n")
            return a.startswith(b"HTTP/1.0 500") or a == b""

        def huge():
            return exchange(hp, b"GET /huge HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200")

        def loop():
            exchange(hp, b"GET /loop HTTP/1.0\r\n\r\n")
            return True

        weighted = [(good, 10), (simple, 4), (gopher, 4), (gopher_error, 1),
                    (leave_mid_request, 2), (leave_mid_response, 2), (slow_reader, 1),
                    (oversized_header, 1), (oversized_body, 1), (rexx_error, 2),
                    (huge, 2)]
        # ThreadSanitizer holds back the halt signal of a filter that never calls
        # the C library.
        weighted += [] if THREAD_SANITIZER else [(loop, 1)]
        weighted += [(deep, 1)]
        return [b for b, w in weighted for _ in range(w)]

    def run_clients(self, seconds):
        deadline = time.monotonic() + seconds
        choices = self.behaviours()
        counts = collections.Counter()

        def client(seed):
            rng = random.Random(seed)
            while time.monotonic() < deadline:
                behaviour = rng.choice(choices)
                try:
                    ok = behaviour()
                except OSError as e:
                    ok = behaviour.__name__ in ("leave_mid_response", "oversized_header",
                                                "oversized_body", "loop", "slow_reader")
                    if not ok:
                        ok = repr(e)
                with self.lock:
                    counts[behaviour.__name__] += 1
                    if ok is not True:
                        self.failures.append((behaviour.__name__, ok))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(seconds + 60)
        self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
        return counts

    def settle(self):
        """Waits until no transaction is live (the statistics say one client: the
        asking one) and the pool has taken its threads back."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            text = self.http.request(b"GET /stats\r\n").decode("latin-1")
            if re.search(r"^One client \[", text, re.M):
                time.sleep(1.5)
                return text
            time.sleep(0.25)
        self.fail("transactions still live after the clients stopped")

    def check_audit(self, server):
        """Every line parses; each transaction has one A line and is closed once: one
        C or N line, or one L line, or both when a completed response was followed
        by a header drain that passed LIMITHEADER (the answer went out, then the
        transaction was halted)."""
        accepted = collections.Counter()
        ends = collections.defaultdict(list)
        letters = collections.Counter()
        for line in server.audit_lines():
            m = AUDIT_LINE.match(line)
            self.assertIsNotNone(m, "unparsable audit line %r" % line)
            letter, number = m.group(1), int(m.group(2))
            letters[letter] += 1
            if letter == "A":
                accepted[number] += 1
            elif letter in "CNL":
                ends[number].append(letter)
        doubled = {n: c for n, c in accepted.items() if c != 1}
        self.assertEqual(doubled, {}, "transactions with more than one A line")
        wrong = {n: "".join(ends[n]) for n in accepted
                 if "".join(sorted(ends[n])) not in ("C", "N", "L", "CL")}
        self.assertEqual(wrong, {}, "transactions not closed exactly once")
        self.assertEqual(set(ends) - set(accepted), set(), "closing lines of no transaction")
        return letters

    def test_misbehaving_clients(self):
        pid = self.http.process.pid
        start_fds, start_threads, _ = proc_figures(pid)
        start_files = open_files(pid)

        self.run_clients(max(8.0, SOAK_SECONDS / 4))
        self.settle()
        warm_fds, warm_threads, warm_rss = settled_figures(pid, start_threads)

        counts = self.run_clients(SOAK_SECONDS)
        self.settle()
        fds, threads, rss = settled_figures(pid, start_threads)

        self.assertEqual(self.failures, [], "requests answered wrongly")
        wanted = ("good", "gopher", "deep") + (() if THREAD_SANITIZER else ("loop",))
        self.assertTrue(all(counts[name] > 0 for name in wanted), counts)
        self.assertEqual(open_files(pid), start_files, "descriptors left open")
        self.assertLessEqual(threads, start_threads + MAX_IDLE_THREADS)
        self.assertLessEqual(threads, max(warm_threads, start_threads) + LIMIT_CLIENTS)
        # AddressSanitizer keeps freed memory in quarantine (up to 256 MB) and
        # ThreadSanitizer keeps a history of every access, so the resident size says
        # nothing under either; the normal build checks it.
        if not (ADDRESS_SANITIZER or THREAD_SANITIZER):
            self.assertLessEqual(rss, warm_rss + RSS_SLACK_KB,
                                 "resident memory grew from %d kB to %d kB" % (warm_rss, rss))
        self.assertIn(b"\r\nok\r\n", self.http.request(b"GET /ok\r\n"))
        self.assertIn(b"ok ", self.gopher.request(b"x\r\n"))

        # The statistics the server keeps agree with its audit file: the asking
        # transaction is counted and accepted, but not yet completed.
        statistics = self.http.request(b"GET /stats\r\n").decode("latin-1")
        self.assertEqual(self.http.stop(timeout=30), 0)
        self.assertEqual(self.gopher.stop(timeout=30), 0)
        letters = self.check_audit(self.http)
        self.check_audit(self.gopher)

        def figure(pattern):
            m = re.search(r"^(\d+|One|No) " + pattern, statistics, re.M)
            self.assertIsNotNone(m, statistics)
            return {"One": 1, "No": 0}.get(m.group(1)) or int(m.group(1).replace("No", "0"))

        self.assertEqual(figure(r"transactions?"), letters["A"], statistics)
        self.assertEqual(figure(r"errors?"), letters["E"], statistics)
        self.assertEqual(figure(r"limits? exceeded"), letters["L"], statistics)
        print("\nsoak %.0fs: %s; A %d C %d N %d L %d E %d; fds %d/%d/%d, threads %d/%d/%d, "
              "rss %d->%d kB" % (SOAK_SECONDS, dict(counts), letters["A"], letters["C"],
                                 letters["N"], letters["L"], letters["E"], start_fds, warm_fds,
                                 fds, start_threads, warm_threads, threads, warm_rss, rss))


if __name__ == "__main__":
    unittest.main()
