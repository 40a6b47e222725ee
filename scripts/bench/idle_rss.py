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

With --census [N] one run instead holds N (default 2000) idle connections through a tunnel listener
of `core` (beside the front end) started with a malloc counter preloaded, and prints per connection:
live heap blocks, their usable bytes, the chunk bytes they take (usable + 8 per block), the growth of
the arenas and of the free memory in them (malloc_info), the Rss, and the mappings whose Rss grew most.
The counter is built with cc into a temporary directory and answers when asked through a file.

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

SETTLE = 2.0  # seconds after the front end says the listeners started
STARTED = "listeners started"  # the front end's line once every start-up step has answered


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
        started, deadline = False, time.monotonic() + 60
        while not started and time.monotonic() < deadline:
            line = front.stdout.readline()
            if not line:
                raise SystemExit("ferrox-front ended during start-up")
            started = line.startswith(STARTED)
        if not started:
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


# The malloc counter: live blocks and their usable bytes, with malloc_info, written to counts.txt
# and info.xml in CENSUS_DIR each time a file "ask" appears there (it is removed on answering).
CENSUS_COUNTER = r"""
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
extern void *__libc_malloc(size_t), *__libc_calloc(size_t, size_t), *__libc_realloc(void *, size_t),
    *__libc_memalign(size_t, size_t);
extern void __libc_free(void *);
static long long blocks, usable;
static void add(void *p) {
  if (!p) return;
  __atomic_add_fetch(&blocks, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&usable, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
}
static void sub(void *p) {
  if (!p) return;
  __atomic_sub_fetch(&blocks, 1, __ATOMIC_RELAXED);
  __atomic_sub_fetch(&usable, (long long)malloc_usable_size(p), __ATOMIC_RELAXED);
}
void *malloc(size_t n) { void *p = __libc_malloc(n); add(p); return p; }
void *calloc(size_t a, size_t b) { void *p = __libc_calloc(a, b); add(p); return p; }
void free(void *p) { sub(p); __libc_free(p); }
void *realloc(void *p, size_t n) {
  if (p) sub(p);
  void *q = __libc_realloc(p, n);
  add(q ? q : (n ? p : NULL));
  return q;
}
void *memalign(size_t a, size_t n) { void *p = __libc_memalign(a, n); add(p); return p; }
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **r, size_t a, size_t n) {
  void *p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  add(p);
  *r = p;
  return 0;
}
static void *answer(void *dir) {
  char ask[4096], counts[4096], info[4096];
  snprintf(ask, sizeof ask, "%s/ask", (char *)dir);
  snprintf(counts, sizeof counts, "%s/counts.txt", (char *)dir);
  snprintf(info, sizeof info, "%s/info.xml", (char *)dir);
  for (;;) {
    usleep(50000);
    if (access(ask, F_OK) != 0) continue;
    FILE *f = fopen(info, "w");
    if (f) { malloc_info(0, f); fclose(f); }
    f = fopen(counts, "w");
    if (f) { fprintf(f, "%lld %lld\n", __atomic_load_n(&blocks, __ATOMIC_RELAXED), __atomic_load_n(&usable, __ATOMIC_RELAXED)); fclose(f); }
    unlink(ask);
  }
  return NULL;
}
__attribute__((constructor)) static void start(void) {
  char *dir = getenv("CENSUS_DIR");
  pthread_t t;
  if (dir) pthread_create(&t, NULL, answer, dir);
}
"""


def census_read(pid, directory):
    ask = os.path.join(directory, "ask")
    open(ask, "w").close()
    deadline = time.monotonic() + 10
    while os.path.exists(ask):
        if time.monotonic() > deadline:
            raise SystemExit("the malloc counter did not answer")
        time.sleep(0.05)
    blocks, usable = (int(v) for v in open(os.path.join(directory, "counts.txt")).read().split())
    xml = open(os.path.join(directory, "info.xml")).read()
    totals = xml[xml.rfind("</heap>"):]
    free = sum(int(v) for t, v in re.findall(r'<total type="(fast|rest)" count="\d+" size="(\d+)"', totals))
    arena = int((re.search(r'<system type="current" size="(\d+)"', totals) or [0, 0])[1])
    return {"blocks": blocks, "usable": usable, "free": free, "arena": arena, "rss": rollup(pid)["Rss"] * 1024,
            "maps": per_mapping(pid)}


def census(front_path, n):
    """Per idle connection through a tunnel listener: heap blocks and bytes, arena growth and Rss."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import engine as driver  # noqa: E402  (engine_cost imports this module: imported here, when used)
    import engine_cost  # noqa: E402
    import relay_load  # noqa: E402
    directory = tempfile.mkdtemp(prefix="ferrox-census-")
    try:
        source, counter = os.path.join(directory, "counter.c"), os.path.join(directory, "counter.so")
        with open(source, "w") as f:
            f.write(CENSUS_COUNTER)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", counter, source, "-lpthread"], check=True)
        wrapper = os.path.join(directory, "core")
        with open(wrapper, "w") as f:
            core = os.path.join(os.path.dirname(os.path.abspath(front_path)), "core")
            f.write(f"#!/bin/sh\nCENSUS_DIR={directory} LD_PRELOAD={counter} exec {core} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        driver.CORE = wrapper
        sink = relay_load.Sink()
        listen = relay_load.free_port()
        fwd = engine_cost.EngineForwarder(listen, sink.port)
        clients = []
        try:
            time.sleep(SETTLE)
            rest = census_read(fwd.proc.pid, directory)
            clients = relay_load.open_idle(listen, sink, n, "census")
            held = census_read(fwd.proc.pid, directory)
        finally:
            for c in clients:
                c.close()
            fwd.stop()
            sink.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    d = {k: (held[k] - rest[k]) / max(n, 1) for k in ("blocks", "usable", "free", "arena", "rss")}
    print(f"per idle connection ({n}): heap blocks {d['blocks']:.2f}, usable {d['usable']:.0f} B, "
          f"chunks {d['usable'] + 8 * d['blocks']:.0f} B, arenas grown {d['arena']:.0f} B, "
          f"free in arenas {d['free']:+.0f} B, Rss {d['rss']:.0f} B")
    grown = {name: held["maps"].get(name, 0) - kb for name, kb in rest["maps"].items()}
    for name, kb in [kv for kv in sorted(grown.items(), key=lambda kv: -kv[1]) if kv[1] > 0][:5]:
        print(f"  {kb:6d} KB more Rss in {name}")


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
    runs, show_maps, first_request, census_n = 3, False, False, 0
    while args and args[0].startswith("--"):
        if args[0] == "--runs":
            runs = int(args[1])
            args = args[2:]
        elif args[0] == "--maps":
            show_maps = True
            args = args[1:]
        elif args[0] == "--census":
            census_n = int(args[1]) if len(args) > 1 and args[1].isdigit() else 2000
            args = args[2:] if len(args) > 1 and args[1].isdigit() else args[1:]
        elif args[0] == "--first-request":
            first_request = True
            args = args[1:]
        else:
            raise SystemExit(__doc__)
    front = args[0] if args else os.path.join(os.path.dirname(__file__), "../../build/release/ferrox-front")
    print(f"front: {os.path.realpath(front)}, load {os.getloadavg()[0]:.1f}")
    if census_n:
        census(front, census_n)
    elif first_request:
        print(f"engine start to first proxied request ms: {median_first_request_ms(front, runs):.0f}")
    else:
        print(f"engine idle rss MB: {median_mb(front, runs, show_maps):.1f}")


if __name__ == "__main__":
    main()
