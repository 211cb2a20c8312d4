"""The measuring half of bench/search: the cluster is up with the schema (see
there). This loads the generated pages, runs the daemon's score update, builds the
search index and times it, runs the search clients in rounds, times the index's update
after 2,000 pages change, and prints every figure's median and spread.

Two engines are known, told apart by the schema: words kept in web_health.search_doc
(built by the daemon's end-of-cycle statement, run and timed here), or an index the
daemon builds itself from the stored pages when it starts without one (timed from the
start until /api/search stops answering 503)."""

import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import psycopg2

import clients
import fair
from figures import Figures

ROOT = os.environ["BENCH_ROOT"]
STATE = os.environ["BENCH_STATE"]
PAGES_DIR = os.environ["BENCH_PAGES_DIR"]
PORT = int(os.environ["BENCH_PORT"])
DAEMON = os.environ["BENCH_DAEMON"]
ROUNDS = int(os.environ["BENCH_ROUNDS"])
SECONDS = float(os.environ["BENCH_SECONDS"])
DB = dict(host="127.0.0.1", port=os.environ["BENCH_PGPORT"], user="postgres",
          password=os.environ["PGPASSWORD"], dbname="bench_search")
CLIENTS = 8
CHANGED_PAGES = 2000
STARTED = time.monotonic()


def step(what):
    print(f"  {time.monotonic() - STARTED:7.0f} s  {what}", flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def statement(name):
    """One of the daemon's own statements, read from src/store/store.h."""
    with open(os.path.join(ROOT, "src", "store", "store.h")) as f:
        header = f.read()
    definition = re.search(name + r" =(.*?);", header, re.S).group(1)
    return "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', definition))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def database_cpu_seconds():
    """The cluster's CPU: the postmaster's children alive now, and those it reaped."""
    with open(os.path.join(STATE, "pg", "data", "postmaster.pid")) as f:
        postmaster = int(f.readline())
    with open(f"/proc/{postmaster}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    total = (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == postmaster:
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def connect():
    conn = psycopg2.connect(**DB)
    conn.autocommit = True
    return conn


def load_pages(cur):
    meta = json.load(open(os.path.join(PAGES_DIR, "meta.json")))
    columns = {
        "zones": "zone_name, dns_server_ip",
        "dns_records": "zone_id, hostname, record_type, value",
        "web_health": "url, dns_record_id, status_code, page_title, is_up, last_crawled, full_content, "
                      "category, ai_summary, activity_status",
        "web_links": "source_url, target_url",
    }
    for table, names in columns.items():
        with open(os.path.join(PAGES_DIR, table + ".tsv"), encoding="utf-8") as f:
            cur.copy_expert(f"COPY {table} ({names}) FROM STDIN", f)
        step(f"{table} loaded")
    cur.execute(statement("kUpdatePageRank"))
    step("scores (the daemon's score update)")
    cur.execute("VACUUM ANALYZE")
    step("vacuum")
    return meta


def engine(cur):
    cur.execute("SELECT count(*) FROM information_schema.columns WHERE table_name = 'web_health' "
                "AND column_name = 'search_doc'")
    return "postgresql" if cur.fetchone()[0] else "index"


def search(q, timeout=30, **params):
    url = f"http://127.0.0.1:{PORT}/api/search?" + urllib.parse.urlencode(dict(params, q=q))
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Daemon:
    def __init__(self):
        self.dir = os.path.join(STATE, "daemon")
        self.log = open(os.path.join(self.dir, "stdout.log"), "a")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([DAEMON], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{PORT}/api/stats", timeout=5).read()
                return
            except OSError:
                if self.proc.poll() is not None:
                    sys.exit("bench/search: the daemon exited; see its output:\n" + self.output()[-2000:])
                time.sleep(0.2)
        sys.exit("bench/search: the daemon's control API did not answer")

    def output(self):
        with open(os.path.join(self.dir, "stdout.log"), errors="replace") as f:
            return f.read()

    def wait_for_index(self, word):
        """Seconds from the start until a search is answered with something else than
        503 (the index being built), and the last progress it reported."""
        progress = ""
        while True:
            status, body = search(word)
            if status != 503:
                return time.monotonic() - self.started, progress
            progress = body.strip()
            if self.proc.poll() is not None:
                sys.exit("bench/search: the daemon exited while building its index:\n" + self.output()[-2000:])
            time.sleep(0.2)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)
        self.log.close()


def folder_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def build_index(cur, kind, meta):
    """Builds the index over every page; returns the daemon, pages per second and the
    index's bytes."""
    if kind == "postgresql":
        t0 = time.monotonic()
        cur.execute(statement("kIndexPages"))
        seconds = time.monotonic() - t0
        cur.execute("VACUUM ANALYZE web_health")
        cur.execute("SELECT sum(pg_column_size(search_doc)) + pg_relation_size('web_health_search_doc') "
                    "+ coalesce(pg_relation_size(to_regclass('web_health_search_pairs')), 0) FROM web_health")
        size = int(cur.fetchone()[0])
        daemon = Daemon()
        step(f"words of {meta['pages']} pages made by the end-of-cycle statement in {seconds:.0f} s")
        return daemon, meta["pages"] / seconds, size
    index = os.path.join(STATE, "daemon", "search-index")
    daemon = Daemon()
    seconds, progress = daemon.wait_for_index("bench")
    cpu = cpu_seconds(daemon.proc.pid)
    step(f"index of {meta['pages']} pages built by the daemon in {seconds:.0f} s, {cpu:.0f} s of its CPU "
         f"({1000 * cpu / meta['pages']:.1f} ms per page; last progress: {progress!r})")
    return daemon, meta["pages"] / seconds, folder_bytes(index)


def load_queries(cur):
    words = {}
    with open(os.path.join(PAGES_DIR, "words.tsv"), encoding="utf-8") as f:
        for line in f:
            language, rank, word = line.rstrip("\n").split("\t")
            words.setdefault(language, []).append(word)
    cur.execute("SELECT full_content FROM web_health TABLESAMPLE SYSTEM (1) REPEATABLE (23) LIMIT 400")
    return clients.Queries(words, [t for (t,) in cur.fetchall()])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] * 1000


def search_round(daemon, queries, figures, n, seed):
    """One run of n clients for SECONDS (half as long for one client)."""
    seconds = SECONDS if n > 1 else SECONDS / 2
    cpu0, db0, own0 = cpu_seconds(daemon.proc.pid), database_cpu_seconds(), os.times()
    results, elapsed = clients.run(PORT, n, seconds, queries, seed)
    cpu, db, own = cpu_seconds(daemon.proc.pid) - cpu0, database_cpu_seconds() - db0, os.times()
    own = own.user + own.system - own0.user - own0.system
    label = f"{n} clients" if n > 1 else "1 client"
    every = [r[1] for r in results]
    count = len(results)
    figures.add(f"{label}: searches/s", count / elapsed)
    figures.add(f"{label}: p50 ms", percentile(every, 50))
    figures.add(f"{label}: p95 ms", percentile(every, 95))
    figures.add(f"{label}: p99 ms", percentile(every, 99))
    figures.add(f"{label}: daemon CPU ms/search", 1000 * cpu / count)
    figures.add(f"{label}: database CPU ms/search", 1000 * db / count)
    figures.add(f"{label}: clients' CPU ms/search", 1000 * own / count)
    not_ok = sum(1 for r in results if r[2] != 200)
    figures.add(f"{label}: not answered 200", not_ok)
    for kind in clients.KINDS:
        mine = [r for r in results if r[0] == kind]
        if mine:
            figures.add(f"{label}: {kind} p95 ms", percentile([r[1] for r in mine], 95))
            hits = [r[3] for r in mine if r[3] >= 0]
            if hits:
                figures.add(f"{label}: {kind} median total", statistics.median(hits))
    statuses = {}
    for r in results:
        if r[2] != 200:
            key = f"{r[2]} ({r[0]})"
            statuses[key] = statuses.get(key, 0) + 1
    print(f"  {label}: {count} searches in {elapsed:.0f} s, p95 {percentile(every, 95):.1f} ms, "
          f"not 200: {statuses or 'none'}, load average {load_average()}", flush=True)


# A word in no generated page: the changed pages hold it, and searching it counts them.
CHANGE_MARK = "zvbenchchanged"


def change_pages(cur):
    """2,000 pages spread over the table get a new title and a word more in their text;
    returns their URLs."""
    cur.execute(f"UPDATE web_health SET page_title = page_title || ' {CHANGE_MARK}', "
                f"full_content = full_content || ' {CHANGE_MARK}.' WHERE url IN (SELECT url FROM web_health "
                f"ORDER BY md5(url) LIMIT {CHANGED_PAGES}) RETURNING url")
    return [url for (url,) in cur.fetchall()]


def marked_total():
    status, body = search(CHANGE_MARK, all=1)  # down pages too
    return json.loads(body)["total"] if status == 200 else -1


def index_update(cur, kind):
    """Seconds from 2,000 pages changing in the table until all of them are found by
    their new word: for words in PostgreSQL, the end-of-cycle statement (the daemon
    running); for the daemon's index, its writer handed their URLs as the crawl hands
    them over (bench/search_update.cpp, the daemon stopped)."""
    changed = change_pages(cur)
    if kind == "postgresql":
        t0 = time.monotonic()
        cur.execute(statement("kIndexPages"))
        seconds = time.monotonic() - t0
        found = marked_total()
    else:
        urls = os.path.join(STATE, "changed-urls.txt")
        with open(urls, "w") as f:
            f.write("".join(u + "\n" for u in changed))
        conninfo = " ".join(f"{k}={v}" for k, v in DB.items())
        program = os.path.join(os.path.dirname(DAEMON), "bench", "bench_search_update")
        out = subprocess.run([program, conninfo, os.path.join(STATE, "daemon", "search-index"), urls, CHANGE_MARK],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        figures = dict(re.findall(r"(\w+)=([0-9.]+)", out))
        seconds, found = float(figures["update_s"]), int(figures["found"])
    if found != len(changed):
        sys.exit(f"bench/search: {len(changed)} pages changed, a search for their new word found {found}")
    step(f"{len(changed)} changed pages indexed again in {seconds:.2f} s")
    return seconds


def main():
    conn = connect()
    cur = conn.cursor()
    meta = load_pages(cur)
    kind = engine(cur)
    daemon, pages_per_s, index_bytes = build_index(cur, kind, meta)
    queries = load_queries(cur)
    print(f"engine: {'words in PostgreSQL' if kind == 'postgresql' else 'the daemon' + chr(39) + 's index'}; "
          f"{meta['pages']} pages, {meta['text_bytes'] / 1e6:.0f} MB of text (titles, summaries, texts), "
          f"index {index_bytes / 1e6:.0f} MB; load average {load_average()}", flush=True)
    figures = Figures()
    if os.environ.get("BENCH_MODE") == "fair":
        fair.run(PORT, daemon.proc.pid, cpu_seconds, queries, ROUNDS, SECONDS, figures, load_average)
        daemon.stop()
        conn.close()
        print(f"load average at the end {load_average()}")
        return
    for r in range(ROUNDS):
        for n in ((CLIENTS, 1) if r % 2 == 0 else (1, CLIENTS)):
            search_round(daemon, queries, figures, n, seed=r * 10 + n)
    if kind == "postgresql":
        update = index_update(cur, kind)
        daemon.stop()
    else:
        daemon.stop()
        update = index_update(cur, kind)
    conn.close()

    print()
    figures.print()
    print(f"load average at the end {load_average()}")
    eight, one = f"{CLIENTS} clients", "1 client"
    cpu = figures.median(f"{eight}: daemon CPU ms/search") + figures.median(f"{eight}: database CPU ms/search")
    print(f"search_p95_ms={figures.median(f'{eight}: p95 ms'):.1f}")
    print(f"search_p99_ms={figures.median(f'{eight}: p99 ms'):.1f}")
    print(f"search_cpu_ms={cpu:.2f}")
    print(f"search_per_s={figures.median(f'{eight}: searches/s'):.1f}")
    print(f"search_1client_p95_ms={figures.median(f'{one}: p95 ms'):.1f}")
    print(f"index_pages_per_s={pages_per_s:.0f}")
    print(f"index_update_s_per_2000={update:.2f}")
    print(f"index_bytes_per_text_byte={index_bytes / meta['text_bytes']:.2f}")


if __name__ == "__main__":
    main()
