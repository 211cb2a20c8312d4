#!/usr/bin/python3
"""cmake --install puts the daemon, its schema, an example configuration, a
systemd unit and the log file's logrotate rules where an operator looks for them.

    install_test.py BUILD_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = sys.argv.pop(1) if len(sys.argv) > 1 else "build"


def cache_value(key):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{key} not in the CMake cache of {BUILD_DIR}")


class Install(unittest.TestCase):
    def test_install_layout_and_unit(self):
        prefix = cache_value("CMAKE_INSTALL_PREFIX")
        with tempfile.TemporaryDirectory() as dest:
            subprocess.run(["cmake", "--install", BUILD_DIR], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DESTDIR=dest))
            root = dest + prefix
            daemon = os.path.join(root, "sbin", "zevodavu")
            self.assertTrue(os.access(daemon, os.X_OK), daemon)
            for name in ("schema.sql", "config.example.json"):
                self.assertTrue(os.path.isfile(os.path.join(root, "share", "zevodavu", name)), name)
            with open(os.path.join(root, "lib", "systemd", "system", "zevodavu.service")) as f:
                unit = f.read().splitlines()
            rotation = os.path.join(dest, "etc", "logrotate.d", "zevodavu")
            with open(rotation) as f:
                rules = f.read()
            # logrotate itself reads the file: a debug run parses it and changes nothing.
            check = subprocess.run(["logrotate", "--debug", "--state", os.path.join(dest, "status"), rotation], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
            self.assertEqual(check.returncode, 0, check.stdout)
            self.assertNotIn("error", check.stdout.lower(), check.stdout)
        directives = [line.strip() for line in rules.splitlines() if not line.lstrip().startswith("#")]
        self.assertIn("/var/log/lumivex-crawler.log {", directives)
        self.assertNotIn("copytruncate", directives)  # the daemon opens the file for every line
        for line in (f"ExecStart={prefix}/sbin/zevodavu", "Restart=on-failure",
                     "WorkingDirectory=/etc/zevodavu", "ConfigurationDirectory=zevodavu",
                     "ConfigurationDirectoryMode=0700", "StandardOutput=journal",
                     "WantedBy=multi-user.target"):
            self.assertIn(line, unit)


if __name__ == "__main__":
    unittest.main(verbosity=2)
