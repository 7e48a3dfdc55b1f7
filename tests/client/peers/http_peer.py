#!/usr/bin/env python3
"""HTTP peers for the client tests, built on Python's standard library only.

    http_peer.py static DIR    Python's own file server (SimpleHTTPRequestHandler)
    http_peer.py custom        replies the file server cannot make (see Custom)
    http_peer.py proxy         a forwarding proxy for absolute-URL requests
    http_peer.py tls           the custom replies over TLS, with a certificate
                               made at start (served at /certificate)

Each binds 127.0.0.1 on a port the system picks, prints that port on a
line of its own on standard output, and serves until it is terminated.
"""
import base64
import functools
import gzip
import http.client
import http.server
import json
import os
import sys
import time
import urllib.parse
import zlib


class Quiet:
    def log_message(self, format, *args):
        pass


class Static(Quiet, http.server.SimpleHTTPRequestHandler):
    pass


class Custom(Quiet, http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive; one handler object per connection."""
    protocol_version = "HTTP/1.1"
    user = "alice"
    password = "s3cr:et"
    huge_result = b"none"

    def setup(self):
        super().setup()
        self.requests_on_connection = 0

    def send_body(self, body, status=200, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def stall(self):
        # Neither reads the request body nor answers: the client's own
        # time limit has to end the exchange.
        time.sleep(20)
        self.close_connection = True

    def redirect(self, query):
        # Location from ?to=, status from ?code= (302 by default).
        code = int(query.get("code", ["302"])[0])
        self.send_body(b"moved", status=code, extra=[("Location", query.get("to", ["/"])[0])])

    def do_POST(self):
        if self.path == "/stall":
            return self.stall()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            length = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(length)
            return self.redirect(urllib.parse.parse_qs(url.query))
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.requests_on_connection += 1
        self.send_body(json.dumps({
            "method": self.command,
            "path": self.path,
            "body": body.decode("latin-1"),
            "headers": dict(self.headers.items()),
        }).encode())

    do_DELETE = do_POST
    do_PUT = do_POST

    def do_GET(self):
        self.requests_on_connection += 1
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        route = url.path

        if route == "/length":
            n = int(query.get("n", ["10"])[0])
            body = bytes((i * 7 + 3) % 256 for i in range(n))
            self.send_body(body, extra=[("X-Requests", str(self.requests_on_connection))])
        elif route == "/redirect":
            self.redirect(query)
        elif route == "/chain":
            # n more redirects to /chain?n=n-1, then the end.
            n = int(query.get("n", ["1"])[0])
            if n > 0:
                self.send_body(b"", status=301, extra=[("Location", "chain?n=%d" % (n - 1))])
            else:
                self.send_body(b"end of the chain")
        elif route == "/coded":
            # The body in the coding asked for; "raw" is a bare deflate
            # stream without the zlib wrapper, as some servers send it.
            coding = query.get("coding", ["gzip"])[0]
            n = int(query.get("n", ["100000"])[0])
            plain = b"".join(b"line %d of the coded body\n" % i for i in range(n // 25 + 1))[:n]
            if coding == "gzip":
                coded = gzip.compress(plain)
            elif coding == "raw":
                c = zlib.compressobj(9, zlib.DEFLATED, -15)
                coded = c.compress(plain) + c.flush()
            elif coding == "broken":
                coded = gzip.compress(plain)
                coded = coded[:len(coded) // 2] + b"\0" * 64 + coded[len(coded) // 2 + 64:]
            else:
                coded = zlib.compress(plain)
            name = {"raw": "deflate", "broken": "gzip"}.get(coding, coding)
            self.send_body(coded, extra=[("Content-Encoding", name), ("X-Plain-Length", str(len(plain)))])
        elif route == "/chunked":
            # Pieces of the given sizes, with an extension and a trailer.
            sizes = [int(s) for s in query.get("sizes", ["5,0,3000"])[0].split(",")]
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Content-Length", "1")   # must be ignored
            self.end_headers()
            for i, n in enumerate(sizes):
                if n == 0:
                    continue
                piece = bytes((i + j) % 251 for j in range(n))
                ext = ";name=value" if i % 2 else ""
                self.wfile.write(b"%x%s\r\n" % (n, ext.encode()) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\nX-Checksum: none\r\nX-More: 1\r\n\r\n")
        elif route == "/chunked-bad":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"4\r\nabcd\r\n" + query.get("size", ["zz"])[0].encode() + b"\r\nxyz\r\n0\r\n\r\n")
            self.close_connection = True
        elif route == "/nolength":
            n = int(query.get("n", ["3000"])[0])
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * n)
            self.close_connection = True
        elif route == "/cut":
            # Announces more than it sends, then closes.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"y" * 100)
            self.close_connection = True
        elif route == "/auth":
            expected = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
            if self.headers.get("Authorization") == "Basic " + expected:
                self.send_body(b"welcome " + self.user.encode())
            else:
                self.send_body(b"who are you?", status=401,
                               extra=[("WWW-Authenticate", 'Basic realm="test"')])
        elif route == "/slow":
            # A trickle: pieces with pauses in between, under a length.
            pieces = int(query.get("pieces", ["10"])[0])
            pause = float(query.get("pause", ["0.05"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(pieces * 10))
            self.end_headers()
            for i in range(pieces):
                self.wfile.write(b"%09d\n" % i)
                self.wfile.flush()
                time.sleep(pause)
        elif route == "/bare":
            # Heads as some servers write them: a status line without a
            # reason phrase (?status=207), or lines ended by bare LF (?lf=1).
            status = query.get("status", ["200"])[0]
            end = "\n" if query.get("lf") else "\r\n"
            head = "HTTP/1.1 " + status + " " + end
            head += "Content-Length: 4" + end + "Connection: close" + end + end
            self.wfile.write(head.encode() + b"bare")
            self.close_connection = True
        elif route == "/huge":
            # A long document of zeros in large pieces.  /huge-result then
            # tells whether the client read all of it: one that stops early
            # and hangs up breaks the writes here.
            # With ?skip=K only the last n - K bytes follow the head: a
            # client that counts from K (a test of its counters near a
            # boundary) still sees a whole reply.
            n = int(query.get("n", ["3000000000"])[0])
            skip = int(query.get("skip", ["0"])[0])
            Custom.huge_result = b"started"
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            piece = bytes(1 << 20)
            left = n - skip
            try:
                while left > 0:
                    self.wfile.write(piece[:min(left, len(piece))])
                    left -= min(left, len(piece))
                self.wfile.flush()
                # The client closes once it has counted the last byte.
                self.connection.settimeout(60)
                rest = self.connection.recv(1)
                Custom.huge_result = b"read to the end" if rest == b"" else b"more requests"
            except OSError:
                Custom.huge_result = b"hung up early"
            self.close_connection = True
        elif route == "/huge-result":
            # The sending thread learns of the client's hang-up a moment
            # after the client has gone: wait for it, a bounded while.
            deadline = time.monotonic() + 10
            while Custom.huge_result == b"started" and time.monotonic() < deadline:
                time.sleep(0.01)
            self.send_body(Custom.huge_result)
        elif route == "/stall":
            self.stall()
        elif route == "/empty":
            self.send_response(204)
            self.end_headers()
        elif route == "/request":
            # What arrived, for checks of the request head.
            self.send_body(json.dumps({
                "line": self.requestline,
                "headers": dict(self.headers.items()),
                "hosts": self.headers.get_all("Host", []),
            }).encode())
        else:
            self.send_body(b"no such route", status=404)


class Proxy(Quiet, http.server.BaseHTTPRequestHandler):
    """Forwards absolute-URL requests and marks the replies it relays."""
    protocol_version = "HTTP/1.1"

    def relay(self):
        target = urllib.parse.urlsplit(self.path)
        if target.scheme != "http" or not target.hostname:
            self.send_error(400, "absolute http URL expected")
            return
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("connection", "keep-alive", "proxy-connection")}
        path = target.path or "/"
        if target.query:
            path += "?" + target.query
        upstream = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=30)
        try:
            upstream.request(self.command, path, body=body, headers=headers)
            reply = upstream.getresponse()
            data = reply.read()
        finally:
            upstream.close()
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Proxy-Request-Line", self.requestline)
        self.end_headers()
        self.wfile.write(data)

    do_GET = relay
    do_POST = relay


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class TlsCustom(Custom):
    """The custom routes over TLS, and /certificate: the server's own
    certificate (PEM), for a client that verifies against it."""
    certificate = b""

    def do_GET(self):
        if self.path == "/certificate":
            self.send_body(TlsCustom.certificate)
        else:
            super().do_GET()


def tls_server(server):
    """Wraps `server` in TLS with a certificate made now with openssl req."""
    import ssl
    import subprocess
    import tempfile
    work = tempfile.mkdtemp(prefix="vantorel-tls-peer-")
    key, crt = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    with open(crt, "rb") as f:
        TlsCustom.certificate = f.read()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    for name in (key, crt):
        os.unlink(name)
    os.rmdir(work)


def main():
    mode = sys.argv[1]
    if mode == "static":
        handler = functools.partial(Static, directory=sys.argv[2])
    elif mode == "custom":
        handler = Custom
    elif mode == "proxy":
        handler = Proxy
    elif mode == "tls":
        handler = TlsCustom
    else:
        sys.exit("unknown mode " + mode)
    server = Server(("127.0.0.1", 0), handler)
    if mode == "tls":
        tls_server(server)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
