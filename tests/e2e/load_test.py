#!/usr/bin/python3
"""Load: a crawl whose pages hold more in-scope links than the crawl queue can take.

    load_test.py DAEMON_BINARY

Eight hub pages on site01.ovra, one per crawl worker, each link to 56,000 pages of
their own. While every worker is busy recording links, nobody drains the queue, so it
fills and the rest of the links are dropped. The crawl must still finish, every link
must be in the link graph, the control API must answer all along, and the daemon's
memory must stay bounded. bench/load runs the same crawl under wrk and prints
the API's latency.
"""

import os
import sys
import threading
import time
import unittest
import urllib.request

from zevodavu_test.database import fresh_database, query, test_cluster
from zevodavu_test.flood import CRAWL_SECONDS, HOST, HUBS, LINKS_PER_HUB, QUEUE_FULL, flood_config, flood_network
from zevodavu_test.testnet import COMPLETE, PAGERANK, Daemon, start_scan, wait_for_idle

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")

QUEUE_CAPACITY = 300_000
API_TIMEOUT = 10  # "answers at all", not a latency target: bench/load measures that
MAX_RSS_MB = 2048  # about four times what the plain build needs; sanitizer builds are not held to it


def sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return any(marker in data for marker in (b"__asan_init", b"__tsan_init", b"__msan_init"))


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
    except OSError:
        pass
    return 0


class Poller(threading.Thread):
    """Asks /api/stats and /api/logs in turn until stopped; keeps every failure, the
    slowest answer and the daemon's largest resident size."""

    def __init__(self, daemon):
        super().__init__(daemon=True)
        self.port, self.pid = daemon.port, daemon.proc.pid
        self.stopping = threading.Event()
        self.failures, self.answers, self.slowest, self.peak_rss = [], 0, 0.0, 0

    def run(self):
        while not self.stopping.is_set():
            for path in ("/api/stats", "/api/logs"):
                began = time.monotonic()
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=API_TIMEOUT) as r:
                        r.read()
                    self.answers += 1
                except OSError as e:
                    self.failures.append(f"{path}: {e}")
                self.slowest = max(self.slowest, time.monotonic() - began)
            self.peak_rss = max(self.peak_rss, rss_mb(self.pid))
            self.stopping.wait(0.2)


class FullQueue(unittest.TestCase):
    def test_crawl_past_a_full_queue_finishes_and_the_api_answers_throughout(self):
        net = flood_network()
        try:
            db = fresh_database(test_cluster(), "zv_e2e_load")
            with Daemon(BINARY, net, flood_config(net, db)) as daemon:
                daemon.wait_for_api()
                poller = Poller(daemon)
                poller.start()
                began = time.monotonic()
                start_scan(daemon)
                finished = daemon.wait_for(COMPLETE, CRAWL_SECONDS)
                crawl_seconds = time.monotonic() - began
                poller.stopping.set()
                poller.join()
                self.assertTrue(finished, daemon.output()[-5000:])
                self.assertTrue(daemon.wait_for(PAGERANK, 30), daemon.output()[-5000:])
                wait_for_idle(daemon)
                stats = daemon.stats()
                log = daemon.output()
            hub_links = query(db, "SELECT count(*) FROM web_links WHERE source_url LIKE %s",
                              f"http://{HOST}/p%")[0][0]
        finally:
            net.__exit__()

        print(f"crawl {crawl_seconds:.0f} s, {poller.answers} API answers, slowest {poller.slowest:.2f} s, "
              f"peak RSS {poller.peak_rss} MB", file=sys.stderr)
        self.assertEqual(poller.failures, [])
        self.assertGreater(poller.answers, 0)
        if not sanitized(BINARY):
            self.assertLess(poller.peak_rss, MAX_RSS_MB)
        # The queue filled (logged once in the cycle), every pending job was let go,
        # and no link went missing from the graph, dropped job or not.
        self.assertEqual(log.count(QUEUE_FULL), 1)
        self.assertEqual((stats["spiderQueue"], stats["aiQueue"], stats["isScanning"]), (0, 0, False))
        self.assertEqual(hub_links, HUBS * LINKS_PER_HUB)
        self.assertNotIn("[❌ DB ERROR]", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
