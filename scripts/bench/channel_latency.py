#!/usr/bin/python3
"""Reply latency of the action channel under connection churn: wrk opens a new connection per
request through the mixed port (Connection: close) to a local nginx, so the engine starts sessions
and pushes a connection record for each, while a front-end loop here sends `changeProxy` and
`getConnections` and times each reply. Prints the churn rate and the latency figures per action.

  scripts/bench/channel_latency.py [path/to/core] [seconds]   (default build/release/core, 60)
"""
import json, os, socket, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
CORE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../build/release/core")
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 60


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


class FrontEnd:
    """The channel's far end: one reader thread takes every line, replies are matched by id."""

    def __init__(self, home):
        self.srv = socket.socket(); self.srv.bind(("127.0.0.1", 0)); self.srv.listen(1)
        self.proc = subprocess.Popen([CORE, str(self.srv.getsockname()[1])], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.srv.settimeout(30)
        self.conn, _ = self.srv.accept()
        self.rf = self.conn.makefile("rb"); self.wlock = threading.Lock()
        self.n = 0; self.waiting = {}; self.lock = threading.Lock(); self.pushes = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.rf:
            msg = json.loads(line)
            if msg["id"] == "":
                self.pushes += 1; continue
            with self.lock: slot = self.waiting.pop(msg["id"], None)
            if slot: slot[1] = msg["data"]; slot[0].set()

    def call(self, method, data=None, limit=60):
        """The reply's data and the seconds it took (None when it did not come within `limit`)."""
        with self.lock:
            self.n += 1; rid = str(self.n); slot = [threading.Event(), None]; self.waiting[rid] = slot
        line = (json.dumps({"id": rid, "method": method, "data": data}) + "\n").encode()
        start = time.monotonic()
        with self.wlock: self.conn.sendall(line)
        ok = slot[0].wait(limit)
        return slot[1], (time.monotonic() - start if ok else None)

    def stop(self):
        self.conn.close(); self.rf.close()
        try: self.proc.wait(30)
        except subprocess.TimeoutExpired: self.proc.kill(); self.proc.wait()


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p))]


def main():
    home = tempfile.mkdtemp(prefix="ferrox-chan-")
    origin, mixed = free_port(), free_port()
    with open(os.path.join(home, "nginx.conf"), "w") as f:
        f.write(f"daemon off; master_process off; worker_processes 1; error_log {home}/error.log; pid {home}/nginx.pid;\n"
                f"events {{ worker_connections 4096; }}\nhttp {{ access_log off; client_body_temp_path {home};\n"
                f"  proxy_temp_path {home}; fastcgi_temp_path {home}; uwsgi_temp_path {home}; scgi_temp_path {home};\n"
                f"  server {{ listen 127.0.0.1:{origin}; location / {{ return 200 \"ok\\n\"; }} }} }}\n")
    nginx = subprocess.Popen(["nginx", "-p", home, "-c", home + "/nginx.conf", "-e", home + "/error.log"])
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(f"mixed-port: {mixed}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: warning\n"
                "proxy-groups:\n  - {name: inner, type: select, proxies: [DIRECT]}\n"
                "  - {name: sel, type: select, proxies: [DIRECT, inner]}\nrules:\n  - MATCH,sel\n")
    with open(os.path.join(home, "proxy.lua"), "w") as f:
        f.write(f'wrk.path = "http://127.0.0.1:{origin}/"\nwrk.headers["Host"] = "127.0.0.1:{origin}"\n'
                'wrk.headers["Connection"] = "close"\n')
    fe = FrontEnd(home)
    fe.call("initKelvo", json.dumps({"home-dir": home, "version": 1}))
    print("setupConfig:", fe.call("setupConfig", "{}")[0] or "ok")
    fe.call("startListener")
    wrk = subprocess.Popen(["wrk", "-t2", "-c16", f"-d{SECONDS}s", "-s", home + "/proxy.lua",
                            f"http://127.0.0.1:{mixed}/"], stdout=subprocess.PIPE, text=True)
    time.sleep(2)
    took = {"changeProxy": [], "getConnections": []}
    lost = {k: 0 for k in took}
    members = ["inner", "DIRECT"]
    end = time.monotonic() + SECONDS - 4
    i = 0
    while time.monotonic() < end:
        member = members[i % 2]; i += 1
        for method, data in (("changeProxy", json.dumps({"group-name": "sel", "proxy-name": member})),
                             ("getConnections", None)):
            _, t = fe.call(method, data, limit=30)
            if t is None: lost[method] += 1
            else: took[method].append(t)
        time.sleep(0.02)
    out, _ = wrk.communicate(timeout=SECONDS + 30)
    rate = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
    print(f"churn: {rate} new connections/s through the mixed port (wrk, Connection: close); "
          f"{fe.pushes} pushes read")
    for method, values in took.items():
        values.sort()
        if not values: print(f"{method}: no replies"); continue
        print(f"{method}: {len(values)} replies, p50 {percentile(values, 0.5) * 1000:.1f} ms, "
              f"p99 {percentile(values, 0.99) * 1000:.1f} ms, max {values[-1] * 1000:.1f} ms, "
              f"not within 30 s: {lost[method]}")
    print(f"load average: {os.getloadavg()[0]:.1f}")
    fe.stop(); nginx.terminate(); nginx.wait(10)


if __name__ == "__main__":
    print(f"core: {os.path.realpath(CORE)}, nproc {os.cpu_count()}")
    main()
