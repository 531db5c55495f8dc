"""The sample web site of examples/http/ on the real server, through curl, Python's
http.client and urllib, and raw sockets: static files with their types and
If-Modified-Since, folder redirects, query strings, the form, the page sent in
pieces, the statistics and metrics pages, the trapped filter error, the escaping of
every echoed text, and the refusal of every path that leaves the site."""

import http.client
import os
import re
import subprocess
import unittest
import urllib.request

from kestrum_harness import (HOST, read_all, require_program, split_http,
                             start_sample_server)

SECRET = b"TOP SECRET outside the site"
FORM = "application/x-www-form-urlencoded"


def get(server, target, method="GET", headers=None, body=None):
    """(status, {lower-case header: value}, body) of one request via http.client."""
    conn = http.client.HTTPConnection(HOST, server.port, timeout=10)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return (answer.status, {k.lower(): v for k, v in answer.getheaders()},
                answer.read())
    finally:
        conn.close()


def raw(server, request):
    """(status line, header fields, body) of raw request bytes."""
    return split_http(server.request(request))


def post_form(body):
    """A raw POST of URL-encoded form data to /form."""
    return (b"POST /form HTTP/1.0\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
            % (FORM.encode(), len(body))) + body


def site_file(server, name):
    with open(server.path("site/" + name), "rb") as f:
        return f.read()


class StaticFiles(unittest.TestCase):

    def test_types_not_modified_head_and_simple_requests(self):
        server = start_sample_server(self)
        cases = [  # target, file, content type
            ("/", "index.html", "text/html;charset=utf-8"),
            ("/index.html?x=1", "index.html", "text/html;charset=utf-8"),
            ("/style.css", "style.css", "text/css;charset=utf-8"),
            ("/kestrum.svg", "kestrum.svg", "image/svg+xml"),
            ("/docs/", "docs/index.html", "text/html;charset=utf-8"),
            ("/docs/notes.txt", "docs/notes.txt", "text/plain;charset=utf-8"),
            ("/form", "form.html", "text/html;charset=utf-8"),
        ]
        for target, name, content_type in cases:
            with self.subTest(target=target):
                status, fields, body = get(server, target)
                self.assertEqual(status, 200)
                self.assertEqual(fields["content-type"], content_type)
                self.assertEqual(body, site_file(server, name))
                self.assertEqual(int(fields["content-length"]), len(body))
                self.assertIn("last-modified", fields)

        status, fields, _ = get(server, "/docs/notes.txt")
        stamp = fields["last-modified"]
        status, fields, body = get(server, "/docs/notes.txt",
                                   headers={"If-Modified-Since": stamp})
        self.assertEqual((status, body), (304, b""))
        status, _, body = get(server, "/docs/notes.txt",
                              headers={"If-Modified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"})
        self.assertEqual((status, body), (200, site_file(server, "docs/notes.txt")))

        status, fields, body = get(server, "/docs/notes.txt", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(int(fields["content-length"]), len(site_file(server, "docs/notes.txt")))

        # A simple (HTTP/0.9) request gets the file alone.
        self.assertEqual(server.request(b"GET /docs/notes.txt\r\n"),
                         site_file(server, "docs/notes.txt"))

    def test_the_file_command_cache_is_switched_on_and_saved(self):
        server = start_sample_server(self)
        for _ in range(2):
            self.assertEqual(get(server, "/style.css")[2], site_file(server, "style.css"))
        self.assertEqual(server.stop(), 0)
        ini = server.read_file("Kestrum.ini").decode("latin-1")
        section = ini.split("[Kestrum.%d]" % server.port, 1)[1]
        settings = re.search(r"^Settings=(.*)$", section, re.M).group(1).split()
        # Word 11 holds menuBar, surface, responseGoalShow, sounds, soundAll,
        # fastFile, fastFilter.
        self.assertEqual(settings[10][5], "1", settings)


class Redirects(unittest.TestCase):

    def test_folders_move_to_their_slash_form(self):
        server = start_sample_server(self)
        cases = [  # target, Location
            ("/docs", "/docs/"),
            ("/docs?x=1&y=%26", "/docs/?x=1&y=%26"),
            ("/docs?a%0D%0Ab", "/docs/?a%0D%0Ab"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                status, fields, body = get(server, target)
                self.assertEqual(status, 301)
                self.assertEqual(fields["location"], location)
                escaped = location.replace("&", "&amp;").encode()
                self.assertIn(b'<a href="%s">' % escaped, body)

        with urllib.request.urlopen("http://%s:%d/docs" % (HOST, server.port),
                                    timeout=10) as answer:
            self.assertEqual(answer.geturl(), "http://%s:%d/docs/" % (HOST, server.port))
            self.assertEqual(answer.read(), site_file(server, "docs/index.html"))

        curl = require_program("curl")
        result = subprocess.run(
            [curl, "-sS", "-L", "--max-time", "10", "-w", "\n%{num_redirects} %{url_effective}",
             "http://%s:%d/docs" % (HOST, server.port)],
            capture_output=True, timeout=20)
        body, _, trailer = result.stdout.rpartition(b"\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(trailer.decode(), "1 http://%s:%d/docs/" % (HOST, server.port))
        self.assertEqual(body, site_file(server, "docs/index.html"))


class BuiltPages(unittest.TestCase):

    def test_query_strings_are_split_before_decoding(self):
        server = start_sample_server(self)
        status, _, body = get(server, "/echo?name=Ann&colour=dark+blue&note=a%26b%3Db&empty=")
        self.assertEqual(status, 200)
        rows = re.findall(rb"<tr><td>(.*?)</td><td>(.*?)</td></tr>", body)
        self.assertEqual(rows, [(b"name", b"Ann"), (b"colour", b"dark blue"),
                                (b"note", b"a&amp;b=b"), (b"empty", b"")])
        self.assertIn(b"There is no query string", get(server, "/echo")[2])

    def test_form_is_read_with_read_body(self):
        server = start_sample_server(self)
        status, fields, body = get(
            server, "/form", method="POST", headers={"Content-Type": FORM},
            body="name=Ann+%26+Bob&colour=green&message=line+one%0D%0Aline+two")
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-type"], "text/html;charset=utf-8")
        self.assertIn(b"Hello, <b>Ann &amp; Bob</b>.", body)
        self.assertIn(b"Your favourite colour is <b>green</b>.", body)
        self.assertIn(b"<pre>line one\r\nline two</pre>", body)

        cases = [  # raw request, status line
            (b"POST /form HTTP/1.0\r\nContent-Length: 6\r\n\r\nname=x", "415"),
            (b"POST /form HTTP/1.0\r\nContent-Type: %s\r\n\r\n" % FORM.encode(), "411"),
            (b"POST /form HTTP/1.0\r\nContent-Type: %s\r\nContent-Length: abc\r\n\r\n"
             % FORM.encode(), "400"),
            (b"POST /index.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "405"),
            (b"PUT /docs/notes.txt HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "405"),
            (b"DELETE / HTTP/1.0\r\n\r\n", "405"),
        ]
        for request, code in cases:
            with self.subTest(request=request):
                status, fields, _ = raw(server, request)
                self.assertTrue(status.startswith("HTTP/1.0 %s " % code), status)
                if code == "405":
                    self.assertEqual(fields["allow"], "GET, HEAD")

    def test_page_sent_in_pieces(self):
        server = start_sample_server(self)
        with server.connect() as conn:
            conn.sendall(b"GET /about?q=1 HTTP/1.0\r\nUser-Agent: probe/1\r\n\r\n")
            client_port = conn.getsockname()[1]
            status, fields, body = split_http(read_all(conn))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(fields["content-type"], "text/html;charset=utf-8")
        self.assertNotIn("content-length", fields)  # SEND does not know the length
        rows = dict(re.findall(rb"<tr><th>(.*?)</th><td>(.*?)</td></tr>", body))
        self.assertEqual(rows[b"Target"], b"/about?q=1")
        self.assertEqual(rows[b"Your browser"], b"probe/1")
        self.assertEqual(rows[b"Your address"], b"127.0.0.1:%d" % client_port)
        self.assertEqual(rows[b"Server"], b"Kestrum for Linux, version 2.40")
        self.assertTrue(body.endswith(b"</table>\r\n<p><a href=\"/\">Back to the start page</a>"
                                      b"</p></body></html>"), body[-80:])
        self.assertEqual(get(server, "/about", method="HEAD")[::2], (200, b""))

    def test_statistics_and_metrics_pages(self):
        server = start_sample_server(self)
        status, _, body = get(server, "/stats")
        self.assertEqual(status, 200)
        self.assertIn(b"<pre>----- Server 127.0.0.1 [HTTP, port %d] -----\r\nOne transaction"
                      % server.port, body)
        self.assertIn(b"Client limit: 20", body)

        first = self.scrape(server)
        self.assertEqual(first["kestrum_info"],
                         ('{version="2.40",protocol="HTTP/1.0",port="%d"}' % server.port, 1))
        # The scrape itself, perhaps the page before it still closing.
        self.assertGreaterEqual(first["kestrum_clients"][1], 1)
        self.assertLessEqual(first["kestrum_clients"][1], first["kestrum_clients_peak"][1])
        self.assertEqual(first["kestrum_limit_clients"][1], 20)
        self.assertEqual(first["kestrum_limit_body_bytes"][1], 50000)
        self.assertEqual(first["kestrum_errors_total"][1], 0)
        # A body with a bad length is refused by READ with an error.
        raw(server, b"POST /form HTTP/1.0\r\nContent-Type: %s\r\nContent-Length: -1\r\n\r\n"
            % FORM.encode())
        second = self.scrape(server)
        self.assertEqual(second["kestrum_transactions_total"][1],
                         first["kestrum_transactions_total"][1] + 2)
        self.assertEqual(second["kestrum_errors_total"][1], 1)
        self.assertGreater(second["kestrum_sent_bytes_total"][1],
                           first["kestrum_sent_bytes_total"][1])
        self.assertGreater(second["kestrum_response_samples"][1],
                           first["kestrum_response_samples"][1])

    def scrape(self, server):
        """The samples of /metrics, {name: (labels, value)}, after checking that the
        page is in the Prometheus text format: every sample follows its own HELP
        and TYPE lines."""
        status, fields, body = get(server, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-type"], "text/plain;version=0.0.4;charset=utf-8")
        samples = {}
        lines = body.decode().split("\n")
        self.assertEqual(lines[-1], "")
        for i in range(0, len(lines) - 1, 3):
            help_line, type_line, sample = lines[i:i + 3]
            match = re.fullmatch(r"([a-z_]+)(\{[^}]*\})? (-?\d+(?:\.\d+)?)", sample)
            self.assertIsNotNone(match, sample)
            name = match.group(1)
            self.assertRegex(help_line, r"^# HELP %s \S" % name)
            self.assertRegex(type_line, r"^# TYPE %s (counter|gauge)$" % name)
            if type_line.endswith("counter"):
                self.assertTrue(name.endswith("_total"), name)
            samples[name] = (match.group(2) or "", float(match.group(3)))
        self.assertGreaterEqual(len(samples), 15)
        return samples


class ErrorsAndEscaping(unittest.TestCase):

    def test_a_filter_error_gives_a_clean_500_and_the_server_goes_on(self):
        server = start_sample_server(self)
        status, fields, body = get(server, "/oops")
        self.assertEqual(status, 500)
        self.assertIn(b"Sorry, this request could not be answered.", body)
        self.assertNotIn(b"42", body)
        self.assertNotIn(b"overflow", body)
        server.wait_audit(r"^U \d+ Filter error 42 in line \d+: Arithmetic overflow/underflow$")
        self.assertEqual(get(server, "/")[0], 200)
        self.assertEqual(server.stop(), 0)

    def test_every_echoed_text_is_escaped(self):
        server = start_sample_server(self)
        script = b"<script>alert(1)</script>"
        escaped = b"&lt;script&gt;alert(1)&lt;/script&gt;"
        cases = [  # name, request
            ("404 page", b"GET /%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.0\r\n\r\n"),
            ("query value", b"GET /echo?x=%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.0\r\n\r\n"),
            ("query name", b"GET /echo?%3Cscript%3Ealert(1)%3C/script%3E= HTTP/1.0\r\n\r\n"),
            ("user agent", b"GET /about HTTP/1.0\r\nUser-Agent: <script>alert(1)</script>"
                           b"\r\n\r\n"),
            ("form field", post_form(b"message=%3Cscript%3Ealert(1)%3C/script%3E")),
        ]
        for name, request in cases:
            with self.subTest(name):
                _, _, body = raw(server, request)
                self.assertIn(escaped, body)
                self.assertNotIn(script, body)
        _, _, body = get(server, "/echo?q=%22%27%26")
        self.assertIn(b"<td>&quot;&#39;&amp;</td>", body)


class Refusals(unittest.TestCase):
    """Paths that leave the site: encoded "..", absolute paths, symbolic links that
    lead out, names too long for the file functions, control characters."""

    def test_paths_outside_the_site_are_refused(self):
        server = start_sample_server(self)
        server.write_file("outside/secret.txt", SECRET)
        os.symlink("../outside/secret.txt", server.path("site/leak.txt"))
        os.symlink("../outside", server.path("site/leakdir"))
        os.symlink("/etc/passwd", server.path("site/passwd"))
        os.symlink("index.html", server.path("site/inside.html"))
        server.write_file("site/.hidden", SECRET)
        cases = [  # target, status
            ("/%2e%2e/outside/secret.txt", 400),
            ("/%2E%2E%2Foutside%2Fsecret.txt", 400),
            ("/docs/%2e%2e/%2e%2e/outside/secret.txt", 400),
            ("/docs/..%2F..%2Foutside/secret.txt", 400),
            ("/..%5C..%5Coutside%5Csecret.txt", 400),
            ("//etc/passwd", 400),
            ("/%2Fetc%2Fpasswd", 400),
            ("/.hidden", 400),
            ("/a%0D%0ALocation:%20http://x/", 400),
            ("/style.css%09x", 400),
            ("/leak.txt", 404),
            ("/leakdir", 404),
            ("/leakdir/", 404),
            ("/leakdir/secret.txt", 404),
            ("/passwd", 404),
            ("/" + "a" * 255, 414),
            ("/" + "a" * 300, 414),
            ("/" + "docs/" * 60, 414),
            ("/" + "%61" * 320, 414),
            ("/" + "b" * 980, 414),
        ]
        for target, code in cases:
            with self.subTest(target=target[:60]):
                status, fields, body = raw(server, b"GET %s HTTP/1.0\r\n\r\n" % target.encode())
                self.assertTrue(status.startswith("HTTP/1.0 %d " % code), status)
                self.assertNotIn(SECRET, body)
                self.assertNotIn(b"root:", body)
                self.assertNotIn("location", fields)
        self.assertEqual(get(server, "/inside.html")[2], site_file(server, "index.html"))
        self.assertEqual(get(server, "/")[0], 200)
        self.assertTrue(server.running())
        self.assertEqual(server.stop(), 0)
        self.assertFalse([r for r in server.audit_records() if r.startswith("F ")])


if __name__ == "__main__":
    unittest.main()
