#!/usr/bin/env python3
"""Only what changed is fetched, against nginx as the package server (its own
ranges, ETag and If-Range; the bytes counted by nginx in its access log).
The installed build is the first package unpacked as a whole install makes
it; the update to the second must leave the client folder exactly as a whole
install of it over the first would, having fetched the package's last bytes
(and its directory when it lies further back) and the entries that differ.

Run: changed_entries_test.py <settings.json> [TestCase[.test] ...]
"""
import io
import os
import random
import sys
import time
import zipfile

import e2e_test
import ovsandbox
from e2e_test import IDENTIFIER, ServiceScenario
from nginx_peer_test import Nginx

# The sandbox build's (its packages are at most 64 KiB).
TAIL = 16 * 1024
FETCHED = "INFO: package fetched by range: "
WHOLE = "INFO: the whole package is downloaded: "


def noise(seed, size):
    """Bytes that deflate does not shrink: each entry's range is its size."""
    return random.Random(seed).randbytes(size)


def build(files):
    """The zip of a build: the client program and the files (name -> bytes)."""
    return ovsandbox.build_package([(name, content, name == ovsandbox.IMAGE_NAME) for name, content in files.items()])


def unpacked(package):
    """name -> bytes of every file of a package."""
    with zipfile.ZipFile(io.BytesIO(package)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist() if not info.is_dir()}


class ChangedEntriesScenario(ServiceScenario):
    # No pace and with ranges, unless a test says otherwise.
    nginx_ranges = True

    def setUp(self):
        super().setUp()
        self.nginx = Nginx(e2e_test.TLS, rate="0", ranges=self.nginx_ranges)
        self.addCleanup(self.nginx.stop)
        self.program = ovsandbox.client_program("1.0.0", e2e_test.SETTINGS, e2e_test.TLS, IDENTIFIER)

    def build_files(self, count=40, size=1000, seed=0):
        files = {ovsandbox.IMAGE_NAME: self.program}
        for i in range(count):
            files["data/part-%03d.bin" % i] = noise(seed * 1000 + i, size)
        return files

    def install_whole(self, files):
        """The first build as a whole install leaves it, and its version recorded."""
        for name, content in files.items():
            path = os.path.join(self.box.client_folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
            os.chmod(path, 0o755 if name == ovsandbox.IMAGE_NAME else 0o644)
        self.box.write_config(IDENTIFIER, "1.0.0")

    def tree(self):
        found = {}
        for top, _, names in os.walk(self.box.client_folder):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.box.client_folder)] = f.read()
        return found

    def publish(self, package, version="2.0.0"):
        self.nginx.put("client.zip", package)
        self.server.publish(version, self.nginx.url("client.zip"))

    def update(self, first, second, version="2.0.0"):
        """Installs `first`, publishes `second`, lets the service update; the
        requests nginx served for the package."""
        self.install_whole(first)
        package = build(second)
        self.publish(package, version)
        self.nginx.forget_requests()
        self.start()
        self.wait_installed(version)
        self.stop()
        return package, self.nginx.requests("client.zip")

    def wait_installed(self, version="2.0.0"):
        self.assertTrue(ovsandbox.wait_until(lambda: '"version":"%s"' % version in (self.box.config() or ""), 90),
                        "%s was never installed; log:\n%s" % (version, self.box.log()))

    def assertWholeInstallOver(self, first, package):
        """The client folder is what a whole install of the package over the first build leaves."""
        expected = {name: content.encode() if isinstance(content, str) else content for name, content in first.items()}
        expected.update(unpacked(package))
        self.assertEqual(sorted(self.tree()), sorted(expected))
        for name, content in expected.items():
            self.assertEqual(self.tree()[name], content, name)

    def assertRangedUnderOneValidator(self, requests):
        """The last bytes first, then ranges under If-Range, each a 206."""
        self.assertEqual(requests[0][:3], ("bytes=-%d" % TAIL, None, 206), requests)
        for range_, if_range, status, _ in requests[1:]:
            self.assertTrue(range_.startswith("bytes=") and "," not in range_, requests)
            self.assertTrue(if_range and if_range.startswith('"'), requests)
            self.assertEqual(status, 206, requests)
        self.assertEqual(len({r[1] for r in requests[1:]}), min(1, len(requests) - 1), requests)

    def fetched_line(self):
        lines = [line for line in self.box.log_lines() if line.startswith(FETCHED)]
        self.assertEqual(len(lines), 1, self.box.log())
        return lines[0]


class ChangedEntries(ChangedEntriesScenario):
    def test_one_file_changed_of_many_fetches_only_that_entry_and_the_directory(self):
        first = self.build_files()
        second = dict(first)
        second["data/part-017.bin"] = noise(99, 1000)
        package, requests = self.update(first, second)
        self.assertRangedUnderOneValidator(requests)
        self.assertEqual(len(requests), 2, requests)
        body = sum(r[3] for r in requests)
        # The tail and the one entry (its header and data), nothing more.
        self.assertLessEqual(body, TAIL + 1000 + 200)
        # Headers included, well under the package.
        self.assertLess(self.nginx.sent("client.zip"), len(package) // 2)
        self.assertTrue(self.fetched_line().startswith(FETCHED + "1 of 41 files, "), self.fetched_line())
        self.assertWholeInstallOver(first, package)
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)

    def test_only_the_version_changed_fetches_only_the_directory(self):
        first = self.build_files()
        package, requests = self.update(first, dict(first))
        self.assertEqual([r[:3] for r in requests], [("bytes=-%d" % TAIL, None, 206)])
        self.assertTrue(self.fetched_line().startswith(FETCHED + "0 of 41 files, %d of %d bytes" % (TAIL, len(package))),
                        self.fetched_line())
        self.assertWholeInstallOver(first, package)

    def test_a_directory_further_back_than_the_last_bytes_is_fetched_by_its_range(self):
        # 260 entries: a directory of some 20 KiB.
        first = {ovsandbox.IMAGE_NAME: self.program}
        for i in range(260):
            first["assets/icons/icon-number-%05d.bin" % i] = noise(i, 50)
        second = dict(first)
        second["assets/icons/icon-number-00100.bin"] = noise(7, 50)
        package, requests = self.update(first, second)
        self.assertRangedUnderOneValidator(requests)
        self.assertEqual(len(requests), 3, requests)
        self.assertLess(sum(r[3] for r in requests), TAIL + 24 * 1024)
        self.assertTrue(self.fetched_line().startswith(FETCHED + "1 of 261 files, "), self.fetched_line())
        self.assertWholeInstallOver(first, package)

    def test_a_file_removed_a_new_file_and_a_file_renamed(self):
        first = self.build_files()
        # The new file first: a range of its own, not in the last bytes.
        second = {"data/new-file.bin": noise(500, 1000), **first}
        del second["data/part-003.bin"]
        second["data/renamed-010.bin"] = second.pop("data/part-010.bin")
        package, requests = self.update(first, second)
        self.assertRangedUnderOneValidator(requests)
        # A renamed file is a new name: fetched, as the new file is.
        self.assertTrue(self.fetched_line().startswith(FETCHED + "2 of 41 files, "), self.fetched_line())
        self.assertLessEqual(sum(r[3] for r in requests), TAIL + 2 * 1000 + 400)
        self.assertWholeInstallOver(first, package)

    def test_an_installed_file_changed_on_disk_is_fetched(self):
        first = self.build_files()
        self.install_whole(first)
        # Same size, other bytes: its CRC-32 is not the listed one.
        path = os.path.join(self.box.client_folder, "data", "part-020.bin")
        with open(path, "r+b") as f:
            f.write(b"damaged")
        package = build(first)
        self.publish(package)
        self.nginx.forget_requests()
        self.start()
        self.wait_installed()
        self.stop()
        requests = self.nginx.requests("client.zip")
        self.assertRangedUnderOneValidator(requests)
        self.assertTrue(self.fetched_line().startswith(FETCHED + "1 of 41 files, "), self.fetched_line())
        with open(path, "rb") as f:
            self.assertEqual(f.read(), first["data/part-020.bin"])

    def test_a_package_replaced_between_its_directory_and_its_entries_is_downloaded_whole(self):
        first = self.build_files()
        second = dict(first)
        second["data/part-005.bin"] = noise(55, 1000)
        third = dict(first)
        third["data/part-005.bin"] = noise(66, 1000)
        third["data/part-006.bin"] = noise(77, 1000)
        self.install_whole(first)
        self.publish(build(second))
        self.nginx.forget_requests()
        marker = os.path.join(e2e_test.SETTINGS["work"], "changed-entries-paused")
        self.box.start_service(e2e_test.TLS, {"OV_E2E_PAUSE_AT": "directory-fetched", "OV_E2E_PAUSE_MARKER": marker})
        self.assertTrue(ovsandbox.wait_until(lambda: os.path.exists(marker), 60), self.box.log())
        # Another file at the same address, another ETag (nginx's: its time and size).
        replaced = build(third)
        self.nginx.put("client.zip", replaced)
        later = time.time() + 10
        os.utime(os.path.join(self.nginx.dir, "www", "packages", "client.zip"), (later, later))
        os.remove(marker)
        self.wait_installed()
        self.stop()
        requests = self.nginx.requests("client.zip")
        # The entries' range met If-Range with the old ETag: nginx sent the
        # whole new file (curl stopped it at the range's size), then the
        # whole download.
        self.assertEqual(requests[1][2], 200, requests)
        self.assertEqual(requests[-1][:3], (None, None, 200), requests)
        self.assertIn(WHOLE + "the package changed on the server", self.box.log_lines())
        self.assertNotIn(FETCHED, self.box.log())
        self.assertWholeInstallOver(first, replaced)


class WithoutRanges(ChangedEntriesScenario):
    nginx_ranges = False

    def test_a_server_without_ranges_gets_a_whole_download(self):
        first = self.build_files()
        second = dict(first)
        second["data/part-001.bin"] = noise(11, 1000)
        package, requests = self.update(first, second)
        self.assertEqual(requests[0][:3], ("bytes=-%d" % TAIL, None, 200), requests)
        self.assertEqual(requests[-1][:3], (None, None, 200), requests)
        self.assertEqual(requests[-1][3], len(package))
        self.assertIn(WHOLE + "the server does not answer byte ranges", self.box.log_lines())
        self.assertWholeInstallOver(first, package)


class HostileRanges(ChangedEntriesScenario):
    """The local server in a hostile server's hands: each reply to a range
    that is not the very range asked of the same file is refused, or the
    whole package is downloaded and judged on its own; never is a build
    made of bytes the check did not judge."""

    def forged_update(self, forge):
        first = self.build_files()
        second = dict(first)
        second["data/part-012.bin"] = noise(121, 1000)
        self.install_whole(first)
        package = build(second)
        ranged = ovsandbox.RangedPackage(package)
        ranged.forge = forge
        self.server.packages["client.zip"] = ranged
        self.server.publish("2.0.0", self.server.package_url("client.zip"))
        lines = self.one_check()
        return first, package, ranged, lines

    def test_other_bytes_overlapping_ranges_and_replies_beyond_the_bounds(self):
        def entries_only(change):
            """Forges the replies to the entries' ranges, not to the last bytes."""
            return lambda asked, status, headers, body: (change(status, headers, body)
                                                         if status == 206 and not asked.startswith("bytes=-")
                                                         else (status, headers, body))

        def shifted(status, headers, body):
            # The range asked, ten bytes earlier: it overlaps the one before.
            first, last, total = (int(v) for v in
                                  dict(headers)["Content-Range"][6:].replace("/", "-").split("-"))
            return status, [h for h in headers if h[0] != "Content-Range"] + [
                ("Content-Range", "bytes %d-%d/%d" % (first - 10, last - 10, total))], body

        def other_bytes(status, headers, body):
            return status, headers, bytes(reversed(body))

        def longer(status, headers, body):
            return status, headers, body + b"x" * 100

        def another_file(status, headers, body):
            return status, [h for h in headers if h[0] != "ETag"] + [("ETag", '"v2"')], body

        def huge(asked, status, headers, body):
            if not asked or not asked.startswith("bytes=-"):
                return status, headers, body
            first, last, total = (int(v) for v in
                                  dict(headers)["Content-Range"][6:].replace("/", "-").split("-"))
            return status, [h for h in headers if h[0] != "Content-Range"] + [
                ("Content-Range", "bytes %d-%d/%d" % (first, last, 1 << 40))], body

        cases = [
            ("overlapping", entries_only(shifted), WHOLE + "the server's range is not the one asked for"),
            ("longer than asked", entries_only(longer), WHOLE + "a range request failed (curl exit status 63"),
            ("another file's", entries_only(another_file), WHOLE + "the package changed on the server"),
            ("a package beyond the size bound", huge, WHOLE + "the package is larger than the size limit"),
            ("other bytes", entries_only(other_bytes), "ERROR: package refused: "),
        ]
        for name, forge, line in cases:
            with self.subTest(name):
                self.box.reset()
                first, package, ranged, lines = self.forged_update(forge)
                self.assertTrue(any(l.startswith(line) for l in lines), "\n".join(lines))
                if line.startswith(WHOLE):
                    # The whole package, judged on its own, is what is installed.
                    self.assertEqual(ranged.requests[-1][:3], (None, None, 200), ranged.requests)
                    self.assertWholeInstallOver(first, package)
                else:
                    self.assertNotIn(FETCHED, "\n".join(lines))
                    self.assertEqual(self.box.config(), '{"identifier":"%s","version":"1.0.0"}' % IDENTIFIER)
                    self.assertWholeInstallOver(first, build(first))
                    self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
