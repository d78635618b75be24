#!/usr/bin/env python3
"""A sample screen-recording client for the sandbox: what a package installs
as "Zintrex Dodeda Capture.exe".

It serves the client's identifier endpoint, GET /monitor/identifier, over
HTTPS on localhost, and GET /monitor/version with its own version. The
package builder writes the settings into the SETTINGS line below; the
control folder they name lets a test script the identifier's answer
(identifier-answer.txt, sent byte for byte) and read what the client did
(clients.log: one "started <version> <pid>" line per start; requests.log:
one JSON line per request).
"""
import json
import os
import sys
import time

SETTINGS = {}  # filled in by the package builder

CONTROL = SETTINGS.get("control", ".")
sys.path.insert(0, SETTINGS.get("modules", os.path.dirname(os.path.abspath(__file__))))
from loopback_https import IdentifierHandler, TLSServer, server_context  # noqa: E402


def note(name, line):
    with open(os.path.join(CONTROL, name), "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Client:
    """What the endpoint answers: the scripted identifier, else its own."""

    version = SETTINGS.get("version", "").encode()

    def seen(self, path, headers):
        note("requests.log", json.dumps({"path": path, "origin": headers.get("Origin"),
                                         "version": SETTINGS["version"], "pid": os.getpid()}))

    def identifier_answer(self):
        try:
            with open(os.path.join(CONTROL, "identifier-answer.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return SETTINGS["identifier"].encode()


def main():
    context = server_context(SETTINGS["cert"], SETTINGS["key"])
    # The client that this one replaces may still hold the port for a moment.
    deadline = time.monotonic() + 10
    while True:
        try:
            server = TLSServer(("127.0.0.1", int(SETTINGS["port"])), IdentifierHandler, context, Client())
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    note("clients.log", "started %s %d" % (SETTINGS["version"], os.getpid()))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
