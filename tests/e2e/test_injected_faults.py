"""Faults injected from outside while the server runs: Kestrum.ini removed, corrupt
or replaced by a directory; the data directory removed; the audit file deleted; too
few descriptors (a low `ulimit -n`); the filter file edited, broken or deleted; no
thread to be had for a new client. Each ends at most the transactions it touches; the
server goes on answering and closes normally. Two faults stop the server as designed,
cleanly and with their reason: a filter file that is gone, and an audit file that can
no longer be written (a full disk, a write error), which never leaves a partial line."""

import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from kestrum_harness import (AUDIT_LINE, KestrumServer, binary, port_is_listening, read_all,
                             start_server)

QUIET = {"KESTRUM_DIAG_SOCKET": "/nonexistent/kestrum-diag"}


def ok_page(answer, text):
    return answer.startswith(b"HTTP/1.0 200") and (b"\r\n%s\r\n" % text) in answer


class FilesRemoved(unittest.TestCase):
    FILTER = r"""parse arg source, request, selector
if selector = 'save' then do
  'SET LIMITCLIENTS 33'
  return 'STRING saved' rc
end
if selector = 'file' then return 'FILE TYPE text/plain NAME' datadir()'page.txt'
return 'STRING ok'
"""

    def start(self):
        return start_server(self, self.FILTER, env=QUIET,
                            files={"KeHTTP/page.txt": "page text"})

    def test_settings_file_removed_corrupt_or_a_directory(self):
        cases = [
            ("removed", lambda s: os.remove(s.path("Kestrum.ini"))),
            ("corrupt", lambda s: s.write_file("Kestrum.ini", b"\x00\xff[Kestrum.\n=\n[[\n")),
            ("a directory", lambda s: (os.remove(s.path("Kestrum.ini")),
                                       os.mkdir(s.path("Kestrum.ini")))),
        ]
        for name, damage in cases:
            with self.subTest(name):
                server = self.start()
                self.assertTrue(ok_page(server.request(b"GET /x HTTP/1.0\r\n\r\n"), b"ok"))
                damage(server)
                self.assertIn(b"saved 0", server.request(b"GET /save HTTP/1.0\r\n\r\n"))
                # The watchdog saves changed settings every few seconds.
                time.sleep(6)
                self.assertTrue(ok_page(server.request(b"GET /x HTTP/1.0\r\n\r\n"), b"ok"))
                self.assertEqual(server.stop(), 0)
                self.assertNotIn("Sorry", server.stderr())

    def test_data_directory_removed(self):
        server = self.start()
        self.assertIn(b"page text", server.request(b"GET /file HTTP/1.0\r\n\r\n"))
        shutil.rmtree(server.path("KeHTTP"))
        gone = server.request(b"GET /file HTTP/1.0\r\n\r\n")
        self.assertNotIn(b"page text", gone)
        server.wait_audit(r'^E \d+ Open file ".*page\.txt" failed')
        self.assertTrue(ok_page(server.request(b"GET /x HTTP/1.0\r\n\r\n"), b"ok"))
        self.assertEqual(server.stop(), 0)

    def test_audit_file_deleted_while_running(self):
        server = self.start()
        server.request(b"GET /x HTTP/1.0\r\n\r\n")
        server.wait_audit(r"^C 1 ")
        os.remove(server.path(server.audit_name()))
        self.assertTrue(ok_page(server.request(b"GET /x HTTP/1.0\r\n\r\n"), b"ok"))
        # The next write notices the deleted file and starts a new one.
        records = server.wait_audit(r"^C 2 ")
        self.assertFalse(any(r.startswith("A 1 ") for r in records), records)
        self.assertEqual(server.stop(), 0)


class FewDescriptors(unittest.TestCase):
    def test_low_descriptor_limit(self):
        limit = 40

        def lower():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        server = start_server(self, "return 'STRING ok'", env=QUIET)
        server.stop()
        server.process = None
        # Start again under the low limit (soft and hard, so it cannot be raised).
        with open(server._stdout_path, "wb") as out, open(server._stderr_path, "wb") as err:
            server.process = subprocess.Popen(server.command_line(), cwd=server.workdir,
                                              env=server.env, stdin=subprocess.DEVNULL,
                                              stdout=out, stderr=err, preexec_fn=lower)
        server.wait_listening()
        held = []
        try:
            for _ in range(3 * limit):
                try:
                    conn = socket.create_connection(("127.0.0.1", server.port), timeout=2)
                    conn.sendall(b"GET / HTTP/1.0\r\n")  # the header never ends
                    held.append(conn)
                except OSError:
                    break
            time.sleep(1)
        finally:
            for conn in held:
                conn.close()
        deadline = time.monotonic() + 20
        answer = b""
        while time.monotonic() < deadline:
            try:
                answer = server.request(b"GET / HTTP/1.0\r\n\r\n", timeout=5)
                if ok_page(answer, b"ok"):
                    break
            except OSError:
                pass
            time.sleep(0.5)
        self.assertTrue(ok_page(answer, b"ok"), answer)
        self.assertEqual(server.stop(timeout=30), 0)


class FilterFileChanged(unittest.TestCase):
    """The filter file is re-read at the first connection after an idle watchdog tick
    (a tick is 1 s here, with LIMITTIMEINACTIVE 2)."""

    FIRST = r"""parse arg , , selector
if selector = 'setup' then do
  'SET LIMITTIMEINACTIVE 2'
  return 'STRING set' rc
end
return 'STRING version one'
"""

    def start(self):
        server = start_server(self, self.FIRST, env=QUIET)
        self.assertIn(b"set 0", server.request(b"GET /setup HTTP/1.0\r\n\r\n"))
        self.assertTrue(ok_page(server.request(b"GET / HTTP/1.0\r\n\r\n"), b"version one"))
        return server

    def replace_filter(self, server, text):
        path = server.write_file(server.filter_name, text)
        # A last-write time well apart from the cached one, however coarse the clock.
        later = os.stat(path).st_mtime_ns + 2 * 10**9
        os.utime(path, ns=(later, later))

    def after_idle(self, server, done, tries=8):
        """Asks after an idle pause until `done(answer)` holds (each answer that comes
        too early, from the cached filter, restarts the idle time); returns the last
        answer, or None when the server closed."""
        answer = None
        for _ in range(tries):
            time.sleep(2.5)
            try:
                answer = server.request(b"GET / HTTP/1.0\r\n\r\n")
            except OSError:
                return None
            if done(answer):
                break
        return answer

    def test_edited_and_broken_filter_is_used_after_an_idle_tick(self):
        server = self.start()
        self.replace_filter(server, "return 'STRING version two'\n")
        answer = self.after_idle(server, lambda a: b"version one" not in a)
        self.assertTrue(ok_page(answer, b"version two"), answer)

        # A syntax error: every request is answered with 500, and the server goes on.
        self.replace_filter(server, "return 'STRING version three\n")
        answer = self.after_idle(server, lambda a: b"version two" not in a)
        self.assertTrue(answer.startswith(b"HTTP/1.0 500 Internal Server Error\r\n"), answer)
        self.assertIn(b"<title>Server response</title>", answer)
        records = server.wait_audit(r'^E \d+ Rexx error 6 running ".*KeFilter\.\d+"')

        # Mended, it answers again.
        self.replace_filter(server, "return 'STRING version four'\n")
        answer = self.after_idle(server, lambda a: not a.startswith(b"HTTP/1.0 500"))
        self.assertTrue(ok_page(answer, b"version four"), answer)
        self.assertEqual(server.stop(), 0)
        self.assertNotIn("Sorry", server.stderr())
        self.assertFalse([r for r in server.audit_records() if r.startswith("F ")], records)

    def test_deleted_filter_stops_the_server_cleanly(self):
        # The cached text serves until the next check; a filter file that cannot be
        # read then is a failure of the whole server, as at start-up: the client
        # gets no answer, the server closes with exit code 8 and says why.
        server = self.start()
        os.remove(server.path(server.filter_name))
        self.assertTrue(ok_page(server.request(b"GET / HTTP/1.0\r\n\r\n"), b"version one"))
        answer = self.after_idle(server, lambda a: b"version one" not in a)
        self.assertIn(answer, (b"", None))
        self.assertEqual(server.wait_exit(), 8)
        message = ('Unable to open the Rexx filter file "%s"' %
                   os.path.realpath(server.path(server.filter_name)))
        self.assertIn("Sorry, unable to continue.  [%s.]" % message, server.stderr())
        records = server.audit_records()
        failures = [r for r in records if r.startswith("F ")]
        self.assertEqual(len(failures), 1, records)
        self.assertTrue(failures[0].endswith(message), failures)
        self.assertFalse(port_is_listening(server.port))


def process_threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for row in f:
            if row.startswith("Threads:"):
                return int(row.split()[1])
    raise AssertionError("no thread count for process %d" % pid)


def settled_threads(pid, quiet=1.0, limit=10.0):
    """The process's thread count once it has not changed for `quiet` seconds (the
    server starts its watchdog just after the listener, so a count taken as soon as
    the port answers may miss it)."""
    count = process_threads(pid)
    since = time.monotonic()
    deadline = since + limit
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = process_threads(pid)
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return count


def uid_in_use(uid):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.stat("/proc/" + entry).st_uid == uid:
                    return True
            except OSError:
                pass
    return False


def statistics_figure(statistics, pattern):
    m = re.search(r"^(\d+|One|No) " + pattern, statistics, re.M)
    if m is None:
        raise AssertionError("no %r in %r" % (pattern, statistics))
    return {"One": 1, "No": 0}.get(m.group(1)) or int(m.group(1))


class NoThreadForAClient(unittest.TestCase):
    FILTER = r"""parse arg , , selector
if selector = 'stats' then return 'CONTROL STATISTICS'
return 'STRING ok' selector
"""
    USER = 47913  # a user id that no other process runs as

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to run the server as a user of its "
                         "own whose task limit it cannot raise")
    def test_thread_creation_failing_closes_only_that_connection(self):
        if uid_in_use(self.USER):
            self.skipTest("user id %d is in use" % self.USER)
        try:
            subprocess.run([binary(), "--version"], user=self.USER, group=self.USER,
                           extra_groups=[], stdout=subprocess.DEVNULL, check=True, timeout=20)
        except (OSError, subprocess.SubprocessError):
            self.skipTest("another user cannot run %s" % binary())
        server = start_server(self, self.FILTER, env=QUIET, run_as=(self.USER, self.USER))
        pid = server.process.pid
        # Room for two more threads of this user: two Response threads, no third.
        # The limit is lowered by a process of the same user (util-linux's prlimit),
        # which needs no privilege (root may lack CAP_SYS_RESOURCE, as in a container).
        tasks = settled_threads(pid) + 2
        subprocess.run(["prlimit", "--pid", str(pid), "--nproc=%d:%d" % (tasks, tasks)],
                       user=self.USER, group=self.USER, extra_groups=[], check=True,
                       timeout=20)
        holders = []
        for _ in range(2):
            holders.append(server.connect())  # each holds a Response thread
            self.addCleanup(holders[-1].close)
            time.sleep(0.3)
        self.assertEqual(process_threads(pid), tasks)
        # The third client is closed unserved: its transaction's error, nothing more.
        self.assertEqual(server.request(b"GET /third HTTP/1.0\r\n\r\n"), b"")
        server.wait_audit(r"^E 3 Unable to start Response thread for transaction 3$")
        for n, holder in enumerate(holders, 1):
            holder.sendall(b"GET /held%d HTTP/1.0\r\n\r\n" % n)
            answer = read_all(holder)
            self.assertTrue(ok_page(answer, b"ok held%d" % n),
                            (answer, server.audit_records()))
        # The two threads, idle again, serve the clients that follow.
        self.assertTrue(ok_page(server.request(b"GET /after HTTP/1.0\r\n\r\n"), b"ok after"))
        # The counters agree: one error, and (once the last answered transaction has
        # ended) only the asking client live.
        deadline = time.monotonic() + 10
        while True:
            statistics = server.request(b"GET /stats\r\n").decode("latin-1")
            if re.search(r"(?m)^One client \[", statistics) or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertRegex(statistics, r"(?m)^One client \[")
        self.assertEqual(statistics_figure(statistics, r"errors?"), 1, statistics)
        self.assertEqual(server.stop(), 0)

        records = server.audit_records()
        accepted = [r.split()[1] for r in records if r.startswith("A ")]
        closed = [r.split()[1] for r in records if r[0] in "CNL"]
        errors = [r for r in records if r.startswith("E ")]
        self.assertEqual(accepted[:3], ["1", "2", "3"], records)
        self.assertEqual(sorted(closed, key=int), [n for n in accepted if n != "3"], records)
        self.assertEqual(errors, ["E 3 Unable to start Response thread for transaction 3"])
        self.assertFalse([r for r in records if r.startswith("F ")], records)
        self.assertEqual(statistics_figure(statistics, r"transactions?"), len(accepted),
                         statistics)


class AuditFileUnwritable(unittest.TestCase):
    """Every request adds an audit line of some 900 characters, until the audit file
    cannot take one: the server reports the failure and closes with exit code 8; the
    file keeps only whole lines."""

    FILTER = r"""parse arg , , selector
'AUDIT' copies('u', 900) selector
return 'STRING ok' selector
"""

    def fill_until_closed(self, server):
        for n in range(1, 200):
            try:
                server.request(b"GET /%d HTTP/1.0\r\n\r\n" % n, timeout=5)
            except OSError:
                break
            if not server.running():
                break
        self.assertEqual(server.wait_exit(), 8)

    def check_whole_lines(self, data):
        self.assertTrue(data.endswith(b"\r\n"), data[-100:])
        lines = data.decode("latin-1").split("\r\n")[:-1]
        for line in lines:
            self.assertRegex(line, AUDIT_LINE)
            if line[7] == "U":
                self.assertRegex(line, r"^\d{6} U \d+ u{900} \d+$")
        self.assertFalse([line for line in lines if line[7] == "F"], lines)
        # A failed write takes the lines queued with it (requests answered meanwhile
        # too); what came before stays.
        self.assertGreater(len([line for line in lines if line[7] == "U"]), 0, lines)

    def expect_write_failure(self, server, code):
        self.assertIn("Sorry, unable to continue.  [Unable to write audit file 'keaudit.%d' "
                      "[rc=%d].]" % (server.port, code), server.stderr())

    @unittest.skipUnless(os.geteuid() == 0, "needs root, to mount a small tmpfs")
    def test_disk_full(self):
        disk = tempfile.mkdtemp(prefix="kestrum-full-")
        self.addCleanup(shutil.rmtree, disk, ignore_errors=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        server = KestrumServer(self.FILTER, env=QUIET)
        self.addCleanup(server.cleanup)
        # The audit file lives on the small disk; everything else where it was.
        os.symlink(os.path.join(disk, server.audit_name()), server.path(server.audit_name()))
        server.start()
        self.fill_until_closed(server)
        self.expect_write_failure(server, 28)  # ENOSPC
        with open(os.path.join(disk, server.audit_name()), "rb") as f:
            self.check_whole_lines(f.read())

    def test_write_error(self):
        # A file size limit makes the write that passes it fail (EFBIG); the
        # server must not be killed by the signal that comes with it.
        server = start_server(self, self.FILTER, env=QUIET)
        server.request(b"GET /0 HTTP/1.0\r\n\r\n")
        server.wait_audit(r"^C 1 ")
        limit = os.path.getsize(server.path(server.audit_name())) + 6000
        resource.prlimit(server.process.pid, resource.RLIMIT_FSIZE, (limit, limit))
        self.fill_until_closed(server)
        self.expect_write_failure(server, 27)  # EFBIG
        data = server.read_file(server.audit_name())
        self.assertLessEqual(len(data), limit)
        self.check_whole_lines(data)


if __name__ == "__main__":
    unittest.main()
