"""Faults injected from outside while the server runs: Kestrum.ini removed, corrupt
or replaced by a directory; the data directory removed; the audit file deleted; too
few descriptors (a low `ulimit -n`). Each ends at most the transactions it touches; the server goes on
answering and closes normally."""

import os
import resource
import shutil
import socket
import subprocess
import time
import unittest

from kestrum_harness import start_server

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


if __name__ == "__main__":
    unittest.main()
