"""Only what changed, fetched by range, beside the whole package: the
service's road from the download to the staged build (changed_fetch.cpp),
against nginx over a throttled loopback link, which counts the bytes it
sends (headers included). Two packages: 245 MB in 64 files with one changed,
and 20,000 files with 1 % of them changed. Used by report.py; runnable alone:
    changed_bench.py <bench build folder> <folder for the files>
"""
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import ovsandbox  # noqa: E402
from nginx_peer_test import Nginx  # noqa: E402

from download_bench import INTERPRETER

# The link: 25 MiB/s for each connection (nginx's limit_rate), an office's fast line.
RATE = "25m"
RATE_TEXT = "25 MiB/s"


def builds(count, size, changed, seed):
    """Two builds (name -> bytes) of `count` files, `changed` of them other in the second."""
    rng = random.Random(seed)
    first = {"files/part-%05d.bin" % i: rng.randbytes(size) for i in range(count)}
    second = dict(first)
    for name in rng.sample(sorted(first), changed):
        second[name] = rng.randbytes(size)
    return first, second


def zip_bytes(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, content in files.items():
            archive.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), content)
    return buffer.getvalue()


def figures(bench_dir, tree_dir):
    rows = []
    cases = (("245 MB, 64 files, 1 changed", 64, 245 * 1000 * 1000 // 64, 1),
             ("20,000 files, 1 % changed", 20000, 5000, 200))
    with tempfile.TemporaryDirectory(dir=tree_dir) as work:
        work = Path(work)
        tls = ovsandbox.make_tls(str(work / "tls"))
        interpreter = work / "sh_cmd"
        interpreter.write_text(INTERPRETER)
        interpreter.chmod(0o755)
        nginx = Nginx(tls, rate=RATE)
        env = dict(os.environ, CURL_CA_BUNDLE=tls["ca.pem"])
        for key in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(key, None)
        try:
            for label, count, size, changed in cases:
                first, second = builds(count, size, changed, seed=count)
                package = zip_bytes(second)
                nginx.put("client.zip", package)
                root = work / "root"
                client = root / "ZaDizariZoredezeDavadi"
                for name, content in first.items():
                    (client / name).parent.mkdir(parents=True, exist_ok=True)
                    (client / name).write_bytes(content)
                del first, second
                row = {"label": label, "package": len(package)}
                for mode in ("whole", "partial"):
                    shutil.rmtree(client / "tmp", ignore_errors=True)
                    nginx.forget_requests()
                    out = subprocess.run([str(Path(bench_dir) / "bin" / "changed_fetch"), str(root),
                                          nginx.url("client.zip"), str(interpreter), mode],
                                         env=env, capture_output=True, text=True, check=True)
                    result = json.loads(out.stdout)
                    assert result["staged"] and result["road"] == mode, (result, out.stderr)
                    row[mode] = (result["ms"], nginx.sent("client.zip"), len(nginx.requests("client.zip")))
                rows.append(row)
                shutil.rmtree(root)
        finally:
            nginx.stop()
    return rows


def render(rows):
    out = ["", "### Only what changed, fetched by range", "",
           "From the download's start to the staged build, over loopback HTTPS from nginx throttled to %s "
           "a connection; bytes as nginx counts them (headers included)." % RATE_TEXT, "",
           "| Package | Size | Whole: time, bytes | By range: time, bytes, requests | Bytes fetched |",
           "|---|---:|---:|---:|---:|"]
    for row in rows:
        whole, partial = row["whole"], row["partial"]
        out.append("| %s | %s | %.1f s, %s | %.1f s, %s, %d | %.2f %% |" % (
            row["label"], f"{row['package']:,}", whole[0] / 1000, f"{whole[1]:,}", partial[0] / 1000,
            f"{partial[1]:,}", partial[2], 100.0 * partial[1] / row["package"]))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    print(render(figures(sys.argv[1], sys.argv[2])))
