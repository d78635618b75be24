#!/usr/bin/env python3
"""End-to-end scenarios of packages that must not be installed: the
service's sandbox build (bounds lowered to 64 KiB and 8 s of download), real
curl, real bsdtar, the local HTTPS upgrade service. In each, the client that
runs keeps running (the same process), its folder and config.txt are
unchanged, the download folder is gone, and a good package on the next check
is installed.

Run: package_safety_test.py <settings.json> [TestCase[.test] ...]
"""
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
import zlib

import e2e_test
from e2e_test import IDENTIFIER, PACKAGE, ServiceScenario, snapshot
from ovsandbox import PackageReply, tar_in_first_entry, zip_of


def failing_midway():
    """A zip whose first entry unpacks and whose second holds other bytes
    than its CRC says."""
    data = bytearray(zip_of([("first.txt", "first", 0o100644), ("second.bin", os.urandom(4000), 0o100644)]))
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        second = archive.infolist()[1]
    start = second.header_offset + 30 + len(second.filename) + len(second.extra)
    for i in range(start + 10, start + second.compress_size):
        data[i] = 0xFF
    return bytes(data)


def tar_polyglot():
    """A tar archive whose first member is named like a zip's local header,
    so that it begins with "PK\\x03\\x04", with an owner name holding a
    blank and a numeric group (a listing read by position shifts every
    field), an entry of 40,000 bytes and a swap record for the download
    folder."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, data in (("PK\x03\x04\x14", b"x"), ("big.bin", b"\0" * 40000),
                           ("tmp/swap-record.txt", b"ov-swap-record 1\nphase swapped\nend\n"),
                           (e2e_test.IMAGE_NAME, b"#!/bin/sh\n")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.uname, info.gname, info.gid = "a b", "2024", 2024
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def zip_that_is_also_a_tar():
    """A genuine zip whose first entry, stored, completes a tar header with a
    valid checksum: a reader that bids for the format picks tar for it."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr("a.txt", b"x" * 600)
        archive.writestr(e2e_test.IMAGE_NAME, b"#!/bin/sh\n")
    data = bytearray(buffer.getvalue())
    data[148:156] = b" " * 8
    data[148:155] = b"%06o\0" % sum(data[:512])
    return bytes(data)


def disagreeing_zip():
    """The central directory names notes/readme.txt; the local header, which
    tar unpacks by, tmp/stagingx.txt."""
    data = bytearray(zip_of([("notes/readme.txt", "text", 0o100644)]))
    data[30:46] = b"tmp/stagingx.txt"
    return bytes(data)


def folder_bomb():
    """7 entries, each 1,900 folders deep: some 13,000 folders from 55 KB."""
    return zip_of([("/".join(["d"] * 1900) + "/f%d" % n, "x", 0o100644) for n in range(7)])


def with_zip64_end_records(data):
    """The archive with zip64 end records before its end record, whose
    fields then say 0xFFFF...: as a zip64 writer ends an archive."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10:end + 20])
    zip64 = b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44, 45, 45, 0, 0, count, count, size, offset)
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, end, 1)
    record = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return data[:end] + zip64 + locator + record


def central_records(data):
    """The offsets of the central directory's records, and of the end record."""
    end = data.rindex(b"PK\x05\x06")
    count, _, offset = struct.unpack("<HII", data[end + 10:end + 20])
    records, at = [], offset
    for _ in range(count):
        records.append(at)
        name, extra, comment = struct.unpack("<HHH", data[at + 28:at + 34])
        at += 46 + name + extra + comment
    return records, end


def with_hidden_entry(data, name, content):
    """The archive with a whole entry (local header and data) hidden between
    its first and second listed entries, the offsets moved to suit: no
    directory lists it, but a reader that reads front to back finds it."""
    second = zipfile.ZipFile(io.BytesIO(data)).infolist()[1].header_offset
    hidden = zip_of([(name, content, 0o100755)])
    local = hidden[:hidden.index(b"PK\x01\x02")]
    out = bytearray(data[:second] + local + data[second:])
    records, end = central_records(data)
    records, end = [record + len(local) for record in records], end + len(local)
    for record in records:
        offset = struct.unpack("<I", out[record + 42:record + 46])[0]
        if offset >= second:
            out[record + 42:record + 46] = struct.pack("<I", offset + len(local))
    directory = struct.unpack("<I", out[end + 16:end + 20])[0]
    out[end + 16:end + 20] = struct.pack("<I", directory + len(local))
    return bytes(out)


def with_long_zip64_end_record(data, placeholders):
    """Zip64 end records whose record carries more than 16 KiB of extensible
    data holding another archive (its directory says release-notes.txt
    unpacks to 1,000,000 bytes): bsdtar skips such a record and finds that
    directory. With `placeholders` the plain end record holds only 0xFF..."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack("<HII", data[end + 10:end + 20])
    hidden = zip_of([("release-notes.txt", b"\0" * 1000000, 0o100644)])
    extensible = hidden + b"\0" * (17000 - len(hidden))
    zip64 = b"PK\x06\x06" + struct.pack("<QHHIIQQQQ", 44 + len(extensible), 45, 45, 0, 0, count, count, size,
                                        offset) + extensible
    locator = b"PK\x06\x07" + struct.pack("<IQI", 0, end, 1)
    if placeholders:
        count, size, offset = 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF
    record = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, count, count, size, offset, 0)
    return data[:end] + zip64 + locator + record


def with_second_entry_stating(program, content, size=None, crc=None, stored=None, method=zipfile.ZIP_DEFLATED):
    """The client and release-notes.txt of `content`, whose headers (local
    and central alike) then state `size` and `crc` (default: the content's)
    and whose stored data is `stored` (default: as written)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, mode, kind in ((e2e_test.IMAGE_NAME, program, 0o100755, zipfile.ZIP_DEFLATED),
                                       ("release-notes.txt", content, 0o100644, method)):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system, info.external_attr, info.compress_type = 3, mode << 16, kind
            archive.writestr(info, data)
    data = bytearray(buffer.getvalue())
    info = zipfile.ZipFile(io.BytesIO(bytes(data))).infolist()[1]
    local = info.header_offset
    records, _ = central_records(bytes(data))
    if stored is not None:
        start = local + 30 + len(info.filename) + len(info.extra)
        data[start:start + info.compress_size] = stored
        shift = len(stored) - info.compress_size
        data[local + 18:local + 22] = struct.pack("<I", len(stored))
        records = [record + shift for record in records]
        data[records[1] + 20:records[1] + 24] = struct.pack("<I", len(stored))
        end = data.rindex(b"PK\x05\x06")
        directory = struct.unpack("<I", data[end + 16:end + 20])[0]
        data[end + 16:end + 20] = struct.pack("<I", directory + shift)
    for field, value in ((14, crc), (22, size)):
        if value is not None:
            data[local + field:local + field + 4] = struct.pack("<I", value)
            data[records[1] + field + 2:records[1] + field + 6] = struct.pack("<I", value)
    return bytes(data)


def deflated_beyond_its_size(program):
    """release-notes.txt states 5 bytes (and their CRC); its deflate stream
    unpacks to 60,000."""
    return with_second_entry_stating(program, b"\0" * 60000, size=5, crc=zlib.crc32(b"\0" * 5))


def with_iso_volume_descriptor(package):
    """An ISO 9660 volume descriptor 32 KiB in, inside a stored entry's data:
    a reader that bids for the format takes the file for a disc image."""
    filler = bytearray(os.urandom(40000))
    honest = zipfile.ZipFile(io.BytesIO(package))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as out:
        for info in honest.infolist():
            out.writestr(info, honest.read(info))
        out.writestr(zipfile.ZipInfo("filler.bin", date_time=(2024, 1, 1, 0, 0, 0)), bytes(filler))
    data = bytearray(buffer.getvalue())
    info = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo("filler.bin")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    assert start < 32768 < start + len(filler) - 6
    filler[32768 - start:32768 - start + 6] = b"\x01CD001"
    data[start:start + len(filler)] = filler
    crc = struct.pack("<I", zlib.crc32(bytes(filler)))
    data[info.header_offset + 14:info.header_offset + 18] = crc
    records, _ = central_records(bytes(data))
    data[records[-1] + 16:records[-1] + 20] = crc
    return bytes(data)


def with_two_zip64_fields(package):
    """The first entry's local header holds two zip64 fields, the second of
    other sizes: readers differ in which they take."""
    data = bytearray(package)
    info = zipfile.ZipFile(io.BytesIO(package)).infolist()[0]
    extra = (struct.pack("<HHQQ", 1, 16, info.file_size, info.compress_size) +
             struct.pack("<HHQQ", 1, 16, 1000000, info.compress_size))
    name_end = 30 + len(info.filename)
    old_extra = struct.unpack("<H", data[28:30])[0]
    out = data[:name_end] + extra + data[name_end + old_extra:]
    out[28:30] = struct.pack("<H", len(extra))
    out[18:26] = b"\xff" * 8
    shift = len(extra) - old_extra
    records, end = central_records(package)
    records, end = [record + shift for record in records], end + shift
    for record in records[1:]:
        offset = struct.unpack("<I", out[record + 42:record + 46])[0]
        out[record + 42:record + 46] = struct.pack("<I", offset + shift)
    directory = struct.unpack("<I", out[end + 16:end + 20])[0]
    out[end + 16:end + 20] = struct.pack("<I", directory + shift)
    return bytes(out)


def self_extractor(data):
    """An honest zip after 4 KiB of an executable's bytes, its offsets
    counted from the start of the file, as zip -A leaves a self-extractor."""
    prefix = b"MZ" + os.urandom(4094)
    out = bytearray(prefix + data)
    records, end = central_records(data)
    records, end = [record + len(prefix) for record in records], end + len(prefix)
    for record in records:
        offset = struct.unpack("<I", out[record + 42:record + 46])[0]
        out[record + 42:record + 46] = struct.pack("<I", offset + len(prefix))
    directory = struct.unpack("<I", out[end + 16:end + 20])[0]
    out[end + 16:end + 20] = struct.pack("<I", directory + len(prefix))
    return bytes(out)


class RefusedPackages(ServiceScenario):
    def test_each_bad_package_leaves_the_client_whole_and_running(self):
        url = self.server.package_url(PACKAGE)
        cases = [
            ("redirection with a body",
             PackageReply(302, "<html><body>Moved</body></html>", [("Location", url + ".elsewhere"),
                                                                   ("Content-Type", "text/html")]),
             "ERROR: downloadPackage failed: the reply's status is 302, not 200"),
            ("zero bytes", b"\0" * 2048, "ERROR: package refused: not a zip archive"),
            ("empty zip", zip_of([]), "ERROR: package refused: it holds no file"),
            ("link entry", zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), ("data", "/etc", 0o120777)]),
             "ERROR: package refused: a symbolic link entry: data"),
            ("dot-dot entry", zip_of([("notes/../../escaped.txt", "out", 0o100644)]),
             'ERROR: package refused: an entry with a ".." component: notes/../../escaped.txt'),
            ("absolute entry", zip_of([("/tmp/ov-absolute.txt", "out", 0o100644)]),
             "ERROR: package refused: an absolute entry: /tmp/ov-absolute.txt"),
            ("oversized download", PackageReply(200, os.urandom(70000), [("Content-Type", "application/zip")]),
             "ERROR: downloadPackage failed with exit status 63"),
            ("oversized unpacked", zip_of([("zeros.bin", b"\0" * 100000, 0o100644)]),
             "ERROR: package refused: unpacked it would take more than 65536 bytes"),
            ("drip-fed download", PackageReply(200, self.package("2.0.0"), [("Content-Type", "application/zip")],
                                               drip=(2, 0.5)),
             "ERROR: downloadPackage failed with exit status 28"),
            ("zip that fails midway", failing_midway(),
             "ERROR: package refused: an entry whose CRC-32 is not the listed one: second.bin"),
        ]
        self.each_refused(cases)

    def each_refused(self, cases):
        url = self.server.package_url(PACKAGE)
        for name, package, failure in cases:
            with self.subTest(name):
                self.box.reset()
                self.server.requests.clear()
                self.install("1.0.0", config_version="1.0.0")
                config = self.box.config()
                client = self.box.start_client(TLS())
                before = snapshot(self.box.client_folder)
                self.server.packages[PACKAGE] = package
                self.server.publish("2.0.0", url)
                lines = self.one_check()

                self.assertTrue([line for line in lines if line.startswith(failure)], "\n".join(lines))
                self.assertNotIn("INFO: kill existing process", lines)
                self.assertIsNone(client.poll(), "the client was ended")
                self.assertEqual(len(self.box.client_starts()), 1)
                self.assertEqual(snapshot(self.box.client_folder), before)
                self.assertEqual(self.box.config(), config)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.assertFalse(os.path.exists("/tmp/ov-absolute.txt"))
                self.assertEqual(len(self.server.downloads()), 1)

                # The next check installs a good package.
                self.publish_package("2.0.0")
                self.one_check()
                self.assertEqual(self.box.config(), '{"identifier":"%s","version":"2.0.0"}' % IDENTIFIER)
                self.assertEqual(self.box.read(self.box.client_exe), self.program("2.0.0"))
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.box.kill_everything()


class HostilePackages(RefusedPackages):
    """Archives shaped against the check and the unpacking, through the real
    service: each refused (the client whole and running, and a good package
    installing afterwards) or installed as exactly the entries the check
    judged, never anything else."""

    def test_each_bad_package_leaves_the_client_whole_and_running(self):
        client_folder = self.box.client_folder
        program = self.program("2.0.0")
        notes = b"Zintrex Dodeda Capture 2.0.0\n"
        # A path of 260 characters in the staging folder, one beyond MAX_PATH.
        deep_room = 260 - len(client_folder + "/tmp/staging/")
        deep = "/".join(["p" * 60] * (deep_room // 61)) + "/"
        deep += "f" * (deep_room - len(deep))
        refused = "ERROR: package refused: "
        # (what, package, the refusal's line, or None: installs as judged)
        cases = [
            ("the tar stream in the first stored entry", tar_in_first_entry(self.package("2.0.0")),
             refused + "a stored entry whose two sizes differ: a"),
            ("a tar archive that begins like a zip", tar_polyglot(), refused + "not a zip archive"),
            ("a zip whose first entry completes a tar header", zip_that_is_also_a_tar(),
             refused + "an entry whose CRC-32 is not the listed one: a.txt"),
            ("an ISO volume descriptor at 32 KiB", with_iso_volume_descriptor(self.package("2.0.0")), None),
            ("a bomb within the bounds",
             zip_of([(e2e_test.IMAGE_NAME, program, 0o100755), ("zeros.bin", b"\0" * 60000, 0o100644)]), None),
            ("central directory and local headers disagree", disagreeing_zip(),
             refused + "a zip archive whose central directory and local headers disagree: notes/readme.txt"),
            ("folder bomb", folder_bomb(), refused + "an entry nested deeper than 32 folders: d/d/d/"),
            ("case twins", zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), ("lib/a.dll", "a", 0o100644),
                                   ("Lib/A.dll", "A", 0o100644)]),
             refused + "two entries whose names differ only in case: lib and Lib"),
            ("a second central directory in a zip64 end record",
             with_long_zip64_end_record(self.package("2.0.0"), False),
             refused + "a zip archive whose zip64 end record holds more than its fixed fields"),
            ("placeholders in the end record over such a zip64 record",
             with_long_zip64_end_record(self.package("2.0.0"), True),
             refused + "a zip archive whose zip64 end record holds more than its fixed fields"),
            ("an entry of a new name hidden between listed ones",
             with_hidden_entry(self.package("2.0.0"), "hidden.txt", "x" * 1000),
             refused + "a zip archive with bytes between or after its entries: "),
            ("an entry of a listed name hidden between listed ones",
             with_hidden_entry(self.package("2.0.0"), e2e_test.IMAGE_NAME, "#!/bin/sh\necho other\n"),
             refused + "a zip archive with bytes between or after its entries: "),
            ("two zip64 fields in a local header", with_two_zip64_fields(self.package("2.0.0")),
             refused + "an entry with an extra field given twice: " + e2e_test.IMAGE_NAME),
            ("a stored entry whose sizes differ",
             with_second_entry_stating(program, notes, size=1000, method=zipfile.ZIP_STORED),
             refused + "a stored entry whose two sizes differ: release-notes.txt"),
            ("a deflate stream longer than its stated size", deflated_beyond_its_size(program),
             refused + "an entry whose data unpacks to more than its listed size: release-notes.txt"),
            ("a deflate stream shorter than its stated size",
             with_second_entry_stating(program, notes, size=len(notes) + 1),
             refused + "an entry whose data unpacks to less than its listed size: release-notes.txt"),
            ("no stored bytes but a stated size",
             with_second_entry_stating(program, notes, size=60000, stored=b""),
             refused + "an entry that stores no data for its size: release-notes.txt"),
            ("an empty entry that stores bytes",
             with_second_entry_stating(program, notes, size=0, crc=0, method=zipfile.ZIP_STORED),
             refused + "a stored entry whose two sizes differ: release-notes.txt"),
            ("an empty deflated entry that unpacks to bytes",
             with_second_entry_stating(program, notes, size=0, crc=0),
             refused + "an entry whose data unpacks to more than its listed size: release-notes.txt"),
            ("an empty entry with a CRC", with_second_entry_stating(program, b"", crc=1),
             refused + "an empty entry whose CRC is not 0: release-notes.txt"),
            ("a CRC mismatch", with_second_entry_stating(program, notes, crc=zlib.crc32(notes) ^ 1),
             refused + "an entry whose CRC-32 is not the listed one: release-notes.txt"),
            ("a self-extractor's bytes before an honest zip", self_extractor(self.package("2.0.0")),
             refused + "a zip archive with other data before its first entry"),
            ("a path beyond MAX_PATH", zip_of([(deep, "x", 0o100644)]),
             refused + "an entry whose path would be longer than Windows allows: "),
            # One file for two spellings of a name, and a name that is not
            # the one a Windows program would write.
            ("a decomposed name", zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), ("cafe\u0301.txt", "x", 0o100644)]),
             refused + "an entry whose name is not in the composed Unicode form (NFC): cafe\u0301.txt"),
            ("twins by their form", zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), ("caf\u00e9.txt", "a", 0o100644),
                                            ("cafe\u0301.txt", "b" * 1000, 0o100644)]),
             refused + "an entry whose name is not in the composed Unicode form (NFC): cafe\u0301.txt"),
        ]
        self.each_refused([case for case in cases if case[2] is not None])
        self.each_installed_as_judged([case[:2] for case in cases if case[2] is None])

    def each_installed_as_judged(self, cases):
        for number, (name, package) in enumerate(cases, 1):
            with self.subTest(name):
                self.box.reset()
                self.install("1.0.0", config_version="1.0.0")
                before = snapshot(self.box.client_folder)
                version = "2.0.%d" % number
                self.publish_package(version, package)
                lines = self.one_check()
                self.assertIn("INFO: kill existing process", lines, "\n".join(lines))
                self.assertEqual(self.box.config(), '{"identifier":"%s","version":"%s"}' % (IDENTIFIER, version))
                # What the listing judged, read by its own directory, and
                # nothing else beside the files that were there.
                judged = {}
                with zipfile.ZipFile(io.BytesIO(package)) as archive:
                    for info in archive.infolist():
                        path = os.path.join(self.box.client_folder, info.filename.rstrip("/"))
                        judged[path] = "folder" if info.is_dir() else archive.read(info)
                for path in snapshot(self.box.client_folder):
                    self.assertTrue(path in judged or path in before or os.path.isdir(path), path)
                for path, content in judged.items():
                    if content == "folder":
                        self.assertTrue(os.path.isdir(path), path)
                    else:
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), content, path)
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.box.kill_everything()


class WindowsNamePackages(RefusedPackages):
    """Each kind of name that Windows treats specially, refused on this
    build too: the package is for Windows."""

    def test_each_bad_package_leaves_the_client_whole_and_running(self):
        windows_names = [
            ("CON", "an entry with a device name: CON"),
            ("lib/nul.txt", "an entry with a device name: lib/nul.txt"),
            ("Aux.Txt", "an entry with a device name: Aux.Txt"),
            ("COM1.dll", "an entry with a device name: COM1.dll"),
            ("notes.", "an entry whose name ends in a dot or a blank: notes."),
            ("notes /a.txt", "an entry whose name ends in a dot or a blank: notes /a.txt"),
            ("what?.txt", "an entry with a character Windows forbids in names: what?.txt"),
            ("a|b.txt", "an entry with a character Windows forbids in names: a|b.txt"),
            ("bell\x07.txt", "an entry with a character Windows forbids in names: bell"),
            ("ZINTRE~1.EXE", "an entry shaped like a short 8.3 name: ZINTRE~1.EXE"),
        ]
        self.each_refused([("Windows name " + repr(name),
                            zip_of([(e2e_test.IMAGE_NAME, "x", 0o100755), (name, "x", 0o100644)]),
                            "ERROR: package refused: " + reason) for name, reason in windows_names])


NOTES = "Notes/\u00dcber \u0434\u0430\u043d\u043d\u044b\u0435.txt"


class HonestZips(ServiceScenario):
    """Zips as common tools make them install: bsdtar (Windows' own tar) with
    data descriptors and time and owner extra fields, Info-ZIP's zip
    streaming (data descriptors) and with zip64 records, zip64 end records
    after python's zipfile, names in UTF-8, folders without entries."""

    def tool_zip(self, version, command, notes=NOTES):
        files = {e2e_test.IMAGE_NAME: self.program(version), "lib/helper.dll": "helper %s\n" % version,
                 notes: "notes\n"}
        folder = tempfile.mkdtemp()
        try:
            for name, content in files.items():
                path = os.path.join(folder, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(content if isinstance(content, bytes) else content.encode())
                if name == e2e_test.IMAGE_NAME:
                    os.chmod(path, 0o755)
            return subprocess.run(["/bin/sh", "-c", command], cwd=folder, check=True, capture_output=True).stdout
        finally:
            shutil.rmtree(folder)

    def test_each_installs(self):
        names = '"%s" lib Notes' % e2e_test.IMAGE_NAME
        extra = ((NOTES, "notes\n", False), ("lib/helper.dll", "helper\n", False))
        # Info-ZIP's zip here neither marks names as UTF-8 nor repeats them in
        # a Unicode path field: Windows' tar would read them in the code page,
        # so such a package is refused; its packages keep to ASCII names.
        cases = [
            ("bsdtar to a file", NOTES, lambda v: self.tool_zip(v, "bsdtar --format zip -cf out.zip %s && cat out.zip"
                                                                  % names)),
            ("bsdtar to a pipe, padded", NOTES, lambda v: self.tool_zip(v, "bsdtar --format zip -cf - %s | cat"
                                                                          % names)),
            ("Info-ZIP streaming", "Notes/readme.txt",
             lambda v: self.tool_zip(v, "zip -q -r - %s | cat" % names, "Notes/readme.txt")),
            ("Info-ZIP zip64", "Notes/readme.txt",
             lambda v: self.tool_zip(v, "zip -q -fz -r out.zip %s && cat out.zip" % names, "Notes/readme.txt")),
            ("zipfile with zip64 end records", NOTES, lambda v: with_zip64_end_records(self.package(v, extra=extra))),
            ("zipfile, names in UTF-8, folders without entries", NOTES, lambda v: self.package(v, extra=extra)),
        ]
        self.install("1.0.0", config_version="1.0.0")
        for number, (name, notes, make) in enumerate(cases, 1):
            with self.subTest(name):
                version = "2.0.%d" % number
                self.publish_package(version, make(version))
                lines = self.one_check()
                self.assertIn("INFO: kill existing process", lines, "\n".join(lines))
                self.assertEqual(self.box.config(), '{"identifier":"%s","version":"%s"}' % (IDENTIFIER, version))
                self.assertEqual(self.box.read(self.box.client_exe), self.program(version))
                self.assertTrue(os.path.isfile(os.path.join(self.box.client_folder, "lib", "helper.dll")))
                self.assertTrue(os.path.isfile(os.path.join(self.box.client_folder, notes)))
                self.assertFalse(os.path.exists(os.path.join(self.box.client_folder, "tmp")))
                self.box.kill_everything()


def TLS():
    return e2e_test.TLS


if __name__ == "__main__":
    sys.exit(e2e_test.main(__doc__))
