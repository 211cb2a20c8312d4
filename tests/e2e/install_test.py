#!/usr/bin/python3
"""cmake --install puts the daemon and its tools, its schema, an example configuration, its
manual page, a systemd unit with the files that make its user and folders, and the log file's
logrotate rules where an operator looks for them. The unit runs the daemon as its own
user in a sandbox that systemd-analyze rates 2.0 or lower, and leaves it the folders
it writes: its configuration, its log and its state.

    install_test.py BUILD_DIR [Install | UnderSystemd]

UnderSystemd starts the installed unit for real, and so needs a machine booted with
systemd; elsewhere it exits with status 77 (CTest's "not run") and says why.
"""

import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from zevodavu_test import promtool

BUILD_DIR = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOG_PATH = "/var/log/lumivex-crawler.log"  # the daemon's fixed log file
EXPOSURE_GOAL = 2.0
NOT_RUN = 77


def cache_value(key):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split("=", 1)[1].strip()
    raise AssertionError(f"{key} not in the CMake cache of {BUILD_DIR}")


def unit_settings(text):
    """The [Service] settings of a unit: name -> list of values, in order."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


class Installed:
    """cmake --install into a temporary root; removed on exit."""

    def __enter__(self):
        self.prefix = cache_value("CMAKE_INSTALL_PREFIX")
        self.dest = tempfile.mkdtemp(prefix="zv-install-")
        subprocess.run(["cmake", "--install", BUILD_DIR], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, DESTDIR=self.dest))
        self.root = self.dest + self.prefix
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dest, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def read(self, *parts):
        with open(self.path(*parts)) as f:
            return f.read()

    def unit_path(self):
        return self.path("lib", "systemd", "system", "zevodavu.service")


def exposure(unit_path):
    """systemd-analyze's overall exposure level of a unit file, and its report."""
    run = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit_path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", run.stdout)
    if not found:
        raise AssertionError("systemd-analyze security gave no exposure level (the systemd "
                             "package has systemd-analyze):\n" + run.stdout)
    return float(found.group(1)), run.stdout


class Install(unittest.TestCase):
    def test_layout_and_log_rotation(self):
        with Installed() as inst:
            for tool in ("zevodavu", "zevodavu-schema", "zevodavu-panel-access"):
                self.assertTrue(os.access(inst.path("sbin", tool), os.X_OK), tool)
            for name in ("schema.sql", "config.example.json"):
                self.assertTrue(os.path.isfile(inst.path("share", "zevodavu", name)), name)
            # The manual page, where man finds it, names this installation's paths.
            page = inst.read("share", "man", "man8", "zevodavu.8")
            self.assertIn(f"{inst.prefix}/lib/systemd/system/zevodavu.service", page)
            self.assertNotRegex(page, r"@[A-Z_]+@")
            # The alerting rules lie beside the unit, as promtool accepts them.
            rules_file = inst.path("lib", "systemd", "system", "zevodavu.rules.yml")
            promtool.check_rules(rules_file)
            rotation = os.path.join(inst.dest, "etc", "logrotate.d", "zevodavu")
            rules = inst.read(rotation)
            # logrotate itself reads the file, knowing the service's user as an installed
            # machine does: a debug run parses it and changes nothing.
            passwd, group = self.users_after_sysusers(inst)
            check = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && exec "$@"',
                 "sh", passwd, group, "logrotate", "--debug", "--state", os.path.join(inst.dest, "status"),
                 rotation], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(check.returncode, 0, check.stdout)
            self.assertNotIn("error", check.stdout.lower(), check.stdout)
        directives = [line.strip() for line in rules.splitlines() if not line.lstrip().startswith("#")]
        self.assertNotIn("copytruncate", directives)  # the daemon opens the file for every line

    def test_unit_runs_the_daemon_as_its_own_user_in_its_folders(self):
        with Installed() as inst:
            unit = unit_settings(inst.read(inst.unit_path()))
            self.assertEqual(unit["ExecStart"], [f"{inst.prefix}/sbin/zevodavu"])
            # The database is brought up to date before every start, from the installed files.
            self.assertEqual(unit["ExecStartPre"], [f"{inst.prefix}/sbin/zevodavu-schema upgrade"])
            self.assertEqual(sorted(os.listdir(inst.path("share", "zevodavu", "migrations"))),
                             sorted(n for n in os.listdir(os.path.join(SOURCE_DIR, "migrations"))
                                    if n.endswith(".sql")))
            passwd, _ = self.users_after_sysusers(inst)
            user = self.entry(passwd, unit["User"][0])
            self.assertNotEqual(user.pw_uid, 0)
            self.assertEqual(unit.get("Group"), [user.pw_name])

            # tmpfiles makes the working directory the user's own, and the daemon's fixed
            # log path a link into the log folder the unit lets it write.
            run = subprocess.run(["systemd-tmpfiles", "--create", f"--root={inst.dest}",
                                  inst.path("lib", "tmpfiles.d", "zevodavu.conf")],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(run.returncode, 0, run.stdout)
            workdir = unit["WorkingDirectory"][0]
            self.assertIn(workdir, unit["ReadWritePaths"])
            info = os.stat(inst.dest + workdir)
            self.assertEqual((info.st_uid, info.st_mode & 0o777), (user.pw_uid, 0o700))
            logs = "/var/log/" + unit["LogsDirectory"][0]
            self.assertEqual(os.path.realpath(inst.dest + LOG_PATH),
                             os.path.realpath(inst.dest + logs + "/" + os.path.basename(LOG_PATH)))
            # logrotate rotates the file itself (it refuses links), as the user.
            rules = inst.read(os.path.join(inst.dest, "etc", "logrotate.d", "zevodavu"))
            self.assertIn(logs + "/" + os.path.basename(LOG_PATH) + " {", rules)
            self.assertIn(f"su {user.pw_name} {user.pw_name}", rules)
            # The search index and other state go under $STATE_DIRECTORY.
            self.assertEqual(unit["StateDirectory"], ["zevodavu"])

    def test_unit_loads_cleanly_and_exposure_is_at_most_the_goal(self):
        with Installed() as inst:
            # systemd's own parser, on the installed unit with its binary where the
            # temporary root has it: a misspelt or unknown setting is a warning there.
            text = inst.read(inst.unit_path())
            checked = os.path.join(inst.dest, "zevodavu.service")
            with open(checked, "w") as f:
                f.write(text.replace(f"={inst.prefix}/sbin/", "=" + inst.path("sbin") + "/"))
            verify = subprocess.run(["systemd-analyze", "verify", "--man=no", checked],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual((verify.returncode, verify.stdout), (0, ""))
            level, report = exposure(inst.unit_path())
        print(f"exposure level {level}", file=sys.stderr)
        self.assertLessEqual(level, EXPOSURE_GOAL, report)
        # What the issue names, each checked by systemd-analyze's own table.
        for line in ("User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=",
                     "PrivateTmp=", "PrivateDevices=", "ProtectKernelTunables=", "ProtectKernelModules=",
                     "ProtectControlGroups=", "CapabilityBoundingSet=~CAP_SYS_ADMIN",
                     "RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~…",
                     "SystemCallFilter=~@privileged", "MemoryDenyWriteExecute="):
            rows = [row for row in report.splitlines() if row[2:].startswith(line)]
            self.assertTrue(rows, f"no row {line!r} in:\n{report}")
            self.assertTrue(all(row.startswith("✓") for row in rows), "\n".join(rows))

    @staticmethod
    def users_after_sysusers(inst):
        """The machine's passwd and group files with the service's user added by
        systemd-sysusers from the installed file, in the temporary root."""
        etc = os.path.join(inst.dest, "etc")
        os.makedirs(etc, exist_ok=True)
        for name in ("passwd", "group"):
            shutil.copy2("/etc/" + name, os.path.join(etc, name))
        run = subprocess.run(["systemd-sysusers", f"--root={inst.dest}",
                              inst.path("lib", "sysusers.d", "zevodavu.conf")],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise AssertionError("systemd-sysusers failed:\n" + run.stdout)
        return os.path.join(etc, "passwd"), os.path.join(etc, "group")

    def entry(self, passwd, name):
        with open(passwd) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    return pwd.struct_passwd(fields[:2] + [int(fields[2]), int(fields[3])] + fields[4:7])
        raise AssertionError(f"no user {name} in {passwd}")


class UnderSystemd(unittest.TestCase):
    """The installed unit started by the machine's systemd: the daemon writes its
    config, its log through the fixed path and its state folder, and can write
    nothing else."""

    UNIT = "zevodavu.service"

    def test_daemon_writes_its_config_log_and_state(self):
        state = subprocess.run(["systemctl", "is-active", self.UNIT], stdout=subprocess.PIPE, text=True)
        if state.stdout.strip() not in ("inactive", "unknown") or os.path.exists("/etc/zevodavu"):
            raise AssertionError("zevodavu is installed on this machine; run this test where it is not")
        if BUILD_DIR.startswith(("/home/", "/root/", "/tmp/")):
            raise AssertionError(f"{BUILD_DIR}: the unit hides /home, /root and /tmp; build elsewhere")
        with Installed() as inst:
            unit = inst.read(inst.unit_path()).replace(f"={inst.prefix}/sbin/", "=" + BUILD_DIR + "/")
            made = [path for path in ("/etc/zevodavu", "/var/lib/zevodavu", "/var/log/zevodavu", LOG_PATH)
                    if not os.path.lexists(path)]
            subprocess.run(["systemd-sysusers", inst.path("lib", "sysusers.d", "zevodavu.conf")], check=True)
            subprocess.run(["systemd-tmpfiles", "--create", inst.path("lib", "tmpfiles.d", "zevodavu.conf")],
                           check=True)
            runtime = "/run/systemd/system/" + self.UNIT
            with open(runtime, "w") as f:
                f.write(unit)
            try:
                subprocess.run(["systemctl", "daemon-reload"], check=True)
                subprocess.run(["systemctl", "start", self.UNIT], check=True)
                self.check_running(pwd.getpwnam("zevodavu"))
            finally:
                subprocess.run(["systemctl", "stop", self.UNIT], check=False)
                os.remove(runtime)
                subprocess.run(["systemctl", "daemon-reload"], check=False)
                for path in made:
                    if os.path.islink(path) or os.path.isfile(path):
                        os.remove(path)
                    else:
                        shutil.rmtree(path, ignore_errors=True)

    def check_running(self, user):
        config, log = "/etc/zevodavu/config.json", "/var/log/zevodavu/lumivex-crawler.log"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not (os.path.exists(config) and os.path.exists(log)):
            time.sleep(0.2)
        journal = subprocess.run(["journalctl", "-u", self.UNIT, "--no-pager", "-n", "50"],
                                 stdout=subprocess.PIPE, text=True).stdout
        # A missing config.json is written with the defaults: the folder is writable.
        info = os.stat(config)
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (user.pw_uid, 0o600), journal)
        with open(LOG_PATH) as f:
            self.assertIn("Lumivex Daemon Initialized", f.read(), journal)
        show = subprocess.run(["systemctl", "show", "-p", "MainPID", "-p", "ActiveState", self.UNIT],
                              stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("ActiveState=active", show, journal)
        pid = re.search(r"MainPID=(\d+)", show).group(1)
        with open(f"/proc/{pid}/environ") as f:
            self.assertIn("STATE_DIRECTORY=/var/lib/zevodavu", f.read().split("\0"))
        # In the daemon's own view of the file system, as its user: the state folder
        # takes a file, the system does not.
        for path, writable in (("/var/lib/zevodavu/probe", True), ("/etc/zevodavu/probe", True),
                               ("/usr/probe", False), ("/var/log/probe", False)):
            run = subprocess.run(["nsenter", f"--target={pid}", "--mount", f"--setuid={user.pw_uid}",
                                  f"--setgid={user.pw_gid}", "touch", path],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(run.returncode == 0, writable, f"{path}: {run.stdout}")
            if writable:
                os.remove(path)


if __name__ == "__main__":
    if sys.argv[1:2] == ["UnderSystemd"] and not os.path.isdir("/run/systemd/system"):
        print("not run: this machine was not booted with systemd (PID 1 is "
              f"{open('/proc/1/comm').read().strip()}); the unit's sandbox is checked offline by the "
              "Install test", file=sys.stderr)
        sys.exit(NOT_RUN)
    unittest.main(verbosity=2)
