#!/usr/bin/python3
"""The dashboard page in headless Chromium, driven through the DevTools protocol.

Usage: dashboard_test.py PANEL_TEST_SERVER BUILD_DIR

Starts the panel (panel_test_server) in a new folder with a config.json holding
secrets, starts Chromium on a loopback debugging port, and checks what the page
shows and sends. Screenshots go to BUILD_DIR/panel-dashboard.png and
BUILD_DIR/panel-settings.png. Both processes are stopped by their PIDs.
"""
import json
import os
import shutil
import sys
import tempfile

from zevodavu_test.browser import Browser
from zevodavu_test.dashboard import Panel, check, failures


def text(selector):
    return f"document.querySelector({json.dumps(selector)}).textContent"


def dashboard_follows_the_stats(b, panel):
    check(b.js("document.title") == "Lumivex C&C", "title")
    check(b.wait_for(f"{text('#categories')} === 'Awaiting Data...'"),
          "no category yet: Awaiting Data...")
    check(b.wait_for(f"{text('#statusBadge')} === '● IDLE'"), "badge IDLE")
    check(b.js(f"{text('#nextRun')}").startswith("11h 59m"), "next-run text as sent")

    panel.send("counters 3 4 5 6", "queue 2", "category <b>Gaming</b>", "category Gaming",
               "category Gaming", "log [🤖 AI] ERR <img src=x onerror=window.injected=1>",
               "log [🤖 AI] classified", "log [✅ ALIVE] fine", "log plain line")
    check(b.wait_for(f"{text('#active')} === '3'"), "cards follow the stats")
    cards = b.js("['spiderQueue','aiQueue','active','dead','skipped','media']"
                 ".map(id => document.getElementById(id).textContent)")
    check(cards == ["2", "0", "3", "4", "5", "6"], f"six cards {cards}")
    rows = b.js("[...document.querySelectorAll('#categories .category')]"
                ".map(r => [...r.children].map(c => c.textContent))")
    check(rows == [["<b>Gaming</b>", "1"], ["Gaming", "2"]], f"category rows {rows}")
    check(b.js("document.querySelector('#categories b') === null"),
          "markup in a category name shown literally")

    check(b.wait_for(f"{text('#logView')}.includes('classified')"), "log lines arrive")
    styles = b.js("""[...document.querySelectorAll('#logView div')].map(d => {
        const s = getComputedStyle(d); return [d.textContent, s.color, s.fontWeight]; })""")
    by_text = {line.split("] ", 1)[1]: (colour, weight) for line, colour, weight in styles}
    err = by_text.get("[🤖 AI] ERR <img src=x onerror=window.injected=1>")
    check(err == ("rgb(255, 85, 85)", "700"), f"[🤖 with ERR in the error style {err}")
    check(by_text.get("[🤖 AI] classified", ("",))[0] == "rgb(189, 147, 249)", "[🤖 in the AI style")
    check(by_text.get("[✅ ALIVE] fine", ("",))[0] == "rgb(74, 246, 38)", "[✅ in the info style")
    check(b.js("document.querySelector('#logView img') === null && !window.injected"),
          "markup in a log line shown literally")
    rules = [("[🤖 AI] ERR x", "error"), ("[❌ DEAD] x", "error"), ("[❌ FATAL] x", "error"),
             ("[⚠️ AI] RATE LIMIT", "error"), ("[🛑 SYSTEM] x", "error"), ("[🤖 AI] x", "ai"),
             ("[🌐 x", "notice"), ("[🚀 x", "notice"), ("[⏰ x", "notice"), ("[🔄 x", "notice"),
             ("[🌍 x", "notice"), ("[▶️ x", "notice"), ("[✅ x", "info"), ("[🔧 x", "info"),
             ("[⚠️ DNS] error, dead", ""), ("🤖 without bracket", "")]
    got = b.js(f"{json.dumps([line for line, _ in rules])}.map(logClass)")
    check(got == [style for _, style in rules], f"log colour rules in order {got}")

    b.click("#stopBtn")
    check(b.wait_for(f"{text('#statusBadge')} === '● STOPPED'"), "Stop: badge STOPPED")
    check(b.js("getComputedStyle(document.getElementById('statusBadge')).color")
          == "rgb(207, 102, 121)", "STOPPED in red")
    check(b.js(text("#nextRun")) == "Daemon Stopped", "next run: Daemon Stopped")
    b.click("#startBtn")
    check(b.wait_for(f"{text('#statusBadge')} === '● IDLE'"), "Start: badge IDLE")
    b.click("#forceBtn")
    check(b.wait_for(f"{text('#statusBadge')} === '● SCANNING'"), "Force Scan: badge SCANNING")
    check(b.js("getComputedStyle(document.getElementById('statusBadge')).backgroundColor")
          == "rgba(3, 218, 198, 0.1)", "badge background at one tenth")
    b.click("#reloadBtn")
    check(b.wait_dialog() == "Config Reloaded from Disk!", "Reload alert")


def log_keeps_the_scroll_position(b, panel):
    panel.send(*[f"log filler line {i}" for i in range(80)])
    check(b.wait_for(f"{text('#logView')}.includes('filler line 79')"), "many log lines")
    check(b.wait_for("(v => v.scrollHeight - v.scrollTop - v.clientHeight <= 10)"
                     "(document.getElementById('logView'))"), "log follows the bottom")
    b.js("document.getElementById('logView').scrollTop = 0")
    panel.send("log reader is up there")
    check(b.wait_for(f"{text('#logView')}.includes('reader is up there')"), "new line arrives")
    check(b.js("document.getElementById('logView').scrollTop") == 0,
          "a reader scrolled up is not pulled down")


def log_keeps_its_lines_on_an_unreadable_reply(b, panel):
    """A 200 log reply that is not a list (an object, null, a text) keeps the view."""
    panel.send("log last line before the odd replies")
    check(b.wait_for(f"{text('#logView')}.includes('last line before the odd replies')"),
          "line before the odd replies arrives")
    b.js("""(() => {
        window.realFetch = window.fetch;
        window.oddReplies = 0;
        const bodies = ['{"lines": []}', 'null', '"text"', '7'];
        window.fetch = (path, init) => String(path).includes('/api/logs')
            ? Promise.resolve(new Response(bodies[window.oddReplies++ % bodies.length],
                  {status: 200, headers: {'Content-Type': 'application/json'}}))
            : window.realFetch(path, init);
    })()""")
    check(b.wait_for("window.oddReplies >= 8", 15), "the log poll got the odd replies")
    check(b.js(f"{text('#logView')}.includes('last line before the odd replies')"),
          "the log view keeps its last lines")
    b.js("window.fetch = window.realFetch")
    panel.send("log after the odd replies")
    check(b.wait_for(f"{text('#logView')}.includes('after the odd replies')"),
          "the next good reply shows again")


def screenshot_dashboard(b, panel, build_dir):
    """A scan in progress, for the picture."""
    panel.send("counters 412 37 88 1290", "queue 1500",
               *[f"category {name}" for name in ["Gaming", "Gaming", "Router & Admin",
                                                  "Media & Streaming", "Core Services"]],
               "log [🌐 CRAWL] http://wiki.ovra/ depth 1",
               "log [❌ DEAD] http://old.ovra/: connection refused",
               "log [🤖 AI] http://wiki.ovra/ -> Web Services & Blogs")
    b.wait_for(f"{text('#categories')}.includes('Core Services')")
    b.wait_for(f"{text('#logView')}.includes('Web Services & Blogs')")
    b.js("(v => v.scrollTop = v.scrollHeight)(document.getElementById('logView'))")
    b.screenshot(os.path.join(build_dir, "panel-dashboard.png"))


def settings_form(b, panel, build_dir):
    b.click("#tabSettings")
    check(b.wait_for("document.getElementById('db_host').value === 'db.ovra'"), "form loads")
    form = b.js("""({
        password: $('db_password').value, depth: $('max_depth').value, zones: $('zone_names').children.length,
        boxes: [...document.querySelectorAll('.account')].map(x => [
            x.querySelector('.account_id').value, x.querySelector('.api_token').value,
            x.querySelector('.model').value]),
        prompt: $('ai_prompt').value, hidden: document.getElementById('dashboard').hidden ||
            getComputedStyle(document.getElementById('dashboard')).display === 'none'})""")
    check(form["password"] == "" and form["depth"] == "5" and form["zones"] == 1,
          f"fields filled, password empty {form}")
    check(form["boxes"] == [["acc1", "", "@cf/meta/llama-2-7b-chat-int8"],
                            ["acc2", "", "@cf/meta/llama-3-8b-instruct"]],
          f"accounts: tokens empty, unknown model shows the first choice {form['boxes']}")
    check(form["prompt"] == "Classify <this> & that", "prompt as text")
    check(form["hidden"], "dashboard panel hidden")
    b.click("[data-section=secAccounts]")
    b.screenshot(os.path.join(build_dir, "panel-settings.png"))

    b.js("$('db_host').value = 'edited'")
    b.click("#tabDashboard")
    b.click("#tabSettings")
    check(b.wait_for("$('db_host').value === 'db.ovra'"), "re-opening the form discards edits")

    b.js("""$('max_depth').value = '';
            $('max_workers').value = '7.9';
            document.querySelector('[data-list=zone_names]').click();
            $('zone_names').lastElementChild.querySelector('input').value = '   ';
            $('zone_names').firstElementChild.querySelector('input').value = '  ovra.  ';
            $('addAccount').click();
            const box = $('cf_credentials').lastElementChild;
            box.querySelector('.api_token').value = 'token without id';
            box.querySelector('.comment').value = 'nobody';""")
    b.click("#saveBtn")
    check(b.wait_dialog() == "Configuration Saved Successfully! Changes apply to next run.",
          "Save alert")
    saved = panel.stored()
    check(saved["max_depth"] == 0, f"empty Max Depth saved as 0 ({saved['max_depth']})")
    check(saved["max_workers"] == 7, "whole number read from 7.9")
    check(saved["zone_names"] == ["ovra."], f"lists trimmed, blank rows left out {saved['zone_names']}")
    check(saved["database"]["password"] == "db-secret", "untouched password kept")
    creds = [(c["account_id"], c["api_token"], c["model"]) for c in saved["cf_credentials"]]
    check(creds == [("acc1", "tok1", "@cf/meta/llama-2-7b-chat-int8"),
                    ("acc2", "tok2", "@cf/meta/llama-3-8b-instruct")],
          f"tokens kept, account without id dropped {creds}")
    check(saved["ai_prompt"] == "Classify <this> & that", "prompt saved unchanged")

    b.click("#tabDashboard")
    b.click("#tabSettings")
    check(b.wait_for("$('max_depth').value === '50'"), "reload shows 50 for a stored 0")


def main():
    binary, build_dir = sys.argv[1], sys.argv[2]
    workdir = tempfile.mkdtemp(prefix="panel-dashboard-")
    panel = Panel(binary, workdir)
    browser = None
    try:
        browser = Browser(workdir)
        browser.call("Page.navigate", {"url": f"http://127.0.0.1:{panel.port}/"})
        check(browser.wait_for("document.readyState === 'complete'"), "page loads")
        dashboard_follows_the_stats(browser, panel)
        log_keeps_the_scroll_position(browser, panel)
        log_keeps_its_lines_on_an_unreadable_reply(browser, panel)
        screenshot_dashboard(browser, panel, build_dir)
        settings_form(browser, panel, build_dir)
    finally:
        if browser:
            browser.close()
        panel.close()
    if failures:
        print(f"{len(failures)} check(s) failed; the panel's folder is {workdir}")
        sys.exit(1)
    shutil.rmtree(workdir, ignore_errors=True)
    print("all dashboard checks passed")


if __name__ == "__main__":
    main()
