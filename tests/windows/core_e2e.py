#!/usr/bin/env python3
"""core.exe under wine, driven as the front end drives it.

    tests/windows/core_e2e.py build/windows

Listens as the front end, starts core.exe with its port, and over the action channel sets the home
directory, applies a config.yaml there (a mixed port, the REST controller and a DNS listener on
loopback, every connection DIRECT) and turns the listeners on. Then checks: curl through the mixed
port, a few times as an HTTP proxy and a few as a SOCKS5 one, gets a loopback origin's page each
time, and the engine pushes a request record of those connections; GET /version on the controller
names the engine's version; the DNS listener answers a name of the config's hosts over UDP (the
socket layer's batched datagrams); the engine exits once the front end's connection ends.

Uses a fresh wine prefix under the build tree, bounds every wait, and ends wine's server at the end.
"""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
ORIGIN_BODY = b"origin through core.exe\n"
CONNECTIONS = 3  # per kind of proxy request
CONFIG = """mixed-port: {mixed}
bind-address: 127.0.0.1
external-controller: 127.0.0.1:{controller}
mode: rule
log-level: info
hosts:
  core-e2e.test: 10.11.12.13
dns:
  enable: true
  listen: 127.0.0.1:{dns}
  use-hosts: true
  nameserver: [127.0.0.1:{silent}]
rules:
  - MATCH,DIRECT
"""

failures = []


def log(text):
    print(text, flush=True)


def check(ok, what, detail=""):
    log(("ok   " if ok else "FAIL ") + what + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(what)
    return ok


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wine_path(path):
    """The path as the engine under wine sees it (wine maps the root on drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(ORIGIN_BODY)))
        self.end_headers()
        self.wfile.write(ORIGIN_BODY)

    def log_message(self, *args):
        pass


class Channel:
    """The front end's side of the action channel: JSON lines both ways."""

    def __init__(self, conn):
        self.conn = conn
        self.conn.settimeout(1)
        self.buf = b""
        self.lines = []

    def act(self, id_, method, data=None):
        self.conn.sendall(json.dumps({"id": id_, "method": method, "data": data}).encode() + b"\n")

    def _read(self, limit):
        """Reads until `limit` (a monotonic time); False once the engine has closed the channel."""
        while time.monotonic() < limit:
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return False
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                self.lines.append(json.loads(line))
            return True
        return True

    def wait(self, match, limit=30):
        """The first line not taken before that `match` accepts, or None."""
        end = time.monotonic() + limit
        while True:
            for i, line in enumerate(self.lines):
                if match(line):
                    return self.lines.pop(i)
            if time.monotonic() >= end or not self._read(end):
                return None

    def call(self, id_, method, data=None, limit=60):
        self.act(id_, method, data)
        reply = self.wait(lambda l: l.get("id") == id_ and l.get("method") != "message", limit)
        return reply["data"] if reply else "(no reply)"

    def push(self, type_, match, limit=30):
        def found(line):
            msg = line.get("data") if line.get("method") == "message" else None
            return isinstance(msg, dict) and msg.get("type") == type_ and match(msg.get("data"))
        line = self.wait(found, limit)
        return line["data"]["data"] if line else None


def curl(*args):
    r = subprocess.run(["curl", "-s", "--max-time", "20", *args], capture_output=True, timeout=60)
    return r.returncode, r.stdout


def run(build):
    work = os.path.join(os.path.abspath(build), "core-e2e")
    shutil.rmtree(work, ignore_errors=True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    front = socket.socket()
    front.bind(("127.0.0.1", 0))
    front.listen(1)
    front.settimeout(180)
    mixed, controller, dns, silent = free_port(), free_port(), free_port(), free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(CONFIG.format(mixed=mixed, controller=controller, dns=dns, silent=silent))

    engine_out = open(os.path.join(work, "core.log"), "w+", errors="replace")
    engine = None
    try:
        # A fresh prefix is made before the engine runs, so that its start is not bounded by wine's.
        subprocess.run([WINE, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300)
        engine = subprocess.Popen([WINE, os.path.join(build, "core.exe"), str(front.getsockname()[1])], env=env,
                                  stdin=subprocess.DEVNULL, stdout=engine_out, stderr=subprocess.STDOUT)
        try:
            conn, _ = front.accept()
        except socket.timeout:
            conn = None
        if not check(conn is not None, "core.exe connects to the front end"):
            return
        ch = Channel(conn)
        check(ch.call("1", "initKelvo", json.dumps({"home-dir": wine_path(home)})) is True, "initKelvo: the home directory is taken")
        applied = ch.call("2", "setupConfig", "{}")
        check(applied == "", "setupConfig: config.yaml applies", applied)
        check(ch.call("3", "startListener") is True, "startListener: the listeners start")

        url = f"http://127.0.0.1:{origin.server_address[1]}/"
        # Several connections one after another: each one's end must leave the listener and the
        # engine serving the next.
        for proxy in [f"http://127.0.0.1:{mixed}"] * CONNECTIONS + [f"socks5h://127.0.0.1:{mixed}"] * CONNECTIONS:
            code, body = curl("-x", proxy, url)
            check(code == 0 and body == ORIGIN_BODY, f"curl through the mixed port ({proxy.split(':')[0]}) gets the origin's page",
                  f"{code} {body!r}")
        record = ch.push("request", lambda d: d["metadata"]["destinationPort"] == str(origin.server_address[1]))
        check(record is not None and record.get("chains") == ["DIRECT"], "the request record of that connection is pushed",
              json.dumps(record))

        code, body = curl(f"http://127.0.0.1:{controller}/version")
        try:
            version = json.loads(body).get("version")
        except ValueError:
            version = None
        check(code == 0 and isinstance(version, str) and version != "", "GET /version names the engine's version",
              f"{code} {body!r}")

        answer = subprocess.run(["dig", "+short", "+tries=3", "+time=5", "-p", str(dns), "@127.0.0.1", "core-e2e.test", "A"],
                                capture_output=True, text=True, timeout=60).stdout.strip()
        check(answer == "10.11.12.13", "the DNS listener answers a hosts name over UDP", repr(answer))

        conn.shutdown(socket.SHUT_WR)
        try:
            status = engine.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
        check(status == 0, "core.exe exits once the front end's connection ends", str(status))
        conn.close()
    finally:
        if engine and engine.poll() is None:
            engine.kill()
            engine.wait(timeout=60)
        subprocess.run([WINESERVER, "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        origin.shutdown()
        front.close()
        engine_out.seek(0)
        output = engine_out.read()
        engine_out.close()
        if failures and output:
            log("core.exe wrote:\n" + output)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/windows"
    run(build)
    if failures:
        log(f"{len(failures)} check(s) failed")
        sys.exit(1)
    log("core.exe under wine: all checks passed")


if __name__ == "__main__":
    main()
