#!/usr/bin/env python3
"""End-to-end TLS and IPv6: the real `vantorel` executable on free loopback
ports, its TLS port driven by curl, Python's ssl and openssl s_client, and
the fetch tool against our server and nginx.

The certificates are made for each run with `openssl req`: a CA, and one
certificate per site signed by it, so that verification is real.  Every
wait is bounded."""
import argparse
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e  # noqa: E402  (Server, free_port, module_dir)
from test_e2e import Server, content_length_of_head, free_port, wait_for  # noqa: E402

ARGS = None


def heavy_cases_wanted():
    return os.environ.get("VANTOREL_HEAVY_TESTS") == "1"


def run(cmd, **kw):
    kw.setdefault("timeout", 30)
    return subprocess.run(cmd, capture_output=True, **kw)


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Certificates:
    """A CA and certificates signed by it, in `directory`."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_key = self.path("ca.key")
        self.ca = self.path("ca.crt")
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Test CA"], check=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def make(self, name, alt_names):
        key, csr, crt = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".crt")
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=" + ",".join(alt_names) + "\n")
        run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/CN=" + name], check=True)
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
             "-out", crt, "-days", "2", "-extfile", ext], check=True)
        return crt, key


def site(number, nick, root, cert, key, domains=(), extra=""):
    text = "vserver!%d!nick = %s\nvserver!%d!document_root = %s\n" % (number, nick, number, root)
    for i, d in enumerate(domains, 1):
        text += "vserver!%d!domain!%d = %s\n" % (number, i, d)
    if cert:
        text += "vserver!%d!ssl_certificate_file = %s\n" % (number, cert)
        text += "vserver!%d!ssl_certificate_key_file = %s\n" % (number, key)
    text += "vserver!%d!rule!1!match = default\nvserver!%d!rule!1!handler = file\n" % (number, number)
    return text + extra


class TLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="vantorel-tls-certs-")
        cls.certs = Certificates(cls.shared)
        cls.site_a = cls.certs.make("a.test", ["DNS:a.test"])
        cls.site_b = cls.certs.make("b.test", ["DNS:*.b.test"])
        cls.default = cls.certs.make("localhost", ["DNS:localhost", "IP:127.0.0.1", "IP:::1"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vantorel-tls-")
        self.modules = test_e2e.module_dir(self.workdir)
        self.port = free_port()
        self.port_tls = free_port()
        self.server = None
        self.root = os.path.join(self.workdir, "www")
        os.mkdir(self.root)
        for name in ("a", "b", "default"):
            os.mkdir(os.path.join(self.root, name))
            with open(os.path.join(self.root, name, "index.html"), "w") as f:
                f.write("site %s\n" % name)

    def tearDown(self):
        status = None
        if self.server is not None:
            status = self.server.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)
        if status not in (None, 0):
            self.fail("the server exited with status %s" % status)

    # ----------------------------------------------------------- helpers
    def config(self, sites=None, server_keys="", listen="server!listen = 127.0.0.1\n"):
        if sites is None:
            sites = (site(10, "a", self.root + "/a", *self.site_a, domains=["a.test"]) +
                     site(20, "b", self.root + "/b", *self.site_b, domains=["*.b.test"]) +
                     site(1, "default", self.root + "/default", *self.default))
        return ("server!port = %d\nserver!port_tls = %d\n%sserver!module_dir = %s\nserver!timeout = 5\n%s%s"
                % (self.port, self.port_tls, listen, self.modules, server_keys, sites))

    def start(self, **kw):
        self.server = Server(self.workdir, self.config(**kw))
        self.server.start(self.port_tls)
        return self.server

    def context(self, **kw):
        ctx = ssl.create_default_context(cafile=self.certs.ca)
        for k, v in kw.items():
            setattr(ctx, k, v)
        return ctx

    def connect(self, name="localhost", ctx=None, session=None):
        ctx = ctx or self.context()
        raw = socket.create_connection(("127.0.0.1", self.port_tls), timeout=10)
        return ctx.wrap_socket(raw, server_hostname=name, session=session)

    def request(self, tls, path="/index.html", host="localhost", close=True):
        tls.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n"
                     % (path, host, "Connection: close\r\n" if close else "")).encode())

    def read_all(self, sock):
        data = b""
        while True:
            piece = sock.recv(65536)
            if not piece:
                return data
            data += piece

    def curl(self, *args):
        cmd = ["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"] + list(args)
        out = run(cmd, text=True)
        body, _, code = out.stdout.rpartition("\n")
        return int(code or 0), body, out.stderr

    # ------------------------------------------------------------ cases
    def test_ProtocolsAndAlpn(self):
        self.start()
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                ctx = self.context(minimum_version=version, maximum_version=version)
                ctx.set_alpn_protocols(["h2", "http/1.1"])
                with self.connect(ctx=ctx) as tls:
                    self.assertEqual(tls.version(), version.name.replace("v1_", "v1."))
                    self.assertEqual(tls.selected_alpn_protocol(), "http/1.1")
                    self.request(tls)
                    reply = self.read_all(tls)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200"), reply[:100])
                self.assertTrue(reply.endswith(b"site default\n"))
        # Nothing below TLS 1.2, and no weak suite.
        for option in (["-tls1_1"], ["-tls1"], ["-tls1_2", "-cipher", "AES128-SHA"], ["-tls1_2", "-cipher", "RC4"]):
            with self.subTest(option=option):
                out = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port_tls] + option,
                          input=b"", timeout=15)
                self.assertNotIn(b"Cipher is ", out.stdout.replace(b"Cipher is (NONE)", b""), out.stdout[-300:])
        code, body, err = self.curl("--cacert", self.certs.ca, "https://localhost:%d/index.html" % self.port_tls)
        self.assertEqual((code, body), (200, "site default\n"), err)

    def test_ServerNameChoosesTheSite(self):
        self.start()
        cases = [("a.test", "a.test", "site a\n"), ("x.b.test", "b.test", "site b\n"),
                 ("localhost", "localhost", "site default\n"), ("unknown.test", "localhost", "site default\n")]
        for name, subject, body in cases:
            with self.subTest(name=name):
                ctx = self.context(check_hostname=False)
                with self.connect(name=name, ctx=ctx) as tls:
                    cert = tls.getpeercert()
                    self.assertEqual(dict(x[0] for x in cert["subject"])["commonName"], subject)
                    self.request(tls, host=name)
                    reply = self.read_all(tls)
                self.assertTrue(reply.endswith(body.encode()), reply[-60:])
        code, body, err = self.curl("--cacert", self.certs.ca, "--resolve", "a.test:%d:127.0.0.1" % self.port_tls,
                                    "https://a.test:%d/index.html" % self.port_tls)
        self.assertEqual((code, body), (200, "site a\n"), err)

    def test_Resumption(self):
        self.start()
        # TLS 1.3: a ticket.
        ctx = self.context()
        with self.connect(ctx=ctx) as tls:
            self.request(tls)
            self.read_all(tls)
            session = tls.session
        with self.connect(ctx=ctx, session=session) as tls:
            self.assertTrue(tls.session_reused)
        # TLS 1.3, each connection starting from the session the one before
        # ended with: every resumption must bring a new ticket, since a
        # client uses a ticket once.
        previous = None
        for i in range(4):
            saved = os.path.join(self.workdir, "session%d.pem" % i)
            cmd = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port_tls, "-tls1_3", "-ign_eof", "-sess_out", saved]
            if previous:
                cmd += ["-sess_in", previous]
            out = run(cmd, input=b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                      timeout=20)
            self.assertIn(b"Reused," if previous else b"New,", out.stdout, (i, out.stdout[-400:]))
            previous = saved
        # TLS 1.2 with tickets, and with the session cache alone.
        for extra in ([], ["-no_ticket"]):
            with self.subTest(extra=extra):
                out = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.port_tls, "-tls1_2",
                           "-reconnect"] + extra, input=b"", timeout=20)
                lines = [line for line in out.stdout.decode().splitlines() if line.startswith(("New,", "Reused,"))]
                self.assertEqual(len(lines), 6, out.stdout[-500:])
                self.assertTrue(lines[0].startswith("New,"))
                self.assertTrue(all(line.startswith("Reused,") for line in lines[1:]), lines)

    def test_LargeFileByteForByte(self):
        size = (100 if heavy_cases_wanted() else 8) << 20
        path = os.path.join(self.root, "default", "big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for i in range(size >> 20):
                piece = bytes([i & 255]) + block[1:]
                digest.update(piece)
                f.write(piece)
        self.start()
        out = run(["curl", "-s", "-S", "--max-time", "120", "--cacert", self.certs.ca,
                   "https://localhost:%d/big.bin" % self.port_tls], timeout=150)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(len(out.stdout), size)
        self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), digest.hexdigest())

    def test_PipelinedRequestsInOneRecord(self):
        self.start()
        with self.connect() as tls:
            tls.sendall(b"GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n"
                        b"GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            reply = self.read_all(tls)
        self.assertEqual(reply.count(b"HTTP/1.1 200"), 2, reply)

    def test_KeptAliveConnectionBetweenRequests(self):
        # Idle between its requests, a TLS connection keeps its session.
        self.start()
        expected = open(os.path.join(self.root, "default", "index.html"), "rb").read()
        with self.connect() as tls:
            f = tls.makefile("rb")
            for i in range(3):
                self.request(tls, close=i == 2)
                status = f.readline()
                self.assertTrue(status.startswith(b"HTTP/1.1 200"), status)
                length = content_length_of_head(f)
                self.assertEqual(f.read(length), expected, "request %d" % i)
            self.assertEqual(f.read(), b"")

    def test_StalledHandshakeAndGarbage(self):
        self.start(server_keys="server!timeout = 2\n")
        # Half a ClientHello, then nothing: the others are served meanwhile
        # and the stalled one is closed when its time is up.
        stalled = socket.create_connection(("127.0.0.1", self.port_tls), timeout=10)
        stalled.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        started = time.monotonic()
        code, body, err = self.curl("--cacert", self.certs.ca, "https://localhost:%d/index.html" % self.port_tls)
        self.assertEqual(code, 200, err)
        self.assertEqual(stalled.recv(100), b"")
        self.assertLess(time.monotonic() - started, 8)
        stalled.close()
        # Bytes that are no TLS at all end the connection without an answer.
        garbage = socket.create_connection(("127.0.0.1", self.port_tls), timeout=10)
        garbage.sendall(b"\x16\x03\x03\x00\x05hello" + os.urandom(2000))
        self.assertNotIn(b"HTTP", self.read_all_or_reset(garbage))
        garbage.close()
        # A plain HTTP request gets an answer that says why.
        code, body, err = self.curl("http://127.0.0.1:%d/index.html" % self.port_tls)
        self.assertEqual(code, 400)
        self.assertIn("HTTPS", body)
        code, body, err = self.curl("--cacert", self.certs.ca, "https://localhost:%d/index.html" % self.port_tls)
        self.assertEqual(code, 200, err)

    def read_all_or_reset(self, sock):
        try:
            return self.read_all(sock)
        except ConnectionResetError:
            return b""

    def test_SecureOnlyRule(self):
        extra = ("vserver!1!rule!5!match = directory\nvserver!1!rule!5!match!directory = /secret\n"
                 "vserver!1!rule!5!handler = file\nvserver!1!rule!5!only_secure = 1\n")
        os.mkdir(os.path.join(self.root, "default", "secret"))
        with open(os.path.join(self.root, "default", "secret", "x.txt"), "w") as f:
            f.write("secret\n")
        self.start(sites=site(1, "default", self.root + "/default", *self.default, extra=extra))
        out = run(["curl", "-s", "-i", "--max-time", "10", "http://127.0.0.1:%d/secret/x.txt" % self.port], text=True)
        self.assertIn("426", out.stdout.splitlines()[0])
        self.assertIn("Upgrade: TLS/1.0, HTTP/1.1", out.stdout)
        code, body, err = self.curl("--cacert", self.certs.ca, "https://localhost:%d/secret/x.txt" % self.port_tls)
        self.assertEqual((code, body), (200, "secret\n"), err)

    def test_BadCertificateFilesStopTheStart(self):
        wrong_key = self.site_a[1]
        cases = [(self.default[0], os.path.join(self.workdir, "missing.key"), "missing.key"),
                 (self.default[0], wrong_key, os.path.basename(wrong_key))]
        for cert, key, expected in cases:
            with self.subTest(expected=expected):
                server = Server(self.workdir, self.config(sites=site(1, "default", self.root, cert, key)))
                exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
                out = run([exe, "-C", server.config], text=True, timeout=20)
                server.out.close()
                server.err.close()
                self.assertNotEqual(out.returncode, 0)
                self.assertIn(expected, out.stderr)

    def test_SiteWithoutCertificateLeavesTlsOff(self):
        sites = (site(10, "a", self.root + "/a", *self.site_a, domains=["a.test"]) +
                 site(1, "default", self.root + "/default", None, None))
        self.server = Server(self.workdir, self.config(sites=sites))
        self.server.start(self.port)
        # The port accepts before the start-up report is flushed.
        started = lambda: "TLS disabled" in " ".join(open(self.server.out.name).read().split())
        wait_for(started, 10, "the start-up report")
        wait_for(lambda: "virtual host 'default' has no certificate" in self.server.stderr(), 10,
                 "the warning on the site without a certificate")

    # ------------------------------------------------------------ IPv6
    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback here")
    def test_Ipv6ListenAndAccessLists(self):
        extra = ("vserver!1!rule!5!match = directory\nvserver!1!rule!5!match!directory = /v6only\n"
                 "vserver!1!rule!5!handler = file\nvserver!1!rule!5!allow_from = ::1/128, fe80::/10\n")
        os.mkdir(os.path.join(self.root, "default", "v6only"))
        with open(os.path.join(self.root, "default", "v6only", "x.txt"), "w") as f:
            f.write("v6\n")
        log = os.path.join(self.workdir, "access.log")
        extra += "vserver!1!logger = ncsa\nvserver!1!logger!access!type = file\nvserver!1!logger!access!filename = %s\n" % log
        self.server = Server(self.workdir, self.config(
            listen="", sites=site(1, "default", self.root + "/default", *self.default, extra=extra)))
        self.server.start(self.port)
        for url, expected in [("http://127.0.0.1:%d/index.html", 200), ("http://[::1]:%d/index.html", 200),
                              ("https://[::1]:%d/index.html", 200), ("http://[::1]:%d/v6only/x.txt", 200),
                              ("http://127.0.0.1:%d/v6only/x.txt", 403)]:
            with self.subTest(url=url):
                port = self.port_tls if url.startswith("https") else self.port
                code, body, err = self.curl("--cacert", self.certs.ca, url % port)
                self.assertEqual(code, expected, err)
        self.assertNotIn("IPv6 disabled", " ".join(open(self.server.out.name).read().split()))
        fetched = self.fetch("--cacert", self.certs.ca, "https://[::1]:%d/index.html" % self.port_tls)
        self.assertEqual((fetched.returncode, fetched.stdout), (0, b"site default\n"), fetched.stderr)
        fetched = self.fetch("http://[::1]:%d/v6only/x.txt" % self.port)
        self.assertEqual((fetched.returncode, fetched.stdout), (0, b"v6\n"), fetched.stderr)
        # The log names the peers of both families as text (written at the
        # latest when the server stops).
        self.server.stop()
        self.server = None
        with open(log) as f:
            text = f.read()
        self.assertIn("::1 - - [", text)
        self.assertIn("127.0.0.1 - - [", text)

    @unittest.skipUnless(ipv6_loopback_available(), "no IPv6 loopback here")
    def test_SeveralListenAddressesWithAndWithoutTls(self):
        both = "server!listen = 127.0.0.1, [::1]\n"
        plain_only = site(1, "default", self.root + "/default", None, None)
        for sites, schemes in ((plain_only, ["http"]), (None, ["http", "https"])):
            with self.subTest(tls=len(schemes) == 2):
                self.server = Server(self.workdir, self.config(listen=both, sites=sites))
                self.server.start(self.port)
                for scheme in schemes:
                    for host in ("127.0.0.1", "[::1]"):
                        port = self.port_tls if scheme == "https" else self.port
                        code, body, err = self.curl("--cacert", self.certs.ca, "%s://%s:%d/index.html"
                                                    % (scheme, host, port))
                        self.assertEqual((scheme, host, code, body), (scheme, host, 200, "site default\n"), err)
                if len(schemes) == 1:
                    self.assertEqual(self.server.stop(), 0)
                    self.server = None
        # A reload keeps both addresses on both ports: the new configuration
        # serves another root on all four.
        self.server.write_config(self.config(listen=both, sites=site(1, "default", self.root + "/a", *self.default)))
        self.server.send(signal.SIGHUP)
        urls = ["%s://%s:%d/index.html" % (scheme, host, self.port_tls if scheme == "https" else self.port)
                for scheme in ("http", "https") for host in ("127.0.0.1", "[::1]")]
        wait_for(lambda: self.curl("--cacert", self.certs.ca, urls[0])[1] == "site a\n", 10, "the reload")
        for url in urls:
            code, body, err = self.curl("--cacert", self.certs.ca, url)
            self.assertEqual((url, code, body), (url, 200, "site a\n"), err)
        self.assertNotIn("reload failed", self.server.stderr())

    def test_BadListenAddressStopsTheCheck(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        for listen, named in (("127.0.0.1, 300.1.2.3", "'300.1.2.3' is not an address"),
                              ("127.0.0.1, no..such.host", "the host name 'no..such.host' has no address")):
            with self.subTest(listen=listen):
                config = os.path.join(self.workdir, "check.conf")
                with open(config, "w") as f:
                    f.write(self.config(listen="server!listen = %s\n" % listen))
                out = run([exe, "-t", "-C", config], text=True, timeout=20)
                self.assertNotEqual(out.returncode, 0)
                self.assertIn("server!listen: " + named, out.stderr)

    # ------------------------------------------------------- fetch tool
    def fetch(self, *args):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel-fetch")
        return run([exe] + list(args), timeout=30)

    def test_FetchVerifiesTheServer(self):
        self.start()
        other_ca = Certificates(tempfile.mkdtemp(dir=self.workdir))
        url = "https://localhost:%d/index.html" % self.port_tls
        good = self.fetch("--cacert", self.certs.ca, url)
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertEqual(good.stdout, b"site default\n")
        wrong = self.fetch("--cacert", other_ca.ca, url)
        self.assertEqual(wrong.returncode, 8, wrong.stderr)
        self.assertIn(b"certificate", wrong.stderr)
        self.assertEqual(wrong.stdout, b"")
        insecure = self.fetch("-k", url)
        self.assertEqual((insecure.returncode, insecure.stdout), (0, b"site default\n"), insecure.stderr)
        # The name in the URL is what the certificate must carry.
        self.server.stop()
        self.server = Server(self.workdir, self.config(sites=site(1, "default", self.root + "/default", *self.site_a)))
        self.server.start(self.port_tls)
        wrong_name = self.fetch("--cacert", self.certs.ca, url)
        self.assertEqual(wrong_name.returncode, 8, wrong_name.stderr)
        self.assertIn(b"certificate", wrong_name.stderr)

    def test_FetchAgainstNginx(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.path.exists(nginx):
            self.skipTest("nginx is not installed")
        conf = os.path.join(self.workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off; pid %s/nginx.pid; error_log %s/nginx.err;\n"
                    "events { worker_connections 64; }\n"
                    "http { access_log off; client_body_temp_path %s; proxy_temp_path %s;\n"
                    " fastcgi_temp_path %s; uwsgi_temp_path %s; scgi_temp_path %s;\n"
                    " server { listen 127.0.0.1:%d ssl; ssl_certificate %s; ssl_certificate_key %s;\n"
                    "  root %s; } }\n" % ((self.workdir,) * 7 + (self.port_tls,) + self.default +
                                          (self.root + "/default",)))
        proc = subprocess.Popen([nginx, "-c", conf, "-p", self.workdir], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            def answers():
                try:
                    socket.create_connection(("127.0.0.1", self.port_tls), timeout=1).close()
                    return True
                except OSError:
                    return proc.poll() is not None
            wait_for(answers, 15, "nginx to listen")
            if proc.poll() is not None:
                self.skipTest("nginx did not start here")
            url = "https://localhost:%d/index.html" % self.port_tls
            good = self.fetch("--cacert", self.certs.ca, url)
            self.assertEqual((good.returncode, good.stdout), (0, b"site default\n"), good.stderr)
            wrong = self.fetch("--cacert", self.site_a[0], url)
            self.assertEqual(wrong.returncode, 8, wrong.stderr)
        finally:
            proc.terminate()
            proc.wait(timeout=15)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary-dir", required=True)
    parser.add_argument("--module-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.binary_dir = os.path.abspath(ARGS.binary_dir)
    ARGS.module_dir = os.path.abspath(ARGS.module_dir)
    test_e2e.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
