"""Helpers of the whole-daemon tests: the simulated network, a fresh database, the
daemon run inside the network's namespace, and its control API."""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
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


def test_cluster():
    port = os.environ.get("ZEVODAVU_TEST_PGPORT")
    if not port:
        raise AssertionError("no test database: run `tools/test-services start STATE && "
                             "source STATE/env` first (scripts/test does this)")
    return {"host": "127.0.0.1", "port": port, "user": "postgres",
            "password": os.environ.get("ZEVODAVU_TEST_PGPASSWORD", ""), "sslmode": "disable"}


def connect(db, dbname=None):
    import psycopg2
    return psycopg2.connect(host=db["host"], port=db["port"], user=db["user"],
                            password=db["password"], dbname=dbname or db["dbname"])


def fresh_database(db, name, schema_file="schema.sql"):
    """Drops and re-creates database `name` with `schema_file` (a path in the source
    tree) applied; returns its settings."""
    admin = connect(db, "postgres")
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        cur.execute(f'CREATE DATABASE "{name}"')
    admin.close()
    db = dict(db, dbname=name)
    conn = connect(db)
    conn.autocommit = True
    with conn.cursor() as cur, open(os.path.join(SOURCE_DIR, schema_file)) as f:
        cur.execute(f.read())
    conn.close()
    return db


def query(db, sql, *params):
    conn = connect(db)
    try:
        with conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()
    finally:
        conn.close()


def free_port():
    """A port no socket held a moment ago, from below the range the system gives outgoing
    connections, so that no client's connection takes it before the daemon binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    low = max(1024, high - 12000)
    for _ in range(1000):
        port = random.randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port in {low}-{high}")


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


class DaemonProcess:
    """The daemon in a temporary folder of its own with its config.json, its output in
    stdout.log there; stopped, and the folder removed, on exit."""

    def __init__(self, config, prefix="zv-e2e-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.port = int(config["web_ui_port"].rsplit(":", 1)[1])
        self.write("config.json", json.dumps(config, ensure_ascii=False))
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.out = open(self.out_path, "w")
        self.proc = None

    def start(self, command):
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, mode)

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

    def wait_until_answered(self, ask, seconds):
        """What `ask` returns once the control API answers it."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                return ask()
            except OSError:
                time.sleep(0.2)
        raise AssertionError("control API did not answer on port %d\n%s" % (self.port, self.output()))

    def stop(self):
        """Stops the daemon; False when it had already ended by itself (a crash)."""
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
        code = self.proc.poll()
        alive, output = self.stop()
        if not alive:
            ended = "the daemon ended by itself during the test (exit status %s):\n%s" % (code, output[-5000:])
            if exc_type is None:
                raise AssertionError(ended)
            # The test failed on something else; the daemon's own end is the likelier cause.
            print(ended, file=sys.stderr)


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
