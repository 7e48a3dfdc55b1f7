#!/usr/bin/env python3
"""End-to-end tests of worker processes: the real `vantorel` with
"server!workers", its workers found through /proc, clients on loopback.

A worker that dies is replaced without a failed request of a client it did
not hold; a reload under load loses no request; a Digest nonce issued by
one worker is accepted by another and a replay is refused by all; a stop
ends every process within three seconds."""
import hashlib
import http.client
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_e2e  # noqa: E402
from test_e2e import wait_for  # noqa: E402


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1].split()[0]
    except OSError:
        return "gone"


def alive(pid):
    return state(pid) not in ("Z", "gone")


def sockets_of(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


class Load:
    """Clients asking in a loop until stopped: some with a new connection per
    request, some on kept-alive connections (which reconnect when the server
    answers with Connection: close, as every client does)."""

    def __init__(self, port, fresh=3, kept=2):
        self.port = port
        self.done = threading.Event()
        self.failures = []
        self.served = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(False,)) for _ in range(fresh)]
        self.threads += [threading.Thread(target=self.run, args=(True,)) for _ in range(kept)]

    def run(self, keep):
        conn = None
        while not self.done.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                conn.request("GET", "/load")
                resp = conn.getresponse()
                body = resp.read()
                ok = resp.status == 200 and body.startswith(b"vserver=default")
                if not keep or resp.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
                with self.lock:
                    if ok:
                        self.served += 1
                    else:
                        self.failures.append(resp.status)
            except (OSError, http.client.HTTPException) as e:
                with self.lock:
                    self.failures.append(repr(e))
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(30)

    def wait_served(self, more, what):
        before = self.served
        wait_for(lambda: self.served >= before + more, 20, what)


class Workers(test_e2e.E2E):
    def start_workers(self, count, extra="", server_keys=""):
        server = self.start(extra, server_keys="server!workers = %d\n%s" % (count, server_keys))
        wanted = count or os.cpu_count()
        wait_for(lambda: len(children(server.proc.pid)) == wanted, 10, "%d workers" % wanted)
        return server

    def workers(self):
        return children(self.server.proc.pid)

    def test_KilledWorkerIsReplaced(self):
        server = self.start_workers(4)
        victim = self.workers()[0]
        with Load(self.port) as load:
            load.wait_served(50, "requests before the kill")
            # Stopped first, so that the connections it holds can be
            # counted: only their clients may see a failure.
            os.kill(victim, signal.SIGSTOP)
            held = sockets_of(victim) - 1   # less the listening socket
            os.kill(victim, signal.SIGKILL)
            wait_for(lambda: victim not in self.workers() and len(self.workers()) == 4, 10,
                     "a new worker in place of the killed one")
            load.wait_served(200, "requests after the kill")
        self.assertLessEqual(len(load.failures), max(held, 0), load.failures)
        self.assertIn("worker %d ended by signal 9" % victim, server.stderr())

    def test_ReloadUnderLoadLosesNoRequest(self):
        log = os.path.join(self.workdir, "access.log")
        server = self.start_workers(4, self.w3c_logger(log))
        first = set(self.workers())
        with Load(self.port) as load:
            for _ in range(4):
                load.wait_served(40, "requests before a reload")
                server.send(signal.SIGHUP)
                load.wait_served(40, "requests after a reload")
        self.assertEqual(load.failures, [])
        # Every generation but the last finished and went away.
        wait_for(lambda: len(self.workers()) == 4 and not first & set(self.workers()), 20,
                 "the old workers to finish")
        self.assertEqual(server.stop(), 0)
        self.server = None
        # Four processes wrote the log: every line is whole.
        lines = [l for l in self.read_log(log).splitlines() if not l.startswith("#")]
        self.assertGreaterEqual(len(lines), load.served)
        pattern = re.compile(r"^\d\d:\d\d:\d\d GET /load$")
        self.assertEqual([l for l in lines if not pattern.match(l)], [])

    def worker_of(self, sock):
        """The worker that accepted the client socket `sock`, or None yet:
        the server's end of it is found by its ports in /proc/net/tcp, its
        inode among the workers' descriptors."""
        ports = ":%04X" % self.port, ":%04X" % sock.getsockname()[1]
        inode = None
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(ports[0]) and fields[2].endswith(ports[1]):
                    inode = fields[9]
        if inode is None:
            return None
        for pid in self.workers():
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode:
                        return pid
                except OSError:
                    pass
        return None

    def connections_by_worker(self, each):
        """At least `each` open connections accepted by every worker."""
        by_worker = {pid: [] for pid in self.workers()}
        opened = []
        try:
            while min(len(c) for c in by_worker.values()) < each:
                self.assertLess(len(opened), 200, "the connections never reached every worker")
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                opened.append(s)
                found = []
                wait_for(lambda: found.append(self.worker_of(s)) or found[-1] is not None, 5, "the accept")
                by_worker[found[-1]].append(s)
            return by_worker
        finally:
            used = {id(s) for c in by_worker.values() for s in c}
            for s in opened:
                if id(s) not in used:
                    s.close()

    @staticmethod
    def ask(sock, path, headers=""):
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (path.encode(), headers.encode()))
        f = sock.makefile("rb")
        resp = http.client.HTTPResponse(sock)
        resp.begin()
        body = resp.read().decode("latin-1")
        f.close()
        sock.close()
        return resp.status, resp, body

    def digest_header(self, path, nonce, realm, nc, qop="auth"):
        ha1 = hashlib.md5(b"alice:%s:secret" % realm.encode()).hexdigest()
        ha2 = hashlib.md5(("GET:" + path).encode()).hexdigest()
        cnonce = "0a4f113b"
        response = hashlib.md5(("%s:%s:%08x:%s:%s:%s" % (ha1, nonce, nc, cnonce, qop, ha2)).encode()).hexdigest()
        return ('Authorization: Digest username="alice", realm="%s", nonce="%s", uri="%s", qop=%s, nc=%08x, '
                'cnonce="%s", response="%s"\r\n' % (realm, nonce, path, qop, nc, cnonce, response))

    def test_DigestAcrossWorkers(self):
        # The connections wait open while the others are gathered.
        self.start_workers(3, self.auth_config("digest"), "server!timeout = 60\n")
        conns = self.connections_by_worker(2)
        try:
            w1, w2, w3 = sorted(conns)
            status, resp, _ = self.ask(conns[w1].pop(), "/private/x")
            self.assertEqual(status, 401)
            challenge = resp.getheader("WWW-Authenticate")
            nonce = re.search(r'nonce="([0-9a-f]{32})"', challenge).group(1)
            realm = re.search(r'realm="([^"]*)"', challenge).group(1)

            def digest(worker, nc):
                status, _, body = self.ask(conns[worker].pop(), "/private/x",
                                           self.digest_header("/private/x", nonce, realm, nc))
                return status, body

            # Issued by one worker, accepted by another.
            status, body = digest(w2, 1)
            self.assertEqual(status, 200)
            self.assertIn("user=alice", body)
            # The count used there is a replay in every worker.
            for worker in (w1, w2, w3):
                self.assertEqual(digest(worker, 1)[0], 401, "worker %d" % worker)
            self.assertEqual(digest(w3, 2)[0], 200)
        finally:
            for c in conns.values():
                for s in c:
                    s.close()

    def test_KeptAliveClientsConnectingAtOnceAreSharedEvenly(self):
        # Forty clients connect in one burst and stay: the workers take
        # them by their share (ten each, and a little slack), not by which
        # one wakes first.
        self.start_workers(4, server_keys="server!timeout = 60\n")
        socks = [socket.create_connection(("127.0.0.1", self.port), timeout=10) for _ in range(40)]
        try:
            for s in socks:
                s.sendall(b"GET /kept HTTP/1.1\r\nHost: x\r\n\r\n")
            for s in socks:
                resp = http.client.HTTPResponse(s)
                resp.begin()
                resp.read()
                self.assertEqual(resp.status, 200)
            held = {pid: 0 for pid in self.workers()}
            for s in socks:
                found = []
                wait_for(lambda: found.append(self.worker_of(s)) or found[-1] is not None, 5, "the accept")
                held[found[-1]] += 1
            self.assertEqual(sum(held.values()), 40)
            self.assertLessEqual(max(held.values()), 13, held)
            self.assertGreaterEqual(min(held.values()), 4, held)
        finally:
            for s in socks:
                s.close()

    def test_AFullWorkerLeavesConnectionsToOneWithRoom(self):
        # Two workers of 13 connections each (40 descriptors): 24 clients
        # at once fit, and none may be turned away by the one that woke
        # first and filled up while the other had room.
        self.start_workers(2, server_keys="server!timeout = 60\nserver!fdlimit = 40\n")
        socks = [socket.create_connection(("127.0.0.1", self.port), timeout=10) for _ in range(24)]
        try:
            for s in socks:
                s.sendall(b"GET /fits HTTP/1.1\r\nHost: x\r\n\r\n")
            statuses = []
            for s in socks:
                resp = http.client.HTTPResponse(s)
                resp.begin()
                resp.read()
                statuses.append(resp.status)
            self.assertEqual(statuses, [200] * 24)
        finally:
            for s in socks:
                s.close()

    def test_SeveralListenAddressesAreSharedAndKeptOnReload(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("no IPv6 loopback here")
        # Two workers could not both bind an address: the parent opens
        # every one and the workers share them.
        server = self.start_workers(2, server_keys="server!listen = 127.0.0.1, ::1\n")
        first = set(self.workers())
        for host in ("127.0.0.1", "[::1]"):
            self.assertEqual(self.curl("http://%s:%d/both" % (host, self.port))[0], 200, host)
        # The reload keeps both and adds one that the running server lacks.
        server.write_config(self.config(server_keys="server!workers = 2\n"
                                                    "server!listen = 127.0.0.1, ::1, 127.0.0.2\n"))
        server.send(signal.SIGHUP)
        wait_for(lambda: len(self.workers()) == 2 and not first & set(self.workers()), 20, "the new workers")
        for host in ("127.0.0.1", "[::1]", "127.0.0.2"):
            self.assertEqual(self.curl("http://%s:%d/after" % (host, self.port))[0], 200, host)
        self.assertNotIn("reload failed", server.stderr())

    def test_StopEndsEveryWorkerWithinThreeSeconds(self):
        # 0: one worker per core.
        server = self.start_workers(0)
        pids = self.workers()
        # A kept-alive client and one in the middle of sending a head.
        idle = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        idle.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.recv(4096)
        half = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        half.sendall(b"GET /b HTTP/1.1\r\nHo")
        try:
            started = time.monotonic()
            server.send(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=10), 0)
            elapsed = time.monotonic() - started
            wait_for(lambda: not any(alive(p) for p in pids), 3, "every worker to end")
            self.assertLess(elapsed, 3.0)
        finally:
            idle.close()
            half.close()


def main():
    test_e2e.main()


if __name__ == "__main__":
    main()
