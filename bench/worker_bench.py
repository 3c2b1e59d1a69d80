#!/usr/bin/env python3
"""Whole-process benchmarks of the worker against FreeRDP's shadow server on Xvfb (loopback):

  input latency   a MouseMove line written on the worker's stdin until its fast-path PDU
                  reaches the server's socket, seen by a timestamping loopback proxy;
  connect time    from the client's TCP connection to the first screen update the server
                  sends, through the same proxy; and the worker's Connect line to its
                  Connected frame;
  peak memory     the worker's peak resident set in a 1920x1080 session, against the limit
                  of three times the image plus 20 MiB.

Both latency and connect time are also measured for FreeRDP's own client (xfreerdp, on a
second Xvfb, driven with xdotool) and reported as ratios worker / xfreerdp.

  bench/worker_bench.py [--worker build/rdp-worker/torvanel-rdp-worker] [--runs 20]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from torvanel_e2e import host  # noqa: E402
from torvanel_e2e.servers import Processes, ShadowServer, XScreen, free_port  # noqa: E402

# A server-to-client chunk at least this large is taken for the first screen update.
FIRST_UPDATE_BYTES = 8192


class Proxy:
    """A loopback TCP proxy to `target_port` that timestamps every chunk in both directions
    of its latest connection."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted_at = None
        self.up = []    # (time, size) client -> server
        self.down = []  # (time, size) server -> client
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            t = time.monotonic()
            s = socket.create_connection(("127.0.0.1", self.target_port))
            for x in (c, s):
                x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.accepted_at, self.up, self.down = t, [], []
            threading.Thread(target=self._pipe, args=(c, s, self.up), daemon=True).start()
            threading.Thread(target=self._pipe, args=(s, c, self.down), daemon=True).start()

    def _pipe(self, src, dst, log):
        try:
            while True:
                data = src.recv(1 << 16)
                t = time.monotonic()
                if not data:
                    break
                with self.lock:
                    log.append((t, len(data)))
                dst.sendall(data)
        except OSError:
            pass
        for x in (src, dst):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def up_after(self, t0, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for t, _ in self.up:
                    if t >= t0:
                        return t
            time.sleep(0.0002)
        return None

    def first_update(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for t, n in self.down:
                    if n >= FIRST_UPDATE_BYTES:
                        return t - self.accepted_at
            time.sleep(0.001)
        return None

    def quiet(self, seconds=1.0, timeout=15.0):
        """Waits until neither direction has carried anything for `seconds`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                last = max([t for t, _ in self.up[-1:] + self.down[-1:]] or [0])
            if time.monotonic() - last >= seconds:
                return
            time.sleep(0.05)


def median_ms(values):
    return statistics.median(values) * 1000 if values else float("nan")


def bench_worker(worker_bin, server, proxy, runs, width, height):
    connect, first, latency = [], [], []
    for i in range(runs):
        w = host.Worker(worker_bin)
        try:
            t0 = time.monotonic()
            w.connect("127.0.0.1", proxy.port, server.user, server.password, width, height)
            f = w.next_frame(timeout=20)
            if not f or f[0] != host.CONNECTED:
                raise RuntimeError(f"worker did not connect: {f} {w.stderr_text}")
            connect.append(time.monotonic() - t0)
            u = proxy.first_update()
            if u is not None:
                first.append(u)
            drain = threading.Thread(target=lambda: w.frames_until(lambda k, p: False, timeout=60),
                                     daemon=True)
            drain.start()
            proxy.quiet(0.5)
            for j in range(5):
                x, y = 100 + 40 * j + i, 100 + 30 * j
                t0 = time.monotonic()
                w.mouse_move(x, y)
                t1 = proxy.up_after(t0)
                if t1 is not None:
                    latency.append(t1 - t0)
                time.sleep(0.05)
            w.shutdown()
            w.wait(10)
        finally:
            w.kill()
    return connect, first, latency


def bench_xfreerdp(server, proxy, runs, width, height, procs):
    """xfreerdp on a screen of its own; its pointer moved with xdotool inside its window."""
    screen = XScreen(procs, width + 64, height + 64)
    first, latency, tool = [], [], []
    for i in range(runs):
        p = screen.start(["xfreerdp", f"/v:127.0.0.1:{proxy.port}", f"/u:{server.user}",
                          f"/p:{server.password}", "/cert:ignore", "/sec:tls",
                          f"/size:{width}x{height}", "-decorations", "/log-level:OFF"])
        try:
            u = proxy.first_update()
            if u is None:
                continue
            first.append(u)
            proxy.quiet(0.5)
            for j in range(5):
                x, y = 100 + 40 * j + i, 100 + 30 * j
                t0 = time.monotonic()
                screen.run(["xdotool", "mousemove", str(x), str(y)])
                t_done = time.monotonic()
                t1 = proxy.up_after(t0)
                if t1 is not None:
                    latency.append(t1 - t0)
                    tool.append(t_done - t0)
                time.sleep(0.05)
        finally:
            p.terminate()
            p.wait(timeout=5)
    return first, latency, tool


def peak_memory(worker_bin, procs):
    width, height = 1920, 1080
    screen = XScreen(procs, width, height)
    # Something that keeps changing, so that the server keeps sending updates.
    screen.start(["xclock", "-geometry", "600x600+600+200", "-update", "1"])
    screen.start(["xlogo", "-geometry", "900x700+900+300"])
    server = ShadowServer(screen)
    w = host.Worker(worker_bin)
    try:
        w.connect("127.0.0.1", server.port, server.user, server.password, width, height)
        f = w.next_frame(timeout=20)
        if not f or f[0] != host.CONNECTED:
            raise RuntimeError("worker did not connect at 1920x1080")
        end = time.monotonic() + 6
        frames = 0
        n = 0
        while time.monotonic() < end:
            w.mouse_move(100 + n % 1700, 100 + n % 900)
            n += 1
            try:
                f = w.next_frame(timeout=0.05)
                frames += f is not None and f[0] == host.FRAME_UPDATE
            except host.Timeout:
                pass
        with open(f"/proc/{w.proc.pid}/status") as s:
            hwm = next(int(line.split()[1]) for line in s if line.startswith("VmHWM:"))
        w.shutdown()
        w.wait(10)
    finally:
        w.kill()
    image = width * height * 4
    limit = 3 * image + 20 * 1024 * 1024
    return hwm * 1024, limit, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", default=os.path.join(ROOT, "build", "rdp-worker", "torvanel-rdp-worker"))
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    width, height = 1024, 768
    procs = Processes()
    try:
        screen = XScreen(procs, width, height)
        server = ShadowServer(screen)
        proxy = Proxy(server.port)
        connect, w_first, w_lat = bench_worker(args.worker, server, proxy, args.runs, width, height)
        x_first, x_lat, x_tool = bench_xfreerdp(server, proxy, args.runs, width, height, procs)
        rss, limit, frames = peak_memory(args.worker, procs)
    finally:
        procs.stop()

    print(f"runs: {args.runs}, desktop {width}x{height}, shadow server over TLS on loopback")
    print(f"worker   Connect line -> Connected frame     median {median_ms(connect):8.2f} ms")
    print(f"worker   TCP accept -> first screen update   median {median_ms(w_first):8.2f} ms")
    print(f"xfreerdp TCP accept -> first screen update   median {median_ms(x_first):8.2f} ms")
    print(f"connect ratio worker/xfreerdp: {median_ms(w_first) / median_ms(x_first):.3f}")
    print(f"worker   MouseMove line -> PDU at server     median {median_ms(w_lat):8.3f} ms "
          f"({len(w_lat)} moves)")
    print(f"xfreerdp xdotool start -> PDU at server      median {median_ms(x_lat):8.3f} ms "
          f"({len(x_lat)} moves; xdotool itself takes {median_ms(x_tool):.3f} ms to run)")
    print(f"input latency ratio worker/xfreerdp: {median_ms(w_lat) / median_ms(x_lat):.3f}")
    print(f"peak RSS at 1920x1080: {rss / 2**20:.1f} MiB, limit {limit / 2**20:.1f} MiB "
          f"({frames} FrameUpdates taken) -> {'within' if rss < limit else 'OVER'} the limit")
    return 0 if rss < limit else 1


if __name__ == "__main__":
    sys.exit(main())
