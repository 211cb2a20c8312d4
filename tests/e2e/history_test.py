#!/usr/bin/python3
"""The network's history over three scans of the simulated network: between the first and
the second a host is added (a new record in ovra. and its name in the network's hosts
file) and one is taken down (its nginx server removed), between the second and the third
the host comes back. Then the rows of host_history, the JSON routes, the Atom feeds read
with a real feed parser (valid, entry ids stable across two reads), the metrics of hosts
new, gone and back, and in headless Chromium the directory's strips and the "What's new"
lists of /explore.

    history_test.py DAEMON_BINARY BUILD_DIR
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import unittest
import urllib.request

from zevodavu_test.browser import Browser
from zevodavu_test.daemon import free_port
from zevodavu_test.database import fresh_database, query, test_cluster
from zevodavu_test.testnet import (COMPLETE, SCAN_SECONDS, Daemon, Testnet, demo_config, start_scan,
                                   wait_for_idle,
                                   wait_until)

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)

try:
    import feedparser
except ImportError:
    raise AssertionError("python3-feedparser is missing: scripts/install-deps test installs it")

DOWN = "router.ovra"  # taken down after the first scan, back for the third
ADDED = "newhost.ovra"  # in DNS from the second scan on, served by the apex's address


def signal_pidfile(path, sig=signal.SIGHUP):
    with open(path) as f:
        os.kill(int(f.read().strip()), sig)


def rewrite(path, change):
    """Rewrites a file in place (same inode: the daemon's /etc/hosts is a bind mount of it)."""
    with open(path, "r+") as f:
        text = change(f.read())
        f.seek(0)
        f.truncate()
        f.write(text)


def answers(address):
    try:
        socket.create_connection((address, 80), timeout=2).close()
        return True
    except OSError:
        return False


def resolves(name, address):
    found = subprocess.run(["drill", "-Q", "@127.0.1.1", name, "A"], stdout=subprocess.PIPE, text=True)
    return address in found.stdout


def without_server(conf, host):
    blocks = re.split(r"(?=  server \{\n)", conf)
    kept = [b for b in blocks if not re.search(rf"server_name {re.escape(host)}[ ;]", b)]
    assert len(kept) == len(blocks) - 1, f"no nginx server for {host}"
    return "".join(kept)


class History(unittest.TestCase):
    def scan(self, daemon, done):
        start_scan(daemon)
        wait_until(lambda: daemon.output().count(COMPLETE) >= done, SCAN_SECONDS, f"scan {done} to complete")
        wait_for_idle(daemon)

    def get(self, daemon, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}{path}", timeout=10) as reply:
            return reply.status, reply.headers["Content-Type"], reply.read()

    def json(self, daemon, path):
        status, _, body = self.get(daemon, path)
        self.assertEqual(status, 200, path)
        return json.loads(body)

    def test_three_scans_with_a_host_added_one_down_and_back(self):
        with Testnet() as net:
            db = fresh_database(test_cluster(), "zv_e2e_history")
            nginx_conf = os.path.join(net.state, "nginx", "nginx.conf")
            with open(nginx_conf) as f:
                original_nginx = f.read()
            address = net.expected["network"]["hosts"][DOWN]
            with Daemon(BINARY, net, demo_config(net, db, free_port())) as daemon:
                self.scan(daemon, 1)

                # The second scan: one host more, one host less.
                with open(nginx_conf, "w") as f:
                    f.write(without_server(original_nginx, DOWN))
                signal_pidfile(os.path.join(net.state, "nginx", "nginx.pid"))
                rewrite(os.path.join(net.state, "nsd", "ovra.zone"),
                        lambda t: t + f"{ADDED}. IN A 127.0.2.1\n")
                rewrite(os.path.join(net.state, "hosts"), lambda t: t + f"127.0.2.1 {ADDED}\n")
                signal_pidfile(os.path.join(net.state, "nsd", "nsd1.pid"))
                wait_until(lambda: not answers(address), 30, f"nginx to stop serving {DOWN}")
                wait_until(lambda: resolves(ADDED, "127.0.2.1"), 30, f"NSD to serve {ADDED}")
                self.scan(daemon, 2)

                # The third: the host is back.
                with open(nginx_conf, "w") as f:
                    f.write(original_nginx)
                signal_pidfile(os.path.join(net.state, "nginx", "nginx.pid"))
                wait_until(lambda: answers(address), 30, f"nginx to serve {DOWN} again")
                self.scan(daemon, 3)

                self.check_rows(db)
                self.check_routes(daemon)
                self.check_feeds(daemon)
                self.check_metrics(daemon)
                workdir = os.path.join(BUILD_DIR, "history-test")
                os.makedirs(workdir, exist_ok=True)
                browser = Browser(workdir)
                self.addCleanup(browser.close)
                self.check_page(browser, daemon)

    def check_rows(self, db):
        cycles = [int(r[0]) for r in query(db, "SELECT id FROM scan_cycles ORDER BY id")]
        self.assertEqual(len(cycles), 3)
        rows = {}
        for host, cycle, zone, dns, answered, pages, change in query(
                db, "SELECT h.host, r.cycle_id, h.zone, r.dns_zone_id IS NOT NULL, r.answered, r.pages, "
                    "r.change FROM host_history r JOIN history_hosts h ON h.id = r.host_id"):
            rows[(host, cycles.index(int(cycle)))] = (zone, dns, answered, pages, change)
        hosts = {h for h, _ in rows}
        # Every host of the first cycle is new in it; one row per host and cycle.
        first = {h for h, c in rows if c == 0}
        self.assertIn(DOWN, first)
        self.assertIn("www.athens.ovra", first)  # in DNS and linked from the portal: one host
        self.assertTrue(all(rows[(h, 0)][4] == "new" for h in first))
        self.assertEqual({h for h, c in rows if c == 1}, first | {ADDED})
        self.assertEqual({h for h, c in rows if c == 2}, first | {ADDED})

        self.assertEqual([rows[(DOWN, c)][2] for c in range(3)], [True, False, True])
        self.assertEqual([rows[(DOWN, c)][4] for c in range(3)], ["new", "gone", "back"])
        self.assertEqual(rows[(DOWN, 1)][3], 0)
        self.assertGreater(rows[(DOWN, 2)][3], 0)
        self.assertEqual(rows[(ADDED, 1)][:3], ("ovra", True, True))
        self.assertEqual(rows[(ADDED, 1)][4], "new")
        self.assertIsNone(rows[(ADDED, 2)][4])
        self.assertEqual(rows[("radio.athens.ovra", 2)][0], "athens.ovra")
        # Every host sits in its real zone, never a pseudo-zone where a zone fits.
        self.assertEqual(query(db, "SELECT host, zone FROM history_hosts WHERE zone IS DISTINCT FROM "
                                   "coalesce(host_zone(host), zone)"), [])
        self.assertFalse([h for h in hosts if rows[(h, 0 if h != ADDED else 1)][0] == "auto_discovered"
                          and h.endswith(".ovra")])
        # Nothing else changed in the second and third cycles.
        self.assertEqual(sorted((h, c, v[4]) for (h, c), v in rows.items() if c > 0 and v[4]),
                         [(ADDED, 1, "new"), (DOWN, 1, "gone"), (DOWN, 2, "back")])
        # First and last seen: the host down in the second cycle was last seen in the
        # third, and the new host's pages were first stored in the second.
        first_seen, last_seen = query(db, "SELECT first_cycle, last_cycle FROM history_hosts WHERE host = %s",
                                      DOWN)[0]
        self.assertEqual((int(first_seen), int(last_seen)), (cycles[0], cycles[2]))
        added_pages = query(db, "SELECT count(*), min(p.first_cycle), max(p.first_cycle) FROM history_pages p "
                                "JOIN history_hosts h ON h.id = p.host_id WHERE h.host = %s", ADDED)[0]
        self.assertGreater(int(added_pages[0]), 0)
        self.assertEqual((int(added_pages[1]), int(added_pages[2])), (cycles[1], cycles[1]))

    def check_routes(self, daemon):
        history = self.json(daemon, f"/api/history?host={DOWN}")
        self.assertEqual(history["host"], DOWN)
        self.assertEqual([c["answered"] for c in history["cycles"]], [True, False, True])
        self.assertEqual([c["change"] for c in history["cycles"]], ["back", "gone", "new"])
        self.assertEqual(self.json(daemon, f"/api/history?host={DOWN.upper()}.")["host"], DOWN)
        for path, status in ((f"/api/history?host=nowhere.ovra", 404), ("/api/history", 400),
                             ("/api/changes?since=month", 400), ("/api/strips?cycles=0", 400),
                             ("/api/history?host=x&x=1", 400)):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                self.get(daemon, path)
            self.assertEqual(refused.exception.code, status, path)

        last = self.json(daemon, "/api/changes?since=cycle")
        self.assertEqual(len(last["cycles"]), 1)
        self.assertEqual([h["host"] for h in last["backHosts"]], [DOWN])
        self.assertEqual((last["newHosts"], last["goneHosts"]), ([], []))
        day = self.json(daemon, "/api/changes?since=day")
        self.assertEqual(len(day["cycles"]), 3)
        self.assertIn(ADDED, [h["host"] for h in day["newHosts"]])
        self.assertEqual([h["host"] for h in day["goneHosts"]], [DOWN])
        self.assertIn(f"http://{ADDED}", [p["url"] for p in day["newPages"]])
        athens = self.json(daemon, "/api/changes?since=week&zone=athens.ovra.")
        self.assertTrue(athens["newHosts"])
        self.assertTrue(all(h["zone"] == "athens.ovra" for h in athens["newHosts"]))

        strips = {h["host"]: h for h in self.json(daemon, "/api/strips")["hosts"]}
        self.assertEqual(strips[DOWN]["strip"][0], "a")
        self.assertIn(strips[DOWN]["strip"][1], "nx")
        self.assertEqual(strips[DOWN]["strip"][2], "a")
        self.assertAlmostEqual(strips[DOWN]["uptime"], 2 / 3)
        self.assertEqual(strips[ADDED]["strip"], "-aa")
        self.assertEqual(strips["dead.ovra"]["strip"], "nnn")
        self.assertFalse(strips[ADDED]["new"])  # new in the second cycle, not the last
        self.assertFalse(strips[DOWN]["gone"])

    def check_feeds(self, daemon):
        for path, expect in (("/feeds/new-hosts.atom", f"New host {ADDED}"),
                             ("/feeds/new-pages.atom", None),
                             ("/feeds/host-changes.atom", f"{DOWN} answers again"),
                             ("/feeds/host-changes.atom?zone=ovra", f"{DOWN} stopped answering")):
            reads = []
            for _ in range(2):
                status, kind, body = self.get(daemon, path)
                self.assertEqual((status, kind), (200, "application/atom+xml; charset=utf-8"))
                parsed = feedparser.parse(body)
                self.assertFalse(parsed.bozo, (path, parsed.get("bozo_exception")))
                self.assertEqual(parsed.version, "atom10")
                self.assertTrue(parsed.entries, path)
                reads.append(parsed)
            ids = [e.id for e in reads[0].entries]
            self.assertEqual(ids, [e.id for e in reads[1].entries], path)
            self.assertEqual(len(set(ids)), len(ids), path)
            titles = [e.title for e in reads[0].entries]
            if expect:
                self.assertIn(expect, titles, path)
            for e in reads[0].entries:
                self.assertTrue(e.link.startswith("/explore?host="), e.link)
        patra = feedparser.parse(self.get(daemon, "/feeds/new-hosts.atom?zone=athens.ovra")[2])
        self.assertTrue(patra.entries)
        self.assertTrue(all(e.title.endswith(".athens.ovra") for e in patra.entries))
        # The new host's entry keeps its id when later cycles add entries above it.
        changes = feedparser.parse(self.get(daemon, "/feeds/host-changes.atom")[2])
        self.assertEqual(len({e.id for e in changes.entries}), 2)

    def check_metrics(self, daemon):
        text = self.get(daemon, "/metrics")[2].decode()
        for change, count in (("new", 0), ("gone", 0), ("back", 1)):
            self.assertIn(f'zevodavu_last_cycle_hosts{{change="{change}"}} {count}\n', text)

    def check_page(self, browser, daemon):
        base = f"http://127.0.0.1:{daemon.port}"
        browser.call("Page.navigate", {"url": base + "/explore"})
        self.assertTrue(browser.wait_for("document.readyState === 'complete'"))
        links = browser.js(
            "[...document.querySelectorAll('link[rel=alternate][type=\"application/atom+xml\"]')]"
            ".map(l => l.getAttribute('href'))")
        self.assertEqual(sorted(links), ["/feeds/host-changes.atom", "/feeds/new-hosts.atom",
                                         "/feeds/new-pages.atom"])
        # "What's new" over the last day: the new host, the host that went and came back.
        browser.js("navigate({ view: 'new' }); showWhatsNew('day')")
        self.assertTrue(browser.wait_for("document.querySelectorAll('#whats-new li').length > 0"))
        lists = browser.js(
            "Object.fromEntries([...document.querySelectorAll('#whats-new [data-kind]')].map(s => "
            "[s.dataset.kind, [...s.querySelectorAll('li a')].map(a => [a.textContent, a.getAttribute('href')])]))")
        self.assertIn([ADDED, f"/explore?host={ADDED}"], lists["new-hosts"])
        self.assertIn([DOWN, f"/explore?host={DOWN}"], lists["gone-hosts"])
        self.assertIn([DOWN, f"/explore?host={DOWN}"], lists["back-hosts"])
        self.assertTrue(lists["new-pages"])
        browser.screenshot(os.path.join(BUILD_DIR, "explore-whats-new.png"))
        # The directory's strips: one cell per cycle, the uptime and the markers.
        browser.js("navigate({ view: 'directory' })")
        self.assertTrue(browser.wait_for(f"document.querySelector('[data-strip-host=\"{DOWN}\"]') !== null"))
        strip = browser.js(
            f"(() => {{ const s = document.querySelector('[data-strip-host=\"{DOWN}\"]');"
            "return [[...s.querySelectorAll('[data-state]')].map(c => c.dataset.state), s.dataset.uptime]; })()")
        self.assertEqual(strip[0][0], "a")
        self.assertIn(strip[0][1], ("n", "x"))
        self.assertEqual(strip[0][2], "a")
        self.assertEqual(strip[1], "67%")
        browser.screenshot(os.path.join(BUILD_DIR, "explore-strips.png"))
        # The host's page: the strip over the whole history, and the cycles it changed in.
        browser.js(f"navigate({{ view: 'host', host: '{DOWN}', page: 1 }})")
        self.assertTrue(browser.wait_for("!document.getElementById('hostHistory').classList.contains('hidden')"))
        page = browser.js(
            "(() => { const box = document.getElementById('hostHistory');"
            "return [[...box.querySelectorAll('.strip [data-state]')].map(c => c.dataset.state),"
            " box.querySelectorAll('li').length,"
            " document.getElementById('fact-factFirstSeen').querySelector('time') !== null]; })()")
        self.assertEqual(page[0][0], "a")
        self.assertIn(page[0][1], ("n", "x"))
        self.assertEqual(page[0][2], "a")
        self.assertEqual(page[1], 3)  # first seen, stopped answering, came back
        self.assertTrue(page[2])
        browser.screenshot(os.path.join(BUILD_DIR, "explore-host-history.png"))


if __name__ == "__main__":
    unittest.main()
