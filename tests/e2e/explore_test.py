#!/usr/bin/python3
"""The /explore page and the dashboard of the whole daemon in headless Chromium, after
one scan of the simulated network. What the pages show is checked against what
/api/search, /api/hosts and /api/stats answer at the same time; the search itself is
checked in search_test.py.

    explore_test.py DAEMON_BINARY BUILD_DIR

Screenshots go to BUILD_DIR/explore-search.png, explore-facets.png,
explore-directory.png, explore-host.png, explore-desktop.png, explore-phone.png and dashboard-scanned.png.
With ZEVODAVU_SCREENSHOTS=DIR set, a search on a desktop and on a phone (390x844, in
the page's Greek where it has one) and the dashboard also go to DIR/explore.png,
DIR/explore-phone.png and DIR/dashboard.png (the pictures of the README, docs/images/).
"""

import base64
import json
import os
import re
import socket
import sys
import time
import unicodedata
import unittest
import urllib.error
import urllib.parse
import urllib.request

from zevodavu_test.browser import PHONES, Browser
from zevodavu_test.database import execute, query
from zevodavu_test.testnet import PAGERANK, scanned_network

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)
PAGE_SIZE = 20  # results per page on /explore

# What the page's parts are, for the browser.
RESULT_LINKS = "[...document.querySelectorAll('#results article h2 a')].map(a => a.getAttribute('href'))"
STATUS = "document.getElementById('searchStatus').textContent"


def fold(text):
    text = unicodedata.normalize("NFD", text or "")
    return "".join(c for c in text if not unicodedata.combining(c)).lower().replace("ς", "σ")


def reply(daemon, path, **params):
    """(status, body) of a GET, whatever its status."""
    url = path + ("?" + urllib.parse.urlencode(params) if params else "")
    try:
        return daemon.api("GET", url)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class ReplyingBrowser(Browser):
    """Chromium whose requests for /api/search are answered with `reply` (when set: a
    JSON value, or a status and a text) instead of reaching the daemon; the addresses
    asked for are kept in `asked`."""

    def __init__(self, workdir):
        super().__init__(workdir)
        self.reply = None
        self.asked = []
        self.call("Fetch.enable", {"patterns": [{"urlPattern": "*/api/search?*"}]})

    def _handle_event(self, message):
        if message.get("method") != "Fetch.requestPaused":
            return super()._handle_event(message)
        params = message["params"]
        self.asked.append(params["request"]["url"])
        if self.reply is None:
            self._send("Fetch.continueRequest", {"requestId": params["requestId"]})
        else:
            status, kind, body = ((self.reply[0], "text/plain", self.reply[1]) if isinstance(self.reply, tuple)
                                  else (200, "application/json", json.dumps(self.reply)))
            self._send("Fetch.fulfillRequest", {
                "requestId": params["requestId"], "responseCode": status,
                "responseHeaders": [{"name": "Content-Type", "value": kind + "; charset=utf-8"}],
                "body": base64.b64encode(body.encode()).decode()})


class Explore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net, cls.db, cls.daemon = scanned_network(BINARY, "zv_e2e_explore", waiting=cls.scores_and_index)

    @classmethod
    def scores_and_index(cls, daemon, db):
        """What is missing of the scores and the search index, which follow the cycle's end."""
        if query(db, "SELECT count(*) FROM web_health WHERE pagerank_score IS NULL")[0][0]:
            return "scores were not ready"
        status, body = reply(daemon, "/api/search", q="volunteers")
        if status != 200:
            return "the search index was not ready:\n" + body
        return None

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "daemon", None):
            cls.daemon.stop()
        cls.net.__exit__(None, None, None)

    @classmethod
    def reply(cls, path, **params):
        return reply(cls.daemon, path, **params)

    def search(self, **params):
        status, body = self.reply("/api/search", **dict({"size": PAGE_SIZE}, **params))
        self.assertEqual(status, 200, (params, body))
        return json.loads(body)

    def setUp(self):
        workdir = os.path.join(BUILD_DIR, "explore-test")
        os.makedirs(workdir, exist_ok=True)
        self.b = Browser(workdir)
        self.base = f"http://127.0.0.1:{self.daemon.port}"

    def tearDown(self):
        self.b.close()

    # The browser's side.

    def open(self, address):
        self.b.call("Page.navigate", {"url": self.base + address})
        self.assertTrue(self.b.wait_for("document.readyState === 'complete' && !!document.getElementById('q')"))

    def back(self):
        """The browser's Back button: the entry before the current one of the tab's history."""
        h = self.b.call("Page.getNavigationHistory")
        self.assertGreater(h["currentIndex"], 0, "nothing to go back to")
        self.b.call("Page.navigateToHistoryEntry", {"entryId": h["entries"][h["currentIndex"] - 1]["id"]})

    def address(self):
        """The page's address as (path, {name: value})."""
        path, search = self.b.js("[location.pathname, location.search]")
        return path, dict(urllib.parse.parse_qsl(search.lstrip("?")))

    def submit(self, q):
        self.b.js(f"document.getElementById('q').value = {json.dumps(q)}; "
                  "document.getElementById('searchForm').requestSubmit()")

    def wait_until(self, what, seconds=10):
        deadline = time.monotonic() + seconds
        while not what():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def assert_shows(self, **params):
        """The results on screen are the API's for `params`, in its order, and the status
        line says its total; the form shows the query."""
        want = self.search(**params)
        self.assertTrue(want["results"], f"the network should hold something for {params}")
        urls = [r["url"] for r in want["results"]]
        shown = self.wait_until(lambda: self.b.js(RESULT_LINKS) == urls
                                and not self.b.js(STATUS).startswith("Searching"))
        self.assertTrue(shown, (params, self.b.js(RESULT_LINKS), urls, self.b.js(STATUS)))
        total = f"{want['total']:,}"
        self.assertEqual(self.b.js(STATUS), ("about " if want.get("totalExact") is False else "")
                         + total + (" page" if want["total"] == 1 else " pages") + " found")
        self.assertEqual(self.b.js("document.getElementById('q').value"), params["q"])
        return want

    # The tests.

    def test_a_search_lives_in_the_address_and_back_returns_to_each_step(self):
        b = self.b
        # A shared address opens on its results.
        self.open("/explore?q=" + urllib.parse.quote("ΑΘΗΝΑΣ"))
        first = self.assert_shows(q="ΑΘΗΝΑΣ")
        # The words the snippets mark are marked on the page, and only those.
        marks = b.js("[...document.querySelectorAll('#results mark')].map(m => m.textContent)")
        want = [m for r in first["results"] for m in re.findall("\u0002(.*?)\u0003", r["snippet"], re.S)]
        self.assertTrue(want and all(fold(m).strip().startswith("αθην") for m in want), want)
        self.assertEqual(marks, want)
        self.assertNotIn("\u0002", b.js("document.getElementById('results').textContent"))
        badges = b.js("[...document.querySelectorAll('#results .badge:not(.down-host)')].map(x => x.textContent)")
        self.assertEqual(badges, [r["category"] for r in first["results"] if r["category"]])
        b.screenshot(os.path.join(BUILD_DIR, "explore-search.png"))

        # Each step the reader takes is an address of its own.
        self.submit("σελιδα")
        whole = self.assert_shows(q="σελιδα")
        self.assertEqual(self.address(), ("/explore", {"q": "σελιδα"}))
        categories = whole.get("facets", {}).get("category", whole["categories"])
        self.assertGreaterEqual(len(categories), 2, categories)
        shown = b.js("[...document.querySelectorAll('#facetBox .facet[data-facet=category]')]"
                     ".map(f => [f.dataset.value, f.querySelector('.count').textContent])")
        self.assertEqual(dict(shown), {k: str(v) for k, v in categories.items()})
        category = sorted(categories, key=lambda c: -categories[c])[0]
        b.click(f"#facetBox .facet[data-facet=category][data-value={json.dumps(category)}]")
        narrowed = self.assert_shows(q="σελιδα", category=category)
        self.assertEqual({r["category"] for r in narrowed["results"]}, {category})
        self.assertEqual(self.address()[1], {"q": "σελιδα", "category": category})
        b.click("#facetBox .facet[data-facet=category][data-value='']")  # "All categories"
        self.assert_shows(q="σελιδα")
        self.assertEqual(self.address()[1], {"q": "σελιδα"})
        self.assertGreater(whole["total"], PAGE_SIZE, "the network should hold more than a page of σελιδα")
        b.click("#nextPage")
        self.assert_shows(q="σελιδα", page=2)
        self.assertEqual(self.address()[1], {"q": "σελιδα", "page": "2"})
        self.assertTrue(b.js("document.getElementById('pageInfo').textContent.startsWith('page 2 of')"))

        # Back walks the same steps in reverse, each shown as it was, the form too.
        for params in [{"q": "σελιδα"}, {"q": "σελιδα", "category": category}, {"q": "σελιδα"}, {"q": "ΑΘΗΝΑΣ"}]:
            with self.subTest(back_to=params):
                self.back()
                self.assertTrue(self.wait_until(lambda: self.address()[1] == params), self.address())
                self.assert_shows(**params)
        # And a reload of an address shows the same as the way there did.
        b.call("Page.reload")
        self.assertTrue(b.wait_for("document.readyState === 'complete'"))
        self.assert_shows(q="ΑΘΗΝΑΣ")

        # Texts from the daemon are text: a query with markup is shown, never run.
        self.submit("<img src=x onerror=alert(1)>")
        self.assertTrue(self.wait_until(lambda: b.js(STATUS) and not b.js(STATUS).startswith("Searching")))
        self.assertEqual(self.address()[1], {"q": "<img src=x onerror=alert(1)>"})
        self.assertEqual(b.js("document.querySelectorAll('img').length"), 0)
        self.assertEqual(b.dialogs, [])

    def test_results_of_a_host_that_did_not_answer_carry_a_badge(self):
        # The last cycle found the host of the first result down.
        first = self.search(q="σελιδα", all=1)["results"]
        hosts = [urllib.parse.urlsplit(r["url"]).hostname for r in first]
        self.assertGreaterEqual(len(set(hosts)), 2, hosts)
        down = hosts[0]
        urls = [r[0] for r in execute(self.db, "UPDATE web_health SET is_up = false WHERE (url LIKE %s OR url = %s)"
                                               " AND is_up RETURNING url", f"http://{down}/%", f"http://{down}")]
        self.assertTrue(urls)
        self.addCleanup(execute, self.db, "UPDATE web_health SET is_up = true WHERE url = ANY(%s) RETURNING url",
                        urls)
        hosts_reply = json.loads(self.reply("/api/hosts")[1])["hosts"]
        self.assertIn(False, {h["up"] for h in hosts_reply if h["host"].rstrip(".") == down})

        self.open("/explore?" + urllib.parse.urlencode({"q": "σελιδα", "all": "1"}))
        shown = self.assert_shows(q="σελιδα", all=1)
        want = [urllib.parse.urlsplit(r["url"]).hostname == down for r in shown["results"]]
        self.assertIn(True, want, f"no result of {down} on the first page")
        self.assertIn(False, want)
        got = self.b.js("[...document.querySelectorAll('#results article')]"
                        ".map(a => !!a.querySelector('.badge.down-host'))")
        self.assertEqual(got, want)
        self.assertTrue(self.b.js("document.getElementById('all').checked"))

    def test_the_dashboard_shows_the_scan(self):
        b = self.b
        b.call("Page.navigate", {"url": self.base + "/"})
        self.assertTrue(b.wait_for("document.readyState === 'complete'"))
        stats = self.daemon.stats()
        self.assertFalse(stats["isScanning"])
        self.assertTrue(stats["active"] and stats["categories"], stats)
        # The six cards, the badge and the classifier's counts are those of /api/stats.
        cards = "['spiderQueue','aiQueue','active','dead','skipped','media']" \
                ".map(id => document.getElementById(id).textContent)"
        want = [str(stats[k]) for k in ("spiderQueue", "aiQueue", "active", "dead", "skipped", "media")]
        self.assertTrue(self.wait_until(lambda: b.js(cards) == want), (b.js(cards), want))
        self.assertEqual(b.js("document.getElementById('statusBadge').textContent"), "● IDLE")
        rows = b.js("[...document.querySelectorAll('#categories .category')]"
                    ".map(r => [...r.children].map(c => c.textContent))")
        self.assertEqual(rows, [[name, str(count)] for name, count in sorted(stats["categories"].items())])
        # The log view holds the daemon's last lines, the end of the cycle among them.
        logs = "[...document.querySelectorAll('#logView div')].map(d => d.textContent)"
        self.assertTrue(self.wait_until(
            lambda: b.js(logs) == json.loads(self.reply("/api/logs")[1])), b.js(logs)[-5:])
        self.assertTrue(any(line.endswith(PAGERANK) for line in b.js(logs)), b.js(logs)[-5:])
        self.assertTrue(b.js("(v => v.scrollHeight - v.scrollTop - v.clientHeight <= 10)"
                             "(document.getElementById('logView'))"), "the log view shows its last line")
        b.screenshot(os.path.join(BUILD_DIR, "dashboard-scanned.png"), publish="dashboard.png")

    def test_each_host_is_in_its_real_zone_and_once_in_the_directory(self):
        # The station was first met through a link; it is still found in its zone.
        found = self.search(q="ραδιόφωνο", zone="athens.ovra")
        self.assertIn("radio.athens.ovra", {r["host"] for r in found["results"]}, found)
        self.assertEqual({r["zone"] for r in found["results"]}, {"athens.ovra"})
        zones_of = {}
        for h in json.loads(self.reply("/api/hosts")[1])["hosts"]:
            zones_of.setdefault(h["host"].rstrip(".").lower(), []).append((h["zone"], h["value"]))
        for host, rows in zones_of.items():
            self.assertEqual(len({zone for zone, _ in rows}), 1, (host, rows))
            if len(rows) > 1:
                self.assertNotIn("Scraped", {value for _, value in rows}, (host, rows))
        self.assertEqual(zones_of["radio.athens.ovra"], [("athens.ovra", "127.0.2.11")])
        # One host's route: its records, the alias that points at it, its pages.
        portal = json.loads(self.reply("/api/host", name="www.ovra")[1])
        self.assertEqual(portal["zone"], "ovra")
        self.assertEqual([r["recordType"] for r in portal["records"]], ["A"])
        self.assertIn("wiki.ovra.", [a["host"] for a in portal["aliases"]])
        self.assertEqual(portal["answeredLastCycle"], True)
        self.assertGreater(portal["pages"], 1)
        radio = json.loads(self.reply("/api/host", name="radio.athens.ovra")[1])
        self.assertIn("www.ovra", [l["host"] for l in radio["linkedFrom"]])
        status, body = self.reply("/api/host", name="nowhere.ovra")
        self.assertEqual((status, json.loads(body)), (404, {"error": "no such host: nowhere.ovra"}))

    def test_the_directory_lists_each_host_once_and_leads_to_its_page(self):
        b = self.b
        self.open("/explore")
        b.click("#tabs button[data-view=directory]")
        self.assertTrue(b.wait_for("document.querySelectorAll('#zones .zone').length > 0", 10))
        self.assertEqual(self.address(), ("/explore", {"view": "directory"}))
        zones = b.js("[...document.querySelectorAll('#zones .zone h2')].map(h => h.textContent)")
        listed = json.loads(self.reply("/api/hosts")[1])["hosts"]
        # Each zone that holds a host; a pseudo-zone whose hosts all have zones of their
        # own is left out.
        self.assertEqual(sorted(zones), sorted({h["zone"] for h in listed}))
        self.assertLessEqual(set(zones), set(self.net.expected["zones"]))
        hosts = {h["host"].rstrip(".").lower() for h in listed}
        rows = b.js("[...document.querySelectorAll('#zones tr[data-host]')].map(r => r.dataset.host)")
        self.assertEqual(sorted(rows), sorted(hosts))  # each host once
        self.assertIn("mesh.ovra", b.js("document.querySelector('#zones .zone[data-zone=ovra] .servers').textContent"))
        links = b.js("[...document.querySelectorAll('#zones a.host-page')].map(a => [a.textContent, a.getAttribute('href')])")
        self.assertEqual(len(links), len(hosts))
        for text, href in links:
            self.assertEqual(href, "/explore?" + urllib.parse.urlencode({"host": text}))
        b.screenshot(os.path.join(BUILD_DIR, "explore-directory.png"))

        # The name filter and the zone live in the address, through a reload and Back.
        shown = "[...document.querySelectorAll('#zones tr[data-host]')].map(r => r.dataset.host).sort()"
        b.js("(f => { f.value = 'radio'; f.dispatchEvent(new Event('input')); })(document.getElementById('nameFilter'))")
        self.assertEqual(b.js(shown), sorted(h for h in hosts if "radio" in h))
        self.assertEqual(self.address()[1], {"view": "directory", "name": "radio"})
        b.js("(s => { s.value = 'athens.ovra'; s.dispatchEvent(new Event('change')); })(document.getElementById('zoneFilter'))")
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"view": "directory", "zone": "athens.ovra", "name": "radio"}),
                        self.address())
        self.assertTrue(self.wait_until(lambda: b.js(shown) == ["radio.athens.ovra"]), b.js(shown))
        b.call("Page.reload")
        self.assertTrue(b.wait_for("document.readyState === 'complete' && "
                                   "document.querySelectorAll('#zones tr[data-host]').length === 1"))
        self.assertEqual(b.js(shown), ["radio.athens.ovra"])
        self.assertEqual(b.js("[document.getElementById('zoneFilter').value, document.getElementById('nameFilter').value]"),
                         ["athens.ovra", "radio"])
        self.back()
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"view": "directory", "name": "radio"}))
        self.assertTrue(self.wait_until(lambda: b.js("document.getElementById('zoneFilter').value") == ""
                                        and b.js(shown) == sorted(h for h in hosts if "radio" in h)), b.js(shown))

        # A host's page: its zone, records and pages as the route gives them.
        host = "www.ovra"
        b.js("(f => { f.value = ''; f.dispatchEvent(new Event('input')); })(document.getElementById('nameFilter'))")
        b.click(f"#zones a.host-page[href='/explore?host={host}']")
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"host": host}), self.address())
        want = json.loads(self.reply("/api/host", name=host, size=50)[1])
        page_links = "[...document.querySelectorAll('#hostPages tr.host-page-row a')].map(a => a.getAttribute('href'))"
        self.assertTrue(self.wait_until(lambda: b.js(page_links) == [p["url"] for p in want["results"]]),
                        (b.js(page_links), want["results"]))
        self.assertTrue(b.js("!document.getElementById('view-host').classList.contains('hidden')"))
        self.assertEqual(b.js("document.getElementById('hostName').textContent"), host)
        self.assertIn("ovra", b.js("document.getElementById('hostFacts').textContent"))
        self.assertIn("wiki.ovra.", b.js("document.getElementById('hostRecords').textContent"))
        self.assertEqual(b.js("document.getElementById('hostPagesTitle').textContent"), f"Pages ({want['pages']})")
        b.screenshot(os.path.join(BUILD_DIR, "explore-host.png"))
        # An alias leads to its own page; Back returns to the host, then to the directory.
        b.click("#hostRecords a.host-page")
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"host": "wiki.ovra"}), self.address())
        self.assertTrue(b.wait_for("document.getElementById('hostName').textContent === 'wiki.ovra'"))
        self.back()
        self.assertTrue(b.wait_for(f"document.getElementById('hostName').textContent === '{host}'"))
        self.back()
        self.assertTrue(b.wait_for("!document.getElementById('view-directory').classList.contains('hidden')"))
        # An unknown host says so.
        self.open("/explore?host=nowhere.ovra")
        self.assertTrue(b.wait_for("document.getElementById('hostStatus').textContent.startsWith('No host of that name is known')"))

    def test_the_page_offers_the_networks_search_to_the_browser(self):
        status, html = self.reply("/explore")
        self.assertEqual(status, 200)
        # Nothing is fetched from outside: no external script or style sheet, no address
        # but loopback (the SVG namespace name is an identifier, not a fetch); the
        # links are the search description and the history's feeds of this daemon.
        self.assertNotRegex(html, r"<script[^>]+src=|<link[^>]+href=\"(?!/opensearch\.xml\"|/feeds/[a-z-]+\.atom\")|"
                                  r"https?://(?!127|www\.w3\.org/2000/svg\")")
        self.open("/explore")
        description = self.b.js(
            "(async () => { const link = document.querySelector('link[rel=search]');"
            " const r = await fetch(link.href);"
            " const xml = new DOMParser().parseFromString(await r.text(), 'application/xml');"
            " const url = xml.querySelector('Url[type=\"text/html\"]');"
            " return [link.type, r.headers.get('Content-Type'), xml.documentElement.namespaceURI,"
            " xml.querySelector('parsererror') === null, url && url.getAttribute('template')]; })()")
        self.assertEqual(description, [
            "application/opensearchdescription+xml", "application/opensearchdescription+xml; charset=utf-8",
            "http://a9.com/-/spec/opensearch/1.1/", True, self.base + "/explore?q={searchTerms}"])
        # The browser fills in the template with the words typed, encoded.
        self.b.call("Page.navigate", {"url": description[4].replace("{searchTerms}", urllib.parse.quote("ΑΘΗΝΑΣ"))})
        self.assertTrue(self.b.wait_for("document.readyState === 'complete'"))
        self.assert_shows(q="ΑΘΗΝΑΣ")

        # The address comes from the request's Host. A name the panel does not serve never
        # gets this far; a request without a Host gets no address.
        for host, status in [("127.0.0.1:8080", 200), ("[::1]:80", 200), ("localhost", 200),
                             ('x"/><a href="', 421), ("a b", 421)]:
            with self.subTest(host=host):
                request = urllib.request.Request(self.base + "/opensearch.xml", headers={"Host": host})
                try:
                    with urllib.request.urlopen(request, timeout=10) as r:
                        got, body = r.status, r.read().decode()
                except urllib.error.HTTPError as e:
                    got, body = e.code, e.read().decode()
                self.assertEqual(got, status, body)
                if status == 200:
                    self.assertIn(f'template="http://{host}/explore?q={{searchTerms}}"', body)
                else:
                    self.assertTrue(body.startswith("421 this panel does not serve that host name"), body)
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10) as c:
            c.sendall(b"GET /opensearch.xml HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
        head, _, body = reply.decode().partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.0 400") or head.startswith("HTTP/1.1 400"), head)
        self.assertEqual(body, "the Host header is not a host name\n")
        self.assertEqual(self.post_status("/opensearch.xml"), 405)

    def test_facets_of_zone_and_answer_and_a_correction_of_the_network(self):
        b = self.b
        self.open("/explore?q=node")
        whole = self.assert_shows(q="node")
        shown = b.js("[...document.querySelectorAll('#facetBox .facet')]"
                     ".map(f => [f.dataset.facet, f.dataset.value, f.querySelector('.count').textContent])")
        want = [[group, value, str(count)] for group in ("category", "zone", "up")
                for value, count in sorted(whole["facets"][group].items())]
        self.assertEqual(shown, want)
        self.assertGreaterEqual(len(whole["facets"]["zone"]), 2, whole["facets"])
        b.screenshot(os.path.join(BUILD_DIR, "explore-facets.png"))
        zone = sorted(whole["facets"]["zone"])[0]
        b.click(f"#facetBox .facet[data-facet=zone][data-value={json.dumps(zone)}]")
        narrowed = self.assert_shows(q="node", zone=zone)
        self.assertEqual({r["zone"] for r in narrowed["results"]}, {zone})
        self.assertEqual(self.address()[1], {"q": "node", "zone": zone})
        b.click("#facetBox .facet[data-facet=up][data-value=true]")
        self.assert_shows(q="node", zone=zone, up="true")
        self.assertEqual(b.js("document.querySelector('#facetBox .facet.active[data-facet=up] span').textContent"),
                         "answered")

        # A misspelt word offers the common one; following it searches that.
        self.submit("φορυμ")
        self.assertTrue(b.wait_for("!document.getElementById('didYouMean').classList.contains('hidden')"),
                        b.js(STATUS))
        correction = self.search(q="φορυμ")["didYouMean"]
        self.assertTrue(correction)
        self.assertEqual(b.js("document.getElementById('didYouMeanLink').textContent"), correction)
        b.click("#didYouMeanLink")
        self.assert_shows(q=correction)
        self.assertEqual(self.address()[1], {"q": correction})
        self.assertTrue(b.js("document.getElementById('didYouMean').classList.contains('hidden')"))
        self.back()
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"q": "φορυμ"}))
        self.assertTrue(b.wait_for("!document.getElementById('didYouMean').classList.contains('hidden')"))

    def test_index_progress_an_estimated_total_more_facets_and_a_correction(self):
        # The simulated network holds a few dozen pages, far from the matches a search
        # counts exactly, so the page gets a reply of a large network: real results, an
        # estimated total, facets over the best matches and a corrected query.
        self.b.close()
        self.b = ReplyingBrowser(os.path.join(BUILD_DIR, "explore-test"))
        b = self.b
        real = self.search(q="volunteers")
        self.assertTrue(real["results"])
        # While the index is being built the page shows how far it got, and asks again.
        b.reply = (503, "search index is being built (1200 of 52000 pages)\n")
        self.open("/explore?q=volunters")
        building = "The search is being prepared ({} of 52,000 pages read): the results will appear here by themselves."
        self.assertTrue(b.wait_for(f"{STATUS} === {json.dumps(building.format('1,200'))}"), b.js(STATUS))
        asked = len(b.asked)
        b.reply = (503, "search index is being built (30100 of 52000 pages)\n")
        self.assertTrue(b.wait_for(f"{STATUS} === {json.dumps(building.format('30,100'))}", 10), b.js(STATUS))
        self.assertGreater(len(b.asked), asked)
        b.reply = dict(real, query="volunters", total=123456, totalExact=False,
                       facets={"category": {"Core Services": 80000, "Personal Blog": 43456},
                               "zone": {"athens.ovra": 100000, "ovra": 23456},
                               "up": {"true": 120000, "false": 3456}},
                       facetsExact=False, didYouMean="volunteers")
        self.assertTrue(b.wait_for(f"{STATUS} === 'about 123,456 pages found'", 10), b.js(STATUS))
        self.assertEqual(b.js(RESULT_LINKS), [r["url"] for r in real["results"]])
        self.assertEqual(b.js("document.getElementById('pageInfo').textContent"), "page 1 of about 50")
        facets = b.js("[...document.querySelectorAll('#facetBox .facet')].map(f => [f.dataset.facet, f.dataset.value,"
                      " f.textContent])")
        self.assertEqual(facets, [["category", "Core Services", "Core Services80000"],
                                  ["category", "Personal Blog", "Personal Blog43456"],
                                  ["zone", "athens.ovra", "athens.ovra100000"], ["zone", "ovra", "ovra23456"],
                                  ["up", "false", "no answer3456"], ["up", "true", "answered120000"]])
        self.assertTrue(b.js("!document.getElementById('facetsNote').classList.contains('hidden')"))
        self.assertEqual(b.js("[document.getElementById('didYouMeanLink').textContent, "
                              "document.getElementById('didYouMeanLink').getAttribute('href'), "
                              "document.getElementById('didYouMean').classList.contains('hidden')]"),
                         ["volunteers", "/explore?q=volunteers", False])

        # Each facet is a filter of the request and of the address.
        def asked():
            b.js("0")  # reads the browser's events, the requests among them
            return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(b.asked[-1]).query))
        b.click("#facetBox .facet[data-facet=zone][data-value='athens.ovra']")
        self.assertTrue(self.wait_until(lambda: self.address()[1] == {"q": "volunters", "zone": "athens.ovra"}))
        self.assertTrue(self.wait_until(lambda: asked().get("zone") == "athens.ovra"), b.asked)
        b.click("#facetBox .facet[data-facet=up][data-value='false']")
        self.assertTrue(self.wait_until(
            lambda: self.address()[1] == {"q": "volunters", "zone": "athens.ovra", "up": "false"}))
        self.assertTrue(self.wait_until(lambda: asked() == {"q": "volunters", "zone": "athens.ovra", "up": "false",
                                                             "page": "1", "size": str(PAGE_SIZE)}), b.asked)
        self.assertTrue(b.wait_for("document.querySelector('#facetBox .facet.active[data-facet=up]')"
                                   "?.dataset.value === 'false'"))
        # The correction keeps the filters; a reply without one hides it.
        b.reply = real
        b.click("#didYouMeanLink")
        self.assertTrue(self.wait_until(
            lambda: self.address()[1] == {"q": "volunteers", "zone": "athens.ovra", "up": "false"}))
        self.assertTrue(b.wait_for(f"{STATUS} === '{real['total']:,} page{'' if real['total'] == 1 else 's'} found'"))
        self.assertTrue(b.js("document.getElementById('didYouMean').classList.contains('hidden')"))
        self.assertTrue(b.js("document.getElementById('facetsNote').classList.contains('hidden')"))
        self.back()
        self.assertTrue(self.wait_until(
            lambda: self.address()[1] == {"q": "volunters", "zone": "athens.ovra", "up": "false"}))
        self.assertEqual(b.js("document.getElementById('q').value"), "volunters")

    # On a phone and from the keyboard.

    # The views, as an address and what shows that the view is drawn.
    VIEWS = {
        "results": ("/explore?q=" + urllib.parse.quote("σελιδα"),
                    "document.querySelectorAll('#results article').length > 0 && "
                    "!document.getElementById('facetBox').classList.contains('hidden')"),
        "no results": ("/explore?q=" + urllib.parse.quote("qqzzxxvv"),
                       f"/ found$/.test({STATUS}) && !document.querySelector('#results article')"),
        "directory": ("/explore?view=directory", "document.querySelectorAll('#zones .zone tr').length > 1"),
        "history": ("/explore?view=history", "document.querySelectorAll('#cycleChart g.cycle').length > 0 && "
                    "document.querySelectorAll('#cycleTable tr').length > 1"),
        "what's new": ("/explore?view=new", "document.querySelectorAll('#whats-new [data-kind]').length === 4"),
        "host": ("/explore?host=www.ovra", "document.querySelectorAll('#hostPages tr').length > 1"),
    }

    def open_view(self, name):
        address, drawn = self.VIEWS[name]
        self.open(address)
        self.assertTrue(self.b.wait_for(drawn), (name, self.b.js(STATUS)))

    def open_filters(self):
        """Unfolds the facets where they fold (a phone)."""
        if self.b.js("document.getElementById('filtersToggle')?.offsetParent != null"):
            self.b.click("#filtersToggle")

    def chart_width(self):
        return self.b.js("Number(document.getElementById('cycleChart').getAttribute('viewBox').split(' ')[2])")

    def test_on_a_phone_no_view_scrolls_sideways_and_the_facets_fold(self):
        b = self.b
        self.assertEqual(self.search(q="qqzzxxvv")["total"], 0)
        for width, height in PHONES:
            b.viewport(width, height)
            for name in self.VIEWS:
                with self.subTest(size=(width, height), view=name):
                    self.open_view(name)
                    b.screenshot(os.path.join(BUILD_DIR, f"explore-{width}-{name.replace(' ', '-')}.png"))
                    self.assertEqual(b.sideways(), 0)
                    # Whatever is wider than the phone scrolls inside its own box.
                    wide = b.js("[...document.querySelectorAll('main *')].filter(e => e.offsetParent !== null"
                                " && e.getBoundingClientRect().right > innerWidth + 0.5"
                                " && !e.closest('.scroll')).map(e => e.tagName + '#' + e.id + '.' + e.className)")
                    self.assertEqual(wide, [])
            with self.subTest(size=(width, height), what="the facets fold behind a button"):
                self.open_view("results")
                toggle = "document.getElementById('filtersToggle')"
                self.assertEqual(b.js(f"[{toggle}.tagName, {toggle}.getAttribute('aria-controls'), "
                                      f"{toggle}.getAttribute('aria-expanded'), {toggle}.offsetParent !== null, "
                                      "document.getElementById('facetBox').offsetParent === null]"),
                                 ["BUTTON", "facetBox", "false", True, True])
                b.js(f"{toggle}.focus()")
                b.press("Enter")
                self.assertEqual(b.js(f"[{toggle}.getAttribute('aria-expanded'), "
                                      "document.getElementById('facetBox').offsetParent !== null]"), ["true", True])
                # The facets stand above the results, not beside them.
                self.assertTrue(b.js("document.getElementById('facetBox').getBoundingClientRect().bottom <= "
                                     "document.getElementById('results').getBoundingClientRect().top"))
                self.assertEqual(b.sideways(), 0)
                b.press("Enter")
                self.assertEqual(b.js(f"{toggle}.getAttribute('aria-expanded')"), "false")
            with self.subTest(size=(width, height), what="the chart is drawn for the width"):
                self.open_view("history")
                inner = b.js("(x => x.clientWidth - parseFloat(getComputedStyle(x).paddingLeft)"
                             " - parseFloat(getComputedStyle(x).paddingRight))(document.getElementById('chartBox'))")
                self.assertAlmostEqual(self.chart_width(), max(280, round(inner)), delta=1)
                texts = b.js("[...document.querySelectorAll('#cycleChart text')].map(t => t.getBBox())"
                             ".map(r => [r.x, r.x + r.width])")
                self.assertTrue(all(x >= 0 and right <= self.chart_width() + 1 for x, right in texts), texts)
        # A desktop window made narrow redraws the chart for its new width, and back.
        b.viewport(1280, 900)
        self.open_view("history")
        wide = self.chart_width()
        self.assertGreater(wide, 900)
        b.viewport(*PHONES[0])
        self.assertTrue(b.wait_for(f"Number(document.getElementById('cycleChart').getAttribute('viewBox')"
                                   f".split(' ')[2]) < {PHONES[0][0]}", 5), self.chart_width())
        b.viewport(1280, 900)
        self.assertTrue(b.wait_for(f"Math.abs(Number(document.getElementById('cycleChart').getAttribute('viewBox')"
                                   f".split(' ')[2]) - {wide}) <= 4", 5), (self.chart_width(), wide))

    def test_the_keyboard_reaches_and_keeps_every_control(self):
        b = self.b
        self.open("/explore")
        self.assertTrue(b.wait_for("document.activeElement === document.getElementById('q')", 5), b.focused())
        # Typing and Enter search.
        b.call("Input.insertText", {"text": "σελιδα"})
        b.press("Enter")
        whole = self.assert_shows(q="σελιδα")
        self.assertEqual(b.focused(), "q")

        # The skip link is the first stop and leads past the form and the facets to the results.
        self.assertEqual(b.js("document.querySelector('body *:is(a[href], button, input, select)').id"), "skipLink")
        b.js("document.getElementById('skipLink').focus()")
        b.press("Enter")
        self.assertEqual(b.focused(), "results")
        b.press("Tab")
        self.assertEqual(b.js("document.activeElement.getAttribute('href')"), whole["results"][0]["url"])

        # Enter on a facet filters and leaves the focus on that facet once the results are
        # drawn again; the "All categories" facet hands it to the first of its group.
        category = sorted(whole["facets"]["category"], key=lambda c: -whole["facets"]["category"][c])[0]
        facet = f"#facetBox .facet[data-facet=category][data-value={json.dumps(category)}]"
        b.js(f"document.querySelector({json.dumps(facet)}).focus()")
        b.press("Enter")
        self.assert_shows(q="σελιδα", category=category)
        self.assertTrue(b.wait_for(f"document.activeElement === document.querySelector({json.dumps(facet)})"
                                   " && document.activeElement.classList.contains('active')", 5), b.focused())
        b.js("document.querySelector('#facetBox .facet[data-facet=category][data-value=\"\"]').focus()")
        b.press(" ")
        self.assert_shows(q="σελιδα")
        self.assertTrue(b.wait_for("document.activeElement.dataset.facet === 'category'", 5), b.focused())
        # A page button keeps the focus; the last page's Next hands it to Previous.
        self.assertGreater(whole["total"], PAGE_SIZE)
        b.js("document.getElementById('nextPage').focus()")
        pages = min(50, -(-whole["total"] // PAGE_SIZE))
        for page in range(2, pages + 1):
            b.press("Enter")
            self.assert_shows(q="σελιδα", page=page)
            self.assertEqual(b.focused(), "nextPage" if page < pages else "prevPage")

        # The tabs: one stop, arrows round the list, Home and End, each shown at once.
        b.js("document.getElementById('tab-search').focus()")
        for key, view in [("ArrowRight", "directory"), ("ArrowRight", "history"), ("ArrowRight", "new"),
                          ("ArrowRight", "search"), ("ArrowLeft", "new"), ("Home", "search"), ("End", "new")]:
            with self.subTest(key=key):
                b.press(key)
                self.assertEqual(b.focused(), "tab-" + view)
                self.assertEqual(b.js("[...document.querySelectorAll('#tabs [role=tab]')].map(t => "
                                      "[t.id, t.getAttribute('aria-selected'), t.tabIndex])"),
                                 [["tab-" + v, str(v == view).lower(), 0 if v == view else -1]
                                  for v in ("search", "directory", "history", "new")])
                self.assertTrue(b.js(f"document.getElementById('view-{view}').getAttribute('aria-labelledby')"
                                     f" === 'tab-{view}' && !document.getElementById('view-{view}')"
                                     ".classList.contains('hidden')"))
                self.assertEqual(self.address()[1].get("view", "search"), view)

    def test_tab_reaches_every_control_of_each_view(self):
        b = self.b
        for width, height in [(1280, 900)] + PHONES[:1]:
            b.viewport(width, height)
            for name in ("results", "directory", "history", "what's new", "host"):
                with self.subTest(size=(width, height), view=name):
                    self.open_view(name)
                    self.open_filters()
                    controls = b.js("[...document.querySelectorAll('a[href], button, input, select, [tabindex]')]"
                                    ".filter(e => e.offsetParent !== null && !e.disabled && e.tabIndex >= 0)"
                                    ".map(e => e.outerHTML.slice(0, 80))")
                    b.js("document.getElementById('skipLink').focus()")
                    reached = []
                    for _ in range(len(controls) + 5):
                        reached.append(b.js("document.activeElement.outerHTML.slice(0, 80)"))
                        b.press("Tab")
                    self.assertEqual([c for c in controls if c not in reached], [])

    def test_axe_core_finds_nothing_on_the_four_views(self):
        b = self.b
        for width, height in [(1280, 900)] + PHONES:
            b.viewport(width, height)
            for name in self.VIEWS:
                with self.subTest(size=(width, height), view=name):
                    self.open_view(name)
                    self.open_filters()
                    self.assertEqual(b.axe(), [])

    def test_screenshots_of_a_search_on_a_desktop_and_a_phone(self):
        # In Greek where the page speaks it: the language goes in the address.
        b = self.b
        address = "/explore?" + urllib.parse.urlencode({"q": "node", "lang": "el"})
        for (width, height), picture in [((1280, 900), "explore.png"), (PHONES[0], "explore-phone.png")]:
            with self.subTest(size=(width, height)):
                b.viewport(width, height)
                self.open(address)
                self.assertTrue(b.wait_for("document.querySelectorAll('#results article').length > 0"))
                b.js("document.activeElement.blur()")  # no focus ring in the picture
                b.screenshot(os.path.join(BUILD_DIR, "explore-" + ("desktop" if width > 800 else "phone") + ".png"),
                             publish=picture)
                self.assertEqual(b.sideways(), 0)

    def post_status(self, path):
        try:
            with urllib.request.urlopen(urllib.request.Request(self.base + path, data=b"", method="POST"),
                                        timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code


if __name__ == "__main__":
    unittest.main(verbosity=2)
