#!/usr/bin/env python3
"""End-to-end scenarios of packages that must not be installed: the
service's sandbox build (bounds lowered to 64 KiB and 8 s of download), real
curl, real bsdtar, the local HTTPS upgrade service. In each, the client that
runs keeps running (the same process), its folder and config.txt are
unchanged, the download folder is gone, and a good package on the next check
is installed.

Run: package_safety_test.py <settings.json> [TestCase[.test] ...]
"""
import io
import os
import sys
import unittest
import zipfile

import e2e_test
from e2e_test import IDENTIFIER, PACKAGE, ServiceScenario, snapshot
from ovsandbox import PackageReply, zip_of


def failing_midway():
    """A zip whose first entry unpacks and whose second is corrupt."""
    data = bytearray(zip_of([("first.txt", "first", 0o100644), ("second.bin", os.urandom(4000), 0o100644)]))
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        second = archive.infolist()[1]
    start = second.header_offset + 30 + len(second.filename) + len(second.extra)
    for i in range(start + 10, start + second.compress_size):
        data[i] = 0xFF
    return bytes(data)


class RefusedPackages(ServiceScenario):
    def test_each_bad_package_leaves_the_client_whole_and_running(self):
        url = self.server.package_url(PACKAGE)
        cases = [
            ("redirection with a body",
             PackageReply(302, "<html><body>Moved</body></html>", [("Location", url + ".elsewhere"),
                                                                   ("Content-Type", "text/html")]),
             "ERROR: downloadPackage failed: the reply's status is 302, not 200"),
            ("zero bytes", b"\0" * 2048, "ERROR: package refused: not a zip archive"),
            ("empty zip", zip_of([]), "ERROR: package refused: it holds no file"),
            ("link entry", zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), ("data", "/etc", 0o120777)]),
             "ERROR: package refused: a symbolic link entry: data -> /etc"),
            ("dot-dot entry", zip_of([("notes/../../escaped.txt", "out", 0o100644)]),
             'ERROR: package refused: an entry with a ".." component: notes/../../escaped.txt'),
            ("absolute entry", zip_of([("/tmp/ov-absolute.txt", "out", 0o100644)]),
             "ERROR: package refused: an absolute entry: /tmp/ov-absolute.txt"),
            ("oversized download", PackageReply(200, os.urandom(70000), [("Content-Type", "application/zip")]),
             "ERROR: downloadPackage failed with exit status 63"),
            ("oversized unpacked", zip_of([("zeros.bin", b"\0" * 100000, 0o100644)]),
             "ERROR: package refused: unpacked it would take more than 65536 bytes"),
            ("drip-fed download", PackageReply(200, self.package("2.0.0"), [("Content-Type", "application/zip")],
                                               drip=(2, 0.5)),
             "ERROR: downloadPackage failed with exit status 28"),
            ("zip that fails midway", failing_midway(), "ERROR: unzipPackage failed with exit status 1"),
        ]
        for name, package, failure in cases:
            with self.subTest(name):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                config = self.box.config()
                client = self.box.start_client(TLS())
                before = snapshot(self.box.client_folder)
                self.server.packages[PACKAGE] = package
                self.server.publish("2.0.0", url)
                lines = self.one_check()

                self.assertIn(failure, lines)
                self.assertNotIn("INFO: kill existing process", lines)
                self.assertIsNone(client.poll(), "the client was ended")
                self.assertEqual(len(self.box.client_starts()), 1)
                self.assertEqual(snapshot(self.box.client_folder), before)
                self.assertEqual(self.box.config(), config)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.assertFalse(os.path.exists("/tmp/ov-absolute.txt"))
                self.assertEqual(len(self.server.downloads()), 1)

                # The next check installs a good package.
                self.publish_package("2.0.0")
                self.one_check()
                self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
                self.assertEqual(self.box.read(self.box.client_exe), self.program("2.0.0"))
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.box.kill_everything()


def TLS():
    return e2e_test.TLS


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
