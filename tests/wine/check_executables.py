#!/usr/bin/env python3
"""The shipped Windows executables as a user installs them: the subsystem
each must have, imports of system DLLs only (the runtime is linked in), the
version resource Explorer shows (the project's version, product, company,
description, file name, copyright), the one application manifest Windows
reads (its identity with the project's version, supported systems,
execution level, long-path awareness) and the size once stripped, as
shipped.

Usage: check_executables.py <objdump> <settings.json>

The settings (written by CMake) hold the project's version and, for each
executable, what it must show.
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "userenv.dll", "wtsapi32.dll", "user32.dll",
               "ntdll.dll", "shell32.dll", "ole32.dll", "ws2_32.dll", "crypt32.dll", "wintrust.dll"}
SUBSYSTEMS = {"gui": "(Windows GUI)", "console": "(Windows CUI)"}

RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"


class PeResources:
    """The resource tree of a PE file: {(type, name, language): bytes}.
    Names and types given as strings stay strings, IDs stay integers."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        self.rva, self.size = struct.unpack_from("<II", data, directories + 2 * 8)
        self.sections = []
        table = optional + optional_size
        for index in range(sections):
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<IIII", data, table + 40 * index + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))
        self.entries = {}
        if self.rva:
            self._walk(0, [])

    def _offset(self, rva):
        for virtual_address, size, raw_pointer in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return raw_pointer + rva - virtual_address
        raise ValueError("RVA 0x%x outside every section" % rva)

    def _name(self, value):
        if value & 0x80000000:
            at = self._offset(self.rva) + (value & 0x7FFFFFFF)
            length = struct.unpack_from("<H", self.data, at)[0]
            return self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
        return value

    def _walk(self, directory, path):
        base = self._offset(self.rva)
        named, numbered = struct.unpack_from("<HH", self.data, base + directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * index)
            key = path + [self._name(name)]
            if target & 0x80000000:
                if len(key) >= 3:
                    raise ValueError("resource tree deeper than type/name/language")
                self._walk(target & 0x7FFFFFFF, key)
            else:
                data_rva, size = struct.unpack_from("<II", self.data, base + target)
                at = self._offset(data_rva)
                self.entries[tuple(key)] = self.data[at:at + size]

    def of_type(self, kind):
        return {key: value for key, value in self.entries.items() if key[0] == kind}


def version_info(block):
    """(fixed file version as a tuple, {string key: value}) of a
    VS_VERSIONINFO resource."""

    def align(offset):
        return (offset + 3) & ~3

    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", block, offset)
        end_key = offset + 6
        while block[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = block[offset + 6:end_key].decode("utf-16-le")
        value_at = align(end_key + 2)
        return length, value_length, kind, key, value_at

    length, value_length, _, key, value_at = node(0)
    if key != "VS_VERSION_INFO":
        raise ValueError("version resource key %r" % key)
    signature, _, file_ms, file_ls = struct.unpack_from("<IIII", block, value_at)
    if signature != 0xFEEF04BD:
        raise ValueError("no VS_FIXEDFILEINFO")
    fixed = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF)
    strings = {}
    child = align(value_at + value_length)
    while child < length:
        child_length, _, _, child_key, child_value = node(child)
        if child_key == "StringFileInfo":
            table = align(child_value)
            while table < child + child_length:
                table_length, _, _, _, entry = node(table)
                while entry < table + table_length:
                    entry_length, entry_value_length, _, name, text_at = node(entry)
                    text = block[text_at:text_at + 2 * entry_value_length].decode("utf-16-le")
                    strings[name] = text.rstrip("\0")
                    entry = align(entry + entry_length)
                table = align(table + table_length)
        child = align(child + child_length)
    return fixed, strings


def check_version(resources, expected, version):
    found = resources.of_type(RT_VERSION)
    if len(found) != 1:
        return ["%d version resources, not 1" % len(found)]
    fixed, strings = version_info(next(iter(found.values())))
    failures = []
    parts = tuple(int(part) for part in version.split("."))
    if fixed != (parts + (0, 0, 0, 0))[:4]:
        failures.append("fixed file version %s, not %s" % (".".join(map(str, fixed)), version))
    wanted = {
        "FileVersion": version,
        "ProductVersion": version,
        "ProductName": expected["product"],
        "CompanyName": expected["company"],
        "FileDescription": expected["description"],
        "OriginalFilename": expected["file_name"],
        "LegalCopyright": expected["copyright"],
    }
    for name, value in wanted.items():
        if strings.get(name) != value:
            failures.append("%s is %r, not %r" % (name, strings.get(name), value))
    return failures


def check_manifest(resources, expected, version):
    found = resources.of_type(RT_MANIFEST)
    # Windows reads resource 1 when it starts an executable; a second
    # manifest (the toolchain's default one) would make which one wins a
    # matter of the language.
    if len(found) != 1 or next(iter(found))[1] != 1:
        return ["manifest resources %r, not exactly one with ID 1" % sorted(found)]
    try:
        root = ET.fromstring(next(iter(found.values())))
    except ET.ParseError as error:
        return ["manifest is not XML: %s" % error]
    failures = []
    if root.tag != "{%s}assembly" % ASM_V1:
        failures.append("manifest root %s" % root.tag)
    # The Application Manifests page: assemblyIdentity is the first child of
    # assembly, and its version has four parts.
    children = list(root)
    identity = dict(children[0].attrib) if children and children[0].tag == "{%s}assemblyIdentity" % ASM_V1 else None
    parts = [int(part) for part in version.split(".")]
    wanted = {"type": "win32", "name": expected["assembly_name"],
              "version": ".".join(str(part) for part in (parts + [0, 0, 0, 0])[:4]),
              "processorArchitecture": "amd64"}
    if identity != wanted:
        failures.append("first child of assembly %r, not assemblyIdentity %r" % (
            children[0].tag if children else None, wanted) if identity is None else
                        "assemblyIdentity %r, not %r" % (identity, wanted))
    levels = [node.get("level") for node in root.iter("{%s}requestedExecutionLevel" % ASM_V3)]
    if levels != [expected["execution_level"]]:
        failures.append("execution level %r, not %r" % (levels, expected["execution_level"]))
    systems = [node.get("Id") for node in root.iter("{%s}supportedOS" % COMPATIBILITY)]
    if systems != [WINDOWS_10_AND_11]:
        failures.append("supported systems %r, not Windows 10 and 11 alone" % systems)
    long_paths = [node.text.strip() for node in root.iter("{%s}longPathAware" % SETTINGS_2016)]
    if long_paths != (["true"] if expected["long_path_aware"] else []):
        failures.append("longPathAware %r" % long_paths)
    return failures


def main():
    objdump = sys.argv[1]
    with open(sys.argv[2]) as f:
        settings = json.load(f)
    failures = []
    for expected in settings["executables"]:
        exe = expected["path"]
        kind = expected["subsystem"]
        text = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
        subsystem = [line for line in text.splitlines() if line.startswith("Subsystem")]
        if not subsystem or SUBSYSTEMS[kind] not in subsystem[0]:
            failures.append("%s: subsystem %r, not %s" % (exe, subsystem, kind))
        dlls = [line.split(":", 1)[1].strip() for line in text.splitlines() if "DLL Name:" in line]
        foreign = [dll for dll in dlls if dll.lower() not in SYSTEM_DLLS]
        if foreign:
            failures.append("%s imports %s" % (exe, ", ".join(foreign)))
        resources = PeResources(exe)
        failures += ["%s: %s" % (exe, failure) for failure in check_version(resources, expected, settings["version"])]
        failures += ["%s: %s" % (exe, failure) for failure in check_manifest(resources, expected, settings["version"])]
        with tempfile.TemporaryDirectory() as work:
            stripped = os.path.join(work, "stripped.exe")
            subprocess.run([settings["strip"], "-o", stripped, exe], check=True)
            size = os.path.getsize(stripped)
        if size > expected["max_stripped_kib"] * 1024:
            failures.append("%s: %d KiB stripped, more than %d KiB" % (exe, size // 1024, expected["max_stripped_kib"]))
        print("%s: %s, imports %s, version %s, %s" % (exe, kind, ", ".join(dlls), settings["version"],
                                                     expected["execution_level"]))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
