"""Loopback HTTPS for the tests: one threaded TLS server, and the handler of
the client's local endpoint (GET /monitor/identifier, GET /monitor/version).

Used by the sandbox's upgrade service (ovsandbox.py), the sample client
(sample_client.py, which finds this module through its settings) and the
Wine road's stand-in of the client's endpoint.
"""
import ssl
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def server_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class TLSServer(ThreadingHTTPServer):
    """A loopback HTTPS server; handlers reach the owner as self.server.owner."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context, owner):
        self.context = context
        self.owner = owner
        super().__init__(address, handler)

    # The handshake runs in the request's thread, not the accepting one, so
    # a stuck peer holds only its own thread.
    def finish_request(self, request, client_address):
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


class Served:
    """A TLSServer on 127.0.0.1:port, serving from a thread of its own."""

    def __init__(self, port, handler, tls, owner):
        self.server = TLSServer(("127.0.0.1", port), handler, server_context(tls["server.pem"], tls["server.key"]),
                                owner)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class IdentifierHandler(BaseHTTPRequestHandler):
    """The client's endpoint. The owner tells what to answer:
    owner.seen(path, headers) is told of every request,
    owner.identifier_answer() gives the identifier's body (bytes), and
    owner.version (bytes or None) the version's; any other path is a 404."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        owner = self.server.owner
        owner.seen(self.path, self.headers)
        if self.path == "/monitor/identifier":
            status, body = 200, owner.identifier_answer()
        elif self.path == "/monitor/version" and owner.version is not None:
            status, body = 200, owner.version
        else:
            status, body = 404, b""
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass
