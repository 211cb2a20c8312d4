#!/usr/bin/python3
"""The control panel under hostile clients, over real sockets against the built daemon:
request bodies above the cap, one address holding thousands of idle or trickling
connections while another address asks for the statistics, crowds of addresses that
send their request heads or bodies a byte at a time or take their replies a few bytes
at a time, request targets longer than the server's memory for a head, and one IPv6
host with many addresses of its /64.

    panel_limits_test.py DAEMON_BINARY [TestClass]
"""

import json
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

from zevodavu_test.daemon import free_port
from zevodavu_test.panel import PanelDaemon, SlowReaders, fill_directory, Trickle, raise_open_files, rss_kb, thread_count

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
CAP = 1 << 20
TOO_LARGE = b"413 request body too large\n"
IDLE = 2000
TRICKLING = 20
IDLE_TIMEOUT = 30  # the panel's idle timeout
HEAD_SECONDS = 10  # the time a request head may take
GRACE_SECONDS = 10  # a body's start before it must keep...
MIN_RATE = 1024  # ...this many bytes a second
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


def open_after(sockets, deadline, pause, down_to=0):
    """The sockets the daemon has not closed by the deadline (monotonic time), or as
    soon as no more than `down_to` are open."""
    for s in sockets:
        s.setblocking(False)
    open_ones = sockets
    while len(open_ones) > down_to and time.monotonic() < deadline:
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


def stats_answered_in_time(test, daemon, source, tries=5):
    """The operator's /api/stats from `source`, answered `tries` times in a row."""
    for _ in range(tries):
        status, _, body = daemon.request("GET", "/api/stats", source=source, timeout=ANSWER_SECONDS)
        test.assertEqual(status, 200)
        test.assertIn("isScanning", json.loads(body))


class SlowReplies(unittest.TestCase):
    def test_a_crowd_taking_large_replies_slowly_locks_nobody_out(self):
        raise_open_files()
        with PanelDaemon(BINARY, "zv_e2e_panel_replies") as daemon:
            # A directory of some 300 KB, the reply the crowd asks for.
            fill_directory(daemon.config["database"], 3000)
            daemon.wait_for_api()
            size = len(daemon.request("GET", "/api/hosts")[2])
            self.assertGreater(size, 200_000)

            # 20 addresses with 32 connections each, more than the server takes in all,
            # each reading at 3 KB/s.
            crowd = SlowReaders(daemon.port, [f"127.0.4.{1 + a}" for a in range(20)], 32, "/api/hosts", 3000)
            crowd.start()
            try:
                # Until the crowd has taken two seconds' worth of its replies: by then,
                # without the limits, it holds every connection the server takes.
                deadline = time.monotonic() + 120
                while crowd.received < 20 * 32 * 3000 * 2 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(crowd.ready.is_set(), "the crowd did not get going")
                began = time.monotonic()
                stats_answered_in_time(self, daemon, "127.0.0.99")
                print(f"the operator answered 5 times in {time.monotonic() - began:.2f} s while the crowd "
                      f"read {crowd.received} bytes and reopened {crowd.reopened} connections; "
                      f"daemon RSS {rss_kb(daemon.proc.pid) // 1024} MiB", file=sys.stderr)
                # The directory too gets a connection and an answer in time (503 when the
                # crowd's requests fill the readers' queue: their share is not this test's).
                status = daemon.request("GET", "/api/hosts", source="127.0.0.99", timeout=ANSWER_SECONDS)[0]
                self.assertIn(status, (200, 503))
            finally:
                crowd.close()


class SlowBodies(unittest.TestCase):
    def test_a_crowd_sending_bodies_slowly_locks_nobody_out_and_a_body_must_keep_pace(self):
        raise_open_files()
        with PanelDaemon(BINARY, "zv_e2e_panel_bodies") as daemon:
            daemon.wait_for_api()
            connect = lambda source: socket.create_connection(("127.0.0.1", daemon.port), timeout=10,
                                                              source_address=(source, 0))
            head = b"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n{"
            # 40 addresses with 32 bodies each of 1 MB declared, and one lone body, all
            # sent a byte at a time: more than the server takes in all.
            lone = connect("127.0.5.1")
            lone.sendall(head)
            crowd = []
            for a in range(40):
                for _ in range(32):
                    try:
                        s = connect(f"127.0.6.{1 + a}")
                        s.sendall(head)
                        crowd.append(s)
                    except OSError:
                        pass  # the daemon may already be closing the oldest of an address
            began = time.monotonic()
            trickle = Trickle([lone] + crowd, text=b" " * 600)
            trickle.start()
            # Meanwhile a body that keeps twice the minimum pace, past the grace, is taken.
            steady = threading.Thread(target=self.send_steadily, args=(daemon.port,), daemon=True)
            steady.start()
            try:
                stats_answered_in_time(self, daemon, "127.0.0.99")

                lone.setblocking(False)
                while not closed_by_peer(lone) and time.monotonic() - began < GRACE_SECONDS + 60:
                    time.sleep(0.2)
                took = time.monotonic() - began
                print(f"the lone slow body closed after {took:.1f} s", file=sys.stderr)
                self.assertGreater(took, GRACE_SECONDS - 1, "closed before its deadline")
                self.assertLess(took, GRACE_SECONDS + 15, "a body sent a byte a second was never cut off")
                self.assertEqual(len(open_after(crowd, began + GRACE_SECONDS + 20, pause=0.5)), 0,
                                 "slow bodies of the crowd still open")
                steady.join(60)
                self.assertEqual(self.steady_reply[:12], b"HTTP/1.1 200", self.steady_reply[:200])
                self.assertEqual(json.loads(daemon.request("GET", "/api/config")[2])["max_depth"], 7)
            finally:
                trickle.stopping.set()
                trickle.join()
                for s in [lone] + crowd:
                    s.close()

    steady_reply = b""

    def send_steadily(self, port):
        body = padded('{"max_depth": 7}', 24 << 10)
        with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=("127.0.5.2", 0)) as s:
            s.sendall(f"POST /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n"
                      "Connection: close\r\n\r\n".encode())
            for i in range(0, len(body), 512):  # 2 KiB a second: 12 s in all
                s.sendall(body[i:i + 512])
                time.sleep(0.25)
            try:
                self.steady_reply = read_until_closed(s, 30)
            except (AssertionError, OSError) as e:
                self.steady_reply = repr(e).encode()


IP_FREEBIND = 15  # from <linux/in.h>: bind to an address of a local route, not of an interface


def connect_from(source, port, family=socket.AF_INET6, host="::1", seconds=10):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(seconds)
    s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    s.bind((source, 0))
    s.connect((host, port))
    return s


def ask(port, target, family=socket.AF_INET, host="127.0.0.1", source=None, seconds=ANSWER_SECONDS):
    """The reply to GET `target`, read until the daemon closes."""
    with (connect_from(source, port, family, host, seconds) if source
          else socket.create_connection((host, port), timeout=seconds)) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        return read_until_closed(s, seconds)


class LongTargets(unittest.TestCase):
    def test_a_target_too_long_for_the_server_memory_gets_414_at_once(self):
        with PanelDaemon(BINARY, "zv_e2e_panel_targets") as daemon:
            daemon.wait_for_api()
            arguments = lambda n, width: "&".join(f"a{i}=" + "x" * width for i in range(n))
            for target, status in (
                    ("/api/stats?" + arguments(600, 1), b"414"),  # 4 KB with 600 arguments
                    ("/api/stats?" + arguments(5000, 1), b"414"),
                    ("/api/stats?" + arguments(512, 24), b"200"),  # the most arguments taken, in 15 KB
                    ("/api/stats?q=" + "x" * 16000, b"200"),
                    ("/api/stats?q=" + "x" * 17000, b"414"),
                    ("/" + "x" * 17000, b"414")):
                with self.subTest(length=len(target), status=status):
                    began = time.monotonic()
                    reply = ask(daemon.port, target)
                    self.assertTrue(reply.startswith(b"HTTP/1.1 " + status), reply[:200])
                    self.assertLess(time.monotonic() - began, 5, "not answered at once")
                    if status == b"414":
                        self.assertTrue(reply.endswith(b"\r\n\r\n414 request target too long\n"), reply[-200:])
            self.assertEqual(daemon.request("GET", "/api/stats")[0], 200)


PREFIX = "fd7a:5e:1:64"  # a /64 made local on lo for the test


class IPv6Prefix(unittest.TestCase):
    def test_the_connection_limits_count_one_ipv6_network_as_one_address(self):
        route = ["ip", "-6", "route", "add", "local", f"{PREFIX}::/64", "dev", "lo"]
        done = subprocess.run(route, capture_output=True, text=True)
        if done.returncode != 0 and "File exists" not in done.stderr:
            raise AssertionError(f"cannot make {PREFIX}::/64 local ({done.stderr.strip()}): this test adds a "
                                 "route, so run it as root inside a network namespace of its own")
        held = []
        try:
            with PanelDaemon(BINARY, "zv_e2e_panel_ipv6", web_ui_port=f"[::]:{free_port()}") as daemon:
                daemon.wait_for_api()
                # Bodies from 8 addresses of one /64, the most one address may send slowly;
                # a body from a 9th address of it closes one of them (the one that began
                # first) at once, long before any deadline.
                head = b"POST /api/config HTTP/1.1\r\nHost: [::1]\r\nContent-Length: 1000\r\n\r\n{"
                for i in range(9):
                    s = connect_from(f"{PREFIX}:{i:x}::{i + 1:x}", daemon.port)
                    s.sendall(head)
                    held.append(s)
                open_ones = open_after(held, time.monotonic() + GRACE_SECONDS / 2, pause=0.1, down_to=8)
                self.assertEqual(len(open_ones), 8, "no body of the /64 was closed")
                self.assertEqual([closed_by_peer(s) for s in open_ones], [False] * 8)
                # ::1 is another network, served.
                self.assertTrue(ask(daemon.port, "/api/stats", socket.AF_INET6, "::1", "::1").startswith(b"HTTP/1.1 200"))
        finally:
            for s in held:
                s.close()
            subprocess.run(["ip", "-6", "route", "del", "local", f"{PREFIX}::/64", "dev", "lo"], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
