#!/usr/bin/python3
"""Many concurrent SOCKS5 sessions through the running engine on loopback: every client, the
engine's own outgoing connections and the echo target share 127.0.0.1, so the kernel hands client
sockets the local ports of the engine's outgoing connections. Each session echoes PAYLOAD bytes and
holds its connection until every session has finished, so all are open at once. Prints the number
of sessions that came back byte-exact, those that failed (and how), the wall time and the engine's
peak RSS. Drives `core` through the action channel like a front end (engine.py's driver).

  scripts/bench/socks_load.py [path/to/core] [SESSIONS] [PAYLOAD]   (default build/release/core,
                                                                       10000, 65536)

`core` starts with a soft descriptor limit of 1024 under the hard one of this shell (it must raise
its own soft limit to serve this); it needs two descriptors a session, so the hard limit bounds
SESSIONS. Sessions connect in waves of 500, so that the echo target keeps up with its accepts.
"""
import asyncio
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine import Engine  # noqa: E402  (the action-channel driver of the engine figures)

CORE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/release/core")
SESSIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PAYLOAD = int(sys.argv[3]) if len(sys.argv) > 3 else 65536
HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
WAVE = 500  # sessions that connect together; each wave echoes before the next connects

ECHO = """
import asyncio, sys
async def echo(r, w):
    try:
        while data := await r.read(65536):
            w.write(data); await w.drain()
    except OSError:
        pass
    w.close()
async def main():
    s = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=8192)
    print(s.sockets[0].getsockname()[1], flush=True)
    await s.serve_forever()
asyncio.run(main())
"""


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as st:
        for line in st:
            if line.startswith("VmHWM:"): return int(line.split()[1])


async def session(i, socks_port, echo_port, payload, outcome, all_done, finished):
    w = None
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", socks_port), 60)
        w.write(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + echo_port.to_bytes(2, "big"))
        reply = await asyncio.wait_for(r.readexactly(12), 60)
        if reply[1] != 0 or reply[3] != 0:
            outcome["refused by the engine"] = outcome.get("refused by the engine", 0) + 1
        else:
            w.write(payload)
            back = await asyncio.wait_for(r.readexactly(len(payload)), 120)
            key = "byte-exact" if back == payload else "bytes differ"
            outcome[key] = outcome.get(key, 0) + 1
    except asyncio.IncompleteReadError:
        outcome["ended early (EOF)"] = outcome.get("ended early (EOF)", 0) + 1
    except (OSError, asyncio.TimeoutError) as e:
        key = type(e).__name__
        outcome[key] = outcome.get(key, 0) + 1
    finished[0] += 1
    if finished[0] == SESSIONS: all_done.set()
    await all_done.wait()
    if w: w.close()


async def run(socks_port, echo_port):
    payload = os.urandom(PAYLOAD)
    outcome, finished, all_done = {}, [0], asyncio.Event()
    start = time.monotonic()
    tasks = []
    for i in range(SESSIONS):
        tasks.append(asyncio.create_task(session(i, socks_port, echo_port, payload, outcome, all_done, finished)))
        if (i + 1) % WAVE == 0:
            while finished[0] <= i: await asyncio.sleep(0.01)
    await asyncio.gather(*tasks)
    return outcome, time.monotonic() - start


def main():
    home = tempfile.mkdtemp(prefix="ferrox-socks-load-")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        socks_port = s.getsockname()[1]
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(f"socks-port: {socks_port}\nbind-address: 127.0.0.1\nmode: rule\nlog-level: warning\n"
                "rules:\n  - MATCH,DIRECT\n")
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD, HARD))
    echo = subprocess.Popen([sys.executable, "-c", ECHO], stdout=subprocess.PIPE)
    echo_port = int(echo.stdout.readline())
    # The engine inherits the low soft limit; this process then takes the whole hard one.
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, HARD))
    e = Engine(home)
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD, HARD))
    try:
        print("setupConfig:", e.call("setupConfig", "{}") or "ok")
        e.call("startListener")
        outcome, took = asyncio.run(run(socks_port, echo_port))
        print(f"core: {os.path.realpath(CORE)}, nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
        print(f"{SESSIONS} concurrent SOCKS5 sessions of {PAYLOAD} bytes each on loopback: {outcome}")
        print(f"wall time {took:.1f} s, engine peak RSS {peak_rss_kb(e.proc.pid) / 1024:.0f} MB")
    finally:
        e.stop()
        echo.kill(); echo.wait()


if __name__ == "__main__":
    main()
