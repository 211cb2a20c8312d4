"""The daemon on its own, for the tests of its control panel: no simulated network,
no scan, a fresh database on the test services' cluster, and the panel on a free
loopback port. Requests can leave from any loopback address, so one test can play
several clients."""

import http.client
import os
import resource
import socket
import threading

from zevodavu_test.daemon import DaemonProcess, free_port
from zevodavu_test.database import execute, fresh_database, test_cluster


def raise_open_files():
    """Lets this process hold thousands of sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def process_status(pid, key):
    """The number after `key` in /proc/<pid>/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} line for pid {pid}")


def thread_count(pid):
    return process_status(pid, "Threads")


def rss_kb(pid):
    return process_status(pid, "VmRSS")


class PanelDaemon(DaemonProcess):
    """The daemon with a config.json of its own; stopped on exit. `files` are written
    beside config.json (name: (text, mode) or (text, mode, owner's uid))."""

    def __init__(self, binary, dbname, files=None, **overrides):
        db = fresh_database(test_cluster(), dbname)
        port = free_port()
        self.config = {
            "database": {k: db[k] for k in ("host", "port", "user", "password", "dbname", "sslmode")},
            "max_depth": 3, "max_workers": 2, "max_pages_per_host": 10,
            "web_ui_port": f"127.0.0.1:{port}", "schedule_hours": 12, "schedule_minutes": 0,
            "scan_on_start": False,
        }
        self.config.update(overrides)
        super().__init__(self.config, prefix="zv-e2e-panel-")
        for name, (text, mode, *owner) in (files or {}).items():
            self.write(name, text, mode)
            if owner:
                os.chown(os.path.join(self.dir, name), owner[0], -1)
        self.start([os.path.abspath(binary)])

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None, source="127.0.0.1", timeout=10):
        """(status, headers, body) of one request on a new connection from `source`."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.headers, reply.read()
        finally:
            conn.close()

    def wait_for_api(self, seconds=30, headers=None):
        return self.wait_until_answered(lambda: self.request("GET", "/api/stats", headers=headers, timeout=2), seconds)


class Trickle(threading.Thread):
    """Sends one byte a second of `text` (by default a request head that never ends) on
    each of its connections until stopped."""

    HEAD = b"GET /api/stats HTTP/1.1\r\nHost: slow.example\r\nX-Padding: " + b"a" * 200

    def __init__(self, sockets, text=HEAD):
        super().__init__(daemon=True)
        self.sockets, self.text, self.stopping = sockets, text, threading.Event()

    def run(self):
        for byte in self.text:
            for s in self.sockets:
                try:
                    s.send(bytes([byte]))
                except OSError:
                    pass
            if self.stopping.wait(1):
                return


def fill_directory(db, hosts):
    """A zone of `hosts` A records in the database: /api/hosts is some 100 bytes a host."""
    execute(db, "INSERT INTO zones (zone_name, dns_server_ip) VALUES ('ovra', '127.0.0.2') RETURNING id")
    execute(db, "INSERT INTO dns_records (zone_id, hostname, record_type, value) "
                "SELECT z.id, 'host-' || n || '.ovra.', 'A', '10.0.' || (n / 250) || '.' || mod(n, 250) "
                "FROM zones z, generate_series(1, %s) n RETURNING 1", hosts)


def slow_socket(port, source):
    """A connection that takes its replies as a client on a slow link would: a small
    receive window and the segments of an Ethernet network (loopback's would let the
    kernel take a whole reply off the server at once)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


class SlowReaders(threading.Thread):
    """Connections from `sources` that each ask for `path` and take the reply at about
    `rate` bytes a second; one the daemon closes is opened again at once."""

    def __init__(self, port, sources, per_source, path, rate):
        super().__init__(daemon=True)
        self.port, self.path, self.rate = port, path, rate
        self.slots = [source for source in sources for _ in range(per_source)]
        self.sockets = [None] * len(self.slots)
        self.stopping, self.reopened, self.received = threading.Event(), 0, 0
        self.ready = threading.Event()  # every connection opened and read from once

    def open(self, i):
        try:
            s = slow_socket(self.port, self.slots[i])
            s.send(f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            self.sockets[i] = s
        except OSError:
            self.sockets[i] = None

    def run(self):
        for i in range(len(self.slots)):
            self.open(i)
        pause, rounds = 0.25, 0
        while not self.stopping.wait(pause):
            rounds += 1
            if rounds == 2:
                self.ready.set()
            for i, s in enumerate(self.sockets):
                try:
                    chunk = s.recv(int(self.rate * pause)) if s else b""
                    if chunk:
                        self.received += len(chunk)
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                if s:
                    s.close()
                self.reopened += 1
                self.open(i)

    def close(self):
        self.stopping.set()
        self.join()
        for s in self.sockets:
            if s:
                s.close()
