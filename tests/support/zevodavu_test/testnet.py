"""The simulated network of scripts/testnet and the daemon run inside its namespace:
its configuration, its control API, and a scan of the network."""

import json
import os
import subprocess
import tempfile
import time
import urllib.request

from zevodavu_test import SOURCE_DIR
from zevodavu_test.database import fresh_database, test_cluster
from zevodavu_test.daemon import DaemonProcess, free_port

TESTNET = os.path.join(SOURCE_DIR, "scripts", "testnet")
PG_CLUSTER = os.path.join(SOURCE_DIR, "tools", "pg-cluster")


class Testnet:
    """The network of scripts/testnet in a temporary folder, stopped on exit."""

    def __init__(self, *args):
        self.state = tempfile.mkdtemp(prefix="zv-testnet-")
        self.args = list(args)

    def __enter__(self):
        try:
            subprocess.run([TESTNET, "start", self.state] + self.args, check=True,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        except subprocess.CalledProcessError as e:
            self.__exit__()
            raise AssertionError("scripts/testnet start failed (needs root, nsd, nginx-light, "
                                 "openssl; scripts/install-deps installs them):\n" + e.stdout)
        with open(os.path.join(self.state, "expected.json")) as f:
            self.expected = json.load(f)
        return self

    def __exit__(self, *exc):
        subprocess.run([TESTNET, "stop", self.state], check=False)
        subprocess.run(["rm", "-rf", self.state], check=False)

    def run(self, *command, **kw):
        """Runs a command in the network's namespace."""
        return subprocess.run([TESTNET, "run-daemon", self.state, "--"] + list(command),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def demo_config(net, db, port, **overrides):
    """A config.json for a scan of the network: its zones and servers, the stand-in as
    the second AI account (the first one is refused), and database `db`."""
    ai = net.expected["network"]["ai"]
    config = {
        "database": {k: db[k] for k in ("host", "port", "user", "password", "dbname", "sslmode")},
        "start_servers": net.expected["config"]["start_servers"],
        "zone_names": net.expected["config"]["zone_names"],
        "core_services": net.expected["config"]["core_services"],
        "max_depth": 50, "max_workers": 8, "max_pages_per_host": 10000,
        "web_ui_port": f"127.0.0.1:{port}", "schedule_hours": 12, "schedule_minutes": 0,
        "scan_on_start": False,
        "cf_credentials": [
            {"comment": "expired", "account_id": ai["account_id"], "api_token": "expired-token",
             "model": ai["model"]},
            {"comment": "testnet", "account_id": ai["account_id"], "api_token": ai["api_token"],
             "model": ai["model"]}],
    }
    config.update(overrides)
    return config


class Daemon(DaemonProcess):
    """The daemon binary inside the network's namespace."""

    def __init__(self, binary, net, config):
        super().__init__(config)
        self.start([TESTNET, "run-daemon", net.state, "--", binary])

    def api(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()

    def wait_for_api(self, seconds=15):
        return self.wait_until_answered(lambda: self.api("GET", "/api/stats"), seconds)

    def stats(self):
        return json.loads(self.api("GET", "/api/stats")[1])


# The daemon's log lines around a scan cycle.
COMPLETE = "[✅ SYSTEM] Scan Cycle Complete!"
PAGERANK = "[🔄 SYSTEM] Updating PageRank scores..."
ABORTED = "[🛑 SYSTEM] Scan aborted successfully."
SCAN_SECONDS = 300  # a generous deadline: sanitizer builds on a busy machine are slow


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.3)
    raise AssertionError("timed out waiting for " + what)


def start_scan(daemon):
    daemon.wait_for_api()
    status, body = daemon.api("POST", "/api/scan/force")
    assert status == 200, (status, body)
    assert daemon.wait_for("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle...", 10), daemon.output()


def wait_for_idle(daemon):
    wait_until(lambda: not daemon.stats()["isScanning"], 120, "isScanning to clear")


def scanned_network(binary, dbname, waiting=None):
    """(net, db, daemon): the network, and the daemon on it with database `dbname` after
    one complete scan, once the cycle has ended and `waiting(daemon, db)`, when given,
    returns nothing (it returns what is still missing). The caller stops the daemon,
    then the network."""
    net = Testnet().__enter__()
    daemon = None
    try:
        db = fresh_database(test_cluster(), dbname)
        daemon = Daemon(binary, net, demo_config(net, db, free_port()))
        daemon.wait_for_api()
        status, body = daemon.api("POST", "/api/scan/force")
        assert status == 200, body
        assert daemon.wait_for(COMPLETE, 180), daemon.output()
        assert daemon.wait_for(PAGERANK, 10), daemon.output()
        # The score update and the search index follow the line; the cycle is over once
        # both are done.
        deadline = time.monotonic() + 60
        while True:
            missing = "the cycle did not end" if daemon.stats()["isScanning"] else waiting and waiting(daemon, db)
            if not missing:
                return net, db, daemon
            assert time.monotonic() < deadline, missing
            time.sleep(0.3)
    except BaseException:
        if daemon:
            daemon.stop()
        net.__exit__()
        raise
