#!/usr/bin/python3
"""The command interpreter for the update procedure's tests: every command
goes through the fake interpreter first (recorded; its rules choose output
and exit code), and when that exits 0 the command's effect is made for real:
curl stores $UPDATE_TEST_PACKAGE as the package and $UPDATE_TEST_HEADERS
(default: a 200 status line) as the headers, mkdir and rmdir make and remove folders. Started by the system python itself, not a
version manager's shim, which takes most of a second to start. Called as `update_cmd.py /c <text>`."""
import os
import runpy
import shlex
import shutil
import sys


def option(args, name):
    return args[args.index(name) + 1] if name in args else None


def main():
    text = sys.argv[2]
    # The fake interpreter's own code, run in this process: one start of
    # python per command instead of two.
    fake = runpy.run_path(os.environ["UPDATE_TEST_FAKE_CMD"])
    sys.stdout.flush()
    code = fake["main"]()
    sys.stdout.flush()
    if code != 0:
        return code
    args = shlex.split(text)
    tool = args[0]
    if tool == "curl" and "--output" in args:
        package = os.environ.get("UPDATE_TEST_PACKAGE")
        if package:
            shutil.copyfile(package, option(args, "--output"))
        with open(option(args, "--dump-header"), "w", encoding="utf-8", newline="") as f:
            f.write(os.environ.get("UPDATE_TEST_HEADERS", "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n\r\n"))
        return 0
    if tool == "mkdir":
        os.makedirs(args[1], exist_ok=True)
        return 0
    if tool == "rmdir":
        shutil.rmtree(args[-1], ignore_errors=True)
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
