#!/usr/bin/python3
"""The engine's cost per connection, per DNS query and at rest, beside haproxy, v2ray and dnsmasq, all on
loopback; `core` is driven through the action channel like a front end (engine.py's driver).

  engine_cost.py [path/to/core]      (default build/release/core)

Prints each figure, then "engine connection rate/haproxy ratio: R", "engine dns cache-hit/dnsmasq qps
ratio: R", "engine idle rss MB: N", "engine kb per idle connection: N" and, last, the connection-rate
ratio again. The connection rates are medians of CONNECTION_ROUNDS (default 3) rounds that run the
forwarders in turn (v2ray in the first round only), so that a passing disturbance of the machine moves
one run, not the figure. Environment (optional): SECONDS_PER_RUN (default 5), IDLE_CONNECTIONS (default 2000),
PERF_DIR (record the engine with `perf record` under the connection load and the DNS load into
PERF_DIR/connection.data and PERF_DIR/dns.data, and print the ten symbols with the most CPU of each),
ONLY=connection (run the connection phase alone: the engine and haproxy, and print their ratio; a quick
loop while working on the cost of a connection), STRACE=1 (count the engine's system calls under the
connection load with `strace -f -c` and print them per connection; strace slows the engine, so its
rate and CPU figures in that run are not the engine's own). Profile and strace watch the first round's run.
"""
import os
import pwd
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine as driver  # noqa: E402
import idle_rss  # noqa: E402
import relay_load  # noqa: E402

driver.CORE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/release/core")
SECONDS = int(os.environ.get("SECONDS_PER_RUN", "5"))
ROUNDS = max(1, int(os.environ.get("CONNECTION_ROUNDS", "3")))
IDLE = int(os.environ.get("IDLE_CONNECTIONS", "2000"))
PERF_DIR = os.environ.get("PERF_DIR")
ONLY = os.environ.get("ONLY", "")
STRACE = os.environ.get("STRACE", "") not in ("", "0")


class Profile:
    """`perf record` with call graphs on one process while the block runs (nothing without PERF_DIR or a process)."""

    def __init__(self, pid, name):
        self.pid, self.name, self.perf = pid, name, None

    def __enter__(self):
        if PERF_DIR and self.pid:
            os.makedirs(PERF_DIR, exist_ok=True)
            self.data = os.path.join(PERF_DIR, f"{self.name}.data")
            self.perf = subprocess.Popen(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "499", "-o", self.data, "-p", str(self.pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # perf attaches before the load starts
        return self

    def __exit__(self, *exc):
        if not self.perf:
            return
        self.perf.send_signal(signal.SIGINT)
        self.perf.wait(60)
        out = subprocess.run(["perf", "report", "-i", self.data, "--no-children", "--stdio", "-g", "none",
                              "--percent-limit", "0.5", "--sort", "symbol"], capture_output=True, text=True).stdout
        top = [" ".join(line.split()[:1] + line.split()[2:]).removesuffix(" - -")
               for line in out.splitlines() if line.strip() and not line.startswith("#")][:10]
        print(f"engine {self.name} profile, top ten symbols by CPU ({self.data}):")
        for line in top:
            print("  " + line[:160])


class SyscallCount:
    """`strace -f -c` on one process while the block runs; per_connection(n) prints the calls per connection
    (nothing without STRACE or a process)."""

    def __init__(self, pid):
        self.pid, self.proc = pid, None

    def __enter__(self):
        if STRACE and self.pid:
            self.out = tempfile.NamedTemporaryFile(prefix="ferrox-strace-", suffix=".txt", delete=False).name
            self.proc = subprocess.Popen(["strace", "-f", "-c", "-o", self.out, "-p", str(self.pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)  # strace attaches before the load starts
        return self

    def __exit__(self, *exc):
        if self.proc:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(60)

    def per_connection(self, connections):
        if not self.proc:
            return
        calls = {}
        for line in open(self.out):
            f = line.split()
            if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
                calls[f[-1]] = (int(f[3]), int(f[4]) if len(f) == 6 else 0)
        os.unlink(self.out)
        n = max(connections, 1)
        total = sum(c for c, _ in calls.values())
        print(f"engine system calls per connection: {total / n:.2f} (strace -f -c, {connections} connections)")
        for name, (c, errors) in sorted(calls.items(), key=lambda kv: -kv[1][0]):
            failed = f" ({errors / n:.2f} failed)" if errors else ""
            print(f"  {name} {c / n:.2f}{failed}")


class EngineForwarder:
    """`core` with a fixed-target tunnel listener from 127.0.0.1:listen to 127.0.0.1:target, routed DIRECT."""

    def __init__(self, listen, target, extra=""):
        self.home = tempfile.mkdtemp(prefix="ferrox-bench-")
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(f"mode: rule\nlog-level: warning\ntunnels:\n  - tcp,127.0.0.1:{listen},127.0.0.1:{target}\n"
                    f"{extra}rules:\n  - MATCH,DIRECT\n")
        self.engine = driver.Engine(self.home)
        err = self.engine.call("setupConfig", "{}")
        if err:
            raise SystemExit(f"setupConfig: {err}")
        self.engine.call("startListener")
        self.proc = self.engine.proc
        # A front end reads what the engine pushes (a "request" message per connection); unread, the
        # messages would pile up in the engine's queue and count as the connections' memory.
        self.stopping = threading.Event()
        self.drainer = threading.Thread(target=self._drain, daemon=True)
        self.drainer.start()
        relay_load.wait_port(listen)

    def _drain(self):
        sock = self.engine.conn
        while not self.stopping.is_set():
            if select.select([sock], [], [], 0.2)[0]:
                try:
                    if not sock.recv(65536):
                        return
                except OSError:
                    return

    def stop(self):
        self.stopping.set()
        self.drainer.join(5)
        self.engine.stop()


def forwarder(kind, listen, target, tmp):
    return EngineForwarder(listen, target) if kind == "engine" else relay_load.Forwarder(kind, listen, target, tmp)


def connection_rates():
    """Requests per second with Connection: close through each forwarder to nginx, the median of ROUNDS runs
    each (the forwarders take turns), and the nginx direct rate."""
    runs = {}
    with tempfile.TemporaryDirectory() as tmp:
        web = relay_load.free_port()
        conf = os.path.join(tmp, "nginx.conf")
        with open(os.path.join(tmp, "index.html"), "w") as f:
            f.write("hello\n")
        with open(conf, "w") as f:
            f.write(f"worker_processes 2;\ndaemon off;\npid {tmp}/nginx.pid;\nerror_log {tmp}/error.log;\n"
                    "events { worker_connections 4096; }\n"
                    f"http {{ access_log off; server {{ listen 127.0.0.1:{web}; root {tmp}; }} }}\n")
        nginx = subprocess.Popen(["nginx", "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            relay_load.wait_port(web)
            direct = relay_load.wrk_rate(web, SECONDS)
            for round_no in range(1, ROUNDS + 1):
                kinds = ("engine", "haproxy") if ONLY == "connection" or round_no > 1 else ("engine", "haproxy", "v2ray")
                for kind in kinds:
                    listen = relay_load.free_port()
                    fwd = forwarder(kind, listen, web, tmp)
                    watched = fwd.proc.pid if kind == "engine" and round_no == 1 else None
                    try:
                        with Profile(watched, "connection"), SyscallCount(watched) as syscalls:
                            before, idle_before = cpu_split_ms(fwd.proc.pid), machine_idle()
                            rate = relay_load.wrk_rate(listen, SECONDS)
                            user, system = (b - a for a, b in zip(before, cpu_split_ms(fwd.proc.pid)))
                            idle = machine_idle_share(idle_before, machine_idle())
                        syscalls.per_connection(round(rate * SECONDS))
                    finally:
                        fwd.stop()
                    runs.setdefault(kind, []).append(rate)
                    per = 1000 / max(rate * SECONDS, 1)
                    print(f"{kind} (round {round_no}): {rate:.0f} connections/s ({rate / direct:.3f} of nginx direct), "
                          f"{(user + system) * per:.0f} CPU ms per 1,000 (user {user * per:.0f}, system {system * per:.0f}), "
                          f"machine idle {idle:.1f} %")
        finally:
            nginx.terminate()
            nginx.wait(5)
    rates = {kind: statistics.median(r) for kind, r in runs.items()}
    print("connection rates, median of each forwarder's runs: " +
          ", ".join(f"{kind} {rate:.0f}/s" for kind, rate in rates.items()) + f"; nginx direct {direct:.0f}/s")
    return rates


def machine_idle():
    """The machine's idle and total CPU time so far, in clock ticks (/proc/stat)."""
    ticks = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    return ticks[3] + ticks[4], sum(ticks)


def machine_idle_share(before, after):
    """The share of the machine's CPU time left idle between two machine_idle() readings, in per cent."""
    return 100 * (after[0] - before[0]) / max(after[1] - before[1], 1)


def cpu_split_ms(pid):
    """The process's user and system CPU time so far, in ms."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    tick = 1000 / os.sysconf("SC_CLK_TCK")
    return int(fields[11]) * tick, int(fields[12]) * tick


def cpu_ms(pid):
    return sum(cpu_split_ms(pid))


def dnsperf_qps(port, queries):
    out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", queries, "-l", str(SECONDS),
                          "-c", "16", "-T", "4", "-q", "1000"], capture_output=True, text=True).stdout
    m = re.search(r"Queries per second:\s+([\d.]+)", out)
    if not m:
        raise SystemExit(f"dnsperf gave no rate:\n{out}")
    return float(m.group(1))


def dns_rates():
    """Cache-hit queries per second of the engine's DNS server (resolving through dnsmasq, warmed) and of
    dnsmasq itself, with the same query file."""
    with tempfile.TemporaryDirectory() as tmp:
        theirs = relay_load.free_port()
        names = [f"--address=/host{i}.bench.test/10.0.{i // 250}.{i % 250 + 1}" for i in range(1, 51)]
        dnsmasq = subprocess.Popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                    "--listen-address=127.0.0.1", "--bind-interfaces", f"--port={theirs}",
                                    "--local-ttl=3600", "--cache-size=10000", f"--user={pwd.getpwuid(os.getuid()).pw_name}",
                                    "--pid-file="] + names, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        queries = os.path.join(tmp, "queries")
        with open(queries, "w") as f:
            f.writelines(f"host{i}.bench.test A\n" for i in range(1, 51))
        ours = relay_load.free_port()
        unused = relay_load.free_port()
        fwd = EngineForwarder(unused, theirs, extra=(
            f"dns:\n  enable: true\n  listen: 127.0.0.1:{ours}\n  ipv6: false\n"
            f"  nameserver:\n    - 127.0.0.1:{theirs}\n"))
        try:
            for port in (theirs, ours):
                for _ in range(100):
                    r = subprocess.run(["dig", "+time=1", "+tries=1", "+short", "-p", str(port), "@127.0.0.1",
                                        "host1.bench.test", "A"], capture_output=True, text=True)
                    if r.stdout.strip():
                        break
                    time.sleep(0.1)
            for i in range(1, 51):
                subprocess.run(["dig", "+time=1", "+tries=1", "+short", "-p", str(ours), "@127.0.0.1",
                                f"host{i}.bench.test", "A"], capture_output=True)
            with Profile(fwd.proc.pid, "dns"):
                cpu = cpu_ms(fwd.proc.pid)
                ours_qps = dnsperf_qps(ours, queries)
                ours_us = (cpu_ms(fwd.proc.pid) - cpu) * 1000 / max(ours_qps * SECONDS, 1)
            cpu = cpu_ms(dnsmasq.pid)
            theirs_qps = dnsperf_qps(theirs, queries)
            theirs_us = (cpu_ms(dnsmasq.pid) - cpu) * 1000 / max(theirs_qps * SECONDS, 1)
        finally:
            fwd.stop()
            dnsmasq.terminate()
            dnsmasq.wait(5)
    print(f"engine dns: {ours_qps:.0f} queries/s, {ours_us:.1f} CPU us per query; "
          f"dnsmasq: {theirs_qps:.0f} queries/s, {theirs_us:.1f} CPU us per query; cores {os.cpu_count()}")
    return ours_qps, theirs_qps


def idle_cost():
    """RSS at rest (the median of three starts through ferrox-front with its default configuration), and RSS
    per idle connection through the tunnel listener."""
    front = os.path.join(os.path.dirname(os.path.abspath(driver.CORE)), "ferrox-front")
    print(f"engine at rest through {front} with the default configuration:")
    rest_mb = idle_rss.median_mb(front, 3)
    sink = relay_load.Sink()
    listen = relay_load.free_port()
    fwd = EngineForwarder(listen, sink.port)
    try:
        time.sleep(relay_load.SETTLE)
        rest = relay_load.rss_kb(fwd.proc.pid)
        clients = relay_load.open_idle(listen, sink, IDLE, "engine")
        held = relay_load.rss_kb(fwd.proc.pid)
        for c in clients:
            c.close()
    finally:
        fwd.stop()
        sink.stop()
    print(f"engine with a tunnel listener: {rest} KB at rest, {held} KB with {IDLE} idle connections")
    return rest_mb, (held - rest) / IDLE


def main():
    print(f"core: {os.path.realpath(driver.CORE)}, nproc {os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
    rates = connection_rates()
    if ONLY == "connection":
        print(f"engine connection rate/haproxy ratio: {rates['engine'] / rates['haproxy']:.3f}")
        return
    ours_qps, theirs_qps = dns_rates()
    rest_mb, kb_per_conn = idle_cost()
    ratio = rates["engine"] / rates["haproxy"]
    print(f"engine connection rate/haproxy ratio: {ratio:.3f}")
    print(f"engine dns cache-hit/dnsmasq qps ratio: {ours_qps / theirs_qps:.3f}")
    print(f"engine idle rss MB: {rest_mb:.1f}")
    print(f"engine kb per idle connection: {kb_per_conn:.1f}")
    print(f"engine connection rate/haproxy ratio: {ratio:.3f}")


if __name__ == "__main__":
    main()
