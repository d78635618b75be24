#!/usr/bin/env python3
"""The Windows Installer package's tables as the built .msi holds them
(msiinfo export), read against the rules Windows Installer documents and
that Wine's msiexec does not enforce: the service's error control with the
vital flag, the custom actions' types (impersonation, deferred or
immediate), their sequence numbers and conditions, the service's control
row. Runs on Linux, without Wine.

Usage: package_tables_test.py <settings.json>
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "wine"))
from operator_guide import Guide, windows_argv  # noqa: E402
from msi_tables import Package  # noqa: E402

SERVICE = "OvDodedaDadoroduUpdater"

# CustomAction types (Custom Action Type table, "Custom Action In-Script
# Execution Options", "Custom Action Return Processing Options").
DLL_IN_BINARY = 1
EXE_IN_PROPERTY = 50
SET_PROPERTY = 51
CONTINUE = 64
ROLLBACK = 256
COMMIT = 512
IN_SCRIPT = 1024
NO_IMPERSONATE = 2048
# ServiceInstall ErrorControl: SERVICE_ERROR_NORMAL with
# msidbServiceInstallErrorControlVital.
ERROR_NORMAL_VITAL = 0x8001
# ServiceControl Event: start at install, stop at install and at uninstall,
# delete at uninstall.
START_INSTALL, STOP_INSTALL, STOP_UNINSTALL, DELETE_UNINSTALL = 0x1, 0x2, 0x20, 0x80

UNINSTALL_ONLY = 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE'
# The package's own actions: (sequence number, condition, type).
ACTIONS = {
    "SetScExe": (1460, "", SET_PROPERTY),
    "SetWaitForServiceExitData": (1465, "", SET_PROPERTY),
    "SetUninstallCleanupData": (1470, UNINSTALL_ONLY, SET_PROPERTY),
    "WaitForServiceExit": (1910, "", DLL_IN_BINARY | CONTINUE | IN_SCRIPT | NO_IMPERSONATE),
    "RunUninstallCleanup": (2010, UNINSTALL_ONLY, DLL_IN_BINARY | CONTINUE | IN_SCRIPT | NO_IMPERSONATE),
    "SetServiceRecovery": (5850, 'NOT REMOVE~="ALL"', EXE_IN_PROPERTY | IN_SCRIPT | NO_IMPERSONATE),
}


class Failures(list):
    def check(self, condition, message):
        if not condition:
            self.append(message)


def one(failures, package, table, key_column, key):
    rows = package.rows(table, key_column, key)
    failures.check(len(rows) == 1, "%d rows of %s with %s %s" % (len(rows), table, key_column, key))
    return rows[0] if rows else {}


def check_service(failures, package):
    service = one(failures, package, "ServiceInstall", "Name", SERVICE)
    found = tuple(service.get(column) for column in ("ServiceType", "StartType", "ErrorControl", "StartName",
                                                      "Arguments", "Component_"))
    failures.check(found == ("16", "2", str(ERROR_NORMAL_VITAL), "LocalSystem", "", "Updater"),
                   "ServiceInstall (own process, automatic, normal and vital, LocalSystem, no arguments): %r"
                   % service)
    control = one(failures, package, "ServiceControl", "Name", SERVICE)
    failures.check(control.get("Event", "").isdigit() and int(control["Event"]) == (
        START_INSTALL | STOP_INSTALL | STOP_UNINSTALL | DELETE_UNINSTALL), "ServiceControl events: %r" % control)
    failures.check(control.get("Wait") == "1" and control.get("Arguments") == "" and control.get(
        "Component_") == "Updater", "ServiceControl waits, no arguments, the service's component: %r" % control)


# The product root's list (MsiLockPermissionsEx): full control for the
# system and administrators, read and execute for users, protected.
PRODUCT_ROOT_SDDL = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
# RemoveFile InstallMode: msidbRemoveFileInstallModeOnInstall.
ON_INSTALL = 1


def check_permissions(failures, package):
    rows = package.table("MsiLockPermissionsEx")
    failures.check(len(rows) == 1, "MsiLockPermissionsEx rows: %r" % rows)
    row = rows[0] if rows else {}
    failures.check((row.get("LockObject"), row.get("Table"), row.get("SDDLText"), row.get("Condition")) == (
        "TARGETDIR", "CreateFolder", PRODUCT_ROOT_SDDL, ""), "the product root's permissions: %r" % row)
    # The row applies where the package makes the product root.
    failures.check(package.rows("CreateFolder", "Directory_", "TARGETDIR"),
                   "no CreateFolder row for the product root: %r" % package.table("CreateFolder"))
    # Only the system and administrators may write, and nothing comes from
    # the folder above.
    failures.check(PRODUCT_ROOT_SDDL.startswith("D:P") and "WD" not in PRODUCT_ROOT_SDDL and "AU" not in
                   PRODUCT_ROOT_SDDL, "the product root's list lets others write: %s" % PRODUCT_ROOT_SDDL)
    pin = one(failures, package, "RemoveFile", "FileKey", "RemoveSignerPin")
    failures.check((pin.get("Component_"), pin.get("FileName"), pin.get("DirProperty"), pin.get("InstallMode")) == (
        "Updater", "signer-pin.txt", "UPDATERDIR", str(ON_INSTALL)), "the pin's removal at install: %r" % pin)


def check_actions(failures, package, guide):
    sequence = package.sequence()
    actions = {row["Action"]: row for row in package.table("CustomAction")}
    failures.check(set(actions) == set(ACTIONS), "custom actions %s" % sorted(actions))
    for name, (number, condition, kind) in ACTIONS.items():
        action = actions.get(name, {})
        failures.check(action.get("Type") == str(kind), "%s has type %s, wanted %d" % (name, action.get("Type"), kind))
        failures.check(sequence.get(name) == (number, condition),
                       "%s is sequenced %r, wanted %r" % (name, sequence.get(name), (number, condition)))
    # ICE68: an action outside the script runs in the installer's own
    # (client) context, where NoImpersonate is ignored; and only a deferred
    # action may change the system, as LocalSystem.
    for name, action in actions.items():
        kind = int(action["Type"])
        if not kind & IN_SCRIPT:
            failures.check(not kind & NO_IMPERSONATE, "%s is immediate and marked NoImpersonate" % name)
        failures.check(not kind & (ROLLBACK | COMMIT), "%s is a rollback or commit action" % name)

    # A deferred action sees only its CustomActionData: a property of its
    # own name, set by an immediate action before it.
    for deferred, setter, value in (
            ("WaitForServiceExit", "SetWaitForServiceExitData", "[UPDATERDIR]OvDodedaDadoroduUpdater.exe"),
            ("RunUninstallCleanup", "SetUninstallCleanupData", "[CLEANERDIR]OvCleaner.exe|[UPDATERDIR]")):
        row = actions.get(setter, {})
        failures.check((row.get("Source"), row.get("Target")) == (deferred, value),
                       "%s sets %r to %r" % (setter, row.get("Source"), row.get("Target")))
        failures.check(actions.get(deferred, {}).get("Source") == "PackageActions" and actions.get(
            deferred, {}).get("Target") == deferred, "%s is not the DLL's entry of that name" % deferred)

    # The recovery: the guide's sc.exe failure line, by sc.exe of the 64-bit
    # system folder, once the service is registered and before it starts.
    recovery = actions.get("SetServiceRecovery", {})
    line = guide.words("failure")
    failures.check(windows_argv(recovery.get("Target", "")) == line[1:] and recovery.get("Source") == "ScExe" and
                   actions.get("SetScExe", {}).get("Target") == "[System64Folder]sc.exe" and
                   actions.get("SetScExe", {}).get("Source") == "ScExe",
                   "recovery step %r, wanted the guide's %s" % (recovery, guide.lines["failure"]))

    def between(first, action, last):
        numbers = [sequence.get(name, (None,))[0] for name in (first, action, last)]
        failures.check(None not in numbers and numbers[0] < numbers[1] < numbers[2],
                       "%s is not between %s and %s: %r" % (action, first, last, numbers))

    between("InstallServices", "SetServiceRecovery", "StartServices")
    # The uninstall's cleanup after the service is deleted and before the
    # files go; the wait for the service's process after each stop.
    between("DeleteServices", "RunUninstallCleanup", "RemoveFiles")
    between("StopServices", "WaitForServiceExit", "RemoveFiles")
    # The property-setting actions before the script is made.
    for setter in ("SetScExe", "SetWaitForServiceExitData", "SetUninstallCleanupData"):
        between("RemoveExistingProducts", setter, "InstallInitialize")
    # The older product goes whole, before this one is installed.
    between("InstallValidate", "RemoveExistingProducts", "InstallInitialize")
    older = [row for row in package.table("Upgrade") if row["ActionProperty"] == "OLDERFOUND"]
    failures.check(len(older) == 1 and not older[0]["VersionMax"] and not int(older[0]["Attributes"]) & 2,
                   "the Upgrade table does not remove every older version: %r" % package.table("Upgrade"))


def check_package(failures, package, settings):
    failures.check(package.property("ProductVersion") == settings["version"],
                   "version %s" % package.property("ProductVersion"))
    failures.check(package.property("ALLUSERS") == "1", "not per machine")
    summary = subprocess.run(["msiinfo", "suminfo", package.path], capture_output=True, text=True, check=True).stdout
    failures.check("Template: x64;1033" in summary, "not a 64-bit package:\n%s" % summary)
    # The installation's root is the service's product root, and no other.
    root = settings["product_root"].replace("/", "\\") + "\\"
    failures.check(package.property("TARGETDIR") == root and [
        row for row in package.table("LaunchCondition") if row["Condition"] == 'TARGETDIR~="%s"' % root],
                   "the package installs into %r, the service's root is %r" % (package.property("TARGETDIR"), root))


def main():
    with open(sys.argv[1]) as f:
        settings = json.load(f)
    package = Package(settings["package"])
    failures = Failures()
    check_package(failures, package, settings)
    check_service(failures, package)
    check_permissions(failures, package)
    check_actions(failures, package, Guide())
    for failure in failures:
        print("FAILED: %s: %s" % (os.path.basename(package.path), failure))
    if failures:
        return 1
    print("package tables: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
