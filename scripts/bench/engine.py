#!/usr/bin/python3
"""Engine figures: idle RSS with the default configuration, RSS growth per idle proxied connection
(2,000 idle connections through the mixed port), and the time to apply a configuration of 10,000
proxies and 100,000 rules. Drives `core` through the action channel like a front end.

  scripts/bench/engine.py [path/to/core]      (default build/release/core)
"""
import json, os, socket, subprocess, sys, tempfile, threading, time

CORE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/release/core")


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


class Engine:
    def __init__(self, home):
        self.srv = socket.socket(); self.srv.bind(("127.0.0.1", 0)); self.srv.listen(1)
        self.proc = subprocess.Popen([CORE, str(self.srv.getsockname()[1])], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.srv.settimeout(30)
        self.conn, _ = self.srv.accept(); self.conn.settimeout(600)
        self.f = self.conn.makefile("rwb"); self.n = 0
        self.call("initKelvo", json.dumps({"home-dir": home, "version": 1}))

    def call(self, method, data=None):
        self.n += 1; rid = str(self.n)
        self.f.write((json.dumps({"id": rid, "method": method, "data": data}) + "\n").encode()); self.f.flush()
        while True:
            msg = json.loads(self.f.readline())
            if msg["id"] == rid: return msg["data"]

    def rollup_kb(self, key):
        with open(f"/proc/{self.proc.pid}/smaps_rollup") as st:
            for line in st:
                if line.startswith(key + ":"): return int(line.split()[1])

    def cpu_ms(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as st:
            for line in st:
                if line.startswith("VmRSS:"): return int(line.split()[1])

    def stop(self):
        # The file object holds the socket open too: close both so the engine sees the end.
        self.f.close(); self.conn.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            print("core did not end within 30 s of its connection closing; killed")
            self.proc.kill(); self.proc.wait()


def settle(engine):
    time.sleep(2); return engine.rss_kb()


def idle_and_connections():
    home = tempfile.mkdtemp(prefix="ferrox-bench-")
    mixed = free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(f"mixed-port: {mixed}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: warning\n"
                "dns:\n  enable: true\n  listen: 127.0.0.1:0\n  nameserver:\n    - system\nrules:\n  - MATCH,DIRECT\n")
    e = Engine(home)
    print("setupConfig:", e.call("setupConfig", "{}") or "ok")
    e.call("startListener")
    idle = settle(e)
    print(f"idle RSS with the default configuration: {idle} KB ({idle / 1024:.1f} MB); of it private dirty "
          f"{e.rollup_kb('Private_Dirty')} KB, file-backed code and data shared with other processes "
          f"{e.rollup_kb('Shared_Clean')} KB; PSS {e.rollup_kb('Pss')} KB")

    # A sink that accepts and holds every connection.
    sink = socket.socket(); sink.bind(("127.0.0.1", 0)); sink.listen(4096)
    held = []
    def accept():
        while True:
            try: c, _ = sink.accept(); held.append(c)
            except OSError: return
    threading.Thread(target=accept, daemon=True).start()
    target = f"127.0.0.1:{sink.getsockname()[1]}"
    clients = []
    for _ in range(2000):
        c = socket.create_connection(("127.0.0.1", mixed))
        c.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        clients.append(c)
    for c in clients:
        c.settimeout(10); assert b" 200 " in c.recv(4096)
    loaded = settle(e)
    print(f"RSS with 2,000 idle proxied connections: {loaded} KB; growth per connection: "
          f"{(loaded - idle) * 1024 / 2000:.0f} bytes")
    for c in clients: c.close()
    sink.close(); e.stop()


def big_apply():
    home = tempfile.mkdtemp(prefix="ferrox-bench-")
    lines = ["mode: rule", "log-level: warning", "proxies:"]
    for i in range(10000):
        lines.append(f"  - {{name: p{i}, type: socks5, server: 127.0.0.1, port: {1024 + i % 60000}}}")
    lines.append("rules:")
    for i in range(100000):
        lines.append(f"  - DOMAIN-SUFFIX,d{i}.example,p{i % 10000}")
    lines.append("  - MATCH,DIRECT")
    with open(os.path.join(home, "config.yaml"), "w") as f: f.write("\n".join(lines) + "\n")
    e = Engine(home)
    e.call("setupConfig", "{}")  # warm-up: first load of the engine's own tables
    # Wall time moves with the machine's load; the engine's CPU time beside it moves less.
    for _ in range(3):
        cpu, start = e.cpu_ms(), time.monotonic()
        err = e.call("setupConfig", "{}")
        took = time.monotonic() - start
        print(f"apply 10,000 proxies and 100,000 rules: {took * 1000:.0f} ms, engine CPU {e.cpu_ms() - cpu:.0f} ms "
              f"({err or 'ok'})")
    print(f"load average: {os.getloadavg()[0]:.1f}")
    e.stop()


if __name__ == "__main__":
    print(f"core: {os.path.realpath(CORE)}, nproc {os.cpu_count()}")
    idle_and_connections()
    big_apply()
