#!/usr/bin/python3
"""Search, directory and the /explore page of the whole daemon after one scan of the
simulated network. Expected results come from expected.json: a page matches when its
title, summary or text holds the words once case, accents and final sigma are folded.

    search_test.py DAEMON_BINARY BUILD_DIR

Screenshots of /explore go to BUILD_DIR/explore-search.png and explore-directory.png.
"""

import collections
import json
import os
import re
import sys
import time
import unicodedata
import unittest
import urllib.error
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "panel"))
from testnet import Daemon, Testnet, demo_config, free_port, fresh_database, query, test_cluster  # noqa: E402

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)
COMPLETE = "[✅ SYSTEM] Scan Cycle Complete!"
PAGERANK = "[🔄 SYSTEM] Updating PageRank scores..."


def fold(text):
    text = unicodedata.normalize("NFD", text or "")
    text = "".join(c for c in text if not unicodedata.combining(c))
    return text.lower().replace("ς", "σ")


def tokens(text):
    return re.findall(r"\w+", fold(text))


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = Testnet().__enter__()
        try:
            cls.db = fresh_database(test_cluster(), "zv_e2e_search")
            cls.daemon = Daemon(BINARY, cls.net, demo_config(cls.net, cls.db, free_port()))
            cls.daemon.wait_for_api()
            status, body = cls.daemon.api("POST", "/api/scan/force")
            assert status == 200, body
            assert cls.daemon.wait_for(COMPLETE, 180), cls.daemon.output()
            assert cls.daemon.wait_for(PAGERANK, 10), cls.daemon.output()
            # The score update and the search index follow the line; wait for both.
            deadline = time.monotonic() + 30
            while query(cls.db, "SELECT count(*) FROM web_health WHERE pagerank_score IS NULL "
                                "OR search_doc IS NULL")[0][0]:
                assert time.monotonic() < deadline, "scores and search words were not written"
                time.sleep(0.3)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.pages = cls.net.expected["pages"]

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "daemon", None):
            cls.daemon.stop()
        cls.net.__exit__(None, None, None)

    def get(self, path, **params):
        url = path + ("?" + urllib.parse.urlencode(params) if params else "")
        try:
            status, body = self.daemon.api("GET", url)
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read().decode()
        return status, body

    def search(self, **params):
        status, body = self.get("/api/search", **params)
        self.assertEqual(status, 200, (params, body))
        return json.loads(body)

    def matching(self, words=(), phrase=None, prefix=None):
        """URLs of the expected pages that hold every word (and the phrase, the prefix)."""
        found = set()
        for url, p in self.pages.items():
            fields = [tokens(p["title"]), tokens(p["summary"]), tokens(p["text"])]
            every = [t for f in fields for t in f]
            if not all(fold(w) in every for w in words):
                continue
            if prefix and not any(t.startswith(fold(prefix)) for t in every):
                continue
            if phrase:
                want = [t for t in tokens(phrase)]
                if not any(f[i:i + len(want)] == want for f in fields for i in range(len(f))):
                    continue
            found.add(url)
        return found

    def test_words_phrases_and_prefixes_find_what_the_network_holds(self):
        cases = [
            ("volunteers", self.matching(["volunteers"])),
            ("ΑΘΗΝΑΣ", self.matching(["αθηνας"])),          # Greek capitals without accents
            ("ΚΑΛΩΣ ΗΡΘΑΤΕ", self.matching(["καλως", "ηρθατε"])),
            ("FICHIERS", self.matching(["fichiers"])),
            ("ete", self.matching(["été"])),
            ("ИГРЫ", self.matching(["игры"])),
            ('"build links"', self.matching(phrase="build links")),
            ("κόμβ*", self.matching(prefix="κομβ")),
        ]
        for q, want in cases:
            with self.subTest(q=q):
                self.assertTrue(want, "the network should hold " + q)
                reply = self.search(q=q, size=100)
                self.assertEqual({r["url"] for r in reply["results"]}, want)
                self.assertEqual(reply["total"], len(want))
                for r in reply["results"]:
                    page = self.pages[r["url"]]
                    self.assertEqual((r["title"], r["summary"], r["category"]),
                                     (page["title"], page["summary"], page["category"]))
        phrase = self.search(q='"build links"')["results"][0]
        self.assertIn("\u0002build\u0003 \u0002links\u0003", phrase["snippet"])

    def test_results_come_in_score_order_and_facets_filter(self):
        reply = self.search(q="σελιδα", size=100)
        scores = [r["score"] for r in reply["results"]]
        self.assertEqual(scores, sorted(scores, reverse=True))
        facets = reply["categories"]
        self.assertGreaterEqual(len(facets), 2, facets)
        want = collections.Counter(self.pages[r["url"]]["category"] for r in reply["results"])
        self.assertEqual(facets, dict(want))
        for category, count in facets.items():
            with self.subTest(category=category):
                narrowed = self.search(q="σελιδα", category=category, size=100)
                self.assertEqual(narrowed["total"], count)
                self.assertEqual({self.pages[r["url"]]["category"] for r in narrowed["results"]}, {category})
                self.assertEqual(narrowed["categories"], facets)

    def test_host_filter(self):
        reply = self.search(q="Αθήνας", host="www.athens.ovra", size=100)
        want = {u for u in self.matching(["αθηνας"]) if urllib.parse.urlsplit(u).hostname == "www.athens.ovra"}
        self.assertTrue(want)
        self.assertEqual({r["url"] for r in reply["results"]}, want)
        self.assertEqual(self.search(q="Αθήνας", host="radio.athens.ovra")["total"],
                         len({u for u in self.matching(["αθηνας"]) if "radio.athens" in u}))

    def test_hostile_query_text_is_refused_or_finds_nothing(self):
        before = query(self.db, "SELECT count(*), md5(string_agg(url || coalesce(full_content, ''), ',' "
                                "ORDER BY url)) FROM web_health")
        cases = {"'; DROP TABLE web_health; --": 200, "a & | ! :* (": 400, "!!volunteers | x:*": 200,
                 "": 400, "the of and": 400, "x" * 257: 400, "\\'\"": 400}
        for q, status in cases.items():
            with self.subTest(q=q[:30]):
                got, body = self.get("/api/search", q=q)
                self.assertEqual(got, status, body)
                if got == 200:
                    self.assertEqual(json.loads(body)["total"], 0)
                else:
                    self.assertEqual(body.count("\n"), 1, body)
        for page in ["0", "-3", "x", "51", "1.5"]:
            with self.subTest(page=page):
                self.assertEqual(self.get("/api/search", q="volunteers", page=page)[0], 400)
        self.assertEqual(self.get("/api/search", q="volunteers", bogus="1")[0], 400)
        self.assertEqual(query(self.db, "SELECT count(*), md5(string_agg(url || coalesce(full_content, ''), ',' "
                                        "ORDER BY url)) FROM web_health"), before)

    def test_hosts_match_the_harvest(self):
        status, body = self.get("/api/hosts")
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        e = self.net.expected
        got = {(h["zone"], h["host"], h["recordType"], h["value"]) for h in reply["hosts"]}
        stored = {tuple(r) for r in query(self.db, "SELECT z.zone_name, d.hostname, d.record_type, d.value "
                                                   "FROM dns_records d JOIN zones z ON z.id = d.zone_id")}
        self.assertEqual(got, stored)
        harvested = {tuple(r) for r in e["dns_records"] if r[0] != "auto_discovered"}
        self.assertEqual({r for r in got if r[0] != "auto_discovered"}, harvested)
        by_host = collections.defaultdict(list)
        for url, p in self.pages.items():
            by_host[urllib.parse.urlsplit(url).hostname].append(p["category"])
        for h in reply["hosts"]:
            with self.subTest(host=h["host"]):
                categories = by_host.get(h["host"].rstrip("."), [])
                self.assertEqual(h["pages"], len(categories))
                self.assertEqual(h["up"], bool(categories))
                if categories:
                    counts = collections.Counter(categories)
                    top = max(counts.values())
                    self.assertEqual(h["category"], min(c for c in counts if counts[c] == top))
                else:
                    self.assertIsNone(h["category"])
        zones = {z["zone"]: z for z in reply["zones"]}
        self.assertEqual({z: d["server"] for z, d in zones.items()}, e["zones"])
        self.assertEqual(zones["ovra"]["delegations"], ["mesh.ovra"])
        self.assertEqual(zones["athens.ovra"]["delegations"], [])
        only = json.loads(self.get("/api/hosts", zone="patra.ovra.")[1])
        self.assertEqual([z["zone"] for z in only["zones"]], ["patra.ovra"])
        self.assertEqual({h["zone"] for h in only["hosts"]}, {"patra.ovra"})

    def test_explore_page_in_a_browser(self):
        from dashboard_test import Browser  # the panel's Chromium driver
        status, html = self.get("/explore")
        self.assertEqual(status, 200)
        # Nothing is fetched from outside: no external script or style sheet, no
        # address but loopback (the SVG namespace name is an identifier, not a fetch).
        self.assertNotRegex(html, r"<script[^>]+src=|<link[^>]+href=|https?://(?!127|www\.w3\.org/2000/svg\")")
        workdir = os.path.join(BUILD_DIR, "explore-test")
        os.makedirs(workdir, exist_ok=True)
        b = Browser(workdir)
        try:
            b.call("Page.navigate", {"url": f"http://127.0.0.1:{self.daemon.port}/explore"})
            self.assertTrue(b.wait_for("document.readyState === 'complete' && !!document.getElementById('q')"))
            b.js("document.getElementById('q').value = 'ΑΘΗΝΑΣ'; "
                 "document.getElementById('searchForm').requestSubmit()")
            want = self.matching(["αθηνας"])
            self.assertTrue(b.wait_for(f"document.querySelectorAll('#results article').length === {len(want)}"),
                            b.js("document.getElementById('searchStatus').textContent"))
            links = set(b.js("[...document.querySelectorAll('#results article h4 a')].map(a => a.getAttribute('href'))"))
            self.assertEqual(links, want)
            marks = b.js("[...document.querySelectorAll('#results mark')].map(m => m.textContent)")
            self.assertTrue(marks and all(fold(m) == "αθηνασ" for m in marks), marks)
            badges = b.js("[...document.querySelectorAll('#results .badge')].map(x => x.textContent)")
            self.assertEqual(sorted(badges), sorted(self.pages[u]["category"] for u in want))
            self.assertTrue(b.js("[...document.querySelectorAll('#results .score')].every(s => /score \\d/.test(s.textContent))"))
            b.screenshot(os.path.join(BUILD_DIR, "explore-search.png"))

            # A facet narrows the results; paging steps through a larger result.
            b.js("document.getElementById('q').value = 'σελιδα'; document.getElementById('searchForm').requestSubmit()")
            self.assertTrue(b.wait_for("document.querySelectorAll('#facets .facet').length >= 2"))
            category = b.js("document.querySelector('#facets .facet').dataset.category")
            b.click("#facets .facet")
            count = self.search(q="σελιδα", category=category)["total"]
            self.assertTrue(b.wait_for("[...document.querySelectorAll('#results .badge')].length === "
                                       f"{min(count, 20)} && [...document.querySelectorAll('#results .badge')]"
                                       f".every(x => x.textContent === {json.dumps(category)})"))
            total = self.search(q="σελιδα")["total"]
            b.click("#facets .facet")  # "All categories"
            if total > 20:
                self.assertTrue(b.wait_for("!document.getElementById('pager').classList.contains('hidden')"))
                b.click("#nextPage")
                self.assertTrue(b.wait_for("document.getElementById('pageInfo').textContent.startsWith('page 2')"))

            # Texts from the daemon are text: a query with markup is shown, never run.
            b.js("document.getElementById('q').value = '<img src=x onerror=alert(1)>'; "
                 "document.getElementById('searchForm').requestSubmit()")
            self.assertTrue(b.wait_for("document.getElementById('searchStatus').textContent.length > 0 && "
                                       "!document.getElementById('searchStatus').textContent.startsWith('Searching')"))
            self.assertEqual(b.js("document.querySelectorAll('img').length"), 0)
            self.assertEqual(b.dialogs, [])

            b.click("#tabs button[data-view=directory]")
            self.assertTrue(b.wait_for("document.querySelectorAll('#zones .zone').length > 0", 10))
            zones = b.js("[...document.querySelectorAll('#zones .zone h3')].map(h => h.textContent)")
            self.assertEqual(sorted(zones), sorted(self.net.expected["zones"]))
            rows = b.js("document.querySelectorAll('#zones tr').length - document.querySelectorAll('#zones .zone').length")
            self.assertEqual(rows, len(json.loads(self.get("/api/hosts")[1])["hosts"]))
            self.assertIn("mesh.ovra", b.js("document.querySelector('#zones .zone[data-zone=ovra] .servers').textContent"))
            b.screenshot(os.path.join(BUILD_DIR, "explore-directory.png"))
        finally:
            b.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
