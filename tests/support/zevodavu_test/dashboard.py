"""panel_test_server, the panel served by a small program that takes its commands on
standard input, with a stored configuration that holds secrets; and the checks of the
dashboard tests, which print each result and keep the failures."""

import json
import os
import subprocess
import sys
import time

from zevodavu_test.daemon import wait_or_kill

STORED = {
    "database": {"host": "db.ovra", "port": "5432", "user": "lumivex",
                 "password": "db-secret", "dbname": "lumivex", "sslmode": "disable"},
    "start_servers": ["10.0.0.1"],
    "zone_names": ["ovra."],
    "max_depth": 5,
    "max_workers": 60,
    "max_pages_per_host": 10000,
    "web_ui_port": ":8080",
    "schedule_hours": 12,
    "schedule_minutes": 0,
    "scan_on_start": False,
    "core_services": ["dns.ovra"],
    "cf_credentials": [
        {"comment": "ops@ovra", "account_id": "acc1", "api_token": "tok1",
         "model": "@cf/meta/llama-2-7b-chat-int8"},
        {"comment": "spare", "account_id": "acc2", "api_token": "tok2",
         "model": "@cf/some/retired-model"},
    ],
    "ai_prompt": "Classify <this> & that",
}

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)


class Panel:
    """panel_test_server in its own folder; commands go to its standard input."""

    def __init__(self, binary, workdir):
        self.workdir = workdir
        with open(os.path.join(workdir, "config.json"), "w") as f:
            json.dump(STORED, f, indent=2)
        self.out = open(os.path.join(workdir, "panel.out"), "wb")
        self.proc = subprocess.Popen([binary], cwd=workdir, stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            with open(os.path.join(workdir, "panel.out"), "rb") as f:
                for line in f.read().decode(errors="replace").splitlines():
                    if line.startswith("PORT "):
                        self.port = int(line.split()[1])
                        return
            time.sleep(0.05)
        sys.exit("panel_test_server did not start; see panel.out")

    def send(self, *lines):
        for line in lines:
            self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def stored(self):
        with open(os.path.join(self.workdir, "config.json")) as f:
            return json.load(f)

    def close(self):
        self.proc.stdin.close()
        wait_or_kill(self.proc, 5)
        self.out.close()
