"""The data commands through the real server: FILE (with If-Modified-Since, text
mode, ERASE and the file command cache), VAR, STRING, SEND, RESPONSE, HEADER and
READ, each checked by the exact bytes a client receives, the return codes the filter
sees and the audit lines."""

import os
import re
import socket
import time
import unittest

from kestrum_harness import start_server, read_all

PAST = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT
GET = b"GET /page HTTP/1.0\r\n\r\n"
PAGE_HEAD = (b'<!doctype html public "-//IETF//DTD HTML 2.0//EN">\r\n'
             b"<html><head><title>Server response</title></head>\r\n"
             b"<body><h2>Server response</h2><hr><p><pre>\r\n")
PAGE_END = b"</pre><hr></body></html>\r\n"


def split_response(data):
    """(status line, header lines as a list, body) of an HTTP response."""
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def without_dates(lines):
    """Header lines with the Date value checked for form and dropped."""
    kept = []
    for line in lines:
        if line.startswith("Date: "):
            assert re.match(r"Date: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$", line), line
            continue
        kept.append(line)
    return kept


def date_of(lines):
    return next(line[6:] for line in lines if line.startswith("Date: "))


class HeadersAndPages(unittest.TestCase):

    def test_var_header_expires_equals_date(self):
        server = start_server(self, "x = '0123456789'\n'VAR TYPE text/plain NAME x'\n")
        status, lines, body = split_response(server.request(GET))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn("Expires: " + date_of(lines), lines)
        self.assertEqual([l for l in without_dates(lines) if not l.startswith("Expires")],
                         ["Server: Kestrum/2.40", "Content-Type: text/plain",
                          "Content-Length: 10", "Content-Transfer-Encoding: binary"])
        self.assertEqual(body, b"0123456789")
        server.wait_audit(r'^C \d+ \S+ Sent variable "x" \[\d+ bytes')

    def test_var_without_type_is_bare_and_as_names_the_audit(self):
        server = start_server(self, "x = 'abc'\n'VAR AS page NAME x'\n")
        self.assertEqual(server.request(GET), b"abc")
        server.wait_audit(r'^C \d+ \S+ Sent variable "page" ')

    def test_string_page_on_http(self):
        server = start_server(self, "return 'STRING a <b> & c'\n")
        status, lines, body = split_response(server.request(GET))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertNotIn("Content-Length", "\n".join(lines))
        self.assertIn("Content-Type: text/html", lines)
        self.assertEqual(body, PAGE_HEAD + b"a <b> & c\r\n" + PAGE_END)

    def test_string_on_http09_has_no_header(self):
        server = start_server(self, "return 'STRING hi'\n")
        self.assertEqual(server.request(b"GET /page\r\n"), PAGE_HEAD + b"hi\r\n" + PAGE_END)

    def test_string_on_gopher_ends_with_the_end_line(self):
        server = start_server(self, "return 'STRING hello there'\n", protocol="GOPHER")
        self.assertEqual(server.request(b"sel\r\n"), b"hello there\r\n.\r\n")

    def test_long_string_is_audited_cut(self):
        server = start_server(self, "return 'STRING' copies('s', 150)\n")
        server.request(GET)
        server.wait_audit(r'^C \d+ \S+ Sent string "%s"\.\.\. ' % ("s" * 100))

    def test_send_pieces(self):
        server = start_server(self, "\n".join([
            "a = 'A-value'",
            "'SEND TYPE text/plain AS pieces'", "r1 = rc",
            "'VAR NAME a'", "'STRING b'",
            "'SEND'", "r2 = rc",
            "'STRING' r1 r2",
            "'SEND COMPLETE'", ""]))
        status, lines, body = split_response(server.request(GET))
        self.assertEqual(without_dates(lines),
                         ["Server: Kestrum/2.40", "Content-Type: text/plain",
                          "Expires: " + date_of(lines)])
        self.assertEqual(body, b"A-valueb\r\n0 12\r\n")
        server.wait_audit(r'^C \d+ \S+ Sent data "pieces" ')

    def test_nothing_sent_gives_the_default_page(self):
        server = start_server(self, "return ''\n")
        body = split_response(server.request(GET))[2]
        self.assertEqual(body, PAGE_HEAD + b"[No information available]\r\n" + PAGE_END)


class ResponseAndHeader(unittest.TestCase):

    FILTER = "\n".join([
        "out = ''",
        "call c 'RESPONSE HTTP/1.0 200'",
        "call c 'RESPONSE http/1.0 200 OK'",
        "call c 'RESPONSE HTTP/1.0 404 Not found'",
        "call c 'HEADER'",
        "call c 'HEADER BOGUS x'",
        "call c 'HEADER ADD Set-Cookie: a=b'",
        "call c 'HEADER ADD X-Kept: yes'",
        "call c 'HEADER ADD X-Multi: 1'",
        "call c 'HEADER ADD' '09'x || 'continued'",
        "call c 'HEADER DROP set-cookie:'",
        "call c 'HEADER DROP X-Multi:'",
        "call c 'HEADER DROP Missing:'",
        "call c 'HEADER DROP X-Name'",
        "call c 'HEADER DROP X-Name: extra'",
        "call c 'HEADER ADD X-Codes:' out",
        "return 'STRING done'",
        "c: address KESTRUM arg(1); out = out rc; return",
        ""])

    def test_codes_and_resulting_header(self):
        server = start_server(self, self.FILTER)
        status, lines, body = split_response(server.request(GET))
        self.assertEqual(status, "HTTP/1.0 404 Not found")
        self.assertEqual(lines[-2:], ["X-Kept: yes", "X-Codes:  23 23 0 21 22 0 0 0 0 0 0 25 23 24"])
        self.assertFalse(any(l.startswith(("Set-Cookie", "X-Multi", "\t")) for l in lines))
        self.assertEqual(body, PAGE_HEAD + b"done\r\n" + PAGE_END)

    def test_noauto_leaves_status_and_added_lines(self):
        server = start_server(self, "\n".join([
            "'HEADER NOAUTO ADD X-Only: 1'",
            "x = 'data'", "'VAR TYPE text/plain NAME x'", ""]))
        self.assertEqual(server.request(GET), b"HTTP/1.0 200 OK\r\nX-Only: 1\r\n\r\ndata")

    def test_gopher_checks_but_records_nothing(self):
        server = start_server(self, "\n".join([
            "'RESPONSE HTTP/1.0 404 Not found'", "a = rc",
            "'RESPONSE HTTP/1.0 404'", "b = rc",
            "'HEADER ADD X-A: 1'", "c = rc",
            "'HEADER DROP X-A'", "d = rc",
            "return 'STRING' a b c d", ""]), protocol="GOPHER")
        self.assertEqual(server.request(b"x\r\n"), b"0 23 0 23\r\n.\r\n")


class FileCommand(unittest.TestCase):

    def file_server(self, filter_text, content=b"hello", protocol="HTTP", options=()):
        server = start_server(self, filter_text, protocol=protocol, options=options,
                              files={"www/a.txt": content})
        os.utime(server.path("www/a.txt"), (PAST, PAST))
        return server

    def test_if_modified_since(self):
        server = self.file_server("return 'FILE TYPE text/plain NAME www/a.txt'\n")
        cases = [
            ("equal", "Sun, 06 Nov 1994 08:49:37 GMT", True),
            ("later", "Tue, 01 Jan 2030 00:00:00 GMT", True),
            ("earlier", "Sat, 05 Nov 1994 08:49:37 GMT", False),
            ("RFC 850", "Sunday, 06-Nov-94 08:49:37 GMT", True),
            ("asctime ignored", "Sun Nov  6 08:49:37 1994", False),
            ("garbage ignored", "\x01\x02 not a date at all, really not at all", False),
        ]
        for name, value, not_modified in cases:
            with self.subTest(name):
                request = ("GET /a HTTP/1.0\r\nIf-Modified-Since: %s\r\n\r\n" % value)
                status, lines, body = split_response(server.request(request.encode("latin-1")))
                self.assertEqual(status, "HTTP/1.0 304 Not Modified" if not_modified
                                 else "HTTP/1.0 200 OK")
                self.assertIn("Content-Length: 5", lines)
                self.assertIn("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT", lines)
                self.assertFalse(any(l.startswith("Expires") for l in lines))
                self.assertEqual(body, b"" if not_modified else b"hello")
        server.wait_audit(r'^C \d+ \S+ Sent no body for file "www/a.txt" ')

    def test_text_file_end_of_file_mark_on_gopher(self):
        server = self.file_server("return 'FILE NAME www/a.txt'\n", content=b"abc\x1a",
                                  protocol="GOPHER")
        self.assertEqual(server.request(b"a\r\n"), b"abc.\r\n")

    def test_erase_sends_then_deletes(self):
        server = self.file_server("return 'FILE ERASE TYPE text/plain NAME www/a.txt'\n")
        status, lines, body = split_response(server.request(GET))
        self.assertEqual(body, b"hello")
        self.assertIn("Expires: " + date_of(lines), lines)
        self.assertIsNone(server.read_file("www/a.txt"))

    def test_refused_names(self):
        server = self.file_server("\n".join([
            "parse arg , , sel",
            "'FILE NAME' sel", "r = rc",
            "return 'STRING' r", ""]))
        os.makedirs(server.path("www/dir"))
        cases = [("../KeFilter", b"23"), ("www/..%5Ca.txt", b"23"),
                 ("www/a..b", b"31"), ("www/dir", b"31"), ("www/" + "x" * 300, b"31")]
        for selector, code in cases:
            with self.subTest(selector):
                answer = server.request(("GET /%s HTTP/1.0\r\n\r\n" % selector).encode())
                self.assertTrue(answer.endswith(PAGE_HEAD + code + b"\r\n" + PAGE_END), answer)

    def test_nul_in_a_name_cannot_hide_an_upward_reference(self):
        server = self.file_server("'FILE NAME www/a.txt' || '00'x || '../x'\n"
                                  "return 'STRING' rc\n")
        self.assertEqual(split_response(server.request(GET))[2],
                         PAGE_HEAD + b"23\r\n" + PAGE_END)

    def test_large_file_is_streamed(self):
        server = start_server(self, "return 'FILE TYPE application/octet-stream NAME big'\n")
        size = 100 * 1000 * 1000
        with open(server.path("big"), "wb") as f:
            f.truncate(size)
        with server.connect() as conn:
            conn.sendall(GET)
            received = 0
            head = b""
            peak = 0
            while True:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    break
                if not head:
                    head = chunk[:200]
                received += len(chunk)
                peak = max(peak, vm_hwm_kb(server.process.pid))
        self.assertIn(b"Content-Length: %d\r\n" % size, head)
        self.assertGreater(received, size)
        self.assertLess(peak, 60 * 1000, "server peak memory %d kB" % peak)


def vm_hwm_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class FileCache(unittest.TestCase):

    FILTER = "\n".join([
        "parse arg , , sel",
        "'AUDIT run' sel",
        "'SET FASTFILE ON'",
        "return 'FILE TYPE text/plain NAME a.txt'", ""])

    def runs(self, server, selector):
        return [r for r in server.audit_records() if re.match(r"U \d+ run %s$" % selector, r)]

    def test_replay_without_running_the_filter(self):
        server = start_server(self, self.FILTER, files={"a.txt": "cached"})
        first = server.request(b"GET /x HTTP/1.0\r\n\r\n")
        second = server.request(b"GET /x HTTP/1.0\r\n\r\n")
        self.assertTrue(first.endswith(b"\r\n\r\ncached"), first)
        self.assertEqual(without_dates(split_response(first)[1]),
                         without_dates(split_response(second)[1]))
        self.assertTrue(second.endswith(b"\r\n\r\ncached"))
        server.wait_audit(r'^C \d+ .* Sent file "a.txt" ')
        self.assertEqual(len(self.runs(server, "x")), 1)
        # A POST is never answered from the cache.
        server.request(b"POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
        # The first run's line is already there: wait for the POST's own.
        deadline = time.monotonic() + 10
        while len(self.runs(server, "x")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(self.runs(server, "x")), 2)

    def test_fastfilter_replays_and_still_runs_the_filter(self):
        # After the replayed FILE the response is complete and the filter's commands
        # are refused, so the filter records its runs in a file of its own.
        filter_text = "\n".join([
            "parse arg , , sel",
            "call lineout 'runs.log', 'run' sel", "call lineout 'runs.log'",
            "'SET FASTFILE ON'", "'SET FASTFILTER ON'",
            "return 'FILE TYPE text/plain NAME a.txt'", ""])
        server = start_server(self, filter_text, files={"a.txt": "cached"})
        server.request(b"GET /y HTTP/1.0\r\n\r\n")
        second = server.request(b"GET /y HTTP/1.0\r\n\r\n")
        self.assertTrue(second.endswith(b"\r\n\r\ncached"))
        deadline = time.monotonic() + 10
        while (server.read_file("runs.log") or b"").count(b"\n") < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.read_file("runs.log").splitlines(), [b"run y", b"run y"])

    def test_the_101st_selector_evicts_one_entry(self):
        server = start_server(self, self.FILTER, files={"a.txt": "cached"})
        selectors = ["s%d" % i for i in range(101)]
        for s in selectors:
            server.request(("GET /%s HTTP/1.0\r\n\r\n" % s).encode())
        # HEAD requests look the cache up but never store, so the second round shows
        # the cache as the first round left it.
        for s in selectors:
            server.request(("HEAD /%s HTTP/1.0\r\n\r\n" % s).encode())
        server.stop()
        ran_twice = [s for s in selectors if len(self.runs(server, s)) == 2]
        self.assertEqual(len(ran_twice), 1, ran_twice)


class ReadCommand(unittest.TestCase):

    def test_form_body_into_variable_and_header(self):
        server = start_server(self, "\n".join([
            "'READ VAR data'", "r1 = rc",
            "'READ BODY VAR data'", "r2 = rc",
            "'READ HEADER VAR h'", "r3 = rc",
            "'SEND TYPE text/plain'",
            "'STRING' r1 r2 r3",
            "'VAR NAME data'", "'STRING'", "'VAR NAME h'",
            "'SEND COMPLETE'", ""]))
        answer = server.request(b"POST /form HTTP/1.0\r\nContent-Length: 5\r\n"
                                b"X-A: 1\r\n 2\r\n\r\na=b&c")
        body = split_response(answer)[2]
        self.assertEqual(body, b"0 53 0\r\na=b&c\r\nContent-Length: 5\r\nX-A: 1 2\r\n")

    def test_body_into_file_appending(self):
        server = start_server(self, "\n".join([
            "'READ FILE APPEND NAME log.txt'",
            "return 'STRING' rc", ""]), files={"log.txt": "old;"})
        body = "".join(chr(ord("a") + i % 26) for i in range(5000)).encode()
        answer = server.request(b"POST / HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + body)
        self.assertIn(b"\r\n0\r\n", answer)
        self.assertEqual(server.read_file("log.txt"), b"old;" + body)

    def test_bad_content_lengths(self):
        server = start_server(self, "\n".join([
            "'READ VAR x'", "return 'STRING' rc symbol('X')", ""]))
        cases = [("", b"50"), ("Content-Length: abc\r\n", b"51"),
                 ("Content-Length: -1\r\n", b"51"), ("Content-Length: 1e9\r\n", b"51"),
                 ("Content-Length: 99999999999\r\n", b"51")]
        for header, code in cases:
            with self.subTest(header):
                answer = server.request(("POST / HTTP/1.0\r\n%s\r\n" % header).encode())
                self.assertIn(PAGE_HEAD + code + b" LIT\r\n", answer)

    def test_body_limit_halts(self):
        server = start_server(self, "\n".join([
            "'READ VAR x'", "'AUDIT after' rc", "return 'STRING' rc", ""]))
        answer = server.request(b"POST / HTTP/1.0\r\nContent-Length: 60000\r\n\r\n")
        self.assertEqual(answer, b"")
        records = server.wait_audit(r"^L \d+ Transaction halted after 50kB of body data requested$")
        self.assertFalse(any(r.startswith("U ") for r in records))

    def test_short_body_sets_no_variable(self):
        server = start_server(self, "\n".join([
            "'READ VAR x'", "'AUDIT rc=' || rc 'x=' || symbol('X')", ""]))
        server.request(b"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc", shutdown_write=True)
        records = server.wait_audit(r"^U \d+ rc=-6 x=LIT$")
        self.assertTrue(any(re.match(r"N \d+ Connection closed by client \[during read\]", r)
                            for r in records), records)

    def test_gopher_and_http09_read_nothing(self):
        filter_text = "x = 'unset'\n'READ VAR x'\nreturn 'STRING' rc x\n"
        server = start_server(self, filter_text)
        self.assertEqual(server.request(b"POST /x\r\n"), PAGE_HEAD + b"0 unset\r\n" + PAGE_END)
        gopher = start_server(self, filter_text, protocol="GOPHER")
        self.assertEqual(gopher.request(b"x\r\n"), b"0 unset\r\n.\r\n")


class VariableNames(unittest.TestCase):
    def test_names_that_rexx_reads_as_constants_are_refused_with_40(self):
        server = start_server(self, "\n".join([
            "'CONTROL VAR 1X SAY hi'", "a = rc",
            "'VAR NAME 1x'", "b = rc",
            "'READ VAR 1x'", "c = rc",
            "'CONTROL VAR .X SAY hi'", "d = rc",
            "'CONTROL VAR out.1x SAY fine'", "e = rc out.1x",
            "return 'STRING' a b c d e", ""]))
        answer = server.request(b"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")
        self.assertEqual(split_response(answer)[2], PAGE_HEAD + b"40 40 40 40 0 fine\r\n" + PAGE_END)
        records = server.wait_audit(r"^C 1 ")
        for line in ['E 1 Bad CONTROL VAR variable name "1X"',
                     "E 1 '1x' is not a valid NAME for VAR",
                     'E 1 Bad READ VAR variable name "1x"',
                     'E 1 Bad CONTROL VAR variable name ".X"']:
            self.assertIn(line, records)


if __name__ == "__main__":
    unittest.main()
