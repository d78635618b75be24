#!/usr/bin/env python3
"""End-to-end scenarios: the Linux build of the service, in the foreground,
against a sandbox product root, with wincmd as its command interpreter, real
curl over real HTTPS to the local upgrade service, a real zip package
unpacked by bsdtar and a real client process.

Run: e2e_test.py <settings.json> [TestCase[.test] ...]

Every service start makes one update check (on its first cycle; the next
would come 200 cycles later), so a scenario that needs another check starts
the service again.
"""
import hashlib
import json
import os
import signal
import socket
import sys
import threading
import time
import unittest

import ovsandbox
from ovsandbox import BANNER, IMAGE_NAME, Sandbox, UpgradeService

SETTINGS = None
TLS = None
IDENTIFIER = "inst-e2e-0001"
PACKAGE = "OvDodedaDadorodu-2.0.0.zip"


def snapshot(top, skip=()):
    """Every file and folder under top with its content's hash and mtime."""
    found = {}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            if path in skip:
                continue
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = (hashlib.sha256(f.read()).hexdigest(), os.stat(path).st_mtime_ns)
            else:
                found[path] = "folder"
    return found


class ServiceScenario(unittest.TestCase):
    # Added to the service's environment by start().
    service_env = {}

    def setUp(self):
        global TLS
        if TLS is None:
            TLS = ovsandbox.make_tls(os.path.join(SETTINGS["work"], "tls"))
        self.box = Sandbox(SETTINGS)
        self.box.reset()
        self.server = UpgradeService(int(SETTINGS["upgrade_port"]), TLS).start()
        self.addCleanup(self.server.stop)
        self.addCleanup(self.cleanUpProcesses)

    def cleanUpProcesses(self):
        self.box.kill_everything()
        left = ovsandbox.wait_until(lambda: not ovsandbox.processes_under(self.box.root), 10)
        self.assertTrue(left, "processes left behind: %s" % ovsandbox.processes_under(self.box.root))

    # --- helpers ---------------------------------------------------------

    def program(self, version, identifier=IDENTIFIER):
        return ovsandbox.client_program(version, SETTINGS, TLS, identifier)

    def package(self, version, extra=()):
        return ovsandbox.client_package(version, SETTINGS, TLS, IDENTIFIER, extra)

    def install(self, version, config_version=None):
        """Client of this version installed; config.txt names config_version."""
        self.box.install_client(self.program(version))
        if config_version is not None:
            self.box.write_config(IDENTIFIER, config_version)

    def publish_package(self, version, content=None, name=PACKAGE):
        self.server.packages[name] = content if content is not None else self.package(version)
        self.server.publish(version, self.server.package_url(name))

    def start(self):
        self.box.start_service(TLS, self.service_env)

    def stop(self):
        code = self.box.stop_service()
        self.assertEqual(code, 0, "the service's own output:\n" + (self.box.read(self.box.service_output) or ""))

    def one_check(self):
        """Starts the service and stops it once its update check is over: a
        stop ends the command under way, so it waits for the next cycle."""
        first = len(self.box.log_lines())
        self.start()
        self.box.wait_for_log("INFO: get Ruzo Daruzivedu Version: ", after=first)
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.log_lines()[first:].count(BANNER) >= 2, 90),
                        "no second cycle; log:\n" + self.box.log())
        self.stop()
        return self.box.log_lines()[first:]

    def assertLinesInOrder(self, lines, expected):
        """Each expected line start occurs in order, other lines between."""
        at = 0
        for want in expected:
            while at < len(lines) and not lines[at].startswith(want):
                at += 1
            self.assertLess(at, len(lines), "no %r in order in the log:\n%s" % (want, "\n".join(lines)))
            at += 1

    def assertNoUpdate(self, lines):
        self.assertNotIn("INFO: will start update", lines)
        self.assertEqual(self.server.downloads(), [])

    def alive(self, pid):
        return ovsandbox.process_alive(pid)


class FirstRun(ServiceScenario):
    def test_installs_the_published_package_and_starts_the_new_client(self):
        self.install("1.0.0")
        old = self.box.start_client(TLS)
        self.publish_package("2.0.0")
        self.start()
        self.assertTrue(ovsandbox.wait_until(lambda: any(v == "2.0.0" for v, _ in self.box.client_starts()), 90),
                        "the new client never started; log:\n" + self.box.log())
        self.box.wait_for_log("INFO: process started: ")
        new_pid = self.box.client_starts()[-1][1]
        self.assertTrue(self.alive(new_pid))
        self.stop()

        self.assertIsNotNone(old.poll(), "the old client was not ended")
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
        self.assertEqual(self.box.read(self.box.client_exe), self.program("2.0.0"))
        self.assertTrue(os.path.exists(os.path.join(self.box.client_folder, "release-notes.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
        self.assertTrue(ovsandbox.wait_until(lambda: not self.alive(new_pid), 10), "the client outlived the service")

        # Installed version unknown: the query names the platform only.
        query = self.server.queries()[0]["query"]
        self.assertEqual(query, {"platform": ["Windows"]})
        self.assertEqual(self.server.downloads(), ["/packages/" + PACKAGE])
        asked = [r for r in self.box.client_requests() if r["path"] == "/monitor/identifier"]
        self.assertTrue(asked and all(r["origin"] == SETTINGS["web_origin"] for r in asked))

        quoted_exe = '"%s"' % self.box.client_exe
        self.assertLinesInOrder(self.box.log_lines(), [
            BANNER,
            "INFO: check process is alive: tasklist /FI \"IMAGENAME eq %s\" /FO CSV | findstr \"%s\"" % (IMAGE_NAME,
                                                                                                     IMAGE_NAME),
            "INFO: screen Client is running",
            "INFO: could not read LocalInfo from config or does not exist",
            "INFO: get screen recorder identifier: curl ",
            "INFO: screen recorder identifier from screen client: " + IDENTIFIER,
            "INFO: get version response for platform: Windows",
            "INFO: get Ruzo Daruzivedu Version: curl ",
            "INFO: recieved VersionResponse: version: 2.0.0 - downloadUrl: " + self.server.package_url(PACKAGE),
            "INFO: will start update",
            "INFO: download Started",
            "INFO: download Finished",
            "INFO: unzip Started",
            "INFO: unzip Finished",
            "INFO: kill existing process",
            # The new client at once, from the swap itself; the old build
            # (the download folder in it) removed after.
            "INFO: start screen dadorodu",
            "INFO: process started: " + quoted_exe,
            "INFO: execute removeDir: rmdir /s /q \"%s.old/\"" % self.box.client_folder,
        ])
        for beside in (".new", ".old"):
            self.assertFalse(os.path.exists(self.box.client_folder + beside))
        self.assertFalse([line for line in self.box.log_lines() if line.startswith("ERROR: ")])


class SamePublishedVersion(ServiceScenario):
    def test_nothing_is_downloaded_or_touched(self):
        self.install("2.0.0", config_version="2.0.0")
        self.publish_package("2.0.0")
        before = snapshot(self.box.root, skip={self.box.log_path})
        self.start()
        self.box.wait_for_log("INFO: recieved VersionResponse: version: 2.0.0")
        # The second cycle is whole once the third has begun: a stop ends
        # the command under way.
        self.box.wait_for_cycles(3)
        self.stop()

        lines = self.box.log_lines()
        self.assertNoUpdate(lines)
        self.assertEqual(snapshot(self.box.root, skip={self.box.log_path}), before)
        query = self.server.queries()[0]["query"]
        self.assertEqual(query, {"version": ["2.0.0"], "identifier": [IDENTIFIER], "platform": ["Windows"]})
        # The client that the first cycle started runs on in the second.
        self.assertEqual(len(self.box.client_starts()), 1)
        second = lines.index(BANNER, lines.index(BANNER) + 1)
        self.assertIn("INFO: screen Client is running", lines[second:])


class RepliesWithoutUpdate(ServiceScenario):
    def test_each_reply_is_logged_and_the_client_keeps_running(self):
        url = self.server.package_url(PACKAGE)
        report_to = '{"group":"default","max_age":10886400,"endpoints":[{"url":"https://reports.example/upgrade"}]}'
        nel = '{"report_to":"default","max_age":10886400,"include_subdomains":true}'
        cases = [
            ("204", lambda: self.server.answer(204), "INFO: No upgrade available"),
            ("404", lambda: self.server.answer(404, "unknown installation"),
             "ERROR: Could not find identifier: " + IDENTIFIER),
            ("500", lambda: self.server.answer(500, "<html>oops</html>", [("Content-Type", "text/html")]),
             "ERROR: HTTP request failed with status code 500"),
            ("no JSON", lambda: self.server.answer(200, "no upgrade today", [("Content-Type", "text/plain")]),
             "INFO: recieved VersionResponse: version: 1.0.0 - downloadUrl: "),
            ("braces in headers", lambda: self.server.publish("1.0.0", url, headers=[("Report-To", report_to),
                                                                                       ("NEL", nel)]),
             "INFO: recieved VersionResponse: version: 1.0.0 - downloadUrl: " + url),
        ]
        for name, reply, expected in cases:
            with self.subTest(name):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                config = self.box.config()
                client = self.box.start_client(TLS)
                reply()
                lines = self.one_check()
                self.assertIn(expected, lines)
                self.assertNoUpdate(lines)
                self.assertFalse([line for line in lines if line.startswith("ERROR: parsing")])
                self.assertEqual(self.box.config(), config)
                self.assertIsNone(client.poll(), "the client was ended")
                self.assertEqual(len(self.box.client_starts()), 1)
                self.assertEqual(len(self.server.queries()), 1)


class BadPackages(ServiceScenario):
    def test_nothing_outside_the_client_folder_changes_and_the_next_check_tries_again(self):
        self.install("1.0.0", config_version="1.0.0")
        config = self.box.config()
        escape = ovsandbox.build_package([
            ("../escaped-into-root.txt", "out", False),
            ("../../escaped-into-sandbox.txt", "out", False),
            ("notes/../../escaped-by-a-detour.txt", "out", False),
        ])
        cases = [
            ("package 404", None, "ERROR: downloadPackage failed"),
            ("corrupt zip", b"PK\x03\x04" + os.urandom(2000), "ERROR: package refused: "),
            ("entries with ../", escape, "ERROR: package refused: "),
        ]
        work = os.path.dirname(self.box.sandbox)
        keep_out = {self.box.client_folder, self.box.log_path, os.path.join(self.box.updater, "log_old.txt")}
        for number, (name, content, failure) in enumerate(cases, 1):
            with self.subTest(name):
                self.server.packages.pop(PACKAGE, None)
                if content is not None:
                    self.server.packages[PACKAGE] = content
                self.server.publish("2.0.0", self.server.package_url(PACKAGE))
                before = snapshot(work, skip=keep_out | {SETTINGS["work"]})
                lines = self.one_check()
                self.assertEqual(len(self.server.downloads()), number, "the check did not try again")
                self.assertEqual(self.box.config(), config)
                self.assertEqual(snapshot(work, skip=keep_out | {SETTINGS["work"]}), before)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.assertTrue([line for line in lines if line.startswith(failure)], "\n".join(lines))
                self.assertFalse(any("escaped" in path for path in snapshot(work)))
                self.box.kill_everything()

        # A good package on the next check is installed.
        self.publish_package("2.0.0")
        self.one_check()
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
        self.assertEqual(self.box.read(self.box.client_exe), self.program("2.0.0"))


class InjectionAttempts(ServiceScenario):
    # The service runs in the work folder, so a command that got through
    # would make its marker folder there.
    def test_an_identifier_answer_runs_nothing(self):
        answer = 'inst" & mkdir "injected-amp" & rem "| mkdir injected-pipe %COMSPEC% ^& $(mkdir injected-sh) `mkdir injected-tick`'
        self.install("1.0.0", config_version="1.0.0")
        self.box.set_identifier_answer(answer.encode())
        self.box.start_client(TLS)
        self.publish_package("2.0.0")
        self.one_check()

        self.assertEqual([p for p in os.listdir(SETTINGS["work"]) if p.startswith("injected")], [])
        query = self.server.queries()[0]["query"]
        self.assertEqual(query["identifier"], [answer])
        self.assertEqual(json.loads(self.box.config()), {"identifier": answer, "version": "2.0.0"})

    def test_a_published_url_that_would_run_a_command_is_refused(self):
        marker = os.path.join(SETTINGS["work"], "injected-url")
        self.install("1.0.0", config_version="1.0.0")
        config = self.box.config()
        self.server.packages[PACKAGE] = self.package("2.0.0")
        self.server.publish("2.0.0", self.server.package_url(PACKAGE) + '" & mkdir "injected-url" & "')
        lines = self.one_check()

        self.assertFalse(os.path.exists(marker))
        self.assertNoUpdate(lines)
        self.assertIn("ERROR: VersionResponse url refused: not a plain https URL", lines)
        self.assertEqual(self.box.config(), config)


    def test_percent_signs_that_the_interpreter_would_expand_run_nothing(self):
        # %CD% and %DATE% are made of characters a URL carries ("%CD", "%20"):
        # wincmd, like cmd.exe, would put the current folder or the date in
        # their place. So would it for an identifier with the bytes CD 2F,
        # which percent-encodes to "%CD%2F".
        url = self.server.package_url(PACKAGE)
        cases = [
            ("%CD% in the URL", url + "?d=%CD%2F", None,
             "ERROR: VersionResponse url refused: the command interpreter would expand %CD%"),
            ("%DATE% in the URL", url + "?d=%DATE%20", None,
             "ERROR: VersionResponse url refused: the command interpreter would expand %DATE%"),
            ("identifier with the bytes CD 2F", url, b"inst\xcd\x2f",
             "ERROR: upgrade query refused: the command interpreter would expand %CD%"),
        ]
        for name, published, answer, refusal in cases:
            with self.subTest(name):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                config = self.box.config()
                if answer is not None:
                    self.box.set_identifier_answer(answer)
                client = self.box.start_client(TLS)
                self.server.packages[PACKAGE] = self.package("2.0.0")
                self.server.publish("2.0.0", published)
                lines = self.one_check()

                self.assertIn(refusal, lines)
                self.assertNoUpdate(lines)
                self.assertEqual(self.box.config(), config)
                self.assertIsNone(client.poll(), "the client was ended")
                if answer is not None:
                    self.assertEqual(self.server.queries(), [])
                    # The log is read as UTF-8: the lone byte CD shows as U+FFFD.
                    self.assertIn("INFO: get version response for identifier: inst\ufffd/", lines)
                else:
                    self.assertEqual(len(self.server.queries()), 1)
                self.box.kill_everything()

    def test_outside_values_stay_on_their_log_line(self):
        self.install("1.0.0", config_version="1.0.0")
        self.box.set_identifier_answer(b"inst\x1b[2K\rERROR: forged by the client")
        self.box.start_client(TLS)
        self.server.answer(200, json.dumps({"version": "2\nERROR: forged",
                                            "url": "https://x.test/\nERROR: forged url", "filename": "p.zip"},
                                           separators=(",", ":")),
                           [("Content-Type", "application/json")])
        lines = self.one_check()

        self.assertFalse([line for line in lines if "forged" in line and not line.startswith("INFO: ")],
                         "\n".join(lines))
        self.assertIn("INFO: screen recorder identifier from screen client: inst\\x1B[2K\\rERROR: forged by the client",
                      lines)
        self.assertIn("INFO: recieved VersionResponse: version: 2\\nERROR: forged"
                      " - downloadUrl: https://x.test/\\nERROR: forged url", lines)
        self.assertNoUpdate(lines)


class ConnectProxy:
    """An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests and counts
    them: between curl and the upgrade service, it answers each CONNECT with
    its own status line before the server's."""

    def __init__(self):
        self.connects = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(client,), daemon=True).start()

    def _tunnel(self, client):
        with client:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = client.recv(4096)
                if not chunk:
                    return
                request += chunk
            method, target = request.split(b" ", 2)[:2]
            host, port = target.rsplit(b":", 1)
            if method != b"CONNECT" or host not in (b"localhost", b"127.0.0.1"):
                client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            self.connects += 1
            with socket.create_connection(("127.0.0.1", int(port))) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\nProxy-Agent: e2e\r\n\r\n")
                pump = threading.Thread(target=self._pump, args=(upstream, client), daemon=True)
                pump.start()
                self._pump(client, upstream)
                pump.join(10)

    @staticmethod
    def _pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stop(self):
        self._listener.close()


class HostileReplies(ServiceScenario):
    def test_a_reply_shaped_against_the_reader_is_refused_quickly(self):
        # 64 KiB of nested {"k": heads over unclosed text: minutes of parsing
        # if it reached the reader whole.
        body = b""
        while len(body) + 5 <= 65536:
            body += b'{"k":'
        body += b"x" * (65536 - len(body))
        self.install("1.0.0", config_version="1.0.0")
        config = self.box.config()
        client = self.box.start_client(TLS)
        self.server.answer(200, body, [("Content-Type", "application/json")])
        first = len(self.box.log_lines())
        self.start()
        # Minutes of parsing otherwise; the first check comes within seconds.
        self.box.wait_for_log("ERROR: version response longer than 4096 characters", timeout=30, after=first)
        self.box.wait_for_cycles(2)
        self.stop()

        lines = self.box.log_lines()[first:]
        self.assertNoUpdate(lines)
        self.assertEqual(self.box.config(), config)
        self.assertIsNone(client.poll(), "the client was ended")
        self.assertEqual(len(self.box.client_starts()), 1)

        # A good reply on the next check is installed.
        self.publish_package("2.0.0")
        self.one_check()
        self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)

    def test_behind_a_proxy_the_servers_status_line_is_read(self):
        proxy = ConnectProxy()
        self.addCleanup(proxy.stop)
        environment = self.box.environment
        self.box.environment = lambda tls: dict(environment(tls), https_proxy="http://127.0.0.1:%d" % proxy.port,
                                                HTTPS_PROXY="http://127.0.0.1:%d" % proxy.port, NO_PROXY="",
                                                no_proxy="")
        for status, reply, expected in (
                (404, lambda: self.server.answer(404, "unknown installation"),
                 "ERROR: Could not find identifier: " + IDENTIFIER),
                (204, lambda: self.server.answer(204), "INFO: No upgrade available")):
            with self.subTest(status):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                connects = proxy.connects
                reply()
                lines = self.one_check()
                self.assertIn(expected, lines)
                self.assertGreater(proxy.connects, connects, "the query did not go through the proxy")
                self.box.kill_everything()


class KilledProcesses(ServiceScenario):
    def test_a_killed_client_is_started_again_and_none_outlives_the_service(self):
        self.install("1.0.0", config_version="1.0.0")
        self.server.answer(204)
        self.start()
        self.assertTrue(ovsandbox.wait_until(lambda: self.box.client_starts(), 90), self.box.log())
        self.box.wait_for_log("INFO: process started: ")
        first = self.box.client_starts()[-1][1]

        lines_before = len(self.box.log_lines())
        os.kill(first, signal.SIGKILL)
        self.assertTrue(ovsandbox.wait_until(lambda: len(self.box.client_starts()) > 1, 60), self.box.log())
        self.box.wait_for_log("INFO: process started: ", after=lines_before)
        later = self.box.log_lines()[lines_before:]
        restart = next(n for n, line in enumerate(later) if line.startswith("INFO: process started: "))
        self.assertLessEqual(later[:restart].count(BANNER), 2, "\n".join(later))
        second = self.box.client_starts()[-1][1]
        self.assertTrue(self.alive(second))

        self.box.service.kill()
        self.box.service.wait()
        self.box.service = None
        self.assertTrue(ovsandbox.wait_until(lambda: not self.alive(second), 10),
                        "the client outlived the killed service")
        self.assertEqual(ovsandbox.processes_under(self.box.root), [])


class StopDuringUpdate(ServiceScenario):
    def test_a_stop_ends_the_update_at_once_and_leaves_the_client_as_it_was(self):
        port = int(SETTINGS["upgrade_port"])
        # The download folder is the update's scratch space; what it holds
        # after a stop is for the next start to clear.
        download_folder = os.path.join(self.box.client_folder, "tmp")
        for moment in ("upgrade query", "download"):
            with self.subTest(moment):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                self.publish_package("2.0.0")
                # A slow host: far longer than any stop may take.
                self.server.package_seconds = 120.0 if moment == "download" else 0.0
                if moment == "upgrade query":
                    arrived = self.server.hold_reply(120.0)
                else:
                    arrived = self.server.watch_package(PACKAGE)
                self.start()
                self.assertTrue(arrived.wait(90), "the moment never came; log:\n" + self.box.log())
                self.assertTrue(ovsandbox.wait_until(lambda: ovsandbox.curls_to(port), 10), "no curl at work")
                config = self.box.config()
                files = snapshot(self.box.client_folder, skip={download_folder})

                started = time.monotonic()
                self.stop()
                self.assertLess(time.monotonic() - started, 10.0, "the stop waited; log:\n" + self.box.log())
                self.assertTrue(ovsandbox.wait_until(lambda: not ovsandbox.curls_to(port), 5),
                                "curl outlived the service: %s" % ovsandbox.curls_to(port))
                self.assertEqual(ovsandbox.processes_under(self.box.root), [])
                self.assertEqual(self.box.config(), config)
                self.assertEqual(config, '{"identifier":"%s","version":"1.0.0"}' % IDENTIFIER)
                self.assertEqual(snapshot(self.box.client_folder, skip={download_folder}), files)
                self.assertNotIn("INFO: unzip Started", self.box.log_lines())
                self.server.hold_reply(0)


def main(doc=__doc__):
    """Runs the scenarios of the __main__ module: this one's, or those of a
    module that imports it."""
    global SETTINGS
    if len(sys.argv) < 2:
        print(doc)
        return 2
    SETTINGS = ovsandbox.load_settings(sys.argv[1])
    os.makedirs(SETTINGS["work"], exist_ok=True)
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
