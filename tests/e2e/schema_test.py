#!/usr/bin/python3
"""zevodavu-schema as an operator runs it, beside the daemon's config.json: on a database
made under the first schema the daemon says at start that the schema is older, the tool
lists what is missing and applies it, and the daemon then starts without that line. The
tool's output never holds the database password; without config.json it has nothing to
do, and a database it cannot reach fails it.

    schema_test.py BUILD_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from zevodavu_test import SOURCE_DIR
from zevodavu_test.daemon import DaemonProcess, free_port
from zevodavu_test.database import connect, fresh_database, query, test_cluster

BUILD_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
DAEMON = os.path.join(BUILD_DIR, "zevodavu")
TOOL = os.path.join(BUILD_DIR, "zevodavu-schema")
OLDER = "[⚠️ SYSTEM] The database schema is older than this daemon (migrations "


def migration_names():
    return sorted(n for n in os.listdir(os.path.join(SOURCE_DIR, "migrations")) if re.match(r"\d+-.*\.sql$", n))


def tool(folder, *args):
    return subprocess.run([TOOL, "--sql-dir", SOURCE_DIR] + list(args), cwd=folder,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


class Schema(unittest.TestCase):
    def setUp(self):
        self.name = f"zv_e2e_schema_{os.getpid()}"
        self.db = fresh_database(test_cluster(), self.name, "tests/store/schema_initial.sql")
        self.password = self.db["password"]
        self.assertTrue(self.password, "the test cluster has a password")

    def tearDown(self):
        admin = connect(test_cluster(), "postgres")
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute(f'DROP DATABASE IF EXISTS "{self.name}" WITH (FORCE)')
        admin.close()

    def config(self):
        return {"database": {k: self.db[k] for k in ("host", "port", "user", "password", "dbname", "sslmode")},
                "max_workers": 1, "web_ui_port": f"127.0.0.1:{free_port()}", "scan_on_start": False}

    def folder(self, config):
        """A folder with config.json (none when `config` is None), removed after the test."""
        path = tempfile.mkdtemp(prefix="zv-e2e-schema-")
        self.addCleanup(shutil.rmtree, path, True)
        if config is not None:
            with open(os.path.join(path, "config.json"), "w") as f:
                f.write(config if isinstance(config, str) else json.dumps(config))
        return path

    def test_an_older_database_is_named_at_start_and_brought_up_to_date(self):
        names = migration_names()
        numbers = ", ".join(n.split("-", 1)[0] for n in names)
        with DaemonProcess(self.config(), prefix="zv-e2e-schema-") as d:
            d.start([DAEMON])
            self.assertTrue(d.wait_for(OLDER, 30), d.output())
            line = [l for l in d.output().splitlines() if OLDER in l]
            self.assertEqual(len(line), 1, d.output())
            self.assertTrue(line[0].endswith(f"{OLDER}{numbers} not applied): run zevodavu-schema upgrade."),
                            line[0])

        # With the daemon stopped, as an operator (or the systemd unit) runs it.
        here = self.folder(self.config())
        where = f"database {self.name} on 127.0.0.1:{self.db['port']}: schema version"
        version = tool(here, "version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout, f"{where} none recorded\nnot applied: {numbers} "
                                         "(zevodavu-schema upgrade applies them)\n")
        upgrade = tool(here, "upgrade")
        self.assertEqual((upgrade.returncode, upgrade.stderr), (0, ""))
        newest = int(names[-1].split("-", 1)[0])
        self.assertEqual(upgrade.stdout.splitlines(), [f"applied {n}" for n in names] + [f"{where} {newest}"])
        again = tool(here, "upgrade")
        self.assertEqual(again.stdout, f"nothing to apply\n{where} {newest}\n")
        self.assertEqual(len(query(self.db, "SELECT version FROM schema_version")), len(names))
        for run in (version, upgrade, again):
            self.assertNotIn(self.password, run.stdout + run.stderr)

        with DaemonProcess(self.config(), prefix="zv-e2e-schema-") as d:
            d.start([DAEMON])
            self.assertTrue(d.wait_for("[🌍 WEB-UI] Daemon C&C Dashboard running", 30), d.output())
            self.assertIn("[✅ SYSTEM] Database connection successful.", d.output())
            self.assertNotIn(OLDER, d.output())

    def test_without_config_and_without_a_database(self):
        here = self.folder(None)
        run = tool(here, "upgrade")
        self.assertEqual((run.returncode, run.stdout),
                         (0, "config.json not found: no database configured yet, nothing to do\n"))
        self.assertFalse(os.path.exists(os.path.join(here, "config.json")))

        gone = dict(self.config()["database"], port=str(free_port()), dbname="gone")
        here = self.folder({"database": gone})
        for command in ("version", "upgrade"):
            run = tool(here, command)
            self.assertEqual(run.returncode, 1, run.stdout)
            # One line, which the unit's journal shows whole; the unit starts the daemon anyway.
            said = "zevodavu-schema: " + ("upgrade failed: " if command == "upgrade" else "")
            self.assertTrue(run.stderr.startswith(said + "database gone on 127.0.0.1:"), run.stderr)
            self.assertEqual(run.stderr.count("\n"), 1, run.stderr)
            self.assertNotIn(self.password, run.stdout + run.stderr)
        self.assertEqual(tool(here, "downgrade").returncode, 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
