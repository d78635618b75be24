#!/usr/bin/env python3
"""The service's loop under valgrind's memcheck: few cycles and more cycles.

Usage: memcheck.py <service_idle_cycles executable>

Runs the idle cycles 3 times and 9 times under memcheck. Fails on any
memcheck error (invalid reads or writes, uninitialised values), on any
definitely or indirectly lost block, and when the heap in use right after
the last cycle, or what is left at exit, grows with the number of cycles.
"""
import re
import subprocess
import sys

FEW, MANY = 3, 9

SUMMARY = re.compile(r"==\d+==\s+(definitely lost|indirectly lost|possibly lost|still reachable): ([\d,]+) bytes")


def run(driver, cycles):
    command = [
        "valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
        "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=1", "--num-callers=30",
        driver, str(cycles),
    ]
    done = subprocess.run(command, capture_output=True, text=True)
    report = done.stderr
    if done.returncode != 0:
        sys.stdout.write(done.stdout + report)
        sys.exit(f"FAIL: valgrind reports errors or leaks after {cycles} cycles (exit {done.returncode})")

    figures = dict(pair.split("=", 1) for pair in done.stdout.split())
    if "heap_reachable" not in figures:
        sys.stdout.write(done.stdout + report)
        sys.exit("FAIL: the driver did not report its heap (not run under valgrind?)")
    at_exit = {kind: 0 for kind in ("definitely lost", "indirectly lost", "possibly lost", "still reachable")}
    # The last summary is the one at exit; the driver asks for one after its
    # cycles too.
    for kind, amount in SUMMARY.findall(report):
        at_exit[kind] = int(amount.replace(",", ""))
    if "All heap blocks were freed" in report.rsplit("HEAP SUMMARY", 1)[-1]:
        at_exit = {kind: 0 for kind in at_exit}
    after_cycles = {key: int(figures[key]) for key in ("heap_leaked", "heap_dubious", "heap_reachable")}
    print(f"{cycles} cycles: after the cycles {after_cycles}; at exit {at_exit}")
    return after_cycles, at_exit


def main():
    driver = sys.argv[1]
    few = run(driver, FEW)
    many = run(driver, MANY)
    failed = False
    for when, a, b in (("after the cycles", few[0], many[0]), ("at exit", few[1], many[1])):
        for kind in a:
            if b[kind] > a[kind]:
                print(f"FAIL: {kind} {when} grows from {a[kind]} bytes ({FEW} cycles) to {b[kind]} ({MANY} cycles)")
                failed = True
    if failed:
        sys.exit(1)
    print(f"OK: no memcheck error, nothing lost, no growth from {FEW} to {MANY} cycles")


if __name__ == "__main__":
    main()
