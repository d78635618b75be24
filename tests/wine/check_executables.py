#!/usr/bin/env python3
"""The shipped Windows executables as a user installs them: the subsystem
each must have, and imports of system DLLs only (the runtime is linked in).

Usage: check_executables.py <objdump> <exe>:<gui|console> ...
"""
import subprocess
import sys

SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "userenv.dll", "wtsapi32.dll", "user32.dll",
               "ntdll.dll", "shell32.dll", "ole32.dll", "ws2_32.dll"}
SUBSYSTEMS = {"gui": "(Windows GUI)", "console": "(Windows CUI)"}


def main():
    objdump = sys.argv[1]
    failures = []
    for entry in sys.argv[2:]:
        exe, kind = entry.rsplit(":", 1)
        text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
        subsystem = [line for line in text.splitlines() if line.startswith("Subsystem")]
        if not subsystem or SUBSYSTEMS[kind] not in subsystem[0]:
            failures.append("%s: subsystem %r, not %s" % (exe, subsystem, kind))
        dlls = [line.split(":", 1)[1].strip() for line in text.splitlines() if "DLL Name:" in line]
        foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
        if foreign:
            failures.append("%s imports %s" % (exe, ", ".join(foreign)))
        print("%s: %s, imports %s" % (exe, kind, ", ".join(dlls)))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
