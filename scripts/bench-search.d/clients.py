"""CLIENTS concurrent clients search through the daemon's /api/search for SECONDS,
each in turn a single word, two words, a phrase and a prefix, and the latencies are
printed. Words are drawn uniformly by rank from the generated vocabulary (leaving out
its 40 function words), so most are rare and some are common; phrases are two
neighbouring words of a stored paragraph; prefixes are a word's first four letters.
    clients.py PORT CLIENTS SECONDS"""

import http.client
import os
import random
import statistics
import sys
import threading
import time
import urllib.parse

import psycopg2

PORT, CLIENTS, SECONDS = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
DB = dict(host="127.0.0.1", port=os.environ["BENCH_PGPORT"], user="postgres",
          password=os.environ["PGPASSWORD"], dbname="bench_search")
KINDS = ["word", "two words", "phrase", "prefix"]


def load_words():
    conn = psycopg2.connect(**DB)
    cur = conn.cursor()
    cur.execute("SELECT word FROM bench_words WHERE rank >= 40 ORDER BY rank")
    words = [w for (w,) in cur.fetchall()]
    cur.execute("SELECT body FROM bench_paragraphs ORDER BY random() LIMIT 500")
    paragraphs = [b.rstrip(".").split() for (b,) in cur.fetchall()]
    conn.close()
    return words, paragraphs


def make_query(kind, rng, words, paragraphs):
    if kind == "word":
        return rng.choice(words)
    if kind == "two words":
        return rng.choice(words) + " " + rng.choice(words)
    if kind == "phrase":
        p = rng.choice(paragraphs)
        i = rng.randrange(len(p) - 1)
        return '"%s %s"' % (p[i], p[i + 1])
    return rng.choice(words)[:4] + "*"


def wait_for_daemon():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            c.request("GET", "/api/stats")
            c.getresponse().read()
            return
        except OSError:
            time.sleep(0.3)
    sys.exit("bench-search: the daemon did not answer")


def main():
    words, paragraphs = load_words()
    wait_for_daemon()
    results = []  # (kind, seconds, status, total)
    lock = threading.Lock()
    stop_at = time.monotonic() + SECONDS

    def client(n):
        rng = random.Random(n)
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        i = n
        while time.monotonic() < stop_at:
            kind = KINDS[i % len(KINDS)]
            i += 1
            q = make_query(kind, rng, words, paragraphs)
            t0 = time.monotonic()
            conn.request("GET", "/api/search?" + urllib.parse.urlencode({"q": q}))
            reply = conn.getresponse()
            body = reply.read()
            took = time.monotonic() - t0
            total = -1
            if reply.status == 200:
                total = int(body.split(b'"total":', 1)[1].split(b",", 1)[0])
            with lock:
                results.append((kind, took, reply.status, total))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(CLIENTS)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0

    def pct(values, p):
        values = sorted(values)
        return values[min(len(values) - 1, int(p / 100 * len(values)))] * 1000

    ok = [r for r in results if r[2] == 200]
    print(f"{len(results)} searches in {elapsed:.0f} s from {CLIENTS} clients "
          f"({len(results) / elapsed:.1f}/s); {len(results) - len(ok)} not answered 200 "
          f"({sum(1 for r in results if r[2] == 503)} past the 2 s limit)")
    print(f"{'kind':<10} {'n':>6} {'p50 ms':>8} {'p95 ms':>8} {'p99 ms':>8} {'median hits':>12}")
    for kind in KINDS:
        mine = [r for r in results if r[0] == kind]
        if not mine:
            continue
        hits = [r[3] for r in mine if r[3] >= 0] or [0]
        print(f"{kind:<10} {len(mine):>6} {pct([r[1] for r in mine], 50):>8.1f} "
              f"{pct([r[1] for r in mine], 95):>8.1f} {pct([r[1] for r in mine], 99):>8.1f} "
              f"{statistics.median(hits):>12.0f}")
    every = [r[1] for r in results]
    print(f"search_p50_ms={pct(every, 50):.1f}")
    print(f"search_p95_ms={pct(every, 95):.1f}")
    print(f"search_p99_ms={pct(every, 99):.1f}")


if __name__ == "__main__":
    main()
