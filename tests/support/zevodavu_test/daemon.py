"""The daemon as a process in a folder of its own, and a free port for it."""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time


def wait_or_kill(proc, seconds):
    """Waits for `proc` to end, and kills it when it has not after `seconds`."""
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    """A port no socket held a moment ago, from below the range the system gives outgoing
    connections, so that no client's connection takes it before the daemon binds it."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[0]) - 1
    low = max(1024, high - 12000)
    for _ in range(1000):
        port = random.randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise AssertionError(f"no free port in {low}-{high}")


class DaemonProcess:
    """The daemon in a temporary folder of its own with its config.json, its output in
    stdout.log there; stopped, and the folder removed, on exit."""

    def __init__(self, config, prefix="zv-e2e-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.port = int(config["web_ui_port"].rsplit(":", 1)[1])
        self.write("config.json", json.dumps(config, ensure_ascii=False))
        self.out_path = os.path.join(self.dir, "stdout.log")
        self.out = open(self.out_path, "w")
        self.proc = None

    def start(self, command):
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT)

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return text in self.output()

    def wait_until_answered(self, ask, seconds):
        """What `ask` returns once the control API answers it."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                return ask()
            except OSError:
                time.sleep(0.2)
        raise AssertionError("control API did not answer on port %d\n%s" % (self.port, self.output()))

    def stop(self):
        """Stops the daemon; False when it had already ended by itself (a crash)."""
        alive = self.proc.poll() is None
        if alive:
            self.proc.terminate()
            wait_or_kill(self.proc, 10)
        self.out.close()
        output = self.output()
        subprocess.run(["rm", "-rf", self.dir], check=False)
        return alive, output

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        code = self.proc.poll()
        alive, output = self.stop()
        if not alive:
            ended = "the daemon ended by itself during the test (exit status %s):\n%s" % (code, output[-5000:])
            if exc_type is None:
                raise AssertionError(ended)
            # The test failed on something else; the daemon's own end is the likelier cause.
            print(ended, file=sys.stderr)
