"""The fairness rounds of bench/search --fair: while 5 addresses (127.0.0.11-15) send the
costliest searches known, each with as many searches in flight as the panel lets one
address have (4), a sixth address (127.0.0.16) sends ordinary searches (the mix of
clients.py) one at a time, 20 a second at most, as a member at the search page would.
Rounds alternate: with the attackers and without them, in turns, so the machine's load
falls on both alike. Every address binds its own loopback source address, so the panel
counts it apart.

Prints first what each of the costliest searches costs alone, then, per round kind, the sixth address's p50/p95/p99 and its searches that were not
answered 200, the attackers' searches per second and statuses, and the daemon's CPU in
cores; then fair_p95_ms= and fair_refused= (the sixth address's p95 and refusals with
the attackers, medians over the rounds)."""

import http.client
import multiprocessing
import os
import random
import statistics
import threading
import time
import urllib.parse

from clients import KINDS

ATTACKERS = [f"127.0.0.{11 + i}" for i in range(5)]
MEMBER = "127.0.0.16"
IN_FLIGHT = 4  # the panel's per-address limit of reader requests
MEMBER_INTERVAL = 0.05  # 20 searches a second at most


def fit(terms):
    """As many of the terms as fit in the panel's 256 characters, blank-separated."""
    out = ""
    for t in terms:
        if len(out) + 1 + len(t) > 256:
            break
        out = out + " " + t if out else t
    return out


def worst_queries(words):
    """The costliest searches known: 85 times the same short prefix (the probe's), a
    prefix of every common word's first letters and of their first two, two short
    prefixes of both languages with facets counted apart, and all pages."""
    en, el = words.get("en", [])[:60], words.get("el", [])[:60]
    return [
        {"q": " ".join(["t*"] * 85)},
        {"q": " ".join(["κ*"] * 85)},
        {"q": fit(sorted({w[:1] + "*" for w in en + el}))},
        {"q": fit(sorted({w[:2] + "*" for w in en}))},
        {"q": "t* κ*", "category": "Core Services", "zone": "ovra", "all": "1"},
        {"q": "t* a*", "page": "5", "size": "100"},
    ]


def attacker(address, port, seconds, queries, out):
    """IN_FLIGHT closed-loop connections from one address; puts {status: count}."""
    stop_at = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def loop(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(address, 0))
        i = n
        mine = {}
        while time.monotonic() < stop_at:
            params = queries[i % len(queries)]
            i += 1
            try:
                conn.request("GET", "/api/search?" + urllib.parse.urlencode(params))
                reply = conn.getresponse()
                reply.read()
                status = reply.status
                if reply.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(address, 0))
            except (OSError, http.client.HTTPException):
                status = "error"
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(address, 0))
            mine[status] = mine.get(status, 0) + 1
        conn.close()
        with lock:
            for k, v in mine.items():
                counts[k] = counts.get(k, 0) + v

    threads = [threading.Thread(target=loop, args=(n,)) for n in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(counts)


def member(port, seconds, queries, seed):
    """The sixth address: [(seconds, status)] of each of its searches."""
    rng = random.Random(seed)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(MEMBER, 0))
    results = []
    stop_at = time.monotonic() + seconds
    i = 0
    while time.monotonic() < stop_at:
        q = queries.make(KINDS[i % len(KINDS)], rng)
        i += 1
        t0 = time.monotonic()
        try:
            conn.request("GET", "/api/search?" + urllib.parse.urlencode({"q": q}))
            reply = conn.getresponse()
            reply.read()
            status = reply.status
            if reply.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(MEMBER, 0))
        except (OSError, http.client.HTTPException):
            status = "error"
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(MEMBER, 0))
        took = time.monotonic() - t0
        results.append((took, status))
        time.sleep(max(0.0, MEMBER_INTERVAL - took))
    conn.close()
    return results


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] * 1000


def one_round(port, pid, cpu_seconds, queries, worst, seconds, attacked, seed, figures, load_average):
    label = "with attackers" if attacked else "alone"
    out = multiprocessing.Queue()
    procs = []
    if attacked:
        procs = [multiprocessing.Process(target=attacker, args=(a, port, seconds + 1, worst, out))
                 for a in ATTACKERS]
        for p in procs:
            p.start()
        time.sleep(1)  # the attackers fill the readers before the member's first search
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    results = member(port, seconds, queries, seed)
    cpu, wall = cpu_seconds(pid) - cpu0, time.monotonic() - t0
    attackers = {}
    for p in procs:
        for k, v in out.get().items():
            attackers[k] = attackers.get(k, 0) + v
    for p in procs:
        p.join()
    ok = [r[0] for r in results if r[1] == 200]
    refused = sum(1 for r in results if r[1] != 200)
    figures.add(f"{label}: member p50 ms", percentile(ok, 50) if ok else 0)
    figures.add(f"{label}: member p95 ms", percentile(ok, 95) if ok else 0)
    figures.add(f"{label}: member p99 ms", percentile(ok, 99) if ok else 0)
    figures.add(f"{label}: member searches", len(results))
    figures.add(f"{label}: member not 200", refused)
    figures.add(f"{label}: daemon cores", cpu / wall)
    if attacked:
        answered = attackers.get(200, 0)
        figures.add("attackers: searches/s answered", answered / (seconds + 1))
        figures.add("attackers: refused 429", attackers.get(429, 0))
        figures.add("attackers: refused 503", attackers.get(503, 0))
    print(f"  {label}: {len(results)} member searches, p95 {percentile(ok, 95) if ok else 0:.1f} ms, "
          f"not 200: {refused}; attackers: {attackers or '-'}; daemon {cpu / wall:.2f} cores; "
          f"load average {load_average()}", flush=True)


def costs(port, pid, cpu_seconds, worst):
    """Each of the costliest searches alone, 5 times from the member's address: the
    median of its wall time and of the daemon's CPU, and whether it was partial."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(MEMBER, 0))
    for params in worst:
        walls, cpus, partial = [], [], None
        for _ in range(5):
            cpu0, t0 = cpu_seconds(pid), time.monotonic()
            conn.request("GET", "/api/search?" + urllib.parse.urlencode(params))
            reply = conn.getresponse()
            body = reply.read()
            walls.append(time.monotonic() - t0)
            cpus.append(cpu_seconds(pid) - cpu0)
            partial = b'"partial":true' in body if reply.status == 200 else reply.status
        text = params["q"] if len(params["q"]) < 40 else params["q"][:37] + "..."
        extra = " ".join(f"{k}={v}" for k, v in params.items() if k != "q")
        print(f"  cost: {text!r} ({len(params['q'])} characters{', ' + extra if extra else ''}): "
              f"{statistics.median(walls) * 1000:.1f} ms, {statistics.median(cpus) * 1000:.0f} ms of CPU "
              f"(/proc ticks of 10 ms), partial: {partial}", flush=True)
    conn.close()


def run(port, pid, cpu_seconds, queries, rounds, seconds, figures, load_average):
    worst = worst_queries(queries.words)
    costs(port, pid, cpu_seconds, worst)
    for r in range(rounds):
        for attacked in ((True, False) if r % 2 == 0 else (False, True)):
            one_round(port, pid, cpu_seconds, queries, worst, seconds, attacked, r * 10 + attacked, figures,
                      load_average)
    print()
    figures.print()
    print(f"fair_p95_ms={figures.median('with attackers: member p95 ms'):.1f}")
    print(f"fair_refused={int(sum(figures.values['with attackers: member not 200']))}")
    print(f"fair_alone_p95_ms={figures.median('alone: member p95 ms'):.1f}")
