#!/usr/bin/env python3
"""The mirror handler end to end: the real vantorel executable relays to
back ends on loopback ports, and curl and raw sockets are its clients.

The back ends are a server written here with Python's standard library
(its answers are framed on purpose: by length, chunked, until close,
broken, late), and Debian's lighttpd serving files.

Usage: mirror_e2e.py VANTOREL CASE [CASE...]
Cases: Bodies Framing Failures Pipelining Smuggling KeepAlive RoundRobin Lighttpd Interpreter Upgrade
Set VANTOREL_HEAVY_TESTS=1 to add 1 GiB bodies both ways."""

import hashlib
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

HEAVY = os.environ.get("VANTOREL_HEAVY_TESTS") == "1"
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


HELD = []


def dead_port():
    """A port that refuses connections: bound here, never listened on, so
    that no other program takes it while the test runs."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    HELD.append(s)
    return s.getsockname()[1]


def pattern(n):
    unit = bytes(range(256)) * 64
    out = bytearray()
    while len(out) < n:
        out += unit
    return bytes(out[:n])


def sha(data):
    return hashlib.sha256(data).hexdigest()


# ------------------------------------------------------------ the back end

class Backend(socketserver.ThreadingTCPServer):
    """Answers by the path of each request; records what reached it."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), BackendHandler)
        self.port = self.server_address[1]
        self.seen = []            # (request line, {header: value}, body sha)
        self.connections = 0
        self.lock = threading.Lock()
        self.release = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class BackendHandler(socketserver.StreamRequestHandler):
    def handle(self):
        with self.server.lock:
            self.server.connections += 1
            number = self.server.connections
        drop_next = False
        while True:
            lines = []
            while True:
                line = self.rfile.readline(65537)
                if not line:
                    return
                if line in (b"\r\n", b"\n"):
                    break
                lines.append(line.decode("latin-1").rstrip("\r\n"))
            if not lines:
                continue
            headers = {}
            for h in lines[1:]:
                name, _, value = h.partition(":")
                headers.setdefault(name.strip().lower(), value.strip())
            body = b""
            body_sha = sha(b"")
            if "content-length" in headers:
                length = int(headers["content-length"])
                if length > (64 << 20):
                    # A large body is summed as it comes, never held.
                    digest, left = hashlib.sha256(), length
                    while left > 0:
                        piece = self.rfile.read(min(left, 1 << 20))
                        if not piece:
                            return
                        digest.update(piece)
                        left -= len(piece)
                    body_sha = digest.hexdigest()
                else:
                    body = self.rfile.read(length)
                    body_sha = sha(body)
            with self.server.lock:
                self.server.seen.append((lines[0], headers, body_sha, len(body)))
            self.body_sha = body_sha
            if drop_next:
                return
            method, target, _ = lines[0].split(" ")
            raw_head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
            drop_next = self.answer(method, target, headers, body, raw_head, number)
            if drop_next is None:
                return

    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer(self, method, target, headers, body, raw_head, number):
        head_only = method == "HEAD"
        parts = target.split("/")
        if len(parts) > 2 and parts[1] == "nokeep":
            parts = parts[1:]
        kind = parts[1] if len(parts) > 1 else ""
        arg = int(parts[2]) if len(parts) > 2 and parts[2].isdigit() else 0

        def whole(status, data, extra=""):
            self.send(f"HTTP/1.1 {status}\r\nContent-Length: {len(data)}\r\n{extra}\r\n".encode()
                      + (b"" if head_only else data))

        if kind == "bytes" and arg > (64 << 20):
            self.send(f"HTTP/1.1 200 OK\r\nContent-Length: {arg}\r\n\r\n".encode())
            unit, left = pattern(1 << 20), arg
            while left > 0 and not head_only:
                self.wfile.write(unit[:min(left, len(unit))])
                left -= min(left, len(unit))
            self.wfile.flush()
        elif kind == "bytes":
            whole("200 OK", pattern(arg), "Content-Type: application/octet-stream\r\n")
        elif kind == "sum":
            whole("200 OK", self.body_sha.encode())
        elif kind == "echo":
            whole("200 OK", body, f"X-Body-Sha: {sha(body)}\r\n")
        elif kind == "head":
            whole("200 OK", raw_head)
        elif kind == "conn":
            whole("200 OK", str(number).encode())
        elif kind == "status":
            whole(f"{arg} Whatever", b"status page\n")
        elif kind == "chunked":
            data = pattern(arg)
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n")
            if head_only:
                return False
            pos, size = 0, 1
            while pos < len(data):
                piece = data[pos:pos + size]
                self.send(b"%x;ext=1\r\n" % len(piece) + piece + b"\r\n")
                pos += len(piece)
                size = size * 3 + 7
            self.send(b"0\r\nX-Sum: " + sha(data).encode() + b"\r\n\r\n")
        elif kind == "close":
            self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + (b"" if head_only else pattern(arg)))
            return None
        elif kind == "midclose":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + pattern(5000))
            return None
        elif kind == "stall":
            self.server.release.wait(20)
            return None
        elif kind == "badchunk":
            self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nrest\r\n0\r\n\r\n")
            return None
        elif kind == "ws" and headers.get("upgrade") == "websocket":
            self.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello from the back end\n")
            while True:
                data = self.rfile.read1(65536)
                if not data or data == b"bye":
                    return None
                self.send(data)
        elif kind == "switch":
            self.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            return None
        elif kind == "twolengths":
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello")
            return None
        elif kind == "garbage":
            self.send(b"this is not HTTP at all\r\n\r\n")
            return None
        elif kind == "interim":
            self.send(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n")
            whole("200 OK", b"after the interim answers")
        elif kind == "drop-next":
            whole("200 OK", b"armed")
            return True
        else:
            whole("404 Not Found", b"no such thing\n")
        return False


# ------------------------------------------------------------ the proxy

def start_vantorel(vantorel, workdir, sources, rules, extra=""):
    """sources: {N: "host:port" or (host, extra lines)}; rules: [(priority, directory, [source numbers], rr extra)]"""
    for _ in range(5):
        port = free_port()
        conf = [f"server!port = {port}", "server!listen = 127.0.0.1", "server!timeout = 3",
                "server!keepalive = 1", "server!keepalive_max_requests = 500", extra]
        for number, source in sources.items():
            host, more, kind = (source + ("host",))[:3] if isinstance(source, tuple) else (source, "", "host")
            conf += [f"source!{number}!type = {kind}", f"source!{number}!host = {host}"]
            conf += [f"source!{number}!{line}" for line in more.split("\n") if line]
        conf += ["vserver!1!nick = default", f"vserver!1!document_root = {workdir}"]
        for priority, directory, numbers, more in rules:
            r = f"vserver!1!rule!{priority}"
            if directory == "/":
                conf.append(f"{r}!match = default")
            else:
                conf += [f"{r}!match = directory", f"{r}!match!directory = {directory}"]
            conf += [f"{r}!handler = mirror", f"{r}!handler!balancer = round_robin"]
            conf += [f"{r}!handler!balancer!source!{i} = {n}" for i, n in enumerate(numbers, 1)]
            conf += [f"{r}!handler!{line}" for line in more.split("\n") if line]
        path = os.path.join(workdir, "vantorel.conf")
        with open(path, "w") as f:
            f.write("\n".join(c for c in conf if c) + "\n")
        log = open(os.path.join(workdir, "vantorel.log"), "w")
        proc = subprocess.Popen([vantorel, "-C", path], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        proc.kill()
        proc.wait()
    raise RuntimeError("vantorel did not start: " + open(os.path.join(workdir, "vantorel.log")).read())


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def curl(*args):
    return subprocess.run(["curl", "-sS", "--max-time", "30", *args], capture_output=True, timeout=60)


class Raw:
    """A client that writes exactly what it is given."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.pending = b""

    def send(self, data):
        self.s.sendall(data)

    def more(self):
        data = self.s.recv(65536)
        if not data:
            raise EOFError
        self.pending += data

    def answer(self, head_only=False):
        """(status, headers, body) of the next answer; None when the connection ended first."""
        try:
            while b"\r\n\r\n" not in self.pending:
                self.more()
            head, self.pending = self.pending.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ")[1])
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.setdefault(name.strip().lower(), value.strip())
            if head_only or status in (204, 304) or status < 200:
                return status, headers, b""
            if headers.get("transfer-encoding") == "chunked":
                body = b""
                while True:
                    while b"\r\n" not in self.pending:
                        self.more()
                    size_line, self.pending = self.pending.split(b"\r\n", 1)
                    size = int(size_line.split(b";")[0], 16)
                    if size == 0:
                        while b"\r\n\r\n" not in b"\r\n" + self.pending:
                            self.more()
                        _, self.pending = (b"\r\n" + self.pending).split(b"\r\n\r\n", 1)
                        return status, headers, body
                    while len(self.pending) < size + 2:
                        self.more()
                    body += self.pending[:size]
                    self.pending = self.pending[size + 2:]
            if "content-length" in headers:
                n = int(headers["content-length"])
                while len(self.pending) < n:
                    self.more()
                body, self.pending = self.pending[:n], self.pending[n:]
                return status, headers, body
            try:
                while True:
                    self.more()
            except EOFError:
                body, self.pending = self.pending, b""
                return status, headers, body
        except (EOFError, ConnectionError, socket.timeout):
            return None

    def closed(self):
        """Whether the server ends the connection (within 10 s)."""
        try:
            while True:
                self.more()
        except (EOFError, ConnectionError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.s.close()


# ------------------------------------------------------------ the cases

class Setup:
    def __init__(self, vantorel, sources_of, rules, extra=""):
        self.workdir = tempfile.mkdtemp(prefix="vantorel-mirror-")
        self.backends = []
        self.procs = []
        sources = sources_of(self)
        self.proc, self.port = start_vantorel(vantorel, self.workdir, sources, rules, extra)
        self.base = f"http://127.0.0.1:{self.port}"

    def backend(self):
        b = Backend()
        self.backends.append(b)
        return b

    def log(self):
        with open(os.path.join(self.workdir, "vantorel.log")) as f:
            return f.read()

    def close(self):
        stop(self.proc)
        log = self.log()
        check("Sanitizer" not in log and "runtime error" not in log, "the sanitizers reported:\n" + log)
        for p in self.procs:
            stop(p)
        for b in self.backends:
            b.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)


def one_backend(vantorel, **keys):
    holder = {}

    def sources(setup):
        holder["b"] = setup.backend()
        more = "\n".join(f"{k} = {v}" for k, v in keys.items())
        return {1: (f"127.0.0.1:{holder['b'].port}", more)}
    setup = Setup(vantorel, sources, [(10, "/", [1], "")])
    return setup, holder["b"]


def case_bodies(vantorel):
    """Bodies of 0 B to a few MiB, both ways, byte for byte; methods with bodies."""
    setup, backend = one_backend(vantorel)
    try:
        sizes = [0, 1, 8191, 8192, 8193, 65536, 100000, 3 * 1024 * 1024 + 17]
        for n in sizes:
            got = curl("-o", "-", f"{setup.base}/bytes/{n}").stdout
            check(sha(got) == sha(pattern(n)), f"GET {n}: {len(got)} bytes")
            got = curl("-o", "-", f"{setup.base}/chunked/{n}").stdout
            check(sha(got) == sha(pattern(n)), f"chunked GET {n}: {len(got)} bytes")
        upload = os.path.join(setup.workdir, "upload")
        for method in ("POST", "PUT", "DELETE", "PROPPATCH", "OPTIONS"):
            for n in (0, 5, 40000, 2 * 1024 * 1024 + 3):
                data = os.urandom(n)
                with open(upload, "wb") as f:
                    f.write(data)
                r = curl("-X", method, "--data-binary", f"@{upload}", "-D", "-", "-o",
                         os.path.join(setup.workdir, "down"), f"{setup.base}/echo")
                with open(os.path.join(setup.workdir, "down"), "rb") as f:
                    down = f.read()
                check(sha(down) == sha(data), f"{method} {n}: {len(down)} bytes back")
                check(f"x-body-sha: {sha(data)}" in r.stdout.decode().lower(), f"{method} {n}: the back end's sum")
        # A chunked upload goes on with its length.
        data = os.urandom(50000)
        with open(upload, "wb") as f:
            f.write(data)
        got = curl("-H", "Transfer-Encoding: chunked", "--data-binary", f"@{upload}", f"{setup.base}/echo").stdout
        check(got == data, f"chunked upload: {len(got)} bytes back")
        last = backend.seen[-1]
        check(last[1].get("content-length") == "50000" and "transfer-encoding" not in last[1],
              f"chunked upload reached the back end as {last[1]}")
        if HEAVY:
            # 1 GiB each way, summed as it passes: nothing here holds it whole.
            n = 1 << 30
            unit = pattern(1 << 20)
            want = hashlib.sha256()
            for _ in range(n >> 20):
                want.update(unit)
            digest = hashlib.sha256()
            with subprocess.Popen(["curl", "-sS", "--max-time", "600", f"{setup.base}/bytes/{n}"],
                                  stdout=subprocess.PIPE) as p:
                for piece in iter(lambda: p.stdout.read(1 << 20), b""):
                    digest.update(piece)
            check(digest.hexdigest() == want.hexdigest(), "1 GiB download")
            with open(upload, "wb") as f:
                for _ in range(n >> 20):
                    f.write(unit)
            r = subprocess.run(["curl", "-sS", "--max-time", "600", "-T", upload, f"{setup.base}/sum"],
                               capture_output=True, timeout=900)
            os.unlink(upload)
            check(r.stdout.decode() == want.hexdigest(), f"1 GiB upload: {r.stdout[:80]!r}")
    finally:
        setup.close()


def case_framing(vantorel):
    """Answers by length, chunked, until close; HEAD, OPTIONS, interim answers, HTTP/1.0 clients."""
    setup, backend = one_backend(vantorel)
    try:
        c = Raw(setup.port)
        for path, n in (("/bytes/", 3000), ("/chunked/", 20000), ("/interim/", 0), ("/status/404", None)):
            c.send(f"GET {path}{n if n is not None else ''} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            a = c.answer()
            check(a is not None, f"{path}: no answer")
            if a is None:
                return
            status, headers, body = a
            if path == "/status/404":
                check(status == 404 and body == b"status page\n", f"404 relayed: {status} {body!r}")
            elif path == "/interim/":
                check(status == 200 and body == b"after the interim answers", f"interim: {status} {body!r}")
            else:
                check(body == pattern(n), f"{path}{n}: {len(body)} bytes")
            check(headers.get("connection", "").lower() != "close", f"{path}: the client connection was not kept")
        # HEAD and OPTIONS on the same connection.
        c.send(b"HEAD /bytes/777 HTTP/1.1\r\nHost: x\r\n\r\n")
        a = c.answer(head_only=True)
        check(a is not None and a[0] == 200 and a[1].get("content-length") == "777", f"HEAD: {a}")
        c.send(b"OPTIONS /bytes/5 HTTP/1.1\r\nHost: x\r\n\r\n")
        a = c.answer()
        check(a is not None and a[2] == pattern(5), f"OPTIONS: {a}")
        # Until close: the client connection ends with the answer.
        c.send(b"GET /close/70000 HTTP/1.1\r\nHost: x\r\n\r\n")
        a = c.answer()
        check(a is not None and a[2] == pattern(70000) and a[1].get("connection") == "close", "until close")
        c.close()
        # An HTTP/1.0 client gets a chunked answer decoded, the connection closed after it.
        c = Raw(setup.port)
        c.send(b"GET /chunked/30000 HTTP/1.0\r\n\r\n")
        a = c.answer()
        check(a is not None and a[2] == pattern(30000) and "transfer-encoding" not in a[1],
              f"HTTP/1.0 chunked: {a and a[1]}")
        c.close()
        # curl decodes the chunked answer and sees the trailer.
        r = curl("-o", "-", "--raw", f"{setup.base}/chunked/100")
        check(b"X-Sum: " + sha(pattern(100)).encode() in r.stdout, "the trailer reached the client")
        # The forwarded head: hop-by-hop lines gone, X-Forwarded-For added.
        c = Raw(setup.port)
        c.send(b"GET /head/ HTTP/1.1\r\nHost: site\r\nConnection: keep-alive, X-Secret\r\nX-Secret: 1\r\n"
               b"Keep-Alive: 300\r\nTE: trailers\r\nProxy-Authorization: Basic eDp5\r\nUpgrade: websocket\r\n"
               b"X-Forwarded-For: 10.0.0.1\r\nX-Kept: yes\r\n\r\n")
        a = c.answer()
        forwarded = a[2].decode() if a else ""
        for gone in ("Keep-Alive", "TE:", "Proxy-Authorization", "Upgrade", "X-Secret", "Connection: keep"):
            check(gone not in forwarded, f"{gone} reached the back end:\n{forwarded}")
        check("X-Kept: yes" in forwarded and "Host: site" in forwarded, f"end-to-end lines lost:\n{forwarded}")
        check("X-Forwarded-For: 10.0.0.1, 127.0.0.1" in forwarded, f"X-Forwarded-For:\n{forwarded}")
        check(forwarded.startswith("GET /head/ HTTP/1.1\r\n"), f"request line:\n{forwarded}")
        c.close()
    finally:
        setup.close()


def case_failures(vantorel):
    """502 for a refused connect and a broken answer, 504 for a silent back end, a cut answer ends the client connection."""
    dead = dead_port()
    holder = {}

    def sources(setup):
        holder["b"] = setup.backend()
        return {1: f"127.0.0.1:{holder['b'].port}", 2: f"127.0.0.1:{dead}"}
    setup = Setup(vantorel, sources, [(10, "/", [1], ""), (20, "/down", [2], "")])
    try:
        r = curl("-o", "/dev/null", "-w", "%{http_code}", f"{setup.base}/down/x")
        check(r.stdout == b"502", f"refused back end: {r.stdout}")
        for path in ("/garbage/", "/switch/", "/twolengths/"):
            r = curl("-o", "/dev/null", "-w", "%{http_code}", f"{setup.base}{path}")
            check(r.stdout == b"502", f"{path}: no valid answer head: {r.stdout}")
        # A request asking for an upgrade reaches the back end without it.
        curl("-o", "/dev/null", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", f"{setup.base}/bytes/1")
        last = holder["b"].seen[-1][1]
        check("upgrade" not in last and last.get("connection") is None, f"upgrade passed on: {last}")
        # A malformed chunk ends the client connection after what was good.
        c = Raw(setup.port)
        c.send(b"GET /badchunk/ HTTP/1.1\r\nHost: x\r\n\r\n")
        check(c.answer() is None and b"rest" not in c.pending, f"malformed chunk: {c.pending!r}")
        c.close()
        started = time.monotonic()
        r = curl("-o", "/dev/null", "-w", "%{http_code}", f"{setup.base}/stall/")
        check(r.stdout == b"504", f"silent back end: {r.stdout} after {time.monotonic() - started:.1f} s")
        c = Raw(setup.port)
        c.send(b"GET /midclose/ HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            while b"\r\n\r\n" not in c.pending:
                c.more()
            ended = c.closed()
        except (EOFError, ConnectionError):
            ended = True
        body = c.pending.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in c.pending else b""
        check(ended and len(body) < 100000, f"cut answer: connection ended {ended}, {len(body)} bytes")
        c.close()
        # The server goes on serving.
        r = curl("-o", "-", f"{setup.base}/bytes/10")
        check(r.stdout == pattern(10), "served after the failures")
        log = setup.log()
        for text in ("did not answer in time", "closed in the middle of an answer", "malformed chunked answer",
                     "sent no valid answer head"):
            check(text in log, f"{text!r} not logged:\n" + log)
    finally:
        setup.close()


def case_pipelining(vantorel):
    """Pipelined requests are answered in order, and only one request at a time reaches the back end."""
    setup, backend = one_backend(vantorel)
    try:
        c = Raw(setup.port)
        burst = b""
        sizes = [10, 20000, 0, 5, 70000]
        for n in sizes:
            burst += f"GET /bytes/{n} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        burst += b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
        burst += b"GET /chunked/999 HTTP/1.1\r\nHost: x\r\n\r\n"
        c.send(burst)
        for n in sizes:
            a = c.answer()
            check(a is not None and a[2] == pattern(n), f"pipelined {n}: {a and len(a[2])}")
        a = c.answer()
        check(a is not None and a[2] == b"body", f"pipelined POST: {a}")
        a = c.answer()
        check(a is not None and a[2] == pattern(999), "pipelined chunked")
        check(len(backend.seen) == len(sizes) + 2, f"{len(backend.seen)} requests reached the back end")
        c.close()
    finally:
        setup.close()


def case_smuggling(vantorel):
    """What an attacker hides in a request never reaches the back end as a request of its own."""
    setup, backend = one_backend(vantorel)
    try:
        hidden = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        table = [
            ("a request inside a body",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(hidden)
             + hidden),
            ("Transfer-Encoding with Content-Length",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + hidden),
            ("two Host lines", b"GET /bytes/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + hidden),
            ("a header with a bare CR", b"GET /bytes/1 HTTP/1.1\r\nHost: x\r\nX-A: a\rGET /smuggled HTTP/1.1\r\n\r\n"),
            ("a folded header", b"GET /bytes/1 HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n"),
            ("two Content-Length lines",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nbody" + hidden),
            ("a chunked body hiding a request",
             b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n%x\r\n"
             % len(hidden)
             + hidden + b"\r\n0\r\n\r\n"),
        ]
        for name, data in table:
            c = Raw(setup.port)
            c.send(data)
            while c.answer() is not None:
                pass
            c.close()
            smuggled = [s for s in backend.seen if "/smuggled" in s[0]]
            check(not smuggled, f"{name}: {smuggled}")
            for line, headers, _, _ in backend.seen:
                check("transfer-encoding" not in headers, f"{name}: Transfer-Encoding reached the back end")
            backend.seen.clear()
    finally:
        setup.close()


def case_keepalive(vantorel):
    """Back-end connections are reused; off, each request has its own; a kept one that fails is retried safely."""
    holder = {}

    def sources(setup):
        holder["a"] = setup.backend()
        holder["b"] = setup.backend()
        return {1: f"127.0.0.1:{holder['a'].port}", 2: (f"127.0.0.1:{holder['b'].port}", "keepalive = 0")}
    setup = Setup(vantorel, sources, [(10, "/", [1], ""), (20, "/nokeep", [2], "")])
    try:
        a, b = holder["a"], holder["b"]
        c = Raw(setup.port)
        for i in range(20):
            c.send(b"GET /bytes/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i * 100))
            r = c.answer()
            check(r is not None and r[2] == pattern(i * 100), f"kept request {i}")
        c.close()
        for i in range(5):
            check(curl("-o", "-", f"{setup.base}/bytes/3").stdout == pattern(3), f"curl {i}")
        check(a.connections == 1, f"{a.connections} back-end connections for 25 requests")
        for i in range(5):
            check(curl("-o", "-", f"{setup.base}/nokeep/bytes/3").stdout == pattern(3), f"no keep-alive {i}")
        check(b.connections == 5, f"without keep-alive: {b.connections} back-end connections for 5 requests")
        for line, headers, _, _ in b.seen:
            check(headers.get("connection") == "close", f"without keep-alive the back end is told: {headers}")
        # The kept connection is dropped by the back end when the next request comes.
        check(curl("-o", "-", f"{setup.base}/drop-next/").stdout == b"armed", "armed")
        r = curl("-o", "-", "-w", "%{http_code}", f"{setup.base}/bytes/4")
        check(r.stdout == pattern(4) + b"200", f"a GET is retried on a fresh connection: {r.stdout}")
        check(curl("-o", "-", f"{setup.base}/drop-next/").stdout == b"armed", "armed again")
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "abc", f"{setup.base}/echo")
        check(r.stdout == b"502", f"a request with a body is not sent twice: {r.stdout}")
        posts = [s for s in a.seen if s[0].startswith("POST")]
        check(len(posts) == 1, f"the body reached the back end {len(posts)} times")
    finally:
        setup.close()


def case_round_robin(vantorel):
    """Round robin over three back ends, one of them down: every request is served, the dead one is left aside."""
    dead = dead_port()
    holder = {}

    def sources(setup):
        holder["a"] = setup.backend()
        holder["c"] = setup.backend()
        return {1: f"127.0.0.1:{holder['a'].port}", 2: f"127.0.0.1:{dead}",
                3: f"127.0.0.1:{holder['c'].port}"}
    setup = Setup(vantorel, sources, [(10, "/", [1, 2, 3], "balancer!retry_after = 60")])
    try:
        codes = [curl("-o", "/dev/null", "-w", "%{http_code}", f"{setup.base}/bytes/1").stdout for _ in range(12)]
        check(codes == [b"200"] * 12, f"answers: {codes}")
        a, c = len(holder["a"].seen), len(holder["c"].seen)
        check(a + c == 12 and abs(a - c) <= 1, f"shares: {a} and {c}")
    finally:
        setup.close()


def case_lighttpd(vantorel):
    """Files of Debian's lighttpd through the mirror, byte for byte, on kept connections both sides."""
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    if not os.path.exists(lighttpd):
        print("SKIP: no lighttpd")
        return
    files = {}

    def sources(setup):
        root = os.path.join(setup.workdir, "lroot")
        os.makedirs(os.path.join(root, "lighty"))
        for n in (0, 1, 1000, 8192, 100001, 4 * 1024 * 1024):
            files[n] = os.urandom(n)
            with open(os.path.join(root, "lighty", f"f{n}"), "wb") as f:
                f.write(files[n])
        lport = free_port()
        conf = os.path.join(setup.workdir, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'server.document-root = "{root}"\nserver.port = {lport}\nserver.bind = "127.0.0.1"\n'
                    f'server.errorlog = "{setup.workdir}/lighttpd.err"\n')
        setup.procs.append(subprocess.Popen([lighttpd, "-D", "-f", conf]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", lport), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        return {1: f"127.0.0.1:{lport}"}
    setup = Setup(vantorel, sources, [(10, "/", [1], "")])
    try:
        for n, data in files.items():
            got = curl("-o", "-", f"{setup.base}/lighty/f{n}").stdout
            check(sha(got) == sha(data), f"lighttpd f{n}: {len(got)} bytes")
        c = Raw(setup.port)
        for _ in range(2):
            for n, data in files.items():
                c.send(f"GET /lighty/f{n} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                a = c.answer()
                check(a is not None and sha(a[2]) == sha(data), f"kept lighttpd f{n}")
        c.send(b"HEAD /lighty/f1000 HTTP/1.1\r\nHost: x\r\n\r\n")
        a = c.answer(head_only=True)
        check(a is not None and a[1].get("content-length") == "1000", f"lighttpd HEAD: {a}")
        c.send(b"GET /lighty/missing HTTP/1.1\r\nHost: x\r\n\r\n")
        a = c.answer()
        check(a is not None and a[0] == 404, f"lighttpd 404: {a and a[0]}")
        c.close()
    finally:
        setup.close()


INTERPRETER = r"""
import http.server, os, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        body = " ".join(str(x) for x in (os.getpid(), os.getppid(), os.getuid(),
                                         os.environ.get("MIRROR_TEST_VAR"), "PATH" in os.environ)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if self.path == "/exit":
            os._exit(0)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
"""


def case_interpreter(vantorel):
    """An interpreter source is started on the first refused connect, without a shell, with its environment,
    as its user; its pid is its own, and its end is noticed: the next request starts it again."""
    holder = {}

    def sources(setup):
        os.chmod(setup.workdir, 0o755)
        script = os.path.join(setup.workdir, "app.py")
        with open(script, "w") as f:
            f.write(INTERPRETER)
        os.chmod(script, 0o644)
        port = free_port()
        # The system's interpreter: one under a user's home may be closed to the other user.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        more = [f"interpreter = {python} {script} {port}", "timeout = 10", "env!MIRROR_TEST_VAR = hello"]
        holder["root"] = os.geteuid() == 0
        if holder["root"]:
            more.append("change_user = nobody")
        bad = [f"interpreter = {python} {script} {free_port()}; touch {setup.workdir}/shell-was-here"]
        return {1: (f"127.0.0.1:{port}", "\n".join(more), "interpreter"),
                2: (f"127.0.0.1:{free_port()}", "\n".join(bad), "interpreter")}
    setup = Setup(vantorel, sources, [(10, "/", [1], ""), (20, "/shell", [2], "")])
    try:
        first = curl("-o", "-", "-w", " %{http_code}", f"{setup.base}/").stdout.decode().split()
        check(len(first) == 6 and first[-1] == "200", f"first answer: {first}")
        if len(first) == 6:
            pid, parent, uid, var, path, _ = first
            check(int(parent) == setup.proc.pid, f"the interpreter's parent is {parent}, not the server")
            check(var == "hello" and path == "True", f"environment: {var} {path}")
            if holder["root"]:
                import pwd
                check(int(uid) == pwd.getpwnam("nobody").pw_uid, f"runs as uid {uid}")
            again = curl("-o", "-", f"{setup.base}/exit").stdout.decode().split()
            check(again and again[0] == pid, f"the same process answers: {again}")
            time.sleep(0.3)
            third = curl("-o", "-", "-w", " %{http_code}", f"{setup.base}/").stdout.decode().split()
            check(len(third) == 6 and third[0] != pid and third[-1] == "200", f"started again: {third}")
        r = curl("-o", "/dev/null", "-w", "%{http_code}", f"{setup.base}/shell/")
        check(r.stdout == b"502", f"a command for a shell: {r.stdout}")
        check(not os.path.exists(os.path.join(setup.workdir, "shell-was-here")), "a shell ran the command")
        log = setup.log()
        check("needs a shell" in log and "has ended" in log, "the log:\n" + log)
    finally:
        setup.close()


def case_upgrade(vantorel):
    """With allow_upgrade, a 101 turns both connections into a tunnel until either side closes; without, no upgrade."""
    setup = None
    holder = {}

    def sources(s):
        holder["b"] = s.backend()
        return {1: f"127.0.0.1:{holder['b'].port}"}
    setup = Setup(vantorel, sources, [(10, "/", [1], ""), (20, "/ws", [1], "allow_upgrade = 1")])
    try:
        c = Raw(setup.port)
        c.send(b"GET /ws/ HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly bytes")
        while b"\r\n\r\n" not in c.pending:
            c.more()
        head, c.pending = c.pending.split(b"\r\n\r\n", 1)
        check(head.startswith(b"HTTP/1.1 101") and b"Upgrade: websocket" in head, f"101: {head!r}")
        want = b"hello from the back end\nearly bytes"
        while len(c.pending) < len(want):
            c.more()
        check(c.pending == want, f"tunnel start: {c.pending!r}")
        c.pending = b""
        big = os.urandom(300000)
        c.send(big)
        while len(c.pending) < len(big):
            c.more()
        check(c.pending == big, f"300 KB through the tunnel: {len(c.pending)} bytes")
        c.pending = b""
        c.send(b"bye")
        check(c.closed() and c.pending == b"", "the tunnel ends with the back end")
        c.close()
        forwarded = holder["b"].seen[0][1]
        check(forwarded.get("upgrade") == "websocket" and "upgrade" in forwarded.get("connection", "").lower(),
              f"the upgrade was not passed on: {forwarded}")
        # Without the key, the same request is no upgrade: the back end answers it as any other.
        r = curl("-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                 f"{setup.base}/switch/")
        check(r.stdout == b"502", f"a 101 without allow_upgrade: {r.stdout}")
        check(curl("-o", "-", f"{setup.base}/bytes/7").stdout == pattern(7), "served after the tunnel")
    finally:
        setup.close()


CASES = {"Bodies": case_bodies, "Framing": case_framing, "Failures": case_failures,
         "Pipelining": case_pipelining, "Smuggling": case_smuggling, "KeepAlive": case_keepalive,
         "RoundRobin": case_round_robin, "Lighttpd": case_lighttpd,
         "Interpreter": case_interpreter, "Upgrade": case_upgrade}


def main():
    vantorel = sys.argv[1]
    for name in sys.argv[2:]:
        CASES[name](vantorel)
    if FAILURES:
        sys.exit(f"{len(FAILURES)} failures")
    print("ok:", " ".join(sys.argv[2:]))


if __name__ == "__main__":
    main()
