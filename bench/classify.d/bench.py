#!/usr/bin/python3
"""Driver of bench/classify (see there): three cycles with reuse_classifications on and
one with it off, on one simulated network and one database.

    bench.py DAEMON PAGES_PER_SITE
"""

import glob
import json
import os
import re
import sys
import time

from zevodavu_test.database import fresh_database, query, test_cluster
from zevodavu_test.daemon import free_port
from zevodavu_test.testnet import Daemon, Testnet, demo_config

DAEMON, PAGES = sys.argv[1], int(sys.argv[2])
SITES = 20
DELAY_S = 0.05
CYCLE_LIMIT_S = 3600


def requests_so_far(net):
    try:
        with open(os.path.join(net.state, "ai-requests.log")) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def run_cycle(net, db, daemon):
    """(requests, cycle seconds, crawl seconds) of one forced cycle."""
    before = requests_so_far(net)
    cycles = query(db, "SELECT count(*) FROM scan_cycles")[0][0]
    status, body = daemon.api("POST", "/api/scan/force")
    assert status == 200, body
    deadline = time.monotonic() + CYCLE_LIMIT_S
    while query(db, "SELECT count(*) FROM scan_cycles")[0][0] == cycles:
        if time.monotonic() > deadline:
            raise SystemExit("bench/classify: a cycle did not end within an hour")
        time.sleep(0.5)
    started, duration = query(db, "SELECT extract(epoch FROM started), duration_seconds "
                                  "FROM scan_cycles ORDER BY id DESC LIMIT 1")[0]
    last_stored = query(db, "SELECT extract(epoch FROM max(last_crawled)) FROM web_health")[0][0]
    while daemon.stats()["isScanning"]:
        time.sleep(0.2)
    return requests_so_far(net) - before, float(duration), float(last_stored) - float(started)


def change_pages(net):
    """Gives 10% of the generated pages a new title and links 5% new pages from half of
    them; the number of pages the provider must be asked about again."""
    changed = added = 0
    for path in sorted(glob.glob(os.path.join(net.state, "www", "site*.ovra", "p*.html"))):
        n = int(re.search(r"/p(\d+)\.html$", path).group(1))
        if n % 10 != 5:
            continue
        with open(path, encoding="utf-8") as f:
            html = f.read()
        html = re.sub(r"<title>(.*?)</title>", r"<title>\1, revised</title>", html, count=1)
        if n % 20 == 5:
            new = f"new{n}.html"
            with open(os.path.join(os.path.dirname(path), new), "w", encoding="utf-8") as f:
                f.write(re.sub(r"<title>(.*?)</title>", rf"<title>New page {n} of \1</title>", html,
                               count=1))
            html = html.replace("</body>", f'<a href="/{new}">new page</a></body>', 1)
            added += 1
        with open(path, "w", encoding="utf-8") as f:
            f.write(html)
        changed += 1
    return changed, added


def main():
    print(f"cores={os.cpu_count()} load_average={os.getloadavg()[0]:.1f}")
    with Testnet("--sites", str(SITES), "--pages", str(PAGES), "--page-kb", "1", "--lean") as net:
        with open(os.path.join(net.state, "ai-delay"), "w") as f:
            f.write(str(DELAY_S))
        db = fresh_database(test_cluster(), "zv_bench_classify")
        ai = net.expected["network"]["ai"]
        account = [{"comment": "testnet", "account_id": ai["account_id"],
                    "api_token": ai["api_token"], "model": ai["model"]}]
        config = demo_config(net, db, free_port(), max_workers=60, cf_credentials=account,
                             reuse_classifications=True)
        with Daemon(DAEMON, net, config) as daemon:
            daemon.wait_for_api()
            figures = {}
            for name in ("first", "unchanged"):
                r, cycle_s, crawl_s = run_cycle(net, db, daemon)
                figures.update({f"classify_requests_{name}": r, f"cycle_s_{name}": cycle_s,
                                f"crawl_s_{name}": crawl_s})
            changed, added = change_pages(net)
            changed_since = time.time()
            r, cycle_s, crawl_s = run_cycle(net, db, daemon)
            figures.update({"classify_requests_changed": r, "expected_requests_changed": changed + added,
                            "cycle_s_changed": cycle_s, "crawl_s_changed": crawl_s})
            first_new = query(db, "SELECT extract(epoch FROM c.answered - w.last_crawled) "
                                  "FROM web_health w JOIN page_classifications c ON c.page_id = w.id "
                                  "WHERE w.url ~ '/new[0-9]+\\.html$' AND w.last_crawled > "
                                  "to_timestamp(%s) ORDER BY w.last_crawled LIMIT 1", changed_since)
            figures["first_new_classified_s"] = float(first_new[0][0]) if first_new else -1

            config["reuse_classifications"] = False
            daemon.write("config.json", json.dumps(config))
            assert daemon.api("POST", "/api/config/reload")[0] == 200
            r, cycle_s, crawl_s = run_cycle(net, db, daemon)
            figures.update({"classify_requests_key_off": r, "cycle_s_key_off": cycle_s,
                            "crawl_s_key_off": crawl_s})
    pages = figures["classify_requests_first"]
    print(f"pages_classified={pages} provider_delay_ms={DELAY_S * 1000:.0f}")
    for key, value in figures.items():
        print(f"{key}={value:.1f}" if isinstance(value, float) else f"{key}={value}")
    ratio = figures["classify_requests_changed"] / max(1, figures["expected_requests_changed"])
    print(f"changed_requests_ratio={ratio:.3f}")
    print(f"unchanged_over_crawl_s={figures['cycle_s_unchanged'] - figures['crawl_s_unchanged']:.1f}")


if __name__ == "__main__":
    main()
