#!/usr/bin/env python3
"""The real service under Wine installs only the publisher's code: the
service of service_wine_e2e.py, in a Wine prefix of its own whose machine
Root store trusts the test's root (a certificate deleted through the API
stays under Wine, so no other test shares it). The client stand-in, signed
with osslsigncode, runs; each row publishes a build, and the service either
installs it and starts it, or refuses it while the old client keeps running
(the same process), its files and config.txt unchanged.

Usage: service_signing_wine_test.py <service_wine_e2e.json>
"""
import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)

import code_signing  # noqa: E402
import ovsandbox  # noqa: E402
import package_wine_test  # noqa: E402
import service_wine_e2e  # noqa: E402
from code_signing import OTHER, PUBLISHER, ROOT, pe_image  # noqa: E402
from service_wine_e2e import IMAGE, Road, fail  # noqa: E402

PIN = "%s (root %s)" % (PUBLISHER, ROOT)


def files_of(folder):
    """{relative path: sha256} of the client folder, the stand-in's own
    record of its starts left out."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            relative = os.path.relpath(path, folder)
            if relative != "starts.txt":
                with open(path, "rb") as f:
                    found[relative] = hashlib.sha256(f.read()).hexdigest()
    return found


def main():
    with open(sys.argv[1]) as f:
        settings = json.load(f)
    settings = dict(settings, work=settings["work"] + "-signing")
    prefix = package_wine_test.Prefix(os.path.join(settings["work"] + "-prefix", "wineprefix"))
    prefix.up()
    os.environ["WINEPREFIX"] = prefix.path
    os.environ["WINEDEBUG"] = "-all"
    road = Road(settings)
    try:
        run(road, settings)
    finally:
        try:
            road.close()
        finally:
            prefix.down()
    print("Signatures: passed")
    return 0


def run(road, settings):
    road.install_stand_ins()
    signers = code_signing.Signers(os.path.join(settings["work"], "certificates"))
    for number, root in enumerate((signers.root, signers.other_root)):
        der = os.path.join(settings["work"], "root-%d.der" % number)
        subprocess.run(["openssl", "x509", "-in", root, "-outform", "DER", "-out", der], check=True)
        code, out = road.prefix.run("Z:" + os.path.join(settings["tools"], "trust_root.exe"), "Z:" + der)
        if code != 0:
            fail("trust_root: %s" % out)
    with open(os.path.join(settings["tools"], IMAGE), "rb") as f:
        stub = f.read()
    client = lambda leaf: signers.sign(stub, leaf) if leaf else stub
    dll = lambda leaf: signers.sign(pe_image(b"library", dll=True), leaf) if leaf else pe_image(b"library", dll=True)
    flipped = bytearray(client("publisher"))
    flipped[len(stub) // 2] ^= 0xFF  # in the program's sections, under the signature's digest
    build = lambda leaf: [(IMAGE, client(leaf), True), ("bin/capture.dll", dll(leaf), False)]
    refused = "ERROR: package refused: "
    # The first program file of the walk is the one named: its order is the
    # file system's.
    either = lambda why: tuple(refused + name + why for name in (IMAGE, "bin/capture.dll"))
    rows = [
        ("same signer", "publisher", build("publisher"),
         "INFO: code signatures checked: executable files: 2, each signed by " + PIN, True),
        ("renewed certificate", "publisher", build("renewed"), "INFO: code signatures checked: ", True),
        ("other signer", "publisher", build("other"),
         either(": signed by %s (root %s), not by %s" % (OTHER, ROOT, PIN)), False),
        ("a new intermediate under the same root", "publisher", build("intermediate"),
         "INFO: code signatures checked: executable files: 2, each signed by " + PIN, True),
        ("the same subject under another root of the same name", "publisher", build("otherroot"),
         either(": signed by %s, not by %s (another root of the same name)" % (PIN, PIN)), False),
        ("a text file for the client", "publisher",
         [(IMAGE, b"not a program\n", True), ("bin/capture.dll", dll("publisher"), False)],
         refused + IMAGE + ": the client's executable is not a program (PE image)", False),
        ("unsigned DLL beside a signed executable", "publisher", [(IMAGE, client("publisher"), True),
                                                                  ("bin/capture.dll", dll(None), False)],
         refused + "bin/capture.dll: not signed", False),
        ("one byte changed", "publisher", [(IMAGE, bytes(flipped), True)],
         refused + IMAGE + ": the signature is not valid: the file was changed after it was signed", False),
        ("self-signed with the publisher's subject", "publisher", build("selfsigned"),
         either(": the signature is not valid: "), False),
        ("expired certificate", "publisher", build("expired"),
         either(": the signature is not valid: certificate has expired"), False),
        ("unsigned installed client, unsigned build", None, build(None),
         "INFO: no signer could be pinned (the installed client is not signed)", True),
        # The first signed build installed is pinned.
        ("unsigned installed client, signed build", None, build("other"),
         "INFO: signer pinned: %s (root %s); kept in " % (OTHER, ROOT), True),
    ]
    road.serve()
    failures = []
    for number, (name, installed, entries, line, installs) in enumerate(rows):
        try:
            one_row(road, number, installed and client(installed), entries, line, installs)
        except AssertionError as error:
            failures.append("%s: %s" % (name, error))
        road.remove_service()
    if failures:
        fail("\n\n".join(failures))


def one_row(road, number, installed_client, entries, line, installs):
    road.install("1.0.0")
    if installed_client:
        with open(os.path.join(road.client_folder, IMAGE), "wb") as f:
            f.write(installed_client)
    before = files_of(road.client_folder)
    name = "signed-%d.zip" % number
    road.upgrade.packages[name] = ovsandbox.build_package(entries + [("version.txt", "2.0.0\n", False)])
    road.upgrade.publish("2.0.0", road.upgrade.package_url(name))
    road.create_service()
    road.start_service()
    road.wait("the line %r" % (line,), lambda: [l for l in road.log_lines() if l.startswith(line)], 90)
    if installs:
        road.wait("the new client", lambda: [s for s in road.starts() if s[2] == "2.0.0"], 60)
        if road.config() != {"identifier": service_wine_e2e.IDENTIFIER, "version": "2.0.0"}:
            fail("config.txt after the update: %r" % road.config())
        return
    # The line may reach the log before the cycle has removed the download
    # folder.
    road.wait("the download folder's removal", lambda: not os.path.exists(os.path.join(road.client_folder, "tmp")), 30)
    starts = road.starts()
    running = road.prefix.processes(IMAGE)
    if len(starts) != 1 or running != [starts[0][0]]:
        fail("the old client does not keep running: starts %r, running %r" % (starts, running))
    if "INFO: kill existing process" in road.log_lines():
        fail("the client was ended:\n%s" % "\n".join(road.log_lines()))
    after = files_of(road.client_folder)
    if after != before:
        fail("the client's files changed: %r, then %r" % (before, after))
    if road.config() != {"identifier": service_wine_e2e.IDENTIFIER, "version": "1.0.0"}:
        fail("config.txt after a refusal: %r" % road.config())
    road.check_log_form()


if __name__ == "__main__":
    sys.exit(main())
