"""The sample web site in a real browser: headless Chromium loads its pages, follows
the folder redirect, submits the site's own form, and shows a hostile path as text.
Each run of Chromium uses a new profile folder and is bounded in time."""

import html.parser
import http.client
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from kestrum_harness import HOST, require_program, start_sample_server

CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
]


def dump_dom(test, url, wait_ms=None):
    """The DOM of `url` after Chromium has loaded it, serialised as HTML. With
    `wait_ms`, Chromium lets that much (virtual) time pass first, so that a page's
    script can navigate and the new page load."""
    chromium = require_program("chromium")
    profile = tempfile.mkdtemp(prefix="kestrum-chromium-")
    test.addCleanup(shutil.rmtree, profile, ignore_errors=True)
    command = [chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + profile]
    if wait_ms:
        command.append("--virtual-time-budget=%d" % wait_ms)
    command += ["--dump-dom", url]
    result = subprocess.run(command, capture_output=True, timeout=90,
                            stdin=subprocess.DEVNULL)
    test.assertEqual(result.returncode, 0, result.stderr[-2000:])
    return result.stdout.decode("utf-8")


class FormFields(html.parser.HTMLParser):
    """The first form of a page: its action, method and field names."""

    def __init__(self):
        super().__init__()
        self.action = self.method = None
        self.fields = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "form" and self.action is None:
            self.action = attrs.get("action", "")
            self.method = attrs.get("method", "get").lower()
        elif tag in ("input", "select", "textarea") and "name" in attrs:
            self.fields.append(attrs["name"])


class Chromium(unittest.TestCase):

    def setUp(self):
        self.server = start_sample_server(self)
        self.base = "http://%s:%d" % (HOST, self.server.port)

    def test_pages_and_the_folder_redirect(self):
        dom = dump_dom(self, self.base + "/")
        self.assertIn("<title>Kestrum sample site</title>", dom)
        self.assertIn('<a href="/docs">A folder without its final slash</a>', dom)

        dom = dump_dom(self, self.base + "/docs")
        self.assertIn("<title>Documents</title>", dom)
        self.assertIn("This is <code>docs/index.html</code>", dom)
        # The 301 was followed: both requests are in the audit file.
        self.server.wait_audit(r'^C \d+ \S+ Sent file "[^"]*/site/docs/index.html"')

    def test_a_hostile_path_stays_text(self):
        # If the name reached the page as markup, the image's error handler would
        # set the title.
        dom = dump_dom(self, self.base + "/%3Cimg%20src=x%20onerror=document.title='pwned'%3E",
                       wait_ms=3000)
        self.assertIn("<title>Server response</title>", dom)
        self.assertNotIn("pwned</title>", dom)
        self.assertNotIn("<img", dom)
        self.assertIn("&lt;img src=x onerror=document.title='pwned'&gt;", dom)

    def test_the_site_form_is_submitted(self):
        # The form as the site serves it: its action, method and fields.
        conn = http.client.HTTPConnection(HOST, self.server.port, timeout=10)
        conn.request("GET", "/form")
        form = FormFields()
        form.feed(conn.getresponse().read().decode("utf-8"))
        conn.close()
        self.assertEqual((form.action, form.method), ("/form", "post"))
        self.assertEqual(form.fields, ["name", "colour", "message"])

        # A page that fills in that form and submits it as soon as it is loaded.
        values = {"name": "<b>Ann & Bob</b>", "colour": "green", "message": "one\ntwo"}
        inputs = "".join('<textarea name="%s">%s</textarea>'
                         % (name, html_text(values[name])) for name in form.fields)
        page = ('<!doctype html><html><body><form method="%s" action="%s">%s</form>'
                "<script>document.forms[0].submit();</script></body></html>"
                % (form.method, urllib.parse.urljoin(self.base, form.action), inputs))
        folder = tempfile.mkdtemp(prefix="kestrum-form-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "submit.html"), "w") as f:
            f.write(page)

        dom = dump_dom(self, "file://" + folder + "/submit.html", wait_ms=10000)
        self.assertIn("<title>Thank you</title>", dom)
        self.assertIn("Hello, <b>&lt;b&gt;Ann &amp; Bob&lt;/b&gt;</b>.", dom)
        self.assertIn("Your favourite colour is <b>green</b>.", dom)
        self.assertIn("<pre>one\ntwo</pre>", dom)


def html_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


if __name__ == "__main__":
    unittest.main()
