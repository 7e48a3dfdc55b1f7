#!/usr/bin/env python3
"""An administration server for the admin client tests, standard library only.

    admin_peer.py JOURNAL

Binds 127.0.0.1 on a port the system picks, prints that port on a line of
its own and serves until it is terminated.  Every request is appended to
JOURNAL as one line before it is answered: the connection number, then the
request line, the header lines and the body, each in hexadecimal, separated
by tabs, so a test can see exactly what went out.

Routes, by the path of the POST:
    /admin            the administration protocol, with state (below)
    /private          the same, for alice:secret only (else 401)
    /slow             the same, answered after a short pause
    /say/TEXT         answers TEXT (percent-decoded) to any command
    /status/N/TEXT    the same with status N
    /close            reads the request and closes without an answer
    /cut/TEXT         announces more than TEXT and closes after it
    /noclen/TEXT      TEXT without a length, in two pieces, then closes
    /chunked/TEXT     TEXT in chunked coding, three bytes a chunk
"""
import base64
import http.server
import itertools
import sys
import threading
import time
import urllib.parse

JOURNAL = None
LOCK = threading.Lock()
CONNECTION_NUMBERS = itertools.count(1)
STATE = {"trace": "", "backup_mode": "off"}

# Connections the server pretends to have; record 3 was requested with a
# path that would forge records if it went out unencoded.
FORGING_PATH = "/a,b]=[id=666,ip=6.6.6.6][x%41\r\nserver.connections are [id=7]"
CONNECTIONS = {
    "1": {"id": "1", "phase": "Sending body", "request": "/big.iso", "rx": "120", "tx": "2500",
          "total_size": "10000", "ip": "10.0.0.1", "percent": "25.0", "handler": "file",
          "icon": "/icons/cd.png"},
    "2": {"id": "2", "phase": "Reading header", "ip": "10.0.0.2"},
    "3": {"id": "3", "phase": "Sending body", "request": FORGING_PATH, "ip": "10.0.0.3",
          "handler": "common"},
}
FIELDS = ["id", "phase", "request", "rx", "tx", "total_size", "ip", "percent", "handler", "icon"]


def encode_value(value):
    """The record encoding the server side follows."""
    return "".join("%%%02X" % ord(c) if c in ",[]=%\r\n" else c for c in value)


def encode_record(record):
    return "[" + ",".join("%s=%s" % (k, encode_value(record[k])) for k in FIELDS if record.get(k)) + "]"


class Admin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        super().setup()
        self.number = next(CONNECTION_NUMBERS)

    def reply(self, text, status=200):
        body = text.encode("latin-1")
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1")
        with LOCK:
            head = "".join("%s: %s\r\n" % item for item in self.headers.items())
            fields = [self.requestline, head, body]
            with open(JOURNAL, "a") as journal:
                journal.write("\t".join([str(self.number)] +
                                        [f.encode("latin-1").hex() for f in fields]) + "\n")
        parts = self.path.split("/", 3)
        route = parts[1] if len(parts) > 1 else ""
        text = urllib.parse.unquote(parts[-1], encoding="latin-1") if len(parts) > 2 else ""

        if route == "admin":
            self.command_reply(body)
        elif route == "private":
            expected = "Basic " + base64.b64encode(b"alice:secret").decode()
            if self.headers.get("Authorization") != expected:
                self.reply("authorization required\n", status=401)
            else:
                self.command_reply(body)
        elif route == "slow":
            time.sleep(0.2)
            self.command_reply(body)
        elif route == "say":
            self.reply(text)
        elif route == "status":
            self.reply(urllib.parse.unquote(parts[3] if len(parts) > 3 else ""), status=int(parts[2]))
        elif route == "close":
            self.close_connection = True
        elif route == "cut":
            data = text.encode("latin-1")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data) + 20))
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        elif route == "noclen":
            data = text.encode("latin-1")
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            half = len(data) // 2
            self.wfile.write(data[:half])
            self.wfile.flush()
            time.sleep(0.1)
            self.wfile.write(data[half:])
            self.close_connection = True
        elif route == "chunked":
            data = text.encode("latin-1")
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 3):
                piece = data[i:i + 3]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.reply("no such route\n", status=404)

    def command_reply(self, command):
        port = self.server.server_address[1]
        values = {"get server.port\n": "server.port is %d" % port,
                  "get server.port_tls\n": "server.port_tls is 8443",
                  "get server.rx\n": "server.rx is 1.5 MB",
                  "get server.tx\n": "server.tx is 20 kB",
                  "get server.thread_num\n": "server.thread_num is 4"}
        with LOCK:
            if command in values:
                return self.reply(values[command] + "\r\n")
            if command == "get server.trace\n":
                return self.reply("server.trace is %s\r\n" % STATE["trace"])
            if command.startswith("set server.trace ") and command.endswith("\n") \
                    and "\n" not in command[:-1]:
                STATE["trace"] = command[len("set server.trace "):-1]
                return self.reply("ok\n")
            if command in ("set server.backup_mode on\n\n", "set server.backup_mode off\n\n"):
                STATE["backup_mode"] = command.split()[2]
                return self.reply("server.backup_mode is %s\n" % STATE["backup_mode"])
            if command.startswith("del server.connection ") and command.endswith("\n"):
                cid = command[len("del server.connection "):-1]
                if cid in CONNECTIONS:
                    del CONNECTIONS[cid]
                    return self.reply("server.connection %s has been deleted\n" % cid)
                return self.reply("server.connection %s not found\n" % cid, status=404)
            if command == "get server.connections\n":
                own = {"id": str(100 + self.number), "phase": "Sending body", "request": self.path,
                       "ip": self.client_address[0], "handler": "admin"}
                records = [CONNECTIONS[k] for k in sorted(CONNECTIONS)] + [own]
                return self.reply("server.connections are " + "".join(encode_record(r) for r in records))
        self.reply("unknown command\n", status=400)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def main():
    global JOURNAL
    JOURNAL = sys.argv[1]
    open(JOURNAL, "w").close()
    server = Server(("127.0.0.1", 0), Admin)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
