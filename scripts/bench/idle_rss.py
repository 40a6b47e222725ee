#!/usr/bin/python3
"""The engine's memory at rest: `core` started through ferrox-front with the front end's default
configuration (its listeners on free loopback ports), read once the start-up steps have replied and
the engine has settled.

  idle_rss.py [--runs N] [--maps] [path/to/ferrox-front]     (default build/release/ferrox-front)
  idle_rss.py [--runs N] --first-request [path/to/ferrox-front]

Prints one line per run: Rss, Pss, private (clean + dirty), private dirty, anonymous, threads (KB);
with --maps the first run also lists the resident KB of each mapped file and of the anonymous memory,
largest first.
The last line is the median Rss in MB: "engine idle rss MB: N".

With --first-request each run instead times the start: from starting ferrox-front to the first
response through the engine's mixed port to a local HTTP server (a request every 5 ms until one
succeeds). Last line the median: "engine start to first proxied request ms: N".

Compare binaries written the same way: a file copied with cp lands in the page cache in large
folios, and the pages faulted around each touch of the engine's code add some 400 KB of Rss over
the same file as the linker wrote it (or as dd bs=4096 copies it).
"""
import http.server
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SETTLE = 2.0  # seconds after the last start-up reply
STEPS = 4  # initKelvo, setupConfig, startListener, startLog


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def default_config():
    """The front end's default configuration on free ports."""
    return (f"mixed-port: {free_port()}\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: info\n"
            f"ipv6: false\ndns:\n  enable: true\n  listen: 127.0.0.1:{free_port()}\n  nameserver:\n    - system\n"
            "rules:\n  - MATCH,DIRECT\n")


def rollup(pid):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2))
    return out


def per_mapping(pid):
    """Resident KB by mapped file ("[anon]" for anonymous memory, heap and stacks)."""
    rss, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = head[5] if len(head) > 5 and head[5].startswith("/") else "[anon]"
            elif head[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(head[1])
    return rss


def make_home(config):
    home = tempfile.mkdtemp(prefix="ferrox-idle-")
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config)
    return home


def stop(front, home):
    front.terminate()
    try:
        front.wait(30)
    except subprocess.TimeoutExpired:
        front.kill()
        front.wait()
    shutil.rmtree(home, ignore_errors=True)


def core_pid(front):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = front.stdout.readline()
        m = re.search(r"\(pid (\d+)\)", line)
        if m:
            return int(m.group(1))
    raise SystemExit("ferrox-front did not start core")


def one_run(front_path, show_maps):
    home = make_home(default_config())
    front = subprocess.Popen([front_path, "--home", home], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        pid = core_pid(front)
        replies, deadline = 0, time.monotonic() + 60
        while replies < STEPS and time.monotonic() < deadline:
            line = front.stdout.readline()
            if not line:
                raise SystemExit("ferrox-front ended during start-up")
            if line.startswith("[reply]"):
                replies += 1
        if replies < STEPS:
            raise SystemExit("the engine did not answer every start-up step within 60 s")
        time.sleep(SETTLE)
        r = rollup(pid)
        threads = len(os.listdir(f"/proc/{pid}/task"))
        maps = per_mapping(pid) if show_maps else None
    finally:
        stop(front, home)
    private = r["Private_Clean"] + r["Private_Dirty"]
    print(f"Rss {r['Rss']} Pss {r['Pss']} private {private} private-dirty {r['Private_Dirty']} "
          f"anon {r['Anonymous']} threads {threads}", flush=True)
    if maps:
        for name, kb in sorted(maps.items(), key=lambda kv: -kv[1]):
            if kb:
                print(f"  {kb:6d} {name}")
    return r["Rss"]


class Quiet(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def proxied_get(mixed, target):
    """True once a GET through the mixed port (HTTP proxy form) answers 200 with its body."""
    try:
        with socket.create_connection(("127.0.0.1", mixed), timeout=2) as s:
            s.sendall(f"GET http://127.0.0.1:{target}/ HTTP/1.1\r\nHost: 127.0.0.1:{target}\r\n"
                      "Connection: close\r\n\r\n".encode())
            reply = b""
            while chunk := s.recv(4096):
                reply += chunk
        return reply.startswith(b"HTTP/1.1 200") and reply.endswith(b"ok\n")
    except OSError:
        return False


def first_request_ms(front_path, target):
    config = default_config()
    mixed = int(re.search(r"mixed-port: (\d+)", config).group(1))
    home = make_home(config)
    start = time.monotonic()
    front = subprocess.Popen([front_path, "--home", home], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not proxied_get(mixed, target):
            if time.monotonic() - start > 30 or front.poll() is not None:
                raise SystemExit("no request went through the engine within 30 s")
            time.sleep(0.005)
        took = (time.monotonic() - start) * 1000
    finally:
        stop(front, home)
    print(f"start to first proxied request {took:.0f} ms", flush=True)
    return took


def median_first_request_ms(front, runs):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        return statistics.median(first_request_ms(front, server.server_address[1]) for _ in range(runs))
    finally:
        server.shutdown()


def median_mb(front, runs, show_maps=False):
    return statistics.median(one_run(front, show_maps and i == 0) for i in range(runs)) / 1024


def main():
    args = sys.argv[1:]
    runs, show_maps, first_request = 3, False, False
    while args and args[0].startswith("--"):
        if args[0] == "--runs":
            runs = int(args[1])
            args = args[2:]
        elif args[0] == "--maps":
            show_maps = True
            args = args[1:]
        elif args[0] == "--first-request":
            first_request = True
            args = args[1:]
        else:
            raise SystemExit(__doc__)
    front = args[0] if args else os.path.join(os.path.dirname(__file__), "../../build/release/ferrox-front")
    print(f"front: {os.path.realpath(front)}, load {os.getloadavg()[0]:.1f}")
    if first_request:
        print(f"engine start to first proxied request ms: {median_first_request_ms(front, runs):.0f}")
    else:
        print(f"engine idle rss MB: {median_mb(front, runs, show_maps):.1f}")


if __name__ == "__main__":
    main()
