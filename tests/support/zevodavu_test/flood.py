"""The crawl that overflows the crawl queue: eight hub pages on site01.ovra, one per crawl
worker, each linking to 56,000 pages of their own (tests/e2e/load_test.py checks it,
bench/load measures the control API during it)."""

import os

from zevodavu_test.daemon import free_port
from zevodavu_test.testnet import Testnet, demo_config

QUEUE_FULL = "[⚠️ QUEUE] Crawl queue full: links are dropped while it stays full and queued again once there is room."
WORKERS = 8
HUBS = WORKERS
LINKS_PER_HUB = 56_000  # 448,000 links: the queue fills while each hub is about two thirds done
HOST = "site01.ovra"
CRAWL_SECONDS = 900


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
