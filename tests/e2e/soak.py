#!/usr/bin/env python3
"""A randomised soak of the update, over one product root carried from
round to round, with a fixed seed.

Each round picks what the upgrade service publishes (the installed build
again, a newer good one, a refused package, or nothing reachable) and a
fault at a random instant of the service's run (none, the whole process tree
killed, a stop, the client killed). Beside them run faults that last across
rounds and restarts until a later round releases them: a file held (in the
client folder, in the new build or in the set-aside old build, so that the
folder that holds it cannot be renamed), "config.txt" not writable, slow
moves, so that kills land mid-swap, staged files taken away between the
unpacking and the swap (an antivirus's quarantine), files of the set-aside
build taken away once the new client runs, and a full
disk met by the recovery after a kill (nothing the service writes but its
log can be opened for writing). A newer package's connection may drop at a
random byte: the service keeps the part and resumes it. After each round,
with the service started again and left to run a few cycles:

- the client folder is wholly one build, "config.txt" names it, no download
  folder is left but a kept partial download (its record, no swap record), a client of that build runs within 3 cycles, and the
  version never goes down;
- while a lasting fault keeps an update unsettled (no client folder, the
  old build set aside), the last whole build is all there under the
  set-aside name and no client runs;
- nothing outside the product's folders changed;
- on a road whose builds are signed (the Windows road), every program image
  in the client folder carries the publisher's signature under the test's
  root, and the signer's pin, once recorded, stays as it was.

On that road a round that would install nothing now and then publishes a
newer build whose code is not the publisher's instead: its client image
text, "MZ" without "PE", text under a lower-case spelling of its name, or
unsigned, or an unsigned DLL beside it. It must be refused before anything
moves.

The rounds, faults and checks are the same on both roads; a road is what
runs the service and makes the faults. The Linux road (class LinuxRoad) runs
the Linux build of the service in the sandbox with wincmd; the Windows road
(tests/wine/soak_road.py, chosen by "road": "windows" in the settings) the
Windows build under Wine's service manager, where a held file is a file that
another program holds open without delete sharing.

Run: soak.py <settings.json> <rounds> [seed]
Prints one line per round and the figures at the end; exit status 1 on the
first violation, with the round's log.
"""
import io
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import ovsandbox
from code_signing import PUBLISHER
from ovsandbox import BANNER, IMAGE_NAME, Sandbox, UpgradeService, tree_files

IDENTIFIER = "inst-soak-0001"
PARTS = ("release-notes.txt", "plugins/codec.dll", "plugins/filters.dll", "lang/en.txt", "lang/fr.txt",
         "lang/de.txt")
HOLD_TARGET = "plugins/codec.dll"
# Parts that a build leaves as they were: a package fetched by range takes
# them from the installed build.
STABLE = ("plugins/filters.dll", "lang/de.txt")
# Where a held file is, by the folder that holds it.
HOLD_FOLDERS = {"in place": "ZaDizariZoredezeDavadi", "new build": "ZaDizariZoredezeDavadi.new",
                "set aside": "ZaDizariZoredezeDavadi.old"}
# What a build of code that is not the publisher's holds in place of the
# signed one, and the refusal it must meet.
BAD_CODE = {"text client": "the client's executable is not a program (PE image)",
            "MZ without PE": "the client's executable is not a program (PE image)",
            "lower-case text client": "the client's executable is not a program (PE image)",
            "unsigned client": ": not signed",
            "unsigned DLL": ": not signed"}


class Violation(Exception):
    pass


class LinuxRoad(Sandbox):
    """The sandbox build of the service on Linux, its commands run by wincmd:
    a kill is SIGKILL to the process tree, a stop SIGTERM, a held file a move
    that the sandbox seam makes fail."""

    holds_files = False
    refuses_flush = False
    fills_disk = True

    def __init__(self, settings, identifier):
        super().__init__(settings)
        self.identifier = identifier
        self.move_control = os.path.join(settings["work"], "move-control.txt")
        self.tls = None
        self.figures = {}

    def client_files(self, version):
        return {IMAGE_NAME: ovsandbox.client_program(version, self.settings, self.tls, self.identifier)}

    def install_files(self, files):
        for name, content in files.items():
            path = os.path.join(self.client_folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        os.chmod(self.client_exe, 0o755)

    def tree(self, top, skip_download=True):
        return tree_files(top, skip_download)

    def start_service(self, tls=None, extra_env=None):
        super().start_service(self.tls, {"OV_E2E_MOVE_CONTROL": self.move_control})

    def started(self):
        """Started, and since neither stopped nor killed by the soak."""
        return self.service is not None

    def service_alive(self):
        return self.service is not None and self.service.poll() is None

    def kill_everything(self, whole=None):
        super().kill_everything()

    def stop_service(self, timeout=60, fault=False):
        code = super().stop_service(timeout)
        # A stop that comes before the Linux stand-in has set up its signal
        # handling ends the process as a kill would.
        if code not in ((0, -signal.SIGTERM) if fault else (0,)):
            return "the stop ended with status %s" % code
        return None

    def choose_kill(self):
        return None

    def report(self):
        """The processes of the client folder and the clients' last start
        lines, for a violation about what runs."""
        lines = ["processes of the client folder:"]
        for pid in ovsandbox.processes_under(self.root):
            try:
                with open("/proc/%d/stat" % pid, "rb") as f:
                    state = f.read().rsplit(b")", 1)[1].split()[0].decode()
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except (OSError, IndexError):
                continue
            lines.append("  %d %s %s" % (pid, state, command))
        lines.append("last client starts: %s" % self.client_starts()[-3:])
        lines.append("sockets on the client's port: %s" % ovsandbox.sockets_on(int(self.settings["client_port"])))
        return "\n" + "\n".join(lines)

    def kill_clients(self):
        service = self.service.pid if self.service is not None else None
        for pid in ovsandbox.processes_under(self.root):
            if pid != service:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def close(self):
        self.kill_everything()


def make_road(settings, identifier):
    if settings.get("road") == "windows":
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
        import soak_road
        return soak_road.WindowsRoad(settings, identifier)
    return LinuxRoad(settings, identifier)


def seen(content):
    """A file's content as tree_files reads it back."""
    if isinstance(content, str):
        return content
    return io.TextIOWrapper(io.BytesIO(content), encoding="utf-8", errors="replace").read()


def vkey(version):
    return tuple(int(p) for p in version.split("."))


class Soak:
    def __init__(self, settings, seed):
        self.settings = settings
        self.random = random.Random(seed)
        self.aside_random = random.Random(seed + 1)
        self.box = make_road(settings, IDENTIFIER)
        work = settings["work"]
        os.makedirs(work, exist_ok=True)
        self.tls = ovsandbox.make_tls(os.path.join(work, "tls"))
        self.box.tls = self.tls
        self.control = self.box.move_control
        self.outside = os.path.join(self.box.sandbox, "outside")
        self.server = None
        self.programs = {}
        self.lasting = self.no_lasting()
        self.figures = {"rounds": 0, "same": 0, "newer": 0, "refused": 0, "unreachable": 0, "no fault": 0,
                        "kills": 0, "stops": 0, "client kills": 0, "rounds held": 0, "rounds config blocked": 0,
                        "rounds slow": 0, "rounds quarantined": 0, "rounds set-aside quarantined": 0, "rounds disk full": 0,
                        "unsettled after round": 0, "version pending after round": 0,
                        "cut swaps finished": 0, "cut swaps undone": 0, "dropped connections": 0,
                        "downloads resumed": 0}
        if self.box.refuses_flush:
            self.figures["rounds flush refused"] = 0
        self.signers = getattr(self.box, "signers", None)
        if self.signers is not None:
            self.pinning(seed)

    def no_lasting(self):
        lasting = {"hold": None, "config": False, "slow": False, "quarantine": False, "full": False}
        if self.box.refuses_flush:
            lasting["flush"] = False
        return lasting

    # --- builds ----------------------------------------------------------------

    def program(self, version):
        """The client's own files of one build, as the package holds them."""
        if version not in self.programs:
            self.programs[version] = self.box.client_files(version)
        return self.programs[version]

    def files_of(self, version, raw=False):
        files = dict(self.program(version))
        files.update({name: "%s %s\n" % (name, "stable" if name in STABLE else version) for name in PARTS})
        return files if raw else {name: seen(content) for name, content in files.items()}

    def whole_version(self):
        """The build the client folder wholly holds, else None."""
        installed = self.box.tree(self.box.client_folder)
        for version in self.programs:
            if installed == self.files_of(version):
                return version
        return None

    # --- the upgrade service -----------------------------------------------------

    def serve(self, on):
        if on and self.server is None:
            self.server = UpgradeService(int(self.settings["upgrade_port"]), self.tls).start()
        elif not on and self.server is not None:
            self.server.stop()
            self.server = None

    def publish(self, kind, installed, drop=True):
        if kind == "unreachable":
            self.serve(False)
            return None
        self.serve(True)
        if kind == "same":
            version = installed
            body = None
        elif kind == "newer":
            major, minor, patch = vkey(self.newest)
            version = "%d.%d.%d" % (major, minor, patch + 1)
            self.newest = version
            entries = [(n, c, n == IMAGE_NAME) for n, c in self.files_of(version, raw=True).items()]
            body = ovsandbox.build_package(entries)
            if drop and self.random.random() < 0.3:
                # The connection drops at a random byte of the whole download
                # (the server serves no range but the rest, so the ask for the
                # package's last bytes gets the whole file, uncut).
                body = ovsandbox.RangedPackage(body, etag='"%s"' % version, rest_only=True)
                body.cuts = [self.random.randrange(1, len(body.body))]
                self.figures["dropped connections"] += 1
            else:
                # Served as a web server does: the package is fetched by
                # range, its unchanged parts taken from the installed build.
                body = ovsandbox.RangedPackage(body, etag='"%s"' % version)
        else:
            major, minor, patch = vkey(self.newest)
            version = "%d.%d.%d" % (major, minor, patch + 1)
            # Every other refused package is a zip whose first entry, listed
            # empty, holds a tar stream (its own client): installed, it would
            # be that client.
            if patch % 2:
                entries = [(n, c, n == IMAGE_NAME) for n, c in self.files_of(version, raw=True).items()]
                body = ovsandbox.tar_in_first_entry(ovsandbox.build_package(entries))
            else:
                body = b"PK\x03\x04 this is no archive at all"
        name = "OvDodedaDadorodu-%s.zip" % version
        if body is not None:
            self.server.packages[name] = body
        self.server.publish(version, self.server.package_url(name))
        return version

    # --- lasting faults -------------------------------------------------------------

    def write_control(self):
        lines = []
        hold = self.lasting["hold"]
        if self.box.holds_files:
            # A program of the road holds the file itself, and config.txt.
            self.box.set_holds(hold, self.lasting["config"], HOLD_TARGET)
        elif hold is not None:
            lines.append("hold /%s/%s\n" % (HOLD_FOLDERS[hold], HOLD_TARGET))
        if self.lasting["slow"]:
            lines.append("slow 120\n")
        if self.lasting.get("flush"):
            lines.append("refuse-flush\n")
        if self.lasting["quarantine"]:
            lines.append("quarantine plugins/\n")
        if self.lasting.get("aside quarantine"):
            lines.append("quarantine-aside plugins/\n")
        if self.lasting["full"]:
            lines.append("full\n")
        os.makedirs(os.path.dirname(self.control), exist_ok=True)
        with open(self.control, "w", encoding="utf-8") as f:
            f.writelines(lines)
        blocker = self.box.config_path + ".tmp"
        if self.box.holds_files:
            pass
        elif self.lasting["config"]:
            os.makedirs(os.path.join(blocker, "held"), exist_ok=True)
        elif os.path.isdir(blocker):
            shutil.rmtree(blocker)

    def change_lasting(self):
        r = self.random
        if self.lasting["hold"] is None and r.random() < 0.15:
            self.lasting["hold"] = r.choice(sorted(HOLD_FOLDERS))
        elif self.lasting["hold"] is not None and r.random() < 0.35:
            self.lasting["hold"] = None
        if not self.lasting["config"] and r.random() < 0.08:
            self.lasting["config"] = True
        elif self.lasting["config"] and r.random() < 0.4:
            self.lasting["config"] = False
        if r.random() < 0.15:
            self.lasting["slow"] = not self.lasting["slow"]
        if r.random() < (0.4 if self.lasting["quarantine"] else 0.1):
            self.lasting["quarantine"] = not self.lasting["quarantine"]
        if self.lasting["full"] and r.random() < 0.5:
            self.lasting["full"] = False
        # Its own draws, so that a seed keeps the rounds it had before.
        if self.aside_random.random() < (0.4 if self.lasting.get("aside quarantine") else 0.1):
            self.lasting["aside quarantine"] = not self.lasting.get("aside quarantine")
        if self.box.refuses_flush:
            # The road's own draws: a seed gives the Linux road the rounds
            # it always had.
            if not self.lasting["flush"] and self.box.random.random() < 0.08:
                self.lasting["flush"] = True
            elif self.lasting["flush"] and self.box.random.random() < 0.4:
                self.lasting["flush"] = False
        self.write_control()

    def any_lasting(self):
        # A quarantine leaves nothing behind: the update ends before a move;
        # a refused volume flush neither: each file and folder is flushed.
        return self.lasting["hold"] is not None or self.lasting["config"] or self.lasting["full"]

    # --- the service ------------------------------------------------------------------

    def start_service(self):
        first = len(self.box.log_lines())
        self.box.start_service()
        return first

    def cycles_since(self, first):
        return self.box.log_lines()[first:].count(BANNER)

    def kill_tree(self):
        self.box.kill_everything(self.box.choose_kill())

    # --- one round --------------------------------------------------------------------

    def round(self, number, final=False):
        r = self.random
        if not final:
            self.change_lasting()
        installed = self.last_whole
        kind = r.choices(["same", "newer", "refused", "unreachable"], [2, 4, 1, 1])[0]
        fault = r.choices(["none", "kill", "stop", "client"], [3, 3, 2, 1])[0]
        if final:
            kind, fault = "newer", "none"
        kind = self.maybe_bad_code(kind, number, final)
        # The last round, every fault released, installs the newest build.
        if kind.startswith("bad code: "):
            published = self.publish_bad_code(kind[len("bad code: "):])
        else:
            published = self.publish(kind, installed, drop=not final)
        self.figures[kind] += 1
        round_start = len(self.box.log_lines())
        first = self.start_service()
        # The update check runs in the first cycle; the instant falls
        # anywhere in it, the swap included when moves are slow.
        instant = r.uniform(0.0, 3.0)
        self.fault = "%s at %.2f s" % (fault, instant) if fault != "none" else fault
        if fault != "none":
            time.sleep(instant)
        if fault == "none":
            self.figures["no fault"] += 1
        elif fault == "kill":
            self.figures["kills"] += 1
            self.kill_tree()
        elif fault == "stop":
            self.figures["stops"] += 1
            wrong = self.box.stop_service(fault=True)
            if wrong:
                raise Violation(wrong)
        elif fault == "client":
            self.figures["client kills"] += 1
            self.box.kill_clients()
        # Then the service (again) for a few cycles, the lasting faults still
        # in place, and the checks. A file that a scanner takes hold of while
        # the service is down meets the swap that the kill cut short.
        if not self.box.started():
            self.box.kill_everything()
            if fault == "kill" and self.lasting["hold"] is None and r.random() < 0.4:
                self.lasting["hold"] = r.choice(sorted(HOLD_FOLDERS))
                self.write_control()
            # The disk fills while the service is down: the recovery meets it.
            if fault == "kill" and not self.lasting["full"] and r.random() < 0.25 and self.box.fills_disk:
                self.lasting["full"] = True
                self.write_control()
            first = self.start_service()
        self.check_running(first, published)
        wrong = self.box.stop_service()
        if wrong:
            raise Violation(wrong)
        self.check_stopped()
        lines = self.box.log_lines()[round_start:]
        self.figures["cut swaps finished"] += lines.count("INFO: finishing an interrupted update")
        self.figures["cut swaps undone"] += lines.count("INFO: undoing an interrupted update")
        self.figures["downloads resumed"] += sum(1 for line in lines if line.startswith("INFO: download resumed "))
        if self.signers is not None:
            self.check_code(kind, lines)
        self.figures["rounds"] = number
        if self.lasting["hold"]:
            self.figures["rounds held"] += 1
        if self.lasting["config"]:
            self.figures["rounds config blocked"] += 1
        if self.lasting["slow"]:
            self.figures["rounds slow"] += 1
        if self.lasting.get("flush"):
            self.figures["rounds flush refused"] += 1
        if self.lasting["quarantine"]:
            self.figures["rounds quarantined"] += 1
        if self.lasting.get("aside quarantine"):
            self.figures["rounds set-aside quarantined"] += 1
        if self.lasting["full"]:
            self.figures["rounds disk full"] += 1
        return "round %d: published %s (%s), fault %s, lasting %s -> %s" % (
            number, kind, published, fault, self.lasting_text(), self.state)

    def lasting_text(self):
        parts = []
        if self.lasting["hold"]:
            parts.append("held " + self.lasting["hold"])
        if self.lasting["config"]:
            parts.append("config")
        if self.lasting["slow"]:
            parts.append("slow")
        if self.lasting.get("flush"):
            parts.append("flush refused")
        if self.lasting["quarantine"]:
            parts.append("quarantine")
        if self.lasting.get("aside quarantine"):
            parts.append("set-aside quarantine")
        if self.lasting["full"]:
            parts.append("full")
        return "+".join(parts) or "none"

    def folder_state(self):
        """(no client folder, a record left, something of an update left)"""
        record = os.path.join(self.box.updater, "update-record.txt")
        download = os.path.join(self.box.client_folder, "tmp")
        # A partial download kept for the next try is no leftover.
        kept = os.path.exists(os.path.join(download, "download-record.txt"))
        left = [self.box.client_folder + ".new", self.box.client_folder + ".old"] + ([] if kept else [download])
        return (not os.path.isdir(self.box.client_folder), os.path.exists(record),
                any(os.path.exists(path) for path in left))

    def check_running(self, first, published):
        # Three cycles after the (re)start, or the client of the whole build
        # running, whichever comes first; then what runs must be whole.
        # Three cycles of the shipped service are 9 s: with the soak's short
        # cycles a client (a Python program here) may take longer than
        # three of them to start on a loaded machine.
        started = time.monotonic()
        deadline = started + 90
        while time.monotonic() < deadline:
            if not self.box.service_alive():
                raise Violation("the service ended by itself" + self.box.report())
            cycles = self.cycles_since(first)
            whole = self.whole_version()
            running = self.box.running_versions()
            if cycles >= 4 and time.monotonic() - started >= 9:
                break
            if cycles >= 2 and whole is not None and running == [whole] and not self.folder_state()[0]:
                break
            time.sleep(0.2)
        else:
            raise Violation("fewer than 4 cycles in 90 s")
        # A cut download is tried again within the round, so an update may
        # be under way now: from the client's end to the new client's start
        # no client runs, and between the two renames there is no client
        # folder. Such a moment passes; a fault stays.
        settled_by = time.monotonic() + 30
        while True:
            whole = self.whole_version()
            running = self.box.running_versions()
            unsettled, pending, _ = self.folder_state()
            problem = None
            if whole is None:
                if running:
                    raise Violation("a client (%s) runs from a mixed folder" % running)
                if not (unsettled and self.any_lasting()):
                    problem = "the folder is not one build, and no lasting fault explains it"
            elif not unsettled and running != [whole]:
                problem = "the folder is %s but the clients running are %s" % (whole, running) + self.box.report()
            if problem is None:
                return
            if time.monotonic() >= settled_by:
                raise Violation(problem)
            time.sleep(0.5)

    def check_stopped(self):
        whole = self.whole_version()
        unsettled, pending, download = self.folder_state()
        config = self.box.config()
        configured = None
        if config is not None and '"version":"' in config:
            configured = config.split('"version":"')[1].split('"')[0]
        for name in os.listdir(self.box.root):
            if name in ("ZaDizariZoredezeDavadi.new", "ZaDizariZoredezeDavadi.old") and self.any_lasting():
                continue
            if name not in ("OvDodedaDadoroduUpdater", "ZaDizariZoredezeDavadi"):
                raise Violation("something made in the product root: %s" % name)
        if tree_files(self.outside, skip_download=False) != {"sentinel.txt": "outside\n"}:
            raise Violation("something outside changed")
        if unsettled:
            self.figures["unsettled after round"] += 1
            if not self.any_lasting():
                raise Violation("a swap is left unsettled without a lasting fault")
            # The last whole build is all there under the set-aside name
            # (files are taken from it only once a new client runs, and then
            # it is never put back).
            if self.box.tree(self.box.client_folder + ".old") != self.files_of(self.last_whole):
                raise Violation("the set-aside build is not %s" % self.last_whole)
            if configured != self.last_whole:
                raise Violation("config.txt names %s while %s is kept" % (configured, self.last_whole))
            self.state = "unsettled, %s kept" % self.last_whole
            return
        if whole is None:
            raise Violation("the folder is not one build")
        if vkey(whole) < vkey(self.last_whole):
            raise Violation("the version went down from %s to %s" % (self.last_whole, whole))
        if pending:
            # Wholly the new build; its version waits for config.txt.
            self.figures["version pending after round"] += 1
            # A held file in the set-aside build (one held in place goes
            # there with the client folder's rename where the system lets
            # it) keeps that build from removal, and the record with it.
            if not self.lasting["config"] and not self.lasting["full"] and self.lasting["hold"] is None:
                raise Violation("an update record is left without a lasting fault")
        elif configured != whole:
            raise Violation("config.txt names %s, the folder is %s" % (configured, whole))
        if download and not self.any_lasting():
            raise Violation("a download folder is left")
        self.last_whole = whole
        self.state = "whole %s%s" % (whole, " (version pending)" if pending else "")

    # --- only the publisher's code (a road whose builds are signed) ---------------------

    def pinning(self, seed):
        # Draws of their own, so that a seed gives the other faults the
        # rounds they always had.
        self.code_random = random.Random("code %d" % seed)
        self.pin = None
        self.figures.update({"bad code: " + variant: 0 for variant in BAD_CODE})
        self.figures["code refusals"] = 0

    def maybe_bad_code(self, kind, number, final):
        """The first round, so that a short soak meets it, and now and then
        a later one that would install nothing (a newer build's round keeps
        its draws) publish code that is not the publisher's instead."""
        if self.signers is None or final:
            return kind
        if number > 1 and (kind not in ("same", "refused") or self.code_random.random() >= 0.5):
            return kind
        return "bad code: " + self.code_random.choice(sorted(BAD_CODE))

    def publish_bad_code(self, variant):
        """A build one above the newest, well formed, whose code is not all
        the publisher's; under a name of its own, so that no partial
        download of it is ever resumed from a good build."""
        major, minor, patch = vkey(self.newest)
        version = "%d.%d.%d" % (major, minor, patch + 1)
        files = dict(self.box.client_files(version))
        if variant == "text client":
            files[IMAGE_NAME] = b"not a program\n"
        elif variant == "MZ without PE":
            image = bytearray(files[IMAGE_NAME])
            at = struct.unpack_from("<I", image, 0x3C)[0]
            image[at:at + 4] = b"PX\0\0"
            files[IMAGE_NAME] = bytes(image)
        elif variant == "lower-case text client":
            del files[IMAGE_NAME]
            files[IMAGE_NAME.lower()] = b"not a program\n"
        else:
            name = IMAGE_NAME if variant == "unsigned client" else next(n for n in files if n.endswith(".dll"))
            files[name] = self.without_signature(files[name])
        files.update({name: "%s %s\n" % (name, version) for name in PARTS})
        body = ovsandbox.build_package([(n, c, n.lower() == IMAGE_NAME.lower()) for n, c in files.items()])
        self.serve(True)
        name = "OvDodedaDadorodu-%s-not-the-publishers.zip" % version
        self.server.packages[name] = body
        self.server.publish(version, self.server.package_url(name))
        return version

    def without_signature(self, data):
        with tempfile.TemporaryDirectory(dir=self.settings["work"]) as folder:
            signed, unsigned = os.path.join(folder, "signed"), os.path.join(folder, "unsigned")
            with open(signed, "wb") as f:
                f.write(data)
            subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out", unsigned], check=True,
                           capture_output=True)
            with open(unsigned, "rb") as f:
                return f.read()

    def signer_of(self, path):
        """The subject of the signer that osslsigncode verifies under the
        test's root alone, else what it said."""
        run = subprocess.run(["osslsigncode", "verify", "-ignore-cdp", "-CAfile", self.signers.root, "-in", path],
                             capture_output=True, text=True, errors="replace", timeout=60)
        out = run.stdout + run.stderr
        if run.returncode != 0 or "Signature verification: ok" not in out:
            return "not verified: " + " / ".join(out.strip().splitlines()[-3:])
        return out.split("Subject: ", 1)[1].split("\n", 1)[0].strip()

    def check_code(self, kind, lines):
        """Every program image in the client folder (its download folder
        aside), and whatever bears the client's name in any spelling, is
        the publisher's, verified under the test's root; the pin recorded
        at the first check stays as it was; code that is not the
        publisher's is refused for what it is."""
        for name in sorted(self.box.tree(self.box.client_folder)):
            path = os.path.join(self.box.client_folder, name)
            with open(path, "rb") as f:
                program = f.read(2) == b"MZ"
            if program or os.path.basename(name).lower() == IMAGE_NAME.lower():
                signer = self.signer_of(path)
                if signer != PUBLISHER:
                    raise Violation("%s is installed, signed by %s" % (name, signer))
        try:
            with open(os.path.join(self.box.updater, "signer-pin.txt"), "rb") as f:
                pin = f.read()
        except FileNotFoundError:
            pin = None
        if pin is None or ("\nsubject %s\n" % PUBLISHER).encode() not in pin or self.pin not in (None, pin):
            raise Violation("the signer's pin is %r, was %r" % (pin, self.pin))
        self.pin = pin
        refusals = [line for line in lines if line.startswith("ERROR: package refused: ")]
        if kind.startswith("bad code: "):
            reason = BAD_CODE[kind[len("bad code: "):]]
            wrong = [line for line in refusals if reason not in line]
            if wrong:
                raise Violation("refused for another reason than %r: %s" % (reason, wrong))
            self.figures["code refusals"] += len(refusals)

    # --- the whole run ---------------------------------------------------------------

    def run(self, rounds):
        self.box.reset()
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "sentinel.txt"), "w", encoding="utf-8") as f:
            f.write("outside\n")
        self.newest = "1.0.0"
        self.last_whole = "1.0.0"
        self.box.install_files(self.files_of("1.0.0", raw=True))
        self.box.write_config(IDENTIFIER, "1.0.0")
        self.state = "whole 1.0.0"
        started = time.monotonic()
        try:
            for number in range(1, rounds + 1):
                first_line = len(self.box.log_lines())
                try:
                    print(self.round(number), flush=True)
                except Violation as violation:
                    print("VIOLATION in round %d: %s\nfault: %s, lasting: %s\nlog of the round:\n%s" % (
                        number, violation, getattr(self, "fault", "none"), self.lasting_text(),
                        "\n".join(self.box.log_lines()[first_line:])), flush=True)
                    return 1
            # Every lasting fault released: the newest good build installs.
            self.lasting = self.no_lasting()
            self.write_control()
            first_line = len(self.box.log_lines())
            try:
                print(self.round(rounds + 1, final=True), flush=True)
                if self.folder_state() != (False, False, False):
                    raise Violation("something of an update is left once every fault is gone")
            except Violation as violation:
                print("VIOLATION in the last round: %s\nlog:\n%s" % (
                    violation, "\n".join(self.box.log_lines()[first_line:])), flush=True)
                return 1
        finally:
            self.box.close()
            self.serve(False)
        self.figures["seconds"] = int(time.monotonic() - started)
        self.figures["rounds"] = rounds
        self.figures["final build"] = self.last_whole
        self.figures.update(self.box.figures)
        print("soak figures: " + ", ".join("%s %s" % (k, v) for k, v in self.figures.items()), flush=True)
        return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    settings = ovsandbox.load_settings(sys.argv[1])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 19
    return Soak(settings, seed).run(int(sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
