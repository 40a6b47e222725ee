#!/usr/bin/python3
"""Idle cost and connection rate of a TCP forwarder on loopback, for scripts/bench/relay.

  relay_load.py idle KIND COUNT   prints "<KB per idle connection> <RSS after close, MB>"
  relay_load.py rate KIND         prints "<forwarded rate / direct rate>" (wrk, Connection: close)

KIND is "ferrox" (build/release/bench/bench_relay_proxy), "haproxy" or "v2ray" (dokodemo-door to
freedom). Every server listens on a loopback port chosen here and is stopped before exit.
"""
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HARNESS = "build/release/bench/bench_relay_proxy"
SETTLE = 2.0  # seconds for the forwarder to finish setting connections up before RSS is read
TRIM_WAIT = 12.0  # seconds of idleness after the close, past two of the harness's trim periods


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on port {port}")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class Forwarder:
    """One forwarder process from 127.0.0.1:listen to 127.0.0.1:target."""

    def __init__(self, kind, listen, target, tmp):
        if kind == "ferrox":
            cmd = [HARNESS, f"127.0.0.1:{listen}", f"127.0.0.1:{target}"]
        elif kind == "haproxy":
            cfg = os.path.join(tmp, "haproxy.cfg")
            with open(cfg, "w") as f:
                f.write(
                    "global\n  maxconn 5000\n"
                    "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n"
                    f"listen relay\n  bind 127.0.0.1:{listen}\n  server s 127.0.0.1:{target}\n"
                )
            cmd = ["haproxy", "-db", "-f", cfg]
        elif kind == "v2ray":
            cfg = os.path.join(tmp, "v2ray.json")
            with open(cfg, "w") as f:
                json.dump(
                    {
                        "log": {"loglevel": "none"},
                        "inbounds": [
                            {
                                "listen": "127.0.0.1",
                                "port": listen,
                                "protocol": "dokodemo-door",
                                "settings": {"address": "127.0.0.1", "port": target, "network": "tcp"},
                            }
                        ],
                        "outbounds": [{"protocol": "freedom"}],
                    },
                    f,
                )
            cmd = ["v2ray", "-config", cfg]
        else:
            raise SystemExit(f"unknown forwarder {kind}")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(listen)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sink:
    """Accepts connections and holds them open, counting the open ones."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=4096)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.open = 0
        self.stopping = False
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.listener, selectors.EVENT_READ)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            for key, _ in self.sel.select(0.1):
                if key.fileobj is self.listener:
                    try:
                        conn, _ = self.listener.accept()
                    except BlockingIOError:
                        continue
                    conn.setblocking(False)
                    self.sel.register(conn, selectors.EVENT_READ)
                    self.open += 1
                    continue
                try:
                    data = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    data = b""
                if data == b"":
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.open -= 1

    def wait_open(self, n, limit=30.0):
        end = time.monotonic() + limit
        while self.open != n and time.monotonic() < end:
            time.sleep(0.05)
        return self.open == n

    def stop(self):
        self.stopping = True
        self.thread.join()


def open_idle(listen, sink, count, who):
    """Opens `count` connections through the forwarder listening on `listen` and returns them once all
    have reached `sink` and the forwarder has settled."""
    clients = []
    for _ in range(count):
        c = socket.create_connection(("127.0.0.1", listen))
        # One byte each way, as an opened session sends before it idles.
        c.sendall(b"x")
        clients.append(c)
    if not sink.wait_open(count):
        raise SystemExit(f"{who}: {sink.open} of {count} connections reached the sink")
    time.sleep(SETTLE)
    return clients


def idle(kind, count):
    sink = Sink()
    listen = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        fwd = Forwarder(kind, listen, sink.port, tmp)
        try:
            sink.wait_open(0)
            time.sleep(SETTLE)
            before = rss_kb(fwd.proc.pid)
            clients = open_idle(listen, sink, count, kind)
            held = rss_kb(fwd.proc.pid)
            for c in clients:
                c.close()
            sink.wait_open(0)
            time.sleep(TRIM_WAIT)
            after = rss_kb(fwd.proc.pid)
        finally:
            fwd.stop()
            sink.stop()
    print(f"{(held - before) / count:.1f} {after / 1024:.1f}")


def wrk_rate(port, seconds):
    out = subprocess.run(
        ["wrk", "-t", "4", "-c", "64", "-d", f"{seconds}s", "-H", "Connection: close", f"http://127.0.0.1:{port}/"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def rate(kind, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        web = free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(os.path.join(tmp, "index.html"), "w") as f:
            f.write("hello\n")
        with open(conf, "w") as f:
            f.write(
                f"worker_processes 2;\ndaemon off;\npid {tmp}/nginx.pid;\nerror_log {tmp}/error.log;\n"
                "events { worker_connections 4096; }\n"
                f"http {{ access_log off; server {{ listen 127.0.0.1:{web}; root {tmp}; }} }}\n"
            )
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(web)
            listen = free_port()
            fwd = Forwarder(kind, listen, web, tmp)
            try:
                direct = wrk_rate(web, seconds)
                forwarded = wrk_rate(listen, seconds)
            finally:
                fwd.stop()
        finally:
            nginx.terminate()
            nginx.wait(5)
    print(f"{forwarded / direct:.3f}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "idle":
        idle(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[1] == "rate":
        rate(sys.argv[2], int(os.environ.get("SECONDS_PER_RUN", "5")))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
