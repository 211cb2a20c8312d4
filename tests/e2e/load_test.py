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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Importing scan_test takes the binary from the command line.
from scan_test import BINARY, COMPLETE, PAGERANK, start_scan, wait_for_idle  # noqa: E402
from testnet import Daemon, Testnet, demo_config, free_port, fresh_database, query, test_cluster  # noqa: E402

QUEUE_FULL = "[⚠️ QUEUE] Crawl queue full: links are dropped while it stays full and queued again once there is room."
QUEUE_CAPACITY = 300_000
WORKERS = 8
HUBS = WORKERS
LINKS_PER_HUB = 56_000  # 448,000 links: the queue fills while each hub is about two thirds done
HOST = "site01.ovra"
CRAWL_SECONDS = 900
API_TIMEOUT = 10  # "answers at all", not a latency target: bench/load measures that
MAX_RSS_MB = 2048  # about four times what the plain build needs; sanitizer builds are not held to it


def sanitized(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return any(marker in data for marker in (b"__asan_init", b"__tsan_init", b"__msan_init"))


def flood_network():
    """The simulated network with site01.ovra's pages /p1.html... turned into hubs."""
    net = Testnet("--sites", "1", "--pages", str(HUBS + 1), "--lean")
    net.__enter__()
    try:
        root = os.path.join(net.state, "www", HOST)
        for n in range(1, HUBS + 1):
            links = "".join(f'<a href="/leaf/{n}/{k}.html">{k}</a>\n' for k in range(LINKS_PER_HUB))
            with open(os.path.join(root, f"p{n}.html"), "w") as f:
                f.write(f"<html><head><title>Hub {n}</title></head><body><p>Links of hub {n}.</p>\n"
                        f"{links}</body></html>\n")
    except BaseException:
        net.__exit__()
        raise
    return net


def flood_config(net, db):
    # The budget lets site01 fetch its hubs and a few leaves; the other leaf jobs are
    # taken and let go without a fetch once the queue drains.
    return demo_config(net, db, free_port(), max_workers=WORKERS, max_pages_per_host=HUBS + 40)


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
