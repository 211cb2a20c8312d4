#!/usr/bin/python3
"""The whole daemon stopped or killed in the middle of a crawl: every page it stored is
found in search after the next start, and a submitted URL whose page was not stored yet
is still in submitted_urls. The crawl reads generated pages from a web server of the
test's own on loopback.

    index_test.py DAEMON_BINARY [TestClass]
"""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

from zevodavu_test.daemon import free_port
from zevodavu_test.database import execute, query
from zevodavu_test.panel import PanelDaemon
from zevodavu_test.testnet import wait_until

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
PAGES = 400
COMPLETE = "[✅ SYSTEM] Scan Cycle Complete!"
SUBMITTED = "[🔗 SUBMIT] Βρέθηκε χειροκίνητο URL: "


class Pages(http.server.BaseHTTPRequestHandler):
    """/p/N for N below PAGES: a page with two words of its own and a paragraph of text,
    linking to /p/2N+1 and /p/2N+2 (a tree), each a moment late so the crawl lasts."""

    def do_GET(self):
        try:
            n = int(self.path.rsplit("/", 1)[1])
        except ValueError:
            n = PAGES
        if not self.path.startswith("/p/") or n >= PAGES:
            self.send_error(404)
            return
        time.sleep(0.01)
        words = " ".join(f"word{(n * 7 + i) % 97}" for i in range(300))
        body = (f"<html><head><title>Page {n}</title></head><body><p>zvcommon zvpage{n} {words}</p>"
                f'<a href="/p/{2 * n + 1}">next</a> <a href="/p/{2 * n + 2}">other</a></body></html>')
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Site:
    def __enter__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Pages)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def url(self, n):
        return f"http://127.0.0.1:{self.server.server_address[1]}/p/{n}"

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def stored_urls(daemon):
    return {row[0] for row in query(daemon.db, "SELECT url FROM web_health")}


def found_urls(daemon):
    """Every URL the search for the word all pages hold finds, and its total."""
    urls, page = set(), 1
    while True:
        status, _, body = daemon.request("GET", "/api/search?" + urllib.parse.urlencode(
            {"q": "zvcommon", "size": 100, "page": page}))
        if status != 200:
            return set(), -1
        reply = json.loads(body)
        urls |= {r["url"] for r in reply["results"]}
        if len(reply["results"]) < 100:
            return urls, reply["total"]
        page += 1


class Daemon(PanelDaemon):
    def __init__(self, dbname, **overrides):
        settings = dict(max_workers=4, max_depth=50, max_pages_per_host=10000)
        settings.update(overrides)
        super().__init__(BINARY, dbname, **settings)
        self.db = dict(self.config["database"])

    def restart(self, **overrides):
        self.config.update(overrides)
        self.write("config.json", json.dumps(self.config))
        self.start([os.path.abspath(BINARY)])
        self.wait_for_api()

    def scan(self):
        status, _, body = self.request("POST", "/api/scan/force")
        assert status == 200, (status, body)


class KillWhileIndexing(unittest.TestCase):
    """SIGKILL and SIGTERM while the crawl stores pages and the index's writer holds
    some it has not committed: after the next start, search finds every stored page.
    SIGTERM ends the daemon itself, with status 0, once the writer has committed."""

    def test_every_stored_page_is_found_after_the_next_start(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=sig.name), Site() as site, Daemon("zv_e2e_index_kill") as daemon:
                daemon.wait_for_api()
                self.assertTrue(daemon.wait_for("[🔎 SEARCH] Search index built: 0 pages", 30), daemon.output())
                execute(daemon.db, "INSERT INTO submitted_urls (url) VALUES (%s) RETURNING id", site.url(0))
                daemon.scan()
                wait_until(lambda: len(stored_urls(daemon)) >= 150, 120, "150 stored pages")
                self.assertLess(len(stored_urls(daemon)), PAGES, "the crawl ended before the signal")
                daemon.proc.send_signal(sig)
                daemon.proc.wait(30)
                if sig == signal.SIGTERM:
                    self.assertEqual(daemon.proc.returncode, 0, daemon.output()[-3000:])
                    self.assertIn("[🛑 SYSTEM] SIGTERM received: committing the search index, then stopping.",
                                  daemon.output())
                    self.assertIn("[🛑 SYSTEM] Search index committed. Stopped.", daemon.output())
                stored = stored_urls(daemon)  # the crawl goes on while the index commits

                daemon.restart()
                wait_until(lambda: found_urls(daemon)[1] == len(stored), 60,
                           f"search to find all {len(stored)} stored pages")
                self.assertEqual(found_urls(daemon)[0], stored)
                self.assertEqual(daemon.output().count("[🔎 SEARCH] Building"), 1)


class SubmissionCutOff(unittest.TestCase):
    """A submitted URL queued by a cycle the daemon did not live to finish stays in
    submitted_urls, and leaves it once a later cycle has stored its page."""

    def test_a_submission_leaves_its_table_only_once_its_page_is_stored(self):
        with Site() as site, Daemon("zv_e2e_index_submitted", max_workers=0) as daemon:
            daemon.wait_for_api()
            url = site.url(PAGES - 1)  # a page whose links lead nowhere
            execute(daemon.db, "INSERT INTO submitted_urls (url) VALUES (%s) RETURNING id", url)
            daemon.scan()
            self.assertTrue(daemon.wait_for(SUBMITTED + url, 30), daemon.output())
            daemon.proc.kill()
            daemon.proc.wait(30)
            self.assertEqual(query(daemon.db, "SELECT url FROM submitted_urls"), [(url,)])

            daemon.restart(max_workers=2)
            daemon.scan()
            self.assertTrue(daemon.wait_for(COMPLETE, 120), daemon.output())
            self.assertEqual(query(daemon.db, "SELECT url FROM web_health"), [(url,)])
            self.assertEqual(query(daemon.db, "SELECT url FROM submitted_urls"), [])


if __name__ == "__main__":
    unittest.main()
