#!/usr/bin/env python3
"""The server program's TLS at each security level, against openssl s_client.

    tls_matrix_test.py SOURCE_DIR BUILD_DIR

Lays out the demo application folder (scripts/demo.sh, without starting it)
on free loopback ports, makes the certificates that a client must not get in
with (another CA's, an expired one, a self-signed one), and starts the
program once for each level of [Server] SecurityLevel with one cipher entry
per level. Each row of the table is one s_client connection that sends a
request frame: it connects when an answer frame comes back, and is refused
when the handshake fails or the connection ends without an answer. Then a
flood of handshakes, started and dropped or left silent, after which (and
while the silent ones still hang) a good client is answered.

TARN_TLS_FLOOD sets the number of connections of the flood (300).
"""
import concurrent.futures
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no cache folder in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tarn_server import Server, lay_out, run  # noqa: E402

TOP, BUILD = sys.argv[1], sys.argv[2]
FLOOD = int(os.environ.get("TARN_TLS_FLOOD", "300"))
# One cipher entry per level (TLS 1.2 suites; 1.3 is not affected by them).
# Level 4 and above use the last.
CIPHERS = ["AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"]

failures = []


def string_item(b):
    return b"\x16" + struct.pack("<I", len(b)) + b


def frame(kind, body):
    return b"TARNVAL21001" + bytes(8) + bytes([kind]) + bytes(3) + struct.pack("<I", len(body)) + bytes(4) + body


# Next value of a generator no one started: a cheap request with a known answer.
PROBE = frame(4, string_item(b"D:\\") + string_item(b"tls") + string_item(b"tls_probe"))
ANSWER = frame(1, b"\x01\x01")


def make_certs(tls, work):
    """Client certificates that a level-3 server must refuse, beside the demo's good one."""
    d = os.path.join(work, "certs")
    os.makedirs(d)
    p = lambda name: os.path.join(d, name)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-subj", "/CN=Some other CA", "-keyout", p("other-ca-key.pem"), "-out", p("other-ca-cert.pem"))

    def signed(name, ca_cert, ca_key, days):
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=" + name,
            "-keyout", p(name + "-key.pem"), "-out", p(name + ".csr"))
        # A negative count of days gives a certificate that ended before it began.
        run("openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", ca_cert, "-CAkey", ca_key,
            "-CAcreateserial", "-CAserial", p(name + ".srl"), "-days", str(days), "-sha256",
            "-out", p(name + "-cert.pem"))

    signed("other", p("other-ca-cert.pem"), p("other-ca-key.pem"), 30)
    signed("expired", os.path.join(tls, "ca-cert.pem"), os.path.join(tls, "ca-key.pem"), -1)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
        "-subj", "/CN=tarnvale-demo-client", "-keyout", p("self-key.pem"), "-out", p("self-cert.pem"))
    certs = {"good": (os.path.join(tls, "client-cert.pem"), os.path.join(tls, "client-key.pem"))}
    for name in ("other", "expired", "self"):
        certs[name] = (p(name + "-cert.pem"), p(name + "-key.pem"))
    certs["other-ca"] = p("other-ca-cert.pem")
    return certs


def s_client(port, args, wait=15):
    """True when the request got its answer over an s_client connection."""
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-quiet", "-no_ign_eof"] + args
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The frame goes in at once; stdin stays open until the answer is read
        # or the connection ends, so s_client does not close early.
        proc.stdin.write(PROBE)
        proc.stdin.flush()
        got = b""
        deadline = time.monotonic() + wait
        os.set_blocking(proc.stdout.fileno(), False)
        while len(got) < len(ANSWER) and time.monotonic() < deadline:
            try:
                chunk = os.read(proc.stdout.fileno(), 4096)
            except BlockingIOError:
                if proc.poll() is not None:
                    break
                time.sleep(0.01)
                continue
            if not chunk:
                break
            got += chunk
        return got[: len(ANSWER)] == ANSWER
    finally:
        proc.kill()
        proc.wait()
        for f in (proc.stdin, proc.stdout, proc.stderr):
            f.close()


def plain_request(port, wait=15):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
            s.sendall(PROBE)
            got = b""
            while len(got) < len(ANSWER):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got[: len(ANSWER)] == ANSWER
    except OSError:
        return False


def rows(tls, certs):
    """(what, s_client arguments, connects(level))"""
    ca = ["-CAfile", os.path.join(tls, "ca-cert.pem")]
    cert = lambda name: ["-cert", certs[name][0], "-key", certs[name][1]]
    # OpenSSL's own floor on this client is lowered, so that only the server refuses.
    old = ["-cipher", "DEFAULT:@SECLEVEL=0"]
    below3 = lambda level: level < 3
    entry = lambda level: CIPHERS[min(level, len(CIPHERS)) - 1]
    return [
        ("TLS 1.2 without a certificate", ["-tls1_2"] + ca, below3),
        ("TLS 1.3 without a certificate", ["-tls1_3"] + ca, below3),
        ("TLS 1.2 with the CA's client certificate", ["-tls1_2"] + ca + cert("good"), lambda level: True),
        ("TLS 1.3 with the CA's client certificate", ["-tls1_3"] + ca + cert("good"), lambda level: True),
        ("TLS 1.3, the server's chain checked by the client",
         ["-tls1_3", "-verify_return_error"] + ca + cert("good"), lambda level: True),
        ("TLS 1.2 with another CA's certificate", ["-tls1_2"] + ca + cert("other"), below3),
        ("TLS 1.3 with another CA's certificate", ["-tls1_3"] + ca + cert("other"), below3),
        ("TLS 1.2 with an expired certificate of the CA", ["-tls1_2"] + ca + cert("expired"), below3),
        ("TLS 1.3 with an expired certificate of the CA", ["-tls1_3"] + ca + cert("expired"), below3),
        ("TLS 1.3 with a self-signed certificate", ["-tls1_3"] + ca + cert("self"), below3),
        ("TLS 1.0", ["-tls1"] + old + ca + cert("good"), lambda level: False),
        ("TLS 1.1", ["-tls1_1"] + old + ca + cert("good"), lambda level: False),
    ] + [
        ("TLS 1.2 offering only %s" % c, ["-tls1_2", "-cipher", c] + ca + cert("good"),
         lambda level, c=c: entry(level) == c)
        for c in CIPHERS
    ] + [
        ("TLS 1.2 offering only 3DES", ["-tls1_2", "-cipher", "DES-CBC3-SHA:@SECLEVEL=0"] + ca + cert("good"),
         lambda level: False),
    ]


def client_hello():
    """The first flight of a TLS client, as bytes, without a connection."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def flood(port, good_args):
    """Handshakes started and dropped, and silent ones held, then a good client.

    The connections are opened many at a time: the listener's backlog is
    small, and a connection that finds it full waits for its SYN to be sent
    again."""
    hello = client_hello()

    def one(i):
        s = socket.socket()
        s.settimeout(20)
        try:
            s.connect(("127.0.0.1", port))
            kind = i % 3
            if kind == 0:  # the whole hello, then a reset
                s.sendall(hello)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                return None
            if kind == 1:  # half a hello, then silence
                s.sendall(hello[: len(hello) // 2])
            return s  # kind 2: nothing at all
        except OSError:
            s.close()
            return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
        held = [s for s in pool.map(one, range(FLOOD)) if s is not None]
    try:
        during = s_client(port, good_args, wait=30)
    finally:
        for s in held:
            s.close()
    return during


def main():
    for tool in ("openssl",):
        if shutil.which(tool) is None:
            print("tls_matrix: %s is missing" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="tarn_tls_")
    server = None
    try:
        demo, port = lay_out(TOP, BUILD, work)
        tls = os.path.join(demo, "tls")
        certs = make_certs(tls, work)
        table = rows(tls, certs)
        server = Server(demo, port)

        print("level 0 (plain TCP)")
        server.start(0)
        ok = plain_request(port)
        print("  %-55s %s" % ("a plain request", "answered" if ok else "NOT ANSWERED"))
        if not ok:
            failures.append("level 0: a plain request was not answered")
        refused = not s_client(port, ["-tls1_3"] + ["-cert", certs["good"][0], "-key", certs["good"][1]], wait=5)
        print("  %-55s %s" % ("TLS 1.3 with the CA's client certificate", "refused" if refused else "CONNECTED"))
        if not refused:
            failures.append("level 0: a TLS client got an answer")
        server.stop()

        for level in (1, 2, 3, 4):
            print("level %d" % level)
            server.start(level, {("Security", "Ciphers"): ";".join(CIPHERS)})
            for what, args, connects in table:
                want = connects(level)
                got = s_client(port, args)
                mark = "" if got == want else "   <-- expected " + ("connected" if want else "refused")
                print("  %-55s %s%s" % (what, "connected" if got else "refused", mark))
                if got != want:
                    failures.append("level %d: %s: %s" % (level, what, "connected" if got else "refused"))
            if level == 3:
                good = ["-tls1_3"] + ["-CAfile", os.path.join(tls, "ca-cert.pem"),
                                      "-cert", certs["good"][0], "-key", certs["good"][1]]
                during = flood(port, good)
                after = s_client(port, good)
                print("  %-55s %s" % ("a good client while %d handshakes hang or drop" % FLOOD,
                                      "answered" if during else "NOT ANSWERED"))
                print("  %-55s %s" % ("a good client after the flood", "answered" if after else "NOT ANSWERED"))
                if not during:
                    failures.append("level 3: a good client was not answered during the flood")
                if not after:
                    failures.append("level 3: a good client was not answered after the flood")
                if not server.alive():
                    failures.append("level 3: the server ended in the flood")
            server.stop()
    finally:
        if server is not None:
            server.kill()
            failures.extend(server.failures)
        if failures or os.environ.get("TARN_TLS_KEEP"):
            print("work folder kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
