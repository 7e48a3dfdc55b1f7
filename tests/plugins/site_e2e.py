#!/usr/bin/env python3
"""Site features end to end: directory listings ("dirlist", and the file
handler's fall-back to it), redirects and rewrites ("redir") and a rule's
own response headers, served by the real `vantorel` executable on a free
loopback port and read by curl, Python's http.client and html.parser.

Usage: site_e2e.py --binary-dir BUILD --source-dir SRC [unittest names...]"""
import argparse
import html.parser
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ARGS = None

HOSTILE_NAMES = [
    '<script>alert(1).txt',
    '<img src=x onerror=alert(1)>',
    'quote"and\'apos&amp.txt',
    'ctl\x01\x1b[31mred\x7f.txt',
    'javascript:alert(1)',
    'percent%2e%00.txt',
    '?query#frag.txt',
    'ünïcode ñame.txt',
    'x' * 250,
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Listing(html.parser.HTMLParser):
    """The rows of a listing: (href, text, img src); and any trouble the
    parser met (a tag it did not expect, a stray end tag)."""

    allowed = {"html", "head", "meta", "title", "style", "body", "h1", "table", "tbody", "tr", "th", "td", "a", "img"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.images = []
        self.trouble = []
        self.stack = []
        self._href = None
        self._text = ""

    def handle_starttag(self, tag, attrs):
        if tag not in self.allowed:
            self.trouble.append("tag " + tag)
        attrs = dict(attrs)
        if tag == "a":
            self._href, self._text = attrs.get("href"), ""
        if tag == "img":
            self.images.append(attrs.get("src"))
        if tag not in ("meta", "img"):
            self.stack.append(tag)

    def handle_endtag(self, tag):
        if not self.stack or self.stack[-1] != tag:
            self.trouble.append("end " + tag)
        else:
            self.stack.pop()
        if tag == "a":
            self.links.append((self._href, self._text))
            self._href = None

    def handle_data(self, data):
        if self._href is not None:
            self._text += data


class Site(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vantorel-site-e2e-")
        self.root = os.path.join(self.workdir, "www")
        os.makedirs(os.path.join(self.root, "files", "sub dir"))
        os.makedirs(os.path.join(self.root, "indexed"))
        with open(os.path.join(self.root, "indexed", "index.html"), "w") as f:
            f.write("<p>index</p>\n")
        with open(os.path.join(self.root, "page.html"), "w") as f:
            f.write("<p>page</p>\n")
        for name in HOSTILE_NAMES:
            with open(os.path.join(self.root, "files", name), "w") as f:
                f.write(name)
        with open(os.path.join(self.root, "files", ".secret"), "w") as f:
            f.write("hidden\n")
        self.port = free_port()
        conf = os.path.join(self.workdir, "vantorel.conf")
        with open(conf, "w") as f:
            f.write(self.config())
        self.log = open(os.path.join(self.workdir, "server.log"), "w")
        self.proc = subprocess.Popen([os.path.join(ARGS.binary_dir, "bin", "vantorel"), "-C", conf],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise AssertionError(open(os.path.join(self.workdir, "server.log")).read())
                time.sleep(0.05)

    def tearDown(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def config(self):
        rule = lambda n, key, value: "vserver!1!rule!%d!%s = %s\n" % (n, key, value)
        text = (
            "server!port = %d\nserver!listen = 127.0.0.1\nserver!timeout = 20\n"
            "server!module_dir = %s\ninclude = %s\n"
            "icons!default = file.png\nicons!directory = dir.png\nicons!parent_directory = up.png\n"
            "icons!suffix!text.png = txt\n"
            "vserver!1!nick = default\nvserver!1!document_root = %s\nvserver!1!directory_index = index.html\n"
            % (self.port, os.path.join(ARGS.binary_dir, "lib", "vantorel"),
               os.path.join(ARGS.source_dir, "conf", "mime.conf"), self.root))
        text += rule(1, "match", "default") + rule(1, "handler", "file") + rule(1, "handler!dirlist", "1")
        text += rule(1, "header!Cache-Control", "public, max-age=60")
        text += rule(1, "header!Strict-Transport-Security", "max-age=31536000; includeSubDomains")
        text += rule(1, "header!Content-Security-Policy", "default-src 'self'")
        # Redirects and rewrites.
        for n, directory, regex, target, show, status in [
            (10, "/moved", "^/moved/(.*)$", "/files/$1", 1, 301),
            (11, "/found", "^/found/(.*)$", "/page.html", 1, 302),
            (12, "/other", "^/other/(.*)$", "/page.html", 1, 303),
            (13, "/temp", "^/temp/(.*)$", "/page.html", 1, 307),
            (14, "/perm", "^/perm/(.*)$", "/page.html", 1, 308),
            (15, "/away", "^/away/(.*)$", "http://www.example.test/$1", 1, 301),
            (16, "/inside", "^/inside/(.*)$", "/$1", 0, 301),
            (17, "/spin", "^/spin/(.*)$", "/spin/$1", 0, 301),
            (18, "/bounce", "", "/bounce/again", 1, 302),
        ]:
            text += rule(n, "match", "directory") + rule(n, "match!directory", directory)
            text += rule(n, "handler", "redir")
            if regex:
                text += rule(n, "handler!rewrite!1!regex", regex)
            text += rule(n, "handler!rewrite!1!substring", target)
            text += rule(n, "handler!rewrite!1!show", str(show))
            text += rule(n, "handler!rewrite!1!status", str(status))
        text += rule(20, "match", "directory") + rule(20, "match!directory", "/plain")
        text += rule(20, "handler", "dirlist") + rule(20, "handler!show_hidden", "1")
        text += rule(20, "document_root", os.path.join(self.root, "files"))
        return text

    def get(self, path, method="GET"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request(method, path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def test_listing_of_hostile_names(self):
        response, body = self.get("/files/")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/html; charset=utf-8")
        text = body.decode("utf-8")
        for raw in ("<script>", "\x1b", "\x01", "\x7f", 'quote"'):
            self.assertNotIn(raw, text)
        parser = Listing()
        parser.feed(text)
        parser.close()
        self.assertEqual(parser.trouble, [])
        self.assertEqual(parser.stack, [])

        rows = parser.links[1:]  # the parent directory comes first
        self.assertEqual(parser.links[0], ("../", "Parent directory"))
        self.assertEqual(rows[0], ("./sub%20dir/", "sub dir/"))  # directories first
        shown = {}
        for href, label in rows[1:]:
            self.assertTrue(href.startswith("./"), href)
            shown[urllib.parse.unquote(href[2:])] = label
        self.assertEqual(sorted(shown), sorted(HOSTILE_NAMES))   # no hidden file, nothing forged
        self.assertEqual(shown['<img src=x onerror=alert(1)>'], '<img src=x onerror=alert(1)>')
        self.assertEqual(shown['ctl\x01\x1b[31mred\x7f.txt'], 'ctl??[31mred?.txt')
        self.assertIn("/icons/dir.png", parser.images)
        self.assertIn("/icons/text.png", parser.images)
        self.assertIn("/icons/up.png", parser.images)

        # Every link leads to its file.
        for name in HOSTILE_NAMES:
            with self.subTest(name=name[:30]):
                href = [h for h, _ in rows if urllib.parse.unquote(h[2:]) == name][0]
                response, body = self.get("/files/" + href[2:])
                if any(ord(c) < 0x20 or ord(c) == 0x7f for c in name):
                    self.assertEqual(response.status, 400)   # the server takes no control bytes in paths
                else:
                    self.assertEqual((response.status, body.decode("utf-8")), (200, name))

    def test_a_browser_renders_the_listing(self):
        browser = shutil.which("chromium")
        if browser is None:
            self.skipTest("chromium is not installed")
        with tempfile.TemporaryDirectory(prefix="vantorel-chromium-") as profile:
            result = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile,
                                     "--dump-dom", "http://127.0.0.1:%d/files/" % self.port],
                                    capture_output=True, timeout=90)
        dom = result.stdout.decode("utf-8")
        self.assertIn("<h1>Index of /files/</h1>", dom, result.stderr[-500:])
        parser = Listing()
        parser.feed(dom)
        parser.close()
        # What the browser built holds no element a name could have made:
        # only the listing's own, and one link per entry.
        self.assertEqual(parser.trouble, [])
        self.assertNotIn("<script", dom)
        self.assertNotIn("onerror=", dom.replace("onerror=alert(1)&gt;", ""))
        names = sorted(urllib.parse.unquote(href[2:]) for href, _ in parser.links[2:])
        self.assertEqual(names, sorted(HOSTILE_NAMES))

    def test_listing_choices(self):
        response, body = self.get("/indexed/")          # an index file wins
        self.assertEqual((response.status, body), (200, b"<p>index</p>\n"))
        response, _ = self.get("/files")                 # the slashed form
        self.assertEqual(response.status, 301)
        self.assertTrue(response.getheader("Location").endswith("/files/"))
        response, body = self.get("/plain/")             # the handler itself, hidden names shown
        self.assertEqual(response.status, 200)
        self.assertIn(b"./.secret", body)
        self.assertNotIn(b"Parent directory", body)
        response, body = self.get("/files/", method="HEAD")
        self.assertEqual((response.status, body), (200, b""))
        self.assertGreater(int(response.getheader("Content-Length")), 0)

    def test_redirects(self):
        for path, status, location in [
            ("/moved/a%20b?x=1", 301, "/files/a%20b?x=1"),
            ("/found/x", 302, "/page.html"),
            ("/other/x", 303, "/page.html"),
            ("/temp/x", 307, "/page.html"),
            ("/perm/x", 308, "/page.html"),
        ]:
            with self.subTest(path=path):
                response, _ = self.get(path)
                self.assertEqual(response.status, status)
                self.assertEqual(response.getheader("Location"), "http://127.0.0.1:%d%s" % (self.port, location))
        # An absolute target: what the request brought is encoded, so no
        # line break or second address can get into the Location line.
        response, _ = self.get("/away/a%22b%3Cc%3E/d%20e")
        self.assertEqual(response.status, 301)
        self.assertEqual(response.getheader("Location"), "http://www.example.test/a%22b%3Cc%3E/d%20e")
        # curl follows to the end.
        result = subprocess.run(["curl", "-sS", "-L", "--max-time", "20", "http://127.0.0.1:%d/found/x" % self.port],
                                capture_output=True, timeout=60)
        self.assertEqual(result.stdout, b"<p>page</p>\n")

    def test_rewrites_and_loops(self):
        response, body = self.get("/inside/page.html")
        self.assertEqual((response.status, body), (200, b"<p>page</p>\n"))
        self.assertIsNone(response.getheader("Location"))
        start = time.monotonic()
        response, _ = self.get("/spin/x")                # rewrites itself for ever
        self.assertEqual(response.status, 500)
        result = subprocess.run(["curl", "-sS", "-L", "--max-redirs", "5", "--max-time", "20", "-o", os.devnull,
                                 "http://127.0.0.1:%d/bounce/x" % self.port], capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 47)          # too many redirects, at the client
        self.assertLess(time.monotonic() - start, 20)

    def test_own_response_headers(self):
        for path, status in [("/page.html", 200), ("/missing", 404), ("/files/", 200)]:
            with self.subTest(path=path):
                response, _ = self.get(path)
                self.assertEqual(response.status, status)
                self.assertEqual(response.getheader("Cache-Control"), "public, max-age=60")
                self.assertEqual(response.getheader("Strict-Transport-Security"), "max-age=31536000; includeSubDomains")
                self.assertEqual(response.getheader("Content-Security-Policy"), "default-src 'self'")
                self.assertEqual(len(response.msg.get_all("Cache-Control")), 1)

    def test_bad_header_values_stop_the_start(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel")
        cases = [
            ("header!X-Test", "a\x01b", "control byte"),
            ("header!X-Test", "a\tb\x7f", "control byte"),
            ("header!Content-Length", "5", "server's own"),
            ("header!Bad Name", "x", "not a token"),
        ]
        for key, value, message in cases:
            with self.subTest(key=key, value=value):
                conf = os.path.join(self.workdir, "bad.conf")
                with open(conf, "w", newline="") as f:
                    f.write(self.config() + "vserver!1!rule!1!%s = %s\n" % (key, value))
                result = subprocess.run([exe, "-t", "-C", conf], capture_output=True, text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stdout + result.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    ARGS, rest = parser.parse_known_args()
    ARGS.binary_dir = os.path.abspath(ARGS.binary_dir)
    ARGS.source_dir = os.path.abspath(ARGS.source_dir)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
