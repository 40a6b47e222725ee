#!/usr/bin/env python3
"""Runs the local attacks on the helper's start route and prints what they achieved.

    tests/helper/attacks.py build/ci/src/helper/helper_test_variant build/ci/src/helper/stub_engine

Needs root: it runs the helper in a network namespace of its own (the port is fixed) and, like a
service, in a session of its own. Three attacks:
  rewrite  a copy of the engine rewritten in place, one byte switched back and forth, while it is
           started again and again: how many starts ran the rewritten bytes;
  crowd    64 connections keep four starts of a 511 MiB file each in flight: how long the engine's
           own start takes meanwhile, beside its time alone;
  resets   4 clients send 1,000 HTTP/2 starts each with 60 KB bodies, each reset once sent: the
           helper's memory before, at its peak and after, and how often it said GOAWAY.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import multiprocessing
import time

PORT = 49890
MARK = b"ferrox-stub-mark:"
CROWD_SIZE = 64
PER_CLIENT = int(os.environ.get("RESETS_PER_CLIENT", "1000"))


def in_own_namespace():
    if os.environ.get("ATTACKS_IN_NETNS") == "1":
        return
    env = dict(os.environ, ATTACKS_IN_NETNS="1")
    cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def connect(timeout=10):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    return s


def http1(method, path, body=b"", timeout=60):
    s = connect(timeout)
    head = f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
    if body:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    s.sendall(head.encode() + b"\r\n" + body)
    out = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        out += chunk
    s.close()
    return out.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in out else b""


def start_body(path, arg):
    import json
    return json.dumps({"path": path, "arg": arg}).encode()


def start(path, arg):
    return http1("POST", "/start", start_body(path, arg))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def wait_record(path, limit=20):
    end = time.time() + limit
    while time.time() < end:
        if os.path.exists(path):
            with open(path) as f:
                return dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        time.sleep(0.01)
    return None


def attack_rewrite(tmp, stub, tries=135):
    engine = os.path.join(tmp, "engine")
    shutil.copy(stub, engine)
    os.chmod(engine, 0o755)
    data = open(engine, "rb").read()
    at = data.index(MARK) + len(MARK)
    stop = threading.Event()

    def rewrite():
        i = 0
        while not stop.is_set():
            try:
                fd = os.open(engine, os.O_WRONLY)
            except OSError:
                continue  # the file is being executed
            os.pwrite(fd, b"B" if i % 2 == 0 else b"A", at)
            os.close(fd)
            i += 1

    t = threading.Thread(target=rewrite)
    t.start()
    counts = {"started": 0, "ran A": 0, "ran B": 0, "mismatch": 0, "other": 0}
    for i in range(tries):
        record = os.path.join(tmp, f"rw{i}")
        reply = start(engine, record)
        if reply == b"":
            counts["started"] += 1
            rec = wait_record(record)
            mark = rec.get("mark", "?")[-1:] if rec else "?"
            counts["ran A" if mark == "A" else "ran B"] += 1
        elif reply.startswith(b"The SHA256"):
            counts["mismatch"] += 1
        else:
            counts["other"] += 1
    stop.set()
    t.join()
    http1("POST", "/stop")
    print(f"rewrite: {tries} tries: " + ", ".join(f"{k} {v}" for k, v in counts.items()))


def timed_start(stub, record):
    t0 = time.monotonic()
    reply = start(stub, record)
    return time.monotonic() - t0, reply


def crowd_loop(req, stop, answered):
    conns = []
    for _ in range(CROWD_SIZE):
        s = connect()
        s.sendall(req * 4)
        s.setblocking(False)
        conns.append([s, b""])
    while not stop.is_set():
        for c in conns:
            try:
                chunk = c[0].recv(65536)
            except (BlockingIOError, OSError):
                continue
            c[1] += chunk
            while b"HTTP/1.1 " in c[1][1:]:
                c[1] = c[1][c[1].index(b"HTTP/1.1 ", 1):]
                with answered.get_lock():
                    answered.value += 1
                try:
                    c[0].sendall(req)
                except OSError:
                    pass
        time.sleep(0.001)
    for c in conns:
        c[0].close()


def attack_crowd(tmp, stub):
    alone = []
    for i in range(5):
        d, reply = timed_start(stub, os.path.join(tmp, f"alone{i}"))
        assert reply == b"", reply
        alone.append(d)
    huge = os.path.join(tmp, "huge")
    with open(huge, "wb") as f:
        f.truncate(511 << 20)
    os.chmod(huge, 0o755)
    body = start_body(huge, "1")
    req = (f"POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    # The crowd runs in a process of its own, so that it does not slow the timed starts here.
    stop = multiprocessing.Event()
    answered = multiprocessing.Value("i", 0)
    crowd = multiprocessing.Process(target=crowd_loop, args=(req, stop, answered))
    crowd.start()
    time.sleep(2)
    during = []
    for i in range(5):
        d, reply = timed_start(stub, os.path.join(tmp, f"crowd{i}"))
        during.append((d, reply == b""))
    stop.set()
    crowd.join()
    http1("POST", "/stop")
    print(f"crowd: the engine's start alone {max(alone) * 1000:.0f} ms at most (of 5); with 64 connections x 4 "
          f"starts of a 511 MiB file in flight: " + ", ".join(f"{d * 1000:.0f} ms{'' if ok else ' FAILED'}"
                                                                for d, ok in during)
          + f"; {answered.value} crowd starts answered meanwhile")


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def read_frame(s):
    head = b""
    while len(head) < 9:
        chunk = s.recv(9 - len(head))
        if not chunk:
            return None
        head += chunk
    size = int.from_bytes(head[:3], "big")
    payload = b""
    while len(payload) < size:
        chunk = s.recv(size - len(payload))
        if not chunk:
            return None
        payload += chunk
    return head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF, payload


def start_head():
    def lit(idx, v):
        return idx + bytes([len(v)]) + v
    return b"\x83\x86" + lit(b"\x04", b"/start") + lit(b"\x01", b"localhost") + lit(b"\x0f\x10", b"application/json")


def reset_client(path, count, stats):
    body = start_body(path, "1")
    body += b" " * (60 * 1000 - len(body))
    sent = 0
    while sent < count:
        try:
            s = connect()
        except OSError:
            continue
        stats["connections"] += 1
        window = 65535
        goaway = False
        try:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
            sid = 1
            while sent < count and not goaway:
                s.sendall(frame(1, 4, sid, start_head()))
                for at in range(0, len(body), 16384):
                    piece = body[at:at + 16384]
                    while window < len(piece):
                        f = read_frame(s)
                        if f is None or f[0] == 7:
                            goaway = True
                            break
                        if f[0] == 8 and f[2] == 0:
                            window += int.from_bytes(f[3], "big") & 0x7FFFFFFF
                    if goaway:
                        break
                    s.sendall(frame(0, 1 if at + 16384 >= len(body) else 0, sid, piece))
                    window -= len(piece)
                if goaway:
                    break
                s.sendall(frame(3, 0, sid, b"\x00\x00\x00\x08"))
                sent += 1
                sid += 2
        except OSError:
            pass
        s.settimeout(5)
        try:
            while not goaway:
                f = read_frame(s)
                if f is None:
                    break
                goaway = f[0] == 7
        except OSError:
            pass
        stats["goaway"] += goaway
        s.close()


def attack_resets(tmp, stub, pid):
    other = os.path.join(tmp, "other")
    data = bytearray(open(stub, "rb").read())
    data[data.index(MARK) + len(MARK)] = ord("B")
    open(other, "wb").write(data)
    os.chmod(other, 0o755)
    before = rss_kib(pid)
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    stats = {"connections": 0, "goaway": 0}
    t0 = time.monotonic()
    clients = [threading.Thread(target=reset_client, args=(other, PER_CLIENT, stats)) for _ in range(4)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    elapsed = time.monotonic() - t0
    time.sleep(1)
    stop.set()
    sampler.join()
    d, reply = timed_start(stub, os.path.join(tmp, "after-resets"))
    http1("POST", "/stop")
    print(f"resets: 4 x {PER_CLIENT} reset starts of 60 KB in {elapsed:.1f} s over {stats['connections']} connections, "
          f"{stats['goaway']} GOAWAYs; helper RSS {before // 1024} MiB before, {peak[0] // 1024} MiB at its peak, "
          f"{rss_kib(pid) // 1024} MiB after; the engine's start then took {d * 1000:.0f} ms"
          f"{'' if reply == b'' else ' and FAILED'}")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    helper, stub = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    in_own_namespace()
    tmp = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET",)}
    env["INVOCATION_ID"] = "0123456789abcdef"
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0"
    proc = subprocess.Popen([helper], env=env, start_new_session=True, stderr=open(os.path.join(tmp, "err"), "w"))
    try:
        for _ in range(200):
            try:
                http1("GET", "/ping", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        "rewrite" in os.environ.get("ATTACKS", "rewrite crowd resets") and attack_rewrite(tmp, stub)
        "crowd" in os.environ.get("ATTACKS", "rewrite crowd resets") and attack_crowd(tmp, stub)
        "resets" in os.environ.get("ATTACKS", "rewrite crowd resets") and attack_resets(tmp, stub, proc.pid)
    finally:
        try:
            http1("POST", "/stop")  # every attack stops its engine; this one ends a straggler
        except OSError:
            pass
        proc.kill()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
