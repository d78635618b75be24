"""The cost of a safe update: check, staging, swap and recording of a package
of many small files, next to a plain unpacking of the same package over the
client folder; and the service's own unpacking of the package, on that
package and on one of over 200 MB, side by side with the former staging by
`tar -xf`. Used by report.py; runnable alone:
    update_bench.py <bench build folder> <folder for the trees> [runs] [--staging]
    update_bench.py --signatures <bench build folder> <folder for the trees> [runs]
(--staging: the two stagings alone; --signatures: the code signatures alone)
"""
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

FILES = 20000
# A large client build: 64 files of 8 MiB that deflate to about half, some
# 270 MB of package.
LARGE_FILES = 64
LARGE_FILE_BYTES = 8 << 20
# The check's time when it listed the package with `tar -tvf`, on this
# machine, for comparison.
CHECK_BEFORE_MS = 305
PER_FOLDER = 100

# The interpreter of the measurement: a shell, with bsdtar as tar and the
# two commands of the road that a shell lacks.
INTERPRETER = """#!/bin/sh
case "$2" in
  "rmdir /s /q "*) folder=${2#rmdir /s /q }; eval "rm -rf $folder"; exit 0 ;;
esac
exec /bin/sh -c "$2"
"""


def make_package(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for n in range(FILES):
            archive.writestr("lib%03d/file%05d.dat" % (n // PER_FOLDER, n), "new content of file %d\n" % n * 4)


def make_large_package(path):
    # Random bytes of an alphabet of 8: deflate cannot squeeze them below 3 bits a byte.
    alphabet = bytes.maketrans(bytes(range(256)), bytes(b"abcdefgh"[i % 8] for i in range(256)))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for n in range(LARGE_FILES):
            archive.writestr("bin/module%02d.dll" % n, os.urandom(LARGE_FILE_BYTES).translate(alphabet))


def make_installed(folder):
    for n in range(FILES):
        path = folder / ("lib%03d" % (n // PER_FOLDER)) / ("file%05d.dat" % n)
        if n % PER_FOLDER == 0:
            path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("old content of file %d\n" % n)


def one_run(driver, work, mode, template, package, tools, extra_env=None):
    root = work / "Zintrex Orvanta"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    shutil.copytree(template, root / "ZaDizariZoredezeDavadi", symlinks=True)
    shutil.copyfile(package, root / "package.zip")
    env = dict(os.environ, PATH="%s:%s" % (tools, os.environ.get("PATH", "")), **(extra_env or {}))
    # Each run starts with nothing of the preparation left to write.
    os.sync()
    out = subprocess.run([str(driver), str(root), mode, str(tools / "cmd.sh")], env=env, check=True,
                         capture_output=True, text=True).stdout
    shutil.rmtree(root, ignore_errors=True)
    return json.loads(out.strip().splitlines()[-1])


def prepare(tree_dir, make, install):
    work = Path(tree_dir) / "ov-update-bench"
    shutil.rmtree(work, ignore_errors=True)
    tools = work / "tools"
    tools.mkdir(parents=True)
    (tools / "cmd.sh").write_text(INTERPRETER)
    (tools / "cmd.sh").chmod(0o755)
    (tools / "tar").symlink_to(shutil.which("bsdtar"))
    package = work / "package.zip"
    make(package)
    template = work / "installed"
    template.mkdir()
    install(template)
    return work, tools, package, template


def median(rows, key):
    return statistics.median(row[key] for row in rows)


def update_figures(bench_dir, tree_dir, runs=5, plain_runs=True):
    driver = Path(bench_dir) / "bin" / "update_swap"
    work, tools, package, template = prepare(tree_dir, make_package, make_installed)
    try:
        package_bytes = package.stat().st_size
        safe = [one_run(driver, work, "safe", template, package, tools) for _ in range(runs)]
        plain = [one_run(driver, work, "plain", template, package, tools) for _ in range(runs if plain_runs else 0)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    figures = {key: median(safe, key)
               for key in ("check_ms", "verify_ms", "stage_ms", "swap_ms", "gap_ms", "finish_ms", "total_ms",
                           "unpack_ms", "tar_stage_ms")}
    if plain:
        figures["plain_ms"] = median(plain, "plain_ms")
        figures["plain_flushed_ms"] = median(plain, "plain_flushed_ms")
    figures["package_bytes"] = package_bytes
    return figures


def large_figures(bench_dir, tree_dir, runs=5):
    """The safe update of the large package over an empty client folder."""
    driver = Path(bench_dir) / "bin" / "update_swap"
    work, tools, package, template = prepare(tree_dir, make_large_package, lambda folder: None)
    try:
        package_bytes = package.stat().st_size
        safe = [one_run(driver, work, "safe", template, package, tools) for _ in range(runs)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    figures = {key: median(safe, key) for key in ("check_ms", "stage_ms", "unpack_ms", "tar_stage_ms")}
    figures["package_bytes"] = package_bytes
    return figures


def render_staging(small, large, runs, where):
    rows = []
    for name, figures in (("%d small files" % FILES, small),
                          ("%d files of %d MiB" % (LARGE_FILES, LARGE_FILE_BYTES >> 20), large)):
        rows.append("| %s | %.1f MB | %.0f ms | %.0f ms | %.2f |" % (
            name, figures["package_bytes"] / 1e6, figures["unpack_ms"], figures["tar_stage_ms"],
            figures["unpack_ms"] / figures["tar_stage_ms"]))
    return "\n".join([
        "", "### The service's unpacking against the former staging by tar", "",
        "Median of %d runs, trees in %s, in one run of `tests/bench/update_swap.cpp` each: the service's own "
        "unpacking of the judged entries into the new build's folder (zlib, each file created new; its two log "
        "lines included) against the former staging, `tar -xf` (bsdtar, through the shell stand-in of the "
        "interpreter) of the same package into a folder beside it. A ratio below 1 means the service is "
        "faster." % (runs, where), "",
        "| Package | Size | The service's unpacking | `tar -xf` | Service / tar |", "|---|---:|---:|---:|---:|",
    ] + rows) + "\n"


# Of the package's files, one in a hundred is a signed PE image (a DLL).
SIGNED_EVERY = 100


def signature_figures(bench_dir, tree_dir, runs=3):
    """The code signatures' cost: the package of FILES files of which
    FILES / SIGNED_EVERY are PE images signed by the installed client's
    signer, through the safe road; the staging and the signature check."""
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
    import code_signing
    driver = Path(bench_dir) / "bin" / "update_swap"
    signers = code_signing.Signers(str(Path(tree_dir) / "ov-signature-certificates"))

    def make(package):
        with zipfile.ZipFile(package, "w", zipfile.ZIP_DEFLATED) as archive:
            for n in range(FILES):
                folder = "lib%03d/" % (n // PER_FOLDER)
                if n % SIGNED_EVERY == 0:
                    image = code_signing.pe_image(b"module %d" % n, dll=True)
                    archive.writestr(folder + "module%05d.dll" % n, signers.sign(image, "publisher"))
                else:
                    archive.writestr(folder + "file%05d.dat" % n, "new content of file %d\n" % n * 4)

    def install(folder):
        make_installed(folder)
        (folder / "Zintrex Dodeda Capture.exe").write_bytes(signers.sign(code_signing.pe_image(b"client"), "publisher"))

    work, tools, package, template = prepare(tree_dir, make, install)
    env = {"OV_CODE_SIGNING_CA_FILE": signers.root}
    try:
        rows = [one_run(driver, work, "safe", template, package, tools, env) for _ in range(runs)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(signers.folder, ignore_errors=True)
    return {key: statistics.median(row[key] for row in rows) for key in ("stage_ms", "signatures_ms", "total_ms")}


def render_signatures(figures, runs, where):
    return "\n".join([
        "", "### Code signatures of a package of %d files, %d of them signed PE images" % (FILES, FILES // SIGNED_EVERY),
        "",
        "Median of %d runs, trees in %s; the service's own code (`tests/bench/update_swap.cpp`), the installed "
        "client signed by the same signer. On Linux each signature is read by `osslsigncode verify`, a child "
        "process a file; on Windows `WinVerifyTrust` and the chain run in the service." % (runs, where), "",
        "| Step | Time |", "|---|---:|",
        "| Staging (the service's unpacking into the new build's folder, the plan, the hard links) | %.0f ms |"
        % figures["stage_ms"],
        "| Code signatures (every file's header read; the installed client's and %d PE images' signatures "
        "verified) | %.0f ms |" % (FILES // SIGNED_EVERY, figures["signatures_ms"]),
        "| Safe update, all steps | %.0f ms |" % figures["total_ms"],
    ]) + "\n"


@contextlib.contextmanager
def ext4_image(folder):
    """A fresh ext4 file system of 1 GiB in an image file under folder,
    mounted through a loop device: a disk file system where flushes cost
    what they cost. Yields the mount point, or None with the reason when the
    machine does not allow it (root and a free loop device are needed)."""
    if os.geteuid() != 0:
        yield None, "not root"
        return
    work = Path(tempfile.mkdtemp(prefix="ov-ext4-", dir=folder))
    image, mount = work / "disk.img", work / "mnt"
    mount.mkdir()
    mounted = False
    try:
        with open(image, "wb") as f:
            f.truncate(1 << 30)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", str(image)], capture_output=True, text=True)
        if made.returncode == 0:
            made = subprocess.run(["mount", "-o", "loop", str(image), str(mount)], capture_output=True, text=True)
        if made.returncode != 0:
            yield None, (made.stderr.strip() or "mkfs.ext4 or mount failed")
            return
        mounted = True
        yield mount, None
    finally:
        if mounted:
            subprocess.run(["umount", str(mount)], check=False)
        shutil.rmtree(work, ignore_errors=True)


def render(figures, runs, where, title="Installing a package of %d small files" % FILES):
    ratio = figures["total_ms"] / figures["plain_ms"]
    return "\n".join([
        "", "### " + title, "",
        "Median of %d runs, trees in %s; the check, the staging and the swap of the service's own code "
        "(`tests/bench/update_swap.cpp`) against `tar -xf` over the client folder." % (runs, where), "",
        "| Step | Time |", "|---|---:|",
        "| Check (the zip's end records, central directory and local headers read, every entry judged) "
        "| %.0f ms |" % figures["check_ms"],
        "| Check of the unpacked tree (walked and held against the listing) | %.0f ms |" % figures["verify_ms"],
        "| Check, both parts (before: `tar -tvf` and the judgement of every entry, %d ms) | %.0f ms |"
        % (CHECK_BEFORE_MS, figures["check_ms"] + figures["verify_ms"]),
        "| The new build (the service's unpacking into its folder beside the client folder, the plan, a hard "
        "link of every installed file the package leaves alone) | %.0f ms |" % figures["stage_ms"],
        "| of which the service's unpacking (beside it, in the same run: the former `tar -xf` into a "
        "folder aside, %.0f ms) | %.0f ms |" % (figures["tar_stage_ms"], figures["unpack_ms"]),
        "| Swap (the new build flushed; once the client has gone, the package's files looked at again, what it "
        "made linked, the record, two renames of whole folders, a flush, the record again) | %.0f ms |"
        % figures["swap_ms"],
        "| Recording gap (the old client's end to the new client's start) | %.0f ms |" % figures["gap_ms"],
        "| Recording the version, removing the old build | %.0f ms |" % figures["finish_ms"],
        "| **Safe update, all steps** | **%.0f ms** |" % figures["total_ms"],
        "| Plain `tar -xf` over the client folder | %.0f ms |" % figures["plain_ms"],
        "| Plain `tar -xf`, then its files flushed to the disk | %.0f ms |" % figures["plain_flushed_ms"],
        "| Safe update / plain unpack | %.2f |" % ratio,
        "| Safe update / plain unpack flushed | %.2f |" % (figures["total_ms"] / figures["plain_flushed_ms"]),
    ]) + "\n"


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--signatures":
        runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
        print(render_signatures(signature_figures(sys.argv[2], sys.argv[3], runs), runs, "`%s`" % sys.argv[3]))
        sys.exit(0)
    args = [arg for arg in sys.argv[1:] if arg != "--staging"]
    runs = int(args[2]) if len(args) > 2 else 5
    if "--staging" in sys.argv:
        small = update_figures(args[0], args[1], runs, plain_runs=False)
        print(render_staging(small, large_figures(args[0], args[1], runs), runs, "`%s`" % args[1]))
    else:
        print(render(update_figures(args[0], args[1], runs), runs, "`%s`" % args[1]))
