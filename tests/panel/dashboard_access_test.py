#!/usr/bin/python3
"""The dashboard behind a password, in headless Chromium.

Usage: dashboard_access_test.py PANEL_TEST_SERVER SOURCE_DIR

Starts the panel with a panel-access.json that holds one user (written with
zevodavu-panel-access). A browser that cancels the password prompt sees the 401 page
and no dashboard; one that answers the prompt, as a person would, gets the dashboard,
whose polls and buttons then work with the credentials the browser keeps.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from zevodavu_test.browser import Browser
from zevodavu_test.dashboard import Panel, check, failures

USER, PASSWORD = "ops", "dashboard pass"


class PromptedBrowser(Browser):
    """Answers every password prompt with `credentials`, or cancels it when None."""

    def __init__(self, workdir, credentials):
        super().__init__(workdir)
        self.credentials = credentials
        self.prompts = 0
        self.call("Fetch.enable", {"handleAuthRequests": True, "patterns": [{"urlPattern": "*"}]})

    def _handle_event(self, message):
        method = message.get("method")
        if method == "Fetch.requestPaused":
            self._send("Fetch.continueRequest", {"requestId": message["params"]["requestId"]})
        elif method == "Fetch.authRequired":
            self.prompts += 1
            if self.credentials:
                answer = {"response": "ProvideCredentials", "username": self.credentials[0],
                          "password": self.credentials[1]}
            else:
                answer = {"response": "CancelAuth"}
            self._send("Fetch.continueWithAuth", {"requestId": message["params"]["requestId"],
                                                  "authChallengeResponse": answer})
        else:
            super()._handle_event(message)


def main():
    binary, source_dir = sys.argv[1], sys.argv[2]
    workdir = tempfile.mkdtemp(prefix="panel-access-dashboard-")
    access = os.path.join(workdir, "panel-access.json")
    subprocess.run([os.path.join(source_dir, "dist", "zevodavu-panel-access"), "--file", access, "add-user", USER,
                    "--password-stdin"], input=PASSWORD + "\n", text=True, check=True)
    panel = Panel(binary, workdir)
    url = f"http://127.0.0.1:{panel.port}/"
    try:
        refused = PromptedBrowser(workdir, None)
        try:
            refused.call("Page.navigate", {"url": url})
            check(refused.wait_for("document.readyState === 'complete' && document.body !== null"),
                  "the page without credentials loads")
            check(refused.prompts >= 1, "the browser is asked for credentials")
            check(refused.wait_for("document.body.innerText.includes('401 credentials required')"),
                  "without credentials the browser shows the 401 text")
            check(refused.js("document.getElementById('statusBadge') === null"),
                  "without credentials no dashboard is shown")
        finally:
            refused.close()

        browser = PromptedBrowser(workdir, (USER, PASSWORD))
        try:
            panel.send("counters 7 2 1 5", "log prompted hello")
            browser.call("Page.navigate", {"url": url})
            check(browser.wait_for("document.readyState === 'complete' && document.title === 'Lumivex C&C'"),
                  "the dashboard loads after the prompt")
            check(browser.prompts >= 1, "the browser was asked once for credentials")
            check(browser.wait_for("document.body.innerText.includes('prompted hello')"),
                  "the log poll works with the browser's credentials")
            stats = browser.js("fetch('/api/stats').then(r => r.status + ' ' + r.headers.get('content-type'))")
            check(stats == "200 text/plain; charset=utf-8", f"a fetch from the page is let in ({stats})")
            browser.js("fetch('/api/daemon/stop', {method: 'POST'}).then(r => r.status)")
            check(browser.wait_for("fetch('/api/stats').then(r => r.json()).then(s => !s.daemonEnabled)"),
                  "an action from the page works")
        finally:
            browser.close()
    finally:
        panel.close()
    if failures:
        print(f"{len(failures)} check(s) failed; the panel's folder is {workdir}")
        sys.exit(1)
    shutil.rmtree(workdir, ignore_errors=True)
    print("all access checks passed")


if __name__ == "__main__":
    main()
