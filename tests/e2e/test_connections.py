#!/usr/bin/env python3
"""End-to-end tests of the connection's end: which error answers keep the
connection ("server!keepalive_on_error"), and a connection whose client
asked for the end is closed at once, without lingering."""
import os
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e  # noqa: E402
from test_e2e import wait_for  # noqa: E402

RULES = (
    "vserver!1!rule!10!match = e2e_prefix\n"
    "vserver!1!rule!10!match!prefix = /none/\n"
    "vserver!1!rule!20!match = e2e_prefix\n"
    "vserver!1!rule!20!match!prefix = /closed/\n"
    "vserver!1!rule!20!handler = e2e_echo\n"
    "vserver!1!rule!20!allow_from = 10.0.0.0/8\n"
    "vserver!1!rule!30!match = e2e_prefix\n"
    "vserver!1!rule!30!match!prefix = /files/\n"
    "vserver!1!rule!30!handler = file\n"
    "vserver!1!rule!40!match = e2e_prefix\n"
    "vserver!1!rule!40!match!prefix = /private/\n"
    "vserver!1!rule!40!handler = e2e_echo\n"
    "vserver!1!rule!40!auth = e2e_users\n"
    "vserver!1!rule!40!auth!methods = basic\n"
    "vserver!1!rule!40!auth!realm = r\n")


def read_answer(f):
    """Status, headers (lower-case names) and body of one answer."""
    status = f.readline()
    if not status:
        return None, {}, b""
    headers = {}
    while True:
        line = f.readline().strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode()] = value.strip().decode()
    body = f.read(int(headers.get("content-length", "0")))
    return int(status.split()[1]), headers, body


def closed_by_peer(sock):
    sock.settimeout(5)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class Connections(test_e2e.E2E):
    def start_with(self, server_keys=""):
        return self.start(RULES, server_keys="server!post_max_len = 100\n" + server_keys)

    def exchange(self, sock, f, request):
        sock.sendall(request)
        return read_answer(f)

    def test_ErrorAnswersKeepTheConnectionWithTheKey(self):
        self.start_with("server!keepalive_on_error = 1\n")
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rb")
            cases = [
                (b"GET /none/a HTTP/1.1\r\nHost: x\r\n\r\n", 405),
                (b"GET /closed/a HTTP/1.1\r\nHost: x\r\n\r\n", 403),
                (b"GET /files/missing HTTP/1.1\r\nHost: x\r\n\r\n", 404),
                (b"GET /private/a HTTP/1.1\r\nHost: x\r\n\r\n", 401),
                # The body was read whole before the refusal: the next
                # request starts after it.
                (b"POST /none/b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /", 405),
                (b"GET /after HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ]
            for request, code in cases:
                with self.subTest(code=code, request=request[:20]):
                    status, headers, body = self.exchange(s, f, request)
                    self.assertEqual(status, code)
                    self.assertEqual(headers.get("connection", "").lower(), "keep-alive")
                    self.assertEqual(len(body), int(headers["content-length"]))
            self.assertEqual(body.strip(), b"vserver=default path=/after user=")

    def test_ErrorAnswersCloseWithoutTheKey(self):
        self.start_with()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            f = s.makefile("rb")
            status, headers, _ = self.exchange(s, f, b"GET /none/a HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual((status, headers.get("connection")), (405, "close"))
            self.assertTrue(closed_by_peer(s))

    def test_UnreadableRequestsCloseEvenWithTheKey(self):
        self.start_with("server!keepalive_on_error = 1\n")
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", 400),                                             # no Host
            (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400),            # framing
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" + b"a" * 500, 413),
            (b"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 411),
            (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
            # A body still on the wire when the request is refused.
            (b"GET /none/a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: bogus\r\n\r\n", 417),
            # A head over the limit: the rest of it is still on the wire.
            (b"GET /" + b"a" * 5000, 414),
            (b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"x" * 5000, 431),
        ]
        for request, code in cases:
            with self.subTest(code=code, request=request[:40]):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    f = s.makefile("rb")
                    status, headers, _ = self.exchange(s, f, request)
                    self.assertEqual(status, code)
                    self.assertEqual(headers.get("connection"), "close")
                    self.assertTrue(closed_by_peer(s))

    def server_sockets(self):
        pid = self.server.proc.pid
        count = 0
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                count += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            except OSError:
                pass
        return count

    @unittest.skipUnless(sys.platform.startswith("linux"), "the server's descriptors are read from /proc")
    def test_AConnectionWhoseClientAskedTheEndIsClosedAtOnce(self):
        self.start_with()
        # The listening socket alone, once the start-up's probe is gone.
        idle = 1
        wait_for(lambda: self.server_sockets() == idle, 5, "the probe's close")
        for request in (b"GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        b"GET /a HTTP/1.0\r\n\r\n"):
            with self.subTest(request=request):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    f = s.makefile("rb")
                    self.assertEqual(self.exchange(s, f, request)[0], 200)
                    self.assertTrue(closed_by_peer(s))
                    # The client still holds its end: a lingering server
                    # would keep its own for seconds.
                    wait_for(lambda: self.server_sockets() == idle, 2, "the server's close")

    def idle_connections(self, n, path):
        """N kept-alive connections, each after one answered request."""
        held = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            f = s.makefile("rb")
            held.append((s, f))
            status, headers, body = self.exchange(s, f, b"GET %s/%d HTTP/1.1\r\nHost: x\r\n\r\n" % (path, i))
            self.assertEqual((status, headers.get("connection", "").lower()), (200, "keep-alive"))
            self.assertIn(b"path=%s/%d " % (path, i), body)
        return held

    def test_IdleConnectionsLiveThroughAReloadAndEndWithTheStop(self):
        server = self.start_with()
        held = self.idle_connections(60, b"/first")
        extra = ("vserver!20!nick = new\nvserver!20!domain!1 = new.test\n"
                 "vserver!20!document_root = %s\nvserver!20!rule!1!match = default\n"
                 "vserver!20!rule!1!handler = e2e_echo\n" % self.workdir)
        server.write_config(self.config(RULES + extra, "server!post_max_len = 100\n"))
        server.send(signal.SIGHUP)
        # Each one comes back, in another order, and is answered as before
        # by the configuration it was accepted with.
        for i in reversed(range(len(held))):
            s, f = held[i]
            status, headers, body = self.exchange(s, f, b"GET /again/%d HTTP/1.1\r\nHost: new.test\r\n\r\n" % i)
            self.assertEqual(status, 200)
            self.assertIn(b"vserver=default path=/again/%d " % i, body)
        # The reload waits for the connections of the old configuration.
        for s, f in held:
            f.close()
            s.close()
        wait_for(lambda: "vserver=new" in self.get("/", {"Host": "new.test"})[2], 10, "the reload")

        held = self.idle_connections(30, b"/second")
        self.assertEqual(server.stop(), 0)
        self.server = None
        for s, f in held:
            self.assertTrue(closed_by_peer(s), "the stop ends the idle connections")
            f.close()
            s.close()


if __name__ == "__main__":
    test_e2e.main()
