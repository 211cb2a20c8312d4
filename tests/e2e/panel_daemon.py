"""The daemon on its own, for the tests of its control panel: no simulated network,
no scan, a fresh database on the test services' cluster, and the panel on a free
loopback port. Requests can leave from any loopback address, so one test can play
several clients."""

import http.client
import json
import os
import resource
import subprocess
import tempfile
import time

from testnet import fresh_database, free_port, test_cluster


def raise_open_files():
    """Lets this process hold thousands of sockets."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError(f"no thread count for pid {pid}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no resident size for pid {pid}")


class PanelDaemon:
    """The daemon in a temporary folder with a config.json of its own; stopped on exit.
    `files` are written beside config.json (name: (text, mode))."""

    def __init__(self, binary, dbname, files=None, **overrides):
        db = fresh_database(test_cluster(), dbname)
        self.port = free_port()
        self.config = {
            "database": {k: db[k] for k in ("host", "port", "user", "password", "dbname", "sslmode")},
            "max_depth": 3, "max_workers": 2, "max_pages_per_host": 10,
            "web_ui_port": f"127.0.0.1:{self.port}", "schedule_hours": 12, "schedule_minutes": 0,
            "scan_on_start": False,
        }
        self.config.update(overrides)
        self.dir = tempfile.mkdtemp(prefix="zv-e2e-panel-")
        self.write("config.json", json.dumps(self.config), 0o600)
        for name, (text, mode) in (files or {}).items():
            self.write(name, text, mode)
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([os.path.abspath(binary)], cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def read(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return text in self.output()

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
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                return self.request("GET", "/api/stats", headers=headers, timeout=2)
            except OSError:
                time.sleep(0.2)
        raise AssertionError("control API did not answer on port %d\n%s" % (self.port, self.output()))

    def stop(self):
        alive = self.proc.poll() is None
        if alive:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        output = self.output()
        subprocess.run(["rm", "-rf", self.dir], check=False)
        return alive, output

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        alive, output = self.stop()
        if exc_type is None and not alive:
            raise AssertionError("the daemon ended by itself during the test:\n" + output[-5000:])
