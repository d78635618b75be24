#!/usr/bin/env python3
"""The demo's story: the Linux build of the service goes through one whole
update in a sandbox product root, with real curl, HTTPS, zip and processes,
and each step is told with the log lines it wrote.

Run by scripts/demo after the build: demo.py <demo settings.json>.
"""
import os
import sys
import time

import ovsandbox
from ovsandbox import Sandbox, UpgradeService

IDENTIFIER = "demo-installation-0001"
PACKAGE = "OvDodedaDadorodu-2.0.0.zip"
GUIDE = "docs/operating.md"

# The steps of the story, each opened by the first log line that starts
# with its marker; every line up to the next step's marker belongs to it.
STEPS = [
    ("INFO:  ===== loop run start =====",
     "The service starts its first cycle. No client runs, so it starts client 1.0.0\n"
     "in the user's session (the log calls the client \"screen Client\" and \"screen dadorodu\")."),
    ("INFO: read LocalConfig content",
     "The first cycle also checks for an update: config.txt says 1.0.0 is installed, the\n"
     "running client reports its installation identifier over its local HTTPS port, and\n"
     "the upgrade service answers that 2.0.0 is published (\"recieved\" is the log's own spelling)."),
    ("INFO: will start update",
     "The versions differ, so the update begins. The package is downloaded with curl and\n"
     "checked before anything installed is touched (a zip whose names all stay in the\n"
     "client folder, within size bounds), then unpacked into a folder of its own beside\n"
     "the client folder (ZaDizariZoredezeDavadi.new), which gets a hard link of every\n"
     "installed file the package leaves alone: the whole new build. The sample client is\n"
     "a script, not a signed program, so no signer is pinned; a signed client's signer\n"
     "would have to have signed every program file of the new build."),
    ("INFO: kill existing process",
     "Only now is the old client ended, and the service waits until it has gone. The swap\n"
     "is two renames of whole folders, each all-or-nothing: the client folder aside (to\n"
     "ZaDizariZoredezeDavadi.old), the new build into its place; a record beside\n"
     "config.txt names the three folders, so a cut at any point is finished or undone."),
    ("INFO: start screen dadorodu",
     "The new client is started at once, from the update itself, not at the next cycle."),
    ("INFO: execute removeDir",
     "2.0.0 is recorded in config.txt, and the old build, with the download folder in it,\n"
     "is removed."),
]

def show(lines):
    for line in lines:
        print("     | " + line)


def tell(lines):
    """Prints the story: each step's words, then the log lines it wrote."""
    step = -1
    groups = [[] for _ in STEPS]
    for line in lines:
        # A step's marker opens it only in order: the banner comes twice.
        if step + 1 < len(STEPS) and line.startswith(STEPS[step + 1][0]):
            step += 1
        if step >= 0:
            groups[step].append(line)
    for number, ((_, words), group) in enumerate(zip(STEPS, groups), 1):
        print()
        print("%d. %s" % (number, words.replace("\n", "\n   ")))
        show(group)


def run(settings):
    os.makedirs(settings["work"], exist_ok=True)
    box = Sandbox(settings)
    box.reset()
    tls = ovsandbox.make_tls(os.path.join(settings["work"], "tls"))
    server = UpgradeService(int(settings["upgrade_port"]), tls).start()
    new_client, code, left, before_stop = None, None, [], 0
    try:
        box.install_client(ovsandbox.client_program("1.0.0", settings, tls, IDENTIFIER))
        box.write_config(IDENTIFIER, "1.0.0")
        server.packages[PACKAGE] = ovsandbox.client_package("2.0.0", settings, tls, IDENTIFIER)
        server.publish("2.0.0", server.package_url(PACKAGE))
        print("== The story of one update")
        print("Client 1.0.0 is installed in a sandbox product root, and config.txt records 1.0.0.")
        print("A local upgrade service on https://localhost:%s publishes client 2.0.0." % settings["upgrade_port"])
        print("The service runs one cycle every 3 seconds; it is started now.", flush=True)

        box.start_service(tls)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and box.service.poll() is None:
            starts = [pid for version, pid in box.client_starts() if version == "2.0.0"]
            if starts and "INFO: will start update" in box.log_lines():
                new_client = starts[-1]
                # Let the cycle that started it reach the log.
                ovsandbox.wait_until(lambda: box.log_lines()[-1].startswith("INFO: process started: "), 10)
                break
            time.sleep(0.2)
        before_stop = len(box.log_lines())
        code = box.stop_service()
        # The service's clients end with its process.
        ovsandbox.wait_until(lambda: not ovsandbox.processes_under(box.root), 10)
        left = ovsandbox.processes_under(box.root)
    finally:
        box.kill_everything()
        server.stop()

    config = box.config()
    if new_client is None or config is None or '"version":"2.0.0"' not in config:
        print("\nThe update did not complete (service exit status %s)." % code)
        print("config.txt: %s" % config)
        print("Log: %s" % box.log_path)
        return 1
    lines = box.log_lines()
    tell(lines[:before_stop])
    print()
    print("%d. The service is stopped: it ends the client it started, and %s." %
          (len(STEPS) + 1, "no process is left" if not left else "processes %s were left and killed" % left))
    show(lines[before_stop:])
    print()
    print("config.txt now reads: %s" % config.strip())
    print()
    print("== What would have happened otherwise")
    print("- Had the package been refused (not a zip, a name leaving the client folder, too large),")
    print("  the log would say \"ERROR: package refused: <why>\" before step 4: client 1.0.0 keeps")
    print("  running untouched, config.txt keeps 1.0.0, and the next check tries again.")
    print("- Had the power been cut in the middle of step 5, the record in tmp would tell the next")
    print("  start how far the swap got: before its first cycle the service finishes the swap or")
    print("  puts every moved file back (\"INFO: finishing an interrupted update\" or \"INFO: undoing")
    print("  an interrupted update\"), so the client only ever starts from one whole build.")
    print()
    print("Every log line, what it means and what to do about it: %s (The log lines)." % GUIDE)
    print("This run's log: %s" % box.log_path)
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run(ovsandbox.load_settings(sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
