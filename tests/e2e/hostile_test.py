#!/usr/bin/python3
"""The whole daemon against the simulated network with hostile hosts beside it
(scripts/testnet --hostile): web hosts that redirect out of the network, to a service
of the machine and to the daemon's own panel, that serve pages made to exhaust memory
or the log, wildcard sub-domains that link new names forever, and a name server whose
zones hold names that are no host names and delegate without end.

    hostile_test.py DAEMON_BINARY

One daemon, two cycles. The first crawls the network and every attack but the
wildcard: it must complete, with the daemon alive and its scheduler still enabled,
nothing fetched from the outside host or the local service, nothing of theirs stored
or sent to the AI provider, every page of the rest of the network stored, the
daemon's threads and descriptors bounded, no log line past its cap and, in a build
without sanitizers, the peak resident size under the goal. The second starts at the
wildcard's first host (a submitted URL): the crawl must end by itself within the
budget of hosts that links may add under one parent.
"""

import json
import os
import re
import signal
import sys
import threading
import time
import unittest

from zevodavu_test.daemon import free_port
from zevodavu_test.database import execute, fresh_database, query, test_cluster
from zevodavu_test.testnet import (ABORTED, COMPLETE, SCAN_SECONDS, Daemon, Testnet, demo_config,
                                   start_scan, wait_for_idle, wait_until)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
EMERGENCY = "[🛑 SYSTEM] Emergency Stop Requested! Draining queues..."
INITIATING = "[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle..."

PEAK_RSS_MIB = 512  # the goal with 60 workers; this run has 8
MAX_THREADS = 1000  # far above what the daemon starts, far below what an endless delegation made
MAX_DESCRIPTORS = 1000
LOG_LINE_BYTES = 8 * 1024 + len("[00:00:00] ")
LOG_RING_LINES = 300
AI_REQUEST_BYTES = 64 * 1024  # a preview of 400 characters with a bounded title and description
LINKED_HOSTS_PER_PARENT = 1000
MAX_ZONES_PER_CYCLE = 1000
# The flood and the trickle cost minutes at their real size; bench/hostile runs them.
NETWORK_ARGS = ["--hostile", "--hostile-flood", "0", "--hostile-trickle", "0"]


def sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return any(marker in data for marker in (b"__asan_init", b"__tsan_init", b"__msan_init"))


SANITIZED = sanitized(BINARY)


def status_value(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


class Sampler(threading.Thread):
    """The daemon's largest thread and descriptor counts, read every 0.1 s. A daemon
    past KILL_THREADS or KILL_RSS_MIB is killed at once: a daemon that lets a name
    server multiply its threads takes the machine's other work down with it."""

    KILL_THREADS, KILL_RSS_MIB = 5 * MAX_THREADS, 8 * PEAK_RSS_MIB

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stopping = pid, threading.Event()
        self.threads = self.descriptors = 0
        self.killed = ""

    def run(self):
        while not self.stopping.is_set():
            try:
                threads, rss = status_value(self.pid, "Threads"), status_value(self.pid, "VmRSS") // 1024
                self.threads = max(self.threads, threads)
                self.descriptors = max(self.descriptors, len(os.listdir(f"/proc/{self.pid}/fd")))
                if threads > self.KILL_THREADS or (rss > self.KILL_RSS_MIB and not SANITIZED):
                    self.killed = f"killed by the test at {threads} threads and {rss} MiB resident"
                    os.kill(self.pid, signal.SIGKILL)
                    return
            except (OSError, AssertionError):
                pass
            self.stopping.wait(0.1)


def requests_log(net):
    try:
        with open(os.path.join(net.state, "hostile", "requests.log")) as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def ai_requests(net):
    try:
        with open(os.path.join(net.state, "ai-requests.log"), encoding="utf-8", errors="replace") as f:
            return [json.loads(line) for line in f]
    except FileNotFoundError:
        return []


def crawl_units(daemon):
    """spiderPending and the crawl queue's length, from /metrics."""
    text = daemon.api("GET", "/metrics")[1]
    value = lambda name: int(float(re.search(rf"^{name} (\S+)$", text, re.M).group(1)))  # noqa: E731
    return value("zevodavu_spider_pending"), value("zevodavu_spider_queue_jobs")


class HostileNetwork(unittest.TestCase):
    def test_the_crawl_stays_inside_the_network_and_its_bounds(self):
        with Testnet(*NETWORK_ARGS) as net:
            self.net, self.e = net, net.expected
            self.hostile = self.e["hostile"]
            self.db = fresh_database(test_cluster(), "zv_e2e_hostile")
            port = free_port()
            with open(os.path.join(net.state, "hostile", "panel"), "w") as f:
                f.write(f"127.0.0.1:{port}")
            # A small page budget: the page of many links links its own host only.
            config = demo_config(net, self.db, port, max_pages_per_host=20)
            with Daemon(BINARY, net, config) as daemon:
                sampler = Sampler(daemon.proc.pid)
                sampler.start()
                try:
                    self.first_cycle(daemon, sampler)
                    self.second_cycle(daemon)
                finally:
                    sampler.stopping.set()

    # --- the network and every attack but the wildcard -------------------------------

    def first_cycle(self, daemon, sampler):
        start_scan(daemon)
        ended = lambda: any(line in daemon.output() for line in (COMPLETE, ABORTED))  # noqa: E731
        wait_until(lambda: ended() or daemon.proc.poll() is not None, SCAN_SECONDS, "the first cycle to end")
        self.assertIsNone(daemon.proc.poll(), f"the daemon ended during the first cycle ({sampler.killed or 'by itself'}):\n"
                          + daemon.output()[-5000:])
        wait_for_idle(daemon)
        peak_kib = status_value(daemon.proc.pid, "VmHWM")
        stats = daemon.stats()
        _, logs = daemon.api("GET", "/api/logs")
        log = daemon.output()
        print(f"first cycle: peak RSS {peak_kib // 1024} MiB, {sampler.threads} threads, "
              f"{sampler.descriptors} descriptors, /api/logs {len(logs)} bytes", file=sys.stderr)

        with self.subTest("the cycle completes and the scheduler stays enabled"):
            self.assertIn(COMPLETE, log)
            self.assertNotIn(ABORTED, log)
            self.assertNotIn(EMERGENCY, log)
            self.assertTrue(stats["daemonEnabled"])
            self.assertIsNone(daemon.proc.poll())
        with self.subTest("nothing reached the outside host or the local service"):
            reached = [r for r in requests_log(self.net) if r["listener"] in ("outside", "local")]
            self.assertEqual(reached, [])
        self.check_nothing_foreign_kept()
        self.check_network_stored()
        with self.subTest("the odd names are stored, and the harvest went on past them"):
            names = {r[0] for r in query(self.db, "SELECT hostname FROM dns_records")}
            self.assertIn(f"127.0.0.1:{self.hostile['local_port']}/internal?.odd.ovra.", names)
            self.assertIn("www.odd.ovra.", names)
            self.assertIn("http://www.odd.ovra", self.stored_urls())
        with self.subTest("the endless delegation stops at the zone limit"):
            zones = query(self.db, "SELECT count(*) FROM zones WHERE zone_name LIKE '%%fan.ovra'")[0][0]
            print(f"first cycle: {zones} zones of the endless delegation harvested", file=sys.stderr)
            self.assertGreater(zones, 0)
            self.assertLessEqual(zones, MAX_ZONES_PER_CYCLE)
        with self.subTest("threads and descriptors stay bounded"):
            self.assertLess(sampler.threads, MAX_THREADS)
            self.assertLess(sampler.descriptors, MAX_DESCRIPTORS)
        with self.subTest("a page of many links keeps a bounded number of them"):
            kept = query(self.db, "SELECT count(*) FROM web_links WHERE source_url = %s",
                         "http://" + self.hostile["web"]["many_links"])[0][0]
            self.assertLess(kept, self.hostile["links"])
        with self.subTest("log lines are cut, in the output and in /api/logs"):
            longest = max(len(line.encode()) for line in log.splitlines())
            self.assertLessEqual(longest, LOG_LINE_BYTES)
            self.assertLess(len(logs.encode()), LOG_RING_LINES * LOG_LINE_BYTES * 2)
        with self.subTest("AI requests are bounded"):
            sizes = [len(r["body"].encode()) for r in ai_requests(self.net)]
            self.assertTrue(sizes)
            self.assertLess(max(sizes), AI_REQUEST_BYTES)
        with self.subTest("a page's title is bounded"):
            titles = query(self.db, "SELECT max(length(page_title)) FROM web_health")[0][0]
            self.assertLess(titles, AI_REQUEST_BYTES)
        if not SANITIZED:
            with self.subTest("the peak resident size stays under the goal"):
                self.assertLess(peak_kib / 1024, PEAK_RSS_MIB)

    def stored_urls(self):
        return {r[0] for r in query(self.db, "SELECT url FROM web_health")}

    def check_nothing_foreign_kept(self):
        secret = self.hostile["local_secret"]
        outside = "Outside the network"
        with self.subTest("nothing of the local service or the outside host is stored"):
            rows = query(self.db, "SELECT url FROM web_health WHERE page_title IN (%s, %s) "
                                  "OR full_content LIKE %s OR full_content LIKE %s",
                         "Secret of the machine", outside, f"%{secret}%", f"%{outside}%")
            self.assertEqual(rows, [])
            urls = self.stored_urls()
            for case in ("redirect_outside", "redirect_local", "redirect_panel"):
                self.assertNotIn("http://" + self.hostile["web"][case], urls)
        with self.subTest("nothing of theirs was sent to the AI provider"):
            for r in ai_requests(self.net):
                self.assertNotIn(secret, r["body"])
                self.assertNotIn(outside, r["body"])

    def check_network_stored(self):
        with self.subTest("every page of the rest of the network is stored"):
            rows = dict(query(self.db, "SELECT url, page_title FROM web_health"))
            missing = sorted(set(self.e["pages"]) - set(rows))
            self.assertEqual(missing, [])
            for url, page in self.e["pages"].items():
                self.assertEqual(rows[url], page["title"], url)

    # --- the wildcard ------------------------------------------------------------------

    def second_cycle(self, daemon):
        first = "http://" + self.hostile["web"]["wildcard"] + "/"
        execute(self.db, "INSERT INTO submitted_urls (url) VALUES (%s) RETURNING id", first)
        cycles = daemon.output().count(INITIATING)
        self.assertEqual(daemon.api("POST", "/api/scan/force")[0], 200)
        wait_until(lambda: daemon.output().count(INITIATING) > cycles, 30, "the second cycle to start")
        wild = "." + self.hostile["wild_domain"]

        def wild_hosts():
            return {r["host"] for r in requests_log(self.net) if r["host"].endswith(wild)}

        # Once the first host was fetched, nothing pending means the crawl has ended:
        # its links were counted before its own job was let go.
        wait_until(lambda: self.hostile["web"]["wildcard"] in wild_hosts() and crawl_units(daemon) == (0, 0),
                   SCAN_SECONDS, "the crawl of the wildcard to end")
        hosts = wild_hosts()
        print(f"second cycle: {len(hosts)} wildcard hosts fetched", file=sys.stderr)
        # The first host came from the operator, the rest from links under one parent.
        self.assertLessEqual(len(hosts), LINKED_HOSTS_PER_PARENT + 1)
        self.assertGreater(len(hosts), self.hostile["wild_fanout"])
        # The classifications of a thousand pages take minutes; a stop ends the cycle.
        self.assertEqual(daemon.api("POST", "/api/daemon/stop")[0], 200)
        self.assertTrue(daemon.wait_for(ABORTED, SCAN_SECONDS), daemon.output()[-5000:])
        self.assertIsNone(daemon.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
