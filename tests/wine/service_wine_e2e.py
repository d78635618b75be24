#!/usr/bin/env python3
"""The real OvDodedaDadoroduUpdater.exe under Wine's Service Control Manager.

Registered with Wine's `sc create` in the prefix named by WINEPREFIX (which
scripts/test makes and keeps up), with its default product root
"C:/Program Files (x86)/Zintrex Orvanta" and the upgrade service of the
Linux sandbox (tests/e2e/ovsandbox.py) on a loopback port. Every command
line of the service runs through the prefix's real cmd.exe; the tools that
Wine lacks or stubs come from the test stand-ins of tests/wine/tools. The
service is registered, started, paused, continued, stopped and removed with
the command lines of the operator's guide, docs/operating.md, as they stand.

Usage: service_wine_e2e.py <settings.json> <scenario>
"""
import json
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import ovsandbox  # noqa: E402
from loopback_https import IdentifierHandler, Served  # noqa: E402
from operator_guide import Guide, sc_options  # noqa: E402

WINE = "/usr/lib/wine/wine64"
SERVICE = "OvDodedaDadoroduUpdater"
ROOT = "C:/Program Files (x86)/Zintrex Orvanta"
IMAGE = "Zintrex Dodeda Capture.exe"
BANNER = "INFO:  ===== loop run start ====="
IDENTIFIER = "wine-install-7"


def fail(message):
    raise AssertionError(message)


class Prefix:
    """The Wine prefix and the Windows programs run in it."""

    def __init__(self):
        self.path = os.environ.get("WINEPREFIX")
        if not self.path or not os.path.isfile(os.path.join(self.path, "system.reg")):
            fail("WINEPREFIX must name a prepared Wine prefix (scripts/test makes one)")
        self.env = dict(os.environ, WINEDEBUG="-all")

    def unix(self, windows_path):
        """The Linux path of a C: path of the prefix."""
        assert windows_path[:3].upper() in ("C:/", "C:\\")
        return os.path.join(self.path, "drive_c", windows_path[3:].replace("\\", "/"))

    def run(self, *args, timeout=60):
        # No standard stream of ours reaches Wine: a process that outlives
        # the call would otherwise hold ctest's pipe open.
        done = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, capture_output=True, env=self.env,
                              timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")

    def processes(self, image):
        """Pids of the prefix's processes with this image name."""
        _, out = self.run("tasklist", "/FI", "IMAGENAME eq %s" % image, "/FO", "CSV")
        pids = []
        for line in out.splitlines():
            cells = [cell.strip('"') for cell in line.split('","')]
            if len(cells) > 1 and cells[0].lower() == image.lower():
                pids.append(int(cells[1]))
        return pids

    def control(self, verb):
        """pause, continue, interrogate or query through ControlService."""
        code, out = self.run(self.tools_exe("service_control.exe"), verb, SERVICE)
        return out.strip() if code == 0 else "failed: " + out.strip()

    def tools_exe(self, name):
        return "C:/windows/system32/" + name


class IdentifierEndpoint:
    """The client's local HTTPS endpoint, GET /monitor/identifier: served
    here, beside the client stand-in, which has no TLS of its own."""

    version = None

    def __init__(self, port, tls):
        self.origins = []
        self.served = Served(port, IdentifierHandler, tls, self)

    def seen(self, path, headers):
        if path == "/monitor/identifier":
            self.origins.append(headers.get("Origin"))

    def identifier_answer(self):
        return IDENTIFIER.encode()

    def stop(self):
        self.served.stop()


class Road:
    def __init__(self, settings):
        self.settings = settings
        self.prefix = Prefix()
        self.root = self.prefix.unix(ROOT)
        self.updater = os.path.join(self.root, "OvDodedaDadoroduUpdater")
        self.client_folder = os.path.join(self.root, "ZaDizariZoredezeDavadi")
        self.windows_client_folder = ROOT.replace("/", "\\") + "\\ZaDizariZoredezeDavadi"
        self.log_path = os.path.join(self.updater, "log.txt")
        self.config_path = os.path.join(self.updater, "config.txt")
        self.work = settings["work"]
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.tls = ovsandbox.make_tls(os.path.join(self.work, "tls"))
        self.guide = Guide()
        self.upgrade = None
        self.endpoint = None

    # --- setting up ----------------------------------------------------------

    def install_stand_ins(self):
        system32 = self.prefix.unix("C:/windows/system32")
        tools = self.settings["tools"]
        for name in ("tasklist.exe", "findstr.exe", "taskkill.exe", "curl.exe", "service_control.exe"):
            shutil.copyfile(os.path.join(tools, name), os.path.join(system32, name))
        # Without this Wine keeps its own builtin tasklist, findstr, taskkill.
        for name in ("tasklist.exe", "findstr.exe", "taskkill.exe"):
            code, out = self.prefix.run("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", name, "/d",
                                        "native", "/f")
            if code != 0:
                fail("reg add %s: %s" % (name, out))
        # curl for Windows trusts the bundle beside it: the sandbox's CA.
        shutil.copyfile(self.tls["ca.pem"], os.path.join(system32, "curl-ca-bundle.crt"))

    def client_package(self, version):
        with open(os.path.join(self.settings["tools"], IMAGE), "rb") as f:
            program = f.read()
        return ovsandbox.build_package([(IMAGE, program, True), ("version.txt", version + "\n", False)])

    def install(self, version):
        """What an installer leaves: the product root, the service in its
        folder, the cleanup tool in its own, the client with its version,
        config.txt."""
        self.remove_service()
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(self.updater)
        os.makedirs(self.client_folder)
        os.makedirs(os.path.join(self.root, "OvCleaner"))
        shutil.copyfile(self.settings["service"], os.path.join(self.updater, SERVICE + ".exe"))
        shutil.copyfile(self.settings["cleaner"], os.path.join(self.root, "OvCleaner", "OvCleaner.exe"))
        shutil.copyfile(os.path.join(self.settings["tools"], IMAGE), os.path.join(self.client_folder, IMAGE))
        with open(os.path.join(self.client_folder, "version.txt"), "w") as f:
            f.write(version + "\n")
        with open(self.config_path, "w") as f:
            f.write('{"identifier":"%s","version":"%s"}' % (IDENTIFIER, version))

    def serve(self):
        self.upgrade = ovsandbox.UpgradeService(self.settings["upgrade_port"], self.tls).start()
        self.endpoint = IdentifierEndpoint(self.settings["client_port"], self.tls)

    def publish(self, version, seconds=0.0):
        name = "client-%s.zip" % version
        self.upgrade.packages[name] = self.client_package(version)
        self.upgrade.package_seconds = seconds
        self.upgrade.publish(version, self.upgrade.package_url(name))
        return self.upgrade.watch_package(name)

    def guide_step(self, step):
        code, out = self.guide.run(self.prefix, step)
        if code != 0:
            fail("the guide's %s step (%s) ended with %d: %s" % (step, self.guide.lines[step], code, out))
        return out

    def registration(self):
        """The service's registration as the Service Control Manager keeps it."""
        code, out = self.prefix.run(self.prefix.tools_exe("service_control.exe"), "config", SERVICE)
        if code != 0:
            fail("service_control config: %s" % out)
        return dict((line.split(" ", 1) + [""])[:2] for line in out.splitlines())

    def create_service(self):
        """The guide's install: registration, description, recovery."""
        self.guide_step("create")
        options = sc_options(self.guide.words("create")[3:])
        binary = '"%s\\OvDodedaDadoroduUpdater\\%s.exe"' % (ROOT.replace("/", "\\"), SERVICE)
        found = self.registration()
        wanted = {"BINARY_PATH_NAME": binary, "START_TYPE": "2", "SERVICE_START_NAME": "LocalSystem",
                  "DISPLAY_NAME": options.get("displayname=")}
        if options.get("binpath=") != binary or any(found.get(k) != v for k, v in wanted.items()):
            fail("registration %r, wanted %r from the guide's %s" % (found, wanted, self.guide.lines["create"]))

        self.guide_step("description")
        description = self.guide.words("description")[3:]
        if len(description) != 1 or self.registration().get("DESCRIPTION") != description[0]:
            fail("description %r after %s" % (self.registration().get("DESCRIPTION"), self.guide.lines["description"]))

        # Wine 8's sc.exe accepts any failure line and its Service Control
        # Manager keeps no recovery actions (QueryServiceConfig2 answers 124),
        # so the line runs but its form is checked here, against sc.exe's
        # documented syntax: reset= <seconds> actions= <action>/<ms>/...
        self.guide_step("failure")
        options = sc_options(self.guide.words("failure")[3:])
        actions = options.get("actions=", "").split("/")
        kinds, delays = actions[0::2], actions[1::2]
        if (set(options) != {"reset=", "actions="} or not options["reset="].isdigit() or len(kinds) != len(delays)
                or not all(delay.isdigit() for delay in delays) or kinds[:1] != ["restart"]
                or not set(kinds) <= {"restart", "reboot", ""}):
            fail("recovery actions not in sc.exe's form: %s" % self.guide.lines["failure"])

    def start_service(self):
        self.guide_step("start")
        if "RUNNING" not in self.guide_step("query"):
            fail("%s does not show it running" % self.guide.lines["query"])

    def remove_service(self):
        if self.state() not in ("failed", "STOPPED"):
            self.guide.run(self.prefix, "stop")
            ovsandbox.wait_until(lambda: self.state() == "STOPPED", 60)
        self.guide.run(self.prefix, "delete")
        if self.prefix.processes(IMAGE):
            self.prefix.run("taskkill", "/f", "/im", IMAGE)

    def close(self):
        try:
            self.remove_service()
        finally:
            for server in (self.upgrade, self.endpoint):
                if server is not None:
                    server.stop()

    # --- looking ---------------------------------------------------------------

    def state(self):
        answer = self.prefix.control("query")
        return "failed" if answer.startswith("failed") else answer.split()[0]

    def log_bytes(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def log_lines(self):
        return self.log_bytes().decode("latin-1").replace("\r\n", "\n").splitlines()

    def log_settled(self, seconds=3.0):
        """True once the log has not changed for the given time."""
        before = self.log_bytes()
        time.sleep(seconds)
        return self.log_bytes() == before

    def banners(self):
        return sum(1 for line in self.log_lines() if line == BANNER)

    def config(self):
        with open(self.config_path) as f:
            return json.loads(f.read())

    def starts(self):
        """(pid, desktop, version, current folder) of each start of the
        client stand-in."""
        try:
            with open(os.path.join(self.client_folder, "starts.txt")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        found = []
        for line in text.splitlines():
            # The folder may hold blanks: it comes last.
            head, _, folder = line.partition(" cwd=")
            fields = dict(part.split("=", 1) for part in head.split())
            found.append((int(fields["pid"]), fields["desktop"], fields["version"], folder))
        return found

    def wait(self, what, predicate, timeout=60):
        if not ovsandbox.wait_until(predicate, timeout, 0.25):
            fail("%s did not happen within %d s; the log holds:\n%s" % (what, timeout, "\n".join(self.log_lines())))

    def check_log_form(self):
        data = self.log_bytes()
        if b"\n" in data.replace(b"\r\n", b""):
            fail("a log line ends without CR LF")
        for line in self.log_lines():
            if not (line.startswith("INFO: ") or line.startswith("ERROR: ")):
                fail("log line of unknown form: %r" % line)


def scenario_road(road):
    """Update on the first cycle, the client kept running, pause and
    continue, stop ending service and client."""
    road.install("1.0.0")
    # A file the package does not hold: carried into the new build by a
    # hard link (CreateHardLinkW), the same file, not a copy.
    kept = os.path.join(road.client_folder, "settings", "user.ini")
    os.makedirs(os.path.dirname(kept))
    with open(kept, "w") as f:
        f.write("the user's\n")
    kept_inode = os.stat(kept).st_ino
    road.serve()
    road.publish("2.0.0")
    road.create_service()
    road.start_service()

    road.wait("the update to 2.0.0", lambda: road.config().get("version") == "2.0.0")
    # The two renames through the Windows build: the client folder is the
    # new build, the set-aside old build removed, nothing left beside.
    with open(os.path.join(road.client_folder, "version.txt")) as f:
        if f.read().strip() != "2.0.0":
            fail("the client folder is not the new build")
    if not os.path.exists(kept) or os.stat(kept).st_ino != kept_inode:
        fail("the file the package does not hold was not carried over by a hard link")
    road.wait("the set-aside build's removal", lambda: not os.path.exists(road.client_folder + ".old"), 30)
    if os.path.exists(road.client_folder + ".new"):
        fail("the new build's folder is still there")
    query = road.upgrade.queries()[0]["query"]
    if query != {"version": ["1.0.0"], "identifier": [IDENTIFIER], "platform": ["Windows"]}:
        fail("upgrade query: %r" % query)
    if road.endpoint.origins[:1] != [road.settings["web_origin"]]:
        fail("Origin header of the identifier query: %r" % road.endpoint.origins)
    if road.config() != {"identifier": IDENTIFIER, "version": "2.0.0"}:
        fail("config.txt: %r" % road.config())
    if os.path.exists(os.path.join(road.client_folder, "tmp")):
        fail("the download folder is still there")

    # The update itself starts the new client in the session, on its desktop.
    road.wait("a start of client 2.0.0", lambda: any(s[2] == "2.0.0" for s in road.starts()))
    pid, desktop, _, folder = road.starts()[-1]
    if desktop.lower() != "winsta0\\default":
        fail("client started on desktop %r" % desktop)
    # In its own folder, not the service's.
    if folder.replace("/", "\\").rstrip("\\").lower() != road.windows_client_folder.lower():
        fail("client started in %r, not %r" % (folder, road.windows_client_folder))
    road.wait("the client in the process list", lambda: road.prefix.processes(IMAGE) == [pid], 15)

    # Killed by hand, it is started again by a later cycle, once.
    count = len(road.starts())
    road.prefix.run("taskkill", "/f", "/im", IMAGE)
    road.wait("a restart of the client", lambda: len(road.starts()) > count, 20)
    time.sleep(4)
    if len(road.starts()) != count + 1 or len(road.prefix.processes(IMAGE)) != 1:
        fail("restarts: %r, running: %r" % (road.starts()[count:], road.prefix.processes(IMAGE)))

    # Pause: no cycle runs; interrogate re-reports; continue resumes.
    if not road.prefix.control("interrogate").startswith("RUNNING"):
        fail("interrogate while running: %s" % road.prefix.control("interrogate"))
    # Pending until the cycle under way has ended (at once between cycles),
    # then paused; its lines reach the file at its end.
    answer = road.guide_step("pause")
    if not (answer.startswith("PAUSE_PENDING") or answer.startswith("PAUSED")):
        fail("pause answered %r" % answer)
    road.wait("the paused state", lambda: road.state() == "PAUSED", 15)
    road.wait("a quiet log", road.log_settled, 30)
    paused_at = road.banners()
    time.sleep(7)
    if road.banners() != paused_at:
        fail("cycles ran while paused")
    if not road.prefix.control("interrogate").startswith("PAUSED"):
        fail("interrogate while paused: %s" % road.prefix.control("interrogate"))
    if not road.guide_step("continue").startswith("RUNNING"):
        fail("continue not reported as running")
    road.wait("a cycle after continue", lambda: road.banners() > paused_at, 10)

    # Stop: service and client end.
    road.guide_step("stop")
    road.wait("the stopped state", lambda: road.state() == "STOPPED", 15)
    road.wait("the end of the client", lambda: road.prefix.processes(IMAGE) == [], 15)
    road.wait("the end of the service process", lambda: road.prefix.processes(SERVICE + ".exe") == [], 15)
    road.check_log_form()
    # Every cycle opens with the banner, then the process check.
    lines = road.log_lines()
    checks = [i for i, line in enumerate(lines) if line.startswith("INFO: check process is alive: ")]
    if lines[:1] != [BANNER] or [i for i in checks if lines[i - 1] != BANNER] or len(checks) != road.banners():
        fail("cycles without their banner:\n%s" % "\n".join(lines))
    if len(road.upgrade.queries()) != 1:
        fail("the upgrade service was asked %d times" % len(road.upgrade.queries()))

    # The guide's removal: the service gone, the cleanup tool's folders and
    # then the product's folders removed.
    data = [road.prefix.unix(root + "/AppData/Roaming/Orvanta/Pendrel")
            for root in ("C:/windows/SysWOW64/config/systemprofile", "C:/users/Public")]
    for folder in data:
        os.makedirs(folder, exist_ok=True)
    road.guide_step("delete")
    if road.state() != "failed":
        fail("the service is still registered after %s" % road.guide.lines["delete"])
    out = road.guide_step("cleaner")
    removed = "Removing path %s\\ZaDizariZoredezeDavadi" % ROOT.replace("/", "\\")
    if removed not in out.splitlines() or "Can't remove" in out or [f for f in data if os.path.exists(f)]:
        fail("the cleanup tool printed:\n%s" % out)
    if os.path.exists(road.client_folder):
        fail("the client folder is still there")
    for step in ("rmdir OvDodedaDadoroduUpdater", "rmdir OvCleaner", "rmdir Zintrex Orvanta"):
        road.guide_step(step)
    if os.path.exists(road.root):
        fail("the product root is still there")


def scenario_stop_during_update(road):
    """A pause that arrives while a slow host drips the package stays
    pending, the download going on. A stop then ends the download at once: the service reports stopped within seconds, curl.exe
    and the Linux curl behind it are gone, the client ends, and the client's
    files and config.txt are as they were."""
    road.install("2.0.0")
    road.serve()
    # Far longer than any stop may take.
    downloading = road.publish("3.0.0", seconds=120.0)
    road.create_service()
    road.start_service()

    road.wait("the download", downloading.is_set, 60)
    road.wait("curl.exe in the process list", lambda: road.prefix.processes("curl.exe"), 15)
    config_before = road.config()
    # A pause lets the cycle under way go on: pending while the package
    # drips, the download still running.
    answer = road.guide_step("pause")
    if not answer.startswith("PAUSE_PENDING"):
        fail("a pause during the download answered %r" % answer)
    time.sleep(3)
    if road.state() != "PAUSE_PENDING" or not road.prefix.processes("curl.exe"):
        fail("during the download the pause is %s, curl.exe %r" % (road.state(), road.prefix.processes("curl.exe")))
    road.guide_step("stop")
    stop_sent = time.monotonic()
    road.wait("the stopped state", lambda: road.state() == "STOPPED", 15)
    if time.monotonic() - stop_sent > 15:
        fail("the stop took %.1f s" % (time.monotonic() - stop_sent))
    road.wait("the end of curl.exe", lambda: road.prefix.processes("curl.exe") == [], 10)
    road.wait("the end of the Linux curl", lambda: ovsandbox.curls_to(road.settings["upgrade_port"]) == [], 10)
    road.wait("the end of the client", lambda: road.prefix.processes(IMAGE) == [], 15)
    road.wait("the end of the service process", lambda: road.prefix.processes(SERVICE + ".exe") == [], 15)
    if road.config() != config_before or config_before.get("version") != "2.0.0":
        fail("config.txt after a stop during the download: %r" % road.config())
    with open(os.path.join(road.client_folder, "version.txt")) as f:
        if f.read().strip() != "2.0.0":
            fail("the client's files changed")
    lines = road.log_lines()
    if "INFO: download Started" not in lines:
        fail("no download in the log:\n%s" % "\n".join(lines))
    if "INFO: unzip Started" in lines:
        fail("an unzip ran after the stop:\n%s" % "\n".join(lines))
    road.check_log_form()


def scenario_resumed_download(road):
    """A download whose connection drops at half the package is resumed by
    the Windows build at a following cycle: the server sends only the rest
    (a 206 to Range and If-Range, bytes counted by the server), and the
    update installs the whole package."""
    road.install("2.0.0")
    road.serve()
    name = "client-3.0.0.zip"
    # A server that resumes but serves no other range: the ask for the
    # package's last bytes gets the whole file (curl stops it), and the
    # whole download is cut.
    package = ovsandbox.RangedPackage(road.client_package("3.0.0"), rest_only=True)
    cut = len(package.body) // 2
    package.cuts = [cut]
    road.upgrade.packages[name] = package
    road.upgrade.publish("3.0.0", road.upgrade.package_url(name))
    road.create_service()
    road.start_service()

    road.wait("the update to 3.0.0", lambda: road.config().get("version") == "3.0.0", 90)
    requests = [r for r in package.served_requests() if not (r[0] or "").startswith("bytes=-")]
    if requests != [(None, None, 200, cut), ("bytes=%d-" % cut, '"v1"', 206, len(package.body) - cut)]:
        fail("the package's requests: %r" % requests)
    with open(os.path.join(road.client_folder, "version.txt")) as f:
        if f.read().strip() != "3.0.0":
            fail("the client's files are not 3.0.0's")
    lines = road.log_lines()
    for wanted in ("INFO: the partial download is kept: %d of %d bytes; the next try asks for the rest"
                   % (cut, len(package.body)), "INFO: download resumed from byte %d of %d" % (cut, len(package.body))):
        if wanted not in lines:
            fail("no %r in the log:\n%s" % (wanted, "\n".join(lines)))
    if len(road.upgrade.queries()) != 1:
        fail("the retry asked the upgrade service again")
    if os.path.exists(os.path.join(road.client_folder, "tmp")):
        fail("the download folder is still there")
    road.check_log_form()


def scenario_changed_entries(road):
    """A server that serves ranges: the Windows build fetches the package's
    last bytes and the one entry that changed (version.txt); the client
    program, unchanged and running, is taken from the installed build as a
    copy (no name of a running program could be removed, were the update
    abandoned before the client's end), and the update installs and starts
    the new build."""
    road.install("2.0.0")
    road.serve()
    name = "client-3.0.0.zip"
    package = ovsandbox.RangedPackage(road.client_package("3.0.0"))
    road.upgrade.packages[name] = package
    road.upgrade.publish("3.0.0", road.upgrade.package_url(name))
    road.create_service()
    road.start_service()

    road.wait("the update to 3.0.0", lambda: road.config().get("version") == "3.0.0", 90)
    requests = package.served_requests()
    if not requests or requests[0][:3] != ("bytes=-65536", None, 206) or any(
            r[0] is None or r[2] != 206 for r in requests) or sum(r[3] for r in requests) >= len(package.body):
        fail("the package's requests: %r" % requests)
    lines = road.log_lines()
    if not any(line.startswith("INFO: package fetched by range: 1 of 2 files, ") for line in lines):
        fail("no fetch by range in the log:\n%s" % "\n".join(lines))
    with open(os.path.join(road.client_folder, "version.txt")) as f:
        if f.read().strip() != "3.0.0":
            fail("the client's files are not 3.0.0's")
    if os.path.exists(os.path.join(road.client_folder, "tmp")):
        fail("the download folder is still there")
    road.check_log_form()


SCENARIOS = {"Road": scenario_road, "StopDuringUpdate": scenario_stop_during_update,
             "ResumedDownload": scenario_resumed_download, "ChangedEntries": scenario_changed_entries}


def main():
    with open(sys.argv[1]) as f:
        settings = json.load(f)
    road = Road(settings)
    try:
        road.install_stand_ins()
        SCENARIOS[sys.argv[2]](road)
    finally:
        road.close()
    print("%s: passed" % sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
