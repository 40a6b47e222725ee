#!/usr/bin/env python3
"""The helper as a Windows service under wine, driven as the front end drives it.

    tests/windows/helper_service.py build/windows

Registers the helper with wine's service manager (sc create), starts it with net start and checks:
GET /ping names the engine the helper was built to accept; a start of any other file gets the
mismatch text; a start of the engine with a port nobody listens on leaves the engine's standard
error in /logs; a start with the test front end's port runs the engine, which connects; POST /stop
ends it; net stop stops the service and leaves a running engine alone; a local user who rewrites a
copy of the engine while it is started again and again never has the rewritten bytes run. The
service state is logged at each change.

FERROX_SERVICE_ENGINE chooses the engine: "core" (the helper with core.exe, the default once both
are built) or "stub" (the test variant of the helper with the stand-in engine, the default before).
The rewrite attack needs the stand-in's mark and runs with it only.

Needs root: it runs in a network namespace of its own, since the helper's port is fixed. Uses a
fresh wine prefix under the build tree, bounds every wait, and ends wine's server at the end.
"""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PORT = 49890
SERVICE = "tessarinHelperService"
WINE = shutil.which("wine64") or "/usr/lib/wine/wine64"
WINESERVER = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
MISMATCH = ("The SHA256 hash of the program requesting execution is: {}. The helper program only allows "
            "execution of applications with the SHA256 hash: {}.")
# What each engine writes to standard error when its front end cannot be reached.
UNREACHABLE_LINE = {"stub": "cannot reach the front end", "core": "fatal"}
ATTACK_TRIES = 40
ATTACK_STARTS = 5

failures = []


def log(text):
    print(text, flush=True)


def check(ok, what):
    log(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)
    return ok


def in_own_namespace():
    if os.environ.get("HELPER_SERVICE_IN_NETNS") == "1":
        return
    env = dict(os.environ, HELPER_SERVICE_IN_NETNS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def wait_until(done, limit, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        result = done()
        if result:
            return result
        time.sleep(step)
    return done()


class Wine:
    """A wine session in a fresh prefix, kept up by one idle process for the whole test: every wine
    session that ends takes wine's own services down with it, and the next command would meet them
    starting again (the service database locked, services not yet known)."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        # Its output goes nowhere: wine's services, started with it, hold on to what it was given.
        self.idle = subprocess.Popen([WINE, "cmd"], env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, limit=60):
        with tempfile.TemporaryFile("w+", errors="replace") as out:
            try:
                code = subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=limit).returncode
            except subprocess.TimeoutExpired:
                code = None
            out.seek(0)
            text = out.read().strip()
        return code, text if code is not None else f"{args[0]} did not finish within {limit} s"

    def popen(self, *args, out):
        return subprocess.Popen([WINE, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def service_state(self):
        _, out = self.run("sc", "query", SERVICE)
        m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return m.group(1) if m else "unknown"

    def end(self):
        self.idle.kill()
        self.idle.wait(timeout=60)
        subprocess.run([WINESERVER, "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


class Service:
    """The helper under wine's service manager, its state changes logged."""

    def __init__(self, wine):
        self.wine = wine
        self.state = None

    def note_state(self, why):
        state = self.wine.service_state()
        if state != self.state:
            log(f"service state: {self.state or '(none)'} -> {state} ({why})")
        self.state = state
        return state

    def wait_state(self, want, why, limit=30):
        return wait_until(lambda: self.note_state(why) == want, limit, step=0.5)

    def start(self):
        # A fresh prefix's own services may still hold the database for a moment.
        def started():
            code, out = self.wine.run("net", "start", SERVICE)
            log(f"net start: status {code}: {out}")
            return code == 0
        ok = wait_until(started, 60, step=1)
        return check(ok and self.wait_state("RUNNING", "net start"), "net start: the service reports RUNNING") and \
            check(wait_until(port_open, 30), "the helper serves on 127.0.0.1:49890")

    def stop(self):
        code, out = self.wine.run("net", "stop", SERVICE)
        # The STOP control ends the helper's process without an answer: net stop may report that.
        log(f"net stop: status {code}: {out}")
        return check(self.wait_state("STOPPED", "net stop"), "net stop: the service is STOPPED") and \
            check(not port_open(), "the helper's port is closed")


def port_open():
    try:
        socket.create_connection(("127.0.0.1", PORT), timeout=2).close()
        return True
    except OSError:
        return False


def http(method, path, body=None, limit=60):
    """One HTTP/1.1 request; returns (status, content type, body)."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=limit)
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    s.sendall(head.encode() + b"\r\n" + data)
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    s.close()
    head, _, rest = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
    return int(lines[0].split()[1]), fields.get("Content-Type", ""), rest.decode(errors="replace")


def start(path, arg, home_dir=None):
    body = {"path": path, "arg": arg}
    if home_dir is not None:
        body["home_dir"] = home_dir
    return http("POST", "/start", body)[2]


class FrontEnd:
    """The test's front end: where a started engine connects."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]

    def accept(self):
        """The next engine's connection and the record it sent (empty for the real engine)."""
        try:
            conn, _ = self.listener.accept()
        except socket.timeout:
            return None, {}
        conn.settimeout(30)
        data = b""
        if ENGINE == "stub":
            while not data.endswith(b"ready\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        record = dict(line.split("=", 1) for line in data.decode(errors="replace").splitlines() if "=" in line)
        return conn, record


def ended(conn, limit=30):
    """True once the engine's end of `conn` has closed."""
    conn.settimeout(limit)
    try:
        while conn.recv(4096):
            pass
        return True
    except OSError:
        return False


def alive(conn):
    """True when the engine on `conn` still answers (the stand-in) or has not closed it (the engine)."""
    if ENGINE == "stub":
        conn.settimeout(30)
        try:
            conn.sendall(b"?")
            return conn.recv(16) == b"alive\n"
        except OSError:
            return False
    conn.setblocking(False)
    try:
        return conn.recv(4096) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def win_path(wine, path):
    return "C:\\" + os.path.relpath(path, wine.drive_c()).replace("/", "\\")


def check_routes(wine, engine, accepted):
    status, ctype, body = http("GET", "/ping")
    check(status == 200 and ctype == "text/plain; charset=utf-8" and body == accepted,
          f"GET /ping gives the digest of the engine the helper was built with: {body}")

    data = open(engine, "rb").read()
    other = bytearray(data)
    other[len(other) // 2] ^= 1
    other_path = wine.drive_c("ferrox", "other.exe")
    with open(other_path, "wb") as f:
        f.write(other)
    for path, digest in ((other_path, hashlib.sha256(other).hexdigest()),
                         (wine.drive_c("ferrox", "missing.exe"), "")):
        reply = start(win_path(wine, path), "1")
        check(reply == MISMATCH.format(digest, accepted), f"POST /start of {os.path.basename(path)}: {reply}")


def logs_holding(text):
    """The /logs text once it holds `text`, else the empty text."""
    logs = http("GET", "/logs")[2]
    return logs if text in logs else ""


def check_engine(engine_win, front, service):
    reply = start(engine_win, str(closed_port()))
    check(reply == "", f"POST /start of the engine for a closed port: {reply!r}")
    logs = wait_until(lambda: logs_holding(UNREACHABLE_LINE[ENGINE]), 30)
    check(bool(logs), "GET /logs shows the engine's standard error:\n" + logs)

    reply = start(engine_win, str(front.port), "C:\\h;D:\\g")
    conn, record = front.accept()
    check(reply == "" and conn is not None, f"POST /start of the engine with the front end's port connects: {record}")
    if ENGINE == "stub" and conn is not None:
        check(record.get("argv") == str(front.port) and record.get("safe_paths") == "C:\\h;D:\\g" and
              record.get("mark") == "A", "the engine got its one argument and SAFE_PATHS")
    check(http("POST", "/stop")[2] == "", "POST /stop replies empty")
    check(conn is not None and ended(conn), "POST /stop ended the engine")

    start(engine_win, str(front.port))
    conn, record = front.accept()
    check(conn is not None, "the engine started again")
    if conn is None or not service.stop():
        return
    check(alive(conn), f"after net stop the engine (pid {record.get('pid', '?')}) still runs")
    conn.close()


def attack_rewrite(wine, stub_path, rewriter, front, service):
    """A local user rewrites a copy of the engine in place, one byte switched back and forth, while
    it is started again and again: no start may run the rewritten bytes."""
    if not service.start():
        return
    os.makedirs(wine.drive_c("ferrox", "attack"), exist_ok=True)
    target = wine.drive_c("ferrox", "attack", "core.exe")
    shutil.copy(stub_path, target)
    stop_file = wine.drive_c("ferrox", "attack", "stop")
    attacker_out = tempfile.TemporaryFile("w+", errors="replace")
    attacker = wine.popen(rewriter, win_path(wine, target), win_path(wine, stop_file), out=attacker_out)
    counts = {"started": 0, "ran A": 0, "ran B": 0, "mismatch": 0, "other": 0}
    tries = 0
    try:
        # ATTACK_TRIES start requests at least, more until a few of them ran (bounded all the same).
        while tries < ATTACK_TRIES or (counts["started"] < ATTACK_STARTS and tries < 10 * ATTACK_TRIES):
            tries += 1
            reply = start(win_path(wine, target), str(front.port))
            if reply == "":
                counts["started"] += 1
                conn, record = front.accept()
                counts["ran A" if record.get("mark") == "A" else "ran B"] += 1
                http("POST", "/stop")
                if conn is not None:
                    conn.close()
            elif reply.startswith("The SHA256 hash"):
                counts["mismatch"] += 1
            else:
                counts["other"] += 1
    finally:
        open(stop_file, "w").close()
        try:
            attacker.wait(timeout=60)
        except subprocess.TimeoutExpired:
            attacker.kill()
            attacker.wait()
        attacker_out.seek(0)
        out = attacker_out.read()
    log(f"rewrite: {tries} tries: " + ", ".join(f"{k} {v}" for k, v in counts.items()) + f"; {out.strip()}")
    m = re.search(r"rewrites=(\d+)", out)
    rewrites = int(m.group(1)) if m else 0
    check(rewrites > 0 and counts["started"] > 0, "the attack rewrote the file and the engine was started")
    check(counts["ran B"] == 0 and counts["other"] == 0, "no start ran the rewritten bytes")


def main():
    global ENGINE
    in_own_namespace()
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/windows")
    helper_dir = os.path.join(build, "src", "helper")
    core_built = os.path.exists(os.path.join(build, "core.exe")) and os.path.exists(os.path.join(helper_dir, "helper.exe"))
    ENGINE = os.environ.get("FERROX_SERVICE_ENGINE") or ("core" if core_built else "stub")
    if ENGINE == "core":
        helper, engine = os.path.join(helper_dir, "helper.exe"), os.path.join(build, "core.exe")
    else:
        helper, engine = os.path.join(helper_dir, "helper_test_variant.exe"), os.path.join(helper_dir, "stub_engine.exe")
    rewriter = os.path.join(helper_dir, "file_rewriter.exe")
    log(f"helper {helper}, engine {engine}")
    prefix = os.path.join(build, "wine-service", f"prefix-{os.getpid()}")
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    wine = Wine(prefix)
    try:
        code, out = wine.run("cmd", "/c", "echo", "ready", limit=300)
        if not check(code == 0 and out.endswith("ready"), f"a fresh wine prefix: {out[-300:]}"):
            return 1
        # A blank in the engine's folder: the path reaches the engine's command line quoted.
        folder = wine.drive_c("ferrox", "engine files")
        os.makedirs(folder)
        shutil.copy(helper, wine.drive_c("ferrox", "helper.exe"))
        shutil.copy(engine, os.path.join(folder, "core.exe"))
        if ENGINE == "stub":
            shutil.copy(rewriter, wine.drive_c("ferrox", "rewriter.exe"))
        accepted = hashlib.sha256(open(engine, "rb").read()).hexdigest()

        code, out = wine.run("sc", "create", SERVICE, "binPath=", "C:\\ferrox\\helper.exe")
        log(f"sc create: status {code}: {out}")
        service = Service(wine)
        check(service.note_state("sc create") == "STOPPED", "the service is registered")
        if service.start():
            check_routes(wine, engine, accepted)
            front = FrontEnd()
            check_engine(win_path(wine, os.path.join(folder, "core.exe")), front, service)
            if ENGINE == "stub":
                attack_rewrite(wine, engine, "C:\\ferrox\\rewriter.exe", front, service)
                service.stop()
    finally:
        wine.end()
        shutil.rmtree(prefix, ignore_errors=True)
    log("helper service under wine: " + ("FAILED: " + "; ".join(failures) if failures else "passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
