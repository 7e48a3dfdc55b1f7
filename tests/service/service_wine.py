#!/usr/bin/env python3
"""The Windows service under Wine's own service control manager.

vantorelserv installs the service and its settings, Wine's `sc` starts
it, the launcher starts the server, curl gets pages from it, the service
program has the server reopen its logs (after a rename by a Windows
program), `sc stop` stops it, a second start right after the stop works,
and removing the service leaves nothing in the registry.

Wine's event log keeps no content, so the launcher's failures are read
from the service's exit code and, in debug mode, from the console.

    service_wine.py SOURCE_DIR BINARY_DIR"""
import os
import socket
import subprocess
import sys
import tempfile
import time

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\Vantorel"
SETTINGS_KEY = r"HKLM\Software\Vantorel Project"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Wine:
    def __init__(self, source, binary):
        self.run_script = os.path.join(source, "scripts", "wine-run")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(binary, "wineprefix"))

    def run(self, *args, timeout=120):
        began = time.monotonic()
        try:
            return self._run(*args, timeout=timeout)
        finally:
            print("%5.2f s  %s" % (time.monotonic() - began, " ".join(os.path.basename(a) for a in args)))

    def _run(self, *args, timeout):
        # Files, not pipes: the control manager and the services that a
        # program starts inherit its output streams and outlive it.
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            status = subprocess.run([self.run_script, *args], stdout=out, stderr=err, env=self.env,
                                    timeout=timeout, stdin=subprocess.DEVNULL).returncode
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(args, status, out.read(), err.read())


def fail(message):
    sys.exit("FAIL: " + message)


def expect(condition, message):
    if not condition:
        fail(message)


def wait_listening(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_closed(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            time.sleep(0.05)
        except OSError:
            return True
    return False


def curl(url):
    return subprocess.run(["curl", "-s", "--max-time", "20", url],
                          capture_output=True, timeout=40).stdout


def query_state(wine):
    out = wine.run("sc", "query", "Vantorel").stdout
    state = exit_code = None
    for line in out.splitlines():
        parts = line.split()
        if line.strip().startswith("STATE"):
            state = parts[2]
        elif line.strip().startswith("WIN32_EXIT_CODE"):
            exit_code = int(parts[2])
    return state, exit_code


def wait_state(wine, wanted, seconds):
    """The service's state once it is `wanted`, or the last one seen."""
    deadline = time.monotonic() + seconds
    while True:
        state, code = query_state(wine)
        if state == wanted or time.monotonic() > deadline:
            return state, code
        time.sleep(0.2)


def main():
    source, binary = sys.argv[1], sys.argv[2]
    wine = Wine(source, binary)
    service = os.path.join(binary, "bin", "vantorelserv.exe")
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vantorel-service-") as work:
        www = os.path.join(work, "www")
        os.mkdir(www)
        page = b"served by the service\n"
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(page)
        access = os.path.join(work, "access.log")
        with open(os.path.join(work, "vantorel.conf"), "w") as f:
            f.write(f"server!port = {port}\nserver!listen = 127.0.0.1\n"
                    f"vserver!1!nick = default\nvserver!1!document_root = {windows_path(www)}\n"
                    "vserver!1!directory_index = index.html\n"
                    "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = file\n"
                    "vserver!1!logger = w3c\nvserver!1!logger!all!type = file\n"
                    f"vserver!1!logger!all!filename = {windows_path(access)}\n")
        server_log = os.path.join(work, "server.log")
        with open(server_log, "w") as f:
            f.write("kept from before\n")
        settings = os.path.join(work, "settings.reg")
        with open(settings, "w") as f:
            quote = lambda p: windows_path(p).replace("\\", "\\\\")
            f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantorel Project]\n"
                    f"\"config_file\"=\"{quote(os.path.join(work, 'vantorel.conf'))}\"\n"
                    f"\"log_path\"=\"{quote(server_log)}\"\n"
                    f"\"startup_directory\"=\"{quote(work)}\"\n")

        installed = False
        try:
            # Install: the service, and settings relative to the program's folder.
            out = wine.run(service, "/INSTALL").stdout  # either prefix, any letter case
            expect("Vantorel Web Server installed." in out, "install said: " + out)
            installed = True
            values = wine.run("reg", "query", SETTINGS_KEY).stdout
            folder = windows_path(os.path.join(binary, "bin")).lower()
            for name, value in (("exe_path", folder + "\\vantorel.exe"),
                                ("config_file", folder + "\\conf\\vantorel.conf"),
                                ("log_append", "1"), ("priority", "normal_priority_class")):
                expect(any(line.split()[:1] == [name] and line.lower().rstrip().endswith(value)
                           for line in values.splitlines()), f"default {name} not {value}:\n{values}")
            state, _ = query_state(wine)
            expect(state == "1", f"a fresh service is not stopped ({state})")

            # The build's folder has no logs\ nor conf\: a start on the
            # defaults fails, and the service says so by its exit code.
            expect(wine.run("sc", "start", "Vantorel").returncode == 0, "sc start failed")
            state, code = wait_state(wine, "1", 30)
            expect(state == "1" and code not in (None, 0), f"a failed start: state {state}, exit code {code}")

            expect(wine.run("regedit", "/S", windows_path(settings)).returncode == 0, "regedit failed")

            # Start through Wine's control manager; curl gets the page.
            expect(wine.run("sc", "start", "Vantorel").returncode == 0, "sc start failed")
            expect(wait_listening(port, 60), "the service's server does not listen")
            expect(curl(f"http://127.0.0.1:{port}/") == page, "wrong page from the service's server")
            state, _ = wait_state(wine, "4", 30)
            expect(state == "4", f"the service is not running ({state})")

            # Log rotation by a Windows program while the server writes,
            # then the service program's reopen.
            rotated = wine.run("cmd", "/c", "move", "/y", windows_path(access), windows_path(access + ".1"))
            expect(os.path.exists(access + ".1") and not os.path.exists(access),
                   "the access log could not be renamed while open: " + rotated.stdout + rotated.stderr)
            out = wine.run(service, "-reopen").stdout
            expect("reopens its logs" in out, "reopen said: " + out)
            deadline = time.monotonic() + 30
            while not os.path.exists(access) and time.monotonic() < deadline:
                curl(f"http://127.0.0.1:{port}/")
                time.sleep(0.2)
            expect(os.path.exists(access), "no new access log after the reopen")

            # sc stop: the service stops and the server with it.
            began = time.monotonic()
            expect(wine.run("sc", "stop", "Vantorel").returncode == 0, "sc stop failed")
            expect(wait_closed(port, 30), "the server still listens after sc stop")
            stopped_after = time.monotonic() - began
            state, code = wait_state(wine, "1", 30)
            expect(state == "1" and code == 0, f"after sc stop: state {state}, exit code {code}")
            with open(server_log) as f:
                log = f.read()
            expect(log.startswith("kept from before\n") and f"Listening on port {port}" in log.replace("\n", " "),
                   "the server's output was not appended to its log:\n" + log)

            # Started again at once: no stale stop reaches the new server.
            out = wine.run(service, "-start").stdout
            expect("Service Started" in out, "-start said: " + out)
            expect(wait_listening(port, 60), "the restarted server does not listen")
            time.sleep(2.5)  # two of the server's looks at its stop event
            expect(curl(f"http://127.0.0.1:{port}/") == page, "the restarted server stopped or answers wrongly")
            out = wine.run(service, "-stop").stdout
            expect("Service Stopped" in out, "-stop said: " + out)
            expect(wait_closed(port, 30), "the server still listens after -stop")

            # In the console (debug mode) the launcher's messages show: a
            # priority outside the table and a wrong append flag are named,
            # and the server starts at normal priority with its log emptied.
            with open(settings, "w") as f:
                f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantorel Project]\n"
                        "\"priority\"=\"REALTIME_PRIORITY_CLASS\"\n\"log_append\"=\"7\"\n")
            expect(wine.run("regedit", "/S", windows_path(settings)).returncode == 0, "regedit failed")
            console = open(os.path.join(work, "console"), "w+")
            debug = subprocess.Popen([wine.run_script, service, "-debug"], stdout=console, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=wine.env)
            try:
                expect(wait_listening(port, 60), "the debugged service's server does not listen")
                expect(curl(f"http://127.0.0.1:{port}/") == page, "wrong page in debug mode")
                set_event = os.path.join(binary, "bin", "e2e_set_event.exe")
                expect(wine.run(set_event, "Vantorel").returncode == 0, "the service's stop event is not there")
                expect(debug.wait(timeout=60) == 0, "debug mode did not end on the stop event")
                expect(wait_closed(port, 30), "the server still listens after the debug run")
            finally:
                if debug.poll() is None:
                    debug.kill()
                    debug.wait()
            console.seek(0)
            said = console.read()
            for message in ("Debugging Vantorel Web Server.", "Unknown priority name: REALTIME_PRIORITY_CLASS",
                            "Log file append flag (given as '7') must be '0' or '1'"):
                expect(message in said, f"debug mode did not say {message!r}:\n{said}")
            with open(server_log) as f:
                expect("kept from before" not in f.read(), "the log was not emptied with a wrong append flag")

            # Removal leaves nothing behind.
            out = wine.run(service, "-remove").stdout
            expect("Vantorel Web Server removed." in out and "Stopping" not in out, "remove said: " + out)
            installed = False
            for key in (SERVICE_KEY, SETTINGS_KEY):
                expect(wine.run("reg", "query", key).returncode != 0, key + " is left in the registry")

            # Without settings the launcher says why, here on the console.
            out = wine.run(service, "-debug").stdout
            expect("Registry key HKLM\\SOFTWARE\\Vantorel Project not found" in out, "debug said: " + out)
        finally:
            if installed:
                wine.run("sc", "stop", "Vantorel")
                wine.run(service, "-remove")
    print(f"ok: installed, started by sc, served curl, reopened its logs, stopped by sc "
          f"({stopped_after:.2f} s to the server's end), restarted, debugged, removed")


if __name__ == "__main__":
    main()
