#!/usr/bin/env python3
"""A stand-in for the host application: starts torvanel-rdp-worker, drives it with JSON command
lines on its stdin, reads its frames from stdout and saves the last full image as a PNG.

The end-to-end tests' host client, and a program of its own (tools/standin-host/standin-host,
which scripts/demo runs).
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import threading
import time
import zlib

CONNECTED, FRAME_UPDATE, CURSOR_POSITION, CURSOR_HIDDEN, CURSOR_DEFAULT = 1, 2, 3, 4, 5
SESSION_ENDED, ERROR_TEXT = 8, 9
# The worker the tests drive: WORKER_BINARY, which CMake sets on them, or the default build's.
WORKER = os.environ.get("WORKER_BINARY", os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build", "rdp-worker",
    "torvanel-rdp-worker"))
KIND_NAMES = {1: "Connected", 2: "FrameUpdate", 3: "CursorPosition", 4: "CursorHidden",
              5: "CursorDefault", 8: "SessionEnded", 9: "ErrorText"}


class Timeout(Exception):
    pass


class Worker:
    """One worker process with pipes on all three standard streams. Two threads read its
    stdout and stderr all the time, as a host must: a worker whose frames are not taken waits
    in its write and handles nothing else meanwhile."""

    def __init__(self, binary, log_level=None, env=None, args=None):
        argv = [binary] if args is None else list(args)
        if log_level is not None:
            argv += ["--log-level", log_level]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, bufsize=0)
        self._cv = threading.Condition()
        self._buf = bytearray()
        self._err = bytearray()
        self.stdout_closed = False
        self._threads = [threading.Thread(target=self._read, args=(self.proc.stdout, True), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, False), daemon=True)]
        for t in self._threads:
            t.start()

    def _read(self, f, is_stdout):
        while True:
            try:
                chunk = os.read(f.fileno(), 1 << 20)
            except OSError:
                chunk = b""
            with self._cv:
                if not chunk:
                    if is_stdout:
                        self.stdout_closed = True
                    self._cv.notify_all()
                    return
                (self._buf if is_stdout else self._err).extend(chunk)
                self._cv.notify_all()

    # --- commands ---------------------------------------------------------------------------
    def send_line(self, text):
        if isinstance(text, str):
            text = text.encode()
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def send(self, command):
        self.send_line(json.dumps(command, separators=(",", ":")) + "\n")

    def connect(self, host, port, username, password, width, height, credssp=False, domain=None):
        cmd = {"type": "Connect", "protocol_version": 1, "host": host, "port": port,
               "username": username, "password": password, "width": width, "height": height,
               "enable_credssp": credssp}
        if domain is not None:
            cmd["domain"] = domain
        self.send(cmd)

    def mouse_move(self, x, y):
        self.send({"type": "MouseMove", "x": x, "y": y})

    def mouse_button(self, button, pressed, x, y):
        self.send({"type": "MouseButton", "button": button, "pressed": pressed, "x": x, "y": y})

    def wheel(self, delta, x, y, horizontal=False):
        self.send({"type": "MouseWheel", "delta": delta, "horizontal": horizontal, "x": x, "y": y})

    def key(self, scancode, pressed, extended=False):
        self.send({"type": "KeyScancode", "scancode": scancode, "extended": extended,
                   "pressed": pressed})

    def shutdown(self):
        self.send({"type": "Shutdown"})

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    # --- frames -----------------------------------------------------------------------------
    def next_frame(self, timeout=10.0):
        """The next frame as (kind, payload), or None once stdout has ended (a partial frame at
        the end counts as the end). Raises Timeout when nothing complete came in time."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                if len(self._buf) >= 4:
                    (length,) = struct.unpack(">I", self._buf[:4])
                    if length == 0:
                        raise ValueError("frame with length 0")
                    if len(self._buf) >= 4 + length:
                        kind, payload = self._buf[4], bytes(self._buf[5:4 + length])
                        del self._buf[:4 + length]
                        return kind, payload
                if self.stdout_closed:
                    return None
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout("no complete frame from the worker in time")
                self._cv.wait(left)

    def frames_until(self, stop, timeout=10.0):
        """Frames up to and including the first for which stop(kind, payload) is true, or to
        the end of stdout."""
        deadline = time.monotonic() + timeout
        out = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout("awaited frame did not come")
            f = self.next_frame(left)
            if f is None:
                return out
            out.append(f)
            if stop(*f):
                return out

    def wait(self, timeout=10.0):
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("worker did not exit in time")
        for t in self._threads:
            t.join(timeout=2)
        return code

    @property
    def stderr_text(self):
        with self._cv:
            return bytes(self._err).decode(errors="replace")

    def log_lines(self):
        out = []
        for line in self.stderr_text.splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for t in self._threads:
            t.join(timeout=2)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


def decode_frame_update(payload):
    width, height = struct.unpack(">HH", payload[:4])
    return width, height, payload[4:]


def write_png(path, width, height, rgba):
    """RGBA pixels (rows top-down) as an 8-bit RGBA PNG."""
    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def readable_log_line(entry):
    """One of the worker's JSON log lines as time, level, target, message and other fields."""
    fields = dict(entry.get("fields", {}))
    message = fields.pop("message", "")
    if message in fields:
        message = f"{message}: {fields.pop(message)}"
    rest = ", ".join(f"{k}={v}" for k, v in fields.items())
    line = f"{entry.get('timestamp', '')[11:23]} {entry.get('level', ''):5} " \
           f"{entry.get('target', '')}: {message}"
    return f"{line} ({rest})" if rest else line


def main():
    ap = argparse.ArgumentParser(prog="standin-host", description=__doc__.splitlines()[0])
    ap.add_argument("--worker", required=True, help="path of torvanel-rdp-worker")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=3389)
    ap.add_argument("--user", default="demo")
    ap.add_argument("--password", default="demo")
    ap.add_argument("--domain")
    ap.add_argument("--width", type=int, default=1024)
    ap.add_argument("--height", type=int, default=768)
    ap.add_argument("--credssp", action="store_true")
    ap.add_argument("--seconds", type=float, default=3.0, help="how long to take frames")
    ap.add_argument("--out", default="last-frame.png")
    ap.add_argument("--log-level")
    ap.add_argument("--show-log", action="store_true",
                    help="print the worker's log lines (JSON on its stderr) readably at the end")
    args = ap.parse_args()

    w = Worker(args.worker, log_level=args.log_level)
    counts = {}
    last_image = None
    try:
        w.connect(args.host, args.port, args.user, args.password, args.width, args.height,
                  args.credssp, args.domain)
        first = w.next_frame(timeout=30)
        if first is None or first[0] != CONNECTED:
            text = first[1].decode(errors="replace") if first else "(stdout ended)"
            print(f"connect failed: {text}", file=sys.stderr)
            print(w.stderr_text, file=sys.stderr, end="")
            return 1
        print("connected", flush=True)
        # Some input, as a user would give it: the pointer over the desktop, a wheel turn and
        # a Shift press and release (harmless wherever the focus is).
        w.mouse_move(args.width // 2, args.height // 2)
        w.wheel(-120, args.width // 2, args.height // 2)
        w.key(0x2A, True)
        w.key(0x2A, False)
        deadline = time.monotonic() + args.seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            try:
                f = w.next_frame(timeout=left)
            except Timeout:
                break
            if f is None:
                break
            kind, payload = f
            counts[KIND_NAMES.get(kind, kind)] = counts.get(KIND_NAMES.get(kind, kind), 0) + 1
            if kind == FRAME_UPDATE:
                last_image = payload
        w.shutdown()
        end = w.frames_until(lambda k, p: k in (SESSION_ENDED, ERROR_TEXT), timeout=10)
        code = w.wait(timeout=10)
        for kind, payload in end:
            if kind in (SESSION_ENDED, ERROR_TEXT):
                print(f"{KIND_NAMES[kind]}: {payload.decode(errors='replace')}")
            elif kind == FRAME_UPDATE:
                last_image = payload
        print("frames:", ", ".join(f"{k} {v}" for k, v in counts.items()) or "none")
        print(f"worker exit code {code}")
        if args.show_log:
            print("worker log:")
            for entry in w.log_lines():
                print("  " + readable_log_line(entry))
        if last_image is None:
            print("no FrameUpdate came", file=sys.stderr)
            return 1
        width, height, pixels = decode_frame_update(last_image)
        write_png(args.out, width, height, pixels)
        print(f"last frame ({width}x{height}) saved to {os.path.abspath(args.out)}")
        return 0 if code == 0 else 1
    finally:
        w.kill()


if __name__ == "__main__":
    sys.exit(main())
