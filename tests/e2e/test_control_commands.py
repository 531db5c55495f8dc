"""End-to-end tests of the filter commands that read and change the server: EXTRACT
and QUERY, SET (with the settings saved to Kestrum.ini), CONTROL and CLOSE."""

import re
import time
import unittest

from kestrum_harness import start_server

REQUEST = b"GET /x HTTP/1.0\r\nUser-Agent: test\r\n\r\n"


def body(answer):
    """The part of an HTTP answer after its header."""
    head, _, rest = answer.partition(b"\r\n\r\n")
    return rest.decode("latin-1")


def page_text(answer):
    """The text inside the server's response page (STRING, CONTROL, CLOSE)."""
    text = body(answer)
    if "<pre>\r\n" not in text or "\r\n</pre>" not in text:
        raise AssertionError("not a response page: %r" % text[:300])
    return text.split("<pre>\r\n", 1)[1].rsplit("\r\n</pre>", 1)[0]


class ExtractTest(unittest.TestCase):
    def test_items_describe_the_server_and_the_transaction(self):
        server = start_server(self, "\n".join([
            "'EXTRACT CLIENTADDR serverport serverprotocol limitbody transaction'",
            "a = rc",
            "'EXTRACT clientmethod CLIENTPROTOCOL NOSUCH bytesread'",
            "b = rc",
            "'QUERY CLIENTS'",
            "return 'STRING' a b CLIENTADDR SERVERPORT SERVERPROTOCOL LIMITBODY,",
            "  TRANSACTION CLIENTMETHOD CLIENTPROTOCOL symbol('BYTESREAD')",
        ]))
        answer = server.request(REQUEST)
        self.assertIn(b"HTTP/1.0 200", answer)
        self.assertEqual(page_text(answer),
                         "0 26 127.0.0.1 %d HTTP/1.0 50 1 GET HTTP/1.0 LIT" % server.port)
        server.wait_audit(r"^E 1 'NOSUCH' is an unknown item for EXTRACT$")

    def test_gopher_server_names_its_protocol(self):
        server = start_server(self, "'EXTRACT SERVERPROTOCOL'\nreturn 'STRING' SERVERPROTOCOL",
                              protocol="GOPHER")
        answer = server.request(b"/\r\n")
        self.assertTrue(answer.startswith(b"GOPHER\r\n"), answer)


class SetTest(unittest.TestCase):
    def test_codes_and_the_saved_settings(self):
        server = start_server(self, "\n".join([
            "codes = ''",
            "'SET'; codes = codes rc",
            "'SET FOO 1'; codes = codes rc",
            "'SET DIAG YES'; codes = codes rc",
            "'SET DIAG ON NOW'; codes = codes rc",
            "'SET LIMITCLIENTS 0'; codes = codes rc",
            "'SET LIMITCLIENTS -5'; codes = codes rc",
            "'SET RESPONSEGOAL 0.1234'; codes = codes rc",
            "'SET LIMITTIMEINACTIVE 1'; codes = codes rc",
            "'SET LIMITBODY 64'; codes = codes rc",
            "'SET SOUNDS invert'; codes = codes rc",
            "'SET AUDITSELECT ON'; codes = codes rc",
            "'SET RESPONSEGOAL 0.25'; codes = codes rc",
            "'SET NETBUFFER OFF'; codes = codes rc",
            "'EXTRACT LIMITBODY SOUNDS RESPONSEGOAL NETBUFFER'",
            "return 'STRING' strip(codes) LIMITBODY SOUNDS RESPONSEGOAL NETBUFFER",
        ]))
        answer = server.request(REQUEST)
        self.assertEqual(page_text(answer),
                         "21 26 23 24 23 23 23 0 0 0 0 0 0 64 ON 0.25 OFF")
        server.wait_audit(r"^E 1 '-5' must be less than or equal to 1000000 for SET "
                          r"LIMITCLIENTS$")
        # With a one-second inactive limit the watchdog ticks every second and saves
        # the changed settings within about nine ticks.
        wanted = ("Kestrum 2.40 %d 20 75 0 111111111 600 1 600 1111100 5 10 64 5 100 250"
                  % server.port)
        deadline = time.monotonic() + 30
        saved = None
        while time.monotonic() < deadline:
            ini = (server.read_file("Kestrum.ini") or b"").decode("latin-1")
            match = re.search(r"^Settings=(.*)$", ini, re.M)
            saved = match and match.group(1).strip()
            if saved == wanted:
                break
            time.sleep(0.25)
        self.assertEqual(saved, wanted)
        self.assertEqual(server.stop(), 0)


    def test_set_filter_serves_the_next_request_with_the_new_filter(self):
        server = start_server(self, "\n".join([
            "parse arg ., ., selector",
            "if selector = 'switch' then 'SET FILTER other'",
            "return 'STRING first' rc",
        ]))
        server.write_file("other.%d" % server.port, "return 'STRING second'")
        self.assertEqual(page_text(server.request(b"GET /a HTTP/1.0\r\n\r\n")), "first RC")
        self.assertEqual(page_text(server.request(b"GET /switch HTTP/1.0\r\n\r\n")),
                         "first 0")
        # At once, before any idle period lets the server cache the new filter.
        self.assertEqual(page_text(server.request(b"GET /b HTTP/1.0\r\n\r\n")), "second")
        self.assertEqual(server.stop(), 0)


class ControlTest(unittest.TestCase):
    def test_statistics_of_a_fresh_server(self):
        server = start_server(self, "return 'CONTROL STATISTICS'")
        answer = server.request(REQUEST)
        lines = page_text(answer).split("\r\n")
        self.assertEqual(lines[:7], [
            "----- Server 127.0.0.1 [HTTP, port %d] -----" % server.port,
            "One transaction",
            "No errors",
            "No limits exceeded",
            "No bytes sent",
            "%d bytes received" % len(REQUEST),
            "One client [peak 1]",
        ])
        self.assertEqual(lines[7], " ")
        self.assertEqual(lines[8], "Client limit: 20")
        self.assertTrue(lines[-1].endswith(" Kestrum for Linux 2.40 started"), lines)
        server.wait_audit(r'^C 1 \S+ Sent response "CONTROL STATISTICS"')

    def test_say_reset_and_refusals(self):
        server = start_server(self, "\n".join([
            "'CONTROL STATISTICS NOW'",
            "a = rc",
            "'CONTROL FOO'",
            "b = rc",
            "'CONTROL RESET BYTES FOO'",
            "c = rc",
            "'CONTROL VAR'",
            "d = rc",
            "return 'CONTROL SAY Hello world' a b c d",
        ]))
        self.assertEqual(page_text(server.request(REQUEST)), "Hello world 24 22 22 23")
        records = server.wait_audit(r'^C 1 \S+ Sent response "CONTROL SAY"')
        self.assertIn("E 1 Invalid CONTROL keyword 'FOO'", records)
        self.assertIn("E 1 Bad CONTROL RESET option: 'FOO'", records)

    def test_close_with_junk_is_refused(self):
        server = start_server(self, "'CLOSE now'\nreturn 'STRING' rc")
        self.assertEqual(page_text(server.request(REQUEST)), "24")
        self.assertTrue(server.running())
        self.assertEqual(server.stop(), 0)

    def test_close_answers_and_ends_the_server_with_code_1(self):
        server = start_server(self, "return 'CLOSE'")
        self.assertEqual(page_text(server.request(REQUEST)), "CLOSE command accepted")
        self.assertEqual(server.wait_exit(15), 1)


if __name__ == "__main__":
    unittest.main()
