#!/usr/bin/env python3
"""End-to-end tests: the real `vantorel` executable on a free loopback port,
driven by curl and Python's http.client.

Each test writes its own configuration into a temporary directory, starts
the server, waits until the port answers and stops it by its process id.
Every wait is bounded."""
import argparse
import base64
import glob
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
START_TIMEOUT = 15.0
STOP_TIMEOUT = 15.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def content_length_of_head(f):
    """Reads the header lines of an answer from the file `f` up to the
    empty line; its Content-Length, or None without one."""
    length = None
    while True:
        line = f.readline().strip()
        if not line:
            return length
        name, _, value = line.partition(b":")
        if name.lower() == b"content-length":
            length = int(value)


class Server:
    """One vantorel process on its own configuration."""

    def __init__(self, workdir, config_text):
        self.workdir = workdir
        self.config = os.path.join(workdir, "vantorel.conf")
        self.write_config(config_text)
        self.out = open(os.path.join(workdir, "stdout"), "w+")
        self.err = open(os.path.join(workdir, "stderr"), "w+")
        self.proc = None

    def write_config(self, text):
        tmp = self.config + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, self.config)

    def start(self, port):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        self.proc = subprocess.Popen([exe, "-C", self.config], stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL)

        def answers():
            if self.proc.poll() is not None:
                raise AssertionError("the server exited at start-up:\n" + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(answers, START_TIMEOUT, "the server to listen")

    def stderr(self):
        with open(self.err.name) as f:
            return f.read()

    def send(self, sig):
        self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM):
        try:
            if self.proc is None or self.proc.poll() is not None:
                return self.proc.returncode if self.proc else 0
            self.proc.send_signal(sig)
            try:
                return self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("the server did not stop on " + str(sig))
        finally:
            self.out.close()
            self.err.close()


def module_dir(workdir):
    """The build's plug-ins and the test plug-ins in one directory."""
    d = os.path.join(workdir, "modules")
    os.mkdir(d)
    sources = [os.path.join(ARGS.binary_dir, "lib", "vantorel"), ARGS.module_dir]
    for src in sources:
        for f in glob.glob(os.path.join(src, "*")):
            target = os.path.join(d, os.path.basename(f))
            if not os.path.exists(target):
                os.symlink(f, target)
    return d


class E2E(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vantorel-e2e-")
        self.modules = module_dir(self.workdir)
        self.port = free_port()
        self.server = None

    def tearDown(self):
        status = None
        if self.server is not None:
            status = self.server.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if status not in (None, 0):
            self.fail("the server exited with status %s" % status)

    # ----------------------------------------------------------- helpers
    def config(self, extra="", server_keys=""):
        return (
            "server!port = %d\n"
            "server!listen = 127.0.0.1\n"
            "server!module_dir = %s\n"
            "server!timeout = 5\n"
            "%s"
            "vserver!1!nick = default\n"
            "vserver!1!document_root = %s\n"
            "vserver!1!rule!1!match = default\n"
            "vserver!1!rule!1!handler = e2e_echo\n"
            "%s" % (self.port, self.modules, server_keys, self.workdir, extra))

    def start(self, extra="", server_keys=""):
        self.server = Server(self.workdir, self.config(extra, server_keys))
        self.server.start(self.port)
        return self.server

    def get(self, path="/", headers=None, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read().decode("latin-1")
        finally:
            conn.close()

    def curl(self, *args):
        cmd = ["curl", "-s", "-S", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}"] + list(args)
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
        body, _, code = out.stdout.rpartition("\n")
        return int(code or 0), body

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    # ------------------------------------------------------------ cases
    def test_VirtualHosts(self):
        self.start(
            "vserver!20!nick = example\n"
            "vserver!20!domain!1 = example.test\n"
            "vserver!20!domain!2 = *.wild.test\n"
            "vserver!20!document_root = %s\n"
            "vserver!20!rule!1!match = default\n"
            "vserver!20!rule!1!handler = e2e_echo\n" % self.workdir)
        cases = [("example.test", "example"), ("a.wild.test", "example"), ("example.test:%d" % self.port, "example"),
                 ("other.test", "default"), ("example", "example")]
        for host, nick in cases:
            with self.subTest(host=host):
                status, _, body = self.get("/x", {"Host": host})
                self.assertEqual(status, 200)
                self.assertIn("vserver=%s " % nick, body)
        code, body = self.curl("-H", "Host: example.test", self.url("/via-curl"))
        self.assertEqual((code, body.strip()), (200, "vserver=example path=/via-curl user="))
        # The Server header and the error pages name the platform.
        import platform
        status, headers, body = self.get("/x")
        self.assertRegex(headers.get("Server", ""), r"^Vantorel/[0-9.]+b\d+ \(%s\)$" % platform.system())
        raw = self.raw(b"GET / HTTP/1.1\r\n\r\n")
        self.assertIn("(%s)" % platform.system(), raw.split("\r\n\r\n", 1)[-1])

    def test_Rules(self):
        # The prefix rule has the higher priority; the default catches the
        # rest.  A rule without a handler gives its error page.
        self.start(
            "vserver!1!rule!10!match = e2e_prefix\n"
            "vserver!1!rule!10!match!prefix = /none/\n")
        self.assertEqual(self.get("/none/x")[0], 405)
        status, _, body = self.get("/other")
        self.assertEqual((status, body.strip()), (200, "vserver=default path=/other user="))

    def test_AllowList(self):
        self.start(
            "vserver!1!rule!10!match = e2e_prefix\n"
            "vserver!1!rule!10!match!prefix = /closed/\n"
            "vserver!1!rule!10!handler = e2e_echo\n"
            "vserver!1!rule!10!allow_from = 10.0.0.0/8, 192.168.1.1\n"
            "vserver!1!rule!20!match = e2e_prefix\n"
            "vserver!1!rule!20!match!prefix = /open/\n"
            "vserver!1!rule!20!handler = e2e_echo\n"
            "vserver!1!rule!20!allow_from = 10.0.0.0/8, 127.0.0.0/8\n")
        self.assertEqual(self.get("/closed/a")[0], 403)
        self.assertEqual(self.get("/open/a")[0], 200)

    def auth_config(self, methods):
        return ("vserver!1!rule!10!match = e2e_prefix\n"
                "vserver!1!rule!10!match!prefix = /private/\n"
                "vserver!1!rule!10!handler = e2e_echo\n"
                "vserver!1!rule!10!auth = e2e_users\n"
                "vserver!1!rule!10!auth!methods = %s\n"
                "vserver!1!rule!10!auth!realm = test realm\n" % methods)

    def test_BasicAuth(self):
        self.start(self.auth_config("basic"))
        status, headers, _ = self.get("/private/a")
        self.assertEqual(status, 401)
        self.assertIn('Basic realm="test realm"', headers.get("WWW-Authenticate", ""))
        code, body = self.curl("-u", "alice:secret", self.url("/private/a"))
        self.assertEqual((code, body.strip()), (200, "vserver=default path=/private/a user=alice"))
        for creds in ("alice:wrong", "bob:secret", "alice:"):
            with self.subTest(creds=creds):
                self.assertEqual(self.curl("-u", creds, self.url("/private/a"))[0], 401)
        self.assertEqual(self.get("/public")[0], 200)

    def test_DigestAuth(self):
        self.start(self.auth_config("digest"))
        status, headers, _ = self.get("/private/d")
        self.assertEqual(status, 401)
        self.assertIn("Digest", headers.get("WWW-Authenticate", ""))
        code, body = self.curl("--digest", "-u", "alice:secret", self.url("/private/d?q=1"))
        self.assertEqual(code, 200)
        self.assertIn("user=alice", body)
        self.assertEqual(self.curl("--digest", "-u", "alice:wrong", self.url("/private/d"))[0], 401)
        # Basic credentials where only Digest is offered are refused.
        self.assertEqual(self.curl("-u", "alice:secret", self.url("/private/d"))[0], 401)

    def test_PasswordFileAndDirectoryRule(self):
        # The site's own plug-ins: the "directory" rule and the "htdigest"
        # validator with its password file.
        import hashlib
        digest_file = os.path.join(self.workdir, "users.digest")
        with open(digest_file, "w") as f:
            ha1 = hashlib.md5(b"carol:files:pass word").hexdigest()
            f.write("carol:files:%s\n" % ha1)
        self.start(
            "vserver!1!rule!10!match = directory\n"
            "vserver!1!rule!10!match!directory = /vault\n"
            "vserver!1!rule!10!handler = e2e_echo\n"
            "vserver!1!rule!10!auth = htdigest\n"
            "vserver!1!rule!10!auth!methods = digest\n"
            "vserver!1!rule!10!auth!realm = files\n"
            "vserver!1!rule!10!auth!passwdfile = %s\n" % digest_file)
        self.assertEqual(self.get("/vault/x")[0], 401)
        code, body = self.curl("--digest", "-u", "carol:pass word", self.url("/vault/x"))
        self.assertEqual((code, body.strip()), (200, "vserver=default path=/vault/x user=carol"))
        self.assertEqual(self.curl("--digest", "-u", "carol:wrong", self.url("/vault/x"))[0], 401)
        self.assertEqual(self.get("/vaultish")[0], 200)

    def test_HtpasswdFilesWithCurl(self):
        # Basic authentication against files written by the system's
        # htpasswd tool, one user per format it writes.
        passwd_file = os.path.join(self.workdir, "users.htpasswd")
        for flag, user in (("-m", "md5"), ("-s", "sha"), ("-B", "bcrypt")):
            subprocess.run(["htpasswd", "-b", flag] + (["-c"] if user == "md5" else []) +
                           [passwd_file, user, "pw of " + user],
                           check=True, capture_output=True, timeout=20)
        self.start(
            "vserver!1!rule!10!match = directory\n"
            "vserver!1!rule!10!match!directory = /members\n"
            "vserver!1!rule!10!handler = e2e_echo\n"
            "vserver!1!rule!10!auth = htpasswd\n"
            "vserver!1!rule!10!auth!methods = basic\n"
            "vserver!1!rule!10!auth!realm = members\n"
            "vserver!1!rule!10!auth!passwdfile = %s\n" % passwd_file)
        self.assertEqual(self.get("/members/x")[0], 401)
        for user in ("md5", "sha", "bcrypt"):
            code, body = self.curl("-u", "%s:pw of %s" % (user, user), self.url("/members/x"))
            self.assertEqual((code, body.strip()), (200, "vserver=default path=/members/x user=%s" % user))
            self.assertEqual(self.curl("-u", user + ":wrong", self.url("/members/x"))[0], 401)
        self.assertEqual(self.curl("-u", "nobody:pw of md5", self.url("/members/x"))[0], 401)

    def raw(self, data, timeout=5):
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            chunks = []
            while True:
                try:
                    c = s.recv(65536)
                except socket.timeout:
                    break
                if not c:
                    break
                chunks.append(c)
            return b"".join(chunks).decode("latin-1")

    def test_ErrorPages(self):
        self.start("vserver!1!rule!10!match = e2e_prefix\nvserver!1!rule!10!match!prefix = /none/\n")
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", "400"),
            (b"GET x HTTP/1.1\r\nHost: x\r\n\r\n", "400"),
            (b"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", "501"),
            (b"GET / HTTP/2.7\r\nHost: x\r\n\r\n", "505"),
            (b"GET /none/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "405"),
            (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Long: " + b"a" * 8000 + b"\r\n\r\n", "431"),
            (b"GET /" + b"a" * 8000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", "414"),
        ]
        for request, code in cases:
            with self.subTest(code=code):
                answer = self.raw(request)
                self.assertTrue(answer.startswith("HTTP/1.1 " + code), answer[:100])
                self.assertIn("<h1>" + code, answer)
                self.assertIn("Vantorel web server", answer)
        # The server still serves after all of them.
        self.assertEqual(self.get("/")[0], 200)

    def test_KeepAlive(self):
        self.start()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.connect()
        first = conn.sock
        for i in range(200):
            conn.request("GET", "/k%d" % i)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read().decode().strip(), "vserver=default path=/k%d user=" % i)
            self.assertIs(conn.sock, first, "the connection was closed after request %d" % i)
        conn.close()

    def test_Pipelining(self):
        self.start()
        n = 20
        requests = b"".join(b"GET /p%d HTTP/1.1\r\nHost: x\r\n\r\n" % i for i in range(n))
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(requests)
            f = s.makefile("rb")
            for i in range(n):
                status = f.readline().split()
                self.assertEqual(status[:2], [b"HTTP/1.1", b"200"], "answer %d" % i)
                length = content_length_of_head(f)
                self.assertIsNotNone(length)
                self.assertEqual(f.read(length).decode().strip(), "vserver=default path=/p%d user=" % i)

    def answers(self, data):
        """Status codes and echoed paths of every answer the bytes got, in
        order; the server must end the connection after the last one."""
        text = self.raw(data, timeout=10)
        codes = re.findall(r"(?:^|\n)HTTP/1\.[01] (\d{3}) ", text)
        paths = [part.split()[0] for part in text.split("path=")[1:]]
        return codes, paths

    # The framing table: bytes that peers on the way may read as another
    # request.  Each is refused with the one answer shown and the
    # connection ends; "/smuggled" must never be served.
    SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
    FRAMING = [
        ("CL and TE", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"),
        ("TE and CL", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         b"Content-Length: 40\r\n\r\n0\r\n\r\n", "400"),
        ("two lengths", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 40\r\n\r\n", "400"),
        ("list length", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 40\r\n\r\n", "400"),
        ("signed length", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", "400"),
        ("empty length", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", "400"),
        ("folded length", b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n 40\r\n\r\n", "400"),
        ("folded TE", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", "400"),
        ("blank before colon", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n", "400"),
        ("tab in name", b"POST /a HTTP/1.1\r\nHost: x\r\nContent\tLength: 40\r\n\r\n", "400"),
        ("bare CR in value", b"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\rContent-Length: 40\r\n\r\n", "400"),
        ("bare CR line", b"GET /a HTTP/1.1\r\nHost: x\r\n\rContent-Length: 40\r\n\r\n", "400"),
        ("NUL in value", b"GET /a HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", "400"),
        ("TE on 1.0", b"POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"),
        ("coding after chunked", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", "400"),
        ("unknown coding", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", "501"),
        ("chunk size junk", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4x\r\nabcd\r\n0\r\n\r\n", "400"),
        ("chunk without CRLF", b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", "400"),
        ("bad host", b"GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "400"),
        ("two hosts", b"GET /a HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"),
        ("no version", b"GET /a\r\nHost: x\r\n\r\n", "400"),
    ]

    def test_FramingHasOneReading(self):
        self.start()
        for name, head, code in self.FRAMING:
            with self.subTest(name):
                codes, paths = self.answers(head + self.SMUGGLED)
                self.assertEqual((codes, paths), ([code], []))

        # The readings that are sound are served, the second request too:
        # the table above is not refused for any bytes at all.
        sound = [
            # An empty line ends the head whatever ended the line before it:
            # the second request's "Connection: close" is its own.
            (b"GET /a HTTP/1.1\r\nHost: x\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             ["200", "200"], ["/a", "/b"]),
            (b"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: x\r\n"
             b"Connection: close\r\n\r\n", ["200", "200"], ["/a", "/b"]),
            (b"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n"
             b"T: v\r\n\r\nGET /b HTTP/1.1\r\nHost: X\r\nConnection: close\r\n\r\n", ["200", "200"], ["/a", "/b"]),
            (b"GET /a HTTP/1.2\r\nHost: x\r\nConnection: close\r\n\r\n", ["200"], ["/a"]),
            (b"GET /a/. HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", ["200"], ["/a/"]),
        ]
        for data, codes, paths in sound:
            with self.subTest(data[:40]):
                self.assertEqual(self.answers(data), (codes, paths))

    def test_MethodAnswers(self):
        self.start()
        allow = "\r\nAllow: GET, HEAD, POST, OPTIONS\r\n"
        cases = [
            (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "200", allow),
            (b"OPTIONS /a HTTP/1.1\r\nHost: x\r\n\r\n", "200", allow),
            (b"PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "405", allow),
            (b"CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", "405", allow),
        ]
        for request, code, header in cases:
            with self.subTest(request[:20]):
                answer = self.raw(request)
                self.assertTrue(answer.startswith("HTTP/1.1 " + code + " "), answer[:100])
                self.assertIn(header, answer.partition("\r\n\r\n")[0] + "\r\n")
        # The engine's answer to OPTIONS carries no page.
        self.assertIn("\r\nContent-Length: 0\r\n", self.raw(cases[0][0]))
        self.assertEqual(self.curl("-X", "OPTIONS", self.url("/a"))[0], 200)

    def test_BodiesAreReadOnce(self):
        self.start("vserver!1!rule!10!match = e2e_prefix\nvserver!1!rule!10!match!prefix = /body/\n"
                   "vserver!1!rule!10!handler = e2e_body\n")
        text = self.raw(b"POST /body/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"c\r\nHellO world1\r\n3;ext\r\n!!!\r\n0\r\nTrailer: t\r\n\r\n"
                        b"POST /body/b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
        bodies = [part.partition("\r\n\r\n")[2][:15] for part in text.split("HTTP/1.1 200 OK")[1:]]
        self.assertEqual(bodies, ["HellO world1!!!", "hello"])

    def test_FullServer(self):
        # 20 descriptors: 10 for connections, of which 3 may be open.
        self.start(server_keys="server!fdlimit = 20\n")
        idle = [socket.create_connection(("127.0.0.1", self.port), timeout=5) for _ in range(3)]
        try:
            # The accepted ones are served, so the count is reached.
            for s in idle:
                s.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"200", s.recv(4096))
            # Sent nothing: the answer comes at the accept, and a request
            # left unread would turn the close into a reset.
            answer = self.raw(b"")
            self.assertTrue(answer.startswith("HTTP/1.0 503 Service Unavailable"), answer[:80])
        finally:
            for s in idle:
                s.close()
        wait_for(lambda: self.get_status_or_none() == 200, 10, "the server to serve again")

    def get_status_or_none(self):
        try:
            return self.get("/")[0]
        except OSError:
            return None

    def test_Stop(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                self.start()
                self.assertEqual(self.get("/")[0], 200)
                self.assertEqual(self.server.stop(sig), 0)
                self.assertNotEqual(self.get_status_or_none(), 200)
                self.server = None

    def test_Reload(self):
        server = self.start()
        extra = ("vserver!20!nick = new\nvserver!20!domain!1 = new.test\n"
                 "vserver!20!document_root = %s\nvserver!20!rule!1!match = default\n"
                 "vserver!20!rule!1!handler = e2e_echo\n" % self.workdir)
        self.assertIn("vserver=default", self.get("/", {"Host": "new.test"})[2])

        # A client keeps asking while the server reloads several times:
        # every request is answered.
        failures = []
        done = threading.Event()
        served = [0]

        def client():
            while not done.is_set():
                try:
                    status = self.get("/busy")[0]
                    if status != 200:
                        failures.append(status)
                    served[0] += 1
                except OSError as e:
                    failures.append(repr(e))
        t = threading.Thread(target=client)
        t.start()
        try:
            for i in range(5):
                server.write_config(self.config(extra if i % 2 == 0 else ""))
                before = served[0]
                server.send(signal.SIGHUP)
                wait_for(lambda: served[0] > before + 5, 10, "requests after a reload")
        finally:
            done.set()
            t.join(20)
        self.assertEqual(failures, [])
        # The last configuration written had the new virtual server.
        self.assertIn("vserver=new", self.get("/", {"Host": "new.test"})[2])

    def test_ReloadAfterGivingUpRoot(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give it up")
        # The reloaded configuration must stay readable by the new user.
        os.chmod(self.workdir, 0o755)
        server = self.start(server_keys="server!user = nobody\n")
        with open("/proc/%d/status" % server.proc.pid) as f:
            uid_line = [l for l in f if l.startswith("Uid:")][0]
        self.assertNotEqual(uid_line.split()[1], "0")
        server.write_config(self.config("vserver!20!nick = after\nvserver!20!domain!1 = after.test\n"
                                        "vserver!20!document_root = %s\nvserver!20!rule!1!match = default\n"
                                        "vserver!20!rule!1!handler = e2e_echo\n" % self.workdir,
                                        "server!user = nobody\n"))
        os.chmod(server.config, 0o644)
        server.send(signal.SIGHUP)
        wait_for(lambda: "vserver=after" in self.get("/", {"Host": "after.test"})[2], 10, "the reload")
        self.assertNotIn("reload failed", server.stderr())

    def test_ReloadKeepsServingOnBadConfig(self):
        server = self.start()
        server.write_config(self.config() + "server!no_such_key = 1\n")
        server.send(signal.SIGHUP)
        wait_for(lambda: "reload failed" in server.stderr(), 10, "the reload to fail")
        self.assertIn('Unknown key "no_such_key"', server.stderr())
        self.assertEqual(self.get("/")[0], 200)
        # A later good configuration is taken.
        server.write_config(self.config("vserver!20!nick = later\nvserver!20!domain!1 = later.test\n"
                                        "vserver!20!document_root = %s\nvserver!20!rule!1!match = default\n"
                                        "vserver!20!rule!1!handler = e2e_echo\n" % self.workdir))
        server.send(signal.SIGHUP)
        wait_for(lambda: "vserver=later" in self.get("/", {"Host": "later.test"})[2], 10, "the good reload")

    def w3c_logger(self, log):
        if not os.path.exists(os.path.join(ARGS.binary_dir, "lib", "vantorel", "libaddon_w3c.so")):
            self.skipTest("the w3c logger is not built")
        return ("vserver!1!logger = w3c\n"
                "vserver!1!logger!all!type = file\n"
                "vserver!1!logger!all!filename = %s\n" % log)

    def read_log(self, path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except OSError:
            return ""

    def test_W3CLog(self):
        log = os.path.join(self.workdir, "access.log")
        server = self.start(self.w3c_logger(log), server_keys="server!log_flush_lapse = 1\n")
        self.assertEqual(self.get("/first")[0], 200)
        # A request cannot forge a line of its own: control bytes, blanks
        # and quotes are written escaped.
        self.raw(b"GET /x%0d%0a12:00:00%20GET%20/forged\"q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.raw(b"BREW /refused HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(server.stop(), 0)
        self.server = None
        text = self.read_log(log)
        lines = text.splitlines()
        self.assertEqual(lines[0], "#Version: 1.0", text)
        self.assertTrue(any(l.endswith(" GET /first") for l in lines), text)
        self.assertFalse(any(l.endswith("GET /forged\"q") or "/forged" in l.split(" ", 1)[0] for l in lines), text)
        self.assertFalse(any(l.startswith("12:00:00 GET") for l in lines), text)
        self.assertTrue(any("%0D%0A" in l.upper() for l in lines), text)
        # The refused request is logged too, as an error line.
        self.assertEqual(len([l for l in lines if "[error]" in l]), 2, text)

    def test_LogReopen(self):
        log = os.path.join(self.workdir, "access.log")
        server = self.start(self.w3c_logger(log), server_keys="server!log_flush_lapse = 1\n")
        self.assertEqual(self.get("/before")[0], 200)
        wait_for(lambda: "/before" in self.read_log(log), 10, "the first line")
        os.rename(log, log + ".1")
        server.send(signal.SIGUSR1)
        # The signal is handled between steps: the reopened file shows
        # that it was, and what follows goes there.
        wait_for(lambda: os.path.exists(log), 10, "the log to be reopened")
        self.assertEqual(self.get("/after")[0], 200)
        wait_for(lambda: "/after" in self.read_log(log), 10, "a line in the reopened log")
        self.assertNotIn("/after", self.read_log(log + ".1"))
        self.assertNotIn("/before", self.read_log(log))
        self.assertEqual(server.proc.poll(), None)

    def test_PidFile(self):
        pidfile = os.path.join(self.workdir, "vantorel.pid")
        victim = os.path.join(self.workdir, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        # A link planted where the file goes is replaced, not followed.
        os.symlink(victim, pidfile + ".worker")
        server = self.start(server_keys="server!pid_file = %s\n" % pidfile)
        # Written once the server listens.
        wait_for(lambda: not os.path.islink(pidfile + ".worker"), 10, "the process-id file")
        with open(pidfile + ".worker") as f:
            self.assertEqual(f.read(), "%d\n" % server.proc.pid)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual([n for n in os.listdir(self.workdir) if n.startswith("vantorel.pid.worker.")], [])
        # A clean stop takes it away.
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(pidfile + ".worker"))
        # One that names another process is left alone.
        second = self.start(server_keys="server!pid_file = %s\n" % pidfile)
        wait_for(lambda: os.path.exists(pidfile + ".worker"), 10, "the process-id file")
        with open(pidfile + ".worker", "w") as f:
            f.write("1\n")
        self.assertEqual(second.stop(), 0)
        with open(pidfile + ".worker") as f:
            self.assertEqual(f.read(), "1\n")

    def test_CheckConfig(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        good = os.path.join(self.workdir, "good.conf")
        bad = os.path.join(self.workdir, "bad.conf")
        with open(good, "w") as f:
            f.write(self.config())
        with open(bad, "w") as f:
            f.write(self.config() + "vserver!0!nick = zero\n")
        ok = subprocess.run([exe, "-t", "-C", good], capture_output=True, text=True, timeout=20)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertIn("valid", ok.stdout)
        ko = subprocess.run([exe, "-t", "-C", bad], capture_output=True, text=True, timeout=20)
        self.assertNotEqual(ko.returncode, 0)
        self.assertIn("Invalid Virtual Server entry '0'", ko.stderr)
        missing = subprocess.run([exe, "-t", "-C", bad + ".none"], capture_output=True, text=True, timeout=20)
        self.assertNotEqual(missing.returncode, 0)
        # Checking binds nothing: the port stays free.
        with socket.socket() as s:
            s.bind(("127.0.0.1", self.port))

    def readme_rule_examples(self):
        """The examples of conf/README.md that configure a rule, each as its
        lines.  The format's own illustration (it includes files that are
        not there) is left out."""
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "conf", "README.md")
        with open(readme) as f:
            blocks = f.read().split("```")[1::2]
        return [b.strip("\n") for b in blocks if "!rule!" in b and "include" not in b]

    def test_ConfReadmeExamples(self):
        # Each example configures a rule of vserver 1 beside the default
        # rule that serves files; the examples' own paths become files
        # of this test.
        import hashlib
        for d in ("admin", "private", "team", "downloads", "site"):
            os.mkdir(os.path.join(self.workdir, d))
        for name in ("a.txt", "admin/a.txt", "private/a.txt", "team/a.txt", "downloads/a.zip",
                     "site/a.txt", "p.png"):
            with open(os.path.join(self.workdir, name), "w") as f:
                f.write("content of %s\n" % name + "text " * 200)
        with open(os.path.join(self.workdir, "srv-admin.txt"), "w") as f:
            f.write("")
        users = os.path.join(self.workdir, "users")
        subprocess.run(["htpasswd", "-b", "-c", "-m", users, "ann", "ann's pw"], check=True,
                       capture_output=True, timeout=20)
        team = os.path.join(self.workdir, "team.digest")
        with open(team, "w") as f:
            f.write("bob:Team:%s\n" % hashlib.md5(b"bob:Team:bob's pw").hexdigest())
        # The reverse proxy's example relays to two back ends: Python's own
        # file server on each of the ports it names.
        os.mkdir(os.path.join(self.workdir, "static"))
        with open(os.path.join(self.workdir, "static", "a.txt"), "w") as f:
            f.write("content of static/a.txt\n")
        back_ends = []
        for documented in ("127.0.0.1:8001", "127.0.0.1:8002"):
            port = free_port()
            back_ends.append((documented, port, subprocess.Popen(
                [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", self.workdir, str(port)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        self.addCleanup(lambda: [p.kill() or p.wait() for _, _, p in back_ends])
        for _, port, proc in back_ends:
            deadline = time.monotonic() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the back end did not listen")
                    time.sleep(0.05)
        admins = os.path.join(self.workdir, "admins")
        subprocess.run(["htpasswd", "-b", "-c", "-B", admins, "root", "root's pw"], check=True,
                       capture_output=True, timeout=20)
        os.mkdir(os.path.join(self.workdir, "empty"))
        paths = {"/srv/admin": os.path.join(self.workdir, "admin"), "/etc/vantorel/users": users,
                 "/etc/vantorel/team.digest": team, "/etc/vantorel/admins": admins,
                 "/var/www/empty": os.path.join(self.workdir, "empty")}
        paths.update({documented: "127.0.0.1:%d" % port for documented, port, _ in back_ends})

        # What each example must do, found by the first of these lines
        # that it holds (the handlers first: their examples also
        # hold the matches and validators below).
        probes = {
            "handler = redir": [(["/old/a.txt"], 308, None), (["/a.txt"], 200, "content of a.txt")],
            "handler = admin": [(["-d", "get server.port\n", "/server-admin/"], 401, None),
                                (["-u", "root:root's pw", "--data-binary", "get server.port\n", "/server-admin/"],
                                 200, "server.port is %d" % self.port)],
            "handler = status": [(["/server-status"], 200, None)],
            "handler = mirror": [(["/a.txt"], 200, "content of a.txt"),
                                 (["/static/a.txt"], 200, "content of static/a.txt")],
            "match!directory = /admin": [(["/admin/a.txt"], 200, "content of admin/a.txt")],
            "match!extensions": [(["/p.png"], 200, "content of p.png")],
            "match!request": [(["/downloads/a.zip"], 403, None), (["/a.txt"], 200, "content of a.txt")],
            "match!method = post": [(["/a.txt"], 200, "content of a.txt"),
                                    (["-X", "POST", "-d", "x", "/a.txt"], 405, None)],
            "match = and": [(["/admin/a.txt"], 200, "content of admin/a.txt")],
            "auth = htpasswd": [(["/private/a.txt"], 401, None),
                                (["-u", "ann:ann's pw", "/private/a.txt"], 200, "content of private/a.txt"),
                                (["-u", "ann:wrong", "/private/a.txt"], 401, None),
                                (["/a.txt"], 200, "content of a.txt")],
            "auth = htdigest": [(["/team/a.txt"], 401, None),
                                (["--digest", "-u", "bob:bob's pw", "/team/a.txt"], 200, "content of team/a.txt"),
                                (["--digest", "-u", "bob:wrong", "/team/a.txt"], 401, None)],
            "handler!refuse_outside_links": [(["--compressed", "/a.txt"], 200, "content of a.txt")],
            "encoder!deflate": [(["--compressed", "/a.txt"], 200, "content of a.txt")],
            "rule!1!handler = file": [(["/a.txt"], 200, "content of a.txt")],
        }
        examples = self.readme_rule_examples()
        self.assertGreaterEqual(len(examples), 9)
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        for example in examples:
            with self.subTest(example=example.splitlines()[0]):
                marker = [m for m in probes if m in example]
                self.assertTrue(marker, "no probe for the example:\n" + example)
                text = example
                for documented, here in paths.items():
                    text = text.replace(documented, here)
                config = self.config(text + "\n").replace("e2e_echo", "file")
                server = Server(self.workdir, config)
                checked = subprocess.run([exe, "-t", "-C", server.config], capture_output=True, text=True,
                                         timeout=20)
                self.assertEqual(checked.returncode, 0, checked.stderr)
                self.assertNotIn("Warning", checked.stderr)
                server.start(self.port)
                try:
                    for args, code, content in probes[marker[0]]:
                        got, body = self.curl(*(args[:-1] + [self.url(args[-1])]))
                        self.assertEqual(got, code, (args, body))
                        if content is not None:
                            self.assertIn(content, body)
                finally:
                    self.assertEqual(server.stop(), 0)

    def test_CheckConfigNamesKeyAndFile(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        conf = os.path.join(self.workdir, "site.conf")
        cases = [
            ("vserver!1!rule!10!match = default\nvserver!1!rule!10!auth = e2e_users\n"
             "vserver!1!rule!10!auth!realm = R\n", "vserver!1!rule!10!auth!methods: authentication needs"),
            ("vserver!1!domain = example.test\n", "vserver!1!domain: host names are written one per key"),
            ("vserver!1!rule!5!match = default\nvserver!1!rule!5!document_root = %s/none\n" % self.workdir,
             "vserver!1!rule!5!document_root: the document root '%s/none' does not exist" % self.workdir),
            ("vserver!1!logger = w3c\nvserver!1!logger!all!type = file\n"
             "vserver!1!logger!all!filename = %s/none/access.log\n" % self.workdir,
             "vserver!1!logger!all!filename: the directory '%s/none' of the log file does not exist" % self.workdir),
        ]
        for extra, message in cases:
            with self.subTest(message=message):
                with open(conf, "w") as f:
                    f.write(self.config(extra))
                for args in (["-t", "-C", conf], ["-C", conf]):
                    out = subprocess.run([exe] + args, capture_output=True, text=True, timeout=20)
                    self.assertEqual(out.returncode, 1, out.stderr)
                    self.assertIn("ERROR: %s: %s" % (conf, message), out.stderr)
        # The last line without a line break counts.
        with open(conf, "w") as f:
            f.write(self.config().rstrip("\n") + "\nvserver!1!domain = x")
        out = subprocess.run([exe, "-t", "-C", conf], capture_output=True, text=True, timeout=20)
        self.assertIn("vserver!1!domain: host names", out.stderr)

    def test_Options(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        v = subprocess.run([exe, "-v"], capture_output=True, text=True, timeout=20)
        self.assertEqual(v.returncode, 0)
        self.assertRegex(v.stdout, r"^Vantorel Web Server \d")
        h = subprocess.run([exe, "-h"], capture_output=True, text=True, timeout=20)
        self.assertEqual(h.returncode, 0)
        self.assertIn("-C FILE", h.stdout)
        bad = subprocess.run([exe, "-Z"], capture_output=True, text=True, timeout=20)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("unknown option", bad.stderr)
        self.assertIn("Usage", bad.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary-dir", required=True)
    parser.add_argument("--module-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.binary_dir = os.path.abspath(ARGS.binary_dir)
    ARGS.module_dir = os.path.abspath(ARGS.module_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
