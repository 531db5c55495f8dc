"""The documentation that ships: `cmake --install` puts the programs and the manual
page in place and the page formats without warnings; every command and every
EXTRACT item that the filter writer's guide names is one the real server knows."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from kestrum_harness import REPOSITORY, binary, built_program, require_program, start_server

GUIDE = os.path.join(REPOSITORY, "docs", "filters.md")


def guide_section(title):
    """The text of the guide's section `## title`, up to the next such heading."""
    with open(GUIDE) as f:
        text = f.read()
    start = text.index("\n## %s\n" % title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


class Installation(unittest.TestCase):

    def test_install_puts_programs_and_manual_in_place(self):
        prefix = tempfile.mkdtemp(prefix="kestrum-install-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        build = os.path.dirname(binary())
        result = subprocess.run([require_program("cmake"), "--install", build,
                                 "--prefix", prefix], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

        for name, built in (("kestrum", binary()),
                            ("kestrum-diag", built_program("KESTRUM_DIAG_BINARY",
                                                           "kestrum-diag"))):
            installed = os.path.join(prefix, "bin", name)
            self.assertTrue(os.access(installed, os.X_OK), installed)
            with open(installed, "rb") as a, open(built, "rb") as b:
                self.assertTrue(a.read() == b.read(), name)

        manuals = os.path.join(prefix, "share", "man")
        page = os.path.join(manuals, "man1", "kestrum.1")
        result = subprocess.run([require_program("groff"), "-man", "-Tutf8", "-ww", "-z", page],
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for name in ("kestrum", "kestrum-diag"):
            with self.subTest(name):
                result = subprocess.run(
                    [require_program("man"), "-M", manuals, name], capture_output=True,
                    timeout=60, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
                self.assertEqual(result.returncode, 0, result.stderr)
                text = result.stdout.decode("utf-8")
                self.assertIn("KESTRUM(1)", text)
                for word in ("PORT n", "DATADIR dir", "CHECK", "SIGUSR1", "EXIT STATUS",
                             "KESTRUM_DIAG_SOCKET", "keaudit.port"):
                    self.assertIn(word, text)


class FilterGuide(unittest.TestCase):

    def test_documented_commands_and_items_are_known_to_the_server(self):
        items = []
        for row in re.findall(r"^\| ([A-Z0-9, ]+) \|", guide_section("EXTRACT, QUERY and SET items"),
                              re.M):
            items += [name.strip() for name in row.split(",")]
        commands = []
        for heading in re.findall(r"^### (.*)$", guide_section("Command reference"), re.M):
            commands += re.findall(r"\b[A-Z]{3,}\b", heading)
        self.assertGreater(len(items), 50)
        self.assertIn("WAIT", commands)

        # Each command with a word it does not take is refused with a positive code
        # (an unknown command word would give -8); STRING is the answer itself.
        server = start_server(self, """
            parse value linein('names.txt') with items '|' commands
            call stream 'names.txt', 'c', 'close'
            unknown = ''
            do i = 1 to words(items)
              'EXTRACT' word(items, i)
              if rc \\= 0 then unknown = unknown word(items, i)
            end
            do i = 1 to words(commands)
              if word(commands, i) == 'STRING' then iterate
              word(commands, i) 'ZZZ'
              if rc < 0 then unknown = unknown word(commands, i)
            end
            return 'STRING unknown:'unknown
            """, files={"names.txt": "%s|%s\n" % (" ".join(items), " ".join(commands))})
        self.assertIn("STRING", commands)
        answer = server.request(b"GET /\r\n")
        self.assertIn(b"<pre>\r\nunknown:\r\n</pre>", answer)


if __name__ == "__main__":
    unittest.main()
