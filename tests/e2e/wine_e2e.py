#!/usr/bin/env python3
"""The Windows build of `vantorel` under Wine: it starts on a free port,
answers a request from a Linux client (curl) and stops when the named stop
event is set, as the service program sets it.

    wine_e2e.py SOURCE_DIR BINARY_DIR"""
import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine_run = os.path.join(source, "scripts", "wine-run")
    exe = os.path.join(binary, "bin", "vantorel.exe")
    set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vantorel-wine-") as work:
        conf = os.path.join(work, "vantorel.conf")
        with open(conf, "w") as f:
            f.write("server!port = %d\nserver!listen = 127.0.0.1\n"
                    "vserver!1!nick = default\nvserver!1!document_root = /var/www\n"
                    "vserver!1!rule!1!match = default\n" % port)
        out = open(os.path.join(work, "out"), "w+")
        proc = subprocess.Popen([wine_run, exe, "-C", "Z:" + conf.replace("/", "\\")],
                                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 90
            while True:
                if proc.poll() is not None:
                    out.seek(0)
                    sys.exit("the server exited at start-up:\n" + out.read())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        sys.exit("the server did not listen in time")
                    time.sleep(0.1)

            answer = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "http://127.0.0.1:%d/" % port],
                                    capture_output=True, text=True, timeout=40).stdout
            if not answer.startswith("HTTP/1.1 405") or "Vantorel web server" not in answer:
                sys.exit("unexpected answer:\n" + answer)

            if subprocess.run([wine_run, set_event, str(port)], timeout=60).returncode != 0:
                sys.exit("the stop event could not be set")
            status = proc.wait(timeout=60)
            if status != 0:
                sys.exit("the server ended with status %d" % status)
            out.seek(0)
            text = out.read()
            if "Listening on port %d" % port not in text.replace("\n", " "):
                sys.exit("no banner:\n" + text)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    print("ok: started, answered curl, stopped on the named event")


if __name__ == "__main__":
    main()
