# Loads pages in headless Chromium and prints what each page left in `window.result`, read through
# the DevTools protocol. Usage: browser_driver.py <chromium> <profile dir> <page dir> <url>...
# A URL may start with "{local}": it is replaced by the origin of a small file server this script
# runs on 127.0.0.1 over <page dir> (a second origin for cross-origin pages).
# Every wait is bounded; the browser and the file server are stopped at the end.
import asyncio
import functools
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import websockets


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def wait_port_file(profile, limit=20):
    path = os.path.join(profile, "DevToolsActivePort")
    end = time.time() + limit
    while time.time() < end:
        try:
            with open(path) as f:
                lines = f.read().split("\n")
            if lines and lines[0].strip():
                return int(lines[0])
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("no DevTools port")


async def evaluate(ws, seq, expression):
    await ws.send(json.dumps({"id": seq, "method": "Runtime.evaluate",
                              "params": {"expression": expression, "returnByValue": True}}))
    while True:
        msg = json.loads(await asyncio.wait_for(ws.recv(), 10))
        if msg.get("id") == seq:
            return msg.get("result", {}).get("result", {}).get("value")


async def run_page(port, url):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/json/new?{url}", method="PUT")
    target = json.load(urllib.request.urlopen(req, timeout=10))
    async with websockets.connect(target["webSocketDebuggerUrl"], open_timeout=10, close_timeout=1,
                                  max_size=None) as ws:
        end = time.time() + 20
        seq = 1
        while time.time() < end:
            value = await evaluate(ws, seq, "window.result === undefined ? null : window.result")
            seq += 1
            if value is not None:
                return value
            await asyncio.sleep(0.2)
    return json.dumps({"error": "page gave no result"})


def main():
    chromium, profile, page_dir = sys.argv[1:4]
    handler = functools.partial(QuietHandler, directory=page_dir)
    files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=files.serve_forever, daemon=True).start()
    local = f"http://127.0.0.1:{files.server_address[1]}"
    browser = subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}",
                                "--remote-debugging-port=0", "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port = wait_port_file(profile)
        for url in sys.argv[4:]:
            print(asyncio.run(run_page(port, url.replace("{local}", local))), flush=True)
    finally:
        browser.kill()
        browser.wait(timeout=10)
        files.shutdown()


main()
