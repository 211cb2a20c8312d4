#!/usr/bin/python3
"""The daemon's readers for monitoring against the simulated network: /metrics read
with a real Prometheus text parser after a complete scan and checked against what the
network implies, the cycle history after a complete and a stopped cycle, and the
history kept over a restart while the counters start again from zero. The History view
of /explore is checked in headless Chromium against /api/cycles after both cycles, and
on a fresh database before any; its screenshot goes to BUILD_DIR/explore-history.png.

    metrics_test.py DAEMON_BINARY BUILD_DIR [TestClass.test_name]
"""

import json
import os
import re
import sys
import time
import unittest
import urllib.request

from zevodavu_test.browser import Browser
from zevodavu_test.daemon import free_port
from zevodavu_test.database import fresh_database, test_cluster
from zevodavu_test import promtool
from zevodavu_test.testnet import (ABORTED, COMPLETE, PAGERANK, SCAN_SECONDS, Daemon, Testnet, demo_config,
                                   start_scan, wait_for_idle, wait_until)

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    raise AssertionError("python3-prometheus-client is missing: scripts/install-deps installs it")

EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def scrape(daemon):
    """{(sample name, frozenset of labels): value} of /metrics, and the raw text."""
    with urllib.request.urlopen(f"http://127.0.0.1:{daemon.port}/metrics", timeout=10) as reply:
        assert reply.status == 200, reply.status
        assert reply.headers["Content-Type"] == EXPOSITION_TYPE, reply.headers["Content-Type"]
        text = reply.read().decode()
    values = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            values[(s.name, frozenset(s.labels.items()))] = s.value
    return values, text


def value(values, name, **labels):
    key = (name, frozenset(labels.items()))
    if key not in values:
        raise AssertionError(f"{name}{labels} is not in /metrics")
    return values[key]


def shown_seconds(text):
    """Seconds of a duration as the History table shows it ("12.3 s", "4 min 05 s", "2 h 01 min")
    and how far rounding may have moved them."""
    m = re.fullmatch(r"(\d+\.\d) s|(\d+) min (\d\d) s|(\d+) h (\d\d) min", text)
    assert m, f"not a duration: {text!r}"
    if m[1]:
        return float(m[1]), 0.05
    if m[2]:
        return int(m[2]) * 60 + int(m[3]), 0.5
    return int(m[4]) * 3600 + int(m[5]) * 60, 30


def cycles(daemon, query=""):
    status, body = daemon.api("GET", "/api/cycles" + query)
    assert status == 200, (status, body)
    return json.loads(body)


class Monitoring(unittest.TestCase):
    def test_metrics_and_cycle_history_over_scans_and_a_restart(self):
        with Testnet() as net:
            e = net.expected
            db = fresh_database(test_cluster(), "zv_e2e_metrics")
            config = demo_config(net, db, free_port())
            scan_started = time.time()
            workdir = os.path.join(BUILD_DIR, "metrics-test")
            os.makedirs(workdir, exist_ok=True)
            with Daemon(BINARY, net, config) as daemon:
                daemon.wait_for_api()
                self.assertEqual(daemon.api("GET", "/api/cycles"), (200, "[]\n"))
                start_scan(daemon)
                self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
                self.assertTrue(daemon.wait_for(PAGERANK, 5), daemon.output())
                wait_for_idle(daemon)
                values, text = scrape(daemon)
                again, _ = scrape(daemon)
                log = daemon.output()
                complete = cycles(daemon)
                self.check_metrics(values, e, log, scan_started)
                self.check_no_secret(text, config)
                self.check_promtool_and_rules(text)
                self.check_complete_cycle(complete, e)
                # A second read sees the same figures. The next run is a monotonic time
                # shown on the wall clock, so it may move by a rounding step.
                for key, v in values.items():
                    if key[0] == "zevodavu_next_run_timestamp_seconds":
                        self.assertAlmostEqual(again[key], v, delta=1)
                    elif key[0].startswith("zevodavu_") and key[0] != "zevodavu_database_connections":
                        self.assertEqual(again.get(key), v, f"a second read changed {key}")

                # A second scan, stopped while it runs.
                alive_before = daemon.output().count("[✅ ALIVE]")
                self.assertEqual(daemon.api("POST", "/api/scan/force")[0], 200)
                wait_until(lambda: daemon.output().count("[✅ ALIVE]") > alive_before, 60,
                           "the second scan to find a page")
                self.assertEqual(daemon.api("POST", "/api/daemon/stop")[0], 200)
                self.assertTrue(daemon.wait_for(ABORTED, 60), daemon.output())
                wait_for_idle(daemon)
                history = cycles(daemon)
                stopped, _ = scrape(daemon)
            self.assertEqual([c["outcome"] for c in history], ["aborted", "complete"])
            self.assertEqual(history[1], complete[0])
            self.assertLessEqual(history[1]["ended"], history[0]["started"])
            # The crawl of the small network may finish before the stop lands; the
            # classifications (a pause after each) cannot, and a stop drops the rest.
            self.assertLessEqual(history[0]["active"], e["stats"]["active"])
            self.assertLess(history[0]["classified"], complete[0]["classified"])
            self.assertEqual(value(stopped, "zevodavu_cycles_total", outcome="aborted"), 1)
            self.assertEqual(value(stopped, "zevodavu_cycles_total", outcome="complete"), 1)
            self.assertEqual(value(stopped, "zevodavu_daemon_enabled"), 0)

            # A restart keeps the history; the counters start again from zero.
            with Daemon(BINARY, net, config) as daemon:
                daemon.wait_for_api()
                self.assertEqual(cycles(daemon), history)
                self.assertEqual(cycles(daemon, "?limit=1"), history[:1])
                fresh, _ = scrape(daemon)
                browser = Browser(workdir)
                self.addCleanup(browser.close)
                self.check_history_view(browser, daemon, history)
            self.assertEqual(value(fresh, "zevodavu_cycles_total", outcome="complete"), 0)
            self.assertEqual(value(fresh, "zevodavu_crawl_pages_total", outcome="alive"), 0)
            self.assertEqual(value(fresh, "zevodavu_last_cycle_end_timestamp_seconds"), 0)

            # Before the first cycle the History view says so and draws nothing.
            empty = demo_config(net, fresh_database(test_cluster(), "zv_e2e_metrics_empty"), free_port())
            with Daemon(BINARY, net, empty) as daemon:
                daemon.wait_for_api()
                self.open_history(browser, daemon)
                self.assertEqual(browser.js("document.getElementById('cyclesStatus').textContent"), "No cycles yet.")
                self.assertTrue(browser.js("document.getElementById('chartBox').classList.contains('hidden') && "
                                           "document.getElementById('cycleTableBox').classList.contains('hidden') && "
                                           "!document.querySelector('#cycleChart g.cycle')"))

    def open_history(self, b, daemon):
        """Opens /explore of this daemon on its History view and waits for the cycles."""
        b.call("Page.navigate", {"url": f"http://127.0.0.1:{daemon.port}/explore"})
        self.assertTrue(b.wait_for(f"location.port === '{daemon.port}' && document.readyState === 'complete' "
                                   "&& !!document.getElementById('cycleChart')", 10))
        b.click("#tabs button[data-view=history]")
        self.assertTrue(b.wait_for("!document.getElementById('view-history').classList.contains('hidden') && "
                                   "/^(No|The last)/.test(document.getElementById('cyclesStatus').textContent)", 10),
                        b.js("document.getElementById('cyclesStatus').textContent"))

    def check_history_view(self, b, daemon, history):
        """The chart has one bar set per cycle, oldest to newest, sized by its figures;
        the table lists /api/cycles' figures newest first."""
        status, html = daemon.api("GET", "/explore")
        self.assertEqual(status, 200)
        # Nothing from elsewhere: a link may name only the panel's own paths.
        self.assertNotRegex(html, r"innerHTML|<script[^>]+src=|<link[^>]+href=(?!\"/[^/])|@import|url\(")
        self.open_history(b, daemon)
        bars = b.js("""[...document.querySelectorAll('#cycleChart g.cycle')].map(g => ({
            aborted: g.classList.contains('aborted'),
            rects: ['alive', 'dead', 'skipped'].map(n => {
              const r = g.querySelector('rect.' + n);
              return ['data-value', 'x', 'y', 'width', 'height'].map(a => Number(r.getAttribute(a)));
            }),
            duration: ['data-value', 'cy'].map(a => Number(g.querySelector('circle.duration').getAttribute(a)))
        }))""")
        oldest_first = list(reversed(history))
        self.assertEqual(len(bars), len(history))
        self.assertEqual([[r[0] for r in g["rects"]] for g in bars],
                         [[c["active"], c["dead"], c["skipped"]] for c in oldest_first])
        self.assertEqual([g["duration"][0] for g in bars], [c["durationSeconds"] for c in oldest_first])
        self.assertEqual([g["aborted"] for g in bars], [c["outcome"] != "complete" for c in oldest_first])
        centres = [g["rects"][0][1] + g["rects"][0][3] / 2 for g in bars]
        self.assertEqual(centres, sorted(set(centres)), "cycles are drawn left to right, oldest first")
        # Bars stand on one base line, stacked alive, dead, skipped, with heights in proportion.
        base = bars[0]["rects"][0][2] + bars[0]["rects"][0][4]
        per_page = bars[0]["rects"][0][4] / bars[0]["rects"][0][0]
        for g in bars:
            bottom = base
            for value, x, y, width, height in g["rects"]:
                self.assertAlmostEqual(y + height, bottom, places=3)
                self.assertAlmostEqual(height, value * per_page, places=3)
                bottom = y
        per_second = (base - bars[0]["duration"][1]) / bars[0]["duration"][0]
        for g in bars:
            self.assertAlmostEqual(base - g["duration"][1], g["duration"][0] * per_second, places=3)
        legend = b.js("[...document.querySelectorAll('#cycleChart .legend text')].map(t => t.textContent)")
        self.assertEqual(legend, ["alive", "dead", "skipped", "duration"])
        self.assertTrue(b.js("document.querySelectorAll('#cycleChart polyline.duration').length === 1"))

        rows = b.js("[...document.querySelectorAll('#cycleTable tr')].slice(1)"
                    ".map(tr => [...tr.cells].map(td => td.querySelector('time')?.getAttribute('datetime')"
                    " ?? td.textContent))")
        self.assertEqual(len(rows), len(history))
        for row, c in zip(rows, history):
            with self.subTest(started=c["started"]):
                self.assertEqual(row[:3], [c["started"], c["ended"], c["outcome"]])
                seconds, rounding = shown_seconds(row[3])
                self.assertAlmostEqual(seconds, c["durationSeconds"], delta=rounding)
                self.assertEqual(row[4:], [str(c[k]) for k in ("active", "dead", "skipped", "media", "linksDropped",
                                                                "classified", "providerFailures", "zones", "hosts")])
        b.screenshot(os.path.join(BUILD_DIR, "explore-history.png"))

    def check_metrics(self, v, e, log, scan_started):
        stats = e["stats"]
        # The figures of /api/stats.
        for state, key in (("active", "active"), ("dead", "dead"), ("skipped", "skipped")):
            self.assertEqual(value(v, "zevodavu_cycle_pages", state=state), stats[key], state)
        self.assertEqual(value(v, "zevodavu_cycle_media_files"), stats["media"])
        shown = {labels: n for (name, labels), n in v.items() if name == "zevodavu_cycle_category_pages"}
        self.assertEqual({dict(k)["category"]: n for k, n in shown.items()}, stats["categories"])
        for name in ("zevodavu_spider_queue_jobs", "zevodavu_ai_queue_jobs", "zevodavu_spider_pending",
                     "zevodavu_ai_pending", "zevodavu_scanning", "zevodavu_links_dropped_total"):
            self.assertEqual(value(v, name), 0, name)
        self.assertEqual(value(v, "zevodavu_daemon_enabled"), 1)
        self.assertEqual(value(v, "zevodavu_schedule_interval_seconds"), 12 * 3600)

        # Pages by outcome: the sums are the stats, each outcome is its log lines.
        pages = {o: value(v, "zevodavu_crawl_pages_total", outcome=o)
                 for o in ("alive", "dead", "http_error", "skipped_type", "skipped_empty", "skipped_pattern")}
        self.assertEqual(pages["alive"], stats["active"])
        self.assertEqual(pages["dead"] + pages["http_error"], stats["dead"])
        self.assertEqual(pages["skipped_type"] + pages["skipped_empty"] + pages["skipped_pattern"], stats["skipped"])
        for outcome, tag in (("alive", "[✅ ALIVE]"), ("dead", "[❌ DEAD]"), ("http_error", "[⚠️ HTTP ERROR]"),
                             ("skipped_type", "[⚠️ SKIPPED-TYPE]"), ("skipped_empty", "[⚠️ SKIPPED-EMPTY]")):
            self.assertEqual(pages[outcome], log.count(tag), outcome)
            self.assertGreater(pages[outcome], 0, f"the network has no {outcome} page any more")

        # Provider calls by account position: the first account is refused, the second answers.
        asked = len([p for p in e["pages"].values() if p["summary"] != "Insufficient content."])
        provider = {(dict(k)["account"], dict(k)["outcome"]): n
                    for (name, k), n in v.items() if name == "zevodavu_provider_requests_total"}
        self.assertEqual({k: n for k, n in provider.items() if n}, {("0", "http_error"): asked, ("1", "answered"): asked})

        # Harvests and transfers: every zone of the network once; the one that refuses
        # transfers ends in an error.
        zones = [z + "." for z in e["zones"] if z != "auto_discovered"]
        transfers = [e["network"]["zones"][z]["transfer"] for z in zones]
        self.assertEqual(value(v, "zevodavu_zone_harvests_total", outcome="harvested"), len(zones))
        self.assertEqual(value(v, "zevodavu_zone_transfers_total", outcome="complete"), transfers.count(True))
        self.assertEqual(value(v, "zevodavu_zone_transfers_total", outcome="error"), transfers.count(False))
        for kind in ("connect", "connection_lost", "statement"):
            self.assertEqual(value(v, "zevodavu_database_errors_total", kind=kind), 0, kind)

        # The last cycle.
        now = time.time()
        ended = value(v, "zevodavu_last_cycle_end_timestamp_seconds")
        self.assertTrue(scan_started < ended <= now, (scan_started, ended, now))
        self.assertEqual(value(v, "zevodavu_last_complete_cycle_end_timestamp_seconds"), ended)
        self.assertTrue(0 < value(v, "zevodavu_last_cycle_duration_seconds") < now - scan_started)
        self.assertEqual(value(v, "zevodavu_cycles_total", outcome="complete"), 1)

        # The process's own families.
        self.assertGreater(value(v, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreater(value(v, "process_threads"), 8 + 4)  # crawl and classification workers
        self.assertGreater(value(v, "process_open_fds"), 2)
        self.assertGreater(value(v, "process_cpu_seconds_total"), 0)
        self.assertTrue(scan_started - 2 < value(v, "process_start_time_seconds") < ended)

    def check_promtool_and_rules(self, text):
        """After a scan every family is in the body, so Prometheus's own lint passes on it
        and every series the shipped alerting rules read is there."""
        promtool.check_metrics(text)
        missing = promtool.rule_series() - promtool.SCRAPE_SERIES - promtool.exported_families(text)
        self.assertEqual(missing, set(), "series the alerting rules read that /metrics lacks")

    def check_no_secret(self, text, config):
        secrets = [config["database"]["password"]]
        for account in config["cf_credentials"]:
            secrets += [account["api_token"], account["account_id"]]
        for secret in filter(None, secrets):
            self.assertNotIn(secret, text)

    def check_complete_cycle(self, history, e):
        self.assertEqual(len(history), 1, history)
        c = history[0]
        stats = e["stats"]
        asked = len([p for p in e["pages"].values() if p["summary"] != "Insufficient content."])
        self.assertEqual(c["outcome"], "complete")
        self.assertEqual({k: c[k] for k in ("active", "dead", "skipped", "media", "categories")}, stats)
        self.assertEqual(c["classified"], sum(stats["categories"].values()))
        self.assertEqual(c["providerFailures"], asked)
        self.assertEqual(c["linksDropped"], 0)
        self.assertEqual(c["zones"], len([z for z in e["zones"] if z != "auto_discovered"]))
        crawled_hosts = {url.split("/")[2].split(":")[0] for url in e["pages"]}
        self.assertGreaterEqual(c["hosts"], len(crawled_hosts))
        self.assertGreater(c["durationSeconds"], 0)
        self.assertLessEqual(c["started"], c["ended"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
