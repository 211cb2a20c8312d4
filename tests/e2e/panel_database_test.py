#!/usr/bin/python3
"""The control panel while the database or standard output holds the daemon up, over
real sockets against the built daemon: a database that accepts connections and never
answers, one that refuses every connection, and a standard output nobody reads.

    panel_database_test.py DAEMON_BINARY [TestClass]
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from zevodavu_test import SOURCE_DIR
from zevodavu_test.daemon import free_port
from zevodavu_test.panel import PanelDaemon

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
CONNECT_TIMEOUT = 5  # seconds the daemon gives a database to finish its handshake
AT_ONCE = 3  # an answer that waited on nothing; the held ones wait CONNECT_TIMEOUT at least
QUEUE_FULL = b"503 too many requests wait for the database, try again\n"
ADDRESS_BUSY = b"429 too many requests from this address at once\n"


def access_file_with_token(folder):
    """panel-access.json with one token, made by zevodavu-panel-access; the token."""
    path = os.path.join(folder, "panel-access.json")
    done = subprocess.run([os.path.join(SOURCE_DIR, "dist", "zevodavu-panel-access"), "--file", path,
                           "add-token", "ops"], capture_output=True, text=True, check=True)
    with open(path) as f:
        return {"panel-access.json": (f.read(), 0o600)}, done.stdout.strip()


def database_at(port):
    return {"host": "127.0.0.1", "port": str(port), "user": "zv", "password": "pw",
            "dbname": "zv", "sslmode": "disable"}


class HungServer:
    """A TCP server on loopback that accepts every connection and never sends a byte."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


class Timed(threading.Thread):
    """One request on a thread of its own: its (status, body) and how long it took."""

    def __init__(self, daemon, path, source, headers):
        super().__init__(daemon=True)
        self.args = (daemon, path, source, headers)
        self.reply, self.seconds = None, None

    def run(self):
        daemon, path, source, headers = self.args
        start = time.monotonic()
        try:
            status, _, body = daemon.request("GET", path, headers=headers, source=source, timeout=120)
            self.reply = (status, body)
        except OSError as e:
            self.reply = (None, repr(e).encode())
        self.seconds = time.monotonic() - start


class HungDatabase(unittest.TestCase):
    def test_readers_wait_on_their_own_threads_and_are_bounded(self):
        hung, folder = HungServer(), tempfile.TemporaryDirectory(prefix="zv-e2e-access-")
        try:
            files, token = access_file_with_token(folder.name)
            auth = {"Authorization": "Bearer " + token}
            with PanelDaemon(BINARY, "zv_e2e_panel_hung", files=files,
                             database=database_at(hung.port)) as daemon:
                daemon.wait_for_api(seconds=60, headers=auth)

                # 21 reader requests at once from six addresses, four from each of the
                # first five: 4 reader threads and 16 places in the queue hold 20 of
                # them, so exactly one is refused at once, whichever it is.
                # (A search reads the index, not the database: it is not held.)
                readers = ["/api/hosts", "/api/cycles"]
                sources = [f"127.0.0.{2 + i // 4}" for i in range(21)]
                held = [Timed(daemon, readers[i % 2], source, auth) for i, source in enumerate(sources)]
                for t in held:
                    t.start()
                deadline = time.monotonic() + AT_ONCE * 2
                while time.monotonic() < deadline and not any(t.reply for t in held):
                    time.sleep(0.05)
                refused = [t for t in held if t.reply]
                self.assertEqual([t.reply for t in refused], [(503, QUEUE_FULL)])
                busy = next(source for source in sources[:20] if source != refused[0].args[2])

                # While the readers wait on the database, the rest of the panel answers
                # at once; so does a reader request that the limits refuse.
                cases = [
                    ("statistics", "/api/stats", "127.0.0.1", auth, 200, None),
                    ("statistics without credentials", "/api/stats", "127.0.0.1", {}, 401,
                     b"401 credentials required\n"),
                    ("a search without credentials", "/api/search?q=wifi", "127.0.0.1", {}, 401,
                     b"401 credentials required\n"),
                    ("live log", "/api/logs", "127.0.0.1", auth, 200, None),
                    ("dashboard", "/", "127.0.0.1", auth, 200, None),
                    ("a fifth reader from one address", "/api/hosts", busy, auth, 429, ADDRESS_BUSY),
                ]
                for name, path, source, headers, status, body in cases:
                    with self.subTest(name):
                        start = time.monotonic()
                        got_status, _, got_body = daemon.request("GET", path, headers=headers,
                                                                 source=source, timeout=AT_ONCE)
                        self.assertLess(time.monotonic() - start, AT_ONCE)
                        self.assertEqual(got_status, status, got_body[:200])
                        if body is not None:
                            self.assertEqual(got_body, body)

                # A reader from a new address: the queue stays at its bound, so at once
                # either it is refused or, when an address with a waiting request has
                # held the threads clearly longer, that request gives it its place.
                newcomer = Timed(daemon, "/api/cycles", "127.0.0.9", auth)
                newcomer.start()

                def answered():
                    return [t for t in held + [newcomer] if t.reply and t not in refused]
                deadline = time.monotonic() + AT_ONCE
                while time.monotonic() < deadline and not answered():
                    time.sleep(0.05)
                self.assertEqual([t.reply for t in answered()], [(503, QUEUE_FULL)])
                refused += answered()
                held.append(newcomer)

                # Each held request ends in the database's connect timeout, with the
                # route's own one-line 503.
                for t in held:
                    t.join(120)
                for t in held:
                    if t in refused:
                        continue
                    status, body = t.reply
                    self.assertEqual(status, 503, body)
                    self.assertIn(body, (b"the directory failed: the database did not answer\n",
                                         b"503 cycle history unavailable\n"))
                    self.assertGreaterEqual(t.seconds, CONNECT_TIMEOUT - 0.5)
                self.assertEqual(daemon.request("GET", "/api/stats", headers=auth, timeout=AT_ONCE)[0], 200)
        finally:
            hung.close()
            folder.cleanup()


class ReaderFailureLines(unittest.TestCase):
    def test_a_failing_database_adds_one_line_a_minute_per_kind(self):
        with PanelDaemon(BINARY, "zv_e2e_panel_refused", database=database_at(free_port())) as daemon:
            daemon.wait_for_api()
            for path, count in (("/api/search?q=wifi", 200), ("/api/hosts", 200)):
                for _ in range(count):
                    self.assertEqual(daemon.request("GET", path)[0], 503)
            lines = daemon.request("GET", "/api/logs")[2].decode()
            # The search index cannot be built without the database: searches answer
            # 503 and log nothing of their own.
            self.assertEqual(lines.count("[❌ EXPLORE] Search failed: "), 0, lines[-2000:])
            self.assertEqual(lines.count("[❌ EXPLORE] Directory failed: "), 1, lines[-2000:])
            self.assertIn("[🚀 SYSTEM] Lumivex Daemon Initialized", lines)


class PipedDaemon(PanelDaemon):
    """The daemon with its standard output on a pipe the test drains only when it says."""

    def start(self, command):
        self.pipe, write_end = os.pipe()
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=write_end, stderr=self.out)
        os.close(write_end)

    def drain(self):
        """Reads what waits in the pipe until the daemon writes nothing for a second."""
        data = b""
        os.set_blocking(self.pipe, False)
        quiet_since = time.monotonic()
        while time.monotonic() - quiet_since < 1:
            try:
                chunk = os.read(self.pipe, 65536)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            data += chunk
            quiet_since = time.monotonic()
        return data


class BlockedStdout(unittest.TestCase):
    def test_a_stdout_nobody_reads_holds_neither_the_log_nor_the_panel(self):
        started = "[▶️ SYSTEM] Daemon Started (Scheduler active)."
        with PipedDaemon(BINARY, "zv_e2e_panel_stdout") as daemon:
            try:
                daemon.wait_for_api()
                # About 120 KB of lines: the pipe takes 64 KiB and nobody reads it.
                for i in range(2000):
                    status, _, _ = daemon.request("POST", "/api/daemon/start", timeout=AT_ONCE)
                    self.assertEqual(status, 200, f"request {i}")
                lines = daemon.request("GET", "/api/logs", timeout=AT_ONCE)[2].decode()
                self.assertEqual(lines.count(started), 300)

                printed = daemon.drain().decode()
                self.assertTrue(printed.endswith("\n"))
                self.assertEqual(printed.count(started), 2000)
                for line in printed.splitlines():
                    self.assertRegex(line, r"^\[\d\d:\d\d:\d\d\] \[")
            finally:
                os.close(daemon.pipe)


if __name__ == "__main__":
    unittest.main()
