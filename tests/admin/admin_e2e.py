#!/usr/bin/env python3
"""Administration and monitoring end to end: the real `vantorel` executable
with the "admin" and "status" handlers on a free loopback port, driven by
the real `vantorel-admin`, curl, wrk and raw sockets; the metrics are read
by Prometheus' own parser (promtool) and Python's json.

Usage: admin_e2e.py --binary-dir BUILD [unittest names...]
Every wait is bounded."""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

ARGS = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def decode_value(text):
    """The protocol's value decoding: %XX (either case) is one byte."""
    return re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), text)


def parse_records(reply):
    """Records of a connection list, as the protocol defines them."""
    prefix = "server.connections are "
    assert reply.startswith(prefix), reply
    records = []
    for body in re.findall(r"\[([^\]]*)\]", reply[len(prefix):]):
        record = {}
        for piece in body.split(","):
            if "=" in piece:
                key, value = piece.split("=", 1)
                record[key] = decode_value(value)
        records.append(record)
    return records


class AdminServer(unittest.TestCase):
    extra_rules = ""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="vantorel-admin-e2e-")
        self.root = os.path.join(self.workdir, "www")
        os.mkdir(self.root)
        with open(os.path.join(self.root, "big.bin"), "wb") as f:
            f.truncate(64 * 1024 * 1024)
        with open(os.path.join(self.root, "page.html"), "w") as f:
            f.write("<p>page</p>\n")
        self.proc = None
        self.start(self.extra_rules)

    def tearDown(self):
        self.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def config(self, extra):
        return (
            "server!port = %d\n"
            "server!listen = 127.0.0.1\n"
            "server!timeout = 20\n"
            "server!module_dir = %s\n"
            "include = %s\n"
            "vserver!1!nick = default\n"
            "vserver!1!document_root = %s\n"
            "vserver!1!logger = w3c\n"
            "vserver!1!logger!all!type = file\n"
            "vserver!1!logger!all!filename = %s\n"
            "vserver!1!rule!1!match = default\n"
            "vserver!1!rule!1!handler = file\n"
            "vserver!1!rule!10!match = directory\n"
            "vserver!1!rule!10!match!directory = /admin\n"
            "vserver!1!rule!10!handler = admin\n"
            "vserver!1!rule!11!match = directory\n"
            "vserver!1!rule!11!match!directory = /status\n"
            "vserver!1!rule!11!handler = status\n"
            % (self.port, os.path.join(ARGS.binary_dir, "lib", "vantorel"),
               os.path.join(ARGS.source_dir, "conf", "mime.conf"), self.root,
               os.path.join(self.workdir, "access.log"))) + extra

    def start(self, extra):
        for _ in range(5):
            self.port = free_port()
            conf = os.path.join(self.workdir, "vantorel.conf")
            with open(conf, "w") as f:
                f.write(self.config(extra))
            self.log = open(os.path.join(self.workdir, "server.log"), "w")
            self.proc = subprocess.Popen([os.path.join(ARGS.binary_dir, "bin", "vantorel"), "-C", conf],
                                         stdout=self.log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise AssertionError("the server did not start: " + open(os.path.join(self.workdir, "server.log")).read())

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        if getattr(self, "log", None) is not None:
            self.log.close()
            self.log = None

    def url(self, path="/admin"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def admin(self, *words, user=None):
        argv = [os.path.join(ARGS.binary_dir, "bin", "vantorel-admin"), "--max-time", "20"]
        if user:
            argv += ["-u", user]
        argv += [self.url(), *words]
        return subprocess.run(argv, capture_output=True, text=True, timeout=60)

    def post(self, body, path="/admin"):
        """The raw answer (status, body) to one command body."""
        result = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                                 "--data-binary", "@-", self.url(path)],
                                input=body.encode(), capture_output=True, timeout=60)
        text, _, code = result.stdout.decode("latin-1").rpartition("\n")
        return int(code), text

    def connections(self):
        code, text = self.post("get server.connections\n")
        self.assertEqual(code, 200, text)
        return parse_records(text.strip())

    def slow_download(self, path="/big.bin"):
        """A client that asks for a large file and reads none of it: the
        connection stays in the middle of sending the body."""
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nUser-Agent: a],[id=1,b\r\n\r\n" % path).encode())
        return sock


class Commands(AdminServer):
    def test_every_command(self):
        r = self.admin("port")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, str(self.port)), r.stderr)
        r = self.admin("port-tls")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.strip().isdigit())
        r = self.admin("threads")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "1"))

        subprocess.run(["curl", "-sS", "-o", os.devnull, self.url("/page.html")], check=True, timeout=60)
        rx1, tx1 = int(self.admin("rx").stdout), int(self.admin("tx").stdout)
        subprocess.run(["curl", "-sS", "-o", os.devnull, self.url("/page.html")], check=True, timeout=60)
        rx2, tx2 = int(self.admin("rx").stdout), int(self.admin("tx").stdout)
        self.assertGreater(rx2, rx1)
        self.assertGreater(tx2 - tx1, len("<p>page</p>\n"))

        self.assertEqual(self.admin("trace", "thread,connection").returncode, 0)
        self.assertEqual(self.admin("trace").stdout.strip(), "thread,connection")
        self.assertEqual(self.admin("trace", "").returncode, 0)
        self.assertEqual(self.admin("trace").stdout.strip(), "")

        r = self.admin("backup", "on")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "backup mode on"), r.stderr)
        r = self.admin("backup", "off")
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "backup mode off"), r.stderr)

        r = self.admin("connections")
        self.assertEqual(r.returncode, 0, r.stderr)
        header, *rows = r.stdout.splitlines()
        self.assertTrue(header.split()[:2] == ["ID", "PHASE"], header)
        self.assertTrue(any(row.split()[-1] == "/admin" and "admin" in row.split() for row in rows), r.stdout)

        r = self.admin("close", "4000000000")
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn("404", r.stderr)

    def test_usage_and_local_errors(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel-admin")
        r = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        for word in ("connections", "close ID", "backup on|off", "Exit status"):
            self.assertIn(word, r.stdout)
        cases = [
            ([self.url()], 1),                                # no command
            ([self.url(), "bogus"], 1),
            ([self.url(), "close", "1;2"], 1),
            ([self.url(), "backup", "maybe"], 1),
            (["ftp://127.0.0.1/admin", "port"], 2),
            (["http://127.0.0.1:%d/admin" % free_port(), "port"], 3),
            ([self.url("/page.html"), "port"], 6),           # the file handler refuses POST
        ]
        for argv, status in cases:
            with self.subTest(argv=argv):
                r = subprocess.run([exe, "--max-time", "20", *argv], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(r.stderr.startswith("vantorel-admin: ") or "ERROR" in r.stderr, r.stderr)

    def test_malformed_command_bodies(self):
        cases = [
            ("get server.port", 400),                  # no line end
            ("get server.port\nget server.rx\n", 400), # two commands
            ("set server.trace a\rb\n", 400),          # control byte in the argument
            ("del server.connection 12a\n", 400),
            ("del server.connection 99999\n", 404),
            ("GET server.port\n", 400),
            ("x" * 2000 + "\n", 413),
        ]
        for body, status in cases:
            with self.subTest(body=body[:40]):
                self.assertEqual(self.post(body)[0], status)
        code, _ = self.post("get server.port\n")
        self.assertEqual(code, 200)


class Connections(AdminServer):
    def test_close_mid_download(self):
        sock = self.slow_download()
        try:
            received = len(sock.recv(65536))          # the download has started

            def download():
                return [r for r in self.connections() if r.get("request") == "/big.bin"
                        and r.get("phase") == "Sending body"]
            record = wait_for(download, 20, "the download")[0]
            self.assertEqual(record["handler"], "file")
            self.assertEqual(record["total_size"], str(64 * 1024 * 1024))
            self.assertRegex(record["percent"], r"^\d+\.\d$")
            self.assertLess(float(record["percent"]), 100.0)
            self.assertEqual(record["ip"], "127.0.0.1")

            r = self.admin("close", record["id"])
            self.assertEqual((r.returncode, r.stdout.strip()), (0, "connection %s closed" % record["id"]), r.stderr)
            wait_for(lambda: not any(c.get("id") == record["id"] and c.get("phase") != "Closing"
                                     for c in self.connections()), 20, "the closed connection to go")
            # The client reads what was on its way, then the end: well short
            # of the file.
            while True:
                piece = sock.recv(1 << 20)
                if not piece:
                    break
                received += len(piece)
            self.assertLess(received, 64 * 1024 * 1024)
            self.assertEqual(self.admin("close", record["id"]).returncode, 6)
        except ConnectionResetError:
            pass                                       # closed with data unread: as good an end
        finally:
            sock.close()

    def test_hostile_paths_cannot_forge_records(self):
        name = "big],[id=666,phase=Forged,ip=6.6.6.6][%41=%.bin"
        with open(os.path.join(self.root, name), "wb") as f:
            f.truncate(64 * 1024 * 1024)
        sock = self.slow_download("/" + urllib.parse.quote(name))
        try:
            records = wait_for(lambda: [r for r in self.connections() if r.get("phase") == "Sending body"], 20,
                               "the slow download")
            self.assertEqual(len(records), 1)
            self.assertEqual(records[0]["request"], "/" + name)
            self.assertEqual(records[0]["ip"], "127.0.0.1")
            self.assertEqual(records[0]["handler"], "file")
            self.assertNotIn("666", [r.get("id") for r in self.connections()])
            # On the wire the request's special bytes are escaped: one record
            # per connection.  (The request parser refuses control bytes in
            # paths, so CR and LF cannot reach a record from there.)
            code, raw = self.post("get server.connections\n")
            self.assertEqual(code, 200)
            line = raw.rstrip("\n")
            self.assertNotIn("\r", line)
            self.assertNotIn("\n", line)
            self.assertEqual(line.count("["), len(self.connections()))
            self.assertIn("request=/big%5D%2C%5Bid%3D666%2Cphase%3DForged%2Cip%3D6.6.6.6%5D%5B%2541%3D%25.bin",
                          line)
        finally:
            sock.close()

    def test_under_load(self):
        if shutil.which("wrk") is None:
            self.skipTest("wrk is not installed")
        load = subprocess.Popen(["wrk", "-t", "1", "-c", "20", "-d", "4s", self.url("/page.html")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            wait_for(lambda: len(self.connections()) > 5, 20, "wrk's connections")
            for words in (("port",), ("rx",), ("tx",), ("threads",), ("trace", "thread"), ("trace", ""),
                          ("backup", "on"), ("backup", "off"), ("connections",)):
                r = self.admin(*words)
                self.assertEqual(r.returncode, 0, (words, r.stderr))
            victim = [c for c in self.connections() if c.get("handler") != "admin"]
            if victim:
                self.assertIn(self.admin("close", victim[0]["id"]).returncode, (0, 6))
            out, _ = load.communicate(timeout=60)
            self.assertIn("requests in", out)
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
        self.assertEqual(self.admin("port").stdout.strip(), str(self.port))


class Guard(AdminServer):
    extra_rules = (
        "vserver!1!rule!20!match = directory\n"
        "vserver!1!rule!20!match!directory = /secure\n"
        "vserver!1!rule!20!handler = admin\n"
        "vserver!1!rule!20!allow_from = 127.0.0.1\n"
        "vserver!1!rule!20!auth = htpasswd\n"
        "vserver!1!rule!20!auth!methods = basic\n"
        "vserver!1!rule!20!auth!realm = admin\n"
        "vserver!1!rule!20!auth!passwdfile = @PASSWD@\n"
    )

    def setUp(self):
        self.passwd_dir = tempfile.mkdtemp(prefix="vantorel-admin-passwd-")
        passwd = os.path.join(self.passwd_dir, "passwd")
        import base64
        import hashlib
        with open(passwd, "w") as f:
            f.write("root:{SHA}%s\n" % base64.b64encode(hashlib.sha1(b"s3cret").digest()).decode())
        self.extra_rules = Guard.extra_rules.replace("@PASSWD@", passwd)
        super().setUp()

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.passwd_dir, ignore_errors=True)

    def test_credentials(self):
        exe = os.path.join(ARGS.binary_dir, "bin", "vantorel-admin")
        secure = self.url("/secure")
        r = subprocess.run([exe, secure, "port"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 6)
        self.assertIn("401", r.stderr)
        r = subprocess.run([exe, "-u", "root:wrong", secure, "port"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 6)
        r = subprocess.run([exe, "-u", "root:s3cret", secure, "port"], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, str(self.port)), r.stderr)


class Status(AdminServer):
    def test_json_and_prometheus_text(self):
        for _ in range(3):
            subprocess.run(["curl", "-sS", "-o", os.devnull, self.url("/page.html")], check=True, timeout=60)
        subprocess.run(["curl", "-sS", "-o", os.devnull, self.url("/missing")], check=True, timeout=60)
        sock = self.slow_download()
        try:
            wait_for(lambda: any(r.get("phase") == "Sending body" for r in self.connections()), 20, "the download")
            raw = subprocess.run(["curl", "-sS", "--max-time", "20", self.url("/status")], capture_output=True,
                                 check=True, timeout=60).stdout
            data = json.loads(raw)
            self.assertGreaterEqual(data["requests"]["2xx"], 3)
            self.assertGreaterEqual(data["requests"]["4xx"], 1)
            self.assertGreater(data["bytes_out"], data["bytes_in"])
            self.assertGreaterEqual(data["connections"]["active"], 2)   # the download and this request
            self.assertGreaterEqual(data["connections"]["accepted"], 5)
            self.assertGreaterEqual(data["iocache"]["hits"] + data["iocache"]["misses"], 1)

            for how in (["-o", "-", self.url("/status/metrics")],
                        ["-H", "Accept: text/plain;version=0.0.4;q=0.3,*/*;q=0.2", self.url("/status")]):
                with self.subTest(how=how):
                    head_and_body = subprocess.run(["curl", "-sS", "-i", "--max-time", "20", *how],
                                                   capture_output=True, check=True, timeout=60).stdout.decode()
                    head, _, text = head_and_body.partition("\r\n\r\n")
                    self.assertIn("Content-Type: text/plain; version=0.0.4", head)
                    self.assertRegex(text, r'vantorel_requests_total\{class="2xx"\} [1-9]')
                    if shutil.which("promtool"):
                        check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                                               text=True, timeout=60)
                        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                        self.assertEqual(check.stdout + check.stderr, "")
        finally:
            sock.close()
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed: the text format was not parsed")

    def test_every_answer_counted_once(self):
        before = self.try_status()
        answers = [(["-o", os.devnull], "/page.html"), (["-I"], "/page.html"), (["-o", os.devnull], "/missing"),
                   (["-o", os.devnull, "-H", "If-None-Match: *"], "/page.html"), (["-o", os.devnull], "/big.bin")]
        for args, path in answers:
            subprocess.run(["curl", "-sS", "--max-time", "20", *args, self.url(path)], check=True, timeout=60,
                           capture_output=True)
        after = self.try_status()
        # The first status request is answered after its numbers were taken.
        self.assertEqual(after["requests"]["2xx"] - before["requests"]["2xx"], 4)   # GET, HEAD, big, status
        self.assertEqual(after["requests"]["3xx"] - before["requests"]["3xx"], 1)   # 304
        self.assertEqual(after["requests"]["4xx"] - before["requests"]["4xx"], 1)
        self.assertGreater(after["bytes_out"] - before["bytes_out"], 64 * 1024 * 1024)

    def test_counters_survive_a_reload(self):
        for _ in range(4):
            subprocess.run(["curl", "-sS", "-o", os.devnull, self.url("/page.html")], check=True, timeout=60)
        before = json.loads(subprocess.run(["curl", "-sS", self.url("/status/index.json")], capture_output=True,
                                           check=True, timeout=60).stdout)
        self.proc.send_signal(1)  # HUP: a new server object from the same configuration
        log = os.path.join(self.workdir, "server.log")
        def reloaded():
            with open(log) as f:
                return f.read().count("Listening") >= 2
        wait_for(reloaded, 20, "the reload")
        after = wait_for(lambda: self.try_status(), 20, "the reloaded server")
        self.assertGreaterEqual(after["requests"]["2xx"], before["requests"]["2xx"] + 1)
        self.assertGreaterEqual(after["bytes_out"], before["bytes_out"])
        self.assertGreaterEqual(after["uptime_seconds"], before["uptime_seconds"])

    def try_status(self):
        r = subprocess.run(["curl", "-sS", "--max-time", "5", self.url("/status/index.json")], capture_output=True,
                           timeout=60)
        return json.loads(r.stdout) if r.returncode == 0 else None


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
