#!/usr/bin/python3
"""The simulated network predicts what the daemon finds from copies of a few of the
daemon's constants; a copy that drifts makes expected.json wrong in ways that are
hard to trace. This compares each copy with the daemon's source. (The host-label,
skip and query-key lists need no check: both sides read the same list files.)"""

import os
import re
import unittest

import generate  # scripts/testnet.d, on PYTHONPATH

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def source(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def constant(path, name):
    m = re.search(r"\b" + name + r"\s*=\s*(?:size_t\{)?(\d+)", source(path))
    if not m:
        raise AssertionError(f"{name} not found in {path}")
    return int(m.group(1))


def sql_constant(name):
    """The text of a statement of src/store/store.h, its string literals joined."""
    m = re.search(r"\b" + name + r"\s*=\s*((?:\s*\"(?:[^\"\\]|\\.)*\")+)\s*;", source("src/store/store.h"))
    if not m:
        raise AssertionError(f"{name} not found in src/store/store.h")
    return "".join(re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1)))


class TestnetTables(unittest.TestCase):
    def test_redirect_limit(self):
        self.assertEqual(generate.MAX_REDIRECT_REQUESTS, constant("src/crawl/fetch.h", "kMaxRequests"))

    def test_preview_length(self):
        self.assertEqual(generate.PREVIEW_CHARS, constant("src/page/read.cpp", "kPreviewCodePoints"))

    def test_category_weights(self):
        statement = sql_constant("kUpdatePageRank")
        daemon = {}
        for equal, listed, weight in re.findall(
                r"WHEN wh\.category (?:= '([^']*)'|IN \(([^)]*)\)) THEN ([0-9.]+)", statement):
            names = [equal] if equal else re.findall(r"'([^']*)'", listed)
            for name in names:
                daemon[name] = float(weight)
        default = re.search(r"ELSE ([0-9.]+) END", statement)
        self.assertTrue(daemon and default, "the weights of kUpdatePageRank were not recognised")
        # The network leaves out the categories that weigh the default.
        expected = {k: v for k, v in daemon.items() if v != float(default.group(1))}
        self.assertEqual(generate.WEIGHTS, expected)

    def test_lists_come_from_the_daemons_files(self):
        self.assertEqual(generate.FORCE_LOOKUPS[0], "cs.node1")
        self.assertEqual(len(generate.FORCE_LOOKUPS), 46)
        self.assertIn("phpsessid", generate.IGNORED_QUERY_KEYS)
        self.assertIn("?print=", generate.SKIP_PATTERNS)


if __name__ == "__main__":
    unittest.main()
