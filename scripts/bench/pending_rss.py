#!/usr/bin/python3
"""What a connection that has not yet authenticated costs the engine: for each inbound kind, one
`core` serving only that inbound, N loopback connections that each send one byte and then wait, and
the growth of the engine's RSS per connection once they are all held (read after the engine has
settled). Kinds: trojan (TLS), vless (TLS), anytls, shadowsocks (aes-128-gcm), mixed.

  scripts/bench/pending_rss.py [--count N] [--kinds k1,k2] [path/to/core]   (default build/release/core)

Prints one line per kind: "<kind> pending connection KiB: X". With a sanitizer build, run it with
ASAN_OPTIONS=quarantine_size_mb=0 so that freed memory is reused as in a release build.
"""
import os, resource, socket, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(__file__))
import engine as driver  # noqa: E402

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
SETTLE = 3.0


def tls_keys(tmp):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "1", "-subj", "/CN=localhost", "-keyout", f"{tmp}/key.pem", "-out", f"{tmp}/cert.pem"],
                   check=True, capture_output=True)
    indent = lambda p: "".join("      " + line for line in open(p))
    return f"    certificate: |\n{indent(f'{tmp}/cert.pem')}    private-key: |\n{indent(f'{tmp}/key.pem')}"


def configs(port, tls):
    head = "mode: rule\nlog-level: warning\nbind-address: 127.0.0.1\n"
    entry = lambda kind, rest: (f"{head}listeners:\n  - name: probe-in\n    type: {kind}\n    listen: 127.0.0.1\n"
                                f"    port: {port}\n{rest}rules:\n  - MATCH,DIRECT\n")
    return {
        "trojan": entry("trojan", f"    users: [{{username: u, password: p}}]\n{tls}\n"),
        "vless": entry("vless", f"    users: [{{username: u, uuid: {UUID}}}]\n{tls}\n"),
        "anytls": entry("anytls", f"    users: {{u: p}}\n{tls}\n"),
        "shadowsocks": entry("shadowsocks", "    cipher: aes-128-gcm\n    password: p\n"),
        "mixed": f"{head}mixed-port: {port}\nrules:\n  - MATCH,DIRECT\n",
    }


def wait_listening(port):
    for _ in range(300):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise SystemExit(f"port {port} never opened")


def measure(config, port, count):
    home = tempfile.mkdtemp(prefix="ferrox-pending-")
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write(config)
    engine = driver.Engine(home)
    try:
        err = engine.call("setupConfig", "{}")
        if err:
            raise SystemExit(f"setupConfig: {err}")
        engine.call("startListener")
        wait_listening(port)
        time.sleep(SETTLE)
        before = engine.rss_kb()
        held = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"\x16")  # the first byte of a TLS record; any one byte will do
            held.append(s)
        time.sleep(SETTLE)
        after = engine.rss_kb()
        for s in held:
            s.close()
        return (after - before) / count
    finally:
        engine.stop()


def main():
    args = sys.argv[1:]
    count, kinds = 2000, None
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--count":
            count = int(args.pop(0))
        elif flag == "--kinds":
            kinds = args.pop(0).split(",")
    if args:
        driver.CORE = args[0]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * count + 1024)), hard))
    with tempfile.TemporaryDirectory() as tmp:
        tls = tls_keys(tmp)
        for kind in kinds or ["trojan", "vless", "anytls", "shadowsocks", "mixed"]:
            port = driver.free_port()
            kib = measure(configs(port, tls)[kind], port, count)
            print(f"{kind} pending connection KiB: {kib:.1f}", flush=True)


if __name__ == "__main__":
    main()
