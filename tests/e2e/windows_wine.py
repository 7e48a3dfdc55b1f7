#!/usr/bin/env python3
"""The Windows build of `vantorel` as a Windows administrator meets it,
under Wine, for a Linux client:

- its configuration saved as Windows editors save it (a UTF-8 byte-order
  mark, CRLF line ends), with a document root whose name is beyond ASCII;
- no short (8.3) name or other spelling reaches a file past the rule
  that guards its own name;
- names beyond ASCII and paths longer than 260 characters are served;
- a file being served can be renamed by a Windows program (a deploy by
  rename), and the download still completes byte for byte;
- a sparse file of 3 GiB is served with its right length, its head and
  its last bytes;
- with `fdlimit` raised, 600 connections at once are served, and those
  beyond the server's limit get its 503, none a silent close.

    windows_wine.py SOURCE_DIR BINARY_DIR"""
import hashlib
import http.client
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import time

THREE_GIB = 3 << 30


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def fail(message):
    sys.exit("FAIL: " + message)


def expect(condition, message):
    if not condition:
        fail(message)


def curl(*args):
    run = subprocess.run(["curl", "-s", "--max-time", "30", *args], capture_output=True, timeout=60)
    return run.stdout


def status_of(url, *args):
    return curl("-o", "/dev/null", "-w", "%{http_code}", *args, url).decode()


class Wine:
    def __init__(self, source, binary):
        self.script = os.path.join(source, "scripts", "wine-run")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(binary, "wineprefix"))

    def run(self, *args, cwd=None):
        with tempfile.TemporaryFile("w+") as out:
            status = subprocess.run([self.script, *args], stdout=out, stderr=subprocess.STDOUT, cwd=cwd,
                                    env=self.env, timeout=120, stdin=subprocess.DEVNULL).returncode
            out.seek(0)
            return status, out.read()


def many_connections(port, count, path):
    """Opens `count` connections at once, then asks one request on each:
    the status codes answered, in connection order (None: closed unanswered)."""
    sockets = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    try:
        request = ("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % path).encode()
        for s in sockets:
            try:
                s.sendall(request)
            except OSError:
                pass  # an answered and closed connection
        answers = [b""] * count
        open_ones = {}
        selector = selectors.DefaultSelector()
        for i, s in enumerate(sockets):
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, i)
            open_ones[i] = s
        deadline = time.monotonic() + 120
        while open_ones and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=1):
                i = key.data
                try:
                    chunk = key.fileobj.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                if chunk:
                    answers[i] += chunk
                else:
                    selector.unregister(key.fileobj)
                    del open_ones[i]
        statuses = []
        for a in answers:
            m = re.match(rb"HTTP/1\.[01] (\d{3})", a)
            statuses.append(int(m.group(1)) if m else None)
        return statuses
    finally:
        for s in sockets:
            s.close()


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine = Wine(source, binary)
    exe = os.path.join(binary, "bin", "vantorel.exe")
    short_name = os.path.join(binary, "bin", "e2e_short_name.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vantorel-windows-") as work:
        root = os.path.join(work, "site-\u00e9t\u00e9")
        os.makedirs(os.path.join(root, "protected-area"))
        files = {
            "index.html": b"<html>guarded by the extension rule</html>\n",
            "protected-area/secret.txt": b"guarded by the directory rule\n",
            "caf\u00e9.txt": "un caf\u00e9, s'il vous pla\u00eet\n".encode(),
        }
        long_dir = "/".join(["d" * 40 + str(i) for i in range(7)])
        files[long_dir + "/deep.txt"] = b"more than 260 characters down\n"
        deploy = os.urandom(32 << 20)
        files["deploy.bin"] = deploy
        for name, content in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        expect(len(windows_path(os.path.join(root, long_dir, "deep.txt"))) > 260, "the long path is not long")
        big = os.path.join(root, "big.bin")
        tail = b"the last sixteen"
        with open(big, "wb") as f:
            f.write(b"head of the file")
            f.truncate(THREE_GIB - len(tail))
            f.seek(THREE_GIB - len(tail))
            f.write(tail)

        # Saved as Notepad saves it: byte-order mark, CRLF.
        conf = os.path.join(work, "vantorel.conf")
        lines = [f"server!port = {port}", "server!listen = 127.0.0.1", "server!fdlimit = 1300",
                 "server!keepalive = 1",
                 "vserver!1!nick = default", f"vserver!1!document_root = {windows_path(root)}",
                 "vserver!1!rule!10!match = default", "vserver!1!rule!10!handler = file",
                 "vserver!1!rule!20!match = extensions", "vserver!1!rule!20!match!extensions = html",
                 "vserver!1!rule!20!handler = file", "vserver!1!rule!20!allow_from = 10.9.9.9",
                 "vserver!1!rule!30!match = directory", "vserver!1!rule!30!match!directory = /protected-area",
                 "vserver!1!rule!30!handler = file", "vserver!1!rule!30!allow_from = 10.9.9.9"]
        with open(conf, "wb") as f:
            f.write(b"\xef\xbb\xbf" + "\r\n".join(lines).encode() + b"\r\n")

        # Relative names: a command line beyond ASCII does not reach a
        # Windows program whole.
        status, shorts = wine.run(short_name, "protected-area", "index.html", cwd=root)
        expect(status == 0, "no short names: " + shorts)
        short_dir, short_index = [line.rsplit("\\", 1)[-1] for line in shorts.split()]
        expect(short_dir.lower() != "protected-area" and "~" in short_dir, "no short name made: " + shorts)

        out = open(os.path.join(work, "out"), "w+")
        proc = subprocess.Popen([wine.script, exe, "-C", windows_path(conf)], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=wine.env)
        try:
            deadline = time.monotonic() + 90
            while True:
                if proc.poll() is not None:
                    out.seek(0)
                    fail("the server exited at start-up:\n" + out.read())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    expect(time.monotonic() < deadline, "the server did not listen in time")
                    time.sleep(0.1)
            base = f"http://127.0.0.1:{port}"

            # Rules hold whatever spelling reaches the file.
            cases = [
                ("/index.html", "403"), ("/" + short_index, "404"), ("/INDEX.HTML", "403"),
                ("/protected-area/secret.txt", "403"), (f"/{short_dir}/secret.txt", "404"),
                ("/Protected-Area/secret.txt", "403"), (f"/{short_dir.lower()}/secret.txt", "404"),
                ("/index.html.", "404"), ("/index.html::$DATA", "404"),
            ]
            for path, wanted in cases:
                got = status_of(base + path)
                expect(got == wanted, f"{path}: {got}, not {wanted}")

            expect(curl(base + "/caf%C3%A9.txt") == files["caf\u00e9.txt"], "the UTF-8 name is not served")
            expect(curl(base + "/" + long_dir + "/deep.txt") == files[long_dir + "/deep.txt"],
                   "the long path is not served")

            # 3 GiB: length, head, last bytes.
            head = curl("-I", base + "/big.bin").decode()
            expect(f"Content-Length: {THREE_GIB}" in head, "wrong length of the 3 GiB file:\n" + head)
            expect(curl("-r", "0-15", base + "/big.bin") == b"head of the file", "wrong head of the 3 GiB file")
            expect(curl("-r", "-16", base + "/big.bin") == tail, "wrong last bytes of the 3 GiB file")
            last = curl("-i", "-r", "-1", base + "/big.bin")
            expect(f"Content-Range: bytes {THREE_GIB - 1}-{THREE_GIB - 1}/{THREE_GIB}".encode() in last
                   and last.endswith(b"\r\n\r\nn"), "wrong last byte range:\n%r" % last[:300])

            # A deploy by rename while the file is being sent: the client
            # takes the first bytes, then waits until the rename is done
            # before it reads the rest, so the server holds the file open
            # through the rename whatever the machine's speed.
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/deploy.bin")
            answer = conn.getresponse()
            received = answer.read(65536)
            status, said = wine.run("cmd", "/c", "move", "/y", "deploy.bin", "deploy.old", cwd=root)
            expect(len(received) < len(deploy), "the download ended before the rename: make the file larger")
            received += answer.read()
            conn.close()
            expect(status == 0 and os.path.exists(os.path.join(root, "deploy.old")),
                   "the served file could not be renamed: " + said)
            expect(hashlib.sha256(received).digest() == hashlib.sha256(deploy).digest(),
                   "the download changed by the rename")

            # Connections: 600 at once are served; beyond the limit, 503.
            out.seek(0)
            banner = out.read().replace("\n", " ")
            limit = re.search(r"max\. (\d+) connections", banner)
            expect(limit is not None and int(limit.group(1)) >= 600, "fdlimit did not take effect:\n" + banner)
            limit = int(limit.group(1))
            statuses = many_connections(port, limit + 20, "/caf%C3%A9.txt")
            served = statuses.count(200)
            full = statuses.count(503)
            expect(None not in statuses, f"{statuses.count(None)} connections closed without an answer")
            # Beyond the limit a connection waits in the listen queue until a
            # slot is free, or is told 503: never closed unanswered.
            expect(served >= 600 and served + full == len(statuses),
                   f"{served} served, {full} refused as full, of {len(statuses)} (limit {limit})")

            status, said = wine.run(set_event, str(port))
            expect(status == 0, "the stop event could not be set: " + said)
            expect(proc.wait(timeout=60) == 0, "the server did not stop cleanly")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print(f"ok: rules held against short names, UTF-8 and long names served, rename while served, "
          f"3 GiB, {served} connections served and {full} refused as full")


if __name__ == "__main__":
    main()
