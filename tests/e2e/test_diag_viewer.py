"""The diagnostic viewer kestrum-diag: it takes over a stale socket, prints each
datagram as "HH:MM:SS text" (marking bell lines), refuses to steal a live viewer's
socket and removes its socket when SIGTERM or SIGINT ends it."""

import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from kestrum_harness import built_program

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


if __name__ == "__main__":
    unittest.main()
