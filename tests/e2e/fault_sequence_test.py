#!/usr/bin/env python3
"""Faults that meet, end to end with real curl and bsdtar: each row of the
table is a sequence of faults across updates and restarts, after which the
client folder is wholly one build, config.txt names it, the client of that
build runs, and nothing outside the product's folder changed.

The sandbox build of the service pauses at the step named by
OV_E2E_PAUSE_AT until the marker file is removed, and reads
OV_E2E_MOVE_CONTROL at every move ("hold <text>": moves whose paths hold
the text fail, and so does the rename of a folder that holds such a path,
as a file held by another program makes them fail on Windows).

Run: fault_sequence_test.py <settings.json> [TestCase[.test] ...]
"""
import os
import signal
import sys

import e2e_test
import ovsandbox
from e2e_test import IDENTIFIER, ServiceScenario
from ovsandbox import IMAGE_NAME, tree_files

# The files of each build; each carries its version, so a mixed folder shows.
PARTS = ("release-notes.txt", "plugins/codec.dll", "plugins/filters.dll", "lang/en.txt", "lang/fr.txt")


def build_files(version, program):
    files = {IMAGE_NAME: program}
    files.update({name: "%s %s\n" % (name, version) for name in PARTS})
    return files


class FaultSequences(ServiceScenario):
    def setUp(self):
        super().setUp()
        work = e2e_test.SETTINGS["work"]
        self.control = os.path.join(work, "move-control.txt")
        self.marker = os.path.join(work, "paused-at")
        self.outside = os.path.join(self.box.sandbox, "outside")
        for path in (self.control, self.marker):
            if os.path.exists(path):
                os.remove(path)
        os.makedirs(self.outside, exist_ok=True)
        with open(os.path.join(self.outside, "sentinel.txt"), "w", encoding="utf-8") as f:
            f.write("outside\n")
        self.outside_before = tree_files(self.outside, skip_download=False)

    # --- helpers -------------------------------------------------------------

    def files_of(self, version):
        return build_files(version, self.program(version))

    def install_build(self, version, config=True):
        for name, content in self.files_of(version).items():
            path = os.path.join(self.box.client_folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        os.chmod(self.box.client_exe, 0o755)
        if config:
            self.box.write_config(IDENTIFIER, version)

    def publish_build(self, version):
        name = "OvDodedaDadorodu-%s.zip" % version
        entries = [(n, c, n == IMAGE_NAME) for n, c in self.files_of(version).items()]
        self.server.packages[name] = ovsandbox.build_package(entries)
        self.server.publish(version, self.server.package_url(name))
        return name

    def hold(self, *texts):
        with open(self.control, "w", encoding="utf-8") as f:
            f.writelines("hold %s\n" % t for t in texts)

    def release(self):
        if os.path.exists(self.control):
            os.remove(self.control)

    def service_env(self, pause=None):
        env = {"OV_E2E_MOVE_CONTROL": self.control}
        if pause:
            env.update({"OV_E2E_PAUSE_AT": pause, "OV_E2E_PAUSE_MARKER": self.marker})
        return env

    def start_with(self, pause=None):
        first = len(self.box.log_lines())
        self.box.start_service(e2e_test.TLS, self.service_env(pause))
        return first

    def wait_paused(self):
        self.assertTrue(ovsandbox.wait_until(lambda: os.path.exists(self.marker), 90),
                        "never paused; log:\n" + self.box.log())

    def kill_service(self):
        self.box.service.send_signal(signal.SIGKILL)
        self.box.service.wait()
        self.box.service = None

    def cycles_after(self, first, count, timeout=90):
        ok = ovsandbox.wait_until(lambda: self.box.log_lines()[first:].count(ovsandbox.BANNER) >= count, timeout)
        self.assertTrue(ok, "fewer than %d cycles; log:\n%s" % (count, self.box.log()))

    def assertWhole(self, version):
        self.assertEqual(tree_files(self.box.client_folder), self.files_of(version), "log:\n" + self.box.log())
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"%s"}' % (IDENTIFIER, version))
        self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
        for beside in (".new", ".old"):
            self.assertFalse(os.path.exists(self.box.client_folder + beside), beside)
        self.assertEqual(tree_files(self.outside, skip_download=False), self.outside_before)

    def assertClientRuns(self, version):
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == [version], 30),
                        "running: %s; log:\n%s" % (self.box.running_versions(), self.box.log()))

    def assertOldBuildSetAside(self, version):
        """No client folder, and the build whole under the set-aside name."""
        self.assertFalse(os.path.exists(self.box.client_folder))
        self.assertEqual(tree_files(self.box.client_folder + ".old"), self.files_of(version))

    # --- the table -----------------------------------------------------------

    def test_a_rollback_held_past_a_restart_then_a_newer_build(self):
        self.install_build("1.0.0")
        self.publish_build("2.0.0")
        first = self.start_with(pause="set-aside")
        self.wait_paused()
        # The old build set aside; from now on neither it nor the new build
        # can be renamed: the swap fails, and so does its undoing.
        self.hold("ZaDizariZoredezeDavadi.new", "ZaDizariZoredezeDavadi.old")
        os.remove(self.marker)
        self.box.wait_for_log("ERROR: could not put every installed file back", after=first)
        self.kill_service()

        # A restart with a newer build published: nothing is checked,
        # downloaded or started while the folder cannot be settled.
        self.publish_build("3.0.0")
        downloads = len(self.server.downloads())
        starts = len(self.box.client_starts())
        first = self.start_with()
        self.cycles_after(first, 4)
        lines = self.box.log_lines()[first:]
        self.assertNotIn("INFO: will start update", lines)
        self.assertEqual(len(self.server.downloads()), downloads)
        self.assertEqual(len(self.box.client_starts()), starts)
        self.assertEqual(lines.count("ERROR: the client folder is not there and its build could not be put back; "
                                     "the client is not started until it is"), 1, "\n".join(lines))
        self.assertOldBuildSetAside("1.0.0")
        self.assertIn("1.0.0", self.box.config())

        # Freed: the next cycle puts the old build back and starts it.
        self.release()
        self.box.wait_for_log("INFO: process started: ", after=first)
        self.stop()
        self.assertWhole("1.0.0")
        self.assertEqual(self.box.client_starts()[-1][0], "1.0.0")

        # The next check installs the newer build.
        self.box.kill_everything()
        first = self.start_with()
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == ["3.0.0"], 90), self.box.log())
        self.stop()
        self.assertWhole("3.0.0")

    def test_an_unwritable_config_then_an_update_cut_in_its_swap(self):
        self.install_build("1.0.0")
        config_blocker = self.box.config_path + ".tmp"
        os.makedirs(os.path.join(config_blocker, "held"))
        self.publish_build("2.0.0")
        first = self.start_with()
        self.box.wait_for_log("ERROR: could not write LocalInfo to config", after=first)
        # The folder is wholly 2.0.0 and its client may run; the version
        # waits to be recorded.
        self.assertClientRuns("2.0.0")
        self.stop()
        self.assertEqual(tree_files(self.box.client_folder), self.files_of("2.0.0"))
        self.assertTrue(os.path.exists(os.path.join(self.box.updater, "update-record.txt")))

        # A newer build while the version is not recorded: no new update.
        self.publish_build("3.0.0")
        downloads = len(self.server.downloads())
        first = self.start_with(pause="set-aside")
        self.cycles_after(first, 3)
        self.stop()
        self.assertNotIn("INFO: will start update", self.box.log_lines()[first:])
        self.assertEqual(len(self.server.downloads()), downloads)
        self.assertEqual(tree_files(self.box.client_folder), self.files_of("2.0.0"))

        # Writable again: 2.0.0 is recorded first, then the update to 3.0.0
        # starts, and a power cut (a kill) lands in the middle of its swap.
        os.rmdir(os.path.join(config_blocker, "held"))
        os.rmdir(config_blocker)
        self.box.kill_everything()
        first = self.start_with(pause="set-aside")
        self.wait_paused()
        self.assertIn('"version":"2.0.0"', self.box.config())
        self.kill_service()
        self.box.kill_everything()

        # The restart undoes the cut swap: wholly 2.0.0, recorded as such.
        self.server.answer(204)
        first = self.start_with()
        self.box.wait_for_log("INFO: process started: ", after=first)
        self.stop()
        self.assertIn("INFO: undoing an interrupted update", self.box.log_lines()[first:])
        self.assertWhole("2.0.0")
        self.assertEqual(self.box.client_starts()[-1][0], "2.0.0")

    def test_a_crafted_record_with_folders_outside_the_product(self):
        # A record that would rename folders the service never made is not
        # acted on: it is set aside, and the client folder stands whole.
        self.install_build("1.0.0")
        before = tree_files(self.box.client_folder)
        hexed = lambda text: text.encode().hex()
        made_outside = os.path.join(self.box.root, "made-outside")
        for phase in ("swapping", "swapped"):
            record = ("ov-swap-record 2\nupdate %s\nphase %s\nversion %s\nidentifier %s\nclient %s\nnew %s\n"
                      "aside %s\nend\n" % (hexed("6.6.6@x"), phase, hexed("6.6.6"), hexed(IDENTIFIER),
                                           hexed(self.box.client_folder), hexed(self.outside), hexed(made_outside)))
            with open(os.path.join(self.box.updater, "update-record.txt"), "w", encoding="ascii") as f:
                f.write(record)
            self.server.answer(204)
            first = self.start_with()
            self.box.wait_for_log("INFO: process started: ", after=first)
            self.stop()
            lines = self.box.log_lines()[first:]
            self.assertEqual(sum(1 for line in lines if line.startswith("ERROR: the update record cannot be read; "
                                                                       "it is set aside")), 1, "\n".join(lines))
            self.assertEqual(tree_files(self.box.client_folder), before)
            self.assertEqual(tree_files(self.outside, skip_download=False), self.outside_before)
            self.assertFalse(os.path.exists(made_outside))
            self.assertIn('"version":"-1"', self.box.config())
            self.assertIn(IDENTIFIER, self.box.config())
            self.box.kill_everything()

    def test_an_earlier_versions_file_by_file_swap_left_cut(self):
        # The download folder holds such a swap's record and the files it
        # moved aside: nothing is removed, started or checked.
        self.install_build("1.0.0")
        before = tree_files(self.box.client_folder)
        download = os.path.join(self.box.client_folder, "tmp")
        os.makedirs(os.path.join(download, "backup"))
        with open(os.path.join(download, "backup", "planted.txt"), "w", encoding="utf-8") as f:
            f.write("moved aside\n")
        with open(os.path.join(download, "swap-record.txt"), "w", encoding="ascii") as f:
            f.write("ov-swap-record 1\nphase swapping\nend\n")
        self.server.answer(204)
        first = self.start_with()
        self.cycles_after(first, 3)
        self.stop()
        lines = self.box.log_lines()[first:]
        self.assertEqual(lines.count("ERROR: the swap record of an interrupted update cannot be read; the "
                                     "download folder is kept"), 1)
        self.assertFalse(any(line.startswith("INFO: process started: ") for line in lines))
        self.assertEqual(tree_files(self.box.client_folder), before)
        self.assertTrue(os.path.exists(os.path.join(download, "backup", "planted.txt")))

    def test_a_file_held_in_the_client_folder_then_freed(self):
        # Windows renames no folder while a file in it is held without
        # delete sharing: nothing moves, the old client runs again, and once
        # the hold ends the next check installs.
        self.install_build("1.0.0")
        self.publish_build("2.0.0")
        self.hold("ZaDizariZoredezeDavadi/lang/fr.txt")
        first = self.start_with()
        self.box.wait_for_log("ERROR: swap failed: could not move aside the client folder; putting the installed "
                              "files back", after=first)
        self.box.wait_for_log("INFO: process started: ", after=first)
        self.assertClientRuns("1.0.0")
        self.stop()
        self.assertWhole("1.0.0")
        self.release()
        self.box.kill_everything()
        self.start_with()
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == ["2.0.0"], 90), self.box.log())
        self.stop()
        self.assertWhole("2.0.0")

    def test_files_of_the_set_aside_build_quarantined(self):
        # An antivirus takes old files once they are set aside: the new
        # build, which shares some of them by hard links, is untouched.
        self.install_build("1.0.0")
        with open(os.path.join(self.box.client_folder, "settings.ini"), "w", encoding="utf-8") as f:
            f.write("the user's\n")
        with open(self.control, "w", encoding="utf-8") as f:
            f.write("quarantine-aside plugins/\nquarantine-aside settings.ini\n")
        self.publish_build("2.0.0")
        self.start_with()
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == ["2.0.0"], 90), self.box.log())
        self.assertTrue(ovsandbox.wait_until(lambda: not os.path.exists(self.box.client_folder + ".old"), 30))
        self.stop()
        expected = self.files_of("2.0.0")
        expected["settings.ini"] = "the user's\n"
        self.assertEqual(tree_files(self.box.client_folder), expected)

    def test_staged_files_quarantined_between_the_unpack_and_the_swap(self):
        self.install_build("1.0.0")
        self.publish_build("2.0.0")
        first = self.start_with(pause="killed")
        self.wait_paused()
        # An antivirus takes two new files out of the new build.
        staging = self.box.client_folder + ".new"
        for name in ("plugins/codec.dll", "plugins/filters.dll"):
            os.remove(os.path.join(staging, name))
        os.remove(self.marker)
        self.box.wait_for_log("INFO: process started: ", after=first)
        self.assertClientRuns("1.0.0")
        self.stop()
        lines = self.box.log_lines()[first:]
        missing = [line for line in lines if line.startswith("ERROR: the staged file plugins/")]
        self.assertEqual(len(missing), 1, "\n".join(lines))
        self.assertRegex(missing[0], r"^ERROR: the staged file plugins/(codec|filters)\.dll is missing; "
                                     r"no update is made$")
        self.assertFalse(any("swap failed" in line for line in lines), "\n".join(lines))
        self.assertWhole("1.0.0")
        self.assertEqual(self.box.client_starts()[-1][0], "1.0.0")

    def test_a_damaged_finished_record(self):
        # 2.0.0 was swapped in whole, then its record damaged before the
        # version was recorded: only the version is unknown.
        self.install_build("2.0.0", config=False)
        self.box.write_config(IDENTIFIER, "1.0.0")
        damaged = "ov-swap-record 1\nphase swa"
        with open(os.path.join(self.box.updater, "update-record.txt"), "w", encoding="ascii") as f:
            f.write(damaged)
        self.publish_build("2.0.0")
        downloads = len(self.server.downloads())
        first = self.start_with()
        self.box.wait_for_log("INFO: process started: ", after=first)
        lines = self.box.log_lines()[first:]
        started = next(i for i, line in enumerate(lines) if line.startswith("INFO: process started: "))
        self.assertLessEqual(lines[:started].count(ovsandbox.BANNER), 3, "\n".join(lines))
        self.assertEqual(sum(1 for line in lines if line.startswith("ERROR: the update record cannot be read; "
                                                                   "it is set aside")), 1)
        # The first check installs the published build again and records it.
        self.box.wait_for_log("INFO: will start update", after=first)
        self.assertTrue(ovsandbox.wait_until(lambda: '"version":"2.0.0"' in self.box.config(), 60), self.box.log())
        self.assertClientRuns("2.0.0")
        self.stop()
        self.assertEqual(len(self.server.downloads()), downloads + 1)
        self.assertWhole("2.0.0")
        with open(os.path.join(self.box.updater, "update-record-damaged.txt"), encoding="ascii") as f:
            self.assertEqual(f.read(), damaged)
        self.assertFalse(os.path.exists(os.path.join(self.box.updater, "update-record.txt")))

    def test_the_download_folder_a_link(self):
        self.install_build("1.0.0")
        os.symlink(self.outside, os.path.join(self.box.client_folder, "tmp"))
        self.publish_build("2.0.0")
        first = self.start_with()
        self.box.wait_for_log("INFO: process started: ", after=first)
        self.cycles_after(first, 3)
        self.stop()
        lines = self.box.log_lines()[first:]
        self.assertNotIn("INFO: will start update", lines)
        self.assertEqual(self.server.downloads(), [])
        self.assertEqual(sum(1 for line in lines if line.startswith("ERROR: the download folder is not a plain")), 1)
        self.assertTrue(os.path.islink(os.path.join(self.box.client_folder, "tmp")))
        self.assertEqual(tree_files(self.outside, skip_download=False), self.outside_before)
        self.assertEqual(tree_files(self.box.client_folder), self.files_of("1.0.0"))
        self.assertEqual(self.box.client_starts()[-1][0], "1.0.0")

        # Gone again: the next check installs.
        os.remove(os.path.join(self.box.client_folder, "tmp"))
        self.box.kill_everything()
        self.start_with()
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == ["2.0.0"], 90), self.box.log())
        self.stop()
        self.assertWhole("2.0.0")

    def test_the_old_client_started_by_hand_during_the_wait_for_its_end(self):
        self.install_build("1.0.0")
        self.publish_build("2.0.0")
        first = self.start_with(pause="kill-sent")
        self.wait_paused()
        again = self.box.start_client(e2e_test.TLS)
        os.remove(self.marker)
        self.box.wait_for_log("INFO: the client was started again during the update; ending it", after=first)
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.running_versions() == ["2.0.0"], 60), self.box.log())
        self.stop()
        self.assertIsNotNone(again.poll(), "the old client outlived the swap")
        self.assertWhole("2.0.0")


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
