#!/usr/bin/python3
"""The simulated network itself: its DNS servers, web sites and AI stand-in, seen
from inside the namespace the daemon runs in."""

import json
import os
import subprocess
import sys
import unittest
import urllib.parse

from zevodavu_test.testnet import Testnet


def drill(server, name, rtype):
    return subprocess.run(["drill", f"@{server}", name, rtype], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, check=False).stdout


class TestnetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = Testnet().__enter__()
        cls.expected = cls.net.expected

    @classmethod
    def tearDownClass(cls):
        cls.net.__exit__()

    def curl(self, *args):
        result = self.net.run("curl", "-sS", "--max-time", "5", *args)
        return result.returncode, result.stdout, result.stderr.decode()

    def test_names_resolve_only_inside_the_namespace(self):
        hosts = self.expected["network"]["hosts"]
        self.assertEqual(hosts["www.athens.ovra"], "127.0.2.10")
        self.assertEqual(hosts["wiki.ovra"], hosts["www.ovra"])
        inside = self.net.run("getent", "hosts", "www.athens.ovra", "api.cloudflare.com")
        self.assertIn(b"127.0.2.10", inside.stdout)
        self.assertIn(b"127.0.4.1", inside.stdout)
        outside = subprocess.run(["getent", "hosts", "www.athens.ovra"], stdout=subprocess.PIPE)
        self.assertNotIn(b"127.0.2.10", outside.stdout, "the hosts file leaked out of the namespace")

    def test_zone_transfers_refusal_and_delegation(self):
        axfr = drill("127.0.1.1", "ovra.", "AXFR")
        self.assertRegex(axfr, r"www\.ovra\.\s+\d+\s+IN\s+A\s+127\.0\.2\.2")
        self.assertRegex(axfr, r"wiki\.ovra\.\s+\d+\s+IN\s+CNAME\s+www\.ovra\.")
        self.assertRegex(axfr, r"mesh\.ovra\.\s+\d+\s+IN\s+NS\s+nsmesh\.ovra\.")
        self.assertRegex(axfr, r"nsmesh\.ovra\.\s+\d+\s+IN\s+A\s+127\.0\.1\.2")
        self.assertRegex(drill("127.0.1.1", "athens.ovra.", "AXFR"), r"radio\.athens\.ovra\.\s+\d+\s+IN\s+A")
        self.assertIn("REFUSED", drill("127.0.1.1", "patra.ovra.", "AXFR"))
        # The refusing zone still answers the forced labels, but not its other hosts.
        self.assertRegex(drill("127.0.1.1", "www.patra.ovra.", "A"), r"IN\s+A\s+127\.0\.2\.21")
        self.assertNotRegex(drill("127.0.1.1", "patra.ovra.", "AXFR"), r"hidden\.patra")
        # The delegated zone lives only on the second server.
        self.assertRegex(drill("127.0.1.2", "mesh.ovra.", "AXFR"), r"node1\.mesh\.ovra\.\s+\d+\s+IN\s+A")
        self.assertNotRegex(drill("127.0.1.1", "mesh.ovra.", "AXFR"), r"node1\.mesh")

    def test_greek_pages_in_windows_1253_by_meta_and_by_header(self):
        pages = self.expected["pages"]
        for url, declared_by in (("http://www.athens.ovra/", "meta"), ("http://radio.athens.ovra/", "header")):
            with self.subTest(url=url):
                code, body, err = self.curl("-D", "/dev/stderr", url)
                self.assertEqual(code, 0, err)
                self.assertEqual(pages[url]["encoding"], "windows-1253")
                self.assertIn(pages[url]["title"].encode("cp1253"), body)
                self.assertNotIn(pages[url]["title"].encode("utf-8"), body)
                header = "charset=windows-1253" in err
                meta = b'<meta charset="windows-1253">' in body
                self.assertEqual((header, meta), (declared_by == "header", declared_by == "meta"))

    def test_every_expected_page_is_served_with_its_title_and_text(self):
        for url, page in self.expected["pages"].items():
            with self.subTest(url=url):
                code, body, err = self.curl("-L", url)
                self.assertEqual(code, 0, err)
                text = body.decode(page["encoding"])
                if page["title"]:
                    self.assertIn(f"<title>{page['title']}</title>", text.replace("&amp;", "&"))
                for word in page["text"].split()[:5]:
                    self.assertIn(word, text)

    def test_redirects_errors_and_dead_hosts(self):
        out = self.curl("-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "http://router.ovra/old/")[1]
        self.assertEqual(out, b"301 http://router.ovra/new/")
        out = self.curl("-o", "/dev/null", "-w", "%{http_code}", "http://router.ovra/missing.html")[1]
        self.assertEqual(out, b"404")
        out = self.curl("-o", "/dev/null", "-w", "%{content_type}", "http://files.athens.ovra/notes.txt")[1]
        self.assertTrue(out.startswith(b"text/plain"), out)
        code, _, _ = self.curl("http://dead.ovra/")
        self.assertEqual(code, 7, "a dead host refuses connections")

    def test_ai_stand_in_answers_over_verified_tls(self):
        ai = self.expected["network"]["ai"]
        url = f"https://{ai['host']}/client/v4/accounts/{ai['account_id']}/ai/run/{ai['model']}"
        request = {"messages": [
            {"content": "You are a classifier.", "role": "system"},
            {"content": "URL: http://radio.athens.ovra/\nTitle: Ραδιόφωνο της γειτονιάς\nMeta: \n"
                        "Content: Ζωντανά τώρα", "role": "user"}]}
        body = json.dumps(request)
        # No --cacert and no -k: the namespace's system bundle holds the test CA.
        code, reply, err = self.curl("-H", f"Authorization: Bearer {ai['api_token']}",
                                     "-H", "Content-Type: application/json", "--data-binary", body, url)
        self.assertEqual(code, 0, err)
        response = json.loads(reply)["result"]["response"]
        analysis = json.loads(response[response.index("{"):response.rindex("}") + 1])
        self.assertEqual(analysis["category"], "Media & Streaming")
        self.assertEqual(analysis["status"], "Active")
        self.assertEqual(analysis["summary"], "Σελίδα: Ραδιόφωνο της γειτονιάς")

        out = self.curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer wrong",
                        "--data-binary", body, url)[1]
        self.assertEqual(out, b"401")
        # Outside the namespace the test CA is unknown, so verification fails.
        outside = subprocess.run(["curl", "-sS", "--max-time", "5", "--resolve",
                                  f"{ai['host']}:443:{ai['address']}", "--data-binary", body, url],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(outside.returncode, 60, outside.stderr)

    def test_expected_network_is_consistent(self):
        e = self.expected
        self.assertEqual(set(e["zones"]), {"ovra", "athens.ovra", "patra.ovra", "mesh.ovra", "auto_discovered"})
        self.assertEqual(e["zones"]["mesh.ovra"], "127.0.1.2")
        records = {tuple(r) for r in e["dns_records"]}
        self.assertIn(("patra.ovra", "www.patra.ovra.", "A", "127.0.2.21"), records)
        self.assertNotIn("secret.patra.ovra", {r[1].rstrip(".") for r in records})
        self.assertIn(("auto_discovered", "hidden.patra.ovra", "A", "Scraped"), records)
        self.assertIn("http://hidden.patra.ovra/", e["pages"])
        for source, target in e["links"]:
            self.assertIn(source, e["pages"])
            self.assertNotEqual(source, target)
        self.assertEqual(e["stats"]["active"], len(e["pages"]))
        self.assertEqual(sum(e["stats"]["categories"].values()), len(e["pages"]))
        self.assertEqual(e["pages"]["http://www.ovra/"]["category"], "Core Services")
        self.assertEqual(e["pages"]["http://router.ovra/status.html"]["summary"], "Insufficient content.")

    def test_generation_is_deterministic_and_scales(self):
        state = self.net.state
        other = state + "-again"
        big = state + "-big"
        try:
            gen = [sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.abspath(__file__)))), "scripts", "testnet.d", "generate.py")]
            subprocess.run(gen + [other], check=True)
            with open(os.path.join(state, "expected.json")) as a, open(os.path.join(other, "expected.json")) as b:
                self.assertEqual(a.read(), b.read())
            subprocess.run(gen + [big, "--sites", "20", "--pages", "50", "--page-kb", "4", "--links", "10"],
                           check=True)
            with open(os.path.join(big, "expected.json")) as f:
                pages = json.load(f)["pages"]
            self.assertGreater(len([u for u in pages if urllib.parse.urlsplit(u).hostname.startswith("site")]),
                               20 * 50)
        finally:
            subprocess.run(["rm", "-rf", other, big], check=False)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
