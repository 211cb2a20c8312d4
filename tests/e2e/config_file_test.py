#!/usr/bin/python3
"""config.json through the built daemon's panel when things go wrong: a save on a full
file system, in a read-only folder, through a link; bodies that are not an object; a
file that is not JSON at start and at reload. A save either replaces the whole file or
leaves it as it was, and says which.

    config_file_test.py DAEMON_BINARY [TestClass]

The folders are a 64 KB tmpfs and a read-only bind mount, so the test runs as root.
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

from zevodavu_test.daemon import DaemonProcess, free_port, wait_or_kill

BINARY = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "zevodavu")
NOT_SAVED = "[❌ SYSTEM] config.json was not saved: "
NOT_JSON = "[⚠️ SYSTEM] config.json is not well-formed JSON ("
LOADED = "[🔧 SYSTEM] Configuration loaded."
SAVED = "[🔧 SYSTEM] Config saved via Web UI."
FALLBACK = "127.0.0.1:8080"


def run(*command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed (the test runs as root): {done.stdout}")


class FolderDaemon(DaemonProcess):
    """The daemon in a folder `etc` of its own, prepared by `prepare(etc)` (a mount, a
    link) once config.json is written there; its output, and its state under
    $STATE_DIRECTORY, beside that folder. Mounts made by `prepare` are listed in
    `mounts` and undone when the daemon has stopped."""

    def __init__(self, config_text, prepare=None):
        self.dir = tempfile.mkdtemp(prefix="zv-e2e-config-")
        self.etc = os.path.join(self.dir, "etc")
        os.mkdir(self.etc, 0o700)
        self.config_text, self.mounts, self.proc = config_text, [], None
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.out = open(self.out_path, "w")
        try:
            if prepare:
                prepare(self)
            if not os.path.lexists(self.path("config.json")):
                self.write_etc("config.json", config_text)
            os.mkdir(os.path.join(self.dir, "state"))
            self.proc = subprocess.Popen([BINARY], cwd=self.etc, stdout=self.out, stderr=subprocess.STDOUT,
                                         env=dict(os.environ, STATE_DIRECTORY=os.path.join(self.dir, "state")))
        except BaseException:
            self.unmount()
            self.out.close()
            subprocess.run(["rm", "-rf", self.dir], check=False)
            raise

    def path(self, name):
        return os.path.join(self.etc, name)

    def write_etc(self, name, text):
        fd = os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def mount(self, *args):
        run("mount", *args)
        self.mounts.append(self.etc)

    def unmount(self):
        while self.mounts:
            subprocess.run(["umount", self.mounts.pop()], check=False)

    def stop(self):
        alive = self.proc is not None and self.proc.poll() is None
        if alive:
            self.proc.terminate()
            wait_or_kill(self.proc, 10)
        self.unmount()
        self.out.close()
        output = self.output()
        subprocess.run(["rm", "-rf", self.dir], check=False)
        return alive, output

    def lines(self, text):
        return [line for line in self.output().splitlines() if text in line]


def listening(pid):
    """The addresses the process `pid` listens on over TCP."""
    table = subprocess.run(["ss", "-ltnpH"], stdout=subprocess.PIPE, text=True, check=True).stdout
    return sorted(row.split()[3] for row in table.splitlines() if f"pid={pid}," in row)


def request(port, method, path, body=None):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body)
        reply = conn.getresponse()
        return reply.status, reply.read().decode()
    finally:
        conn.close()


def config(port):
    return {"database": {"host": "127.0.0.1", "port": "1", "user": "u", "password": "db secret",
                         "dbname": "d", "sslmode": "disable"},
            "zone_names": ["ovra."], "max_depth": 3, "max_workers": 0, "web_ui_port": f"127.0.0.1:{port}",
            "schedule_hours": 12, "cf_credentials": [{"account_id": "a", "api_token": "token a"}],
            "ai_prompt": "short"}


def answered(daemon, port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and daemon.proc.poll() is None:
        try:
            return request(port, "GET", "/api/config")
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"the panel did not answer on port {port}:\n{daemon.output()}")


def fill(folder):
    """Fills the file system of `folder` to the last byte."""
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (4096, 1):
            try:
                while os.write(fd, b"x" * size):
                    pass
            except OSError:
                pass
    finally:
        os.close(fd)


def full_tmpfs(daemon):
    daemon.mount("-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", daemon.etc)
    daemon.write_etc("config.json", daemon.config_text)
    fill(daemon.etc)


def read_only(daemon):
    daemon.write_etc("config.json", daemon.config_text)
    daemon.mount("--bind", daemon.etc, daemon.etc)
    run("mount", "-o", "remount,bind,ro", daemon.etc)


def linked(daemon):
    target = os.path.join(daemon.dir, "kept", "zevodavu.json")
    os.mkdir(os.path.dirname(target), 0o700)
    with open(target, "w") as f:
        f.write(daemon.config_text)
    os.symlink("../kept/zevodavu.json", daemon.path("config.json"))


class Saves(unittest.TestCase):
    def test_a_save_replaces_the_whole_file_or_leaves_it_and_says_why(self):
        # (case, how the folder is made, status, text in the reply)
        cases = [
            ("full 64 KB tmpfs", full_tmpfs, 500, "No space left on device"),
            ("read-only bind mount", read_only, 500, "Read-only file system"),
            ("config.json a link", linked, 200, ""),
        ]
        for name, prepare, status, reason in cases:
            with self.subTest(name):
                port = free_port()
                stored = config(port)
                with FolderDaemon(json.dumps(stored, indent=2), prepare) as daemon:
                    answered(daemon, port)
                    file_path = os.path.realpath(daemon.path("config.json"))
                    with open(file_path, "rb") as f:
                        before = f.read()
                    body = dict(stored, max_depth=9, ai_prompt="p" * 6000)
                    body["database"] = dict(stored["database"], password="")
                    got = request(port, "POST", "/api/config", json.dumps(body))
                    shown = json.loads(request(port, "GET", "/api/config")[1])
                    with open(file_path, "rb") as f:
                        after = f.read()
                    if status == 200:
                        self.assertEqual(got, (200, ""))
                        # The link stays a link, and its target holds the whole new file.
                        self.assertTrue(os.path.islink(daemon.path("config.json")))
                        saved = json.loads(after)
                        self.assertEqual((saved["max_depth"], saved["ai_prompt"]), (9, "p" * 6000))
                        self.assertEqual(saved["database"]["password"], "db secret")
                        self.assertEqual(saved["cf_credentials"][0]["api_token"], "token a")
                        self.assertEqual(os.listdir(os.path.dirname(file_path)), ["zevodavu.json"])
                        self.assertEqual(shown["max_depth"], 9)
                        self.assertEqual(daemon.lines(SAVED), [daemon.lines(SAVED)[0]])
                        continue
                    self.assertEqual(got[0], status, got)
                    self.assertIn(reason, got[1])
                    self.assertIn("unchanged", got[1])
                    # Nothing changed: the file byte for byte, and the configuration in force.
                    self.assertEqual(after, before)
                    self.assertEqual((shown["max_depth"], shown["ai_prompt"]), (3, "short"))
                    self.assertEqual(sorted(os.listdir(daemon.etc)), sorted(
                        ["config.json"] + (["filler"] if prepare is full_tmpfs else [])))
                    lines = daemon.lines(NOT_SAVED)
                    self.assertEqual(len(lines), 1, daemon.output())
                    self.assertIn(reason, lines[0])
                    self.assertEqual(daemon.lines(SAVED), [])

    def test_a_body_that_is_not_an_object_changes_nothing(self):
        port = free_port()
        with FolderDaemon(json.dumps(config(port))) as daemon:
            shown = answered(daemon, port)[1]
            with open(daemon.path("config.json"), "rb") as f:
                before = f.read()
            for body in ("null", "  null  ", "[]", "[{\"max_depth\": 1}]", "\"text\"", "5"):
                with self.subTest(body=body):
                    status, reply = request(port, "POST", "/api/config", body)
                    self.assertEqual(status, 400, reply)
                    self.assertIn("top level", reply)
            with open(daemon.path("config.json"), "rb") as f:
                self.assertEqual(f.read(), before)
            self.assertEqual(request(port, "GET", "/api/config")[1], shown)
            self.assertEqual(daemon.lines(SAVED), [])


class BrokenFile(unittest.TestCase):
    BROKEN = '{\n  "max_depth": 3,\n  "zone_names": ["ovra."\n}\n'
    WHERE = "at line 4, column 1"

    def test_at_start_the_panel_serves_on_loopback_only_and_the_file_is_kept(self):
        with FolderDaemon(self.BROKEN) as daemon:
            status, text = answered(daemon, 8080)
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(text)["web_ui_port"], "")
            self.assertEqual(listening(daemon.proc.pid), [FALLBACK], daemon.output())
            self.assertTrue(daemon.wait_for("[🌍 WEB-UI]", 10))
            output = daemon.output()
            self.assertIn(f"[⚠️ WEB-UI] web_ui_port names no port: the panel serves on {FALLBACK} only", output)
            lines = daemon.lines(NOT_JSON)
            self.assertEqual(len(lines), 1, output)
            self.assertIn(self.WHERE, lines[0])
            self.assertLess(output.index(NOT_JSON), output.index(LOADED))
            with open(daemon.path("config.json")) as f:
                self.assertEqual(f.read(), self.BROKEN)

    def test_at_reload_nothing_changes_and_one_line_says_where(self):
        port = free_port()
        with FolderDaemon(json.dumps(config(port))) as daemon:
            before = answered(daemon, port)[1]
            daemon.write_etc("config.json", self.BROKEN.replace("3", "7"))
            self.assertEqual(request(port, "POST", "/api/config/reload"), (200, ""))
            self.assertEqual(request(port, "GET", "/api/config")[1], before)
            lines = daemon.lines(NOT_JSON)
            self.assertEqual(len(lines), 1, daemon.output())
            self.assertIn(self.WHERE, lines[0])
            self.assertEqual(len(daemon.lines(LOADED)), 2)
            with open(daemon.path("config.json")) as f:
                self.assertEqual(f.read(), self.BROKEN.replace("3", "7"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
