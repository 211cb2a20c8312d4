"""The daemon on its own, for the tests of its control panel: no simulated network,
no scan, a fresh database on the test services' cluster, and the panel on a free
loopback port. Requests can leave from any loopback address, so one test can play
several clients."""

import http.client
import os
import resource
import threading

from zevodavu_test.daemon import DaemonProcess, free_port
from zevodavu_test.database import fresh_database, test_cluster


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
