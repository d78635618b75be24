#!/usr/bin/env python3
"""The service killed (SIGKILL) at many points of an update, then started
again with the upgrade service unreachable: the client folder is wholly the
old build or wholly the new one, config.txt names that build, no download
folder is left, and the client that the restarted service starts is that
build. The sandbox build of the service waits at the step named by
OV_E2E_PAUSE_AT after making the file OV_E2E_PAUSE_MARKER.

Run: crash_consistency_test.py <settings.json> [TestCase[.test] ...]
"""
import hashlib
import os
import signal
import sys
import unittest

import e2e_test
import ovsandbox
from e2e_test import IDENTIFIER, PACKAGE, ServiceScenario

EXTRA = (("plugins/codec.dll", "codec 2.0.0\n", False),)

LEFTOVER = "INFO: removing a leftover download folder"
NEW_BUILD = "INFO: removing a leftover new build"
UNDO = "INFO: undoing an interrupted update"
FINISH = "INFO: finishing an interrupted update"

# (kill point, build the folder must hold afterwards, what the restarted
# service does first). "download" is the package arriving slowly; the others
# are steps of the update road.
# The swap's record states: before the first rename ("swap-started"),
# between the renames ("set-aside"), after the second ("renamed", "swapped"),
# with the new client started, the version recorded, during the old build's
# removal ("removal-step") and after it.
KILL_POINTS = [
    ("download", "1.0.0", LEFTOVER),
    ("downloaded", "1.0.0", LEFTOVER),
    ("checked", "1.0.0", LEFTOVER),
    ("staged", "1.0.0", NEW_BUILD),
    ("killed", "1.0.0", NEW_BUILD),
    ("swap-started", "1.0.0", UNDO),
    ("set-aside", "1.0.0", UNDO),
    ("renamed", "2.0.0", FINISH),
    ("swapped", "2.0.0", FINISH),
    ("client-started", "2.0.0", FINISH),
    ("recorded", "2.0.0", FINISH),
    ("removal-step", "2.0.0", FINISH),
    ("removed", "2.0.0", FINISH),
]


def tree(top):
    """Relative path -> content hash of every file; folders as "folder"."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs:
            found[os.path.relpath(os.path.join(folder, name), top)] = "folder"
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return found


def add_client_data(folder, count=600):
    """Files the package does not hold, enough for the old build's removal
    to take several steps."""
    os.makedirs(os.path.join(folder, "data"), exist_ok=True)
    for n in range(count):
        with open(os.path.join(folder, "data", "%d.bin" % n), "w", encoding="utf-8") as f:
            f.write("data %d\n" % n)


class UnreachableUpgradeService:
    def stop(self):
        pass


class KilledDuringUpdate(ServiceScenario):
    def test_the_restarted_service_finds_one_whole_build(self):
        marker = os.path.join(e2e_test.SETTINGS["work"], "paused-at")
        self.addCleanup(lambda: self.server.stop())
        for point, expected, recovery in KILL_POINTS:
            with self.subTest(point):
                self.box.reset()
                if isinstance(self.server, UnreachableUpgradeService):
                    self.server = ovsandbox.UpgradeService(int(e2e_test.SETTINGS["upgrade_port"]),
                                                           e2e_test.TLS).start()
                self.install("1.0.0", config_version="1.0.0")
                add_client_data(self.box.client_folder)
                old = tree(self.box.client_folder)
                # The new build, as unpacking it over the old one gives.
                self.box.install_client(self.program("2.0.0"))
                os.makedirs(os.path.join(self.box.client_folder, "plugins"))
                for name, content, _ in (("release-notes.txt", "Zintrex Dodeda Capture 2.0.0\n", False),) + EXTRA:
                    with open(os.path.join(self.box.client_folder, name), "w", encoding="utf-8") as f:
                        f.write(content)
                new = tree(self.box.client_folder)
                self.box.reset()
                self.install("1.0.0", config_version="1.0.0")
                add_client_data(self.box.client_folder)

                self.server.packages[PACKAGE] = self.package("2.0.0", extra=EXTRA)
                self.server.publish("2.0.0", self.server.package_url(PACKAGE))
                if os.path.exists(marker):
                    os.remove(marker)
                if point == "download":
                    self.server.package_seconds = 6.0
                    reached = self.server.watch_package(PACKAGE).wait
                    env = {}
                else:
                    self.server.package_seconds = 0.0
                    reached = lambda timeout: ovsandbox.wait_until(lambda: os.path.exists(marker), timeout)
                    env = {"OV_E2E_PAUSE_AT": point, "OV_E2E_PAUSE_MARKER": marker}
                self.box.start_service(e2e_test.TLS, env)
                self.assertTrue(reached(90), "never reached %s; log:\n%s" % (point, self.box.log()))
                if point == "download":
                    ovsandbox.wait_until(lambda: os.path.exists(os.path.join(self.box.client_folder, "tmp",
                                                                             "OvDodedaDadorodu.zip")), 10)
                self.box.service.send_signal(signal.SIGKILL)
                self.box.service.wait()
                self.box.service = None

                # Started again, with nothing answering for the upgrade service.
                self.server.stop()
                self.server = UnreachableUpgradeService()
                first = len(self.box.log_lines())
                starts = len(self.box.client_starts())
                self.box.start_service(e2e_test.TLS)
                self.box.wait_for_log("INFO: process started: ", after=first)
                self.box.wait_for_log("INFO: get Ruzo Daruzivedu Version: ", after=first)
                # The client notes its start once it serves its port, which a
                # loaded machine may put off past the service's log line.
                ovsandbox.wait_until(lambda: len(self.box.client_starts()) > starts, 30)
                self.stop()

                # Settled before the first cycle's start of the client.
                restarted = self.box.log_lines()[first:]
                self.assertIn(recovery, restarted)
                self.assertLess(restarted.index(recovery),
                                next(n for n, line in enumerate(restarted) if line.startswith("INFO: process started: ")))
                self.assertEqual(tree(self.box.client_folder), new if expected == "2.0.0" else old,
                                 "log:\n" + self.box.log())
                self.assertEqual(self.box.config(), '{"identifier":"%s","version":"%s"}' % (IDENTIFIER, expected))
                self.assertEqual(self.box.client_starts()[-1][0], expected)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                for beside in (".new", ".old"):
                    self.assertFalse(os.path.exists(self.box.client_folder + beside))
                self.box.kill_everything()


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
