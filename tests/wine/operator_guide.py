#!/usr/bin/env python3
"""The command lines of the operator's guide, docs/operating.md: every line
of its bat blocks, each a step that the Windows service test (the sc.exe
lines, the cleanup tool, rmdir) or the package test (the msiexec lines) runs
as it stands, so that the guide cannot drift from what works."""
import ntpath
import os

HERE = os.path.dirname(os.path.abspath(__file__))
GUIDE = os.path.join(HERE, "..", "..", "docs", "operating.md")
SERVICE = "OvDodedaDadoroduUpdater"


def fail(message):
    raise AssertionError(message)


def windows_argv(line):
    """The arguments a program's C runtime makes of a command line."""
    args, current, started, quoted, i = [], [], False, False, 0
    while i < len(line):
        if line[i] == "\\":
            count = 0
            while i < len(line) and line[i] == "\\":
                count, i = count + 1, i + 1
            if i < len(line) and line[i] == '"':
                current.append("\\" * (count // 2))
                if count % 2:
                    current.append('"')
                    i += 1
            else:
                current.append("\\" * count)
            started = True
            continue
        if line[i] == '"':
            quoted, started = not quoted, True
        elif line[i] in " \t" and not quoted:
            if started:
                args.append("".join(current))
                current, started = [], False
        else:
            current.append(line[i])
            started = True
        i += 1
    if started:
        args.append("".join(current))
    return args


def sc_options(words):
    """{name=: value} of sc.exe's options ("name= value", names in any case)."""
    options = {}
    for name, value in zip(words[::2], words[1::2]):
        if not name.endswith("="):
            fail("sc.exe option without its '=': %r" % name)
        options[name.lower()] = value
    if len(words) % 2:
        fail("sc.exe option without a value: %r" % words[-1])
    return options


class Guide:
    """The guide's command lines by step; a line that is no step, a step
    without a line or two lines for one step fail."""

    STEPS = ("create", "description", "failure", "start", "query", "pause", "continue", "stop", "delete",
             "cleaner", "rmdir OvDodedaDadoroduUpdater", "rmdir OvCleaner", "rmdir Zintrex Orvanta",
             "package install", "package upgrade", "package remove")

    def __init__(self, path=GUIDE):
        self.lines = {}
        fence = None
        with open(path, encoding="utf-8") as f:
            for text in (line.strip() for line in f):
                if text.startswith("```"):
                    fence = text[3:].strip() if fence is None else None
                elif fence == "bat" and text:
                    step = self.step_of(text)
                    if self.lines.setdefault(step, text) != text:
                        fail("the guide gives two different lines for %s:\n%s\n%s" % (step, self.lines[step], text))
        missing = [step for step in self.STEPS if step not in self.lines]
        if missing:
            fail("the guide has no command line for %s" % ", ".join(missing))

    def step_of(self, line):
        words = windows_argv(line)
        if words[0].lower() == "sc.exe" and len(words) > 2 and words[2] == SERVICE:
            step = words[1].lower()
        elif words[0].lower() == "msiexec" and len(words) > 1 and words[1].lower() in ("/i", "/x"):
            # The package's lines: an install, then the upgrade that
            # installs a later package the same way, then the removal.
            if words[1].lower() == "/x":
                step = "package remove"
            else:
                step = "package upgrade" if "package install" in self.lines else "package install"
        elif words[0].lower() == "rmdir":
            step = "rmdir " + ntpath.basename(words[-1].rstrip("\\"))
        else:
            step = "cleaner" if ntpath.basename(words[0]).lower() == "ovcleaner.exe" else line
        if step not in self.STEPS:
            fail("the guide's command line is not one this test runs: %s" % line)
        return step

    def words(self, step):
        return windows_argv(self.lines[step])

    def run(self, prefix, step, folder=None):
        """Runs the guide's line of this step through the prefix's cmd.exe,
        from the given C: folder if any: (exit status, output)."""
        if step in ("pause", "continue"):
            # Wine 8's sc.exe has no pause and no continue: the same control
            # goes to the same service through the Service Control Manager's
            # API (ControlService), which prints the state reported.
            words = self.words(step)
            if len(words) != 3:
                fail("the guide's %s step takes only the service name: %s" % (step, self.lines[step]))
            return prefix.run(prefix.tools_exe("service_control.exe"), step, words[2])
        batch = prefix.unix("C:/ov-guide/step.cmd")
        os.makedirs(os.path.dirname(batch), exist_ok=True)
        with open(batch, "w", newline="\r\n") as f:
            f.write("@echo off\n")
            if folder is not None:
                f.write('cd /d "%s"\n' % folder.replace("/", "\\"))
            f.write("%s\n" % self.lines[step])
        return prefix.run("cmd", "/c", "C:\\ov-guide\\step.cmd")
