#!/usr/bin/env python3
"""The signed build: the package of the Windows build tree made again by the
build's own package code (cmake/OvPackage.cmake, through signed_package/)
with signing on, a PKCS#12 file of a code-signing certificate that the test
makes (openssl, into the build tree) and an RFC 3161 timestamp server of the
test on loopback. Then every signed file (both executables, the installer's
DLL, both packages) verifies with osslsigncode against the test's root, with
a timestamp; a changed byte fails; the tables still pass their test; the
package carries the signed files; and the default build signs nothing.

The tree is first built unsigned, then configured to sign: what the
unsigned build made goes, and signing that fails (the timestamp server not
answering, no password in the environment, a wrong one) fails the build and
leaves no file or package behind;
a password given to CMake is refused and does not stay in the cache.

Usage: signed_package_test.py <settings.json>
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "wine"))

import code_signing  # noqa: E402
from code_signing import PUBLISHER, ROOT  # noqa: E402

SETTINGS = None
# Blanks, quotes and what a shell or cmd.exe would expand: the password
# reaches osslsigncode as it is.
PASSWORD = 'a "test" pass %PATH% $HOME; word'
# Where an .msi holds its Authenticode signature.
SIGNATURE_STREAM = "\x05DigitalSignature"
PE_FILES = ("OvDodedaDadoroduUpdater.exe", "OvCleaner.exe", "OvPackageActions.dll")


def run(*args, env=None, cwd=None):
    result = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def verify(path, ca):
    """osslsigncode's verification of a file against the root file `ca`."""
    return run("osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SignedBuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = SETTINGS
        cls.work = s["work"]
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.signers = code_signing.Signers(os.path.join(cls.work, "certificates"))
        cert, key = cls.signers.leaves["publisher"]
        cls.pkcs12 = os.path.join(cls.work, "certificates", "publisher.p12")
        subprocess.run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", cls.pkcs12,
                        "-passout", "env:OV_SIGNING_PASSWORD"], check=True,
                       env=dict(os.environ, OV_SIGNING_PASSWORD=PASSWORD))
        cls.authority = code_signing.TimestampAuthority(cls.signers)
        cls.tree = os.path.join(cls.work, "tree")
        cls.files = os.path.join(cls.tree, "package-files")
        cls.packages = [os.path.join(cls.tree, s["msi_name"]), os.path.join(cls.tree, "package", s["upgrade_msi_name"])]
        # The timestamp server only on loopback, never through a proxy.
        cls.env = {name: value for name, value in os.environ.items()
                   if name.lower() not in ("http_proxy", "https_proxy", "all_proxy", "ov_signing_password")}
        cls.env["no_proxy"] = "127.0.0.1,localhost"
        cls.outcomes = {}

        # The tree built unsigned, then turned to signing: a sequence of
        # failed builds, then the one that signs.
        cls.configure(cls.tree)
        code, out = cls.build(cls.env)
        if code != 0:
            raise AssertionError("the unsigned build failed:\n" + out)
        cls.unsigned_outputs = cls.left()
        cls.configure(cls.tree, "-DOV_SIGNING_PKCS12=" + cls.pkcs12,
                      "-DOV_SIGNING_TIMESTAMP_URL=http://127.0.0.1:%d/" % closed_port())
        cls.outcomes["timestamp server not answering"] = (
            cls.build(dict(cls.env, OV_SIGNING_PASSWORD=PASSWORD)), cls.left())
        cls.configure(cls.tree, "-DOV_SIGNING_TIMESTAMP_URL=" + cls.authority.url)
        cls.outcomes["no password in the environment"] = (cls.build(cls.env), cls.left())
        cls.outcomes["wrong password"] = (cls.build(dict(cls.env, OV_SIGNING_PASSWORD=PASSWORD + "x")), cls.left())
        answered = cls.authority.answered
        code, out = cls.build(dict(cls.env, OV_SIGNING_PASSWORD=PASSWORD))
        if code != 0:
            raise AssertionError("the signed build failed:\n" + out)
        cls.timestamps = cls.authority.answered - answered

    @classmethod
    def tearDownClass(cls):
        cls.authority.stop()

    @classmethod
    def configure(cls, tree, *options):
        s = SETTINGS
        code, out = run(s["cmake"], "-S", s["project"], "-B", tree, "-DOV_BUILT_TREE=" + s["built_tree"],
                        "-DOV_VERSION=" + s["version"], "-DOV_UPGRADE_VERSION=" + s["upgrade_version"],
                        "-DOV_MSI_NAME=" + s["msi_name"], "-DOV_UPGRADE_MSI_NAME=" + s["upgrade_msi_name"],
                        "-DOV_PRODUCT_NAME=" + s["product_name"], "-DOV_COMPANY_NAME=" + s["company_name"],
                        "-DOV_PRODUCT_ROOT=" + s["product_root"], *options, env=cls.env)
        return code, out

    @classmethod
    def build(cls, env):
        return run(SETTINGS["cmake"], "--build", cls.tree, "-j2", env=env)

    @classmethod
    def left(cls):
        """What a build left of the signed files and packages."""
        found = []
        for folder in (cls.files, cls.tree, os.path.join(cls.tree, "package")):
            if os.path.isdir(folder):
                found += [name for name in os.listdir(folder) if name.endswith((".exe", ".dll", ".msi", ".signing"))]
        return sorted(found)

    def test_failed_signing_fails_the_build_and_leaves_nothing(self):
        # What the unsigned build made went when signing was turned on.
        self.assertEqual(self.unsigned_outputs, sorted(PE_FILES + (SETTINGS["msi_name"], SETTINGS["upgrade_msi_name"])))
        reasons = {"timestamp server not answering": "RFC 3161 timestamping failed",
                   "no password in the environment": "OV_SIGNING_PASSWORD is not set",
                   "wrong password": "Wrong password"}
        for name, ((code, out), left) in self.outcomes.items():
            with self.subTest(name):
                self.assertNotEqual(code, 0, out)
                self.assertIn(reasons[name], out)
                self.assertNotIn(PASSWORD, out)
                self.assertEqual(left, [])

    def test_the_password_never_goes_through_cmake(self):
        tree = os.path.join(self.work, "password-tree")
        code, out = self.configure(tree, "-DOV_SIGNING_PKCS12=" + self.pkcs12, "-DOV_SIGNING_PASSWORD=" + PASSWORD)
        self.assertNotEqual(code, 0, out)
        self.assertIn("OV_SIGNING_PASSWORD is read from the build's environment", out)
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
            cache = f.read()
        self.assertIn("OV_SIGNING_PKCS12:FILEPATH=" + self.pkcs12, cache)
        self.assertNotIn(PASSWORD, cache)
        # Nor does the signed tree's generated build hold it.
        for folder, _, names in os.walk(self.tree):
            for name in names:
                if name.endswith((".make", ".txt", "Makefile", ".cmake")):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        self.assertNotIn(PASSWORD, f.read(), os.path.join(folder, name))

    def test_unset_signs_nothing_and_says_so_once(self):
        code, out = self.configure(os.path.join(self.work, "unsigned-tree"))
        self.assertEqual(code, 0, out)
        self.assertEqual([line for line in out.splitlines() if "Code signing" in line],
                         ["-- Code signing: off (OV_SIGNING_PKCS12 is not set); "
                          "the executables, the DLL and the .msi are not signed"])
        # The default Windows build: its package and what it carries are
        # not signed.
        built = SETTINGS["built_tree"]
        for path in [SETTINGS["unsigned_package"]] + [os.path.join(built, "package-files", name) for name in PE_FILES]:
            with self.subTest(os.path.basename(path)):
                code, out = verify(path, self.signers.root)
                self.assertNotEqual(code, 0, out)
                self.assertRegex(out, "(No signature found|MSI file has no signature)")

    def test_every_signed_file_verifies_against_the_test_root(self):
        self.assertEqual(self.timestamps, len(PE_FILES) + len(self.packages))
        for path in [os.path.join(self.files, name) for name in PE_FILES] + self.packages:
            with self.subTest(os.path.basename(path)):
                code, out = verify(path, self.signers.root)
                self.assertEqual(code, 0, out)
                for line in ("Subject: " + PUBLISHER, "Issuer : " + ROOT, "Message digest algorithm: SHA256",
                             "Text description: " + SETTINGS["product_name"],
                             "Timestamp Server Signature verification: ok", "Signature verification: ok"):
                    self.assertIn(line, out)
                # Against the system's roots alone, the test's root is not
                # trusted.
                code, out = run("osslsigncode", "verify", "-in", path)
                self.assertNotEqual(code, 0, out)

    def test_a_changed_byte_fails(self):
        for name in PE_FILES:
            with self.subTest(name):
                with open(os.path.join(self.files, name), "rb") as f:
                    data = bytearray(f.read())
                # Inside the code, well before the signature at the end.
                data[len(data) // 2] ^= 0x01
                changed = os.path.join(self.work, "changed-" + name)
                with open(changed, "wb") as f:
                    f.write(data)
                code, out = verify(changed, self.signers.root)
                self.assertNotEqual(code, 0, out)
                self.assertIn("Signature verification: failed", out)
        # In a package, one byte of a table: the product's name.
        changed = os.path.join(self.work, "changed.msi")
        shutil.copyfile(self.packages[0], changed)
        code, out = run("msibuild", changed, "-q",
                        "UPDATE `Property` SET `Value` = 'Zintrex Orvantb' WHERE `Property` = 'ProductName'")
        self.assertEqual(code, 0, out)
        self.assertIn(SIGNATURE_STREAM, run("msiinfo", "streams", changed)[1].split())
        code, out = verify(changed, self.signers.root)
        self.assertNotEqual(code, 0, out)
        self.assertIn("Signature verification: failed", out)

    def test_the_tables_hold_after_signing(self):
        for path, version in zip(self.packages, (SETTINGS["version"], SETTINGS["upgrade_version"])):
            with self.subTest(os.path.basename(path)):
                self.assertIn(SIGNATURE_STREAM, run("msiinfo", "streams", path)[1].split())
                settings = os.path.join(self.work, os.path.basename(path) + ".json")
                with open(settings, "w", encoding="utf-8") as f:
                    json.dump({"package": path, "version": version, "product_root": SETTINGS["product_root"]}, f)
                code, out = run(sys.executable, os.path.join(HERE, "package_tables_test.py"), settings)
                self.assertEqual(code, 0, out)

    def test_the_package_carries_the_signed_files(self):
        for path in self.packages:
            with self.subTest(os.path.basename(path)):
                folder = os.path.join(self.work, "extracted-" + os.path.basename(path))
                os.makedirs(folder)
                code, out = run("msiextract", "-C", folder, path)
                self.assertEqual(code, 0, out)
                extracted = {os.path.basename(line.strip()): line.strip() for line in out.splitlines() if line.strip()}
                dll = subprocess.run(["msiinfo", "extract", path, "Binary.PackageActions"], capture_output=True,
                                     check=True).stdout
                carried = {"OvPackageActions.dll": dll}
                for name in PE_FILES[:2]:
                    self.assertIn(name, extracted, out)
                    with open(os.path.join(folder, extracted[name]), "rb") as f:
                        carried[name] = f.read()
                for name in PE_FILES:
                    with open(os.path.join(self.files, name), "rb") as f:
                        self.assertEqual(carried[name], f.read(), name)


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
