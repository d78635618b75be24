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
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SETTINGS = {}  # filled in by the package builder

CONTROL = SETTINGS.get("control", ".")


def note(name, line):
    with open(os.path.join(CONTROL, name), "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        note("requests.log", json.dumps({"path": self.path, "origin": self.headers.get("Origin"),
                                         "version": SETTINGS["version"], "pid": os.getpid()}))
        if self.path == "/monitor/identifier":
            try:
                with open(os.path.join(CONTROL, "identifier-answer.txt"), "rb") as f:
                    body = f.read()
            except FileNotFoundError:
                body = SETTINGS["identifier"].encode()
        elif self.path == "/monitor/version":
            body = SETTINGS["version"].encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        super().__init__(address, Handler)

    # The handshake runs in the request's thread, so a stuck peer holds
    # only its own thread.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(SETTINGS["cert"], SETTINGS["key"])
    # The client that this one replaces may still hold the port for a moment.
    deadline = time.monotonic() + 10
    while True:
        try:
            server = TLSServer(("127.0.0.1", int(SETTINGS["port"])), context)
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
