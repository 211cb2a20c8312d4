#!/usr/bin/python3
"""tools/check-docs on small trees: a tree whose docs name everything passes, and each
kind of gap (a route, a setting, an access key, a log line, a link, an anchor) is
reported on a line of its own naming what is missing."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check-docs")

TREE = {
    "src/panel/api.cpp": """
constexpr Route kRoutes[] = {
    {"/", handleDashboard},
    {"/api/stats", handleStats},
    {"/api/search", reader<explore::search>, true},
};
""",
    "src/panel/access.cpp": """
AccessRules decodeRules(const std::string& text) {
  checkKeys(doc, {"allow_from", "users"}, "");
  checkKeys(user, {"name", "password_hash"}, " in a user");
}
""",
    "src/core/config.cpp": """
Result<void> decodeConfigObject(std::string_view json, AppConfig& into, bool firstValueOnly) {
  auto credential = [&](const Json& v, CFCredential& c, const std::string& path) {
    decodeObject(v, path, errors, {{"account_id", text(c.AccountID)}});
  };
  decodeObject(*parsed, "", errors,
               {{"database", [&](const Json& x, const std::string& p) {
                   decodeObject(x, p, errors, {{"host", text(db.Host)}, {"port", text(db.Port)}});
                 }},
                {"cf_credentials", credentials}});
}
""",
    "config.example.json": '{"database": {"host": "127.0.0.1", "port": "5432"}, "cf_credentials": []}\n',
    "src/core/log_throttle.h": """
// "[❌ TAG] What failed: error"
inline void logThrottled(LogThrottle& throttle, const char* tag, const char* what,
                         const std::string& error) {
  if (d.suppressed == 0)
    logMsg("[❌ %s] %s failed: %s", tag, what, error.c_str());
  else
    logMsg("[❌ %s] %s failed: %s (%lld more)", tag, what, error.c_str(), n);
}
""",
    "src/core/log.h": "void logMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));\n",
    "src/core/log.cpp": """
void logMsg(const char* format, ...) {
  put("[" + localNow("%H:%M:%S") + "] [⚠️ LOG] " + std::to_string(dropped) +
      " lines left out\\n");
}
""",
    "src/crawl/crawl.cpp": """
void f() {
  logMsg("[✅ ALIVE] Active Node: %s", url.c_str());  // "[🚫 NOT] a line"
  logMsg(
      "[⚠️ QUEUE] Crawl queue full: links are dropped "
      "while it stays full.");
  logThrottled(failures, "CRAWL", "Fetch", e.what());
}
""",
    "src/search/index.cpp": """
struct Writer {
  void cannotRead(const char* what, const std::string& error) {
    logThrottled(readFailures_, "SEARCH", what, error);
  }
  void run() {
    cannotRead("Counting pages", counted.error());
    cannotRead("Reading pages", rows.error());
  }
};
""",
    "docs/api.md": """# API
## `GET /`
### `GET /api/stats`
## `/api/search?q=`
""",
    "docs/configuration.md": """# Configuration
| Key | Meaning |
|---|---|
| `database.host`, `database.port` | where |
| `cf_credentials[].account_id` | account |
| `"cf_credentials"` | list |

The access file: `allow_from`, `users` (each with `name` and `password_hash`).
""",
    "docs/troubleshooting.md": """# Troubleshooting
## [✅ ALIVE]
- `[✅ ALIVE] Active Node: %s`
- `[⚠️ QUEUE] Crawl queue full: links are dropped while it stays full.`
- `[⚠️ LOG] %s lines left out`

| Line | Meaning |
|---|---|
| `[❌ CRAWL] Fetch failed: %s` | one |
| `[❌ CRAWL] Fetch failed: %s (%lld more)` | two |

`[❌ SEARCH] Counting pages failed: %s`, `[❌ SEARCH] Counting pages failed: %s (%lld more)`,
`[❌ SEARCH] Reading pages failed: %s` and `[❌ SEARCH] Reading pages failed: %s (%lld more)`.
A tag alone, `[❌ SEARCH]`, is no line; `[✅ ALIVE] Active Node: http://www.ovra/` and
`[⚠️ QUEUE] Crawl queue full` are lines with their values, or the start of one.
""",
    "README.md": """# Daemon
See [the API](docs/api.md#get-apistats), [settings](docs/configuration.md),
[the second heading](docs/guide.md#running-under-systemd-debian-12-1), [a folder](docs/)
and [the web](https://example.org/missing). `[a](not-a-link.md)` is code.
<img src="docs/images/shot.png" alt="shot">
""",
    "docs/guide.md": """# Guide
## Running under systemd (Debian 12)
## Running under systemd (Debian 12)
[Top](#guide), [back](../README.md#daemon).
```
[not checked](nowhere.md)
```
""",
    "docs/images/shot.png": "",
}


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stdout


def changed(path, old, new):
    tree = dict(TREE)
    if old not in tree[path]:
        raise AssertionError(f"fixture {path} has no {old!r}")
    tree[path] = tree[path].replace(old, new)
    return tree


class CheckDocs(unittest.TestCase):
    def test_complete_tree_passes(self):
        status, out = run(TREE)
        self.assertEqual(status, 0, out)
        self.assertTrue(out.startswith("check-docs: the docs name every"), out)

    def test_each_gap_is_reported(self):
        cases = [
            # (what, tree, a line the report must hold)
            ("route without a heading",
             changed("docs/api.md", "### `GET /api/stats`", "`GET /api/stats` in text"),
             "docs/api.md: route /api/stats (src/panel/api.cpp:4)"),
            ("route named only as a longer path",
             changed("docs/api.md", "## `GET /`", "## `GET /explore`"),
             "docs/api.md: route / (src/panel/api.cpp:3)"),
            ("nested key of the example",
             changed("docs/configuration.md", "`database.port`", "port"),
             "docs/configuration.md: key `port` (config.example.json: database.port)"),
            ("key only the decoder names",
             changed("docs/configuration.md", "`cf_credentials[].account_id`", "account"),
             "docs/configuration.md: key `account_id` (src/core/config.cpp:4)"),
            ("key of the access file",
             changed("docs/configuration.md", "`password_hash`", "the hash"),
             "docs/configuration.md: key `password_hash` (src/panel/access.cpp:4)"),
            ("log line not there",
             changed("docs/troubleshooting.md", "- `[✅ ALIVE] Active Node: %s`\n", ""),
             "docs/troubleshooting.md: log line (src/crawl/crawl.cpp:3) is not there: "
             "[✅ ALIVE] Active Node: %s"),
            ("log line differing in its conversion",
             changed("docs/troubleshooting.md", "Active Node: %s`", "Active Node: %d`"),
             "log line (src/crawl/crawl.cpp:3) is not there: [✅ ALIVE] Active Node: %s"),
            ("format of joined literals",
             changed("src/crawl/crawl.cpp", "while it stays full.", "while it stays full!"),
             "log line (src/crawl/crawl.cpp:4) is not there: [⚠️ QUEUE] Crawl queue full: "
             "links are dropped while it stays full!"),
            ("line joined with +",
             changed("src/core/log.cpp", " lines left out", " lines dropped"),
             "log line (src/core/log.cpp:3) is not there: [⚠️ LOG] %s lines dropped"),
            ("format text the daemon no longer writes, though a value could fill it",
             changed("src/core/log.cpp", " lines left out", " lines dropped"),
             "docs/troubleshooting.md:5: no line of src/ is written so: [⚠️ LOG] %s lines left out"),
            ("throttled line, literal subject",
             changed("src/crawl/crawl.cpp", '"Fetch"', '"Reading"'),
             "log line (src/crawl/crawl.cpp:7) is not there: [❌ CRAWL] Reading failed: %s"),
            ("throttled line, subject given by the callers",
             changed("src/search/index.cpp", '"Reading pages"', '"Reading rows"'),
             "log line (src/search/index.cpp:4) is not there: "
             "[❌ SEARCH] Reading rows failed: %s (%lld more)"),
            ("format that is not a literal",
             changed("src/crawl/crawl.cpp", 'logMsg("[✅ ALIVE] Active Node: %s", url.c_str());',
                     "logMsg(kAlive, url.c_str());"),
             "src/crawl/crawl.cpp:3: logMsg's format is not a string literal"),
            ("line the daemon no longer writes",
             changed("src/crawl/crawl.cpp", 'logMsg("[✅ ALIVE] Active Node: %s", url.c_str());', ""),
             "docs/troubleshooting.md:3: no line of src/ is written so: [✅ ALIVE] Active Node: %s"),
            ("line with values the daemon no longer writes",
             changed("docs/troubleshooting.md", "Active Node: http://", "Active host: http://"),
             "docs/troubleshooting.md:14: no line of src/ is written so: "
             "[✅ ALIVE] Active host: http://www.ovra/"),
            ("link to a missing file",
             changed("README.md", "(docs/configuration.md)", "(docs/config.md)"),
             "README.md:2: link docs/config.md: docs/config.md does not exist"),
            ("link to a missing image",
             changed("README.md", "shot.png", "shot2.png"),
             "README.md:5: link docs/images/shot2.png: docs/images/shot2.png does not exist"),
            ("anchor naming no heading",
             changed("README.md", "#get-apistats", "#get-api-stats"),
             "README.md:2: link docs/api.md#get-api-stats: docs/api.md has no heading #get-api-stats"),
            ("third of two repeated headings",
             changed("README.md", "debian-12-1", "debian-12-2"),
             "docs/guide.md has no heading #running-under-systemd-debian-12-2"),
            ("anchor in the same file",
             changed("docs/guide.md", "(#guide)", "(#guides)"),
             "docs/guide.md:4: link #guides: docs/guide.md has no heading #guides"),
        ]
        for what, tree, expected in cases:
            with self.subTest(what):
                status, out = run(tree)
                self.assertEqual(status, 1, out)
                self.assertTrue(any(expected in line for line in out.splitlines()), out)

    def test_missing_docs_are_named(self):
        tree = {k: v for k, v in TREE.items() if k not in ("docs/api.md", "docs/troubleshooting.md")}
        status, out = run(tree)
        self.assertEqual(status, 1)
        self.assertIn("docs/api.md: missing", out.splitlines())
        self.assertIn("docs/troubleshooting.md: missing", out.splitlines())


if __name__ == "__main__":
    unittest.main()
