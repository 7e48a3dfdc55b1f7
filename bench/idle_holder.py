#!/usr/bin/env python3
"""Holds N idle keep-alive connections to a server: each one sends one
request, reads its answer whole and then stays open doing nothing.

    idle_holder.py PORT N PATH

Prints "ready HELD" once they are all held, then waits for a line on
standard input (or its end) and closes them."""
import resource
import selectors
import socket
import sys


def main():
    port, n, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 100)), hard))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    sel = selectors.DefaultSelector()
    held = []
    pending = {}
    batch = 200
    i = 0
    while i < n or pending:
        while i < n and len(pending) < batch:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError as e:
                print("connect %d failed: %s" % (i, e), file=sys.stderr)
                i = n
                break
            s.sendall(request)
            s.setblocking(False)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
            i += 1
        for key, _ in sel.select(timeout=10):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            buf = pending[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            done = False
            if sep:
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    k, _, v = line.partition(b":")
                    if k.strip().lower() == b"content-length":
                        length = int(v)
                done = len(body) >= length
            if not data or done:
                sel.unregister(s)
                del pending[s]
                if data:
                    held.append(s)
                else:
                    s.close()
            else:
                pending[s] = buf
    print("ready %d" % len(held), flush=True)
    sys.stdin.readline()
    for s in held:
        s.close()


if __name__ == "__main__":
    main()
