"""The sample Gopher site of examples/gopher/ on the real server, through curl and raw
sockets: menus built from the menu files, text files with the end line, the search
selector, error items with their fields, and the refusal of every selector that
leaves the site."""

import os
import subprocess
import unittest

from kestrum_harness import HOST, require_program, start_sample_server

SECRET = b"TOP SECRET outside the site"


def curl_gopher(server, url_path):
    """What curl receives for gopher://127.0.0.1:<port><url_path> (the first
    character of url_path after "/" is the item type, which curl does not send)."""
    result = subprocess.run(
        [require_program("curl"), "-sS", "--path-as-is", "--max-time", "10",
         "gopher://%s:%d%s" % (HOST, server.port, url_path)],
        capture_output=True, timeout=20)
    if result.returncode != 0:
        raise AssertionError("curl failed: %r" % result.stderr)
    return result.stdout


def menu_items(answer):
    """The items of a menu as (type, text, selector, host, port), after checking that
    every line has exactly four fields and the answer ends with the end line."""
    lines = answer.split(b"\r\n")
    if lines[-2:] != [b".", b""]:
        raise AssertionError("no end line: %r" % answer[-40:])
    items = []
    for line in lines[:-2]:
        fields = line.decode("latin-1").split("\t")
        if len(fields) != 4:
            raise AssertionError("not four fields: %r" % line)
        items.append((fields[0][:1], fields[0][1:], fields[1], fields[2], fields[3]))
    return items


def site_file(server, name):
    with open(server.path("site/" + name), "rb") as f:
        return f.read()


class GopherSample(unittest.TestCase):

    def test_menus_and_text_files(self):
        server = start_sample_server(self, protocol="GOPHER")
        here = (HOST, str(server.port))
        top = menu_items(curl_gopher(server, "/1"))
        self.assertEqual([item for item in top if item[0] != "i"], [
            ("0", "About this server", "about.txt") + here,
            ("1", "Notes", "notes/") + here,
            ("7", "Search the text files", "find") + here,
            ("0", "A file that does not exist", "missing.txt") + here,
        ])
        self.assertEqual(top[0], ("i", "Welcome to the Kestrum sample Gopher site.", "",
                                  "error.host", "1"))
        notes = menu_items(curl_gopher(server, "/1notes/"))
        self.assertIn(("0", "The first note", "notes/first.txt") + here, notes)
        self.assertIn(("1", "Back to the top", "") + here, notes)
        for name in ("about.txt", "notes/first.txt"):
            with self.subTest(name):
                self.assertEqual(curl_gopher(server, "/0" + name),
                                 site_file(server, name) + b".\r\n")

    def test_search_selector(self):
        server = start_sample_server(self, protocol="GOPHER")
        here = (HOST, str(server.port))
        found = menu_items(curl_gopher(server, "/7find%09Period"))
        self.assertEqual(found, [
            ("i", 'Files holding "Period":', "", "error.host", "1"),
            ("0", "The first note", "notes/first.txt") + here,
            ("0", "The second note", "notes/second.txt") + here,
        ])
        both = menu_items(curl_gopher(server, "/7find%09kestrum%20rexx"))
        self.assertEqual([item[2] for item in both[1:]], ["about.txt"])
        self.assertEqual(menu_items(curl_gopher(server, "/7find%09zzz"))[1][:2],
                         ("i", "Nothing was found."))
        # A TAB or another control character in the search words cannot add fields
        # or lines.
        tricky = menu_items(server.request(b"find\tnote\tevil\x0bmore\r\n"))
        self.assertEqual(tricky[0][1], 'Files holding "note evil more":')
        self.assertEqual(menu_items(curl_gopher(server, "/7find")),
                         [("3", "Please give a word to search for.", "", "error.host", "1")])

    def test_error_items_and_refusals(self):
        server = start_sample_server(self, protocol="GOPHER")
        server.write_file("outside/secret.txt", SECRET)
        os.symlink("../outside/secret.txt", server.path("site/leak.txt"))
        os.symlink("../outside", server.path("site/leakdir"))
        os.symlink("/etc/passwd", server.path("site/passwd"))
        server.write_file("site/.hidden", SECRET)
        self.assertEqual(server.request(b"missing.txt\r\n"),
                         b'3Sorry, there is no "missing.txt" here.\t\terror.host\t1\r\n.\r\n')
        cases = [  # selector, error text
            (b"../outside/secret.txt", "No part of the selector may begin with a period."),
            (b"notes/../../outside/secret.txt",
             "No part of the selector may begin with a period."),
            (b".hidden", "No part of the selector may begin with a period."),
            (b"/etc/passwd", "The selector is an absolute path."),
            (b"..\\outside\\secret.txt", "The selector holds a backslash."),
            (b"notes\\first.txt", "The selector holds a backslash."),
            (b"leak.txt", 'Sorry, there is no "leak.txt" here.'),
            (b"leakdir/secret.txt", 'Sorry, there is no "leakdir/secret.txt" here.'),
            (b"leakdir/", 'Sorry, there is no "leakdir/" here.'),
            (b"passwd", 'Sorry, there is no "passwd" here.'),
            (b"a" * 300, "That selector is too long."),
            (b"notes/" * 100, "That selector is too long."),
        ]
        for selector, text in cases:
            with self.subTest(selector=selector[:40]):
                answer = server.request(selector + b"\r\n")
                self.assertNotIn(SECRET, answer)
                self.assertEqual(menu_items(answer), [("3", text, "", "error.host", "1")])
        self.assertEqual(menu_items(curl_gopher(server, "/1"))[0][0], "i")
        self.assertEqual(server.stop(), 0)
        self.assertFalse([r for r in server.audit_records() if r.startswith("F ")])

    def test_a_filter_error_gives_an_error_item_and_the_server_goes_on(self):
        # The sample with a bug planted behind one selector.
        def plant_bug(text):
            anchor = "parse arg source, selector, search\n"
            self.assertEqual(text.count(anchor), 1)
            return text.replace(anchor, anchor + "if selector == 'oops' then say 1 / 0\n")

        server = start_sample_server(self, protocol="GOPHER", edit=plant_bug)
        self.assertEqual(server.request(b"oops\r\n"),
                         b"3Sorry, this request could not be answered.\t\terror.host\t1\r\n"
                         b".\r\n")
        server.wait_audit(r"^U \d+ Filter error 42 in line \d+: Arithmetic overflow/underflow$")
        self.assertEqual(curl_gopher(server, "/0about.txt"),
                         site_file(server, "about.txt") + b".\r\n")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
