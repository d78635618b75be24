#!/usr/bin/env python3
"""The Windows Installer package under Wine's msiexec, in a fresh prefix of
its own: installed, upgraded by a package of a higher version and removed
with the command lines of the operator's guide, docs/operating.md, as they
stand. Where Wine's msiexec or its Service Control Manager does not do what
Windows documents, the test says so and reads the package's tables (msiinfo)
instead.

With "signatures" in its settings, the packages are the signed build's
(tests/installer/signed_package_test.py): once installed, the programs and
the package's DLL are read by the service's own signature reader, the
test's root trusted in the prefix's machine store, as the publisher's code.

The service is the shipped build: in the prefix it finds no client and no
curl, so its cycles log that the client is missing and that the upgrade
service gave no answer; that is enough to see it run.

Usage: package_wine_test.py <settings.json>
"""
import json
import re
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ovsandbox  # noqa: E402
from code_signing import PUBLISHER, ROOT  # noqa: E402
from operator_guide import Guide, sc_options  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "installer"))
from msi_tables import Package  # noqa: E402

WINE = "/usr/lib/wine/wine64"
SERVICE = "OvDodedaDadoroduUpdater"
BANNER = "INFO:  ===== loop run start ====="
UPGRADE_CODE = "{438D1750-6DD3-4E51-9C3B-63FA7A89E5D2}"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + SERVICE
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PACKAGES = "C:/ov-packages"
CONFIG = '{"identifier":"package-install-3","version":"4.2.0"}'


def fail(message):
    raise AssertionError(message)


class Prefix:
    """A Wine prefix made for this test alone, and the programs run in it."""

    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=path, WINEDEBUG="-all")

    def up(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        # Wine's background processes get no stream of ours: ctest would
        # wait on them for ever.
        subprocess.run([WINE, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
        # Until wineboot's work has settled, services do not start.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=180)
        # A server that stays up: without it, once msiexec has ended, the
        # service's commands wait until some other program starts.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=60, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=self.env, timeout=60, **quiet)

    def down(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL, timeout=60)

    def unix(self, windows_path):
        """The Linux path of a C: path of the prefix."""
        assert windows_path[:3].upper() in ("C:/", "C:\\")
        return os.path.join(self.path, "drive_c", windows_path[3:].replace("\\", "/"))

    def run(self, *args, timeout=120):
        # Output through a file, not a pipe: a process that msiexec leaves
        # behind (its custom action server) would hold a pipe open.
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                  env=self.env, timeout=timeout).returncode
            out.seek(0)
            return code, out.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def registry(self, key):
        """{value name: data} of a key, or None when it does not exist."""
        code, out = self.run("reg", "query", key)
        if code != 0:
            return None
        values = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values

    def service_state(self):
        code, out = self.run("sc", "query", SERVICE)
        for line in out.splitlines():
            if line.strip().startswith("STATE"):
                return line.split()[-1]
        return None if code != 0 else "unknown"


class Test:
    def __init__(self, settings):
        self.settings = settings
        self.prefix = Prefix(settings["prefix"])
        self.guide = Guide()
        self.root = self.prefix.unix(settings["product_root"])
        self.windows_root = settings["product_root"].replace("/", "\\")
        self.updater = os.path.join(self.root, "OvDodedaDadoroduUpdater")
        self.cleaner_folder = os.path.join(self.root, "OvCleaner")
        self.client_folder = os.path.join(self.root, "ZaDizariZoredezeDavadi")
        self.log_path = os.path.join(self.updater, "log.txt")
        self.config_path = os.path.join(self.updater, "config.txt")
        self.package = Package(settings["package"])
        self.upgrade = Package(settings["upgrade_package"])
        self.temp = None

    # --- the guide's lines -----------------------------------------------------

    def package_file(self, step):
        """The package the guide's line of this step names, in the folder
        it runs from."""
        return os.path.join(self.prefix.unix(PACKAGES), self.guide.words(step)[2])

    def guide_step(self, step):
        code, out = self.guide.run(self.prefix, step, folder=PACKAGES)
        if code != 0:
            fail("the guide's %s line (%s) ended with %d: %s%s" % (step, self.guide.lines[step], code, out,
                                                                  self.installer_log(step)))
        return out

    def installer_log(self, step):
        """The log that the guide's line of this step names."""
        name = self.guide.words(step)[-1].replace("%TEMP%", self.temp)
        try:
            with open(self.prefix.unix(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- looking ---------------------------------------------------------------

    def log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("latin-1").replace("\r\n", "\n").splitlines()
        except FileNotFoundError:
            return []

    def wait(self, what, predicate, timeout=30):
        if not ovsandbox.wait_until(predicate, timeout, 0.25):
            fail("%s did not happen within %d s; the service is %s, its log holds:\n%s" % (
                what, timeout, self.prefix.service_state(), "\n".join(self.log_lines())))

    def wait_for_cycles(self, after=0, cycles=2):
        """The service runs: its log gains cycles beyond the given count.
        Each starts a few command interpreters, slow on a loaded machine."""
        self.wait("%d cycles of the service" % cycles, lambda: self.log_lines().count(BANNER) >= after + cycles, 120)

    def installed_products(self):
        """The product codes of this UpgradeCode that Windows Installer lists."""
        codes = []
        for package in (self.package, self.upgrade):
            code = package.property("ProductCode")
            if self.prefix.registry(UNINSTALL_KEY + "\\" + code) is not None:
                codes.append(code)
        return codes

    def check_registered(self, package):
        """The service as the package registers it: the guide's sc.exe
        create and description lines say what it must be."""
        if self.prefix.service_state() != "RUNNING":
            fail("the service is %s after the package's install" % self.prefix.service_state())
        key = self.prefix.registry(SERVICE_KEY)
        create = sc_options(self.guide.words("create")[3:])
        binary = "%s\\OvDodedaDadoroduUpdater\\%s.exe" % (self.windows_root, SERVICE)
        wanted = {"DisplayName": create["displayname="], "Start": "0x2", "ObjectName": "LocalSystem",
                  "Description": self.guide.words("description")[3]}
        found = {name: key.get(name) for name in wanted}
        if found != wanted:
            fail("the service's registration: %r, the guide's: %r" % (found, wanted))
        # The installer writes the key file's path itself, in quotes or not
        # (the guide's binPath= tells why quotes matter; the package cannot
        # choose), so the path is compared without them, and the table is
        # checked for no arguments after it.
        image = key.get("ImagePath", "")
        if image.strip('"').lower() != binary.lower():
            fail("ImagePath %r, wanted %r" % (image, binary))
        if [row["Arguments"] for row in package.rows("ServiceInstall", "Name", SERVICE)] != [""]:
            fail("the service is registered with arguments")

    # --- the package's tables --------------------------------------------------

    def check_packages(self):
        """Both packages are of this product and of the version they say;
        the rest of the tables is read by tests/installer/package_tables_test.py,
        without Wine."""
        for package, version in ((self.package, self.settings["version"]),
                                 (self.upgrade, self.settings["upgrade_version"])):
            name = os.path.basename(package.path)
            if package.property("ProductVersion") != version or package.property("UpgradeCode").upper() != UPGRADE_CODE:
                fail("%s: version %s, UpgradeCode %s" % (name, package.property("ProductVersion"),
                                                         package.property("UpgradeCode")))

    # --- the steps ---------------------------------------------------------------

    def place_packages(self):
        folder = self.prefix.unix(PACKAGES)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(self.package.path, self.package_file("package install"))
        shutil.copyfile(self.upgrade.path, self.package_file("package upgrade"))
        if self.guide.words("package remove")[2] != self.guide.words("package upgrade")[2]:
            fail("the guide's removal does not name the package its upgrade installed")
        code, out = self.prefix.run("cmd", "/c", "echo %TEMP%")
        if code != 0 or not out.strip():
            fail("no TEMP in the prefix: %s" % out)
        self.temp = out.strip()

    def install(self):
        self.guide_step("package install")
        for path in (os.path.join(self.updater, SERVICE + ".exe"), os.path.join(self.cleaner_folder, "OvCleaner.exe")):
            if not os.path.isfile(path):
                fail("not installed: %s" % path)
        self.check_registered(self.package)
        self.wait_for_cycles()
        if self.installed_products() != [self.package.property("ProductCode")]:
            fail("installed products: %r" % self.installed_products())
        log = self.installer_log("package install")
        if "SetServiceRecovery" not in log or "OvPackageActions: " in log:
            fail("the install's log:\n%s" % log)

    def signatures(self):
        """The installed programs and the package's DLL, read by the
        service's signature reader: each is validly signed by the test's
        publisher, and the update's check takes them as one publisher's
        build (the service as the installed client, the rest staged)."""
        settings = self.settings["signatures"]
        work = settings["work"]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        der = os.path.join(work, "root.der")
        subprocess.run(["openssl", "x509", "-in", settings["root"], "-outform", "DER", "-out", der], check=True)
        code, out = self.prefix.run("Z:" + settings["trust_root"], "Z:" + der)
        if code != 0:
            fail("the test's root could not be trusted in the prefix: %s" % out)
        files = [os.path.join(self.updater, SERVICE + ".exe"), os.path.join(self.cleaner_folder, "OvCleaner.exe"),
                 settings["actions_dll"]]
        code, out = self.prefix.run("Z:" + settings["probe"], "read", *["Z:" + path for path in files])
        # Kind, state, subject, issuer, root's name, root's key, reason.
        shape = re.compile(r"pe\|valid\|%s\|%s\|%s\|sha256:[0-9a-f]{64}\|$" % tuple(map(re.escape, (PUBLISHER, ROOT, ROOT))))
        lines = out.strip().splitlines()
        if code != 0 or len(lines) != len(files) or not all(shape.match(line) for line in lines):
            fail("the service's reader of %r: %s" % (files, out))
        client = os.path.join(work, "client")
        staged = {"OvCleaner.exe": files[1], "bin/OvPackageActions.dll": files[2]}
        os.makedirs(client)
        shutil.copyfile(files[0], os.path.join(client, "Zintrex Dodeda Capture.exe"))
        for relative, source in staged.items():
            os.makedirs(os.path.dirname(os.path.join(work, "staging", relative)), exist_ok=True)
            shutil.copyfile(source, os.path.join(work, "staging", relative))
        # The service's pin taken from the installed client, in a record of
        # the test's.
        code, out = self.prefix.run("Z:" + settings["probe"], "check", "Z:" + client, "Z:" + os.path.join(work, "staging"),
                                    "-", "Z:" + os.path.join(work, "signer-pin.txt"), *staged)
        line = "INFO: code signatures checked: executable files: 2, each signed by %s (root %s)" % (PUBLISHER, ROOT)
        if code != 0 or line not in out.splitlines():
            fail("the update's check of the signed files: %s" % out)

    def upgrade_in_place(self):
        """The later package replaces the installed one: one product is
        registered, the later one, and its service runs."""
        self.guide_step("package upgrade")
        if self.installed_products() != [self.upgrade.property("ProductCode")]:
            fail("installed products after the upgrade: %r" % self.installed_products())
        key = self.prefix.registry(UNINSTALL_KEY + "\\" + self.upgrade.property("ProductCode"))
        if key.get("DisplayVersion") != self.settings["upgrade_version"]:
            fail("the upgrade's registration: %r" % key)
        self.check_registered(self.upgrade)
        self.wait_for_cycles(after=self.log_lines().count(BANNER), cycles=1)
        # The older package now refuses to install.
        code, _ = self.prefix.run("msiexec", "/i", "C:\\ov-packages\\" + self.guide.words("package install")[2], "/qn")
        if code == 0 or self.installed_products() != [self.upgrade.property("ProductCode")]:
            fail("the older package installed over the newer one (exit status %d)" % code)
        # Wine's RemoveExistingProducts removes the older product with
        # REMOVE=ALL alone, without the UPGRADINGPRODUCTCODE that Windows
        # documents for that removal, so under Wine the older package's
        # uninstall step runs and removes the client folder, config.txt and
        # the logs; Windows skips that step (its condition is checked in the
        # tables). What Windows runs is run next, with that property.

    def data_kept_by_an_upgrade(self):
        """The removal of the older product as Windows runs it for an
        upgrade (with UPGRADINGPRODUCTCODE) takes the service and the
        programs and keeps config.txt, the log and the client; the later
        package installed then goes on from them."""
        with open(self.config_path, "w") as f:
            f.write(CONFIG)
        os.makedirs(self.client_folder, exist_ok=True)
        with open(os.path.join(self.client_folder, "version.txt"), "w") as f:
            f.write("4.2.0\n")
        # The upgrade package plays the older product here: it is the one
        # installed.
        code, out = self.prefix.run("msiexec", "/x", "C:\\ov-packages\\" + self.guide.words("package upgrade")[2],
                                    "/qn", "UPGRADINGPRODUCTCODE=" + self.package.property("ProductCode"))
        if code != 0:
            fail("the removal as an upgrade runs it ended with %d: %s" % (code, out))
        if self.prefix.service_state() is not None:
            fail("the service is still registered")
        if os.path.exists(os.path.join(self.updater, SERVICE + ".exe")) or os.path.exists(self.cleaner_folder):
            fail("the programs are still there")
        if not os.path.isfile(os.path.join(self.client_folder, "version.txt")):
            fail("the client went with the removal of an older version")
        with open(self.config_path) as f:
            if f.read() != CONFIG:
                fail("config.txt changed with the removal of an older version")
        log_before = self.log_lines()
        if not log_before:
            fail("the log went with the removal of an older version")

        self.guide_step("package upgrade")
        self.check_registered(self.upgrade)
        self.wait("the service's reading of the kept config.txt", lambda: (
            "INFO: localInfo config - identifier: package-install-3, version: 4.2.0" in self.log_lines()), 120)
        if self.log_lines()[:len(log_before)] != log_before:
            fail("the log was not continued")

    def remove(self):
        """The guide's removal: nothing of the product is left."""
        # A profile whose name the installer's log formatting would take for
        # a field, a property and a conditional group.
        odd_profile = "[1] {[ProductName]} [%TEMP%]"
        data = [self.prefix.unix(root + "/AppData/Roaming/Orvanta/Pendrel")
                for root in ("C:/windows/SysWOW64/config/systemprofile", "C:/users/Public", "C:/users/" + odd_profile)]
        for folder in data:
            os.makedirs(folder, exist_ok=True)
        self.guide_step("package remove")
        if self.prefix.service_state() is not None or self.prefix.registry(SERVICE_KEY) is not None:
            fail("the service is still registered after the removal")
        # A running service would hold its executable, and so the root.
        if os.path.exists(self.root):
            left = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files]
            fail("the product root is still there, with %r" % left)
        if [folder for folder in data if os.path.exists(folder)]:
            fail("the data folders are still there")
        if self.installed_products():
            fail("still installed: %r" % self.installed_products())
        log = self.installer_log("package remove")
        wanted = ["OvPackageActions: OvCleaner: Removing path %s\\ZaDizariZoredezeDavadi" % self.windows_root,
                  "OvPackageActions: OvCleaner ended with exit status 0",
                  "OvPackageActions: removed %s\\OvDodedaDadoroduUpdater\\log.txt" % self.windows_root]
        lines = log.splitlines()
        odd = "\\%s\\AppData\\Roaming\\Orvanta\\Pendrel" % odd_profile
        if not [line for line in lines if line.startswith("OvPackageActions: OvCleaner: Removing path ")
                and line.endswith(odd)]:
            fail("the removal's log does not show %r as it is:\n%s" % (odd, "\n".join(
                line for line in lines if "OvPackageActions" in line)))
        if [line for line in wanted if line not in lines] or "OvPackageActions: ERROR" in log:
            fail("the removal's log:\n%s" % "\n".join(line for line in lines if "OvPackageActions" in line))

    def failed_cleanup(self):
        """A cleanup that fails (here OvCleaner is missing) is logged and
        the removal goes on; then the package is installed again."""
        os.remove(os.path.join(self.cleaner_folder, "OvCleaner.exe"))
        self.guide_step("package remove")
        if self.prefix.service_state() is not None or self.installed_products():
            fail("the removal stopped at the failed cleanup")
        log = self.installer_log("package remove")
        if ("OvPackageActions: ERROR: OvCleaner could not be started: \"%s\\OvCleaner\\OvCleaner.exe\", Windows error 2"
                % self.windows_root) not in log.splitlines():
            fail("the failed cleanup is not in the removal's log:\n%s" % "\n".join(
                line for line in log.splitlines() if "OvPackageActions" in line))
        self.guide_step("package upgrade")
        self.check_registered(self.upgrade)


def main():
    with open(sys.argv[1]) as f:
        settings = json.load(f)
    test = Test(settings)
    test.check_packages()
    test.prefix.up()
    try:
        test.place_packages()
        test.install()
        if "signatures" in settings:
            test.signatures()
        test.upgrade_in_place()
        test.data_kept_by_an_upgrade()
        test.failed_cleanup()
        test.remove()
    finally:
        test.prefix.down()
    print("package: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
