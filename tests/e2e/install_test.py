#!/usr/bin/python3
"""cmake --install puts the daemon and its tools, its schema, an example configuration, its
manual page, a systemd unit with the files that make its user and folders, and the log file's
logrotate rules where an operator looks for them. The unit runs the daemon as its own
user in a sandbox that systemd-analyze rates 2.0 or lower, and leaves it the folders
it writes: its configuration, its log and its state.

    install_test.py BUILD_DIR [Install | UnderSystemd]

UnderSystemd starts the installed unit for real, under the machine's systemd or, where
systemd is not PID 1 (a container, CI), under a systemd that systemd-nspawn boots in the
Debian tree tools/systemd-tree makes.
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
# Where tools/systemd-tree made the Debian tree that UnderSystemd boots where systemd is
# not PID 1.
SYSTEMD_TREE = os.environ.get("ZEVODAVU_SYSTEMD_TREE", "/var/cache/zevodavu/systemd-bookworm")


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
            # The database is brought up to date before every start, from the installed files;
            # the daemon starts whatever the outcome ("-"), and no start limit cuts a migration.
            self.assertEqual(unit["ExecStartPre"], [f"-{inst.prefix}/sbin/zevodavu-schema upgrade"])
            self.assertEqual(unit["TimeoutStartSec"], ["infinity"])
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
                f.write(text.replace(f"{inst.prefix}/sbin/", inst.path("sbin") + "/"))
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

    @staticmethod
    def entry(passwd, name):
        with open(passwd) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    return pwd.struct_passwd(fields[:2] + [int(fields[2]), int(fields[3])] + fields[4:7])
        raise AssertionError(f"no user {name} in {passwd}")


class Machine:
    """Where the unit runs: this machine when systemd is its PID 1; elsewhere (a
    container, CI) a Debian 12 tree booted with systemd-nspawn, with a throw-away
    overlay over the tree, no network (so no database), and the installed files bound
    read-only where they are installed. `run` runs a command there, `path` is where one
    of its files is seen from here; `sbin` holds the daemon's programs there."""

    def __init__(self, inst):
        self.nspawn = self.leader = None
        # The machine's own systemd runs the programs of the build folder.
        self.sbin, self.installed = BUILD_DIR, inst.root
        if os.path.isdir("/run/systemd/system"):
            return
        if not os.path.isfile(os.path.join(SYSTEMD_TREE, ".zevodavu-packages")):
            raise AssertionError(f"no systemd as PID 1 and no Debian tree at {SYSTEMD_TREE} to boot one in: "
                                 "run tools/systemd-tree (scripts/install-deps test does)")
        if not os.path.ismount("/sys/fs/cgroup"):
            raise AssertionError("no control groups at /sys/fs/cgroup, which systemd-nspawn needs (`ip netns exec` "
                                 "mounts a /sys without them: run the test under `nsenter --net=/var/run/netns/NAME`)")
        self.sbin, self.installed = inst.prefix + "/sbin", inst.prefix
        self.console = tempfile.TemporaryFile()
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", SYSTEMD_TREE, "--volatile=overlay", "--boot", "--register=no",
             "--keep-unit", "--console=pipe", "--private-network", "--machine=zevodavu-test",
             f"--bind-ro={inst.root}:{inst.prefix}"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        try:
            self.wait_for_boot()
        except BaseException:
            self.close()
            raise

    def wait_for_boot(self):
        deadline = time.monotonic() + 120
        state = ""
        while time.monotonic() < deadline and self.nspawn.poll() is None:
            if self.leader is None:
                with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                    children = f.read().split()
                for pid in children:
                    with open(f"/proc/{pid}/comm") as f:
                        if f.read().strip() == "systemd":
                            self.leader = pid
            if self.leader is not None:
                state = self.run("systemctl", "is-system-running").stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        self.console.seek(0)
        raise AssertionError(f"systemd-nspawn did not boot {SYSTEMD_TREE} (state {state!r}, exit status "
                             f"{self.nspawn.poll()}):\n{self.console.read().decode(errors='replace')}")

    def run(self, *command):
        enter = ["nsenter", f"--target={self.leader}", "--all"] if self.nspawn else []
        return subprocess.run(enter + list(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def path(self, path):
        return f"/proc/{self.leader}/root{path}" if self.nspawn else path

    def close(self):
        if not self.nspawn:
            return
        self.nspawn.terminate()  # halts the container's systemd
        try:
            self.nspawn.wait(60)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()
        self.console.close()


class UnderSystemd(unittest.TestCase):
    """The installed unit started by systemd: the daemon writes its config, its log
    through the fixed path and its state folder, and can write nothing else; stopped,
    it starts again without a database (the schema upgrade fails, the daemon runs)."""

    UNIT = "zevodavu.service"

    def test_daemon_writes_its_config_log_and_state_and_starts_without_a_database(self):
        if os.path.isdir("/run/systemd/system"):
            state = subprocess.run(["systemctl", "is-active", self.UNIT], stdout=subprocess.PIPE, text=True)
            if state.stdout.strip() not in ("inactive", "unknown") or os.path.exists("/etc/zevodavu"):
                raise AssertionError("zevodavu is installed on this machine; run this test where it is not")
            if BUILD_DIR.startswith(("/home/", "/root/", "/tmp/")):
                raise AssertionError(f"{BUILD_DIR}: the unit hides /home, /root and /tmp; build elsewhere")
        with Installed() as inst:
            machine = Machine(inst)
            try:
                self.start_stop_start(inst, machine)
            finally:
                machine.close()

    def start_stop_start(self, inst, machine):
        unit = inst.read(inst.unit_path()).replace(f"{inst.prefix}/sbin/", machine.sbin + "/")
        made = [path for path in ("/etc/zevodavu", "/var/lib/zevodavu", "/var/log/zevodavu", LOG_PATH)
                if not os.path.lexists(machine.path(path))]
        for tool, conf in (("systemd-sysusers", "sysusers.d"), ("systemd-tmpfiles", "tmpfiles.d")):
            run = machine.run(tool, *(["--create"] if tool == "systemd-tmpfiles" else []),
                              f"{machine.installed}/lib/{conf}/zevodavu.conf")
            self.assertEqual(run.returncode, 0, run.stdout)
        runtime = "/run/systemd/system/" + self.UNIT
        with open(machine.path(runtime), "w") as f:
            f.write(unit)
        try:
            self.systemctl(machine, "daemon-reload")
            self.systemctl(machine, "start", self.UNIT)
            user = Install.entry(machine.path("/etc/passwd"), "zevodavu")
            first = self.check_running(machine, user, 1)
            self.systemctl(machine, "stop", self.UNIT)
            self.assertEqual(machine.run("systemctl", "is-active", self.UNIT).stdout.strip(), "inactive")
            # Now config.json names a database, which does not answer: the upgrade before
            # the start fails, says so in one line, and the daemon starts all the same.
            self.systemctl(machine, "start", self.UNIT)
            second = self.check_running(machine, user, 2)
            self.assertNotEqual(first, second)
            journal = self.journal(machine)
            if machine.nspawn:  # no network there, so no database
                failed = [line for line in journal.splitlines() if "zevodavu-schema: upgrade failed: " in line]
                self.assertEqual(len(failed), 1, journal)
                self.assertIn("database lumivex on 127.0.0.1:5432", failed[0])
                with open(machine.path(LOG_PATH)) as f:
                    log = f.read()
                self.assertIn("[❌ FATAL DB ERROR]", log.split("Lumivex Daemon Initialized")[-1], log)
        finally:
            machine.run("systemctl", "stop", self.UNIT)
            os.remove(machine.path(runtime))
            machine.run("systemctl", "daemon-reload")
            if not machine.nspawn:  # the container's overlay goes with it
                for path in made:
                    if os.path.islink(path) or os.path.isfile(path):
                        os.remove(path)
                    else:
                        shutil.rmtree(path, ignore_errors=True)

    def systemctl(self, machine, *args):
        run = machine.run("systemctl", *args)
        self.assertEqual(run.returncode, 0, f"systemctl {' '.join(args)}: {run.stdout}\n{self.journal(machine)}")

    def journal(self, machine):
        return machine.run("journalctl", "-u", self.UNIT, "--no-pager", "-n", "80").stdout

    def check_running(self, machine, user, starts):
        """Checks the daemon of the `starts`th start; returns its process id."""
        config, log = machine.path("/etc/zevodavu/config.json"), machine.path("/var/log/zevodavu/lumivex-crawler.log")

        def logged():
            if not os.path.exists(log):
                return 0
            with open(machine.path(LOG_PATH)) as f:
                return f.read().count("Lumivex Daemon Initialized")

        index = machine.path("/var/lib/zevodavu/search-index")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (os.path.exists(config) and os.path.exists(index)
                                                   and logged() >= starts):
            time.sleep(0.2)
        journal = self.journal(machine)
        # A missing config.json is written with the defaults: the folder is writable.
        info = os.stat(config)
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (user.pw_uid, 0o600), journal)
        self.assertEqual(logged(), starts, journal)
        # The search index goes into the state folder, as the daemon's user.
        self.assertEqual(os.stat(index).st_uid, user.pw_uid, journal)
        show = machine.run("systemctl", "show", "-p", "MainPID", "-p", "ActiveState", self.UNIT).stdout
        self.assertIn("ActiveState=active", show, journal)
        pid = re.search(r"MainPID=(\d+)", show).group(1)
        environ = machine.run("cat", f"/proc/{pid}/environ").stdout
        self.assertIn("STATE_DIRECTORY=/var/lib/zevodavu", environ.split("\0"), journal)
        # In the daemon's own view of the file system, as its user: the state folder
        # takes a file, the system does not.
        for path, writable in (("/var/lib/zevodavu/probe", True), ("/etc/zevodavu/probe", True),
                               ("/usr/probe", False), ("/var/log/probe", False)):
            run = machine.run("nsenter", f"--target={pid}", "--mount", f"--setuid={user.pw_uid}",
                              f"--setgid={user.pw_gid}", "touch", path)
            self.assertEqual(run.returncode == 0, writable, f"{path}: {run.stdout}")
            if writable:
                os.remove(machine.path(path))
        return pid


if __name__ == "__main__":
    unittest.main(verbosity=2)
