#!/usr/bin/env python3
"""The demo's run: the Linux build of the service goes through one whole
update in a sandbox product root, with real curl, HTTPS, zip and processes.

Run by scripts/demo after the build: demo.py <demo settings.json>.

Client 1.0.0 is installed and recorded in config.txt; the local upgrade
service publishes 2.0.0. The service starts client 1.0.0, asks for the
upgrade, downloads and unpacks the package, ends the old client, records
2.0.0, and on its next cycle starts client 2.0.0. Then everything stops.
"""
import os
import sys
import time

import ovsandbox
from ovsandbox import Sandbox, UpgradeService

IDENTIFIER = "demo-installation-0001"
PACKAGE = "OvDodedaDadorodu-2.0.0.zip"


class LogTail:
    """Prints the lines that the service has added to its log since the last
    call (it flushes once per cycle)."""

    def __init__(self, box):
        self.box = box
        self.shown = 0

    def show(self):
        lines = self.box.log_lines()
        for line in lines[self.shown:]:
            print("  | " + line, flush=True)
        self.shown = len(lines)


def run(settings):
    os.makedirs(settings["work"], exist_ok=True)
    box = Sandbox(settings)
    box.reset()
    tls = ovsandbox.make_tls(os.path.join(settings["work"], "tls"))
    server = UpgradeService(int(settings["upgrade_port"]), tls).start()
    new_client, code, left = None, None, []
    try:
        box.install_client(ovsandbox.client_program("1.0.0", settings, tls, IDENTIFIER))
        box.write_config(IDENTIFIER, "1.0.0")
        server.packages[PACKAGE] = ovsandbox.client_package("2.0.0", settings, tls, IDENTIFIER)
        server.publish("2.0.0", server.package_url(PACKAGE))
        print("Sandbox product root: %s" % box.root)
        print("Installed: client 1.0.0. Published on https://localhost:%s: client 2.0.0." % settings["upgrade_port"])
        print("Starting the service; its log:", flush=True)

        tail = LogTail(box)
        box.start_service(tls)
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            tail.show()
            if box.service.poll() is not None:
                break
            starts = [pid for version, pid in box.client_starts() if version == "2.0.0"]
            if starts and "INFO: will start update" in box.log_lines():
                new_client = starts[-1]
                # Let the cycle that started it reach the log.
                ovsandbox.wait_until(lambda: box.log_lines()[-1].startswith("INFO: process started: "), 10)
                break
            time.sleep(0.2)
        tail.show()
        print("Stopping the service.", flush=True)
        code = box.stop_service()
        tail.show()
        # The service's clients end with its process.
        ovsandbox.wait_until(lambda: not ovsandbox.processes_under(box.root), 10)
        left = ovsandbox.processes_under(box.root)
    finally:
        box.kill_everything()
        server.stop()

    config = box.config()
    print()
    if new_client is None or config is None or '"version":"2.0.0"' not in config:
        print("The update did not complete (service exit status %s); see the log above." % code)
        print("config.txt: %s" % config)
        print("Log: %s" % box.log_path)
        return 1
    print("The service started client 1.0.0, learned that 2.0.0 is published, downloaded and unpacked it, "
          "and recorded 2.0.0 in config.txt.")
    print("It then started client 2.0.0 (pid %d); on stop it ended it, and %s." %
          (new_client, "no process is left" if not left else "processes %s were left and killed" % left))
    print("Log: %s" % box.log_path)
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run(ovsandbox.load_settings(sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
