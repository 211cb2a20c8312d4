#!/usr/bin/python3
"""The panel's access file against the built daemon over real sockets: allowed
networks, passwords, tokens, the limit on failed attempts, reloads, HTTPS with a CA
made for the test, and a file that is unusable at start. The file is written with
scripts/panel-access.

    panel_access_test.py DAEMON_BINARY [TestClass]
"""

import base64
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from panel_daemon import PanelDaemon  # noqa: E402
from testnet import SOURCE_DIR  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.getcwd(), "zevodavu")
TOOL = os.path.join(SOURCE_DIR, "scripts", "panel-access")
PASSWORD = "correct horse: battery"
FATAL = "[❌ FATAL] Web UI Failed: panel-access.json: "


def tool(path, *args, password=None):
    """Runs scripts/panel-access on the file at `path`; returns its output."""
    done = subprocess.run([TOOL, "--file", path] + list(args) + (["--password-stdin"] if password else []),
                          input=(password + "\n") if password else None, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"scripts/panel-access {' '.join(args)} failed: {done.stderr}")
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
                        self.assertEqual(status, 200, path)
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

                # Without the CA the certificate is not trusted; plain HTTP gets no reply.
                with self.assertRaises(ssl.SSLCertVerificationError):
                    conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, timeout=10,
                                                       context=ssl.create_default_context())
                    conn.request("GET", "/api/stats")
                self.assertTrue(refused(daemon, "127.0.0.1"))
        finally:
            access.close()


def make_certificates(folder):
    """A CA and a certificate for 127.0.0.1 signed by it; returns the CA's file."""
    def run(*command):
        subprocess.run(command, check=True, capture_output=True, cwd=folder)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=zevodavu panel test CA")
    run("openssl", "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext")
    return os.path.join(folder, "ca.pem")


class UnusableAtStart(unittest.TestCase):
    def test_an_unusable_file_keeps_the_panel_closed_with_a_fatal_line(self):
        folder = tempfile.mkdtemp(prefix="zv-e2e-access-")
        try:
            garbage = os.path.join(folder, "garbage.pem")
            with open(garbage, "w") as f:
                f.write("not a certificate\n")
            cases = [
                ("{", 0o600, "parse error"),
                ('{"allow_from": ["127.0.0.1"]}', 0o644, "mode 0644 lets others read it; it must be 0600"),
                (json.dumps({"tls_cert": garbage, "tls_key": garbage}), 0o600, "tls_cert " + garbage),
                (json.dumps({"tls_cert": garbage + ".missing", "tls_key": garbage}), 0o600,
                 "No such file or directory"),
            ]
            for text, mode, reason in cases:
                with self.subTest(reason=reason):
                    with PanelDaemon(BINARY, "zv_e2e_access", files={"panel-access.json": (text, mode)}) as daemon:
                        self.assertTrue(daemon.wait_for(FATAL, 30), daemon.output())
                        line = [l for l in daemon.output().splitlines() if FATAL in l][0]
                        self.assertIn(reason, line)
                        self.assertTrue(refused(daemon, "127.0.0.1"))
        finally:
            subprocess.run(["rm", "-rf", folder], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
