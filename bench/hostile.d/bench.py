"""The measuring half of bench/hostile: the network with its hostile hosts and the
database are up (see there); this runs one daemon per attack, the attacks alternating
in rounds, and prints per attack the peak resident size, the resident size 20 s after
the cycle's end, the cycle's length and the most threads seen, then the worst medians."""

import json
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time
import urllib.request

import psycopg2

from figures import Figures

ROOT = os.environ["BENCH_ROOT"]
STATE = os.environ["BENCH_STATE"]
NET = os.environ["BENCH_NET"]
PGPORT = os.environ["BENCH_PGPORT"]
PASSWORD = os.environ["PGPASSWORD"]
BUILD = os.environ["BENCH_BUILD"]
DAEMON = os.environ.get("BENCH_DAEMON") or os.path.join(BUILD, "zevodavu")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "1"))
DEADLINE = float(os.environ.get("BENCH_DEADLINE", "300"))
TESTNET = os.path.join(ROOT, "scripts", "testnet")
DB = dict(host="127.0.0.1", port=PGPORT, user="postgres", password=PASSWORD, dbname="bench_hostile")
WORKERS = 60
AFTER_SECONDS = 20
COMPLETE = "[✅ SYSTEM] Scan Cycle Complete!"
ABORTED = "[🛑 SYSTEM] Scan aborted successfully."
PEAK_GOAL_MIB, AFTER_GOAL_MIB = 512, 150

with open(os.path.join(NET, "expected.json")) as f:
    EXPECTED = json.load(f)
HOSTILE = EXPECTED["hostile"]
WEB = ["gzip_bomb", "big_page", "huge_title", "many_links", "long_links", "wildcard",
       "redirect_outside", "redirect_local", "redirect_panel"]
DNS = ["odd_names", "flood", "fanout", "trickle"]
CASES = [c for c in WEB + DNS if not os.environ.get("BENCH_CASES") or c in os.environ["BENCH_CASES"].split(",")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fresh_database():
    admin = psycopg2.connect(**dict(DB, dbname="postgres"))
    admin.autocommit = True
    cur = admin.cursor()
    cur.execute("DROP DATABASE IF EXISTS bench_hostile WITH (FORCE)")
    cur.execute("CREATE DATABASE bench_hostile TEMPLATE bench_template")
    cur.execute("ALTER DATABASE bench_hostile SET synchronous_commit = off")
    admin.close()
    conn = psycopg2.connect(**DB)
    conn.autocommit = True
    return conn


class Daemon:
    """The daemon with 60 workers and the AI stand-in, harvesting `zones` from the
    hostile name server (none for a web attack)."""

    def __init__(self, zones):
        self.dir = os.path.join(STATE, "daemon")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.port = free_port()
        with open(os.path.join(NET, "hostile", "panel"), "w") as f:
            f.write(f"127.0.0.1:{self.port}")
        ai = EXPECTED["network"]["ai"]
        config = {
            "database": dict({k: str(v) for k, v in DB.items()}, sslmode="disable"),
            "start_servers": [HOSTILE["dns"]["address"]] if zones else [], "zone_names": zones,
            "core_services": [], "max_depth": 50, "max_workers": WORKERS, "max_pages_per_host": 10000,
            "web_ui_port": f"127.0.0.1:{self.port}", "schedule_hours": 12, "schedule_minutes": 0,
            "scan_on_start": False,
            "cf_credentials": [{"comment": "testnet", "account_id": ai["account_id"],
                                "api_token": ai["api_token"], "model": ai["model"]}],
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir, "stdout.log"), "w")
        self.proc = subprocess.Popen([TESTNET, "run-daemon", NET, "--", DAEMON], cwd=self.dir,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.threads = 0
        self.sampling = True
        threading.Thread(target=self.sample, daemon=True).start()

    def sample(self):
        while self.sampling and self.proc.poll() is None:
            try:
                self.threads = max(self.threads, status_kib(self.proc.pid, "Threads"))
            except OSError:
                pass
            time.sleep(0.2)

    def api(self, method, path):
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", method=method,
                                         data=b"" if method == "POST" else None)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.read().decode()

    def wait_for_api(self):
        for _ in range(150):
            try:
                return self.api("GET", "/api/stats")
            except OSError:
                time.sleep(0.2)
        raise SystemExit("bench/hostile: the daemon's control API did not answer")

    def output(self):
        with open(os.path.join(self.dir, "stdout.log"), errors="replace") as f:
            return f.read()

    def ended(self):
        out = self.output()
        return COMPLETE in out or ABORTED in out

    def stop(self):
        self.sampling = False
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def run(case):
    """{peak, after, cycle_s, threads} of one attack, and a note when it did not go
    as it should (the daemon died, the cycle did not end by itself)."""
    conn = fresh_database()
    zones = [HOSTILE["dns"]["zones"][case]] if case in DNS else []
    daemon = Daemon(zones)
    note = ""
    try:
        daemon.wait_for_api()
        if case in WEB:
            conn.cursor().execute("INSERT INTO submitted_urls (url) VALUES (%s)",
                                  ("http://" + HOSTILE["web"][case] + "/",))
        began = time.monotonic()
        daemon.api("POST", "/api/scan/force")
        while not daemon.ended() and daemon.proc.poll() is None and time.monotonic() - began < DEADLINE:
            time.sleep(0.2)
        cycle = time.monotonic() - began
        if daemon.proc.poll() is not None:
            return {"peak": float("nan"), "after": float("nan"), "cycle_s": cycle, "threads": daemon.threads}, \
                f"the daemon ended (status {daemon.proc.returncode})"
        if not daemon.ended():
            note = f"the cycle had not ended after {DEADLINE:.0f} s; stopped"
            daemon.api("POST", "/api/daemon/stop")
            while not daemon.ended() and daemon.proc.poll() is None:
                time.sleep(0.2)
        peak = status_kib(daemon.proc.pid, "VmHWM") / 1024
        time.sleep(AFTER_SECONDS)
        after = status_kib(daemon.proc.pid, "VmRSS") / 1024
        if daemon.proc.poll() is not None:
            note = f"the daemon ended (status {daemon.proc.returncode})"
        return {"peak": peak, "after": after, "cycle_s": cycle, "threads": daemon.threads}, note
    finally:
        daemon.stop()
        conn.close()


def main():
    figures, notes = Figures(), []
    print(f"bench/hostile: {len(CASES)} attacks, {ROUNDS} rounds, {WORKERS} crawl workers, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}", flush=True)
    for r in range(ROUNDS):
        order = CASES[r % len(CASES):] + CASES[:r % len(CASES)]
        for case in order:
            result, note = run(case)
            print(f"round {r + 1} {case:<17} peak {result['peak']:7.1f} MiB  after {result['after']:7.1f} MiB  "
                  f"cycle {result['cycle_s']:6.1f} s  threads {result['threads']:5d}  {note}", flush=True)
            for key, value in result.items():
                figures.add(f"{case} {key}", value)
            if note:
                notes.append(f"round {r + 1} {case}: {note}")
    print()
    figures.print()
    print()
    print(f"{'attack':<17} {'peak MiB':>9} {'after MiB':>10} {'cycle s':>8} {'threads':>8}")
    worst_peak = worst_after = (0.0, "")
    for case in CASES:
        m = {k: statistics.median(figures.values[f"{case} {k}"]) for k in ("peak", "after", "cycle_s", "threads")}
        print(f"{case:<17} {m['peak']:9.1f} {m['after']:10.1f} {m['cycle_s']:8.1f} {m['threads']:8.0f}")
        # A daemon that died has no figure: it counts as the worst there is.
        peak = float("inf") if m["peak"] != m["peak"] else m["peak"]
        after = float("inf") if m["after"] != m["after"] else m["after"]
        worst_peak = max(worst_peak, (peak, case))
        worst_after = max(worst_after, (after, case))
    for note in notes:
        print("note:", note)
    print(f"worst peak: {worst_peak[1]} (goal under {PEAK_GOAL_MIB} MiB); "
          f"worst after: {worst_after[1]} (goal under {AFTER_GOAL_MIB} MiB)")
    print(f"hostile_peak_rss_mib={worst_peak[0]:.0f}")
    print(f"hostile_rss_after_mib={worst_after[0]:.0f}")


if __name__ == "__main__":
    main()
