#!/usr/bin/python3
"""The panel's access file against the built daemon over real sockets: allowed
networks, passwords, tokens, the limit on failed attempts, reloads, HTTPS with a CA
made for the test, and a file that is unusable at start. The file is written with
zevodavu-panel-access. Also what a browser may do: Host names that are not the panel's
(DNS rebinding), requests from other origins, framing; and what TLS versions and
suites the panel takes.

    panel_access_test.py DAEMON_BINARY [TestClass]
"""

import base64
import collections
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from zevodavu_test import SOURCE_DIR
from zevodavu_test.panel import PanelDaemon

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
TOOL = os.path.join(SOURCE_DIR, "dist", "zevodavu-panel-access")
PASSWORD = "correct horse: battery"
FATAL = "[❌ FATAL] Web UI Failed: panel-access.json: "


def tool(path, *args, password=None):
    """Runs zevodavu-panel-access on the file at `path`; returns its output."""
    done = subprocess.run([TOOL, "--file", path] + list(args) + (["--password-stdin"] if password else []),
                          input=(password + "\n") if password else None, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"zevodavu-panel-access {' '.join(args)} failed: {done.stderr}")
    return done.stdout


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


class AccessFile:
    """An access file made with the tool in a folder of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zv-e2e-access-")
        self.path = os.path.join(self.dir, "panel-access.json")

    def text(self):
        with open(self.path) as f:
            return f.read()

    def files(self):
        return {"panel-access.json": (self.text(), 0o600)}

    def close(self):
        subprocess.run(["rm", "-rf", self.dir], check=False)


def refused(daemon, source):
    """True when a request from `source` gets no HTTP reply at all."""
    try:
        daemon.request("GET", "/api/stats", source=source, timeout=5)
    except (OSError, http.client.HTTPException):
        return True
    return False


class AllowFrom(unittest.TestCase):
    def test_only_listed_networks_connect_and_a_refusal_is_logged_once(self):
        access = AccessFile()
        try:
            tool(access.path, "allow-from", "127.0.0.1/32", "::1")
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api()
                self.assertEqual(daemon.request("GET", "/api/stats")[0], 200)
                self.assertTrue(refused(daemon, "127.0.0.2"))
                self.assertTrue(refused(daemon, "127.0.0.2"))
                self.assertEqual(daemon.request("GET", "/", source="127.0.0.1")[0], 200)
                self.assertEqual(daemon.output().count(
                    "[⛔ WEB-UI] Connection from 127.0.0.2 refused: not in allow_from"), 1)
        finally:
            access.close()


class RefusalLog(unittest.TestCase):
    def test_refusals_from_a_crowd_of_addresses_log_one_line_each_and_stay_bounded(self):
        access = AccessFile()
        try:
            tool(access.path, "allow-from", "127.0.0.1/32")
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api()
                # 1,200 addresses, more than the log names in a minute, three times each.
                sources = [f"127.0.{10 + i // 250}.{1 + i % 250}" for i in range(1200)]
                for _ in range(3):
                    for source in sources:
                        try:
                            with socket.create_connection(("127.0.0.1", daemon.port), timeout=5,
                                                          source_address=(source, 0)) as s:
                                s.recv(1)
                        except OSError:
                            pass
                self.assertEqual(daemon.request("GET", "/api/stats")[0], 200)
                named = [line.split("[⛔ WEB-UI] Connection from ")[1] for line in daemon.output().splitlines()
                         if "[⛔ WEB-UI] Connection from " in line]
                # Each address at most once within the minute, and no more addresses
                # than the table holds; the first ones are named.
                self.assertEqual(len(named), len(set(named)))
                self.assertEqual(len(named), 1024)
                self.assertEqual(named[0], "127.0.10.1 refused: not in allow_from")
        finally:
            access.close()


class Credentials(unittest.TestCase):
    def test_passwords_tokens_failures_cross_site_and_reload(self):
        access = AccessFile()
        try:
            tool(access.path, "add-user", "ops", password=PASSWORD)
            token = tool(access.path, "add-token", "monitoring").strip()
            secrets_in_file = [u["password_hash"] for u in json.loads(access.text())["users"]]
            secrets_in_file += [t["sha256"] for t in json.loads(access.text())["tokens"]]
            ops = basic("ops", PASSWORD)
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=ops)
                replies = []

                # Without credentials or with wrong ones: 401 and a challenge, on every path.
                for path in ("/", "/api/stats", "/api/logs", "/api/config", "/metrics", "/explore", "/nowhere"):
                    status, headers, body = daemon.request("GET", path)
                    self.assertEqual((status, body), (401, b"401 credentials required\n"), path)
                    self.assertEqual(headers.get_all("WWW-Authenticate"),
                                     ['Basic realm="zevodavu panel", charset="UTF-8"', 'Bearer realm="zevodavu panel"'])
                for wrong in (basic("ops", PASSWORD + "x"), basic("root", PASSWORD),
                              {"Authorization": "Bearer " + token[:-1]}):
                    self.assertEqual(daemon.request("GET", "/api/stats", headers=wrong)[0], 401)

                # With them, the panel as always.
                for headers in (ops, {"Authorization": "Bearer " + token}):
                    for path in ("/", "/api/stats", "/api/logs", "/api/config"):
                        status, _, body = daemon.request("GET", path, headers=headers)
                        self.assertEqual(status, READER_STATUS.get(path, 200), path)
                        replies.append(body)
                    status, _, body = daemon.request("GET", "/panel-access.json", headers=headers)
                    self.assertEqual((status, body), (404, b"404 page not found\n"))

                # An action without credentials does nothing; a cross-site one with them is 403.
                self.assertEqual(daemon.request("POST", "/api/daemon/stop")[0], 401)
                status, _, body = daemon.request("POST", "/api/daemon/stop", headers=dict(
                    ops, Origin="http://elsewhere.example", Host=f"127.0.0.1:{daemon.port}"))
                self.assertEqual((status, body), (403, b"403 cross-site request refused\n"))
                stats = json.loads(daemon.request("GET", "/api/stats", headers=ops)[2])
                self.assertTrue(stats["daemonEnabled"])
                self.assertNotIn("Emergency Stop Requested", daemon.output())

                # Five failures from 127.0.0.3, then that address is refused even the
                # right password; others are not.
                for _ in range(5):
                    self.assertEqual(daemon.request("GET", "/api/stats", headers=basic("ops", "guess"),
                                                    source="127.0.0.3")[0], 401)
                status, headers, body = daemon.request("GET", "/api/stats", headers=ops, source="127.0.0.3")
                self.assertEqual((status, body, headers.get("Retry-After")), (429, b"429 too many failed logins\n", "60"))
                self.assertEqual(daemon.request("GET", "/api/stats", headers=ops, source="127.0.0.4")[0], 200)
                self.assertIn("[⛔ WEB-UI] 5 failed logins from 127.0.0.3: refused for 60 s", daemon.output())

                # Reload: a new user counts; a broken file or one others can read keeps the rules.
                daemon_file = os.path.join(daemon.dir, "panel-access.json")
                tool(daemon_file, "add-user", "second", password="another one")
                self.assertEqual(daemon.request("POST", "/api/config/reload", headers=ops)[0], 200)
                self.assertIn("[🔧 SYSTEM] Panel access rules reloaded from panel-access.json.", daemon.output())
                self.assertEqual(daemon.request("GET", "/api/stats", headers=basic("second", "another one"))[0], 200)
                for broken, mode, reason in (("{", 0o600, "parse error"), (access.text(), 0o644, "mode 0644")):
                    daemon.write("panel-access.json", broken, mode)
                    self.assertEqual(daemon.request("POST", "/api/config/reload", headers=ops)[0], 200)
                    line = [l for l in daemon.output().splitlines() if "[❌ WEB-UI] panel-access.json: " in l][-1]
                    self.assertIn(reason, line)
                    self.assertTrue(line.endswith("; the access rules in force stay"), line)
                    self.assertEqual(daemon.request("GET", "/api/stats")[0], 401)
                    self.assertEqual(daemon.request("GET", "/api/stats", headers=basic("second", "another one"))[0], 200)

                replies.append(daemon.output().encode())
                for secret in secrets_in_file + [PASSWORD, token]:
                    for reply in replies:
                        self.assertNotIn(secret.encode(), reply)
        finally:
            access.close()


class FailureTable(unittest.TestCase):
    def test_a_flood_of_other_addresses_does_not_give_a_refused_one_fresh_attempts(self):
        access = AccessFile()
        try:
            token = tool(access.path, "add-token", "monitoring").strip()
            right, wrong = ({"Authorization": "Bearer " + t} for t in (token, token[::-1]))
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=right)
                for _ in range(5):
                    self.assertEqual(daemon.request("GET", "/api/stats", headers=wrong, source="127.0.0.3")[0], 401)
                self.assertEqual(daemon.request("GET", "/api/stats", headers=right, source="127.0.0.3")[0], 429)
                # More addresses than the table once held, each failing once.
                for i in range(300):
                    source = f"127.0.{5 + i // 250}.{1 + i % 250}"
                    self.assertEqual(daemon.request("GET", "/api/stats", headers=wrong, source=source)[0], 401)
                self.assertEqual(daemon.request("GET", "/api/stats", headers=right, source="127.0.0.3")[0], 429)
                self.assertEqual(daemon.request("GET", "/api/stats", headers=right, source="127.0.5.1")[0], 200)
                self.assertEqual(daemon.output().count("[⛔ WEB-UI] 5 failed logins from 127.0.0.3"), 1)
        finally:
            access.close()


class Https(unittest.TestCase):
    def test_the_panel_serves_https_that_verifies_against_the_ca(self):
        access = AccessFile()
        try:
            ca = make_certificates(access.dir)
            tool(access.path, "tls", os.path.join(access.dir, "server.pem"), os.path.join(access.dir, "server.key"))
            tool(access.path, "add-user", "ops", password=PASSWORD)
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                context = ssl.create_default_context(cafile=ca)  # verification and host name on
                status, body = None, b""
                for _ in range(100):
                    try:
                        conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=10, context=context)
                        conn.request("GET", "/api/stats", headers=basic("ops", PASSWORD))
                        reply = conn.getresponse()
                        status, body = reply.status, reply.read()
                        conn.close()
                        break
                    except ConnectionRefusedError:
                        daemon.wait_for("never", 0.2)
                self.assertEqual(status, 200, daemon.output())
                self.assertIn("isScanning", json.loads(body))
                # The search a browser adds from /explore is reached over HTTPS too.
                conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=10, context=context)
                conn.request("GET", "/opensearch.xml", headers=basic("ops", PASSWORD))
                reply = conn.getresponse()
                self.assertIn(f'template="https://127.0.0.1:{daemon.port}/explore?q={{searchTerms}}"',
                              reply.read().decode())
                conn.close()

                # Without the CA the certificate is not trusted; plain HTTP gets no reply.
                with self.assertRaises(ssl.SSLCertVerificationError):
                    conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=10,
                                                       context=ssl.create_default_context())
                    conn.request("GET", "/api/stats")
                self.assertTrue(refused(daemon, "127.0.0.1"))
        finally:
            access.close()


def make_certificates(folder, rsa=False):
    """A CA and a certificate for 127.0.0.1 signed by it (an EC key, or RSA, which also
    allows static RSA key exchange); returns the CA's file."""
    def run(*command):
        subprocess.run(command, check=True, capture_output=True, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=zevodavu panel test CA")
    key = ["-newkey", "rsa:2048", "-nodes"] if rsa else ec
    run("openssl", "req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")
    return os.path.join(folder, "ca.pem")


def stats(daemon, headers=None):
    status, _, body = daemon.request("GET", "/api/stats", headers=headers)
    if status != 200:
        raise AssertionError(f"/api/stats: {status} {body!r}")
    return json.loads(body)


class Rebinding(unittest.TestCase):
    """A page on an attacker's name that re-resolves to the panel's address reaches it
    through the operator's browser, with the attacker's name in Host and Origin."""

    HOST_CASES = [  # (Host header, served)
        ("127.0.0.1:{port}", True),
        ("127.0.0.1", True),
        ("[::1]:{port}", True),
        ("192.0.2.7:{port}", True),  # any IP literal: no name to re-resolve
        ("localhost:{port}", True),
        ("LOCALHOST.", True),
        ("{hostname}:{port}", True),
        ("evil.example:{port}", False),
        ("evil.example", False),
        ("localhost.evil.example:{port}", False),
        ("127.0.0.1.evil.example", False),
        ("localhost:{port}x", False),
    ]

    def check_hosts(self, daemon, cases, headers=None):
        for template, served in cases:
            host = template.format(port=daemon.port, hostname=socket.gethostname())
            with self.subTest(host=host):
                status, reply_headers, body = daemon.request("GET", "/api/stats", headers=dict(headers or {}, Host=host))
                if served:
                    self.assertEqual(status, 200, body)
                else:
                    self.assertEqual(status, 421, body)
                    self.assertEqual(body, b"421 this panel does not serve that host name: "
                                           b"add it to server_names in panel-access.json\n")
                    self.assertEqual(reply_headers.get("Content-Type"), "text/plain; charset=utf-8")

    def attack(self, daemon, host, headers=None):
        """The rebinding page's two actions: stop the daemon, point it at another database."""
        evil = dict(headers or {}, Host=host, Origin="http://" + host)
        config = json.loads(daemon.request("GET", "/api/config", headers=headers)[2])
        config["database"]["host"] = "192.0.2.66"
        config["database"]["password"] = ""
        replies = [daemon.request("POST", "/api/daemon/stop", headers=evil),
                   daemon.request("POST", "/api/config", body=json.dumps(config),
                                  headers=dict(evil, **{"Content-Type": "application/json"}))]
        return [status for status, _, _ in replies]

    def test_only_the_panels_own_names_are_served_on_the_open_panel(self):
        with PanelDaemon(BINARY, "zv_e2e_access") as daemon:
            daemon.wait_for_api()
            self.check_hosts(daemon, self.HOST_CASES + [("panel.example", False)])
            self.assertEqual(self.attack(daemon, f"evil.example:{daemon.port}"), [421, 421])
            self.assertTrue(stats(daemon)["daemonEnabled"])
            self.assertNotIn("192.0.2.66", daemon.read("config.json").decode())
            self.assertNotIn("Config saved via Web UI", daemon.output())
        # An access file may hold the names alone; the panel stays open otherwise.
        access = AccessFile()
        try:
            tool(access.path, "server-names", "panel.example")
            self.assertEqual(json.loads(access.text()), {"server_names": ["panel.example"]})
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api()
                self.check_hosts(daemon, [("panel.example", True), ("evil.example", False)])
        finally:
            access.close()

    def test_server_names_behind_allow_from_and_credentials(self):
        access = AccessFile()
        try:
            tool(access.path, "server-names", "panel.example", "Ops.Example.")
            tool(access.path, "allow-from", "127.0.0.0/8")
            tool(access.path, "add-user", "ops", password=PASSWORD)
            ops = basic("ops", PASSWORD)
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=ops)
                self.check_hosts(daemon, self.HOST_CASES + [
                    ("panel.example:{port}", True), ("PANEL.example", True), ("ops.example.:{port}", True),
                    ("panel.example.evil:{port}", False), ("other.example", False)], headers=ops)
                # Refused before the credentials are even looked at: no failure counted.
                self.assertEqual(daemon.request("GET", "/api/stats", headers=dict(
                    basic("ops", "wrong"), Host="evil.example"))[0], 421)
                self.assertEqual(self.attack(daemon, f"evil.example:{daemon.port}", ops), [421, 421])
                self.assertTrue(stats(daemon, ops)["daemonEnabled"])
                # The same page with a name the panel has is still another origin.
                self.assertEqual(self.attack(daemon, f"panel.example:{daemon.port}", dict(
                    ops, **{"Sec-Fetch-Site": "cross-site"})), [403, 403])
                self.assertNotIn("192.0.2.66", daemon.read("config.json").decode())
        finally:
            access.close()

    def test_only_same_origin_or_the_operator_may_act_and_pages_refuse_frames(self):
        cases = [  # (Sec-Fetch-Site, allowed)
            (None, True), ("same-origin", True), ("none", True),
            ("same-site", False), ("cross-site", False), ("SAME-ORIGIN", False), ("bogus", False),
        ]
        with PanelDaemon(BINARY, "zv_e2e_access") as daemon:
            daemon.wait_for_api()
            for site, allowed in cases:
                with self.subTest(site=site):
                    headers = {"Sec-Fetch-Site": site} if site else {}
                    status, _, body = daemon.request("POST", "/api/daemon/stop", headers=headers)
                    self.assertEqual(status, 200 if allowed else 403, body)
                    self.assertEqual(stats(daemon)["daemonEnabled"], not allowed)
                    self.assertEqual(daemon.request("POST", "/api/daemon/start")[0], 200)

            for path in ("/", "/explore"):
                status, headers, _ = daemon.request("GET", path)
                self.assertEqual(status, READER_STATUS.get(path, 200), path)
                self.assertEqual(headers.get("X-Frame-Options"), "DENY", path)
                self.assertEqual(headers.get("Content-Security-Policy"), "frame-ancestors 'none'", path)
            _, headers, _ = daemon.request("GET", "/api/stats")
            self.assertIsNone(headers.get("X-Frame-Options"))


class Tls(unittest.TestCase):
    """Versions and suites offered by a client, one at a time, against an RSA
    certificate (the one that would allow static RSA key exchange)."""

    CASES = [  # (what, lowest and highest version, TLS 1.2 suites, taken)
        ("TLS 1.0", ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1, "ALL:@SECLEVEL=0", False),
        ("TLS 1.1", ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1, "ALL:@SECLEVEL=0", False),
        ("TLS 1.2, static RSA with AES-GCM", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
         "AES128-GCM-SHA256:AES256-GCM-SHA384", False),
        ("TLS 1.2, static RSA with CBC", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
         "AES128-SHA:AES256-SHA256", False),
        ("TLS 1.2, ECDHE with CBC", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
         "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", False),
        ("TLS 1.2, ECDHE with AES-GCM", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
         "ECDHE-RSA-AES128-GCM-SHA256", True),
        ("TLS 1.2, ECDHE with ChaCha20-Poly1305", ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2,
         "ECDHE-RSA-CHACHA20-POLY1305", True),
        ("TLS 1.3", ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3, None, True),
    ]

    def test_only_tls_12_and_13_with_forward_secret_aead_suites(self):
        access = AccessFile()
        try:
            make_certificates(access.dir, rsa=True)
            tool(access.path, "tls", os.path.join(access.dir, "server.pem"), os.path.join(access.dir, "server.key"))
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                self.assertTrue(self.handshake(daemon.port, ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3,
                                               None, wait=True)[0], daemon.output())
                for what, lowest, highest, suites, taken in self.CASES:
                    with self.subTest(what):
                        done, detail = self.handshake(daemon.port, lowest, highest, suites)
                        self.assertEqual(done, taken, detail)
                        if not taken:  # refused by the server (alert or close), not by our own client
                            self.assertTrue("ALERT" in detail or "EOF" in detail, detail)
        finally:
            access.close()

    @staticmethod
    def handshake(port, lowest, highest, suites, wait=False):
        """(True, version and suite) when the handshake completes, else (False, the error)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.minimum_version, context.maximum_version = lowest, highest
        if suites:
            context.set_ciphers(suites)
        for _ in range(100 if wait else 1):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                    with context.wrap_socket(raw) as tls:
                        return True, f"{tls.version()} {tls.cipher()[0]}"
            except ConnectionRefusedError:
                if not wait:
                    raise
                time.sleep(0.2)
            except ssl.SSLError as e:
                return False, str(e)
        return False, "the panel never listened"


class Reload(unittest.TestCase):
    def test_a_deleted_file_keeps_the_rules_and_allow_from_holds_on_open_connections(self):
        access = AccessFile()
        try:
            tool(access.path, "allow-from", "127.0.0.1", "127.0.0.2")
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api()
                # A kept-alive connection from 127.0.0.2, as the dashboard's polls keep one.
                kept = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10,
                                                  source_address=("127.0.0.2", 0))
                kept.request("GET", "/api/stats")
                self.assertEqual(kept.getresponse().read()[:1], b"{")

                tool(os.path.join(daemon.dir, "panel-access.json"), "allow-from", "127.0.0.1")
                self.assertEqual(daemon.request("POST", "/api/config/reload")[0], 200)
                kept.request("GET", "/api/stats")  # the same socket: closed without a reply
                with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                    kept.getresponse()
                kept.close()
                self.assertTrue(refused(daemon, "127.0.0.2"))

                # Deleted, then reloaded: the rules stay until a restart.
                os.unlink(os.path.join(daemon.dir, "panel-access.json"))
                self.assertEqual(daemon.request("POST", "/api/config/reload")[0], 200)
                self.assertTrue(daemon.wait_for(
                    "[❌ WEB-UI] panel-access.json is gone; the access rules in force stay until a restart", 10))
                self.assertTrue(refused(daemon, "127.0.0.3"))
                self.assertEqual(daemon.request("GET", "/api/stats")[0], 200)
            # Started without the file, the panel is open.
            with PanelDaemon(BINARY, "zv_e2e_access") as daemon:
                daemon.wait_for_api()
                self.assertEqual(daemon.request("GET", "/api/stats", source="127.0.0.3")[0], 200)
        finally:
            access.close()


READER_PATHS = ("/explore", "/api/search?q=network", "/api/hosts", "/api/cycles", "/opensearch.xml",
                "/api/host?name=www.ovra",
                "/api/history?host=www.ovra", "/api/changes?since=week", "/api/strips",
                "/feeds/new-hosts.atom", "/feeds/new-pages.atom", "/feeds/host-changes.atom?zone=ovra")
# What the operator gets on each reader path: the panel's database is empty, so the host
# route and the history answer their own 404.
READER_STATUS = {"/api/host?name=www.ovra": 404, "/api/history?host=www.ovra": 404}
# Every operator route, and a path no route names (the dashboard takes it). No request
# here is let through, so none of them acts.
OPERATOR_ROUTES = (("GET", "/"), ("GET", "/nowhere"), ("GET", "/api/stats"), ("GET", "/api/logs"),
                   ("GET", "/api/config"), ("GET", "/metrics"), ("POST", "/api/config"),
                   ("POST", "/api/config/reload"), ("POST", "/api/daemon/start"),
                   ("POST", "/api/daemon/stop"), ("POST", "/api/scan/force"))
DASHBOARD_LINK = b'<a class="back" href="/">Dashboard</a>'


def answer(daemon, method, path, headers=None, source="127.0.0.1"):
    """(status, body), or None when the connection is closed without a reply."""
    try:
        status, _, body = daemon.request(method, path, headers=headers, source=source, timeout=5)
    except (OSError, http.client.HTTPException):
        return None
    return status, body


class Readers(unittest.TestCase):
    """Two classes of clients: readers (/explore and its routes) and operators (the rest)."""

    def check(self, daemon, cases, served):
        """cases: (source, headers, label, reader paths' outcome, operator routes' outcome);
        an outcome is "served", a status, or None for a connection closed unanswered.
        A 401 to credentials is a failed login: the sixth of an address gets 429."""
        failed = collections.Counter()
        for source, headers, label, for_readers, for_operators in cases:
            for path in READER_PATHS:
                with self.subTest(who=label, path=path):
                    got = answer(daemon, "GET", path, headers, source)
                    if for_readers == 401 and headers:
                        failed[source] += 1
                        self.assertEqual(got[0], 429 if failed[source] > 5 else 401)
                    elif for_readers == "served":
                        self.assertEqual(got, served[path])
                    elif for_readers is None:
                        self.assertIsNone(got)
                    else:
                        self.assertEqual(got[0], for_readers)
            for method, path in OPERATOR_ROUTES:
                with self.subTest(who=label, path=path, method=method):
                    got = answer(daemon, method, path, headers, source)
                    if for_operators is None:
                        self.assertIsNone(got)
                    else:
                        self.assertEqual(got[0], for_operators)

    def served(self, daemon, headers):
        """What the operator gets on each reader path, the dashboard link taken out."""
        replies = {}
        for path in READER_PATHS:
            status, body = answer(daemon, "GET", path, headers)
            self.assertEqual(status, READER_STATUS.get(path, 200), path)
            replies[path] = (status, body.replace(b"\n  " + DASHBOARD_LINK, b""))
        return replies

    def test_open_readers_reach_the_readers_paths_only(self):
        access = AccessFile()
        try:
            token = tool(access.path, "add-token", "ops").strip()
            tool(access.path, "allow-from", "127.0.0.1")
            tool(access.path, "readers", "open")
            ops = {"Authorization": "Bearer " + token}
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=ops)
                served = self.served(daemon, ops)
                self.check(daemon, [
                    ("127.0.0.1", None, "reader on the operators' network", "served", 401),
                    ("127.0.0.2", None, "reader elsewhere", "served", None),
                    ("127.0.0.2", ops, "operator's token from elsewhere", "served", None),
                    ("127.0.0.2", {"Authorization": "Bearer " + token[::-1]}, "wrong token from elsewhere", "served", None),
                ], served)
                for method, path in OPERATOR_ROUTES:
                    if method == "GET":
                        self.assertEqual(answer(daemon, method, path, ops)[0], 404 if path == "/nowhere" else 200, path)
                # The link to the controls only for a client the operator's rules admit.
                self.assertIn(DASHBOARD_LINK, answer(daemon, "GET", "/explore", ops)[1])
                for headers, source in ((None, "127.0.0.1"), (None, "127.0.0.2"), (ops, "127.0.0.2")):
                    self.assertNotIn(DASHBOARD_LINK, answer(daemon, "GET", "/explore", headers, source)[1])
                self.assertNotIn("failed logins", daemon.output())
        finally:
            access.close()

    def test_readers_with_rules_of_their_own(self):
        access = AccessFile()
        try:
            # The same user name with another password for readers.
            tool(access.path, "add-user", "ops", password=PASSWORD)
            tool(access.path, "allow-from", "127.0.0.1")
            tool(access.path, "--readers", "add-user", "ops", password="reader password")
            reader_token = tool(access.path, "--readers", "add-token", "kiosk").strip()
            tool(access.path, "--readers", "allow-from", "127.0.0.2", "127.0.0.3", "127.0.0.5")
            ops, reader = basic("ops", PASSWORD), basic("ops", "reader password")
            kiosk = {"Authorization": "Bearer " + reader_token}
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=ops)
                served = self.served(daemon, ops)
                self.check(daemon, [
                    ("127.0.0.2", reader, "reader", "served", None),
                    ("127.0.0.2", kiosk, "reader's token", "served", None),
                    ("127.0.0.2", None, "reader without credentials", 401, None),
                    ("127.0.0.5", ops, "operator's password on the readers' network", 401, None),
                    ("127.0.0.4", reader, "outside both networks", None, None),
                ], served)
                # The operator reads too, and sees the link; a reader never does.
                for method, path in OPERATOR_ROUTES:
                    if method == "GET":
                        self.assertEqual(answer(daemon, method, path, ops)[0], 404 if path == "/nowhere" else 200, path)
                self.assertEqual(answer(daemon, "GET", "/api/hosts", ops), served["/api/hosts"])
                self.assertIn(DASHBOARD_LINK, answer(daemon, "GET", "/explore", ops)[1])
                self.assertNotIn(DASHBOARD_LINK, answer(daemon, "GET", "/explore", reader, "127.0.0.2")[1])
                # A reader's password, verified just now, is no operator's: 401 on the
                # operators' network for every path, the readers' too (not theirs).
                self.assertEqual(answer(daemon, "GET", "/api/stats", reader)[0], 401)
                self.assertEqual(answer(daemon, "GET", "/explore", reader)[0], 401)

                # The failure table holds for readers: five wrong passwords, then 429
                # even for the right one, on the readers' paths.
                for _ in range(5):
                    self.assertEqual(answer(daemon, "GET", "/api/hosts", basic("ops", "guess"), "127.0.0.3")[0], 401)
                self.assertEqual(answer(daemon, "GET", "/api/hosts", reader, "127.0.0.3")[0], 429)
                self.assertIn("[⛔ WEB-UI] 5 failed logins from 127.0.0.3: refused for 60 s", daemon.output())
                # The Host check too.
                status, _, _ = daemon.request("GET", "/api/hosts", headers=dict(reader, Host="evil.example"),
                                              source="127.0.0.2")
                self.assertEqual(status, 421)
        finally:
            access.close()

    def test_a_reload_changes_the_class_of_a_kept_alive_connection(self):
        access = AccessFile()
        try:
            token = tool(access.path, "add-token", "ops").strip()
            tool(access.path, "readers", "open")
            ops = {"Authorization": "Bearer " + token}
            with PanelDaemon(BINARY, "zv_e2e_access", files=access.files()) as daemon:
                daemon.wait_for_api(headers=ops)
                daemon_file = os.path.join(daemon.dir, "panel-access.json")
                kept = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10,
                                                  source_address=("127.0.0.2", 0))
                try:
                    kept.request("GET", "/api/hosts")
                    reply = kept.getresponse()
                    self.assertEqual((reply.status, reply.read()[:1]), (200, b"{"))
                    # Without the key, the operator's rules hold for every path again.
                    tool(daemon_file, "readers", "same")
                    self.assertEqual(daemon.request("POST", "/api/config/reload", headers=ops)[0], 200)
                    kept.request("GET", "/api/hosts")
                    reply = kept.getresponse()
                    self.assertEqual((reply.status, reply.read()), (401, b"401 credentials required\n"))
                finally:
                    kept.close()

                kept = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10,
                                                  source_address=("127.0.0.2", 0))
                try:
                    kept.request("GET", "/api/cycles", headers=ops)
                    self.assertEqual(kept.getresponse().read()[:1], b"[")
                    # Readers of 127.0.0.3 only, operators of 127.0.0.1: this open
                    # connection from 127.0.0.2 is closed without a reply.
                    tool(daemon_file, "allow-from", "127.0.0.1")
                    tool(daemon_file, "--readers", "allow-from", "127.0.0.3")
                    self.assertEqual(daemon.request("POST", "/api/config/reload", headers=ops)[0], 200)
                    kept.request("GET", "/api/cycles", headers=ops)
                    with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
                        kept.getresponse()
                finally:
                    kept.close()
                self.assertEqual(answer(daemon, "GET", "/api/cycles", None, "127.0.0.3")[0], 200)
                self.assertIsNone(answer(daemon, "GET", "/api/stats", ops, "127.0.0.3"))
        finally:
            access.close()


class ConfigSave(unittest.TestCase):
    def test_a_link_at_the_temporary_name_is_replaced_not_followed(self):
        with PanelDaemon(BINARY, "zv_e2e_access") as daemon:
            daemon.wait_for_api()
            victim = os.path.join(daemon.dir, "victim")
            daemon.write("victim", "untouched\n", 0o644)
            os.symlink(victim, os.path.join(daemon.dir, "config.json.tmp"))
            config = json.loads(daemon.request("GET", "/api/config")[2])
            config["max_depth"] = 9
            self.assertEqual(daemon.request("POST", "/api/config", body=json.dumps(config))[0], 200)
            self.assertEqual(daemon.read("victim"), b"untouched\n")
            self.assertEqual(json.loads(daemon.read("config.json"))["max_depth"], 9)
            self.assertFalse(os.path.islink(os.path.join(daemon.dir, "config.json")))
            self.assertFalse(os.path.lexists(os.path.join(daemon.dir, "config.json.tmp")))


class UnusableAtStart(unittest.TestCase):
    def test_an_unusable_file_keeps_the_panel_closed_with_a_fatal_line(self):
        folder = tempfile.mkdtemp(prefix="zv-e2e-access-")
        try:
            garbage = os.path.join(folder, "garbage.pem")
            with open(garbage, "w") as f:
                f.write("not a certificate\n")
            os.chmod(garbage, 0o600)  # also the key: one others can read fails before
            key = os.path.join(folder, "group.key")
            with open(key, "w") as f:
                f.write("not a key either\n")
            os.chmod(key, 0o640)
            cases = [
                ("{", 0o600, "parse error"),
                ('{"allow_from": ["127.0.0.1"]}', 0o644, "mode 0644 lets others read it; it must be 0600"),
                ('{"allow_from": ["127.0.0.1"]}', 0o600, 65534, "owned by uid 65534, not by the daemon's uid"),
                (json.dumps({"tls_cert": garbage, "tls_key": key}), 0o600,
                 f"tls_key {key}: mode 0640 lets others read it"),
                ('{"server_names": ["evil.example:80"]}', 0o600, '"server_names": not a host name'),
                (json.dumps({"tls_cert": garbage, "tls_key": garbage}), 0o600, "tls_cert " + garbage),
                (json.dumps({"tls_cert": garbage + ".missing", "tls_key": garbage}), 0o600,
                 "No such file or directory"),
            ]
            for text, mode, *owner, reason in cases:
                with self.subTest(reason=reason):
                    with PanelDaemon(BINARY, "zv_e2e_access",
                                     files={"panel-access.json": (text, mode, *owner)}) as daemon:
                        self.assertTrue(daemon.wait_for(FATAL, 30), daemon.output())
                        line = [l for l in daemon.output().splitlines() if FATAL in l][0]
                        self.assertIn(reason, line)
                        self.assertTrue(refused(daemon, "127.0.0.1"))
        finally:
            subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
