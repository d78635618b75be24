"""The bytes a resumed download fetches again: a package of 245 MB served
over loopback HTTPS by the sandbox's package server (ranges, ETag,
If-Range), its first transfer cut at a half and at nine tenths of the way;
the service's own download (tests/bench/download_resume.cpp) then resumes
it. The server counts the body bytes of every request. Used by report.py;
runnable alone:
    download_bench.py <bench build folder> <folder for the files>
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
import ovsandbox  # noqa: E402

PACKAGE_BYTES = 245 * 1000 * 1000
CUTS = (0.5, 0.9)
INTERPRETER = """#!/bin/sh
exec /bin/sh -c "$2"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def figures(bench_dir, tree_dir):
    rows = []
    with tempfile.TemporaryDirectory(dir=tree_dir) as work:
        work = Path(work)
        tls = ovsandbox.make_tls(str(work / "tls"))
        interpreter = work / "sh_cmd"
        interpreter.write_text(INTERPRETER)
        interpreter.chmod(0o755)
        body = os.urandom(PACKAGE_BYTES)
        server = ovsandbox.UpgradeService(free_port(), tls).start()
        try:
            for fraction in CUTS:
                package = ovsandbox.RangedPackage(body)
                cut = int(len(body) * fraction)
                package.cuts = [cut]
                server.packages["big.zip"] = package
                root = work / ("root-%d" % int(fraction * 100))
                env = dict(os.environ, CURL_CA_BUNDLE=tls["ca.pem"])
                for key in ("http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
                    env.pop(key, None)
                out = subprocess.run([str(Path(bench_dir) / "bin" / "download_resume"), str(root),
                                      server.package_url("big.zip"), str(interpreter)],
                                     env=env, capture_output=True, text=True, check=True)
                result = json.loads(out.stdout)
                requests = package.served_requests()
                assert len(requests) == 2 and requests[1][2] == 206, requests
                assert result["size"] == len(body), result
                rest = len(body) - cut
                rows.append({"fraction": fraction, "cut": cut, "kept": result["kept"], "again": requests[1][3],
                             "rest": rest, "ratio": requests[1][3] / rest, "second_ms": result["second_ms"],
                             "first": requests[0][3]})
                with open(root / "ZaDizariZoredezeDavadi" / "tmp" / "OvDodedaDadorodu.zip", "rb") as f:
                    assert f.read() == body, "the resumed package is not the served one"
        finally:
            server.stop()
    return rows


def render(rows):
    lines = ["", "### Resuming a download of a 245 MB package", "",
             "The service's own download (`tests/bench/download_resume.cpp`: curl, the part written and recorded "
             "by the service) against the sandbox's package server on loopback HTTPS, which drops the first "
             "transfer's connection at the byte given and counts the body bytes of each request. The second try "
             "asks for the rest with `Range` and `If-Range`.", "",
             "| Cut at | Bytes before the cut | Kept by the service | Fetched again | The rest | Fetched again / the rest | Resumed try |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for row in rows:
        lines.append("| %d %% | %d | %d | %d | %d | %.3f | %.1f s |" % (
            row["fraction"] * 100, row["first"], row["kept"], row["again"], row["rest"], row["ratio"],
            row["second_ms"] / 1000))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(render(figures(sys.argv[1], sys.argv[2])))
