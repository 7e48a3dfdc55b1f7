#!/usr/bin/env python3
"""The Windows build's file handler under Wine, fetched from by a Linux
client: `vantorel.exe` serves a generated directory on a free loopback
port; curl downloads files byte for byte, a range and a conditional
request; the Windows device names are refused; the named stop event
ends the server.

    file_wine.py SOURCE_DIR BINARY_DIR"""
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60).stdout


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine_run = os.path.join(source, "scripts", "wine-run")
    exe = os.path.join(binary, "bin", "vantorel.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    failures = []
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-file-") as work:
        root = os.path.join(work, "root")
        os.mkdir(root)
        files = {"page.html": b"<p>served from Windows</p>\n" * 40, "small.bin": os.urandom(5000),
                 "medium.bin": os.urandom(100 * 1024), "large.bin": os.urandom(700 * 1024),
                 "empty.txt": b""}
        for name, data in files.items():
            with open(os.path.join(root, name), "wb") as f:
                f.write(data)
        port = free_port()
        conf = os.path.join(work, "vantorel.conf")
        with open(conf, "w") as f:
            f.write(f"server!port = {port}\nserver!listen = 127.0.0.1\n"
                    f"include = {windows_path(os.path.join(source, 'conf', 'mime.conf'))}\n"
                    f"vserver!1!nick = default\nvserver!1!document_root = {windows_path(root)}\n"
                    "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = file\n"
                    "vserver!1!rule!1!encoder!gzip = 1\n")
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
            for name, data in files.items():
                body = curl(f"{base}/{name}")
                if hashlib.sha256(body).digest() != hashlib.sha256(data).digest():
                    failures.append(f"{name}: {len(body)} bytes of {len(data)}")
            part = curl("-r", "100-199", f"{base}/large.bin")
            if part != files["large.bin"][100:200]:
                failures.append(f"range: {len(part)} bytes")
            head = curl("-I", f"{base}/page.html").decode()
            etag = [line.split(": ", 1)[1] for line in head.split("\r\n") if line.startswith("ETag: ")]
            if not etag:
                failures.append("no ETag: " + head)
            else:
                answer = curl("-i", "-H", f"If-None-Match: {etag[0]}", f"{base}/page.html").decode()
                if not answer.startswith("HTTP/1.1 304"):
                    failures.append("If-None-Match: " + answer[:60])
            packed = curl("--compressed", f"{base}/page.html")
            if packed != files["page.html"]:
                failures.append("gzip: the decoded page differs")
            for path in ("/nul", "/CON.txt", "/page.html.", "/page.html::$DATA", "/..%5c..%5cwindows%5cwin.ini"):
                answer = curl("--path-as-is", "-i", base + path).decode(errors="replace")
                if not answer.startswith(("HTTP/1.1 400", "HTTP/1.1 404")):
                    failures.append(f"{path}: " + answer[:60])

            if subprocess.run([wine_run, set_event, str(port)], timeout=60).returncode != 0:
                failures.append("the stop event could not be set")
            elif proc.wait(timeout=60) != 0:
                failures.append("the server ended with an error")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    if failures:
        sys.exit("failures:\n  " + "\n  ".join(failures))
    print("ok: the Windows build served every file, a range, a 304 and gzip, and refused device names")


if __name__ == "__main__":
    main()
