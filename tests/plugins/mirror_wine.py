#!/usr/bin/env python3
"""The Windows build's mirror handler under Wine, relaying to a Linux back
end: `vantorel.exe` passes requests on to the Python back end of
mirror_e2e.py; curl checks bodies both ways byte for byte, a chunked
answer, the reuse of the back-end connection, a refused back end (502);
the named stop event ends the server.

    mirror_wine.py SOURCE_DIR BINARY_DIR"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirror_e2e as e2e  # noqa: E402


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine_run = os.path.join(source, "scripts", "wine-run")
    exe = os.path.join(binary, "bin", "vantorel.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    backend = e2e.Backend()
    dead = e2e.dead_port()
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-mirror-") as work:
        port = e2e.free_port()
        conf = os.path.join(work, "vantorel.conf")
        with open(conf, "w") as f:
            f.write(f"server!port = {port}\nserver!listen = 127.0.0.1\nserver!timeout = 10\n"
                    f"source!1!type = host\nsource!1!host = 127.0.0.1:{backend.port}\n"
                    f"source!2!type = host\nsource!2!host = 127.0.0.1:{dead}\n"
                    f"vserver!1!nick = default\nvserver!1!document_root = {windows_path(work)}\n"
                    "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = mirror\n"
                    "vserver!1!rule!1!handler!balancer = round_robin\n"
                    "vserver!1!rule!1!handler!balancer!source!1 = 1\n"
                    "vserver!1!rule!2!match = directory\nvserver!1!rule!2!match!directory = /down\n"
                    "vserver!1!rule!2!handler = mirror\nvserver!1!rule!2!handler!balancer = round_robin\n"
                    "vserver!1!rule!2!handler!balancer!source!1 = 2\n"
                    "vserver!1!rule!3!match = directory\nvserver!1!rule!3!match!directory = /ws\n"
                    "vserver!1!rule!3!handler = mirror\nvserver!1!rule!3!handler!allow_upgrade = 1\n"
                    "vserver!1!rule!3!handler!balancer = round_robin\n"
                    "vserver!1!rule!3!handler!balancer!source!1 = 1\n")
        out = open(os.path.join(work, "out"), "w+")
        proc = subprocess.Popen([wine_run, exe, "-C", windows_path(conf)],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 90
            while True:
                if proc.poll() is not None:
                    out.seek(0)
                    sys.exit("the server exited at start-up:\n" + out.read())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        sys.exit("the server did not listen in time")
                    time.sleep(0.1)

            base = f"http://127.0.0.1:{port}"
            for n in (0, 1, 8193, 300000):
                got = e2e.curl("-o", "-", f"{base}/bytes/{n}").stdout
                e2e.check(got == e2e.pattern(n), f"GET {n}: {len(got)} bytes")
            got = e2e.curl("-o", "-", f"{base}/chunked/50000").stdout
            e2e.check(got == e2e.pattern(50000), f"chunked: {len(got)} bytes")
            upload = os.path.join(work, "upload")
            data = os.urandom(200000)
            with open(upload, "wb") as f:
                f.write(data)
            got = e2e.curl("--data-binary", f"@{upload}", f"{base}/echo").stdout
            e2e.check(got == data, f"POST: {len(got)} bytes back")
            c = e2e.Raw(port)
            for i in range(5):
                c.send(b"GET /bytes/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i * 1000))
                a = c.answer()
                e2e.check(a is not None and a[2] == e2e.pattern(i * 1000), f"kept request {i}")
            c.close()
            e2e.check(backend.connections <= 2, f"{backend.connections} back-end connections")
            # A tunnel after a 101, both ways.
            c = e2e.Raw(port)
            c.send(b"GET /ws/ HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n")
            want = b"hello from the back end\n"
            try:
                while len(c.pending.split(b"\r\n\r\n", 1)[-1]) < len(want) or b"\r\n\r\n" not in c.pending:
                    c.more()
                c.pending = b""
                data = os.urandom(100000)
                c.send(data)
                while len(c.pending) < len(data):
                    c.more()
                e2e.check(c.pending == data, f"tunnel: {len(c.pending)} bytes back")
            except (EOFError, OSError) as e:
                e2e.check(False, f"tunnel: {e!r}")
            c.close()
            r = e2e.curl("-o", "/dev/null", "-w", "%{http_code}", f"{base}/down/x")
            e2e.check(r.stdout == b"502", f"refused back end: {r.stdout}")

            if subprocess.run([wine_run, set_event, str(port)], timeout=60).returncode != 0:
                e2e.check(False, "the stop event could not be set")
            elif proc.wait(timeout=60) != 0:
                e2e.check(False, "the server ended with an error")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            backend.stop()
    if e2e.FAILURES:
        sys.exit(f"{len(e2e.FAILURES)} failures")
    print("ok: the Windows build relayed bodies both ways, a chunked answer, kept its back-end connection, answered 502")


if __name__ == "__main__":
    main()
