#!/usr/bin/env python3
"""A site whose files change while it is served.  The real server serves a
generated directory on a free loopback port; one thread rewrites files in
place, truncates, grows, renames new versions over them and deletes them,
files of 0 bytes to 2 MiB, while Python's http.client and curl fetch them
with and without gzip.  Checked:

  - the server never dies and reports nothing;
  - every complete answer's body has the length its head states, and the
    size in its entity tag is that length (head and body from one status);
  - a file that only ever changes by rename is answered as one of its
    versions whole (SHA-256), never a mix;
  - a transfer the file shrank under ends short and never pretends to be
    whole (curl and http.client see the cut);
  - one second after the last change every answer is the file as it is.

A few seconds of it by default; VANTOREL_HEAVY_TESTS=1 runs a minute.

    file_change.py VANTOREL MIME_CONF              the Linux build
    file_change.py --wine SOURCE_DIR BINARY_DIR    the Windows build under Wine"""

import gzip
import hashlib
import http.client
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HEAVY = os.environ.get("VANTOREL_HEAVY_TESTS") == "1"

# name -> sizes its versions take; .css files are compressed, .bin are not.
IN_PLACE = {"edited.css": (0, 100, 5000, 44 * 1024, 130 * 1024), "log.bin": (0, 1, 4096, 128 * 1024, 300 * 1024),
            "grows.css": (10, 2000, 64 * 1024, 140 * 1024)}
RENAMED = {"style.css": (300, 44 * 1024, 100 * 1024, 200 * 1024), "big.bin": (1024, 700 * 1024, 2 * 1024 * 1024),
           "page.html": (0, 3000, 30000), "gone.css": (500, 90 * 1024), "gone.bin": (200 * 1024, 1024 * 1024)}
# Deleted now and then, and written again: small ones from the cache's
# copy, large ones from the descriptor it keeps.
GONE = ("gone.css", "gone.bin")


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def check(self, condition, what):
        if not condition:
            with self.lock:
                if len(self.items) < 50:
                    self.items.append(what)
                    print("FAIL:", what, flush=True)


FAIL = Failures()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def content(name, version, size):
    """Bytes of one version: text that compresses, marked with the version."""
    line = f"{name} version {version} -- the site changes while it is served\n".encode()
    return (line * (size // len(line) + 1))[:size]


class Site:
    """The files and every version each has had."""

    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.versions = {}   # renamed name -> set of sha256 of its versions
        self.version = 0
        for name, sizes in {**IN_PLACE, **RENAMED}.items():
            self.write_new(name, sizes[len(sizes) // 2])

    def path(self, name):
        return os.path.join(self.root, name)

    def write_new(self, name, size):
        """A new version written beside and renamed over: never a mix."""
        with self.lock:
            self.version += 1
            data = content(name, self.version, size)
            self.versions.setdefault(name, set()).add(hashlib.sha256(data).hexdigest())
        temporary = self.path(name + ".new")
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, self.path(name))

    def rewrite_in_place(self, name, size):
        with self.lock:
            self.version += 1
            data = content(name, self.version, size)
        with open(self.path(name), "r+b" if os.path.exists(self.path(name)) else "wb") as f:
            f.write(data)
            f.truncate(size)

    def mutate(self, rng):
        name = rng.choice(sorted({**IN_PLACE, **RENAMED}))
        if name in IN_PLACE:
            operation = rng.choice(("rewrite", "truncate", "grow"))
            size = rng.choice(IN_PLACE[name])
            if operation == "rewrite":
                self.rewrite_in_place(name, size)
            elif operation == "truncate":
                try:
                    os.truncate(self.path(name), rng.choice((0, 10, 1000)))
                except FileNotFoundError:
                    pass
            else:
                with open(self.path(name), "ab") as f:
                    f.write(content(name, 0, rng.choice((1, 5000, 100 * 1024))))
        elif name in GONE and rng.random() < 0.5:
            try:
                os.unlink(self.path(name))
            except FileNotFoundError:
                pass
        else:
            self.write_new(name, rng.choice(RENAMED[name]))

    def current(self, name):
        try:
            with open(self.path(name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


def tag_size(etag):
    """The size the entity tag states: the hexadecimal after the first '-'."""
    match = re.match(r'^(?:W/)?"[0-9a-f.]+-([0-9a-f]+)(?:-[a-z]+)?"$', etag or "")
    return int(match.group(1), 16) if match else None


def judge(site, name, status, headers, body, coding, where):
    """One complete answer."""
    if status == 404:
        FAIL.check(name in GONE, f"{where}: {name} answered 404")
        return
    FAIL.check(status == 200, f"{where}: {name} answered {status}")
    if status != 200:
        return
    length = headers.get("content-length")
    if headers.get("content-encoding") == "gzip":
        try:
            body = gzip.decompress(body)
        except (OSError, EOFError, zlib.error) as error:
            FAIL.check(False, f"{where}: {name}: a gzip answer taken as complete does not decode: {error}")
            return
    elif length is not None:
        FAIL.check(int(length) == len(body), f"{where}: {name}: {len(body)} bytes under Content-Length {length}")
    size = tag_size(headers.get("etag"))
    FAIL.check(size == len(body), f"{where}: {name}: {len(body)} bytes under the tag {headers.get('etag')}")
    if name in RENAMED:
        with site.lock:
            known = hashlib.sha256(body).hexdigest() in site.versions[name]
        FAIL.check(known, f"{where}: {name}: {len(body)} bytes that are no version of the file")


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.whole = 0
        self.cut = 0

    def add(self, whole):
        with self.lock:
            if whole:
                self.whole += 1
            else:
                self.cut += 1


def python_fetcher(site, port, stop, rng, counts):
    conn = None
    names = sorted({**IN_PLACE, **RENAMED})
    while not stop.is_set():
        name = rng.choice(names)
        coding = rng.choice((None, "gzip"))
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/" + name, headers={"Accept-Encoding": coding} if coding else {})
            resp = conn.getresponse()
            body = resp.read()
            headers = {k.lower(): v for k, v in resp.getheaders()}
        except (http.client.HTTPException, ConnectionError) as error:
            # The file shrank under the transfer: cut, not padded.
            counts.add(False)
            conn.close()
            conn = None
            continue
        counts.add(True)
        judge(site, name, resp.status, headers, body, coding, "python")
        if resp.will_close:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()


def curl_fetch(base, name, compressed, workdir, tag):
    head_file = os.path.join(workdir, f"head-{tag}")
    body_file = os.path.join(workdir, f"body-{tag}")
    argv = ["curl", "-sS", "--max-time", "30", "-D", head_file, "-o", body_file, f"{base}/{name}"]
    if compressed:
        argv[1:1] = ["-H", "Accept-Encoding: gzip"]
    result = subprocess.run(argv, capture_output=True, timeout=60)
    with open(head_file, "rb") as f:
        head = f.read().decode(errors="replace")
    body = open(body_file, "rb").read() if os.path.exists(body_file) else b""
    lines = head.split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        if ": " in line:
            key, value = line.split(": ", 1)
            headers[key.lower()] = value
    return result.returncode, status, headers, body


def curl_fetcher(site, base, stop, rng, counts, workdir, tag):
    names = sorted({**IN_PLACE, **RENAMED})
    while not stop.is_set():
        name = rng.choice(names)
        compressed = rng.random() < 0.5
        rc, status, headers, body = curl_fetch(base, name, compressed, workdir, tag)
        # 18: shorter than stated; 56: the connection ended inside a chunked answer.
        if rc in (18, 56):
            counts.add(False)
            continue
        FAIL.check(rc == 0, f"curl: {name}: exit {rc}")
        counts.add(True)
        judge(site, name, status, headers, body, "gzip" if compressed else None, "curl")


def settled(site, base, port, workdir):
    """After the last change: every file as it is on disk, both ways."""
    for name in sorted({**IN_PLACE, **RENAMED}):
        now = site.current(name)
        for coding in (None, "gzip"):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("GET", "/" + name, headers={"Accept-Encoding": coding} if coding else {})
            resp = conn.getresponse()
            body = resp.read()
            if resp.getheader("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            conn.close()
            if now is None:
                FAIL.check(resp.status == 404, f"settled: deleted {name} answered {resp.status}")
            else:
                FAIL.check(resp.status == 200 and body == now,
                           f"settled: python {coding} {name}: {resp.status}, {len(body)} bytes of {len(now)}")
        rc, status, headers, body = curl_fetch(base, name, False, workdir, "settled")
        if now is not None:
            FAIL.check(rc == 0 and body == now, f"settled: curl {name}: exit {rc}, {len(body)} of {len(now)} bytes")


def change_loop(site, port, seconds, workdir, fetchers, alive):
    base = f"http://127.0.0.1:{port}"
    stop = threading.Event()
    counts = Counts()
    threads = []
    for i in range(fetchers):
        threads.append(threading.Thread(target=python_fetcher, args=(site, port, stop, random.Random(i), counts)))
        threads.append(threading.Thread(target=curl_fetcher,
                                        args=(site, base, stop, random.Random(100 + i), counts, workdir, str(i))))
    for t in threads:
        t.start()
    rng = random.Random(7)
    changes = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and alive():
            site.mutate(rng)
            changes += 1
            time.sleep(rng.random() * 0.01)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=120)
    FAIL.check(alive(), "the server died under the changes")
    # The promise is a second after the last change; a little more lets
    # the server's clock tick on a busy machine.
    time.sleep(1.2)
    if alive():
        settled(site, base, port, workdir)
    print(f"{changes} changes, {counts.whole} whole answers, {counts.cut} transfers cut by a shrinking file",
          flush=True)


def config(port, mime_conf, root):
    return (f"server!port = {port}\nserver!listen = 127.0.0.1\nserver!timeout = 30\nserver!keepalive = 1\n"
            f"include = {mime_conf}\nvserver!1!nick = default\nvserver!1!document_root = {root}\n"
            "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = file\n"
            "vserver!1!rule!1!encoder!gzip = 1\n")


def wait_listening(proc, port, seconds, log):
    deadline = time.monotonic() + seconds
    while True:
        if proc.poll() is not None:
            sys.exit("the server exited at start-up:\n" + open(log).read())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                sys.exit("the server did not listen in time")
            time.sleep(0.05)


def start_site(work, configuration, command):
    """Lays the site out in `work`, writes the configuration that
    `configuration(port, root)` gives, and starts `command(conf)` on it:
    (site, port, process, log path)."""
    root = os.path.join(work, "root")
    os.mkdir(root)
    site = Site(root)
    port = free_port()
    conf = os.path.join(work, "vantorel.conf")
    with open(conf, "w") as f:
        f.write(configuration(port, root))
    log = os.path.join(work, "server.log")
    with open(log, "w") as out:
        proc = subprocess.Popen(command(conf), stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    return site, port, proc, log


def run_linux(vantorel, mime_conf):
    with tempfile.TemporaryDirectory(prefix="vantorel-change-") as work:
        site, port, proc, log = start_site(work, lambda port, root: config(port, mime_conf, root),
                                           lambda conf: [vantorel, "-C", conf])
        try:
            wait_listening(proc, port, 15, log)
            change_loop(site, port, 60 if HEAVY else 3, work, 3, lambda: proc.poll() is None)
        finally:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            else:
                FAIL.check(False, f"the server ended with {proc.returncode}")
        text = open(log).read()
        FAIL.check("ERROR" not in text and "should not happen" not in text and "Sanitizer" not in text,
                   "server messages: " + text[-2000:])
        FAIL.check(proc.returncode in (0, -15), f"server exit {proc.returncode}")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_wine(source, binary):
    wine_run = os.path.join(source, "scripts", "wine-run")
    exe = os.path.join(binary, "bin", "vantorel.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    mime_conf = windows_path(os.path.join(source, "conf", "mime.conf"))
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-change-") as work:
        site, port, proc, log = start_site(work, lambda port, root: config(port, mime_conf, windows_path(root)),
                                           lambda conf: [wine_run, exe, "-C", windows_path(conf)])
        try:
            wait_listening(proc, port, 90, log)
            change_loop(site, port, 60 if HEAVY else 4, work, 1, lambda: proc.poll() is None)
            if subprocess.run([wine_run, set_event, str(port)], timeout=60).returncode != 0:
                FAIL.check(False, "the stop event could not be set")
            else:
                FAIL.check(proc.wait(timeout=60) == 0, "the server ended with an error")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--wine":
        run_wine(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3:
        run_linux(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)
    if FAIL.items:
        print(f"{len(FAIL.items)} failures")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
