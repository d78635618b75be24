"""The soak's Windows road: the Windows service executable (the soak's build
of it) under Wine's Service Control Manager, in a prefix of its own, with the
prefix's cmd.exe, real curl and bsdtar through the forwarding stand-ins and
the client stand-in. It offers the soak (tests/e2e/soak.py) what the Linux
sandbox offers: the product's folders, the log, config.txt, the service's
start, stop and kill, the clients running, and the lasting faults, here of
Windows' own kinds: a holder program that keeps a file open without delete
sharing (config.txt without write sharing either).

Its builds are the publisher's: the client stand-in and a DLL beside it,
signed with osslsigncode under the test's root, which the prefix's machine
Root store trusts, so the service's WinVerifyTrust reader pins the installed
build's signer and holds every later build to it.

A kill is the service's Wine process killed, or in some rounds every process
of the prefix (`wineserver -k`, as a power cut ends everything); a stop is
the service manager's stop; a restart its start.
"""
import os
import random
import select
import shutil
import signal
import subprocess
import tempfile

import code_signing
import ovsandbox
from loopback_https import IdentifierHandler, Served

WINE = "/usr/lib/wine/wine64"
SERVICE = "OvDodedaDadoroduUpdater"
IMAGE = ovsandbox.IMAGE_NAME
# Written by the client stand-in beside itself: no part of any build.
STARTS = "starts.txt"
HOLDER = "file_holder.exe"
# A program file of every build beside the client, signed as the client is.
LIBRARY = "bin/capture.dll"


class IdentifierEndpoint:
    """The client's local HTTPS endpoint, served beside the client stand-in,
    which has no TLS of its own."""

    version = None

    def __init__(self, port, tls, identifier):
        self.identifier = identifier
        self.served = Served(port, IdentifierHandler, tls, self)

    def seen(self, path, headers):
        pass

    def identifier_answer(self):
        return self.identifier.encode()

    def stop(self):
        self.served.stop()


def _argv(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]


def _prefix_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        for item in f.read().split(b"\0"):
            if item.startswith(b"WINEPREFIX="):
                return item[len(b"WINEPREFIX="):].decode(errors="replace")
    return None


class WindowsRoad:
    holds_files = True
    # The volume's flush refused, through the soak build's seam.
    refuses_flush = True
    # A full disk needs the fopen the Linux soak build wraps; the Windows
    # build opens its files through _wopen.
    fills_disk = False

    def __init__(self, settings, identifier):
        self.settings = settings
        self.identifier = identifier
        self.prefix = settings["prefix"]
        self.env = {key: value for key, value in os.environ.items()
                    if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all")
        # OV_SOAK_WINEDEBUG: Wine's debug channels for every process of the
        # prefix, the service's included (it inherits the service manager's
        # standard error), their output kept in the work folder's
        # wine-debug.log.
        self.debug_log = None
        if os.environ.get("OV_SOAK_WINEDEBUG"):
            os.makedirs(settings["work"], exist_ok=True)
            self.debug_log = open(os.path.join(settings["work"], "wine-debug.log"), "ab")
            self.env.update(WINEDEBUG=os.environ["OV_SOAK_WINEDEBUG"])
        self.windows_root = settings["product_root"]
        self.root = self.unix(self.windows_root)
        self.sandbox = self.unix("C:/ov-soak")
        self.updater = os.path.join(self.root, "OvDodedaDadoroduUpdater")
        self.client_folder = os.path.join(self.root, "ZaDizariZoredezeDavadi")
        self.client_exe = os.path.join(self.client_folder, IMAGE)
        self.log_path = os.path.join(self.updater, "log.txt")
        self.config_path = os.path.join(self.updater, "config.txt")
        self.move_control = self.unix(settings["move_control"])
        self.tls = None
        self.up = False
        self.holders = {}
        self.endpoint = None
        # The road's own choices, apart from the soak's draws, so that a
        # seed gives the Linux road the same rounds as before.
        self.random = random.Random(7)
        self.figures = {"prefix kills": 0, "holders started": 0}
        # Every good build is the publisher's, signed under the test's root,
        # which the prefix trusts: the installed build pins that signer.
        self.signers = code_signing.Signers(os.path.join(settings["work"], "signers"))

    # --- the prefix --------------------------------------------------------------

    def unix(self, windows_path):
        assert windows_path[:3].upper() in ("C:/", "C:\\")
        return os.path.join(self.prefix, "drive_c", windows_path[3:].replace("\\", "/"))

    def windows(self, unix_path):
        relative = os.path.relpath(unix_path, os.path.join(self.prefix, "drive_c"))
        return "C:\\" + relative.replace("/", "\\")

    def wine(self, *args, timeout=120):
        # Output through a file, not a pipe: a Wine process that this call
        # starts and that outlives it (the server, services.exe after a
        # `wineserver -k`) would hold a pipe open for ever.
        with tempfile.TemporaryFile() as out:
            code = subprocess.run([WINE, *args], stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=self.debug_log or subprocess.STDOUT, env=self.env,
                                  timeout=timeout).returncode
            out.seek(0)
            return code, out.read().decode("utf-8", "replace").replace("\r\n", "\n")

    def quiet(self, *command, timeout=600):
        subprocess.run(list(command), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=self.debug_log or subprocess.DEVNULL, env=self.env, timeout=timeout)

    def wine_processes(self, suffix):
        """Linux pids of this prefix's Wine processes whose image ends so."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            try:
                argv = _argv(pid)
                if not argv or not argv[0].replace("/", "\\").lower().endswith(suffix.lower()):
                    continue
                if _prefix_of(pid) != self.prefix or not ovsandbox.process_alive(pid):
                    continue
            except OSError:
                continue
            found.append(pid)
        return found

    def end_strays(self):
        """Every process left of the prefix ended. A `wineserver -k` that
        lands while a process is being made can leave it waiting for ever
        for a server that is gone (a cmd.exe of a command, a conhost.exe)."""
        for pid in self.wine_processes(""):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def make_prefix(self):
        self.quiet("wineserver", "-k")
        self.end_strays()
        shutil.rmtree(self.prefix, ignore_errors=True)
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        self.quiet(WINE, "wineboot", "-i")
        # Until wineboot's work has settled, a service registered later does
        # not start.
        self.quiet("wineserver", "-w")
        self.keep_server()
        system32 = self.unix("C:/windows/system32")
        tools = self.settings["tools"]
        for name in ("tasklist.exe", "findstr.exe", "taskkill.exe", "curl.exe", "service_control.exe",
                     HOLDER):
            shutil.copyfile(os.path.join(tools, name), os.path.join(system32, name))
        for name in ("tasklist.exe", "findstr.exe", "taskkill.exe"):
            code, out = self.wine("reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", name, "/d", "native",
                                  "/f")
            if code != 0:
                raise RuntimeError("reg add %s: %s" % (name, out))
        shutil.copyfile(self.tls["ca.pem"], os.path.join(system32, "curl-ca-bundle.crt"))
        self.trust_root()

    def trust_root(self):
        """The test's code-signing root in the prefix's machine Root store,
        where the service's own reader of signatures looks."""
        der = os.path.join(self.settings["work"], "signing-root.der")
        subprocess.run(["openssl", "x509", "-in", self.signers.root, "-outform", "DER", "-out", der], check=True,
                       capture_output=True)
        code, out = self.wine("Z:" + os.path.join(self.settings["tools"], "trust_root.exe"), "Z:" + der)
        if code != 0:
            raise RuntimeError("trust_root: %s" % out)

    def keep_server(self):
        """A persistent server for the prefix. A server that a Wine program
        starts on its own ends as soon as no user program of the prefix runs
        (Debian's starts it with -p0), and Wine counts a service, and what it
        starts as the service manager's child, as no user program: with the
        client ended by the update and none of the soak's Wine programs
        running, the server shut the prefix down and the service manager sent
        the service SERVICE_CONTROL_SHUTDOWN, which ended it mid-swap. A
        Windows machine does not shut down for want of a user program."""
        self.quiet("wineserver", "-p")
        servers = self.server_arguments()
        if not servers or not all("-p" in arguments for arguments in servers):
            raise RuntimeError("the prefix's wineserver is not persistent: %s" % servers)

    def server_arguments(self):
        """The arguments of the prefix's running wineservers."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                argv = _argv(int(name))
                if argv and os.path.basename(argv[0]).startswith("wineserver") and \
                        _prefix_of(int(name)) == self.prefix:
                    found.append(argv[1:])
            except OSError:
                continue
        return found

    def kill_prefix(self):
        """Every process of the prefix ended, as a power cut would; then a
        persistent server again, before any Wine program starts one that
        is not."""
        self.quiet("wineserver", "-k")
        self.quiet("wineserver", "-w")
        self.keep_server()

    def reset(self):
        self.make_prefix()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.sandbox, ignore_errors=True)
        os.makedirs(self.updater)
        os.makedirs(self.client_folder)
        os.makedirs(self.sandbox)
        shutil.copyfile(self.settings["service"], os.path.join(self.updater, SERVICE + ".exe"))
        binary = '"%s\\OvDodedaDadoroduUpdater\\%s.exe"' % (self.windows_root.replace("/", "\\"), SERVICE)
        # Started by the soak alone: Wine's service manager keeps no
        # recovery actions, and a start after `wineserver -k` is the soak's.
        code, out = self.wine("sc", "create", SERVICE, "binPath=", binary, "start=", "demand")
        if code != 0:
            raise RuntimeError("sc create: %s" % out)
        self.endpoint = IdentifierEndpoint(self.settings["client_port"], self.tls, self.identifier)

    def close(self):
        self.kill_everything()
        for key in list(self.holders):
            self.release(key)
        if self.endpoint is not None:
            self.endpoint.stop()
            self.endpoint = None
        self.quiet("wineserver", "-k")
        self.end_strays()

    # --- builds ------------------------------------------------------------------

    def client_files(self, version):
        with open(os.path.join(self.settings["tools"], IMAGE), "rb") as f:
            program = f.read()
        sign = lambda data: self.signers.sign(data, "publisher")
        return {IMAGE: sign(program), "version.txt": version + "\n",
                LIBRARY: sign(code_signing.pe_image(version.encode(), dll=True))}

    def install_files(self, files):
        for name, content in files.items():
            path = os.path.join(self.client_folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)

    def tree(self, top, skip_download=True):
        found = ovsandbox.tree_files(top, skip_download)
        if top == self.client_folder:
            found.pop(STARTS, None)
        return found

    def write_config(self, identifier, version):
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write('{"identifier":"%s","version":"%s"}' % (identifier, version))

    def config(self):
        try:
            with open(self.config_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return []
        return data.decode("latin-1").replace("\r\n", "\n").splitlines()

    # --- the service -------------------------------------------------------------

    def service_pids(self):
        return self.wine_processes("\\%s.exe" % SERVICE)

    def start_service(self):
        self.keep_server()
        self.restore_holds()
        code, out = self.wine("sc", "start", SERVICE)
        if code != 0:
            raise RuntimeError("sc start: %s" % out)
        self.up = True

    def started(self):
        """Started, and since neither stopped nor killed by the soak."""
        return self.up

    def service_alive(self):
        return bool(self.service_pids())

    def stop_service(self, timeout=60, fault=False):
        """The service manager's stop; None once the service's process has
        ended, else what went wrong."""
        if not self.up:
            return None
        self.up = False
        code, out = self.wine(self.tools_exe("service_control.exe"), "stop", SERVICE)
        if code != 0 and self.service_pids():
            return "the stop failed (status %d): %s\n%s" % (code, out.strip(), self.what_runs())
        if not ovsandbox.wait_until(lambda: not self.service_pids(), timeout, 0.2):
            return "the service's process did not end within %d s of the stop (%s)\n%s" % (
                timeout, out.strip(), self.what_runs())
        return None

    def report(self):
        return "\n" + self.what_runs()

    def what_runs(self):
        """The service's state and the prefix's processes, for a report."""
        _, state = self.wine(self.tools_exe("service_control.exe"), "query", SERVICE)
        _, listed = self.wine("tasklist", "/FO", "CSV")
        threads = []
        for pid in self.service_pids():
            for tid in sorted(os.listdir("/proc/%d/task" % pid)):
                try:
                    with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                        threads.append("%s:%s" % (tid, f.read()))
                except OSError:
                    pass
        return "service state: %s\nprocesses of the prefix:\n%s\nthreads of the service's process: %s" % (
            state.strip(), listed.strip(), " ".join(threads))

    def kill_everything(self, whole=None):
        """The service's Wine process killed (with it its job's client and
        commands); every process of the prefix when `whole`."""
        if whole is None:
            whole = False
        if whole:
            self.figures["prefix kills"] += 1
            self.kill_prefix()
            self.holders = {key: holder for key, holder in self.holders.items() if holder[0].poll() is None}
        for pid in self.service_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        ovsandbox.wait_until(lambda: not self.service_pids(), 30, 0.1)
        self.up = False
        # A client left over (started by a service whose job did not end
        # it) must not meet the next round.
        self.kill_clients()

    def choose_kill(self):
        """True for a round whose kill ends the whole prefix."""
        return self.random.random() < 0.3

    def kill_clients(self):
        for pid in self.wine_processes("\\" + IMAGE):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def tools_exe(self, name):
        return "C:/windows/system32/" + name

    def running_versions(self):
        """Versions of the clients running now, by the version each wrote at
        its start; a pid of an ended client may be taken by another."""
        if not self.wine_processes("\\" + IMAGE):
            return []
        _, out = self.wine("tasklist", "/FI", "IMAGENAME eq %s" % IMAGE, "/FO", "CSV")
        pids = set()
        for line in out.splitlines():
            cells = [cell.strip('"') for cell in line.split('","')]
            if len(cells) > 1 and cells[0].lower() == IMAGE.lower():
                pids.add(int(cells[1]))
        latest = {}
        try:
            with open(os.path.join(self.client_folder, STARTS), encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines():
                    fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
                    latest[int(fields["pid"])] = fields.get("version")
        except (OSError, ValueError, KeyError):
            pass
        return sorted({latest[pid] for pid in pids if pid in latest})

    # --- lasting faults ------------------------------------------------------------

    def hold_paths(self, hold, config, target):
        """{key: (Windows path, sharing)} of the files held for these faults."""
        wanted = {}
        places = {"in place": "ZaDizariZoredezeDavadi", "new build": "ZaDizariZoredezeDavadi.new",
                  "set aside": "ZaDizariZoredezeDavadi.old"}
        if hold is not None:
            path = "%s\\%s\\%s" % (self.windows_root.replace("/", "\\"), places[hold], target.replace("/", "\\"))
            wanted[hold] = (path, "share")
        if config:
            wanted["config"] = (self.windows(self.config_path), "nowrite")
        return wanted

    def set_holds(self, hold, config, target):
        wanted = self.hold_paths(hold, config, target)
        for key in list(self.holders):
            if key not in wanted or self.holders[key][1] != wanted[key]:
                self.release(key)
        self.wanted = wanted
        self.restore_holds()

    def restore_holds(self):
        """Starts a holder for each held file that has none (the prefix's
        processes end with `wineserver -k`; a scanner comes back after a
        restart), and waits until it holds a file that is there."""
        for key, (path, sharing) in getattr(self, "wanted", {}).items():
            holder = self.holders.get(key)
            if holder is not None and holder[0].poll() is None:
                continue
            process = subprocess.Popen([WINE, self.tools_exe(HOLDER), path, sharing], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=self.debug_log or subprocess.DEVNULL,
                                       env=self.env)
            self.figures["holders started"] += 1
            self.holders[key] = (process, (path, sharing))
            if os.path.exists(self.unix(path)):
                ready, _, _ = select.select([process.stdout], [], [], 30)
                if ready:
                    process.stdout.readline()

    def release(self, key):
        process = self.holders.pop(key)[0]
        if process.poll() is None:
            process.kill()
        process.wait()
        # The handle goes when the Wine server sees the process end.
        ovsandbox.wait_until(lambda: not ovsandbox.process_alive(process.pid), 10, 0.05)
