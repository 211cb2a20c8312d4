#!/usr/bin/python3
"""The whole daemon under faults: the database stopped in the middle of a scan and
started again later, and secrets that must never leave the configuration file.

    fault_test.py DAEMON_BINARY [TestClass.test_name]

Each test runs on a PostgreSQL cluster of its own, so it can be stopped and so its
password is a value no other output could hold by chance.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

from zevodavu_test.daemon import free_port
from zevodavu_test.database import fresh_database, query, test_cluster
from zevodavu_test.testnet import (COMPLETE, PAGERANK, PG_CLUSTER, SCAN_SECONDS, Daemon, Testnet, demo_config,
                                   start_scan, wait_for_idle, wait_until)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")

LOG_FILE = "/var/log/lumivex-crawler.log"
DB_ERROR = "[❌ DB ERROR]"
AI_TAG = "[🤖 AI-TAG]"
PG_SECRET = "pg-Secret-4c1e9b-XYZ"
TOKEN_SECRET = "expired-Secret-77ab0d"
NEW_PG_SECRET = "pg-Saved-Secret-0f2d"


class OwnCluster:
    """A PostgreSQL cluster in a temporary folder, on a port of its own."""

    def __init__(self, password, port_offset):
        base = test_cluster()  # fails with what to start when the test services are not up
        self.password = password
        self.port = str(int(base["port"]) + port_offset)
        self.folder = tempfile.mkdtemp(prefix="zv-e2e-pg-")

    def start(self):
        subprocess.run([PG_CLUSTER, "start", self.folder, self.port, self.password], check=True)

    def stop(self):
        subprocess.run([PG_CLUSTER, "stop", self.folder], check=True)

    def settings(self):
        return {"host": "127.0.0.1", "port": self.port, "user": "postgres", "password": self.password,
                "sslmode": "disable"}

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        subprocess.run([PG_CLUSTER, "stop", self.folder], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def log_file_size():
    try:
        return os.path.getsize(LOG_FILE)
    except OSError:
        return 0


def log_file_since(offset):
    with open(LOG_FILE, "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def assert_no_secret(test, secrets, named_texts):
    for name, text in named_texts.items():
        for secret in secrets:
            test.assertNotIn(secret, text, f"a secret appears in {name}")


class DatabaseStoppedDuringScan(unittest.TestCase):
    """Stopped while pages are being classified, kept down through a whole second
    cycle, started again for a third. Crawl and classification statements fail
    silently; the harvest logs each zone it cannot store."""

    def test_statements_fail_cycles_complete_and_later_writes_succeed(self):
        with OwnCluster(PG_SECRET, 101) as cluster, Testnet() as net:
            db = fresh_database(cluster.settings(), "zv_e2e_dbstop")
            log_start = log_file_size()
            with Daemon(BINARY, net, demo_config(net, db, free_port())) as daemon:
                start_scan(daemon)
                self.assertTrue(daemon.wait_for(AI_TAG, 60), daemon.output())
                cluster.stop()
                tags_at_stop = daemon.output().count(AI_TAG)
                self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
                wait_for_idle(daemon)
                stats = [daemon.stats()]
                tags_after_stop = daemon.output().count(AI_TAG) - tags_at_stop

                mark = len(daemon.output())
                start_scan(daemon)
                wait_until(lambda: daemon.output().count(COMPLETE) == 2, SCAN_SECONDS, "the cycle without a database")
                wait_for_idle(daemon)
                stats.append(daemon.stats())
                down_log = daemon.output()[mark:]

                cluster.start()
                classified = query(db, "SELECT count(*), count(category) FROM web_health")[0]
                mark = len(daemon.output())
                start_scan(daemon)
                wait_until(lambda: daemon.output().count(COMPLETE) == 3, SCAN_SECONDS, "the cycle after the restart")
                wait_until(lambda: daemon.output().count(PAGERANK) == 3, 10, "the score update after the restart")
                wait_for_idle(daemon)
                stats.append(daemon.stats())
                up_log = daemon.output()[mark:]
                replies = {path: daemon.api("GET", path)[1] for path in ("/api/stats", "/api/logs", "/api/config")}
                output = daemon.output()
            pages = len(net.expected["pages"])
            stored = query(db, "SELECT count(*), count(category), count(pagerank_score) FROM web_health")[0]
            want = net.expected["stats"]

        # Classification went on without the database, its updates lost, not retried.
        self.assertGreater(tags_after_stop, 0)
        self.assertLess(classified[1], classified[0])
        # The harvest without a database logs each zone it could not store and starts nothing.
        zone_errors = [z for z in net.expected["config"]["zone_names"]
                       if f"[❌ DB ERROR] Αποτυχία αποθήκευσης Ζώνης '{z}': " in down_log]
        self.assertEqual(zone_errors, net.expected["config"]["zone_names"])
        self.assertNotIn("[✅ ALIVE]", down_log)
        # Every cycle ended by itself with every job let go.
        for s in stats:
            self.assertEqual((s["spiderQueue"], s["aiQueue"], s["isScanning"]), (0, 0, False))
        # Back up: every page written, classified and scored on new connections.
        self.assertNotIn(DB_ERROR, up_log)
        self.assertEqual(stored, (pages, pages, pages))
        self.assertEqual({k: stats[2][k] for k in want}, want)
        # Database error texts carry no password.
        assert_no_secret(self, [PG_SECRET], dict(replies, output=output, log_file=log_file_since(log_start)))


class SecretsStayHidden(unittest.TestCase):
    def test_password_and_tokens_never_leave_the_configuration_file(self):
        secrets = [PG_SECRET, TOKEN_SECRET, NEW_PG_SECRET]
        with OwnCluster(PG_SECRET, 102) as cluster, Testnet() as net:
            db = fresh_database(cluster.settings(), "zv_e2e_secrets")
            config = demo_config(net, db, free_port())
            config["cf_credentials"][0]["api_token"] = TOKEN_SECRET  # refused by the provider
            secrets.append(net.expected["network"]["ai"]["api_token"])
            log_start = log_file_size()
            with Daemon(BINARY, net, config) as daemon:
                start_scan(daemon)
                self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
                wait_for_idle(daemon)
                texts = {path: daemon.api("GET", path)[1]
                         for path in ("/api/stats", "/api/logs", "/api/config", "/metrics", "/api/cycles")}
                config_path = os.path.join(daemon.dir, "config.json")

                # A save from the panel sends the secrets back empty; one that sets a new
                # password; and bodies that do not decode, with a secret inside.
                shown = json.loads(texts["/api/config"])
                self.assertEqual(daemon.api("POST", "/api/config", shown)[0], 200)
                self.assertEqual(stat.S_IMODE(os.stat(config_path).st_mode), 0o600)
                saved = json.loads(json.dumps(shown))
                saved["database"]["password"] = NEW_PG_SECRET
                texts["save reply"] = daemon.api("POST", "/api/config", saved)[1]
                self.assertEqual(stat.S_IMODE(os.stat(config_path).st_mode), 0o600)
                with open(config_path) as f:
                    on_disk = json.load(f)
                self.assertEqual(on_disk["database"]["password"], NEW_PG_SECRET)
                self.assertEqual(on_disk["cf_credentials"][0]["api_token"], TOKEN_SECRET)
                for i, body in enumerate(['{"database": {"password": "%s"' % NEW_PG_SECRET,
                                          '{"database": {"password": "%s", "port": x}}' % NEW_PG_SECRET,
                                          '{"cf_credentials": [{"api_token": "%s", "model": 7}], "max_workers": '
                                          '"%s"}' % (TOKEN_SECRET, NEW_PG_SECRET)]):
                    status, reply = raw_post(daemon.port, "/api/config", body)
                    self.assertEqual(status, 400, reply)
                    texts[f"refused save {i}"] = reply
                self.assertEqual(stat.S_IMODE(os.stat(config_path).st_mode), 0o600)
                for path in ("/api/stats", "/api/logs", "/api/config"):
                    texts[path + " after saves"] = daemon.api("GET", path)[1]
                texts["output"] = daemon.output()
            texts["log file"] = log_file_since(log_start)
            with open(os.path.join(net.state, "ai-requests.log")) as f:
                sent = f.read()

        self.assertIn("[🔧 SYSTEM] Config saved via Web UI.", texts["output"])
        self.assertIn("Bearer " + TOKEN_SECRET, sent)  # the refused token was really used
        assert_no_secret(self, secrets, texts)


def raw_post(port, path, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode(), method="POST")
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


if __name__ == "__main__":
    unittest.main(verbosity=2)
