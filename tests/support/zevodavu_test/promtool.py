"""Prometheus's own checker (promtool, Debian package prometheus) on the alerting rules
that ship in dist/ and on a /metrics body."""

import os
import re
import shutil
import subprocess

from zevodavu_test import SOURCE_DIR

RULES = os.path.join(SOURCE_DIR, "dist", "zevodavu.rules.yml")

# Names in a PromQL expression that are functions, operators or keywords, not series.
_NOT_SERIES = {"and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right",
               "sum", "min", "max", "avg", "count", "increase", "rate", "absent", "time", "bool", "offset"}


def promtool():
    path = shutil.which("promtool")
    if not path:
        raise AssertionError("promtool is missing: apt-get install prometheus "
                             "(scripts/install-deps test installs it)")
    return path


def check_rules(path=RULES):
    """promtool check rules on `path`; raises with its output when it fails."""
    run = subprocess.run([promtool(), "check", "rules", path], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0:
        raise AssertionError(f"promtool check rules {path}:\n{run.stdout}")
    return run.stdout


def check_metrics(text):
    """promtool check metrics on a /metrics body: it fails on a body it cannot parse and
    on every lint problem it reports."""
    run = subprocess.run([promtool(), "check", "metrics"], input=text, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if run.returncode != 0 or run.stdout.strip():
        raise AssertionError(f"promtool check metrics (status {run.returncode}):\n{run.stdout}")


def rule_series(path=RULES):
    """The series names the rules' expressions read."""
    names = set()
    with open(path) as f:
        lines = f.read().splitlines()
    exprs, i = [], 0
    while i < len(lines):
        m = re.match(r"^(\s*)expr:\s*(.*)$", lines[i])
        if m:
            indent, first = len(m.group(1)), m.group(2)
            if first == "|":
                body = []
                i += 1
                while i < len(lines) and (not lines[i].strip() or len(lines[i]) - len(lines[i].lstrip()) > indent):
                    body.append(lines[i])
                    i += 1
                exprs.append("\n".join(body))
                continue
            exprs.append(first)
        i += 1
    for expr in exprs:
        expr = re.sub(r'\{[^}]*\}', "", expr)  # label matchers
        expr = re.sub(r'\[[^]]*\]', "", expr)  # ranges
        expr = re.sub(r'"[^"]*"', "", expr)
        for name in re.findall(r"[A-Za-z_:][A-Za-z0-9_:]*", expr):
            if name not in _NOT_SERIES:
                names.add(name)
    if not names:
        raise AssertionError(f"no series found in the expressions of {path}")
    return names


def exported_families(text):
    """The families a /metrics body declares (# TYPE lines)."""
    return set(re.findall(r"^# TYPE (\S+) \S+$", text, re.M))


# Series Prometheus makes itself for every scrape target.
SCRAPE_SERIES = {"up"}
