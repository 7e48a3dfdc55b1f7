#!/usr/bin/env python3
"""Starts the HTTP peers of http_peer.py for a test program that cannot
start them itself: a Windows test running under Wine, whose processes
cannot start and end programs of the host.

    peer_launcher.py COMMAND [ARGS...]

Runs COMMAND with VANTOREL_TEST_PEER_LAUNCHER set to the port of a control
listener on 127.0.0.1.  A test connects there and sends one line: a peer
script (a path relative to the source tree, such as
tests/client/peers/http_peer.py) and its arguments, separated by tabs.  The
launcher starts that peer, answers with the port it printed (0 when it did not start), and ends
it by its pid when the test closes the control connection.  When COMMAND
ends, every peer still running is ended too, and the launcher exits with
COMMAND's status.
"""
import os
import select
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", ".."))

peers = set()
peers_lock = threading.Lock()


def end(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def read_port(proc):
    """The peer's first line, within 10 seconds."""
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    if not ready:
        return 0
    line = proc.stdout.readline()
    try:
        return int(line)
    except ValueError:
        return 0


def serve(conn):
    with conn:
        request = b""
        while not request.endswith(b"\n"):
            piece = conn.recv(4096)
            if not piece:
                return
            request += piece
        fields = request.decode("utf-8").rstrip("\n").split("\t")
        script = os.path.normpath(os.path.join(SOURCE_DIR, fields[0]))
        if not script.startswith(os.path.join(SOURCE_DIR, "tests", "")):
            conn.sendall(b"0\n")   # only the tests' own peers
            return
        proc = subprocess.Popen([sys.executable, script] + fields[1:], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        with peers_lock:
            peers.add(proc)
        try:
            port = read_port(proc)
            conn.sendall(b"%d\n" % port)
            # The peer lives as long as the test keeps this connection.
            while conn.recv(4096):
                pass
        except OSError:
            pass
        finally:
            end(proc)
            with peers_lock:
                peers.discard(proc)


def accept_loop(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()

    env = dict(os.environ, VANTOREL_TEST_PEER_LAUNCHER=str(listener.getsockname()[1]))
    status = subprocess.call(sys.argv[1:], env=env)
    if status < 0:
        status = 128 - status   # ended by a signal

    listener.close()
    with peers_lock:
        left = list(peers)
    for proc in left:
        end(proc)
    sys.exit(status)


if __name__ == "__main__":
    main()
