#!/usr/bin/env python3
"""Signs one file of the Windows build (a PE file or the .msi) with
osslsigncode: Authenticode, SHA-256, the publisher's PKCS#12 file, and an
RFC 3161 timestamp when a server is given. The PKCS#12 file's password comes
from the environment variable OV_SIGNING_PASSWORD and reaches osslsigncode
through a pipe: on no command line (which any user may read) and in no file.

The signed file is written aside and renamed into place, so that a failed
signing leaves no output that the build would take for done.

Usage: ov_sign.py <osslsigncode> <pkcs12> <description> <input> <output> [<timestamp url>]
"""
import os
import subprocess
import sys

PASSWORD = "OV_SIGNING_PASSWORD"


def main():
    if len(sys.argv) not in (6, 7):
        print(__doc__, file=sys.stderr)
        return 2
    osslsigncode, pkcs12, description, source, target = sys.argv[1:6]
    timestamp = sys.argv[6] if len(sys.argv) == 7 else None
    password = os.environ.get(PASSWORD)
    if password is None:
        print("ov_sign: %s is not set: the build reads the password of %s from it" % (PASSWORD, pkcs12),
              file=sys.stderr)
        return 1
    command = [osslsigncode, "sign", "-pkcs12", pkcs12, "-readpass", "-", "-h", "sha256", "-comm", "-n", description]
    if timestamp:
        command += ["-ts", timestamp]
    partial = target + ".signing"
    if os.path.lexists(partial):
        os.remove(partial)
    command += ["-in", source, "-out", partial]
    result = subprocess.run(command, input=password.encode("utf-8"), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    if result.returncode != 0 or not os.path.isfile(partial):
        if os.path.lexists(partial):
            os.remove(partial)
        print("ov_sign: osslsigncode could not sign %s (exit status %d):\n%s" % (
            source, result.returncode, result.stdout.decode("utf-8", "replace")), file=sys.stderr)
        return 1
    os.replace(partial, target)
    return 0


if __name__ == "__main__":
    sys.exit(main())
