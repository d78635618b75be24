#!/usr/bin/env python3
"""Runs the benchmarks and prints their figures as Markdown (scripts/bench).

  report.py --bench-dir DIR --windows-dir DIR [--tree-dir DIR] [--docs FILE] [--runs N]

--bench-dir: the bench preset's build (ov_bench, service_idle_cycles,
OvCleaner in bin/); --windows-dir: the windows preset's build (bin/*.exe).
--tree-dir: where the cleanup comparison builds its folder trees (default
/dev/shm, a memory file system, so that the tools' own work is measured
rather than the disk's; else the bench build).
--docs FILE replaces the part of FILE between the two marker lines with the
figures. --runs: whole-command runs per tool in the cleanup comparison.
"""
import argparse
import json
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import changed_bench
import download_bench
import update_bench

BEGIN = "<!-- figures: written by scripts/bench --docs -->"
END = "<!-- end of figures -->"

PROFILES = 200
FILES_PER_PROFILE = 500
CLIENT_FILES = 50
DATA = "AppData/Roaming/Orvanta/Pendrel"
SYSTEM_DATA = "Windows/SysWOW64/config/systemprofile/" + DATA
CLIENT = "Zintrex Orvanta/ZaDizariZoredezeDavadi"
CYCLES = 100


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    memory = "unknown"
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemTotal:"):
                memory = f"{int(line.split()[1]) / 1024 / 1024:.1f} GiB"
                break
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return [
        ("Processors (nproc)", str(len(os.sched_getaffinity(0)))),
        ("CPU model", model),
        ("Memory", memory),
        ("Kernel", f"{platform.system()} {platform.release()}"),
        ("Compiler", compiler),
    ]


# --- JSON reader against cJSON ------------------------------------------------

def json_figures(bench_dir):
    done = subprocess.run(
        [str(bench_dir / "bin/ov_bench"), "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        capture_output=True, text=True, check=True)
    results = json.loads(done.stdout)
    median = {}
    for entry in results["benchmarks"]:
        if entry.get("error_occurred"):
            sys.exit(f"benchmark failed: {entry['name']}: {entry.get('error_message')}")
        if entry.get("aggregate_name") == "median":
            reader, case = entry["run_name"].split("/", 1)
            median[(reader, case)] = (entry["cpu_time"], int(entry.get("chars", 0)))
    rows = []
    for case, label in (("version_file", "version file"), ("upgrade_reply", "typical upgrade reply"),
                        ("reply_2000_chars", "2000-character reply")):
        ours, chars = median[("BM_Reader", case)]
        theirs, _ = median[("BM_CJson", case)]
        rows.append((label, chars, ours, theirs, ours / theirs))
    # Hostile bodies at the bound, the typical reply beside them; times in ns
    # whatever unit the benchmark printed.
    units = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for entry in results["benchmarks"]:
        if entry.get("aggregate_name") == "median" and entry["run_name"].startswith("BM_Hostile/"):
            case = entry["run_name"].split("/", 1)[1]
            median[("BM_Hostile", case)] = (entry["cpu_time"] * units[entry.get("time_unit", "ns")],
                                            int(entry.get("chars", 0)))
    hostile = []
    for case, label in (("upgrade_reply", "typical upgrade reply"),
                        ("nested_heads_63", "63 nested `{\"k\":` heads over unclosed text"),
                        ("nested_heads_300", "300 nested `{\"k\":` heads over unclosed text"),
                        ("bad_escape_key", "one long key ending in a bad escape (`\\/`)"),
                        ("escaped_quote_run", "63 heads over a run of escaped quotes (`\\\"`)")):
        time_ns, chars = median[("BM_Hostile", case)]
        hostile.append((label, chars, time_ns))
    return rows, hostile


# --- cleanup tool against rm -rf ----------------------------------------------

def write_files(folder, count, prefix):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (folder / f"{prefix}{i:04d}.dat").write_bytes(b"recording settings and cache entry\n" * 3)


def make_template(root):
    """The product's data folders in the system profile and in every user
    profile, the client folder, and the tool installed beside it."""
    write_files(root / SYSTEM_DATA, FILES_PER_PROFILE, "s")
    (root / "Users/Public/Documents").mkdir(parents=True)
    for p in range(PROFILES):
        write_files(root / f"Users/user{p:03d}" / DATA, FILES_PER_PROFILE, "f")
        (root / f"Users/user{p:03d}/Documents").mkdir(parents=True)
    write_files(root / CLIENT, CLIENT_FILES, "c")
    (root / "Zintrex Orvanta/OvCleaner").mkdir(parents=True)


def data_left(root):
    folders = [root / SYSTEM_DATA, root / CLIENT] + [root / f"Users/user{p:03d}" / DATA for p in range(PROFILES)]
    return [f for f in folders if f.exists()]


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def cleanup_figures(bench_dir, tree_dir, runs):
    work = Path(tempfile.mkdtemp(prefix="ov-cleaner-bench-", dir=tree_dir))
    try:
        template = work / "template"
        make_template(template)
        shutil.copy2(bench_dir / "bin/OvCleaner", template / "Zintrex Orvanta/OvCleaner/OvCleaner")
        tree = work / "tree"
        env = dict(os.environ,
                   WINDIR=str(tree / "Windows"),
                   PUBLIC=str(tree / "Users/Public"),
                   APPDATA=str(tree / "Users/user000/AppData/Roaming"))
        commands = {
            "OvCleaner": ([str(tree / "Zintrex Orvanta/OvCleaner/OvCleaner")], False),
            # The same folders, found by the shell's pattern as the tool
            # finds them by listing the profiles.
            "rm -rf": (f'rm -rf "{tree}/{SYSTEM_DATA}" "{tree}"/Users/*/{DATA} "{tree}/{CLIENT}"', True),
        }
        times = {name: [] for name in commands}
        cpu = {name: [] for name in commands}
        for _ in range(runs):
            for name, (command, shell) in commands.items():
                subprocess.run(["cp", "-a", str(template), str(tree)], check=True)
                subprocess.run(["sync"], check=True)
                cpu_start = cpu_of_children()
                start = time.perf_counter()
                done = subprocess.run(command, shell=shell, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                elapsed = time.perf_counter() - start
                cpu[name].append(cpu_of_children() - cpu_start)
                if done.returncode != 0 or data_left(tree):
                    sys.exit(f"{name} left data behind or failed: {done.stderr.decode(errors='replace')}")
                times[name].append(elapsed)
                shutil.rmtree(tree)
        fs_type = subprocess.run(["stat", "-f", "-c", "%T", str(work)], capture_output=True, text=True).stdout.strip()
        return ({name: (statistics.median(times[name]), statistics.median(cpu[name])) for name in commands},
                fs_type)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# --- one idle cycle of the service --------------------------------------------

def cycle_figures(bench_dir):
    done = subprocess.run([str(bench_dir / "bin/service_idle_cycles"), str(CYCLES)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"service_idle_cycles failed:\n{done.stdout}{done.stderr}")
    return {key: float(value) for key, value in (pair.split("=", 1) for pair in done.stdout.split())}


# --- sizes of the Windows executables -----------------------------------------

def size_figures(windows_dir):
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in ("OvDodedaDadoroduUpdater.exe", "OvCleaner.exe"):
            built = windows_dir / "bin" / name
            copy = Path(scratch) / name
            shutil.copy2(built, copy)
            subprocess.run(["x86_64-w64-mingw32-strip", str(copy)], check=True)
            rows.append((name, built.stat().st_size, copy.stat().st_size))
    return rows


def kib(size):
    return f"{size / 1024:,.0f} KiB"


def render(info, json_rows, cleanup, cycle, sizes, runs):
    medians, fs_type = cleanup
    out = [f"Measured {time.strftime('%Y-%m-%d')} with `scripts/bench`.", "", "| Machine | |", "|---|---|"]
    out += [f"| {key} | {value} |" for key, value in info]
    out += ["", "### JSON reader against cJSON",
            "",
            "Parse, the look-ups the service makes (version file: `version`, `identifier`; replies: `version`, "
            "`url`, `filename`) with each text copied into its record's field, then release. CPU time per call, "
            "median of 5 repetitions; a ratio below 1 means the reader is faster.",
            "",
            "| Input | Characters | JSON reader (ns) | cJSON (ns) | Reader / cJSON |",
            "|---|---:|---:|---:|---:|"]
    json_rows, hostile_rows = json_rows
    out += [f"| {label} | {chars} | {ours:,.0f} | {theirs:,.0f} | {ratio:.2f} |"
            for label, chars, ours, theirs, ratio in json_rows]
    out += ["", "### JSON reader on hostile replies at the bound",
            "",
            "The service hands the reader at most 4096 characters of a reply's body. Bodies of exactly that length "
            "shaped to make the reader walk longest, the typical reply beside them: parse, look-ups and release, "
            "CPU time per call, median of 5 repetitions.",
            "",
            "| Body | Characters | JSON reader (ms) |", "|---|---:|---:|"]
    out += [f"| {label} | {chars} | {time_ns / 1e6:,.3f} |" for label, chars, time_ns in hostile_rows]
    cleaner, rm = medians["OvCleaner"], medians["rm -rf"]
    out += ["", "### Cleanup tool against `rm -rf`",
            "",
            f"{PROFILES} profiles with a data folder of {FILES_PER_PROFILE} small files each, the system "
            f"profile's data folder ({FILES_PER_PROFILE} files) and the client folder ({CLIENT_FILES} files); "
            f"whole commands, median of {runs} runs, each on a fresh copy of the tree (file system: {fs_type}). "
            "`rm -rf` gets the same folders from the shell's pattern. CPU time is user plus system time of the "
            "command's processes.",
            "",
            "| Command | Wall time (ms) | CPU time (ms) |", "|---|---:|---:|",
            f"| OvCleaner (Linux build, Release) | {cleaner[0] * 1000:,.0f} | {cleaner[1] * 1000:,.0f} |",
            f"| rm -rf | {rm[0] * 1000:,.0f} | {rm[1] * 1000:,.0f} |",
            f"| OvCleaner / rm -rf | {cleaner[0] / rm[0]:.2f} | {cleaner[1] / rm[1]:.2f} |"]
    out += ["", "### One idle cycle of the service",
            "",
            f"The client is installed and running (the fake interpreter answers the process check with a line), "
            f"no update is due; {int(cycle['cycles'])} cycles in one process, without the 3000 ms pause.",
            "",
            "| Figure | Value |", "|---|---:|",
            f"| Service's own CPU time per cycle (RUSAGE_SELF) | {cycle['self_cpu_us_per_cycle']:,.0f} µs |",
            f"| Interpreter's CPU time per cycle (RUSAGE_CHILDREN, Python stand-in) | "
            f"{cycle['children_cpu_us_per_cycle'] / 1000:,.1f} ms |",
            f"| Resident memory before the first cycle | {cycle['rss_kb_before']:,.0f} KiB |",
            f"| Resident memory after {int(cycle['cycles'])} cycles | {cycle['rss_kb_after']:,.0f} KiB |",
            f"| Peak resident memory | {cycle['peak_rss_kb']:,.0f} KiB |"]
    out += ["", "### Windows executables (windows preset: Release, static)",
            "",
            "| Executable | As built | Stripped |", "|---|---:|---:|"]
    out += [f"| {name} | {kib(built)} | {kib(stripped)} |" for name, built, stripped in sizes]
    return "\n".join(out) + "\n"


def write_docs(path, figures):
    text = path.read_text()
    head, rest = text.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    path.write_text(f"{head}{BEGIN}\n{figures}{END}{tail}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-dir", type=Path, required=True)
    parser.add_argument("--windows-dir", type=Path, required=True)
    parser.add_argument("--tree-dir", type=Path)
    parser.add_argument("--docs", type=Path)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    bench_dir = args.bench_dir.resolve()

    print("JSON reader against cJSON ...", file=sys.stderr)
    json_rows = json_figures(bench_dir)
    print("Cleanup tool against rm -rf ...", file=sys.stderr)
    tree_dir = args.tree_dir
    if tree_dir is None:
        shm = Path("/dev/shm")
        tree_dir = shm if shm.is_dir() and os.access(shm, os.W_OK) else bench_dir
    cleanup = cleanup_figures(bench_dir, tree_dir, args.runs)
    print("Idle cycles of the service ...", file=sys.stderr)
    cycle = cycle_figures(bench_dir)
    sizes = size_figures(args.windows_dir.resolve())
    figures = render(machine(), json_rows, cleanup, cycle, sizes, args.runs)
    print("Safe update against a plain unpack ...", file=sys.stderr)
    small = update_bench.update_figures(bench_dir, tree_dir, args.runs)
    figures += update_bench.render(small, args.runs, "`%s`" % tree_dir)
    print("The service's unpacking against tar ...", file=sys.stderr)
    figures += update_bench.render_staging(small, update_bench.large_figures(bench_dir, tree_dir, args.runs),
                                           args.runs, "`%s`" % tree_dir)
    print("Code signatures of the package ...", file=sys.stderr)
    figures += update_bench.render_signatures(update_bench.signature_figures(bench_dir, tree_dir), 3,
                                              "`%s`" % tree_dir)
    print("A resumed download of a 245 MB package ...", file=sys.stderr)
    figures += download_bench.render(download_bench.figures(bench_dir, tree_dir))
    print("Only what changed, fetched by range ...", file=sys.stderr)
    figures += changed_bench.render(changed_bench.figures(bench_dir, tree_dir))
    print("The same on an ext4 image, flushes included ...", file=sys.stderr)
    with update_bench.ext4_image(bench_dir) as (mount, reason):
        title = "Installing a package of %d small files on a disk file system" % update_bench.FILES
        if mount is None:
            figures += "\n### %s\n\nNot measured: %s.\n" % (title, reason)
        else:
            figures += update_bench.render(update_bench.update_figures(bench_dir, mount, args.runs), args.runs,
                                           "a fresh ext4 file system (a 1 GiB image mounted through a loop device)",
                                           title)
    print(figures)
    if args.docs:
        write_docs(args.docs, figures)
        print(f"Figures written to {args.docs}", file=sys.stderr)


if __name__ == "__main__":
    main()
