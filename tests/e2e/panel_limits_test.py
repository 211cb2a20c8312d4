#!/usr/bin/python3
"""The control panel under hostile clients, over real sockets against the built daemon:
request bodies above the cap, one address holding thousands of idle or trickling
connections while another address asks for the statistics, and a crowd of addresses
that send their request heads a byte at a time.

    panel_limits_test.py DAEMON_BINARY [TestClass]
"""

import json
import os
import select
import socket
import sys
import time
import unittest

from zevodavu_test.panel import PanelDaemon, Trickle, raise_open_files, rss_kb, thread_count

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
CAP = 1 << 20
TOO_LARGE = b"413 request body too large\n"
IDLE = 2000
TRICKLING = 20
IDLE_TIMEOUT = 30  # the panel's idle timeout
HEAD_SECONDS = 10  # the time a request head may take
ANSWER_SECONDS = 10  # "answered at all"; bench/load measures the latency


def padded(text, size):
    """`text` followed by blanks to exactly `size` bytes: valid JSON of that size."""
    return text.encode() + b" " * (size - len(text))


class BodySize(unittest.TestCase):
    def test_bodies_above_the_cap_get_413_and_change_nothing(self):
        with PanelDaemon(BINARY, "zv_e2e_panel_body") as daemon:
            daemon.wait_for_api()
            before = daemon.request("GET", "/api/config")[2]
            on_disk = daemon.read("config.json")

            # One byte above the cap, on the saving route and on two that act. The
            # daemon answers at once and closes, so the body is never sent whole.
            for path in ("/api/config", "/api/scan/force", "/api/daemon/stop"):
                with self.subTest(path=path):
                    reply, _ = post(daemon.port, path, padded('{"max_depth": 7}', CAP + 1))
                    self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:200])
                    self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", reply)
                    self.assertTrue(reply.endswith(b"\r\n\r\n" + TOO_LARGE), reply[-200:])
            self.assertEqual(daemon.request("GET", "/api/config")[2], before)
            self.assertEqual(daemon.read("config.json"), on_disk)
            stats = json.loads(daemon.request("GET", "/api/stats")[2])
            self.assertEqual((stats["daemonEnabled"], stats["isScanning"]), (True, False))
            self.assertNotIn("Initiating New Multi-Zone Scan Cycle", daemon.output())

            # A length of 1.5 GB declared: refused before the body, the connection closed.
            with socket.create_connection(("127.0.0.1", daemon.port), timeout=10) as s:
                s.sendall(b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1500000000\r\n\r\n{")
                reply = read_until_closed(s)
            self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:200])
            self.assertTrue(reply.endswith(b"\r\n\r\n" + TOO_LARGE), reply[-200:])

            # A chunked body without end: reading stops at the cap and the connection
            # closes, memory stays flat. libmicrohttpd cannot queue a reply in the middle
            # of a body, so none comes back here.
            rss_before = rss_kb(daemon.proc.pid)
            reply, sent = post(daemon.port, "/api/config", endless_chunks(), chunked=True)
            self.assertLess(sent, 64 << 20, "the daemon kept reading past the cap")
            self.assertLess(rss_kb(daemon.proc.pid) - rss_before, 16 << 10)
            self.assertEqual(reply, b"")
            self.assertEqual(daemon.read("config.json"), on_disk)

            # Exactly the cap is an ordinary save.
            status, _, body = daemon.request("POST", "/api/config", padded('{"max_depth": 7}', CAP))
            self.assertEqual((status, body), (200, b""))
            self.assertEqual(json.loads(daemon.request("GET", "/api/config")[2])["max_depth"], 7)


def read_until_closed(s, seconds=10):
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk
    raise AssertionError("the connection stayed open after the reply")


def endless_chunks(limit=256 << 20):
    chunk = b" " * 65536
    framed = b"%x\r\n" % len(chunk) + chunk + b"\r\n"
    for _ in range(limit // len(chunk)):
        yield framed
    yield b"0\r\n\r\n"


def post(port, path, body, chunked=False):
    """POSTs `body` (bytes, or an iterable of byte strings) while watching for the reply;
    stops sending when the daemon answers or closes. Returns the reply and the bytes of
    body sent."""
    length = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {len(body)}"
    pieces = iter([body[i:i + 65536] for i in range(0, len(body), 65536)] if isinstance(body, bytes) else body)
    sent, reply = 0, b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{length}\r\n\r\n".encode())
        pending = next(pieces, b"")
        try:
            while pending:
                readable, writable, _ = select.select([s], [s], [], 10)
                if readable:
                    break
                if not writable:
                    raise AssertionError("the daemon neither reads the body nor answers")
                n = s.send(pending)
                sent += n
                pending = pending[n:] or next(pieces, b"")
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            reply = read_until_closed(s)
        except ConnectionResetError:
            pass
    return reply, sent


def closed_by_peer(s):
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def open_after(sockets, deadline, pause):
    """The sockets the daemon has not closed by the deadline (monotonic time)."""
    for s in sockets:
        s.setblocking(False)
    open_ones = sockets
    while open_ones and time.monotonic() < deadline:
        open_ones = [s for s in open_ones if not closed_by_peer(s)]
        time.sleep(pause)
    return open_ones


class IdleConnections(unittest.TestCase):
    def test_one_address_holding_thousands_of_connections_locks_nobody_out(self):
        raise_open_files()
        with PanelDaemon(BINARY, "zv_e2e_panel_idle") as daemon:
            daemon.wait_for_api()
            threads_before = thread_count(daemon.proc.pid)
            connect = lambda: socket.create_connection(("127.0.0.1", daemon.port), timeout=10,
                                                       source_address=("127.0.0.1", 0))
            trickling = [connect() for _ in range(TRICKLING)]
            trickle = Trickle(trickling)
            trickle.start()
            idle = [connect() for _ in range(IDLE)]
            try:
                # The operator, from another address, is answered while they are held.
                answers = []
                for _ in range(5):
                    began = time.monotonic()
                    status, _, body = daemon.request("GET", "/api/stats", source="127.0.0.2",
                                                     timeout=ANSWER_SECONDS)
                    answers.append(time.monotonic() - began)
                    self.assertEqual(status, 200)
                    self.assertIn("isScanning", json.loads(body))
                threads_held = thread_count(daemon.proc.pid)
                print(f"answers from 127.0.0.2 in {', '.join(f'{a:.3f}' for a in answers)} s; "
                      f"threads {threads_before} before, {threads_held} with {IDLE + TRICKLING} "
                      f"connections held", file=sys.stderr)
                self.assertLess(threads_held, threads_before + 16)

                # Silent connections are closed after the idle timeout.
                open_ones = open_after(idle, time.monotonic() + IDLE_TIMEOUT + 60, pause=1)
                self.assertEqual(len(open_ones), 0, "idle connections still open after the timeout")
                self.assertEqual(daemon.request("GET", "/api/stats", source="127.0.0.2")[0], 200)
            finally:
                trickle.stopping.set()
                trickle.join()
                for s in idle + trickling:
                    s.close()


class SlowHeads(unittest.TestCase):
    def test_a_crowd_of_slow_heads_locks_nobody_out_and_each_head_has_a_deadline(self):
        raise_open_files()
        with PanelDaemon(BINARY, "zv_e2e_panel_heads") as daemon:
            daemon.wait_for_api()
            connect = lambda source: socket.create_connection(("127.0.0.1", daemon.port), timeout=10,
                                                              source_address=(source, 0))
            # One head alone, never silent long enough for the idle timeout.
            lone = connect("127.0.2.1")
            began = time.monotonic()
            # 16 addresses with 32 connections each, as many as the server takes in all.
            crowd = [connect(f"127.0.3.{1 + a}") for a in range(16) for _ in range(32)]
            trickle = Trickle([lone] + crowd)
            trickle.start()
            try:
                for _ in range(5):
                    status, _, body = daemon.request("GET", "/api/stats", source="127.0.0.99",
                                                     timeout=ANSWER_SECONDS)
                    self.assertEqual(status, 200)
                    self.assertIn("isScanning", json.loads(body))

                lone.setblocking(False)
                while not closed_by_peer(lone) and time.monotonic() - began < IDLE_TIMEOUT + 30:
                    time.sleep(0.2)
                took = time.monotonic() - began
                print(f"the lone slow head closed after {took:.1f} s", file=sys.stderr)
                self.assertGreater(took, HEAD_SECONDS - 1, "closed before its deadline")
                self.assertLess(took, HEAD_SECONDS + 15, "a head sent a byte a second was never cut off")
                open_ones = open_after(crowd, began + HEAD_SECONDS + 20, pause=0.5)
                self.assertEqual(len(open_ones), 0, "slow heads of the crowd still open")
                self.assertEqual(daemon.request("GET", "/api/stats", source="127.0.3.1")[0], 200)
            finally:
                trickle.stopping.set()
                trickle.join()
                for s in [lone] + crowd:
                    s.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
