#!/usr/bin/env python3
"""TLS of the Windows build under Wine, with Linux peers: the Windows
`vantorel` answers curl on its TLS port, and the Windows `vantorel-fetch`
fetches from a Linux TLS server (Python's ssl and http.server), verifying
it with --cacert and refusing it with the wrong CA.  The certificates are
made by this run with openssl req.

    wine_tls.py SOURCE_DIR BINARY_DIR"""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def make_certificate(work, name):
    key, crt = os.path.join(work, name + ".key"), os.path.join(work, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return crt, key


def wait_listening(port, proc, out, timeout=90):
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            out.seek(0)
            sys.exit("the server exited at start-up:\n" + out.read())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("the server did not listen in time")
            time.sleep(0.1)


def windows_server_answers_curl(wine_run, binary, work, crt, key):
    exe = os.path.join(binary, "bin", "vantorel.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    port, port_tls = free_port(), free_port()
    conf = os.path.join(work, "vantorel.conf")
    with open(conf, "w") as f:
        f.write("server!port = %d\nserver!port_tls = %d\nserver!listen = 127.0.0.1\n"
                "vserver!1!nick = default\nvserver!1!document_root = /var/www\n"
                "vserver!1!ssl_certificate_file = %s\nvserver!1!ssl_certificate_key_file = %s\n"
                "vserver!1!rule!1!match = default\n" % (port, port_tls, windows_path(crt), windows_path(key)))
    out = open(os.path.join(work, "out"), "w+")
    proc = subprocess.Popen([wine_run, exe, "-C", windows_path(conf)],
                            stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        wait_listening(port_tls, proc, out)
        answer = subprocess.run(["curl", "-s", "-i", "--max-time", "30", "--cacert", crt,
                                 "https://127.0.0.1:%d/" % port_tls],
                                capture_output=True, text=True, timeout=60)
        if not answer.stdout.startswith("HTTP/1.1 405") or "Vantorel web server" not in answer.stdout:
            sys.exit("unexpected answer over TLS:\n%s\n%s" % (answer.stdout, answer.stderr))
        if subprocess.run([wine_run, set_event, str(port)], timeout=60).returncode != 0:
            sys.exit("the stop event could not be set")
        status = proc.wait(timeout=60)
        if status != 0:
            sys.exit("the server ended with status %d" % status)
        out.seek(0)
        text = " ".join(out.read().split())
        if "Listening on ports %d and %d" % (port, port_tls) not in text:
            sys.exit("no TLS port in the banner:\n" + text)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def windows_fetch_verifies_a_linux_peer(wine_run, binary, work, crt, key, other_crt):
    root = os.path.join(work, "www")
    os.mkdir(root)
    body = os.urandom(200000)
    with open(os.path.join(root, "file.bin"), "wb") as f:
        f.write(body)
    handler = lambda *a, **kw: Quiet(*a, directory=root, **kw)  # noqa: E731
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        fetch = os.path.join(binary, "bin", "vantorel-fetch.exe")
        url = "https://127.0.0.1:%d/file.bin" % httpd.server_address[1]
        got = subprocess.run([wine_run, fetch, "-m", "60", "--cacert", windows_path(crt), url],
                             capture_output=True, timeout=120)
        if got.returncode != 0 or got.stdout != body:
            sys.exit("the fetch failed (%d, %d bytes):\n%s" % (got.returncode, len(got.stdout), got.stderr.decode()))
        wrong = subprocess.run([wine_run, fetch, "-m", "60", "--cacert", windows_path(other_crt), url],
                               capture_output=True, timeout=120)
        if wrong.returncode != 8 or b"certificate" not in wrong.stderr:
            sys.exit("a wrong CA was not refused (%d):\n%s" % (wrong.returncode, wrong.stderr.decode()))
    finally:
        httpd.shutdown()
        httpd.server_close()


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine_run = os.path.join(source, "scripts", "wine-run")
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-tls-") as work:
        crt, key = make_certificate(work, "site")
        other_crt, _ = make_certificate(work, "other")
        windows_server_answers_curl(wine_run, binary, work, crt, key)
        windows_fetch_verifies_a_linux_peer(wine_run, binary, work, crt, key, other_crt)
    print("ok: the Windows server answered curl over TLS; the Windows fetch tool verified a Linux TLS peer")


if __name__ == "__main__":
    main()
