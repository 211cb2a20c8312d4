"""Headless Chromium, one page of it driven through the DevTools protocol. The system
python has the websocket module from python3-websocket.

Every page is shown at 1280x900 CSS pixels, one device pixel each, so that screenshots
have the same size on every machine. Browser.screenshot writes a PNG where the test
asks; a screenshot with a `publish` name is also written into the folder that the
environment variable ZEVODAVU_SCREENSHOTS names, when it is set (the pictures of the
documentation, docs/images/).

Browser.viewport changes the size (the phones of PHONES, as a mobile device); press
types keys as the keyboard would; axe runs axe-core in the page and returns what it
finds (scripts/install-deps test installs it into AXE_DIR)."""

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
PHONES = [(390, 844), (360, 640)]  # the phone viewports the pages are checked at
# Where scripts/install-deps test puts axe-core (npm, pinned by tests/support/axe).
AXE_DIR = os.environ.get("ZEVODAVU_AXE_DIR", "/var/cache/zevodavu/axe")
AXE_SCRIPT = os.path.join(AXE_DIR, "node_modules", "axe-core", "axe.min.js")

# What Input.dispatchKeyEvent needs of each key: its code and Windows key code, and
# the text it types.
KEYS = {
    "Tab": ("Tab", 9, ""), "Enter": ("Enter", 13, "\r"), " ": ("Space", 32, " "),
    "ArrowLeft": ("ArrowLeft", 37, ""), "ArrowUp": ("ArrowUp", 38, ""),
    "ArrowRight": ("ArrowRight", 39, ""), "ArrowDown": ("ArrowDown", 40, ""),
    "Home": ("Home", 36, ""), "End": ("End", 35, ""), "Escape": ("Escape", 27, ""),
}
SHIFT = 8  # the modifier bit of Input.dispatchKeyEvent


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

    def viewport(self, width, height, mobile=None):
        """The page's viewport from now on; `mobile` (by default: narrower than 800 px)
        makes it a phone's, with its meta viewport and touch."""
        mobile = width < 800 if mobile is None else mobile
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                         "deviceScaleFactor": 1, "mobile": mobile})
        self.call("Emulation.setTouchEmulationEnabled", {"enabled": mobile})

    def press(self, key, shift=False):
        """One key pressed and released, as a keyboard sends it (KEYS names those known)."""
        code, number, text = KEYS[key]
        common = {"key": key, "code": code, "windowsVirtualKeyCode": number,
                  "nativeVirtualKeyCode": number, "modifiers": SHIFT if shift else 0}
        down = dict(common, type="keyDown" if text else "rawKeyDown")
        if text:
            down["text"] = down["unmodifiedText"] = text
        self.call("Input.dispatchKeyEvent", down)
        self.call("Input.dispatchKeyEvent", dict(common, type="keyUp"))

    def focused(self):
        """The element with the focus, as its id, or its tag and classes when it has none."""
        return self.js("(e => !e ? null : e.id || (e.tagName.toLowerCase() + "
                       "[...e.classList].map(c => '.' + c).join('')))(document.activeElement)")

    def sideways(self):
        """How many CSS pixels the page scrolls sideways (0: none)."""
        return self.js("Math.max(document.documentElement.scrollWidth, document.body.scrollWidth)"
                       " - document.documentElement.clientWidth")

    def axe(self):
        """The violations axe-core finds in the page as it is now, every impact, as
        [{id, impact, help, nodes: [selector...]}]."""
        if not os.path.exists(AXE_SCRIPT):
            raise AssertionError(f"{AXE_SCRIPT} is missing: run scripts/install-deps test "
                                 "(it installs axe-core from the npm registry)")
        if not self.js("typeof window.axe === 'object'"):
            with open(AXE_SCRIPT, encoding="utf-8") as f:
                result = self.call("Runtime.evaluate", {"expression": f.read()})
            if "exceptionDetails" in result:
                raise RuntimeError(f"axe-core did not load: {result['exceptionDetails']}")
        return self.js("axe.run(document, { resultTypes: ['violations'] }).then(r => r.violations.map(v => "
                       "({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map(n => n.target.join(' ')) })))")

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
