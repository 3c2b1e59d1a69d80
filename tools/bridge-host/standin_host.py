#!/usr/bin/env python3
"""A stand-in for the host application's automation server, for trying the bridge locally.

Listens on 127.0.0.1 on a free port, writes that port and a fresh token into
<config>/Torvanel/mcp-port and mcp-token (config: $XDG_CONFIG_HOME, else ~/.config), and answers
every POST that carries the token with a small JSON text naming the path and echoing the
arguments. A request without the right token gets 401. Runs until killed.
"""
import http.server
import json
import os
import secrets
import sys


def data_dir():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "Torvanel")


TOKEN = secrets.token_hex(16)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length)
        if self.headers.get("authorization") != "Bearer " + TOKEN:
            self.reply(401, b"missing or wrong token")
            return
        try:
            arguments = json.loads(body or b"null")
        except ValueError:
            self.reply(400, b"body is not JSON")
            return
        text = json.dumps({"path": self.path, "arguments": arguments, "sessions": []})
        self.reply(200, text.encode())

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write("stand-in host: " + (fmt % args) + "\n")


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    folder = data_dir()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "mcp-token"), "w") as f:
        f.write(TOKEN + "\n")
    with open(os.path.join(folder, "mcp-port"), "w") as f:
        f.write(str(server.server_address[1]) + "\n")
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
