#!/usr/bin/env python3
"""Checks that the bridge's resident memory stays flat over many tool calls.

Runs the built bridge against a keep-alive HTTP/1.1 host server of its own on 127.0.0.1,
makes 100 tools/call round trips, notes VmRSS, makes 9,900 more, notes VmRSS again, and
fails when the second figure exceeds the first by more than 2 MiB.

    bench/bridge_rss.py [path of torvanel-mcp-bridge] [total calls]
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

LIMIT_KIB = 2 * 1024


class Host(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body leave in two writes; with Nagle's algorithm the second one waits
    # for the client's delayed acknowledgement, 40 ms a call.
    disable_nagle_algorithm = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers["content-length"]))
        # Replies of varying size, so that buffers are grown and given back again.
        reply = json.dumps({"echo": body.decode(), "pad": "x" * (len(body) * 7 % 3000)}).encode()
        self.send_response(200)
        self.send_header("content-length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/torvanel-mcp-bridge/torvanel-mcp-bridge"
    total = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Host)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, "Torvanel"))
        with open(os.path.join(home, "Torvanel", "mcp-port"), "w") as f:
            f.write(f"{server.server_address[1]}\n")
        with open(os.path.join(home, "Torvanel", "mcp-token"), "w") as f:
            f.write("rss-token\n")
        env = dict(os.environ, XDG_CONFIG_HOME=home)
        bridge = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env)
        try:
            def call(i):
                args = {"i": i, "text": "y" * (i % 500)}
                line = {"jsonrpc": "2.0", "id": i, "method": "tools/call",
                        "params": {"name": "terminal_execute", "arguments": args}}
                bridge.stdin.write((json.dumps(line) + "\n").encode())
                bridge.stdin.flush()
                answer = json.loads(bridge.stdout.readline())
                if "result" not in answer:
                    raise RuntimeError(f"call {i} failed: {answer}")

            for i in range(100):
                call(i)
            after_100 = rss_kib(bridge.pid)
            for i in range(100, total):
                call(i)
            after_all = rss_kib(bridge.pid)
        finally:
            bridge.stdin.close()
            bridge.wait(timeout=10)
            server.shutdown()
    grown = after_all - after_100
    print(f"bridge VmRSS after 100 calls: {after_100} KiB; after {total} calls: {after_all} KiB; "
          f"growth {grown} KiB (limit {LIMIT_KIB} KiB)")
    if grown > LIMIT_KIB:
        print("FAIL: resident memory grew by more than 2 MiB")
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
