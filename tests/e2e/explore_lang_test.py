#!/usr/bin/python3
"""/explore in Greek and in English: the language the daemon picks from Accept-Language
(and the address's lang=), then the page in headless Chromium in each language: its
labels, times in the browser's time zone, the document title, a member's error text,
and the switch kept in the address across a search, a tab, a reload and Back.

    explore_lang_test.py DAEMON_BINARY BUILD_DIR

The daemon runs alone (no scan) on a fresh database holding two scan cycles.
"""

import base64
import datetime
import json
import os
import re
import sys
import unittest
import urllib.parse

from zevodavu_test.browser import Browser
from zevodavu_test.database import execute, test_cluster
from zevodavu_test.panel import PanelDaemon

BINARY = sys.argv.pop(1)
BUILD_DIR = sys.argv.pop(1)
DBNAME = "zv_e2e_explore_lang"
STATUS = "document.getElementById('searchStatus').textContent"
# A cycle that started 2027-01-03 21:44 UTC: 23:44 in Athens.
STARTED = "2027-01-03 21:44:00+00"


def html_tag(page):
    found = re.search(r"<html[^>]*>", page.decode())
    return found and found[0]


class RecentResultBrowser(Browser):
    """Chromium whose searches for `recent` are answered with one result crawled two
    hours ago and a score with many decimals; every other request reaches the daemon."""

    def __init__(self, workdir):
        super().__init__(workdir)
        self.call("Fetch.enable", {"patterns": [{"urlPattern": "*/api/search?q=recent*"}]})

    def _handle_event(self, message):
        if message.get("method") != "Fetch.requestPaused":
            return super()._handle_event(message)
        crawled = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=2, minutes=1)
        body = json.dumps({"query": "recent", "total": 1, "totalExact": True, "categories": {},
                           "facets": {"category": {}, "zone": {}, "up": {}}, "results": [{
                               "url": "http://www.athens.ovra/", "title": "Αθήνα", "snippet": "\u0002recent\u0003",
                               "summary": "", "category": "Community", "zone": "athens.ovra",
                               "score": 0.123456, "lastCrawled": crawled.strftime("%Y-%m-%dT%H:%M:%SZ")}]})
        self._send("Fetch.fulfillRequest", {
            "requestId": message["params"]["requestId"], "responseCode": 200,
            "responseHeaders": [{"name": "Content-Type", "value": "application/json; charset=utf-8"}],
            "body": base64.b64encode(body.encode()).decode()})


class ExploreLanguages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = PanelDaemon(BINARY, DBNAME)
        cls.daemon.wait_for_api()
        db = dict(test_cluster(), dbname=DBNAME)
        for started, outcome in ((STARTED, "complete"), ("2027-01-02 08:05:00+00", "aborted")):
            execute(db, "INSERT INTO scan_cycles (started, ended, outcome, duration_seconds, active, dead, skipped,"
                        " media, links_dropped, classified, provider_failures, zones, hosts)"
                        " VALUES (%s::timestamptz, %s::timestamptz + interval '95 seconds', %s, 95.2,"
                        " 1200, 3, 4, 5, 0, 1200, 0, 3, 40) RETURNING id", started, started, outcome)
        # The search index of the empty database is built at start.
        cls.daemon.wait_until_answered(lambda: cls.ok(cls.daemon.request("GET", "/api/search?q=x")), 30)

    @staticmethod
    def ok(reply):
        if reply[0] != 200:
            raise OSError(reply[2].decode())
        return reply

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()

    def test_accept_language_sets_the_page_language(self):
        cases = [
            ("el-GR,el;q=0.9,en;q=0.8", "el"),
            ("en-US", "en"),
            ("fr", "en"),
            ("en;q=0.1, el;q=0.5", "el"),
            (None, "en"),
            ("fr-CH, fr;q=0.9, el;q=0.3", "el"),  # the only one of ours named
            ("en, el", "en"), ("el, en", "el"),  # a tie goes to the first
            ("EL-gr", "el"),
            ("el;q=0", "en"),  # refused
            ("*", "en"), ("en;q=0.2, *;q=0.5", "el"), ("en;q=0.2, *;q=0.9, el;q=0.1", "en"),
            # Malformed: what cannot be read is passed over, the rest still counts.
            ("el;q=2", "en"), ("el;q=0.5x", "en"), ("el;q", "en"), ("ελ".encode(), "en"), (";;;,,", "en"),
            ("el-, en;q=0.1", "en"), ("123, el;q=0.4", "el"), ("el ; q=0.4 , en;q=0.3", "el"),
        ]
        for header, want in cases:
            with self.subTest(accept_language=header):
                status, headers, body = self.daemon.request(
                    "GET", "/explore", headers={"Accept-Language": header} if header else {})
                self.assertEqual(status, 200)
                self.assertEqual(html_tag(body), f'<html lang="{want}" data-default-lang="{want}">')
                self.assertEqual(headers.get_all("Vary"), ["Accept-Language"])
        # The address's lang= wins over the header; anything else there is ignored.
        for path, header, shown, default in [("/explore?lang=el", "en-US", "el", "en"),
                                             ("/explore?q=x&lang=en", "el", "en", "el"),
                                             ("/explore?lang=fr", "el", "el", "el")]:
            with self.subTest(path=path, accept_language=header):
                status, headers, body = self.daemon.request("GET", path, headers={"Accept-Language": header})
                self.assertEqual(status, 200)
                self.assertEqual(html_tag(body), f'<html lang="{shown}" data-default-lang="{default}">')
        # The JSON routes keep their own texts, whatever the language.
        status, _, body = self.daemon.request("GET", "/api/search?q=%21%21", headers={"Accept-Language": "el"})
        self.assertEqual((status, body), (400, b"q has no words to search for (only signs, or words over 64 bytes)\n"))

    # The browser's side.

    def browser(self, accept_language):
        workdir = os.path.join(BUILD_DIR, "explore-lang-test")
        os.makedirs(workdir, exist_ok=True)
        b = RecentResultBrowser(workdir)
        self.addCleanup(b.close)
        b.call("Network.enable")
        b.call("Network.setExtraHTTPHeaders", {"headers": {"Accept-Language": accept_language}})
        b.call("Emulation.setTimezoneOverride", {"timezoneId": "Europe/Athens"})
        return b

    def open(self, b, address):
        b.call("Page.navigate", {"url": f"http://127.0.0.1:{self.daemon.port}{address}"})
        self.assertTrue(b.wait_for("document.readyState === 'complete' && !!document.getElementById('q')"))

    def wait_status(self, b, want):
        self.assertTrue(b.wait_for(f"{STATUS} === {json.dumps(want)}"), b.js(STATUS))

    def address(self, b):
        search = b.js("location.search")
        return dict(urllib.parse.parse_qsl(search.lstrip("?")))

    def submit(self, b, q):
        b.js(f"document.getElementById('q').value = {json.dumps(q)}; "
             "document.getElementById('searchForm').requestSubmit()")

    def labels(self, b):
        return b.js("""[document.documentElement.lang,
            ...[...document.querySelectorAll('#tabs button')].map(x => x.textContent),
            document.querySelector('#searchForm button[type=submit]').textContent,
            document.getElementById('q').placeholder,
            document.querySelector('#facetBox .group[data-facet=category] h2').textContent,
            document.getElementById('langSwitch').textContent]""")

    LANGUAGES = {
        "el": {
            "header": "el-GR,el;q=0.9,en;q=0.8",
            "labels": ["el", "Αναζήτηση", "Κατάλογος", "Ιστορικό", "Τι νέο υπάρχει", "Αναζήτηση", 'Λέξεις, "μια φράση" ή αρχή λέξης*',
                       "Κατηγορίες", "English"],
            "query": "Αθήνα", "title": "Αθήνα — αναζήτηση", "none": "Δεν βρέθηκε καμία σελίδα",
            "signs": "Γράψτε μια λέξη για αναζήτηση.",
            "one": "Βρέθηκε 1 σελίδα", "crawled": "ανακτήθηκε πριν από 2 ώρες", "score": "συνάφεια 0,12",
            "history": "Ιστορικό — Lumivex Explore", "cycles": "Οι τελευταίοι 2 κύκλοι",
            "started": "3 Ιαν 2027, 23:44", "outcome": "ολοκληρώθηκε", "duration": "1 λεπ. 35 δευτ.",
        },
        "en": {
            "header": "en-US,en;q=0.9",
            "labels": ["en", "Search", "Directory", "History", "What's new", "Search", 'Words, "a phrase" or a prefix*',
                       "Categories", "Ελληνικά"],
            "query": "Athens", "title": "Athens — search", "none": "No pages found",
            "signs": "Type a word to search for.",
            "one": "1 page found", "crawled": "crawled 2 hours ago", "score": "score 0.12",
            "history": "History — Lumivex Explore", "cycles": "The last 2 cycles",
            "started": "3 Jan 2027, 23:44", "outcome": "complete", "duration": "1 min 35 s",
        },
    }

    def test_the_page_in_each_language(self):
        for lang, want in self.LANGUAGES.items():
            with self.subTest(lang=lang):
                b = self.browser(want["header"])
                self.open(b, "/explore?q=" + urllib.parse.quote(want["query"]))
                self.wait_status(b, want["none"])
                self.assertEqual(self.labels(b), want["labels"])
                self.assertEqual(b.js("document.title"), want["title"])
                # A query of signs only: the member is told what to do, not the route's text.
                self.submit(b, "!!! ;;")
                self.wait_status(b, want["signs"])
                self.assertTrue(b.js("document.getElementById('searchStatus').classList.contains('error')"))
                self.assertEqual(b.js("document.title"), "!!! ;; — " + want["title"].split(" — ")[1])
                # A result: its time as a person reads it, the exact one kept; its score rounded.
                self.submit(b, "recent")
                self.wait_status(b, want["one"])
                shown = b.js("""(t => [t.textContent, t.getAttribute('datetime'), t.title])(
                    document.querySelector('#results .crawled time'))""")
                self.assertEqual(shown[0], want["crawled"])
                self.assertRegex(shown[1], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertTrue(shown[2].endswith(":" + shown[1][14:16]), shown)
                self.assertEqual(b.js("document.querySelector('#results .score').textContent"), want["score"])
                b.screenshot(os.path.join(BUILD_DIR, f"explore-search-{lang}.png"))
                # The history: times in the browser's time zone, the stamp in datetime.
                b.click("#tabs button[data-view=history]")
                self.assertTrue(b.wait_for(f"document.getElementById('cyclesStatus').textContent === "
                                           f"{json.dumps(want['cycles'])}"),
                                b.js("document.getElementById('cyclesStatus').textContent"))
                self.assertEqual(b.js("document.title"), want["history"])
                cycles = json.loads(self.daemon.request("GET", "/api/cycles")[2])
                row = b.js("[...[...document.querySelectorAll('#cycleTable tr')][1].cells].map(c => c.textContent)")
                self.assertEqual(row[0], want["started"])
                self.assertEqual(row[2:4], [want["outcome"], want["duration"]])
                self.assertEqual(b.js("document.querySelector('#cycleTable time').getAttribute('datetime')"),
                                 cycles[0]["started"])
                b.screenshot(os.path.join(BUILD_DIR, f"explore-history-{lang}.png"))

    def test_the_switch_stays_in_the_address(self):
        b = self.browser("el-GR,el;q=0.9")
        self.open(b, "/explore")
        self.assertEqual(self.labels(b)[0], "el")
        self.assertEqual(b.js("document.title"), "Αναζήτηση — Lumivex Explore")
        b.click("#langSwitch")
        self.assertTrue(b.wait_for("document.documentElement.lang === 'en'"))
        self.assertEqual(self.address(b), {"lang": "en"})
        self.assertEqual(self.labels(b), self.LANGUAGES["en"]["labels"])
        # A search, a tab and a reload keep it.
        self.submit(b, "Athens")
        self.wait_status(b, "No pages found")
        self.assertEqual(self.address(b), {"q": "Athens", "lang": "en"})
        self.assertEqual(b.js("document.title"), "Athens — search")
        b.call("Page.reload")
        self.assertTrue(b.wait_for("document.readyState === 'complete' && !!document.getElementById('q')"))
        self.wait_status(b, "No pages found")
        self.assertEqual(self.labels(b), self.LANGUAGES["en"]["labels"])
        b.click("#tabs button[data-view=directory]")
        self.assertTrue(b.wait_for("!document.getElementById('view-directory').classList.contains('hidden')"))
        self.assertEqual(self.address(b), {"view": "directory", "q": "Athens", "lang": "en"})
        self.assertEqual(b.js("document.title"), "Directory — Lumivex Explore")
        # Back walks to the Greek page the browser asked for.
        for want, lang in [({"q": "Athens", "lang": "en"}, "en"), ({"lang": "en"}, "en"), ({}, "el")]:
            with self.subTest(back_to=want):
                h = b.call("Page.getNavigationHistory")
                b.call("Page.navigateToHistoryEntry", {"entryId": h["entries"][h["currentIndex"] - 1]["id"]})
                self.assertTrue(b.wait_for(f"document.documentElement.lang === '{lang}' && "
                                           f"location.search === {json.dumps(self.search_of(want))}"),
                                b.js("[document.documentElement.lang, location.search]"))
        self.assertEqual(self.labels(b), self.LANGUAGES["el"]["labels"])
        self.assertEqual(b.js("document.getElementById('langSwitch').getAttribute('href')"), "/explore?lang=en")

    @staticmethod
    def search_of(params):
        return "?" + urllib.parse.urlencode(params) if params else ""


if __name__ == "__main__":
    unittest.main(verbosity=2)
