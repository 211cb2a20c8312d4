#!/usr/bin/python3
"""The alerting rules of dist/zevodavu.rules.yml pass `promtool check rules`; the /metrics
body of a daemon just started (fresh database, no scan) passes `promtool check metrics`
and holds every series the rules read, but the provider's requests, which appear at the
first request (e2e.metrics checks them after a scan).

    alert_rules_test.py DAEMON_BINARY
"""

import sys
import unittest
import urllib.request

from zevodavu_test import promtool
from zevodavu_test.panel import PanelDaemon

BINARY = sys.argv.pop(1)

# Families with labels that the daemon declares only once a series of them is counted.
COUNTED_FIRST = {"zevodavu_provider_requests_total"}


class AlertRules(unittest.TestCase):
    def test_rules_pass_promtool(self):
        out = promtool.check_rules()
        self.assertIn("SUCCESS", out)

    def test_metrics_of_a_started_daemon_pass_promtool_and_hold_the_rules_series(self):
        with PanelDaemon(BINARY, "zv_check_alert_rules") as daemon:
            url = f"http://127.0.0.1:{daemon.port}/metrics"
            text = daemon.wait_until_answered(
                lambda: urllib.request.urlopen(url, timeout=10).read().decode(), 20)
        promtool.check_metrics(text)
        families = promtool.exported_families(text)
        self.assertIn("zevodavu_search_index", families)
        missing = promtool.rule_series() - promtool.SCRAPE_SERIES - COUNTED_FIRST - families
        self.assertEqual(missing, set(), "series the alerting rules read that /metrics lacks")


if __name__ == "__main__":
    unittest.main()
