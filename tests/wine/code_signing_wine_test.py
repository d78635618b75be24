#!/usr/bin/env python3
"""The Windows build's code-signature check under Wine, in a prefix of its
own: WinVerifyTrust and the signer's chain for real, on PE images signed
with osslsigncode by certificates made for the test.

Before the test's root is trusted, a publisher's signature does not chain
(Wine's WinVerifyTrust alone would answer 0 for it: the service judges the
chain itself). Then the root goes into the prefix's machine Root store, and
the update's check runs over staged files as the service runs it: the same
signer and a renewed certificate pass; another signer, an unsigned DLL, a
changed byte, a self-signed leaf, an expired one and one not for code
signing are refused with the file and the reason; an unsigned installed
client gives no pin; a required publisher holds over it.

Usage: code_signing_wine_test.py <settings.json>
"""
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)

import code_signing  # noqa: E402
from code_signing import OTHER, PUBLISHER, ROOT, pe_image  # noqa: E402
from package_wine_test import Prefix  # noqa: E402

SETTINGS = None
IMAGE_NAME = "Zintrex Dodeda Capture.exe"
PIN = "%s (root %s)" % (PUBLISHER, ROOT)


def windows(path):
    """The prefix's name of a Linux path: drive Z:."""
    return "Z:" + path


class CodeSigningUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = SETTINGS["work"]
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        cls.signers = code_signing.Signers(os.path.join(work, "certificates"))
        cls.prefix = Prefix(SETTINGS["prefix"])
        cls.prefix.up()
        cls.work = work

    @classmethod
    def tearDownClass(cls):
        cls.prefix.down()

    def probe(self, *args):
        return self.prefix.run(windows(SETTINGS["probe"]), *args)

    def write(self, relative, data):
        path = os.path.join(self.work, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_signer_table(self):
        s = self.signers
        client = lambda leaf: s.sign(pe_image(b"client 2.0.0"), leaf) if leaf else pe_image(b"client 2.0.0")
        dll = lambda leaf: s.sign(pe_image(b"library 2.0.0", dll=True), leaf) if leaf else pe_image(b"library",
                                                                                                      dll=True)

        # Not yet trusted: the chain is judged by the service itself.
        publisher = self.write("read/publisher.exe", client("publisher"))
        code, out = self.probe("read", windows(publisher))
        self.assertEqual(code, 0, out)
        # The signature holds the leaf alone: its issuer is not found.
        self.assertIn(out.strip(), ("pe|invalid|||||the certificate's chain cannot be built",
                                    "pe|invalid|||||the certificate does not chain to a trusted root"))

        for number, root in enumerate((s.root, s.other_root)):
            der = os.path.join(self.work, "root-%d.der" % number)
            subprocess.run(["openssl", "x509", "-in", root, "-outform", "DER", "-out", der], check=True)
            code, out = self.prefix.run(windows(SETTINGS["trust_root"]), windows(der))
            self.assertEqual(code, 0, out)

        # What the reader makes of each file, once the root is trusted.
        flipped = bytearray(client("publisher"))
        flipped[0x204] ^= 0xFF
        # kind|state|subject|issuer|root name|reason, and the root key apart.
        intermediate = "/CN=Orvanta test code signing intermediate"
        reads = [
            ("publisher", client("publisher"), "pe|valid|%s|%s|%s|" % (PUBLISHER, ROOT, ROOT)),
            ("renewed", client("renewed"), "pe|valid|%s|%s|%s|" % (PUBLISHER, ROOT, ROOT)),
            ("other", client("other"), "pe|valid|%s|%s|%s|" % (OTHER, ROOT, ROOT)),
            ("intermediate", client("intermediate"), "pe|valid|%s|%s|%s|" % (PUBLISHER, intermediate, ROOT)),
            ("otherroot", client("otherroot"), "pe|valid|%s|%s|%s|" % (PUBLISHER, ROOT, ROOT)),
            ("unsigned", client(None), "pe|unsigned||||not signed"),
            ("changed", bytes(flipped), "pe|invalid||||the file was changed after it was signed"),
            ("selfsigned", client("selfsigned"), "pe|invalid||||"),
            ("expired", client("expired"), "pe|invalid||||certificate has expired"),
            ("server", client("server"), "pe|invalid||||the certificate is not for code signing"),
        ]
        paths = [self.write("read/%s.exe" % name, data) for name, data, _ in reads]
        code, out = self.probe("read", *[windows(p) for p in paths])
        self.assertEqual(code, 0, out)
        lines = out.strip().splitlines()
        self.assertEqual(len(lines), len(reads), out)
        keys = {}
        for (name, _, expected), line in zip(reads, lines):
            with self.subTest(name):
                fields = line.split("|")
                self.assertEqual(len(fields), 7, line)
                keys[name] = fields.pop(5)
                line = "|".join(fields)
                if name == "selfsigned":
                    # Windows and Wine word an untrusted self-signed root
                    # alike; what matters is that it is not valid.
                    self.assertTrue(line.startswith(expected), line)
                else:
                    self.assertEqual(line, expected)
                self.assertRegex(keys[name], "^sha256:[0-9a-f]{64}$" if "|valid|" in expected else "^$")
        # One root for all but the second root of the same name.
        self.assertEqual({keys[name] for name in ("publisher", "renewed", "other", "intermediate")},
                         {keys["publisher"]})
        self.assertNotEqual(keys["otherroot"], keys["publisher"])

        # The update's check over staged files, as the service runs it.
        exe_and_dll = lambda leaf: [(IMAGE_NAME, client(leaf)), ("bin/capture.dll", dll(leaf)),
                                    ("release-notes.txt", b"notes\n")]
        refused = "ERROR: package refused: "
        rows = [
            ("same signer", "publisher", "-", exe_and_dll("publisher"),
             "INFO: code signatures checked: executable files: 2, each signed by " + PIN, 0),
            ("renewed certificate", "publisher", "-", exe_and_dll("renewed"), "INFO: code signatures checked: ", 0),
            ("other signer", "publisher", "-", exe_and_dll("other"),
             refused + "%s: signed by %s (root %s), not by %s" % (IMAGE_NAME, OTHER, ROOT, PIN), 1),
            ("a new intermediate under the same root", "publisher", "-", exe_and_dll("intermediate"),
             "INFO: code signatures checked: executable files: 2, each signed by " + PIN, 0),
            ("the same subject under another root", "publisher", "-", exe_and_dll("otherroot"),
             refused + "%s: signed by %s, not by %s (another root of the same name)" % (IMAGE_NAME, PIN, PIN), 1),
            ("a client executable that is no program", "publisher", "-",
             [(IMAGE_NAME, b"MZ not a program\n"), ("bin/capture.dll", dll("publisher"))],
             refused + IMAGE_NAME + ": the client's executable is not a program (PE image)", 1),
            ("unsigned DLL beside a signed executable", "publisher", "-",
             [(IMAGE_NAME, client("publisher")), ("bin/capture.dll", dll(None))],
             refused + "bin/capture.dll: not signed", 1),
            ("one byte changed", "publisher", "-", [(IMAGE_NAME, bytes(flipped))],
             refused + IMAGE_NAME + ": the signature is not valid: the file was changed after it was signed", 1),
            ("self-signed with the publisher's subject", "publisher", "-", exe_and_dll("selfsigned"),
             refused + IMAGE_NAME + ": the signature is not valid: ", 1),
            ("expired certificate", "publisher", "-", exe_and_dll("expired"),
             refused + IMAGE_NAME + ": the signature is not valid: certificate has expired", 1),
            ("unsigned installed client, unsigned build", None, "-", exe_and_dll(None),
             "INFO: no signer could be pinned (the installed client is not signed); "
             "the package's code signatures are not checked", 0),
            ("unsigned installed client, signed build", None, "-", exe_and_dll("other"),
             "INFO: signer pinned: %s (root %s); kept in " % (OTHER, ROOT), 0),
            ("installed client's certificate expired", "expired", "-", exe_and_dll("publisher"),
             refused + "the installed client's signature is not valid: certificate has expired; "
             "no signer can be pinned", 1),
            ("required publisher over an unsigned client", None, PUBLISHER, [(IMAGE_NAME, client(None))],
             refused + IMAGE_NAME + ": not signed", 1),
            ("required publisher, the publisher's build", None, PUBLISHER, exe_and_dll("renewed"),
             "INFO: code signatures checked: executable files: 2, each signed by " + PUBLISHER, 0),
        ]
        for number, (name, installed, required, staged, line, status) in enumerate(rows):
            with self.subTest(name):
                top = os.path.join(self.work, "row%d" % number)
                client_folder = os.path.join(top, "client")
                staging = os.path.join(top, "staging")
                self.write(os.path.join(client_folder, IMAGE_NAME), client(installed))
                for relative, data in staged:
                    self.write(os.path.join(staging, relative), data)
                record = os.path.join(top, "signer-pin.txt")
                code, out = self.probe("check", windows(client_folder), windows(staging), required, windows(record),
                                       *[relative for relative, _ in staged])
                self.assertEqual(code, status, out)
                self.assertTrue([l for l in out.splitlines() if l.startswith(line)], "no %r in:\n%s" % (line, out))


def main():
    global SETTINGS
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        SETTINGS = json.load(f)
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
