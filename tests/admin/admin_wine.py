#!/usr/bin/env python3
"""The Windows build's administration, monitoring and site features under
Wine, for a Linux client: `vantorel.exe` with the "admin", "status",
"dirlist" and "redir" handlers and a rule's own header on a free loopback
port; `vantorel-admin.exe` asks for the port, curl sends the other
commands and reads the status (Python's json), a listing, a redirect;
the named stop event ends the server.

    admin_wine.py SOURCE_DIR BINARY_DIR"""
import json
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
    admin_exe = os.path.join(binary, "bin", "vantorel-admin.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    failures = []
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-admin-") as work:
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "files", "sub"))
        for name in ("a&b.txt", "page.html"):
            with open(os.path.join(root, "files", name), "w") as f:
                f.write(name)
        port = free_port()
        rules = [
            (1, "default", None, "file", ["handler!dirlist = 1", "header!X-Frame-Options = DENY"]),
            (10, "directory", "/admin", "admin", []),
            (11, "directory", "/status", "status", []),
            (12, "directory", "/old", "redir", ["handler!rewrite!1!regex = ^/old/(.*)$",
                                                 "handler!rewrite!1!substring = /files/$1",
                                                 "handler!rewrite!1!status = 308"]),
        ]
        text = (f"server!port = {port}\nserver!listen = 127.0.0.1\n"
                f"include = {windows_path(os.path.join(source, 'conf', 'mime.conf'))}\n"
                f"vserver!1!nick = default\nvserver!1!document_root = {windows_path(root)}\n")
        for prio, match, directory, handler, extra in rules:
            text += f"vserver!1!rule!{prio}!match = {match}\n"
            if directory:
                text += f"vserver!1!rule!{prio}!match!directory = {directory}\n"
            text += f"vserver!1!rule!{prio}!handler = {handler}\n"
            text += "".join(f"vserver!1!rule!{prio}!{line}\n" for line in extra)
        conf = os.path.join(work, "vantorel.conf")
        with open(conf, "w") as f:
            f.write(text)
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
            tool = subprocess.run([wine_run, admin_exe, f"{base}/admin", "port"], capture_output=True,
                                  text=True, timeout=120)
            if tool.returncode != 0 or tool.stdout.strip() != str(port):
                failures.append(f"vantorel-admin port: {tool.returncode} {tool.stdout!r} {tool.stderr!r}")
            for body, expected in [("get server.port\n", f"server.port is {port}"),
                                   ("get server.thread_num\n", "server.thread_num is 1"),
                                   ("set server.trace thread\n", "ok"),
                                   ("get server.trace\n", "server.trace is thread"),
                                   ("del server.connection 999999\n", "404")]:
                answer = curl("-w", " %{http_code}", "--data-binary", body, f"{base}/admin").decode()
                if not (answer.startswith(expected) or answer.endswith(expected)):
                    failures.append(f"{body.strip()}: {answer[:80]!r}")
            listing = curl(f"{base}/admin", "--data-binary", "get server.connections\n").decode()
            if not listing.startswith("server.connections are [id="):
                failures.append("connections: " + listing[:80])

            status = json.loads(curl(f"{base}/status"))
            if status["requests"]["2xx"] < 3 or status["bytes_out"] <= 0:
                failures.append(f"status: {status}")
            metrics = curl(f"{base}/status/metrics").decode()
            if 'vantorel_requests_total{class="2xx"}' not in metrics:
                failures.append("metrics: " + metrics[:80])

            page = curl("-i", f"{base}/files/").decode()
            if "200 OK" not in page or 'href="./a%26b.txt">a&amp;b.txt<' not in page or "./sub/" not in page:
                failures.append("listing: " + page[:300])
            if "X-Frame-Options: DENY" not in page:
                failures.append("the rule's own header is missing")
            moved = curl("-i", f"{base}/old/page.html").decode()
            if not moved.startswith("HTTP/1.1 308") or f"Location: {base}/files/page.html" not in moved:
                failures.append("redirect: " + moved[:200])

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
    print("ok: administration, status, listing, redirect and headers of the Windows build")


if __name__ == "__main__":
    main()
