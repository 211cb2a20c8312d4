#!/usr/bin/python3
"""The whole daemon against the simulated network: one forced scan checked row by
row against what the network implies, a stop during a scan, and a database restart
during a scan.

    scan_test.py DAEMON_BINARY [TestClass.test_name]
"""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from zevodavu_test.daemon import free_port
from zevodavu_test.database import connect, fresh_database, query, test_cluster
from zevodavu_test.testnet import (ABORTED, COMPLETE, PAGERANK, PG_CLUSTER, SCAN_SECONDS, Daemon, Testnet,
                                   demo_config, start_scan, wait_for_idle, wait_until)

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
EMERGENCY = "[🛑 SYSTEM] Emergency Stop Requested! Draining queues..."


class ForcedScan(unittest.TestCase):
    def test_scan_finds_what_the_network_holds(self):
        with Testnet() as net:
            e = net.expected
            db = fresh_database(test_cluster(), "zv_e2e_scan")
            with Daemon(BINARY, net, demo_config(net, db, free_port())) as daemon:
                start_scan(daemon)
                self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
                self.assertTrue(daemon.wait_for(PAGERANK, 5), daemon.output())
                wait_for_idle(daemon)
                stats = daemon.stats()
                log = daemon.output()
            self.check_log(log)
            self.check_dns(db, e)
            self.check_pages(db, e)
            self.check_links_and_media(db, e)
            self.check_stats(stats, e)
            self.check_ai_requests(net, e)

    def check_log(self, log):
        self.assertLess(log.index(COMPLETE), log.index(PAGERANK))
        for line in ["[⚠️ DNS] Ενδιάμεσο σφάλμα AXFR για patra.ovra.: ",
                     "[✅ ALIVE] Active Node: http://www.athens.ovra/",
                     "[❌ DEAD] Σφάλμα σύνδεσης στο http://dead.ovra: ",
                     "[⚠️ HTTP ERROR] Το http://router.ovra/missing.html γύρισε κωδικό 404",
                     "[⚠️ SKIPPED-TYPE] URL: http://files.athens.ovra/notes.txt | Ήρθε με Content-Type: "
                     "text/plain; charset=iso-8859-1",
                     "[⚠️ SKIPPED-EMPTY] URL: http://files.athens.ovra/empty.html | Βρήκε κείμενο μήκους: 4"
                     " | Τίτλος: ''",
                     "[🤖 AI-TAG] %-25s -> [Core Services]" % "www.ovra",
                     "[🤖 AI-TAG] %-25s -> [Forums & Communities]" % "www.athens.ovra"]:
            self.assertIn(line, log)
        self.assertNotIn("[❌ DB ERROR]", log)

    def check_dns(self, db, e):
        zones = dict(query(db, "SELECT zone_name, dns_server_ip FROM zones"))
        self.assertEqual(zones, e["zones"])
        rows = {tuple(r) for r in query(db, "SELECT z.zone_name, d.hostname, d.record_type, d.value "
                                            "FROM dns_records d JOIN zones z ON z.id = d.zone_id")}
        expected = {tuple(r) for r in e["dns_records"]}
        harvested = {r for r in expected if r[0] != "auto_discovered"}
        self.assertEqual({r for r in rows if r[0] != "auto_discovered"}, harvested)
        # Hosts that links lead to get a 'Scraped' row; the ones only links can find must.
        scraped = {r for r in rows if r[0] == "auto_discovered"}
        self.assertLessEqual(scraped, {r for r in expected if r[0] == "auto_discovered"})
        dns_hosts = {r[1].rstrip(".") for r in harvested}
        for r in expected - harvested:
            if r[1] not in dns_hosts:
                self.assertIn(r, scraped)

    def check_pages(self, db, e):
        rows = query(db, "SELECT w.url, w.status_code, w.page_title, w.is_up, w.full_content, w.category, "
                         "w.ai_summary, w.activity_status, w.pagerank_score, d.hostname "
                         "FROM web_health w LEFT JOIN dns_records d ON d.id = w.dns_record_id")
        self.assertEqual(sorted(r[0] for r in rows), sorted(e["pages"]))
        for url, code, title, up, text, category, summary, status, score, record_host in rows:
            page = e["pages"][url]
            with self.subTest(url=url):
                self.assertEqual((code, up), (200, True))
                self.assertEqual(title, page["title"])
                self.assertEqual(text, page["text"])
                self.assertEqual((category, summary, status),
                                 (page["category"], page["summary"], page["status"]))
                self.assertAlmostEqual(score, page["score"])
                # A page is stored under the DNS record of its own host.
                self.assertEqual((record_host or "").rstrip("."), urllib.parse.urlsplit(url).hostname)

    def check_links_and_media(self, db, e):
        links = {tuple(r) for r in query(db, "SELECT source_url, target_url FROM web_links")}
        self.assertEqual(links, {tuple(l) for l in e["links"]})
        media = {tuple(r) for r in query(db, "SELECT source_url, media_url, alt_text FROM media_files "
                                             "WHERE media_type = 'image'")}
        self.assertEqual(media, {tuple(m) for m in e["media"]})
        self.assertEqual(query(db, "SELECT count(*) FROM media_files WHERE media_type <> 'image'")[0][0], 0)

    def check_stats(self, stats, e):
        want = e["stats"]
        got = {k: stats[k] for k in ("active", "dead", "skipped", "media", "categories")}
        self.assertEqual(got, want)
        self.assertEqual((stats["spiderQueue"], stats["aiQueue"], stats["isScanning"]), (0, 0, False))

    def check_ai_requests(self, net, e):
        with open(os.path.join(net.state, "ai-requests.log")) as f:
            requests = [json.loads(line) for line in f]
        tokens = collections.Counter(r["authorization"] for r in requests)
        asked = len([p for p in e["pages"].values() if p["summary"] != "Insufficient content."])
        # Every page is tried with the refused account first, then with the good one.
        self.assertEqual(tokens, {"Bearer expired-token": asked, "Bearer testnet-token": asked})
        body = json.loads(requests[0]["body"])
        self.assertEqual([m["role"] for m in body["messages"]], ["system", "user"])


class ReusedClassifications(unittest.TestCase):
    """With reuse_classifications on, a second scan of the unchanged network asks the
    provider nothing: every page keeps its classification, and the cycle ends with the
    crawl instead of after a second per page and worker."""

    REUSED = re.compile(r"\[🤖 AI-TAG\] (\d+) classifications reused: ")

    def test_a_second_scan_of_an_unchanged_network_sends_no_request(self):
        with Testnet() as net:
            db = fresh_database(test_cluster(), "zv_e2e_reuse")
            log_path = os.path.join(net.state, "ai-requests.log")
            with Daemon(BINARY, net, demo_config(net, db, free_port(),
                                                 reuse_classifications=True)) as daemon:
                start_scan(daemon)
                self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
                wait_for_idle(daemon)
                with open(log_path) as f:
                    first_requests = len(f.readlines())
                categories = query(db, "SELECT url, category, ai_summary FROM web_health ORDER BY url")

                start_scan(daemon)
                wait_until(lambda: len(self.REUSED.findall(daemon.output())) == 2, SCAN_SECONDS,
                           "the second cycle to end")
                wait_for_idle(daemon)
                log = daemon.output()
            with open(log_path) as f:
                self.assertEqual(len(f.readlines()), first_requests, "requests in the second scan")
            self.assertEqual(query(db, "SELECT url, category, ai_summary FROM web_health ORDER BY url"),
                             categories)
            asked = [p for p in net.expected["pages"].values() if p["summary"] != "Insufficient content."]
            self.assertEqual([int(n) for n in self.REUSED.findall(log)], [0, len(asked)])
            second = log[log.rindex("[🔄 SYSTEM] Initiating New Multi-Zone Scan Cycle..."):]
            # Only pages too short to ask about are classified again, by the fixed rule.
            short = len(net.expected["pages"]) - len(asked)
            self.assertEqual(len(re.findall(r"\[🤖 AI-TAG\] .* -> \[Other\]", second)), short)
            self.assertEqual(len(re.findall(r"\[🤖 AI-TAG\] .* -> \[", second)), short)
            # The first cycle rests a second per page and worker; the second does not.
            first_s, second_s = [float(r[0]) for r in
                                 query(db, "SELECT duration_seconds FROM scan_cycles ORDER BY id")]
            self.assertLess(second_s, first_s)


class StopDuringScan(unittest.TestCase):
    def test_stop_aborts_the_cycle_without_scores(self):
        with Testnet() as net:
            db = fresh_database(test_cluster(), "zv_e2e_stop")
            with Daemon(BINARY, net, demo_config(net, db, free_port())) as daemon:
                start_scan(daemon)
                self.assertTrue(daemon.wait_for("[✅ ALIVE]", 60), daemon.output())
                self.assertTrue(daemon.stats()["isScanning"])
                self.assertEqual(daemon.api("POST", "/api/daemon/stop")[0], 200)
                self.assertTrue(daemon.wait_for(ABORTED, 60), daemon.output())
                wait_for_idle(daemon)
                stats = daemon.stats()
                log = daemon.output()
            self.assertLess(log.index(EMERGENCY), log.index(ABORTED))
            self.assertNotIn(COMPLETE, log)
            self.assertNotIn(PAGERANK, log)
            self.assertFalse(stats["daemonEnabled"])
            self.assertEqual((stats["spiderQueue"], stats["aiQueue"]), (0, 0))
            self.assertGreater(query(db, "SELECT count(*) FROM web_health")[0][0], 0)
            self.assertEqual(query(db, "SELECT count(*) FROM web_health WHERE pagerank_score IS NOT NULL")[0][0], 0)


class DatabaseRestartDuringScan(unittest.TestCase):
    """PostgreSQL restarted under a running scan, at a point the test chooses whatever
    the speed of the machine: the daemon's statements of one kind wait at a gate (a
    trigger on web_health that takes an advisory lock the test holds) until the scan is
    provably midway; the daemon is frozen, the gate opens so that what it held finishes,
    PostgreSQL restarts, and the daemon goes on with every pooled connection dead and the
    rest of the work still to do."""

    AI_TAG = "[🤖 AI-TAG]"
    GATE_KEY = 22
    # What the gate holds: the crawl's page upserts, or the classifications' updates.
    PAGES = "BEFORE INSERT ON web_health"
    WORKERS = 4
    CLASSIFICATIONS = "BEFORE UPDATE OF category ON web_health"

    def setUp(self):
        base = test_cluster()
        self.port = str(int(base["port"]) + 100)
        self.password = base["password"]
        self.folder = tempfile.mkdtemp(prefix="zv-e2e-pg-")
        self.cluster("start")
        self.db = fresh_database(dict(base, port=self.port), "zv_e2e_restart")
        self.gate = None

    def tearDown(self):
        if self.gate is not None:
            self.gate.close()
        subprocess.run([PG_CLUSTER, "stop", self.folder], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)

    def cluster(self, command):
        args = [self.port, self.password] if command == "start" else []
        subprocess.run([PG_CLUSTER, command, self.folder, *args], check=True)

    def close_gate(self, event):
        """From now on every statement that fires `event` waits until restart()."""
        self.gate = connect(self.db)
        self.gate.autocommit = True
        with self.gate.cursor() as cur:
            cur.execute("CREATE FUNCTION zv_test_gate() RETURNS trigger LANGUAGE plpgsql AS "
                        f"$$ BEGIN PERFORM pg_advisory_xact_lock_shared({self.GATE_KEY}); RETURN NEW; END $$")
            cur.execute(f"CREATE TRIGGER zv_test_gate {event} FOR EACH ROW EXECUTE FUNCTION zv_test_gate()")
            cur.execute("SELECT pg_advisory_lock(%s)", (self.GATE_KEY,))

    def held(self):
        return query(self.db, "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'advisory'")[0][0]

    @staticmethod
    def crawl_units(daemon):
        """spiderPending and the crawl queue's length, from /metrics."""
        text = daemon.api("GET", "/metrics")[1]
        value = lambda name: int(float(re.search(rf"^{name} (\S+)$", text, re.M).group(1)))  # noqa: E731
        return value("zevodavu_spider_pending"), value("zevodavu_spider_queue_jobs")

    def restart(self, daemon):
        """With the daemon frozen, lets the held statements finish, then restarts
        PostgreSQL; the daemon goes on after it. Returns the output seen up to then and
        the pages stored before the restart."""
        os.kill(daemon.proc.pid, signal.SIGSTOP)
        try:
            with self.gate.cursor() as cur:
                cur.execute("SELECT pg_advisory_unlock(%s)", (self.GATE_KEY,))
            self.gate.close()
            self.gate = None
            wait_until(lambda: query(self.db, "SELECT count(*) FROM pg_stat_activity WHERE backend_type = "
                                     "'client backend' AND state <> 'idle' AND pid <> pg_backend_pid()")[0][0] == 0,
                       60, "the statements the gate held to finish")
            stored = query(self.db, "SELECT count(*) FROM web_health")[0][0]
            self.cluster("stop")
            self.cluster("start")
            return daemon.output(), stored
        finally:
            os.kill(daemon.proc.pid, signal.SIGCONT)

    def finish(self, daemon):
        self.assertTrue(daemon.wait_for(COMPLETE, SCAN_SECONDS), daemon.output())
        self.assertTrue(daemon.wait_for(PAGERANK, 5), daemon.output())
        wait_for_idle(daemon)
        return daemon.output()

    def test_cycle_completes_after_a_restart_mid_crawl(self):
        with Testnet() as net, Daemon(BINARY, net, demo_config(net, self.db, free_port(),
                                                               max_workers=self.WORKERS)) as daemon:
            pages = len(net.expected["pages"])
            self.close_gate(self.PAGES)
            start_scan(daemon)
            # Every crawl worker holds a page at the gate: nothing fetches any more, and
            # the links of those pages are not followed yet. The DNS tasks have ended
            # (the crawl's units are the queue and the held jobs), so no task is opening
            # a connection when the daemon is frozen.
            def midway():
                pending, queued = self.crawl_units(daemon)
                return self.held() == self.WORKERS and pending == queued + self.WORKERS
            wait_until(midway, SCAN_SECONDS, "every crawl worker to wait at the gate and the DNS tasks to end")
            _, before = self.restart(daemon)
            log = self.finish(daemon)
        stored, scored = query(self.db, "SELECT count(*), count(pagerank_score) FROM web_health")[0]
        print(f"{before} of {pages} pages stored before the restart, {stored} in all", file=sys.stderr)
        # No page is lost to the restart, and all but the held ones were stored after
        # it: their statements found dead pooled connections and were retried on new
        # ones. The score update covers every row.
        self.assertEqual(stored, pages, log)
        self.assertGreaterEqual(stored - before, pages - self.WORKERS, log)
        self.assertEqual(scored, pages, log)

    def test_classifications_after_a_restart_are_stored(self):
        with Testnet() as net, Daemon(BINARY, net, demo_config(net, self.db, free_port())) as daemon:
            pages = len(net.expected["pages"])
            self.close_gate(self.CLASSIFICATIONS)
            start_scan(daemon)
            # The crawl over, every page stored, and each of the 4 classification workers
            # holding one at the gate: the rest are classified after the restart.
            wait_until(lambda: self.crawl_units(daemon) == (0, 0) and self.held() == 4
                       and query(self.db, "SELECT count(*) FROM web_health")[0][0] == pages,
                       SCAN_SECONDS, "the crawl to end and 4 classifications to be held")
            before, _ = self.restart(daemon)
            log = self.finish(daemon)
        tagged_after = log[len(before):].count(self.AI_TAG)
        print(f"{tagged_after} of {pages} pages classified after the restart", file=sys.stderr)
        self.assertGreaterEqual(tagged_after, pages - 4, log)
        # A page tagged after the restart has its row updated, whatever the pool held.
        classified, scored = query(self.db, "SELECT count(category), count(pagerank_score) FROM web_health")[0]
        self.assertEqual(classified, pages, log)
        self.assertEqual(scored, pages, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
