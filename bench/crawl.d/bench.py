"""The measuring half of bench/crawl: the network and the database are up (see
there); this runs the daemon, wget2, Scrapy and the database bound in alternating
rounds, then one more daemon crawl with the control API under a fixed request rate, and
prints every figure's median and spread."""

import json
import shutil
import os
import re
import socket
import statistics
import subprocess
import time
import urllib.request

import psycopg2

from figures import Figures

ROOT = os.environ["BENCH_ROOT"]
STATE = os.environ["BENCH_STATE"]
NET = os.environ["BENCH_NET"]
PGPORT = os.environ["BENCH_PGPORT"]
WORKERS = int(os.environ["BENCH_WORKERS"])
PASSWORD = os.environ["PGPASSWORD"]
BUILD = os.environ["BENCH_BUILD"]
DAEMON = os.environ.get("BENCH_DAEMON") or os.path.join(BUILD, "zevodavu")
BASELINE = os.environ.get("BENCH_BASELINE")  # another daemon binary, a contender of its own
TESTNET = os.path.join(ROOT, "scripts", "testnet")
DB = dict(host="127.0.0.1", port=PGPORT, user="postgres", password=PASSWORD, dbname="bench_crawl")
SITE_SCOPE = r"^http://site[0-9]+\.ovra/"
BOUND_SECONDS = int(os.environ.get("BENCH_BOUND_SECONDS", "20"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
STATS_RATE = 1000  # /api/stats requests per second during the panel crawl
# About as many threads as a crawl keeps wanting the CPU (60 workers, PostgreSQL's
# backends, the web server's), as spinning processes for the panel's control run.
BUSY_LOOPS = 64
MONITOR = "/* bench-crawl */"  # marks this script's own queries in pg_stat_statements


def in_network(*command):
    return [TESTNET, "run-daemon", NET, "--"] + list(command)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) / 1024


class Daemon:
    def __init__(self, expected, binary=DAEMON):
        # A folder of its own each time: the daemon keeps its search index there.
        self.dir = os.path.join(STATE, "daemon")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.port = free_port()
        config = {
            "database": dict({k: str(v) for k, v in DB.items()}, sslmode="disable"),
            "start_servers": expected["config"]["start_servers"],
            "zone_names": expected["config"]["zone_names"],
            "core_services": expected["config"]["core_services"],
            "max_depth": 50, "max_workers": WORKERS, "max_pages_per_host": 10000,
            "web_ui_port": f"127.0.0.1:{self.port}", "schedule_hours": 0, "schedule_minutes": 0,
            "scan_on_start": False, "cf_credentials": [],
        }
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(config, f)
        self.log = open(os.path.join(self.dir, "stdout.log"), "w")
        # BENCH_DAEMON_WRAPPER, e.g. "valgrind --tool=callgrind", runs the daemon under a profiler.
        wrapper = os.environ.get("BENCH_DAEMON_WRAPPER", "").split()
        self.proc = subprocess.Popen(in_network(*wrapper, binary),
                                     cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)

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
        raise SystemExit("bench/crawl: the daemon's control API did not answer")

    def output(self):
        with open(os.path.join(self.dir, "stdout.log"), errors="replace") as f:
            return f.read()

    def wait_for_line(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and text not in self.output():
            time.sleep(0.2)
        return text in self.output()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        self.log.close()


def fresh_database():
    """bench_crawl anew from the template bench/crawl made (schema and
    pg_stat_statements), so every daemon round starts from the same empty tables."""
    admin = psycopg2.connect(**dict(DB, dbname="postgres"))
    admin.autocommit = True
    cur = admin.cursor()
    cur.execute("DROP DATABASE IF EXISTS bench_crawl WITH (FORCE)")
    cur.execute("CREATE DATABASE bench_crawl TEMPLATE bench_template")
    cur.execute("ALTER DATABASE bench_crawl SET synchronous_commit = off")
    admin.close()
    conn = psycopg2.connect(**DB)
    conn.autocommit = True
    return conn


def stats_load_start(port, seconds):
    return subprocess.Popen([os.path.join(BUILD, "bench", "bench_stats_load"), "127.0.0.1", str(port),
                             str(STATS_RATE), f"{seconds:.1f}"], stdout=subprocess.PIPE, text=True)


def stats_load_figures(load, seconds):
    out = load.communicate(timeout=seconds + 60)[0]
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", out)}


def stats_load(port, seconds):
    return stats_load_figures(stats_load_start(port, seconds), seconds)


def stats_beside_busy_loops(port, seconds):
    """The same client against the idle daemon while BUSY_LOOPS processes only spin:
    what sharing two cores among that many runnable threads costs, with no work of
    the daemon's."""
    loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(BUSY_LOOPS)]
    try:
        return stats_load(port, seconds)
    finally:
        for p in loops:
            p.kill()
            p.wait()


def crawl_with_daemon(expected, panel_seconds=0, binary=DAEMON):
    """Forced scan; ends when every page is stored: the crawl queue empty and the
    web_health count unchanged for 3 s. The timer stops at the count's last change.
    With panel_seconds, bench_stats_load asks for /api/stats at a fixed rate for that
    long from the start of the crawl; before it, for as long again (5 s at most), twice
    with the daemon idle: alone (the machine's own floor for the same client) and beside
    BUSY_LOOPS spinning processes."""
    conn = fresh_database()
    daemon = Daemon(expected, binary)
    daemon.wait_for_api()
    idle = busy = None
    if panel_seconds:
        control_seconds = min(panel_seconds, 5.0)
        idle = stats_load(daemon.port, control_seconds)
        busy = stats_beside_busy_loops(daemon.port, control_seconds)
    cur = conn.cursor()
    cur.execute("SELECT pg_stat_statements_reset()")
    cpu0, t0 = cpu_seconds(daemon.proc.pid), time.monotonic()
    daemon.api("POST", "/api/scan/force")
    load = None
    if panel_seconds:
        load = stats_load_start(daemon.port, panel_seconds)
    stored, changed, backends, first = 0, t0, 0, None
    while True:
        time.sleep(0.25)
        cur.execute(f"SELECT count(*) FROM web_health {MONITOR}")
        count = cur.fetchone()[0]
        cur.execute(f"SELECT count(*) FROM pg_stat_activity WHERE datname = 'bench_crawl' {MONITOR}")
        backends = max(backends, cur.fetchone()[0] - 1)
        now = time.monotonic()
        if count != stored:
            stored, changed, cpu = count, now, cpu_seconds(daemon.proc.pid)
            first = first or now
        elif stored and now - changed >= 3 and json.loads(daemon.api("GET", "/api/stats"))["spiderQueue"] == 0:
            break
        if now - t0 > 3600:
            raise SystemExit("bench/crawl: the daemon's crawl did not finish within an hour")
    seconds = changed - t0
    rss = peak_rss_mb(daemon.proc.pid)
    cur.execute(f"SELECT query, calls FROM pg_stat_statements JOIN pg_database d ON d.oid = dbid "
                f"WHERE d.datname = 'bench_crawl' AND query NOT LIKE '%bench-crawl%' {MONITOR}")
    calls = {query: n for query, n in cur.fetchall()}
    cur.execute(f"SELECT min(dns_record_id), avg(length(full_content)) FROM web_health {MONITOR}")
    record_id, text_bytes = cur.fetchone()
    conn.close()
    panel = None
    if load:
        panel = stats_load_figures(load, panel_seconds)
        panel["idle"], panel["busy"] = idle, busy
    # The scan's classification pauses a second per page (four workers); the crawl is
    # measured, then the scan is stopped, which drains that queue.
    daemon.api("POST", "/api/daemon/stop")
    aborted = daemon.wait_for_line("Scan aborted successfully.", 60)
    daemon.stop()
    if not aborted:
        print("warning: the daemon did not log the end of the stopped scan")
    return dict(pages=stored, seconds=seconds, first_page=first - t0, cpu=cpu - cpu0, rss=rss, calls=calls,
                connections=backends, record_id=record_id, text_bytes=int(text_bytes or 0), panel=panel)


def site_roots(expected_sites):
    return [f"http://site{i:02d}.ovra/" for i in range(1, expected_sites + 1)]


def crawl_with_wget2(roots):
    out = os.path.join(STATE, "wget2")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    with open(os.path.join(STATE, "roots.txt"), "w") as f:
        f.write("\n".join(roots) + "\n")
    t0 = time.monotonic()
    r0 = os.times()
    subprocess.run(in_network("wget2", "-q", "--recursive", "--level=inf", "--no-robots", "--span-hosts",
                              "--filter-urls", r"--accept-regex=/site[0-9]+\.ovra/([^/]*\.html)?$",
                              f"--max-threads={WORKERS}", "-P", out, "-i", os.path.join(STATE, "roots.txt")),
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.monotonic() - t0
    r1 = os.times()
    pages = sum(len(files) for _, _, files in os.walk(out))
    shutil.rmtree(out, ignore_errors=True)
    return dict(pages=pages, seconds=seconds,
                cpu=(r1.children_user - r0.children_user) + (r1.children_system - r0.children_system))


def crawl_with_scrapy(roots):
    count_file = os.path.join(STATE, "scrapy.count")
    env = dict(os.environ, BENCH_ROOTS=" ".join(roots), BENCH_SCOPE=SITE_SCOPE, BENCH_COUNT=count_file)
    t0 = time.monotonic()
    r0 = os.times()
    subprocess.run(in_network("/usr/bin/python3", "-m", "scrapy", "runspider",
                              os.path.join(ROOT, "bench", "crawl.d", "spider.py"),
                              "-s", f"CONCURRENT_REQUESTS={WORKERS}",
                              "-s", f"CONCURRENT_REQUESTS_PER_DOMAIN={WORKERS}", "-s", "LOG_LEVEL=WARNING",
                              "-s", "REQUEST_FINGERPRINTER_IMPLEMENTATION=2.7"),
                   env=env, check=False)
    seconds = time.monotonic() - t0
    r1 = os.times()
    with open(count_file) as f:
        pages = int(f.read())
    return dict(pages=pages, seconds=seconds,
                cpu=(r1.children_user - r0.children_user) + (r1.children_system - r0.children_system))


def database_bound(daemon, mix):
    """The daemon's statements per stored page, issued by bench_crawl_db into the
    database the last daemon round left."""
    conninfo = f"host=127.0.0.1 port={PGPORT} user=postgres password={PASSWORD} dbname=bench_crawl"
    out = subprocess.run([os.path.join(BUILD, "bench", "bench_crawl_db"), conninfo,
                          str(daemon["connections"]), str(BOUND_SECONDS), str(daemon["record_id"]),
                          str(daemon["text_bytes"]), f"{mix['images']:.4f}", f"{mix['links']:.4f}",
                          f"{mix['other']:.4f}"], check=True, stdout=subprocess.PIPE, text=True).stdout
    rate = float(re.search(r"statements_per_s=([0-9.]+)", out).group(1))
    return dict(statements_per_s=rate, pages_per_s=rate / mix["total"])


def statement_mix(daemon):
    """Calls per stored page of each kind of crawl statement."""
    per_page = lambda pattern: sum(n for q, n in daemon["calls"].items() if re.search(pattern, q)) / daemon["pages"]
    return dict(images=per_page(r"^INSERT INTO media_files"), links=per_page(r"^INSERT INTO web_links"),
                pages=per_page(r"^INSERT INTO web_health"),
                other=per_page(r"^INSERT INTO (dns_records|zones)|^UPDATE web_health SET is_up = false"),
                total=sum(daemon["calls"].values()) / daemon["pages"], calls=sum(daemon["calls"].values()))


def index_cost(expected, rounds):
    """The daemon's crawl alone, from an empty database each time, alternately by the
    daemon (which indexes the pages it stores for search) and by BENCH_BASELINE (the
    daemon without indexing), each round starting with the other one. Prints each
    crawl, medians, spread and crawl_cost_ratio (the daemon's rate over the
    baseline's)."""
    if not BASELINE:
        raise SystemExit("bench/crawl: BENCH_CRAWL_INDEX_ROUNDS needs BENCH_BASELINE, the daemon without indexing")
    contenders = {"with indexing": DAEMON, "without": BASELINE}
    order = list(contenders)
    rates = {name: [] for name in contenders}
    for r in range(rounds):
        for name in order[r % 2:] + order[:r % 2]:
            crawl = crawl_with_daemon(expected, binary=contenders[name])
            rates[name].append(crawl["pages"] / crawl["seconds"])
            print(f"round {r + 1}, {name}: {crawl['pages']} pages, {rates[name][-1]:.1f} pages/s, "
                  f"{1000 * crawl['cpu'] / crawl['pages']:.2f} ms CPU/page", flush=True)
    median = statistics.median
    for name in contenders:
        print(f"crawl_pages_per_s_{name.replace(' ', '_')}={median(rates[name]):.1f} "
              f"(spread {min(rates[name]):.1f}-{max(rates[name]):.1f})")
    print(f"crawl_cost_ratio={median(rates['with indexing']) / median(rates['without']):.2f}")


def main():
    with open(os.path.join(NET, "expected.json")) as f:
        expected = json.load(f)
    sites = int(os.environ["BENCH_SITES"])
    if os.environ.get("BENCH_CRAWL_INDEX_ROUNDS"):
        index_cost(expected, int(os.environ["BENCH_CRAWL_INDEX_ROUNDS"]))
        return
    roots = site_roots(sites)
    figures = Figures()
    last = {}  # the last daemon round: the bound repeats its statements

    def run_daemon():
        d = crawl_with_daemon(expected)
        last["daemon"], last["mix"] = d, statement_mix(d)
        figures.add("daemon pages/s", d["pages"] / d["seconds"])
        figures.add("daemon CPU ms/page", 1000 * d["cpu"] / d["pages"])
        figures.add("daemon pages", d["pages"])
        figures.add("daemon s to first page", d["first_page"])
        figures.add("daemon peak RSS MB", d["rss"])
        figures.add("daemon DB connections", d["connections"])
        figures.add("statements/page", last["mix"]["total"])

    def run_baseline():
        d = crawl_with_daemon(expected, binary=BASELINE)
        figures.add("baseline pages/s", d["pages"] / d["seconds"])
        figures.add("baseline CPU ms/page", 1000 * d["cpu"] / d["pages"])
        figures.add("baseline peak RSS MB", d["rss"])
        figures.add("baseline DB connections", d["connections"])

    def run_wget2():
        w = crawl_with_wget2(roots)
        figures.add("wget2 pages/s", w["pages"] / w["seconds"])
        figures.add("wget2 CPU ms/page", 1000 * w["cpu"] / max(w["pages"], 1))
        figures.add("wget2 pages", w["pages"])

    def run_scrapy():
        s = crawl_with_scrapy(roots)
        figures.add("scrapy pages/s", s["pages"] / s["seconds"])
        figures.add("scrapy CPU ms/page", 1000 * s["cpu"] / max(s["pages"], 1))

    def run_bound():
        b = database_bound(last["daemon"], last["mix"])
        figures.add("db bound statements/s", b["statements_per_s"])
        figures.add("db bound pages/s", b["pages_per_s"])

    # Each round starts one contender later, so none always runs first or last; the
    # bound always follows a daemon round, whose statement mix it repeats.
    contenders = [run_daemon, run_wget2, run_scrapy, run_bound] + ([run_baseline] if BASELINE else [])
    for r in range(ROUNDS):
        k = r % len(contenders)
        order = contenders[k:] + contenders[:k]
        print(f"round {r + 1}/{ROUNDS}: " + ", ".join(f.__name__[4:] for f in order), flush=True)
        for run in order:
            run()

    # The panel while crawling: one more daemon crawl, with /api/stats asked STATS_RATE
    # times a second through most of it (the rounds' median crawl time, less a margin).
    panel_seconds = max(5.0, 0.8 * figures.median("daemon pages") / figures.median("daemon pages/s"))
    print(f"panel: a daemon crawl with /api/stats at {STATS_RATE}/s for {panel_seconds:.0f} s", flush=True)
    p = crawl_with_daemon(expected, panel_seconds)
    panel = p["panel"]

    print()
    figures.print()
    mix, d = last["mix"], last["daemon"]
    print(f"database statements per stored page (last round): {mix['total']:.2f} ({mix['calls']} in all; per page: "
          f"{mix['images']:.2f} media, {mix['pages']:.2f} page, {mix['links']:.2f} link, "
          f"{mix['other']:.2f} other; from pg_stat_statements), from {d['connections']} connections")
    print("PostgreSQL 15: shared_buffers 256MB, max_connections 200, synchronous_commit off, "
          "other settings default")
    print(f"panel crawl: {p['pages'] / p['seconds']:.1f} pages/s; /api/stats at {panel['rate']:.0f}/s for "
          f"{panel_seconds:.0f} s: {panel['answered']:.0f} of {panel['requests']:.0f} answered, "
          f"{panel['connections']:.0f} connections, p50 {panel['p50_ms']:.2f} ms, p90 {panel['p90_ms']:.2f} ms, "
          f"max {panel['max_ms']:.1f} ms; the client's longest send delay {panel['send_lag_max_ms']:.2f} ms")
    idle = panel["idle"]
    print(f"panel idle (the same daemon before its crawl): /api/stats at {idle['rate']:.0f}/s for "
          f"{idle['seconds']:.0f} s: {idle['answered']:.0f} of {idle['requests']:.0f} answered, p50 "
          f"{idle['p50_ms']:.2f} ms, p99 {idle['p99_ms']:.2f} ms, max {idle['max_ms']:.1f} ms; the client's "
          f"longest send delay {idle['send_lag_max_ms']:.2f} ms")
    busy = panel["busy"]
    print(f"panel idle beside {BUSY_LOOPS} spinning processes: p50 {busy['p50_ms']:.2f} ms, p99 "
          f"{busy['p99_ms']:.2f} ms, max {busy['max_ms']:.1f} ms; the client's longest send delay "
          f"{busy['send_lag_max_ms']:.2f} ms")
    daemon_rate = figures.median("daemon pages/s")
    print(f"ratio_vs_scrapy={daemon_rate / figures.median('scrapy pages/s'):.2f}")
    print(f"ratio_vs_db_bound={daemon_rate / figures.median('db bound pages/s'):.2f}")
    print(f"cpu_ms_per_page={figures.median('daemon CPU ms/page'):.2f}")
    print(f"cpu_ratio_vs_wget2={figures.median('daemon CPU ms/page') / figures.median('wget2 CPU ms/page'):.2f}")
    print(f"peak_rss_mb={max(figures.values['daemon peak RSS MB']):.0f}")
    if BASELINE:
        print(f"cpu_ratio_vs_baseline={figures.median('daemon CPU ms/page') / figures.median('baseline CPU ms/page'):.2f}")
    print(f"stats_p99_ms={panel['p99_ms']:.2f}")
    print(f"stats_idle_p99_ms={idle['p99_ms']:.2f}")
    print(f"stats_busy_loops_p99_ms={busy['p99_ms']:.2f}")


if __name__ == "__main__":
    main()
