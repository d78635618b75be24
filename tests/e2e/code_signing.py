"""Code-signing material made for a test: an openssl root, leaf certificates
for the publisher and others, small PE images, and Authenticode signatures
made on them with osslsigncode. Nothing goes into the system's trust store:
the service's Linux build trusts the root through OV_CODE_SIGNING_CA_FILE,
the Windows build under Wine through the prefix's machine root store.
"""
import http.server
import os
import struct
import subprocess
import threading

PUBLISHER = "/C=US/O=Zintrex/CN=Zintrex Dodeda"
OTHER = "/C=US/O=Another Vendor/CN=Another Vendor"
ROOT = "/CN=Orvanta test code signing root"

CODE_SIGNING_EXT = ("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\n")


def _openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


class Signers:
    """The root and the leaves of one test run, in `folder`:
    publisher, renewed (same subject and issuer, another key), other (another
    subject), server (the publisher's, for TLS servers only), selfsigned (the
    publisher's subject, no issuer but itself), expired (the publisher's,
    from 2020 to 2021), intermediate (the publisher's subject, issued by an
    intermediate CA under the root, which its signatures carry) and
    otherroot (the publisher's subject under a second root of the same
    name, trusted as well). Each leaf is a (cert, key) pair of PEM paths.
    `bundle` holds both roots: the machine's trusted roots."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        path = lambda name: os.path.join(folder, name)
        self.root = path("root.pem")
        # RSA: what every Windows and Wine verifies.
        rsa = ["-newkey", "rsa:2048", "-nodes"]
        _openssl("req", "-x509", *rsa, "-keyout", path("root.key"), "-out", self.root, "-days", "30",
                 "-subj", ROOT, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(path("leaf.ext"), "w", encoding="ascii") as f:
            f.write(CODE_SIGNING_EXT)
        self.leaves = {}
        for serial, (name, subject) in enumerate((("publisher", PUBLISHER), ("renewed", PUBLISHER),
                                                  ("other", OTHER)), start=10):
            _openssl("req", *rsa, "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject)
            _openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", self.root, "-CAkey", path("root.key"),
                     "-set_serial", str(serial), "-days", "30", "-sha256", "-extfile", path("leaf.ext"),
                     "-out", path(name + ".pem"))
            self.leaves[name] = (path(name + ".pem"), path(name + ".key"))
        # The publisher's subject on a certificate for TLS servers, not code.
        with open(path("server.ext"), "w", encoding="ascii") as f:
            f.write(CODE_SIGNING_EXT.replace("codeSigning", "serverAuth"))
        _openssl("x509", "-req", "-in", path("publisher.csr"), "-CA", self.root, "-CAkey", path("root.key"),
                 "-set_serial", "13", "-days", "30", "-sha256", "-extfile", path("server.ext"),
                 "-out", path("server.pem"))
        self.leaves["server"] = (path("server.pem"), path("publisher.key"))
        _openssl("req", "-x509", *rsa, "-keyout", path("selfsigned.key"), "-out", path("selfsigned.pem"),
                 "-days", "30", "-subj", PUBLISHER, "-addext", "extendedKeyUsage=codeSigning")
        self.leaves["selfsigned"] = (path("selfsigned.pem"), path("selfsigned.key"))
        # A certificate whose time is over: `openssl ca` sets both dates.
        ca = path("ca")
        os.makedirs(ca, exist_ok=True)
        open(os.path.join(ca, "index.txt"), "w").close()
        with open(os.path.join(ca, "serial"), "w") as f:
            f.write("20\n")
        with open(path("ca.cnf"), "w", encoding="ascii") as f:
            f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = ca/index.txt\nnew_certs_dir = ca\n"
                    "serial = ca/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                    "email_in_dn = no\n[any]\ncommonName = supplied\n[ext]\n" + CODE_SIGNING_EXT)
        _openssl("req", *rsa, "-keyout", path("expired.key"), "-out", path("expired.csr"), "-subj", PUBLISHER)
        _openssl("ca", "-batch", "-config", "ca.cnf", "-cert", self.root, "-keyfile", path("root.key"),
                 "-in", path("expired.csr"), "-out", path("expired.pem"), "-startdate", "20200101000000Z",
                 "-enddate", "20210101000000Z", "-extensions", "ext", "-preserveDN", "-notext", cwd=folder)
        self.leaves["expired"] = (path("expired.pem"), path("expired.key"))

        # An intermediate CA under the root, and the publisher's leaf from it.
        with open(path("ca.ext"), "w", encoding="ascii") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
        _openssl("req", *rsa, "-keyout", path("intermediate-ca.key"), "-out", path("intermediate-ca.csr"),
                 "-subj", "/CN=Orvanta test code signing intermediate")
        _openssl("x509", "-req", "-in", path("intermediate-ca.csr"), "-CA", self.root, "-CAkey", path("root.key"),
                 "-set_serial", "30", "-days", "30", "-sha256", "-extfile", path("ca.ext"),
                 "-out", path("intermediate-ca.pem"))
        _openssl("req", *rsa, "-keyout", path("intermediate.key"), "-out", path("intermediate.csr"), "-subj", PUBLISHER)
        _openssl("x509", "-req", "-in", path("intermediate.csr"), "-CA", path("intermediate-ca.pem"),
                 "-CAkey", path("intermediate-ca.key"), "-set_serial", "31", "-days", "30", "-sha256",
                 "-extfile", path("leaf.ext"), "-out", path("intermediate.pem"))
        self.leaves["intermediate"] = (path("intermediate.pem"), path("intermediate.key"))
        self.chains = {"intermediate": path("intermediate-ca.pem")}
        # A second trusted root of the same name, and the publisher's subject
        # under it.
        self.other_root = path("other-root.pem")
        _openssl("req", "-x509", *rsa, "-keyout", path("other-root.key"), "-out", self.other_root, "-days", "30",
                 "-subj", ROOT, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", *rsa, "-keyout", path("otherroot.key"), "-out", path("otherroot.csr"), "-subj", PUBLISHER)
        _openssl("x509", "-req", "-in", path("otherroot.csr"), "-CA", self.other_root, "-CAkey", path("other-root.key"),
                 "-set_serial", "40", "-days", "30", "-sha256", "-extfile", path("leaf.ext"),
                 "-out", path("otherroot.pem"))
        self.leaves["otherroot"] = (path("otherroot.pem"), path("otherroot.key"))
        self.bundle = path("roots.pem")
        with open(self.bundle, "w", encoding="ascii") as out:
            for root in (self.root, self.other_root):
                with open(root, encoding="ascii") as f:
                    out.write(f.read())
        self._count = 0

    def sign(self, data, leaf):
        """The PE image `data` with an Authenticode signature of `leaf`."""
        cert, key = self.leaves[leaf]
        self._count += 1
        unsigned = os.path.join(self.folder, "unsigned-%d.bin" % self._count)
        signed = os.path.join(self.folder, "signed-%d.bin" % self._count)
        with open(unsigned, "wb") as f:
            f.write(data)
        chain = ["-ac", self.chains[leaf]] if leaf in self.chains else []
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, *chain, "-h", "sha256",
                        "-in", unsigned, "-out", signed], check=True, capture_output=True)
        with open(signed, "rb") as f:
            result = f.read()
        os.remove(unsigned)
        os.remove(signed)
        return result


def pe_image(payload=b"", dll=False):
    """A small, well-formed PE32+ image (x86-64) whose one section holds
    `payload`: enough for a signature, not meant to run."""
    payload = b"\xc3" + payload  # ret
    raw = (len(payload) + 0x1FF) // 0x200 * 0x200
    dos = bytearray(0x80)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x80)
    coff = struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 0xF0, 0x2022 if dll else 0x0022)
    optional = struct.pack("<HBBIIIII", 0x20B, 14, 0, raw, 0, 0, 0x1000, 0x1000)
    optional += struct.pack("<QIIHHHHHHIIIIHHQQQQII", 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0,
                            0x1000 + (raw + 0xFFF) // 0x1000 * 0x1000, 0x200, 0, 3, 0x8160,
                            0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += bytes(16 * 8)
    section = struct.pack("<8sIIIIIIHHI", b".text", raw, 0x1000, raw, 0x200, 0, 0, 0, 0, 0x60000020)
    headers = bytes(dos) + b"PE\0\0" + coff + optional + section
    headers += bytes(0x200 - len(headers))
    return headers + payload + bytes(raw - len(payload))


class TimestampAuthority:
    """An RFC 3161 timestamp server on loopback for the signatures of a
    test: `openssl ts` answers each query with a certificate of the signers'
    root for time stamping alone. `url` is its address, `answered` the
    number of queries it answered."""

    def __init__(self, signers):
        folder = signers.folder
        self._files = {name: os.path.join(folder, "tsa" + name) for name in (".key", ".pem", ".cnf", ".serial")}
        files = self._files
        with open(os.path.join(folder, "tsa.ext"), "w", encoding="ascii") as f:
            f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=critical,timeStamping\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", files[".key"], "-out", files[".pem"] + ".csr",
                 "-subj", "/CN=Orvanta test timestamp authority")
        _openssl("x509", "-req", "-in", files[".pem"] + ".csr", "-CA", signers.root, "-CAkey",
                 os.path.join(folder, "root.key"), "-set_serial", "30", "-days", "30", "-sha256",
                 "-extfile", os.path.join(folder, "tsa.ext"), "-out", files[".pem"])
        with open(files[".serial"], "w", encoding="ascii") as f:
            f.write("01\n")
        with open(files[".cnf"], "w", encoding="ascii") as f:
            f.write("[tsa]\ndefault_tsa = test\n[test]\nserial = %s\nsigner_cert = %s\nsigner_key = %s\n"
                    "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.4146.2.3\ndigests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\ness_cert_id_alg = sha256\n" % (files[".serial"], files[".pem"], files[".key"]))
        self.answered = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = authority._reply(query)
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        self._lock = threading.Lock()

    def _reply(self, query):
        with self._lock:
            base = self._files[".cnf"][:-len(".cnf")]
            with open(base + ".query", "wb") as f:
                f.write(query)
            result = subprocess.run(["openssl", "ts", "-reply", "-config", self._files[".cnf"], "-queryfile",
                                     base + ".query", "-out", base + ".reply"], capture_output=True)
            if result.returncode != 0:
                return b""
            self.answered += 1
            with open(base + ".reply", "rb") as f:
                return f.read()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
