#!/usr/bin/env python3
"""The file handler end to end: the real vantorel executable serves a
generated site on a free loopback port, and curl and Python's standard
library fetch from it.  Twice: once with the defaults (small files from
the I/O cache's mappings, large ones by the kernel's file sending), once
with the cache and file sending off (every body read from the file).

Usage: file_e2e.py VANTOREL MIME_CONF
Set VANTOREL_TEST_LARGE=1 to add a sparse 1 GiB file."""

import base64
import gzip
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def generate(root):
    files = {}
    sizes = {"empty.txt": 0, "one.bin": 1, "page.html": 1024, "style.css": 70000,
             "medium.bin": 100 * 1024, "large.bin": 300 * 1024, "big.bin": 20 * 1024 * 1024}
    for name, size in sizes.items():
        if name.endswith((".html", ".css")):
            unit = b"<p>vantorel serves static files, line after line.</p>\n"
            data = (unit * (size // len(unit) + 1))[:size]
        else:
            data = os.urandom(size)
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
        files[name] = data
    os.mkdir(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "index.html"), "wb") as f:
        f.write(b"<h1>docs</h1>\n")
    files["docs/"] = b"<h1>docs</h1>\n"
    if os.environ.get("VANTOREL_TEST_LARGE") == "1":
        with open(os.path.join(root, "huge.bin"), "wb") as f:
            f.truncate(1 << 30)
            f.seek((1 << 30) - 5)
            f.write(b"tail!")
    return files


def start(vantorel, conf_text, workdir):
    """Starts the server; answers (process, port) once it accepts."""
    for _ in range(5):
        port = free_port()
        conf = os.path.join(workdir, "vantorel.conf")
        with open(conf, "w") as f:
            f.write(conf_text.replace("@PORT@", str(port)))
        log = open(os.path.join(workdir, "server.log"), "w")
        proc = subprocess.Popen([vantorel, "-C", conf], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        proc.kill()
        proc.wait()
    raise RuntimeError("the server did not start: " + open(os.path.join(workdir, "server.log")).read())


def curl(*args, data=True):
    result = subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)
    return result


def curl_body(url, *args):
    return curl(*args, "-o", "-", url).stdout


def streamed_sha(argv):
    """SHA-256 of a program's output, read piece by piece."""
    digest = hashlib.sha256()
    with subprocess.Popen(argv, stdout=subprocess.PIPE) as proc:
        for piece in iter(lambda: proc.stdout.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def head_lines(raw):
    """The head's lines without Date and Connection details, in order."""
    return [line for line in raw.split("\r\n") if line and not line.startswith(("Date:",))]


def shrunk_under_transfer(port, root, name, coding, label):
    """A large file truncated while its answer is on the way: the client
    must see the answer end short (connection closed, no last chunk), not
    a padded or finished one."""
    path = os.path.join(root, name)
    letters = bytes(b"abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(256))
    with open(path, "wb") as f:
        # Letters that compress little, so that the answer outgrows every buffer.
        f.write(os.urandom(24 << 20).translate(letters))
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        extra = f"Accept-Encoding: {coding}\r\n" if coding else ""
        s.sendall(f"GET /{name} HTTP/1.1\r\nHost: localhost\r\n{extra}\r\n".encode())
        # The head is here: the server is sending, and what the socket
        # buffers hold is far less than the file.
        data = s.recv(4096)
        os.truncate(path, 1000)
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.1 200"), f"{label}: shrunk {name} {coding}: {head[:40]!r}")
    if coding:
        check(b"Transfer-Encoding: chunked" in head, f"{label}: shrunk {name} {coding}: not chunked")
        check(not body.endswith(b"0\r\n\r\n"), f"{label}: shrunk {name} {coding}: finished as if whole")
    else:
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        check(len(body) < length, f"{label}: shrunk {name}: {len(body)} bytes of {length} (padded?)")
    os.unlink(path)


def open_descriptors_of(pid, path):
    """How many descriptors of the process name `path` (Linux: /proc)."""
    count = 0
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target == path or target == path + " (deleted)":
            count += 1
    return count


def large_file_changed_between_requests(proc, port, root, label):
    """1 MiB files replaced, cut, renamed away, replaced by a new file of
    the name and deleted between the requests of one kept-alive
    connection (Python) and of curl: a second after the changes, every
    answer is the file as it is then, whole; and the server holds no
    descriptor of a deleted file once nobody asks for it."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)

    def path(name):
        return os.path.join(root, name)

    def write(where, data):
        with open(where, "wb") as f:
            f.write(data)

    def fetch(name):
        nonlocal conn
        for _ in range(2):
            try:
                conn.request("GET", "/" + name)
                resp = conn.getresponse()
                body = resp.read()
                if resp.will_close:
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                return resp.status, resp.getheader("Content-Length"), body
            except (http.client.HTTPException, ConnectionError):
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        return 0, None, b""

    def expect(name, now, step):
        status, length, body = fetch(name)
        curled = curl("-o", "-", "-w", "%{http_code}", f"http://127.0.0.1:{port}/{name}").stdout
        if now is None:
            check(status == 404, f"{label}: {step}: kept-alive answer {status}")
            check(curled.endswith(b"404"), f"{label}: {step}: curl {curled[-3:]!r}")
            return
        check(status == 200 and length == str(len(now)) and sha(body) == sha(now),
              f"{label}: {step}: kept-alive answer {status}, {len(body)} bytes under {length} of {len(now)}")
        check(curled[:-3] == now and curled.endswith(b"200"), f"{label}: {step}: curl {len(curled) - 3} bytes")

    names = ("replaced.bin", "cut.bin", "away.bin", "back.bin", "deleted.bin")
    first = {name: os.urandom(1 << 20) for name in names}
    for name in names:
        write(path(name), first[name])
    for name in names:
        for _ in range(2):
            expect(name, first[name], f"{name} before the changes")
    proc_fd = f"/proc/{proc.pid}/fd"
    if os.path.isdir(proc_fd):
        # Right after a request (a second turning in between may close it).
        held = 0
        for _ in range(3):
            fetch("deleted.bin")
            held = max(held, open_descriptors_of(proc.pid, path("deleted.bin")))
        check(held == 1, f"{label}: a served large file is not kept open ({held})")

    second, third = os.urandom(1 << 20), os.urandom(700 * 1024)
    write(path("replaced.bin.new"), second)
    os.replace(path("replaced.bin.new"), path("replaced.bin"))
    os.truncate(path("cut.bin"), 300 * 1024)
    os.rename(path("away.bin"), path("away.bin.old"))
    os.rename(path("back.bin"), path("back.bin.old"))
    write(path("back.bin"), third)
    os.unlink(path("deleted.bin"))
    # A status taken in one second of the server's clock serves through
    # that second: the next one sees the changes.
    time.sleep(1.2)
    expect("replaced.bin", second, "renamed over")
    expect("cut.bin", first["cut.bin"][:300 * 1024], "cut in place")
    expect("away.bin", None, "renamed away")
    expect("back.bin", third, "a new file of the name")
    if os.path.isdir(proc_fd):
        # Deleted with no request after it: the server closes what it kept
        # once the status is due and nobody used it for a second.
        deadline = time.monotonic() + 10
        while open_descriptors_of(proc.pid, path("deleted.bin")) > 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        check(open_descriptors_of(proc.pid, path("deleted.bin")) == 0, f"{label}: the deleted file is still held open")
    expect("deleted.bin", None, "deleted")
    conn.close()
    for name in ("replaced.bin", "cut.bin", "back.bin", "away.bin.old", "back.bin.old"):
        os.unlink(path(name))


def run_suite(vantorel, mime_conf, label, extra_server, extra_rule, changes):
    workdir = tempfile.mkdtemp(prefix="vantorel-file-e2e-")
    root = os.path.join(workdir, "root")
    os.mkdir(root)
    files = generate(root)
    with open(os.path.join(workdir, "outside.txt"), "w") as f:
        f.write("outside the root\n")
    # A protected directory, and names that differ only in letter case.
    os.mkdir(os.path.join(root, "secret"))
    with open(os.path.join(root, "secret", "s.txt"), "w") as f:
        f.write("the secret\n")
    with open(os.path.join(root, "case.txt"), "w") as f:
        f.write("small letters\n")
    with open(os.path.join(workdir, "users"), "w") as f:
        f.write("reader:{SHA}" + base64.b64encode(hashlib.sha1(b"open sesame").digest()).decode() + "\n")
    conf = f"""server!port = @PORT@
server!listen = 127.0.0.1
server!timeout = 15
server!keepalive = 1
{extra_server}include = {mime_conf}
vserver!1!nick = default
vserver!1!document_root = {root}
vserver!1!directory_index = index.html
vserver!1!rule!1!match = default
vserver!1!rule!1!handler = file
vserver!1!rule!1!encoder!gzip = 1
vserver!1!rule!1!encoder!deflate = 1
{extra_rule}vserver!1!rule!2!match = request
vserver!1!rule!2!match!request = ^/secret/
vserver!1!rule!2!handler = file
{extra_rule.replace("rule!1!", "rule!2!")}vserver!1!rule!2!auth = htpasswd
vserver!1!rule!2!auth!methods = basic
vserver!1!rule!2!auth!realm = Secret
vserver!1!rule!2!auth!passwdfile = {os.path.join(workdir, "users")}
"""
    proc, port = start(vantorel, conf, workdir)
    base = f"http://127.0.0.1:{port}"
    try:
        # Every file, byte for byte, with curl.
        for name, data in files.items():
            body = curl_body(f"{base}/{name}")
            check(sha(body) == sha(data), f"{label}: curl {name}: {len(body)} bytes of {len(data)}")

        # Every file on one kept-alive connection with Python.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        for _round in range(2):
            for name, data in files.items():
                conn.request("GET", "/" + name)
                resp = conn.getresponse()
                body = resp.read()
                check(resp.status == 200, f"{label}: python {name}: status {resp.status}")
                check(sha(body) == sha(data), f"{label}: python {name}: {len(body)} bytes of {len(data)}")
                check(resp.getheader("Content-Length") == str(len(data)), f"{label}: python {name}: length")
                check(not resp.will_close, f"{label}: python {name}: the connection was not kept")
        conn.close()

        # HEAD heads equal GET heads, and carry no body.
        for name in ("page.html", "medium.bin", "large.bin", "empty.txt"):
            get = curl("-D", "-", "-o", os.devnull, f"{base}/{name}").stdout.decode()
            head = curl("-I", f"{base}/{name}").stdout.decode()
            check(head_lines(get) == head_lines(head), f"{label}: HEAD {name}: {head!r} != {get!r}")
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("HEAD", "/" + name)
            resp = conn.getresponse()
            check(resp.read() == b"", f"{label}: HEAD {name} carried a body")
            conn.close()

        # Ranges against curl -r.
        for name in ("medium.bin", "large.bin", "big.bin", "page.html"):
            data = files[name]
            size = len(data)
            for byte_range, part in (("0-0", data[0:1]), ("10-99", data[10:100]), ("-100", data[-100:]),
                               (f"{size - 7}-", data[size - 7:]), (f"100-{size * 2}", data[100:])):
                out = curl("-r", byte_range, "-D", "-", f"{base}/{name}").stdout
                head, _, body = out.partition(b"\r\n\r\n")
                check(head.startswith(b"HTTP/1.1 206"), f"{label}: range {byte_range} of {name}: {head[:40]!r}")
                check(body == part, f"{label}: range {byte_range} of {name}: {len(body)} bytes")
            out = curl("-r", f"{size}-", "-D", "-", "-o", os.devnull, f"{base}/{name}").stdout.decode()
            check(out.startswith("HTTP/1.1 416"), f"{label}: range beyond {name}: {out[:40]!r}")
            check(f"Content-Range: bytes */{size}" in out, f"{label}: 416 of {name} names the length")

        # Conditional requests: curl -z with the file's time, and ETags.
        page = os.path.join(root, "page.html")
        out = curl("-z", page, "-D", "-", "-o", os.devnull, f"{base}/page.html").stdout.decode()
        check(out.startswith("HTTP/1.1 304"), f"{label}: curl -z: {out[:40]!r}")
        old = curl("-z", "Sat, 01 Jan 2000 00:00:00 GMT", "-o", "-", f"{base}/page.html").stdout
        check(old == files["page.html"], f"{label}: curl -z with an old date")
        head = curl("-I", f"{base}/page.html").stdout.decode()
        etag = [line.split(": ", 1)[1] for line in head.split("\r\n") if line.startswith("ETag: ")]
        check(len(etag) == 1, f"{label}: one ETag")
        if etag:
            out = curl("-H", f"If-None-Match: {etag[0]}", "-D", "-", f"{base}/page.html").stdout.decode()
            check(out.startswith("HTTP/1.1 304"), f"{label}: If-None-Match: {out[:40]!r}")
            check(f"ETag: {etag[0]}" in out, f"{label}: the 304 carries the ETag")
            check(out.endswith("\r\n\r\n"), f"{label}: the 304 carries no body")
            out = curl("-H", 'If-None-Match: "nope"', "-o", "-", f"{base}/page.html").stdout
            check(out == files["page.html"], f"{label}: a foreign ETag gets the file")

        # Compression: curl --compressed and Python's gzip; binary types stay as they are.
        for name in ("page.html", "style.css"):
            body = curl("--compressed", "-o", "-", f"{base}/{name}").stdout
            check(body == files[name], f"{label}: curl --compressed {name}")
            for coding, decode in (("gzip", gzip.decompress), ("deflate", zlib.decompress)):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", "/" + name, headers={"Accept-Encoding": coding})
                resp = conn.getresponse()
                raw = resp.read()
                check(resp.getheader("Content-Encoding") == coding, f"{label}: {coding} {name}: encoding")
                check(resp.getheader("Vary") == "Accept-Encoding", f"{label}: {coding} {name}: Vary")
                check(decode(raw) == files[name], f"{label}: {coding} {name}: decoded")
                check(len(raw) < len(files[name]), f"{label}: {coding} {name}: smaller")
                conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", "/medium.bin", headers={"Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        check(resp.getheader("Content-Encoding") is None and resp.read() == files["medium.bin"],
              f"{label}: a binary type is sent as it is")
        conn.close()

        # Directories.
        out = curl("-D", "-", "-o", os.devnull, f"{base}/docs").stdout.decode()
        check(out.startswith("HTTP/1.1 301") and f"Location: http://127.0.0.1:{port}/docs/" in out,
              f"{label}: directory redirect: {out!r}")

        # Letter case names another file: a cached answer never stands in
        # for it, so a protected file is not reached under another spelling
        # and a miss does not spoil the real name.
        def status_and_body(path, *args):
            out = curl("--path-as-is", "-D", "-", "-o", "-", *args, base + path).stdout
            head, _, body = out.partition(b"\r\n\r\n")
            return head[:12].decode(), body
        for path, args, status, body in (
                ("/secret/s.txt", ("-u", "reader:open sesame"), "HTTP/1.1 200", b"the secret\n"),
                ("/secret/s.txt", (), "HTTP/1.1 401", None),
                ("/SECRET/s.txt", (), "HTTP/1.1 404", None),
                ("/secret/S.txt", (), "HTTP/1.1 401", None),
                ("/CASE.txt", (), "HTTP/1.1 404", None),
                ("/case.txt", (), "HTTP/1.1 200", b"small letters\n"),
                ("/docs/Index.html", (), "HTTP/1.1 404", None),
                ("/docs/", (), "HTTP/1.1 200", files["docs/"]),
                ("/docs/index.html", (), "HTTP/1.1 200", files["docs/"])):
            got_status, got_body = status_and_body(path, *args)
            check(got_status == status, f"{label}: {path}: {got_status}, not {status}")
            check(body is None or got_body == body, f"{label}: {path}: {got_body[:40]!r}")
            check(b"the secret" not in got_body or args, f"{label}: {path} gave the secret away")

        if changes:
            large_file_changed_between_requests(proc, port, root, label)

        # A file that shrinks under its transfer ends it short.
        shrunk_under_transfer(port, root, "shrinking.css", None, label)
        shrunk_under_transfer(port, root, "shrinking.css", "gzip", label)

        # Hostile paths, as written (no client-side normalising).
        for path in ("/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/%252e%252e/outside.txt",
                     "/docs/../../outside.txt", "/..\\outside.txt", "/%00/../outside.txt", "/docs%00.html",
                     "/" + "a" * 300):
            out = curl("--path-as-is", "-D", "-", "-o", "-", base + path).stdout
            check(b"outside the root" not in out, f"{label}: {path} left the root")
            check(out[:12] in (b"HTTP/1.1 400", b"HTTP/1.1 403", b"HTTP/1.1 404", b"HTTP/1.1 414"),
                  f"{label}: {path}: {out[:40]!r}")

        if os.environ.get("VANTOREL_TEST_LARGE") == "1":
            check(streamed_sha(["curl", "-sS", "--max-time", "300", f"{base}/huge.bin"]) ==
                  streamed_sha(["cat", os.path.join(root, "huge.bin")]), f"{label}: 1 GiB file")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log = open(os.path.join(workdir, "server.log")).read()
        check("ERROR" not in log and "should not happen" not in log and "AddressSanitizer" not in log,
              f"{label}: server messages: {log}")
        check(proc.returncode in (0, -15), f"{label}: server exit {proc.returncode}: {log}")
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    vantorel, mime_conf = sys.argv[1], sys.argv[2]
    run_suite(vantorel, mime_conf, "cached", "", "", True)
    # Every body read from its file: changes between requests are seen
    # at once, nothing to show beyond the first suite.
    run_suite(vantorel, mime_conf, "read", "server!sendfile_min = 2147483647\n",
              "vserver!1!rule!1!handler!iocache = 0\n", False)
    if FAILURES:
        print(f"{len(FAILURES)} failures")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
