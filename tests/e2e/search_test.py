#!/usr/bin/python3
"""Search and directory of the whole daemon after one scan of the simulated network
(explore_test.py drives the /explore page that shows them). Expected results come from
expected.json: a page matches when its title, summary or text holds the words once
case, accents and final sigma are folded.

    search_test.py DAEMON_BINARY BUILD_DIR
"""

import collections
import json
import re
import sys
import unicodedata
import unittest
import urllib.error
import urllib.parse

from zevodavu_test.database import query
from zevodavu_test.testnet import scanned_network

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)


def fold(text):
    text = unicodedata.normalize("NFD", text or "")
    text = "".join(c for c in text if not unicodedata.combining(c))
    return text.lower().replace("ς", "σ")


def tokens(text):
    return re.findall(r"\w+", fold(text))


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net, cls.db, cls.daemon = scanned_network(BINARY, "zv_e2e_search")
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

    @staticmethod
    def urls_of(reply):
        """Every URL a reply's results show: each result's own and those it is also at."""
        return {u for r in reply["results"] for u in [r["url"]] + r["also"]}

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

    def test_judged_queries_put_the_right_page_first(self):
        athens_forum = "http://www.athens.ovra/"
        forum_category = self.pages[athens_forum]["category"]
        cases = [
            # (parameters, the page that must come first, didYouMean)
            ({"q": "volunteers"}, "http://www.ovra/about.html", None),          # an English word
            ({"q": "ΑΘΗΝΑ"}, athens_forum, None),                                # capitals, no accents, inflected
            ({"q": "γειτονιάς"}, "http://radio.athens.ovra/", None),             # final sigma
            ({"q": "ΓΕΙΤΟΝΙΑΣ"}, "http://radio.athens.ovra/", None),
            ({"q": '"build links"'}, "http://www.ovra/about.html", None),       # a phrase
            ({"q": '"for the help desk"'}, "http://voip.mesh.ovra/", None),     # common words
            ({"q": "sensor*"}, "http://node1.mesh.ovra/", None),                # a prefix, title first
            ({"q": "φορυμ"}, None, "φορουμ"),                                   # a misspelling
            ({"q": "Αθήνας", "category": forum_category}, athens_forum, None),  # category filter
            ({"q": "node", "zone": "patra.ovra"}, "http://patra.ovra/", None),  # zone filter
            ({"q": "node", "zone": "mesh.ovra."}, "http://voip.mesh.ovra/", None),
            ({"q": "node", "up": "1"}, None, None),                              # up filter (below)
            ({"q": "'; DROP TABLE web_health; --"}, None, ...),                 # hostile text: words
            ({"q": "volunteers) OR (1=1"}, None, ...),  # four words, all of them needed
        ]
        for params, first, did_you_mean in cases:
            with self.subTest(**params):
                reply = self.search(**params)
                if did_you_mean is not ...:
                    self.assertEqual(reply["didYouMean"], did_you_mean)
                if first:
                    self.assertEqual(reply["results"][0]["url"].rstrip("/"), first.rstrip("/"),
                                     reply["results"])
                elif did_you_mean:
                    self.assertEqual(reply["total"], 0)
                if "category" in params:
                    self.assertEqual({r["category"] for r in reply["results"]}, {params["category"]})
                if "zone" in params:
                    self.assertEqual({r["zone"] for r in reply["results"]}, {params["zone"].rstrip(".")})
        # Every stored page answered in this cycle: up=0 finds none, up=1 all of them.
        everything = self.search(q="node", size=100)
        self.assertTrue(everything["results"])
        self.assertEqual(self.search(q="node", up="1", size=100)["results"], everything["results"])
        self.assertEqual(self.search(q="node", up="0")["total"], 0)
        self.assertEqual(everything["facets"]["up"], {"true": everything["total"]})
        self.assertTrue(everything["totalExact"] and everything["facetsExact"])
        self.assertEqual(self.search(q="'; DROP TABLE web_health; --")["total"], 0)

    def test_hosts_services_and_categories_are_found_by_name(self):
        """Judged queries of what a member looks for: each has one right answer, which
        must come first."""
        radio, forum, sensors = "http://radio.athens.ovra/", "http://www.athens.ovra/", "http://node1.mesh.ovra/"
        cases = [
            # (parameters, the page that must come first)
            ({"q": "athens"}, forum),                                  # a host label
            ({"q": "node1"}, sensors),                                 # a host label, no correction
            ({"q": "wiki"}, "http://wiki.ovra/"),                      # the label of an alias
            ({"q": "www.athens.ovra"}, forum),                         # a full host name
            ({"q": "radio"}, radio),                                   # a service word only in a host name
            ({"q": "iot"}, sensors),                                   # a category name
            ({"q": "ραδιόφωνο", "zone": "athens.ovra"}, radio),        # a Greek word with a zone filter
            ({"q": "Ραδιόφωνο"}, radio),                               # a Greek word with accents
            ({"q": "ραδιοφωνο"}, radio),                               # and without
        ]
        for params, first in cases:
            with self.subTest(**params):
                reply = self.search(**params, size=10)
                self.assertTrue(reply["results"], reply)
                # The right page first, under whichever of its URLs it is shown (an
                # alias's page is shown at the host the alias names).
                top = reply["results"][0]
                self.assertIn(first.rstrip("/"), {u.rstrip("/") for u in [top["url"], *top.get("also", [])]},
                              reply["results"])
                self.assertIsNone(reply["didYouMean"])
                if "zone" in params:
                    self.assertEqual({r["zone"] for r in reply["results"]}, {params["zone"]})
                self.assert_no_page_twice_in_the_top_10(reply)

    def assert_no_page_twice_in_the_top_10(self, reply):
        """No two of the first 10 results are one page: the same URL but for the path's
        "/", or the same title and text (an alias's copy, a redirect's target stored
        twice)."""
        seen = {}
        for r in reply["results"][:10]:
            page = self.pages.get(r["url"], {})
            for key in (("url", r["url"].rstrip("/")), ("content", page.get("title"), page.get("text"))):
                self.assertNotIn(key, seen, (r["url"], seen.get(key)))
                seen[key] = r["url"]

    def test_greeklish_finds_the_greek_page_first(self):
        # Latin letters for Greek words, as ELOT 743 and people write them; with other
        # words, and with a zone filter.
        cases = [
            ({"q": "athina"}, "http://www.athens.ovra/"),
            ({"q": "radiofono"}, "http://radio.athens.ovra/"),
            ({"q": "radiofwno geitonias", "zone": "athens.ovra"}, "http://radio.athens.ovra/"),
        ]
        for params, first in cases:
            with self.subTest(**params):
                reply = self.search(**params)
                self.assertTrue(reply["results"], reply)
                top = reply["results"][0]
                self.assertIn(first.rstrip("/"), {u.rstrip("/") for u in [top["url"], *top.get("also", [])]},
                              reply["results"])
                self.assertIsNone(reply["didYouMean"])
                self.assert_no_page_twice_in_the_top_10(reply)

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
                got = self.urls_of(reply)
                # Every page holding the words, and those holding another inflection of
                # them (which share all but the words' last letters).
                self.assertLessEqual(want, got)
                stems = [fold(w)[:max(3, len(fold(w)) - 3)] for w in tokens(q)]
                for url in got - want:
                    p = self.pages[url]
                    every = tokens(p["title"]) + tokens(p["summary"]) + tokens(p["text"])
                    self.assertTrue(all(any(t.startswith(s) for t in every) for s in stems), url)
                self.assertEqual(reply["total"], len(reply["results"]))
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
        # A page counts once under each category its URLs were given.
        want = collections.Counter(c for r in reply["results"]
                                   for c in {self.pages[u]["category"] for u in [r["url"]] + r["also"]})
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
        self.assertEqual(self.urls_of(reply), want)
        self.assertEqual({urllib.parse.urlsplit(r["url"]).hostname for r in reply["results"]},
                         {"www.athens.ovra"})
        radio = self.search(q="Αθήνας", host="radio.athens.ovra", size=100)
        self.assertEqual(self.urls_of(radio),
                         {u for u in self.matching(["αθηνας"]) if "radio.athens" in u})

    def test_each_page_is_one_result(self):
        # The forum is stored as http://www.athens.ovra and .../, the portal also under
        # its CNAME alias wiki.ovra: each is one result, shown once, at its other URLs.
        reply = self.search(q="φόρουμ Αθήνα", size=100)
        shown = [(self.pages[r["url"]]["title"], self.pages[r["url"]]["text"])
                 for r in reply["results"]]
        self.assertEqual(len(shown), len(set(shown)), reply["results"])
        every = [u for r in reply["results"] for u in [r["url"]] + r["also"]]
        self.assertEqual(len(every), len(set(every)), every)
        for r in reply["results"]:
            for url in r["also"]:
                self.assertEqual((self.pages[url]["title"], self.pages[url]["text"]),
                                 (self.pages[r["url"]]["title"], self.pages[r["url"]]["text"]))
        self.assertLessEqual({"http://www.athens.ovra", "http://www.athens.ovra/", "http://www.ovra",
                              "http://www.ovra/", "http://wiki.ovra", "http://wiki.ovra/"}
                             & set(self.pages), set(every))
        portal = next(r for r in reply["results"] if "wiki.ovra" in " ".join(r["also"]))
        self.assertEqual(urllib.parse.urlsplit(portal["url"]).hostname, "www.ovra")
        self.assertEqual(reply["total"], len(reply["results"]))
        self.assertTrue(reply["totalExact"])
        want = collections.Counter(c for r in reply["results"]
                                   for c in {self.pages[u]["category"] for u in [r["url"]] + r["also"]})
        self.assertEqual(reply["facets"]["category"], dict(want))

    def test_hostile_query_text_is_refused_or_finds_nothing(self):
        before = query(self.db, "SELECT count(*), md5(string_agg(url || coalesce(full_content, ''), ',' "
                                "ORDER BY url)) FROM web_health")
        cases = {"'; DROP TABLE web_health; --": 200, "&| ! :* (": 400, "!!volunteers | x:*": 200,
                 "": 400, "x" * 257: 400, "\\'\"": 400}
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
        pseudo = ("auto_discovered", "custom_submissions")
        zones = sorted({r[0] for r in stored if r[0] not in pseudo}, key=len, reverse=True)

        def name(host):
            return host.rstrip(".").lower()

        def real_zone(record):
            host = name(record[1])
            return next((z for z in zones if host == z or host.endswith("." + z)), record[0])

        # Each host once, in the longest zone its name ends in; the crawl's record only
        # for a host DNS gave none.
        from_dns = {name(r[1]) for r in stored if r[0] not in pseudo}
        listed = {(real_zone(r),) + r[1:] for r in stored if r[0] not in pseudo or name(r[1]) not in from_dns}
        self.assertEqual(got, listed)
        harvested = {(real_zone(r),) + tuple(r[1:]) for r in e["dns_records"] if r[0] not in pseudo}
        self.assertEqual({r for r in got if name(r[1]) in from_dns}, harvested)
        self.assertTrue(any(r[0] == "auto_discovered" and name(r[1]) in from_dns for r in stored),
                        "the network should have hosts found both by DNS and through a link")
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
