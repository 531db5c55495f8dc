"""A filter's faults and a client's tricks end only their own transaction.

A Rexx error in the filter (a syntax error, an error a client's input provokes, a
recursion without end) is an error of that transaction: counted, an E audit line, a
500 "Server response" page (or a Gopher error item) when nothing was sent yet, and the
server goes on. A header line longer than 500 characters is cut, never split into
two, and %00 in a path reaches the filter as it was asked. A filter that never
returns is halted at the total time limit, and one that traps the halt and goes on
regardless has its client cut off a watchdog tick later.
"""

import re
import time
import unittest

from kestrum_harness import THREAD_SANITIZER, start_server

# Answers with the Rexx value of the selector's word, so each path picks a fault.
FAULTS_FILTER = r"""parse arg source, request, selector
select
  when selector = 'syntax' then interpret 'x = (1'
  when selector = 'value' then x = 1 + 'a'
  when left(selector, 6) = 'stream' then call stream substr(selector, 7), 'c', 'query exists'
  when selector = 'deep' then return 'STRING' deep(1)
  when selector = 'down' then return 'STRING' down(1)
  when selector = 'nested' then return 'STRING nested' nested(1)
  when selector = 'late' then do
    'SEND TYPE text/plain'
    'SEND STRING part'
    x = 1 + 'a'
  end
  otherwise nop
end
return 'STRING ok' selector

deep: procedure
  parse arg n
  if n = 1000000 then return n
  return deep(n + 1)

down: procedure
  parse arg n
  if n = 30 then return 1 + 'a'
  return down(n + 1)

nested: procedure
  parse arg n
  if n = 1500 then return n
  return nested(n + 1)
"""

E_LINE = re.compile(r"E (\d+) Rexx error (\d+) running \".*KeFilter\.\d+\" "
                    r"with arg\(1\) '127\.0\.0\.1 \d+ \1 127\.0\.0\.1 \d+'$")


def status_line(answer):
    return answer.split(b"\r\n", 1)[0]


class RexxErrors(unittest.TestCase):
    def test_each_error_fails_its_request_and_the_server_goes_on(self):
        server = start_server(self, FAULTS_FILTER)
        cases = [
            ("syntax error in interpreted text", "syntax"),
            ("arithmetic on a word", "value"),
            ("a 300-character name for stream()", "stream" + "a" * 300),
            ("an error 30 calls down, with its long traceback", "down"),
            ("recursion without end", "deep"),
        ]
        for name, path in cases:
            with self.subTest(name):
                answer = server.request(b"GET /" + path.encode() + b" HTTP/1.0\r\n\r\n")
                self.assertEqual(status_line(answer), b"HTTP/1.0 500 Internal Server Error")
                self.assertIn(b"<title>Server response</title>", answer)
                self.assertIn(b"could not answer this request", answer)
                self.assertNotIn(b"Rexx", answer)  # no details for the client
        # A simple request gets the page alone; the server is still there for all.
        self.assertTrue(server.request(b"GET /value\r\n").startswith(b"<!doctype html"))
        self.assertEqual(server.request(b"GET /fine\r\n").count(b"ok fine"), 1)
        self.assertEqual(server.stop(), 0)
        self.assertNotIn("Sorry", server.stderr())
        errors = [r for r in server.audit_records() if E_LINE.match(r)]
        self.assertEqual(len(errors), len(cases) + 1, server.audit_records())

    def test_honest_nesting_still_works(self):
        server = start_server(self, FAULTS_FILTER)
        self.assertIn(b"nested 1500", server.request(b"GET /nested\r\n"))

    def test_error_after_data_was_sent_only_ends_the_response(self):
        server = start_server(self, FAULTS_FILTER)
        answer = server.request(b"GET /late HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"))
        self.assertNotIn(b"500", answer)
        server.wait_audit(lambda r: E_LINE.match(r) is not None)
        self.assertIn(b"ok fine", server.request(b"GET /fine\r\n"))

    def test_syntax_error_in_the_filter_file_answers_every_request_with_500(self):
        server = start_server(self, "x = 1 +\n")
        for _ in range(2):
            answer = server.request(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(status_line(answer), b"HTTP/1.0 500 Internal Server Error")
        self.assertTrue(server.running())
        self.assertEqual(server.stop(), 0)

    def test_gopher_client_gets_an_error_item(self):
        server = start_server(self, "x = 1 + 'a'\n", protocol="GOPHER")
        answer = server.request(b"menu\r\n")
        self.assertTrue(answer.startswith(b"3Sorry, the server could not answer this request."
                                          b"\t\terror.host\t1\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n.\r\n"))
        self.assertTrue(server.running())


class ClientTricks(unittest.TestCase):
    def test_an_overlong_header_line_is_cut_not_split(self):
        server = start_server(self, "'READ HEADER'\n"
                                    "return 'STRING [' || REQFIELD('Authorization') || ']'")
        request = (b"GET / HTTP/1.0\r\nX-Long: " + b"a" * 492 +
                   b"Authorization: Basic x\r\nHost: h\r\n\r\n")
        self.assertIn(b"[]", server.request(request))

    def test_percent_00_reaches_the_filter_undecoded(self):
        server = start_server(self, "parse arg , , selector\n"
                                    "return 'STRING [' || c2x(selector) || ']'")
        answer = server.request(b"GET /style.css%00.html HTTP/1.0\r\n\r\n")
        self.assertIn(("[%s]" % b"style.css%00.html".hex().upper()).encode(), answer)


class FiltersThatDoNotEnd(unittest.TestCase):
    FILTER = r"""parse arg , line
select
  when line = 'GET /setup' then do
    'SET LIMITTIMEINACTIVE 0'
    'SET LIMITTIMETOTAL 2'
    return 'STRING set' rc
  end
  when line = 'GET /loop' then do forever; end
  when line = 'GET /trap' then do
    signal on halt
    do forever; end
  end
  when line = 'GET /resume' then do
    call on halt name resume
    do forever; end
  end
  otherwise nop
end
return 'STRING alive'

halt:
  do forever; end

resume:
  return
"""

    # ThreadSanitizer holds the halt signal back from a filter that never calls the
    # C library (see test_request_path): the clients are still cut off, but every
    # loop would then spin on to the end of the test.
    @unittest.skipIf(THREAD_SANITIZER, "ThreadSanitizer defers the halt signal")
    def test_client_is_cut_off_at_the_total_limit(self):
        # A loop is halted; a filter that traps HALT and loops on in its handler
        # ends at the second halt; one that resumes after every halt never ends,
        # and its thread stays busy, but its client is cut off all the same.
        server = start_server(self, self.FILTER)
        self.assertIn(b"set 0", server.request(b"GET /setup\r\n"))
        for number, name in ((2, "loop"), (4, "trap"), (6, "resume")):
            with self.subTest(name):
                start = time.monotonic()
                answer = server.request(b"GET /" + name.encode() + b"\r\n", timeout=20)
                waited = time.monotonic() - start
                self.assertEqual(answer, b"")
                self.assertGreaterEqual(waited, 2.0)
                server.wait_audit(r"^L %d Transaction halted after \d+ seconds total$" % number)
                self.assertIn(b"alive", server.request(b"GET /after\r\n"))
        # The filter that never ends keeps the close waiting; a second signal closes.
        server.send_signal()
        time.sleep(1)
        self.assertTrue(server.running())
        self.assertEqual(server.stop(), 0)
        limits = [r for r in server.audit_records() if r.startswith("L ")]
        self.assertEqual([r.split()[1] for r in limits], ["2", "4", "6"], limits)
        self.assertFalse([r for r in server.audit_records() if r.startswith("F ")])


if __name__ == "__main__":
    unittest.main()
