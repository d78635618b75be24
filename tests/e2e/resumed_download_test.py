#!/usr/bin/env python3
"""A download that survives: the sandbox service against a package server
that serves ranges and validators and drops connections where told, every
body byte counted by the server. A cut at a tenth of the way, a stop and a
kill mid-download are resumed with only the rest fetched; a package replaced
between tries, a server that ignores ranges and a kept part changed behind
the service's back start over from the first byte, never a mix; Retry-After
is honoured and bounded.

Run: resumed_download_test.py <settings.json> [TestCase[.test] ...]
"""
import os
import random
import sys

import e2e_test
import ovsandbox
from e2e_test import IDENTIFIER, PACKAGE, ServiceScenario

DOWNLOAD = "ZaDizariZoredezeDavadi/tmp"


def payload(seed, size=36000):
    """Bytes that do not compress: the package is about as large as they."""
    return random.Random(seed).randbytes(size)


class ResumeScenario(ServiceScenario):
    # The whole download's road: a kept part and its rest.
    service_env = {"OV_E2E_RANGE_REQUESTS": "0"}

    def setUp(self):
        super().setUp()
        self.download = os.path.join(self.box.client_folder, "tmp")
        self.partial = os.path.join(self.download, "OvDodedaDadorodu.zip")
        self.record = os.path.join(self.download, "download-record.txt")

    def ranged(self, seed=1, **options):
        """Publishes 2.0.0 as a RangedPackage whose assets.bin is payload(seed)."""
        assets = payload(seed)
        body = self.package("2.0.0", extra=(("assets.bin", assets, False),))
        package = ovsandbox.RangedPackage(body, **options)
        self.server.packages[PACKAGE] = package
        self.server.publish("2.0.0", self.server.package_url(PACKAGE))
        return package, assets

    def wait_installed(self, timeout=90):
        self.assertTrue(ovsandbox.wait_until(lambda: '"version":"2.0.0"' in (self.box.config() or ""), timeout),
                        "2.0.0 was never installed; log:\n" + self.box.log())

    def assertInstalled(self, assets):
        with open(os.path.join(self.box.client_folder, "assets.bin"), "rb") as f:
            self.assertEqual(f.read(), assets, "the installed file is not the package's")
        self.assertFalse(os.path.exists(self.download), "the download folder was left")

    def kept_record(self):
        """{key: value} of the kept part's record (values as written)."""
        text = self.box.read(self.record) or ""
        return dict(line.split(" ", 1) for line in text.splitlines()[1:-1])

    def assertResumedFrom(self, package, kept, assets):
        """Started again at full speed: the one request after the first asks
        for the rest from the kept byte, and gets only that."""
        package.pace = (0, 0.0)
        self.start()
        self.wait_installed()
        self.stop()
        requests = package.served_requests()
        self.assertEqual(len(requests), 2, requests)
        self.assertEqual(requests[1], ("bytes=%d-" % kept, '"v1"', 206, len(package.body) - kept))
        self.assertInstalled(assets)

    def cut_and_kept(self, package):
        """Starts the service and waits until a transfer was cut and its part kept."""
        self.start()
        self.box.wait_for_log("INFO: the partial download is kept: ")
        return package.served_requests()[0][3]


class Resume(ResumeScenario):
    def test_a_cut_at_half_and_at_nine_tenths_fetches_only_the_rest(self):
        for fraction in (0.5, 0.9):
            with self.subTest(fraction=fraction):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                package, assets = self.ranged()
                cut = int(len(package.body) * fraction)
                package.cuts = [cut]
                self.start()
                self.wait_installed()
                self.stop()
                requests = package.served_requests()
                self.assertEqual(len(requests), 2, requests)
                self.assertEqual(requests[0], (None, None, 200, cut))
                # The rest and nothing more, from the byte after the kept part.
                self.assertEqual(requests[1], ("bytes=%d-" % cut, '"v1"', 206, len(package.body) - cut))
                self.assertInstalled(assets)
                lines = self.box.log_lines()
                self.assertLinesInOrder(lines, [
                    "INFO: download Started",
                    "INFO: download Finished",
                    "ERROR: downloadPackage failed with exit status ",
                    "INFO: the partial download is kept: %d of %d bytes" % (cut, len(package.body)),
                    "INFO: the download is tried again in 3 s",
                    "INFO: trying the download of version 2.0.0 again",
                    "INFO: will start update",
                    "INFO: download resumed from byte %d of %d" % (cut, len(package.body)),
                    "INFO: download Finished",
                    "INFO: package checked: ",
                ])
                # One upgrade query: the retry does not ask again.
                self.assertEqual(len(self.server.queries()), 1)

    def test_a_stop_mid_download_keeps_the_part_and_the_next_start_resumes_it(self):
        self.install("1.0.0", config_version="1.0.0")
        package, assets = self.ranged()
        package.pace = (1000, 0.05)
        self.start()
        half = len(package.body) // 2
        self.assertTrue(ovsandbox.wait_until(lambda: package.in_flight >= half, 60), "no transfer under way")
        self.stop()
        record = self.kept_record()
        self.assertEqual(record["state"], "ended")
        kept = int(record["bytes"])
        self.assertGreaterEqual(kept, 4096)
        self.assertEqual(os.path.getsize(self.partial), kept)
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"1.0.0"}' % IDENTIFIER)

        self.assertResumedFrom(package, kept, assets)

    def test_a_power_cut_mid_download_resumes_from_the_last_recorded_byte(self):
        self.install("1.0.0", config_version="1.0.0")
        package, assets = self.ranged()
        package.pace = (1000, 0.05)
        self.start()
        self.assertTrue(ovsandbox.wait_until(lambda: package.in_flight >= len(package.body) * 0.6, 60),
                        "no transfer under way")
        self.box.kill_everything()
        self.assertTrue(ovsandbox.wait_until(lambda: package.served_requests(), 10))
        record = self.kept_record()
        # Cut mid-transfer: what came after the last record may be on the disk.
        self.assertEqual(record["state"], "writing")
        kept = int(record["bytes"])
        self.assertGreater(kept, 0)
        self.assertGreaterEqual(os.path.getsize(self.partial), kept)

        self.assertResumedFrom(package, kept, assets)


class StartOver(ResumeScenario):
    def test_a_package_replaced_between_tries_is_downloaded_whole(self):
        self.install("1.0.0", config_version="1.0.0")
        package, _ = self.ranged(seed=1)
        package.cuts = [len(package.body) // 2]
        self.cut_and_kept(package)
        # Another build under the same name: another validator.
        new_assets = payload(2)
        new_body = self.package("2.0.0", extra=(("assets.bin", new_assets, False),))
        package.replace(new_body, '"v2"')
        self.wait_installed()
        self.stop()
        requests = package.served_requests()
        self.assertEqual(len(requests), 2, requests)
        self.assertEqual(requests[1], ("bytes=%d-" % requests[0][3], '"v1"', 200, len(new_body)))
        self.assertIn("INFO: download starts over from the first byte: the package changed on the server",
                      self.box.log_lines())
        self.assertInstalled(new_assets)

    def test_a_server_that_ignores_ranges_gives_a_whole_download(self):
        self.install("1.0.0", config_version="1.0.0")
        package, assets = self.ranged(ranges=False)
        package.cuts = [len(package.body) // 2]
        self.start()
        self.wait_installed()
        self.stop()
        requests = package.served_requests()
        self.assertEqual(len(requests), 2, requests)
        self.assertEqual(requests[1][2:], (200, len(package.body)))
        self.assertIn("INFO: download starts over from the first byte: the server sent the whole file",
                      self.box.log_lines())
        self.assertInstalled(assets)

    def test_a_kept_part_changed_behind_the_services_back_starts_over(self):
        outside = os.path.join(self.box.sandbox, "outside.bin")
        cases = [
            ("truncated", lambda path: os.truncate(path, os.path.getsize(path) - 100),
             "the kept part is shorter than its record"),
            ("padded", lambda path: open(path, "ab").write(b"\0" * 100),
             "the kept part is longer than its record"),
            ("a link", lambda path: (os.remove(path), os.symlink(outside, path)),
             "the kept part is not a plain file"),
        ]
        for name, change, why in cases:
            with self.subTest(name):
                self.box.reset()
                with open(outside, "wb") as f:
                    f.write(b"not the service's")
                self.install("1.0.0", config_version="1.0.0")
                package, assets = self.ranged()
                package.cuts = [len(package.body) // 2]
                # No retry before the stop: the first try's cut is the test's.
                self.cut_and_kept(package)
                self.stop()
                change(self.partial)
                self.start()
                self.wait_installed()
                self.stop()
                requests = package.served_requests()
                self.assertEqual(len(requests), 2, requests)
                self.assertEqual(requests[1], (None, None, 200, len(package.body)))
                self.assertIn("INFO: download starts over from the first byte: " + why, self.box.log_lines())
                self.assertInstalled(assets)
                with open(outside, "rb") as f:
                    self.assertEqual(f.read(), b"not the service's")


class RetryAfter(ResumeScenario):
    def test_a_busy_server_is_asked_again_when_it_says_and_never_later_than_a_day(self):
        self.install("1.0.0", config_version="1.0.0")
        package, assets = self.ranged()
        package.scripted = [(503, [("Retry-After", "5")])]
        self.start()
        self.wait_installed()
        self.stop()
        requests = package.served_requests()
        self.assertEqual([r[2] for r in requests], [503, 200])
        lines = self.box.log_lines()
        self.assertLinesInOrder(lines, [
            "ERROR: downloadPackage failed with exit status 22",
            "INFO: the download server asks for the next try in 5 s",
            "INFO: the download is tried again in 5 s",
            "INFO: trying the download of version 2.0.0 again",
        ])
        # Two cycles of 3 s at least came between the two tries.
        at = lines.index("INFO: the download is tried again in 5 s")
        again = lines.index("INFO: trying the download of version 2.0.0 again")
        self.assertGreaterEqual(lines[at:again].count(ovsandbox.BANNER), 2)
        self.assertInstalled(assets)

        # A week is a day; and the upgrade query is bounded the same way.
        self.box.reset()
        self.install("1.0.0", config_version="1.0.0")
        package, _ = self.ranged()
        package.scripted = [(429, [("Retry-After", "604800")])]
        self.start()
        self.box.wait_for_log("INFO: the download is tried again in 86400 s")
        self.box.wait_for_cycles(4)
        self.stop()
        self.assertEqual(len(package.served_requests()), 1)
        self.assertIn("INFO: the download server asks for the next try in 86400 s", self.box.log_lines())

        self.box.reset()
        self.install("1.0.0", config_version="1.0.0")
        self.server.answer(503, "", [("Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT")])
        lines = self.one_check()
        self.assertIn("ERROR: HTTP request failed with status code 503", lines)
        self.assertIn("INFO: the upgrade service asks for the next query in 86400 s", lines)


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
