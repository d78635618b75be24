#!/usr/bin/env python3
"""The resumed download against nginx as the package server: a web server as
deployed, with its own ranges, ETag and If-Range. nginx runs on loopback
only, started by the test with its own configuration in a folder of the
test's, and counts in its access log the body bytes of every request. The
connection is cut (curl ended) at a half and at nine tenths of the package;
the next try fetches only the rest. A package replaced on the server between
tries is fetched whole.

Run: nginx_peer_test.py <settings.json> [TestCase[.test] ...]
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import e2e_test
import ovsandbox
from e2e_test import IDENTIFIER, ServiceScenario
from resumed_download_test import payload

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
# Slow enough that a cut lands where it is meant to: about 7 s a package.
RATE = "8k"

CONFIG = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
    log_format bytes '$uri "$http_range" "$http_if_range" $status $body_bytes_sent $bytes_sent';
    access_log {dir}/access.log bytes;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    types {{ application/zip zip; }}
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {dir}/www;
        location /packages/ {{ limit_rate {rate}; {ranges} }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, tls, rate=RATE, ranges=True):
        self.dir = tempfile.mkdtemp(prefix="ov-nginx-")
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "www", "packages"))
        config = os.path.join(self.dir, "nginx.conf")
        with open(config, "w", encoding="ascii") as f:
            f.write(CONFIG.format(dir=self.dir, port=self.port, cert=tls["server.pem"], key=tls["server.key"],
                                  rate=rate, ranges="" if ranges else "max_ranges 0;"))
        self.process = subprocess.Popen([NGINX, "-p", self.dir, "-c", config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not ovsandbox.wait_until(lambda: "LISTEN" in ovsandbox.sockets_on(self.port), 10):
            self.stop()
            raise RuntimeError("nginx did not listen; its log:\n%s" % self.read("error.log"))

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def put(self, name, body):
        """Writes the file anew (a new inode, mtime and so ETag), as a deploy does."""
        path = os.path.join(self.dir, "www", "packages", name)
        with open(path + ".new", "wb") as f:
            f.write(body)
        os.replace(path + ".new", path)

    def url(self, name):
        return "https://localhost:%d/packages/%s" % (self.port, name)

    def requests(self, name):
        """(Range, If-Range, status, body bytes sent) of each request for the file."""
        found = []
        for line in self.read("access.log").splitlines():
            parts = line.split('"')
            if parts[0].strip() != "/packages/" + name:
                continue
            status, sent = parts[4].split()[:2]
            # nginx writes a quote inside a value as \x22.
            range_, if_range = (None if part == "-" else part.replace("\\x22", '"') for part in (parts[1], parts[3]))
            found.append((range_, if_range, int(status), int(sent)))
        return found

    def sent(self, name):
        """The bytes nginx sent for the file, headers included, all requests summed."""
        total = 0
        for line in self.read("access.log").splitlines():
            parts = line.split('"')
            if parts[0].strip() == "/packages/" + name:
                total += int(parts[4].split()[2])
        return total

    def forget_requests(self):
        with open(os.path.join(self.dir, "access.log"), "w"):
            pass

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGQUIT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class NginxPeer(ServiceScenario):
    # The whole download's road: a kept part and its rest.
    service_env = {"OV_E2E_RANGE_REQUESTS": "0"}

    def setUp(self):
        super().setUp()
        self.nginx = Nginx(e2e_test.TLS)
        self.addCleanup(self.nginx.stop)
        self.partial = os.path.join(self.box.client_folder, "tmp", "OvDodedaDadorodu.zip")

    def publish(self, seed):
        # Large enough that the last of nginx's bursts (a second apart) comes
        # well after the cut at nine tenths.
        assets = payload(seed, 56000)
        body = self.package("2.0.0", extra=(("assets.bin", assets, False),))
        self.nginx.put("client.zip", body)
        self.server.publish("2.0.0", self.nginx.url("client.zip"))
        return body, assets

    def cut_at(self, size):
        """Ends the service's curl once the part on the disk holds `size` bytes."""
        reached = ovsandbox.wait_until(
            lambda: os.path.exists(self.partial) and os.path.getsize(self.partial) >= size, 60, step=0.02)
        self.assertTrue(reached, "the download never reached %d bytes; log:\n%s" % (size, self.box.log()))
        for pid in ovsandbox.curls_to(self.nginx.port):
            os.kill(pid, signal.SIGKILL)
        self.box.wait_for_log("INFO: the partial download is kept: ")

    def kept_bytes(self):
        prefix = "INFO: the partial download is kept: "
        for line in self.box.log_lines():
            if line.startswith(prefix):
                return int(line[len(prefix):].split()[0])
        self.fail("no part was kept")

    def wait_installed(self):
        self.assertTrue(ovsandbox.wait_until(lambda: '"version":"2.0.0"' in (self.box.config() or ""), 90),
                        "2.0.0 was never installed; log:\n" + self.box.log())

    def test_a_cut_at_half_and_at_nine_tenths_fetches_only_the_rest(self):
        for fraction in (0.5, 0.9):
            with self.subTest(fraction=fraction):
                self.box.reset()
                self.install("1.0.0", config_version="1.0.0")
                body, assets = self.publish(seed=int(fraction * 10))
                with open(os.path.join(self.nginx.dir, "access.log"), "w"):
                    pass
                self.start()
                self.cut_at(int(len(body) * fraction))
                kept = self.kept_bytes()
                self.wait_installed()
                self.stop()
                requests = self.nginx.requests("client.zip")
                self.assertEqual(len(requests), 2, requests)
                self.assertEqual(requests[0][:3], (None, None, 200))
                self.assertEqual(requests[1][0], "bytes=%d-" % kept)
                self.assertTrue(requests[1][1].startswith('"'), requests[1])
                # nginx counts exactly the rest.
                self.assertEqual(requests[1][2:], (206, len(body) - kept))
                with open(os.path.join(self.box.client_folder, "assets.bin"), "rb") as f:
                    self.assertEqual(f.read(), assets)
                self.assertIn("INFO: download resumed from byte %d of %d" % (kept, len(body)), self.box.log_lines())

    def test_a_package_replaced_on_the_server_between_tries_is_fetched_whole(self):
        self.install("1.0.0", config_version="1.0.0")
        body, _ = self.publish(seed=3)
        self.start()
        self.cut_at(len(body) // 2)
        self.stop()
        new_body, new_assets = self.publish(seed=4)
        self.start()
        self.wait_installed()
        self.stop()
        requests = self.nginx.requests("client.zip")
        self.assertEqual(len(requests), 2, requests)
        self.assertEqual(requests[1][0], "bytes=%d-" % self.kept_bytes())
        self.assertEqual(requests[1][2:], (200, len(new_body)))
        with open(os.path.join(self.box.client_folder, "assets.bin"), "rb") as f:
            self.assertEqual(f.read(), new_assets)
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
