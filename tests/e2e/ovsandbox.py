"""The Linux sandbox in which the service runs its whole road with real
tools: a test certificate authority, the local upgrade service, the sample
client and its packages, and the service itself in the foreground.

Used by the end-to-end tests (e2e_test.py) and the demo (demo.py). Every
setting comes from the JSON file that the build writes (the sandbox
variant's compiled-in product root, ports and executables).
"""
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import tarfile
import threading
import time
import urllib.parse
import zipfile
from http.server import BaseHTTPRequestHandler

from loopback_https import Served

HERE = os.path.dirname(os.path.abspath(__file__))
IMAGE_NAME = "Zintrex Dodeda Capture.exe"
UPGRADE_PATH = "/ov-live-monitoring/public/api/upgrade/"


def load_settings(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# --- test certificate authority -------------------------------------------

def make_tls(folder):
    """Makes a throw-away CA and a certificate for localhost and 127.0.0.1
    signed by it; returns the paths. curl trusts the CA through
    CURL_CA_BUNDLE only: nothing goes into the system's trust store."""
    os.makedirs(folder, exist_ok=True)
    paths = {name: os.path.join(folder, name) for name in ("ca.pem", "ca.key", "server.pem", "server.key")}
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", paths["ca.key"], "-out", paths["ca.pem"], "-days", "2",
        "-subj", "/CN=Orvanta sandbox test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(folder, "server.csr")
    run("req", *ec, "-keyout", paths["server.key"], "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", paths["ca.pem"], "-CAkey", paths["ca.key"], "-set_serial", "2",
        "-out", paths["server.pem"], "-days", "2", "-extfile", ext)
    return paths


# --- the upgrade service ----------------------------------------------------

class _UpgradeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        owner = self.server.owner
        url = urllib.parse.urlsplit(self.path)
        owner.record(url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True), dict(self.headers))
        if url.path == UPGRADE_PATH:
            owner.query_arrived.set()
            time.sleep(owner.reply_seconds)
            status, headers, body = owner.reply
            self._send(status, headers, body)
        elif url.path.startswith("/packages/"):
            name = url.path[len("/packages/"):]
            package = owner.packages.get(name)
            if name in owner.package_requested:
                owner.package_requested[name].set()
            if package is None:
                self._send(404, [("Content-Type", "text/html")], b"<html><body>Not Found</body></html>")
            elif isinstance(package, RangedPackage):
                self._send_ranged(package)
            elif isinstance(package, PackageReply):
                self._send(package.status, package.headers, package.body, drip=package.drip)
            else:
                self._send(200, [("Content-Type", "application/zip")], package, owner.package_seconds)
        else:
            self._send(404, [], b"")

    def _send(self, status, headers, body, seconds=0.0, drip=None):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status == 204:
            return
        if drip is not None:
            # A few bytes at a time, for as long as the body lasts.
            size, pause = drip
            for start in range(0, len(body), size):
                self.wfile.write(body[start:start + size])
                self.wfile.flush()
                time.sleep(pause)
            return
        if seconds <= 0:
            self.wfile.write(body)
            return
        # A slow download: the body in pieces over the given time.
        pieces = 10
        step = max(1, len(body) // pieces + 1)
        for start in range(0, len(body), step):
            self.wfile.write(body[start:start + step])
            self.wfile.flush()
            time.sleep(seconds / pieces)

    def _send_ranged(self, package):
        asked = self.headers.get("Range")
        if_range = self.headers.get("If-Range")
        status, headers, body = package.reply_to(asked, if_range)
        # The ask for the last bytes (the fetch by range's first look) is
        # never cut: the cuts are the transfers' own, whatever probes come.
        cut = None if (asked or "").startswith("bytes=-") else package.next_cut()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        sent = 0
        pace, pause = package.pace
        step = pace or len(body) or 1
        end = len(body) if cut is None else min(cut, len(body))
        try:
            while sent < end:
                piece = body[sent:min(end, sent + step)]
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                package.count(sent)
                if pause:
                    time.sleep(pause)
        finally:
            package.served(asked, if_range, status, sent)
        if cut is not None:
            # The connection drops: no more of the body, no TLS goodbye.
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def log_message(self, *args):
        pass


class RangedPackage:
    """A package served as a web server serves a file: with its ETag and
    Last-Modified, and the rest of it for "Range: bytes=N-" when If-Range (if
    sent) names the current ETag or date, unless ranges=False. `cuts`: byte
    counts, one per request in turn (an ask for the last bytes takes none),
    after which the connection drops (None or no more: the whole reply). `scripted`: (status, headers) replies given
    first, one per request. `pace`: (bytes, seconds) the body is sent in
    pieces of that size with that pause. `forge`: a hostile server's hand,
    given (Range, status, headers, body) of each honest reply and returning
    the reply sent. Every request is recorded in `requests` as (Range,
    If-Range, status, body bytes sent). `rest_only`: only "bytes=N-" is
    served by range, as by a server that resumes but serves no other range."""

    def __init__(self, body, etag='"v1"', last_modified="Fri, 01 Jan 2027 10:00:00 GMT", ranges=True,
                 rest_only=False):
        self.body = body
        self.etag = etag
        self.last_modified = last_modified
        self.ranges = ranges
        self.rest_only = rest_only
        self.cuts = []
        self.scripted = []
        self.pace = (0, 0.0)
        self.requests = []
        self.in_flight = 0
        self.forge = None
        self._lock = threading.Lock()

    def replace(self, body, etag):
        with self._lock:
            self.body = body
            self.etag = etag

    def reply_to(self, asked, if_range):
        with self._lock:
            if self.scripted:
                status, headers = self.scripted.pop(0)
                return status, list(headers), b""
            body, etag = self.body, self.etag
        headers = [("Content-Type", "application/zip"), ("Last-Modified", self.last_modified)]
        if etag is not None:
            headers.append(("ETag", etag))
        reply = 200, headers, body
        span = self._span(asked, len(body))
        if self.rest_only and not (asked or "").endswith("-"):
            span = None
        if self.ranges and span is not None and (if_range is None or if_range in (etag, self.last_modified)):
            start, end = span
            if start >= len(body):
                reply = 416, headers + [("Content-Range", "bytes */%d" % len(body))], b""
            else:
                reply = 206, headers + [("Content-Range", "bytes %d-%d/%d" % (start, end, len(body)))], \
                    body[start:end + 1]
        return self.forge(asked, *reply) if self.forge else reply

    @staticmethod
    def _span(asked, size):
        """(first, last) of one range "bytes=N-", "bytes=N-M" or "bytes=-N", else None."""
        if not asked or not asked.startswith("bytes=") or "," in asked:
            return None
        first, _, last = asked[6:].partition("-")
        if first == "" and last.isdigit():
            return max(0, size - int(last)), size - 1
        if not first.isdigit() or (last and not last.isdigit()):
            return None
        return int(first), min(size - 1, int(last)) if last else size - 1

    def next_cut(self):
        with self._lock:
            return self.cuts.pop(0) if self.cuts else None

    def count(self, sent):
        with self._lock:
            self.in_flight = sent

    def served(self, asked, if_range, status, sent):
        with self._lock:
            self.requests.append((asked, if_range, status, sent))
            self.in_flight = 0

    def served_requests(self):
        with self._lock:
            return list(self.requests)


class PackageReply:
    """What the package address answers instead of a 200 with the package:
    any status, headers and raw body, the body drip-fed as (bytes, seconds
    between pieces) when drip is given."""

    def __init__(self, status, body, headers=(), drip=None):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers)
        self.drip = drip


class UpgradeService:
    """The upgrade web service on 127.0.0.1: answers the upgrade query with a
    scripted reply and serves packages under /packages/<name>."""

    def __init__(self, port, tls):
        self.port = port
        self.reply = (204, [], b"")
        self.packages = {}
        self.package_seconds = 0.0
        self.package_requested = {}
        self.reply_seconds = 0.0
        self.query_arrived = threading.Event()
        self.requests = []
        self._lock = threading.Lock()
        self._tls = tls
        self._served = None

    def start(self):
        self._served = Served(self.port, _UpgradeHandler, self._tls, self)
        return self

    def stop(self):
        self._served.stop()

    def record(self, path, query, headers):
        with self._lock:
            self.requests.append({"path": path, "query": query, "headers": headers})

    def queries(self):
        with self._lock:
            return [r for r in self.requests if r["path"] == UPGRADE_PATH]

    def downloads(self):
        """The package requests without a range: the whole downloads. (A plain
        package is served as a server without ranges serves it; the
        service's first ask for its last bytes is in range_requests.)"""
        with self._lock:
            return [r["path"] for r in self.requests if r["path"].startswith("/packages/") and "Range" not in r["headers"]]

    def range_requests(self):
        with self._lock:
            return [(r["path"], r["headers"]["Range"]) for r in self.requests
                    if r["path"].startswith("/packages/") and "Range" in r["headers"]]

    def package_url(self, name):
        return "https://localhost:%d/packages/%s" % (self.port, name)

    def answer(self, status, body=b"", headers=()):
        if isinstance(body, str):
            body = body.encode()
        self.reply = (status, list(headers), body)

    def publish(self, version, url, filename="OvDodedaDadorodu.zip", headers=()):
        body = json.dumps({"version": version, "url": url, "filename": filename}, separators=(",", ":"))
        self.answer(200, body, [("Content-Type", "application/json"), *headers])

    def hold_reply(self, seconds):
        """Delays the upgrade query's reply; the event tells that a query came."""
        self.reply_seconds = seconds
        self.query_arrived = threading.Event()
        return self.query_arrived

    def watch_package(self, name):
        event = threading.Event()
        self.package_requested[name] = event
        return event


# --- sample client and its packages --------------------------------------

def client_program(version, settings, tls, identifier):
    """The sample client's file content for one version."""
    with open(os.path.join(HERE, "sample_client.py"), encoding="utf-8") as f:
        text = f.read()
    values = {"version": version, "identifier": identifier, "port": int(settings["client_port"]),
              "cert": tls["server.pem"], "key": tls["server.key"], "control": settings["client_control"],
              "modules": HERE}
    marker = "SETTINGS = {}  # filled in by the package builder"
    assert marker in text
    return text.replace(marker, "SETTINGS = " + json.dumps(values))


def zip_of(entries):
    """A zip archive of (name, bytes-or-text, unix mode) entries, as given."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content, mode in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, content)
    return buffer.getvalue()


def tar_in_first_entry(package):
    """The package behind a first entry, stored and listed at 0 bytes, whose
    stored data completes a tar header begun by its own local header (the
    checksum over the file's first 512 bytes holds) and goes on as a tar
    stream: its own client, a set-uid mode, an owner. A reader that bids for
    the format takes it for a tar archive; the listing says the entry is
    empty."""
    inner = io.BytesIO()
    with tarfile.open(fileobj=inner, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in ((IMAGE_NAME, b"#!/bin/sh\necho 6.6.6\n"), ("release-notes.txt", b"not these notes\n")):
            info = tarfile.TarInfo(name)
            info.size, info.mode, info.uid = len(data), 0o4755, 4321
            archive.addfile(info, io.BytesIO(data))
    stream = inner.getvalue()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as out, zipfile.ZipFile(io.BytesIO(package)) as honest:
        first = zipfile.ZipInfo("a", date_time=(2024, 1, 1, 0, 0, 0))
        out.writestr(first, stream[31:])
        for info in honest.infolist():
            out.writestr(info, honest.read(info))
    data = bytearray(buffer.getvalue())
    assert data[26:28] == b"\x01\x00" and data[28:30] == b"\x00\x00", "the local header is not of 31 bytes"
    # Listed empty: no CRC, no size, in both headers.
    data[14:18] = data[22:26] = b"\0\0\0\0"
    end = data.rindex(b"PK\x05\x06")
    central = struct.unpack("<I", data[end + 16:end + 20])[0]
    data[central + 16:central + 20] = data[central + 24:central + 28] = b"\0\0\0\0"
    data[148:156] = b" " * 8
    data[148:155] = b"%06o\0" % sum(data[:512])
    return bytes(data)


def build_package(entries):
    """A zip archive from (name, bytes-or-text, executable) entries."""
    return zip_of([(name, content, 0o100755 if executable else 0o100644) for name, content, executable in entries])


def client_package(version, settings, tls, identifier, extra=()):
    return build_package([(IMAGE_NAME, client_program(version, settings, tls, identifier), True),
                          ("release-notes.txt", "Zintrex Dodeda Capture %s\n" % version, False), *extra])


# --- processes ---------------------------------------------------------------

def _starts_with_shebang(path):
    try:
        with open(path, "rb") as f:
            return f.read(2) == b"#!"
    except OSError:
        return False


def processes_under(root):
    """Pids of the processes whose image (the executable, or the script that
    a #! line started) lies under root: what wincmd's tasklist sees."""
    prefix = root.rstrip("/") + "/"
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
            images = [os.readlink("/proc/%s/exe" % name)]
        except (OSError, IndexError):
            continue
        images += [a for a in argv[1:3] if a.startswith(prefix) and _starts_with_shebang(a)]
        if any(image.startswith(prefix) for image in images):
            found.append(int(name))
    return found


def curls_to(port):
    """Pids of the Linux curl processes that talk to this loopback port."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == b"curl" and any((":%d/" % port).encode() in a for a in argv):
            found.append(int(name))
    return found


TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECV", "04": "FIN_WAIT1", "05": "FIN_WAIT2",
              "06": "TIME_WAIT", "07": "CLOSE", "08": "CLOSE_WAIT", "09": "LAST_ACK", "0A": "LISTEN",
              "0B": "CLOSING"}


def sockets_on(port):
    """The states of the TCP sockets whose local end is this port: one that
    is not a listener keeps a program from listening on it."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port:
                found.append(TCP_STATES.get(fields[3], fields[3]))
    return found


def tree_files(top, skip_download=True):
    """{relative path: text} of every file below top (None for a file that
    went while it was read); the download folder left out unless asked."""
    found = {}
    for folder, dirs, names in os.walk(top):
        if skip_download and folder == top:
            dirs[:] = [d for d in dirs if d != "tmp"]
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    found[os.path.relpath(path, top)] = f.read()
            except OSError:
                found[os.path.relpath(path, top)] = None
    return found


def process_alive(pid):
    """True while the process runs (not yet a zombie)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


# --- the sandbox -------------------------------------------------------------

class Sandbox:
    """The compiled-in product root of the sandbox build of the service, the
    client's control folder and the service process."""

    def __init__(self, settings):
        self.settings = settings
        self.root = settings["product_root"]
        self.sandbox = os.path.dirname(self.root)
        self.updater = os.path.join(self.root, "OvDodedaDadoroduUpdater")
        self.client_folder = os.path.join(self.root, "ZaDizariZoredezeDavadi")
        self.client_exe = os.path.join(self.client_folder, IMAGE_NAME)
        self.log_path = os.path.join(self.updater, "log.txt")
        self.config_path = os.path.join(self.updater, "config.txt")
        self.control = settings["client_control"]
        self.service = None
        self.service_output = os.path.join(settings["work"], "service-output.txt")
        self.started_clients = []

    def reset(self):
        self.kill_everything()
        for folder in (self.sandbox, self.control):
            shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(self.client_folder)
        os.makedirs(self.control)

    def install_client(self, program):
        with open(self.client_exe, "w", encoding="utf-8") as f:
            f.write(program)
        os.chmod(self.client_exe, 0o755)

    def write_config(self, identifier, version):
        os.makedirs(self.updater, exist_ok=True)
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write('{"identifier":"%s","version":"%s"}' % (identifier, version))

    def read(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def config(self):
        return self.read(self.config_path)

    def log(self):
        return self.read(self.log_path) or ""

    def log_lines(self):
        return self.log().splitlines()

    def client_starts(self):
        """(version, pid) of every client start, in order."""
        text = self.read(os.path.join(self.control, "clients.log")) or ""
        return [(parts[1], int(parts[2])) for parts in (line.split() for line in text.splitlines())]

    def running_versions(self):
        """Versions of the clients running now: the processes whose image
        lies in the client folder, each with the version of its own start
        line (a pid of an ended client is soon taken by another process). One
        that has not written its line yet is left out."""
        latest = {pid: version for version, pid in self.client_starts()}
        return sorted({latest[pid] for pid in processes_under(self.root) if pid in latest})

    def client_requests(self):
        text = self.read(os.path.join(self.control, "requests.log")) or ""
        return [json.loads(line) for line in text.splitlines()]

    def set_identifier_answer(self, data):
        with open(os.path.join(self.control, "identifier-answer.txt"), "wb") as f:
            f.write(data)

    def environment(self, tls):
        env = {key: value for key, value in os.environ.items()
               if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env["COMSPEC"] = self.settings["wincmd"]
        env["CURL_CA_BUNDLE"] = tls["ca.pem"]
        env["WINCMD_IMAGE_ROOT"] = self.root
        return env

    def start_client(self, tls):
        """Starts the installed client by hand, as a running client that the
        service finds, and waits until it listens."""
        count = len(self.client_starts())
        process = subprocess.Popen([self.client_exe], env=self.environment(tls), start_new_session=True)
        self.started_clients.append(process)
        if not wait_until(lambda: len(self.client_starts()) > count, 30):
            raise RuntimeError("the sample client did not start")
        return process

    def start_service(self, tls, extra_env=None):
        out = open(self.service_output, "ab")
        env = self.environment(tls)
        env.update(extra_env or {})
        self.service = subprocess.Popen([self.settings["service"]], env=env, stdout=out,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        cwd=self.settings["work"])
        out.close()
        return self.service

    def cycles(self):
        return sum(1 for line in self.log_lines() if is_banner(line))

    def wait_for_log(self, text, timeout=90, after=0):
        """Waits until a log line (from line number `after` on) holds text;
        the service flushes its log once per cycle."""
        def seen():
            lines = self.log_lines()[after:]
            return any(text in line for line in lines)
        if not wait_until(seen, timeout):
            raise AssertionError("the log never showed %r; it holds:\n%s" % (text, self.log()))

    def wait_for_cycles(self, count, timeout=90):
        if not wait_until(lambda: self.cycles() >= count, timeout):
            raise AssertionError("fewer than %d cycles ran; the log holds:\n%s" % (count, self.log()))

    def stop_service(self, timeout=60):
        if self.service is None:
            return None
        if self.service.poll() is None:
            self.service.send_signal(signal.SIGTERM)
        try:
            code = self.service.wait(timeout)
        except subprocess.TimeoutExpired:
            self.service.kill()
            self.service.wait()
            raise AssertionError("the service did not stop within %d s of SIGTERM" % timeout)
        self.service = None
        return code

    def kill_everything(self):
        if self.service is not None and self.service.poll() is None:
            self.service.kill()
            self.service.wait()
        self.service = None
        for pid in processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for process in self.started_clients:
            if process.poll() is None:
                process.kill()
            process.wait()
        self.started_clients = []


BANNER = "INFO:  ===== loop run start ====="


def is_banner(line):
    """The first line of every cycle."""
    return line == BANNER
