#!/usr/bin/env python3
"""End to end on the Linux build, with real curl, bsdtar and osslsigncode:
only the publisher's code is installed. Certificates are made for the test
(two openssl roots of one name that the service trusts through
OV_CODE_SIGNING_CA_FILE), the client and its DLL are small PE images signed
with osslsigncode. The pin is recorded once, from the installed client's
signer (or the first signed build installed), and kept in the updater
folder; each package is installed or refused, and a refused one leaves the
client folder and config.txt as they were.

The installed clients here are PE images, which Linux cannot start: no
client runs in these scenarios, and a refusal is seen to stop the road
before the client's end (no "INFO: kill existing process"). The Windows
build's reader and check run under Wine (tests/wine/code_signing_wine_test.py).

Run: code_signing_test.py <settings.json> [TestCase[.test] ...]
  CodeSignatures with the e2e sandbox's settings, RequiredPublisher with
  those of the build whose required publisher is compiled in.
"""
import os
import sys

import code_signing
import e2e_test
import ovsandbox
from code_signing import OTHER, PUBLISHER, ROOT, pe_image
from e2e_test import IDENTIFIER, PACKAGE, ServiceScenario, snapshot

SIGNERS = None
NOTES = ("release-notes.txt", "Zintrex Dodeda Capture 2.0.0\n", False)
CHECKED = "INFO: code signatures checked: "
NO_PIN = ("INFO: no signer could be pinned (the installed client is not signed); "
          "the package's code signatures are not checked")


def signers():
    global SIGNERS
    if SIGNERS is None:
        SIGNERS = code_signing.Signers(os.path.join(e2e_test.SETTINGS["work"], "signing"))
    return SIGNERS


PIN_RECORD = "signer-pin.txt"
PINNED = "INFO: signer pinned: "


def client_image(version):
    return pe_image(b"Zintrex Dodeda Capture " + version.encode())


def dll_image(version):
    return pe_image(b"capture library " + version.encode(), dll=True)


def signed(data, leaf):
    return data if leaf is None else signers().sign(data, leaf)


def changed_byte(data):
    """One byte of the signed section changed, after the signing."""
    at = 0x200 + 4
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]


class SignedClientScenario(ServiceScenario):
    def start(self):
        self.box.start_service(e2e_test.TLS, {"OV_CODE_SIGNING_CA_FILE": signers().bundle})

    def install_signed(self, leaf):
        """Version 1.0.0 of the client as a PE image signed by `leaf` (None:
        unsigned), with a signed DLL beside it; config.txt names 1.0.0."""
        self.box.install_client("")
        with open(self.box.client_exe, "wb") as f:
            f.write(signed(client_image("1.0.0"), leaf))
        os.makedirs(os.path.join(self.box.client_folder, "bin"))
        with open(os.path.join(self.box.client_folder, "bin", "capture.dll"), "wb") as f:
            f.write(signed(dll_image("1.0.0"), leaf))
        self.box.write_config(IDENTIFIER, "1.0.0")

    def publish(self, version, entries):
        url = self.server.package_url(PACKAGE)
        self.server.packages[PACKAGE] = ovsandbox.build_package(entries)
        self.server.publish(version, url)

    def run_rows(self, rows):
        """Each row: (name, installed signer, package entries, the line that
        must start a log line, True when the package is installed)."""
        url = self.server.package_url(PACKAGE)
        for name, installed, entries, line, installs in rows:
            with self.subTest(name):
                self.box.reset()
                self.server.requests.clear()
                self.install_signed(installed)
                config = self.box.config()
                before = snapshot(self.box.client_folder)
                self.server.packages[PACKAGE] = ovsandbox.build_package(entries)
                self.server.publish("2.0.0", url)
                lines = self.one_check()

                self.assertTrue([l for l in lines if l.startswith(line)], "no %r in:\n%s" % (line, "\n".join(lines)))
                self.assertEqual(len(self.server.downloads()), 1)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                if installs:
                    self.assertIn("INFO: kill existing process", lines)
                    self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
                    with open(self.box.client_exe, "rb") as f:
                        self.assertEqual(f.read(), entries[0][1])
                else:
                    self.assertNotIn("INFO: kill existing process", lines)
                    self.assertEqual(snapshot(self.box.client_folder), before)
                    self.assertEqual(self.box.config(), config)
                self.box.kill_everything()


class CodeSignatures(SignedClientScenario):
    def test_the_installed_clients_signer_is_the_pin(self):
        exe = ovsandbox.IMAGE_NAME
        by = lambda leaf: [(exe, signed(client_image("2.0.0"), leaf), True),
                           ("bin/capture.dll", signed(dll_image("2.0.0"), leaf), False), NOTES]
        refused = "ERROR: package refused: "
        pin = "%s (root %s)" % (PUBLISHER, ROOT)
        # The first program file of the walk is the one named: its order is
        # the file system's.
        either = lambda why: tuple(refused + name + why for name in (exe, "bin/capture.dll"))
        rows = [
            ("same signer", "publisher", by("publisher"), CHECKED + "executable files: 2, each signed by " + pin, True),
            ("renewed certificate", "publisher", by("renewed"), CHECKED + "executable files: 2", True),
            ("installed by the renewed certificate", "renewed", by("publisher"), CHECKED, True),
            ("other signer", "publisher", by("other"),
             either(": signed by %s (root %s), not by %s" % (OTHER, ROOT, pin)), False),
            ("a new intermediate under the same root", "publisher", by("intermediate"),
             CHECKED + "executable files: 2, each signed by " + pin, True),
            ("the same subject under another root of the same name", "publisher", by("otherroot"),
             either(": signed by %s, not by %s (another root of the same name)" % (pin, pin)), False),
            ("unsigned DLL beside a signed executable", "publisher",
             [(exe, signed(client_image("2.0.0"), "publisher"), True),
              ("bin/capture.dll", dll_image("2.0.0"), False), NOTES],
             refused + "bin/capture.dll: not signed", False),
            # Known by its header, whatever its name.
            ("unsigned PE image by another name", "publisher",
             by("publisher") + [("plugins/codec.dat", dll_image("2.0.0"), False)],
             refused + "plugins/codec.dat: not signed", False),
            ("one byte changed after signing", "publisher",
             [(exe, changed_byte(signed(client_image("2.0.0"), "publisher")), True), NOTES],
             refused + exe + ": the signature is not valid: the file was changed after it was signed", False),
            ("self-signed with the publisher's subject", "publisher", by("selfsigned"),
             either(": the signature is not valid: self-signed certificate"), False),
            ("expired certificate", "publisher", by("expired"),
             either(": the signature is not valid: certificate has expired"), False),
            ("certificate not for code signing", "publisher", by("server"),
             either(": the signature is not valid: the certificate is not for code signing"), False),
            ("unsigned installed client, unsigned build", None,
             [(exe, client_image("2.0.0"), True), ("bin/capture.dll", dll_image("2.0.0"), False), NOTES], NO_PIN,
             True),
            # The first signed build installed over an unsigned client.
            ("unsigned installed client, signed build", None, by("other"),
             PINNED + "%s (root %s); kept in " % (OTHER, ROOT), True),
            ("installed client's certificate expired", "expired", by("publisher"),
             refused + "the installed client's signature is not valid: certificate has expired; "
             "no signer can be pinned", False),
        ]
        self.run_rows(rows)


class KeptPin(SignedClientScenario):
    """The pin across updates: recorded once, read only from its record."""

    def setUp(self):
        super().setUp()
        self.box.reset()
        self.server.requests.clear()
        self.record = os.path.join(self.box.updater, PIN_RECORD)

    def tearDown(self):
        self.box.kill_everything()
        super().tearDown()

    def assertRefusedAndUntouched(self, lines, line, before, config):
        self.assertTrue([l for l in lines if l.startswith(line)], "no %r in:\n%s" % (line, "\n".join(lines)))
        self.assertNotIn("INFO: kill existing process", lines)
        self.assertEqual(snapshot(self.box.client_folder), before)
        self.assertEqual(self.box.config(), config)

    def test_two_publications_cannot_drop_the_pin(self):
        """A build whose client executable is no program, then an unsigned
        build: the first is refused, and so is the second."""
        exe = ovsandbox.IMAGE_NAME
        signed_dll = lambda version: ("bin/capture.dll", signed(dll_image(version), "publisher"), False)
        spoiled_pe = bytearray(signed(client_image("2.0.0"), "publisher"))
        spoiled_pe[0x80:0x84] = b"PX\0\0"
        past_end = bytearray(client_image("2.0.0"))
        past_end[0x3C:0x40] = (len(past_end) + 16).to_bytes(4, "little")
        not_a_program = ": the client's executable is not a program (PE image)"
        rows = [
            ("a text file", [(exe, b"echo not a program\n", True), signed_dll("2.0.0"), NOTES], exe),
            ("MZ with a spoiled PE signature", [(exe, bytes(spoiled_pe), True), signed_dll("2.0.0"), NOTES], exe),
            ("MZ pointing past the end", [(exe, bytes(past_end), True), signed_dll("2.0.0"), NOTES], exe),
            # Staging puts it under the installed spelling.
            ("a lower-case text file", [(exe.lower(), b"echo not a program\n", True), signed_dll("2.0.0"), NOTES],
             exe),
        ]
        for name, entries, shown in rows:
            with self.subTest(name):
                self.box.reset()
                self.install_signed("publisher")
                config = self.box.config()
                before = snapshot(self.box.client_folder)
                self.publish("2.0.0", entries)
                lines = self.one_check()
                self.assertEqual(len([l for l in lines if l.startswith(PINNED)]), 1, "\n".join(lines))
                self.assertRefusedAndUntouched(lines, "ERROR: package refused: " + shown + not_a_program, before,
                                               config)
                # Then the unsigned build: the pin holds.
                self.publish("3.0.0", [(exe, client_image("3.0.0"), True),
                                       ("bin/capture.dll", dll_image("3.0.0"), False), NOTES])
                lines = self.one_check()
                self.assertFalse([l for l in lines if l.startswith(PINNED) or l.startswith("INFO: no signer")],
                                 "\n".join(lines))
                self.assertRefusedAndUntouched(lines, "ERROR: package refused: ", before, config)
                self.box.kill_everything()

    def test_an_expired_installed_client_keeps_its_pin(self):
        """The installed client's certificate expires (without a timestamp)
        after it was pinned: a validly signed build is still installed."""
        self.install_signed("publisher")
        self.publish("1.0.0", [])
        lines = self.one_check()
        self.assertNoUpdate(lines)
        self.assertTrue([l for l in lines if l.startswith(PINNED + "%s (root %s)" % (PUBLISHER, ROOT))],
                        "\n".join(lines))
        with open(self.record, encoding="utf-8") as f:
            record = f.read()
        # Its certificate is over now.
        with open(self.box.client_exe, "wb") as f:
            f.write(signed(client_image("1.0.0"), "expired"))
        build = [(ovsandbox.IMAGE_NAME, signed(client_image("2.0.0"), "renewed"), True),
                 ("bin/capture.dll", signed(dll_image("2.0.0"), "intermediate"), False), NOTES]
        self.publish("2.0.0", build)
        lines = self.one_check()
        self.assertTrue([l for l in lines if l.startswith(CHECKED + "executable files: 2")], "\n".join(lines))
        self.assertIn("INFO: kill existing process", lines)
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
        with open(self.box.client_exe, "rb") as f:
            self.assertEqual(f.read(), build[0][1])
        # The record is as it was written.
        with open(self.record, encoding="utf-8") as f:
            self.assertEqual(f.read(), record)

    def test_a_damaged_pin_record_refuses_every_update(self):
        self.install_signed("publisher")
        config = self.box.config()
        with open(self.record, "w", encoding="utf-8") as f:
            f.write("signer-pin 1\nsubject %s\nroot " % PUBLISHER)
        before = snapshot(self.box.client_folder)
        self.publish("2.0.0", [(ovsandbox.IMAGE_NAME, signed(client_image("2.0.0"), "publisher"), True), NOTES])
        first = len(self.box.log_lines())
        self.start()
        refusal = "ERROR: the signer's pin record %s cannot be read; no update is made" % self.record
        self.box.wait_for_log(refusal, after=first)
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.log_lines()[first:].count(ovsandbox.BANNER) >= 2, 90),
                        "no second cycle; log:\n" + self.box.log())
        self.stop()
        lines = self.box.log_lines()[first:]
        self.assertEqual(lines.count(refusal), 1, "\n".join(lines))
        # Nothing asked, nothing fetched, nothing changed.
        self.assertFalse([l for l in lines if l.startswith("INFO: get Ruzo Daruzivedu Version: ")], "\n".join(lines))
        self.assertNoUpdate(lines)
        self.assertEqual(snapshot(self.box.client_folder), before)
        self.assertEqual(self.box.config(), config)


class RequiredPublisher(SignedClientScenario):
    """The build with the publisher compiled in: unsigned or other-signed
    builds are refused even over an unsigned installed client."""

    def test_the_required_publisher_holds_over_an_unsigned_client(self):
        self.assertEqual(e2e_test.SETTINGS.get("required_publisher"), PUBLISHER,
                         "these settings are not those of the build with the required publisher")
        exe = ovsandbox.IMAGE_NAME
        refused = "ERROR: package refused: " + exe + ": "
        rows = [
            ("unsigned build", None, [(exe, client_image("2.0.0"), True), NOTES], refused + "not signed", False),
            ("other signer", None, [(exe, signed(client_image("2.0.0"), "other"), True), NOTES],
             refused + "signed by %s (root %s), not by %s" % (OTHER, ROOT, PUBLISHER), False),
            ("the publisher's build", None, [(exe, signed(client_image("2.0.0"), "renewed"), True), NOTES],
             CHECKED + "executable files: 1, each signed by " + PUBLISHER, True),
        ]
        self.run_rows(rows)


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
