"""The diagnostic viewer kestrum-diag: it takes over a stale socket, prints each
datagram as "HH:MM:SS text" (marking bell lines), refuses to steal a live viewer's
socket or to use a symbolic link, and removes its socket when SIGTERM or SIGINT ends
it. The server, too, never sends its lines through a symbolic link."""

import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from kestrum_harness import built_program, start_server

TIMEOUT = 10.0


def viewer_binary():
    return built_program("KESTRUM_DIAG_BINARY", "kestrum-diag")


def datagram(text, bell=False, when=None):
    data = text.encode() + b"\0"
    length = -len(data) if bell else len(data)
    return struct.pack("=Ii", int(time.time() if when is None else when), length) + data


class DiagViewerTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="kestrum-diag-e2e-")
        self.addCleanup(self.directory.cleanup)
        self.path = os.path.join(self.directory.name, "diag.sock")
        self.env = dict(os.environ, KESTRUM_DIAG_SOCKET=self.path, TZ="UTC")

    def start_viewer(self):
        viewer = subprocess.Popen([viewer_binary()], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.addCleanup(self.stop, viewer)
        ready, _, _ = select.select([viewer.stderr], [], [], TIMEOUT)
        self.assertTrue(ready, "viewer did not start")
        self.assertIn(b"listening on", viewer.stderr.readline())
        return viewer

    @staticmethod
    def stop(viewer):
        if viewer.poll() is None:
            viewer.kill()
        viewer.wait(TIMEOUT)
        viewer.stdout.close()
        viewer.stderr.close()

    def read_line(self, viewer):
        ready, _, _ = select.select([viewer.stdout], [], [], TIMEOUT)
        self.assertTrue(ready, "no line from the viewer")
        return viewer.stdout.readline().decode()

    def send(self, payload):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.sendto(payload, self.path)

    def test_prints_lines_and_removes_its_socket(self):
        # A socket left behind by a viewer that died is taken over.
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        stale.bind(self.path)
        stale.close()

        viewer = self.start_viewer()
        self.send(datagram("hello there", when=3723))  # 01:02:03 UTC
        self.assertEqual(self.read_line(viewer), "01:02:03 hello there\n")
        self.send(datagram("ring", bell=True))
        line = self.read_line(viewer)
        self.assertRegex(line, r"^\d\d:\d\d:\d\d ring")
        self.assertIn("[bell]", line)
        self.send(datagram("esc\x1b[2Jx"))
        self.assertRegex(self.read_line(viewer), r"^\d\d:\d\d:\d\d esc\?\[2Jx\n$")

        viewer.send_signal(signal.SIGTERM)
        self.assertEqual(viewer.wait(TIMEOUT), 0)
        self.assertFalse(os.path.exists(self.path))

    def test_a_live_viewer_keeps_its_socket(self):
        first = self.start_viewer()
        second = subprocess.run([viewer_binary()], env=self.env, capture_output=True,
                                timeout=TIMEOUT)
        self.assertNotEqual(second.returncode, 0)
        self.assertTrue(os.path.exists(self.path))
        self.send(datagram("still here", when=0))
        self.assertEqual(self.read_line(first), "00:00:00 still here\n")
        first.send_signal(signal.SIGINT)
        self.assertEqual(first.wait(TIMEOUT), 0)
        self.assertFalse(os.path.exists(self.path))


class SymbolicLinks(unittest.TestCase):
    """A symbolic link at the socket path (another user may plant one at the default
    path in /tmp) is never followed."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="kestrum-diag-link-")
        self.addCleanup(self.directory.cleanup)
        self.path = os.path.join(self.directory.name, "diag.sock")
        self.target = os.path.join(self.directory.name, "elsewhere.sock")
        self.receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.receiver.close)
        self.receiver.bind(self.target)
        os.symlink(self.target, self.path)

    def received(self):
        texts = []
        while True:
            try:
                data = self.receiver.recv(512, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return texts
            texts.append(data[8:].rstrip(b"\0").decode("latin-1"))

    def test_the_viewer_refuses_a_link(self):
        env = dict(os.environ, KESTRUM_DIAG_SOCKET=self.path)
        viewer = subprocess.run([viewer_binary()], env=env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(viewer.returncode, 1)
        self.assertIn(b"is a symbolic link; refusing to use it", viewer.stderr)
        self.assertEqual(os.readlink(self.path), self.target)
        self.assertTrue(os.path.exists(self.target))

    def test_the_server_sends_nothing_through_a_link(self):
        server = start_server(self, "return 'STRING hello'", options=["DIAG"],
                              env={"KESTRUM_DIAG_SOCKET": self.path})
        server.request(b"GET /one HTTP/1.0\r\n\r\n")
        server.wait_audit(r"^C 1 ")
        self.assertEqual(self.received(), [])

        # The same socket at the path itself receives the lines.
        os.unlink(self.path)
        os.rename(self.target, self.path)
        server.request(b"GET /two HTTP/1.0\r\n\r\n")
        server.wait_audit(r"^C 2 ")
        self.assertIn("2: Command 'STRING hello'", self.received())
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
