"""Headless Chromium, one page of it driven through the DevTools protocol. The system
python has the websocket module from python3-websocket.

Every page is shown at 1280x900 CSS pixels, one device pixel each, so that screenshots
have the same size on every machine. Browser.screenshot writes a PNG where the test
asks; a screenshot with a `publish` name is also written into the folder that the
environment variable ZEVODAVU_SCREENSHOTS names, when it is set (the pictures of the
documentation, docs/images/)."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import websocket

from zevodavu_test.daemon import free_port, wait_or_kill

CHROMIUM = "/usr/bin/chromium"
WIDTH, HEIGHT = 1280, 900  # the page's viewport, in CSS pixels


class Browser:
    """One page of Chromium over the DevTools protocol. JavaScript dialogs are
    accepted as they open and their messages kept in `dialogs`."""

    def __init__(self, workdir):
        if not os.path.exists(CHROMIUM):
            sys.exit(f"{CHROMIUM} is missing: install the chromium package (scripts/install-deps)")
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="panel-chromium-")
        self.log = open(os.path.join(workdir, "chromium.log"), "wb")
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             f"--user-data-dir={self.profile}", f"--remote-debugging-port={self.port}",
             f"--window-size={WIDTH},{HEIGHT}", "about:blank"],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.ws = websocket.create_connection(self._page_socket(), timeout=10,
                                              suppress_origin=True)
        self.next_id = 0
        self.dialogs = []
        self.call("Page.enable")
        self.call("Runtime.enable")
        # The window's own frame takes part of --window-size; this fixes the viewport.
        self.call("Emulation.setDeviceMetricsOverride", {"width": WIDTH, "height": HEIGHT,
                                                         "deviceScaleFactor": 1, "mobile": False})

    def _page_socket(self):
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list",
                                            timeout=2) as r:
                    pages = [t for t in json.load(r) if t.get("type") == "page"]
                if pages:
                    return pages[0]["webSocketDebuggerUrl"]
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        sys.exit("Chromium did not open its debugging port; see chromium.log")

    def _send(self, method, params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        return self.next_id

    def _handle_event(self, message):
        if message.get("method") == "Page.javascriptDialogOpening":
            self.dialogs.append(message["params"]["message"])
            self._send("Page.handleJavaScriptDialog", {"accept": True})

    def call(self, method, params=None):
        wanted = self._send(method, params or {})
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self._handle_event(message)

    def pump(self, seconds):
        """Reads events (dialogs) for a while."""
        self.ws.settimeout(seconds)
        try:
            self._handle_event(json.loads(self.ws.recv()))
        except websocket.WebSocketTimeoutException:
            pass
        finally:
            self.ws.settimeout(10)

    def js(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression,
                                                "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, seconds=15):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.js(expression):
                return True
            time.sleep(0.1)
        return False

    def wait_dialog(self, seconds=5):
        deadline = time.time() + seconds
        while time.time() < deadline and not self.dialogs:
            self.pump(0.2)
        return self.dialogs.pop(0) if self.dialogs else None

    def click(self, selector):
        self.js(f"document.querySelector({json.dumps(selector)}).click()")

    def screenshot(self, path, publish=None):
        """The viewport as a PNG into `path`; with `publish` (a file name such as
        "dashboard.png"), also into $ZEVODAVU_SCREENSHOTS/publish when that is set."""
        png = base64.b64decode(self.call("Page.captureScreenshot", {"format": "png"})["data"])
        paths = [path]
        if publish and os.environ.get("ZEVODAVU_SCREENSHOTS"):
            folder = os.environ["ZEVODAVU_SCREENSHOTS"]
            os.makedirs(folder, exist_ok=True)
            paths.append(os.path.join(folder, publish))
        for target in paths:
            with open(target, "wb") as f:
                f.write(png)

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.terminate()
            wait_or_kill(self.proc, 10)
            self.log.close()
            shutil.rmtree(self.profile, ignore_errors=True)
