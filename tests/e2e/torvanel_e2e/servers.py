"""Real peers for the end-to-end tests, the benchmarks and the demo, on loopback only: a
virtual X screen (Xvfb) and FreeRDP's shadow server on it, xrdp with sesman and an X session on
TigerVNC's Xvnc, and an MIT KDC, each started here and stopped by its pid. Every wait is
bounded.

Run as a program, it starts a screen and a shadow server on it for a caller in another
language (tests/e2e/servers/start-shadow.sh, and through it the C++ tests and scripts/demo),
leaves them running and prints their KEY=VALUE lines:

  python3 -m torvanel_e2e.servers shadow [--geometry WxHxD] [--port N] [--workdir DIR]
      [--shadow-args ARGS] [--window COMMAND]...

XVFB_PID, SHADOW_PID, WINDOW_PIDS (space-separated), DISPLAY, PORT and WORKDIR. The caller stops
them by those pids (tests/e2e/servers/stop-servers.sh).
"""

import argparse
import os
import secrets
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from torvanel_e2e.images import parse_xwd


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Processes:
    """Processes started for a test; stop() ends each by its pid, newest first."""

    def __init__(self):
        self.procs = []

    def start(self, args, env=None, log=None):
        out = open(log, "wb") if log else subprocess.DEVNULL
        p = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        if log:
            out.close()
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=5)
        self.procs = []


class XDisplay:
    """An X display that is running already: its clients, its pointer and its screen."""

    def __init__(self, procs, display, workdir, xauthority=None):
        self.procs = procs
        self.display, self.workdir = display, workdir
        self.env = dict(os.environ, DISPLAY=display)
        if xauthority:
            self.env["XAUTHORITY"] = xauthority

    def run(self, args, **kw):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=10, **kw)

    def start(self, args, log=None):
        return self.procs.start(args, env=self.env, log=log)

    def pointer(self):
        out = self.run(["xdotool", "getmouselocation"]).stdout
        fields = dict(kv.split(":") for kv in out.split())
        return int(fields["x"]), int(fields["y"])

    def capture(self):
        """The screen as RGBA bytes (alpha 255), rows top-down."""
        raw = subprocess.run(["xwd", "-root", "-silent"], env=self.env, capture_output=True,
                             timeout=10, check=True).stdout
        return parse_xwd(raw)


class XScreen(XDisplay):
    """Xvfb with a test pattern: a checked background and, optionally, windows on it."""

    def __init__(self, procs, width=1024, height=768, workdir=None, depth=24):
        self.procs = procs
        self.width, self.height = width, height
        self.workdir = workdir or tempfile.mkdtemp(prefix="worker-e2e-")
        # Xvfb picks a free display itself and tells it through a pipe: other tests start X
        # servers of their own at the same time.
        r, w = os.pipe()
        out = open(os.path.join(self.workdir, "xvfb.log"), "wb")
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      f"{width}x{height}x{depth}", "-nolisten", "tcp", "-noreset"],
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     pass_fds=(w,))
        out.close()
        procs.procs.append(self.xvfb)
        os.close(w)
        number = b""
        deadline = time.monotonic() + 10
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([r], [], [], 0.2)
            if ready:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
        os.close(r)
        if not number.strip():
            raise RuntimeError("Xvfb did not start")
        XDisplay.__init__(self, procs, ":" + number.decode().strip(), self.workdir)
        deadline = time.monotonic() + 10
        while subprocess.call(["xsetroot", "-solid", "grey"], env=self.env,
                              stderr=subprocess.DEVNULL) != 0:
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                raise RuntimeError("Xvfb did not start")
            time.sleep(0.05)
        subprocess.check_call(["xsetroot", "-mod", "16", "16", "-fg", "#1e64c8", "-bg", "#f0c828"],
                              env=self.env)


class ShadowServer:
    """freerdp-shadow-cli on the screen, on loopback. `nla` with a SAM file for one user;
    `security`, when given, replaces the security arguments (for example "/sec:nla" and a
    /sam-file of the caller's). `port` is the port to listen on; by default a free one, and
    another when a concurrent test takes it first."""

    def __init__(self, screen, nla=False, user="demo", password="demopass", domain=None,
                 security=None, port=None):
        self.port = port or free_port()
        self.user, self.password, self.domain = user, password, domain
        args = ["freerdp-shadow-cli", "/bind-address:127.0.0.1"]
        if security is not None:
            args += list(security)
        elif nla:
            hash_args = ["winpr-hash", "-u", user, "-p", password, "-f", "sam"]
            if domain:
                hash_args += ["-d", domain]
            sam_line = subprocess.check_output(hash_args, text=True, timeout=10).strip()
            self.sam = os.path.join(screen.workdir, f"sam-{self.port}")
            with open(self.sam, "w") as f:
                f.write(sam_line + "\n")
            args += ["/sec:nla", "+auth", f"/sam-file:{self.sam}"]
        else:
            args += ["/sec:tls", "-auth"]
        for attempt in range(3):
            port_args = [f"/port:{self.port}"]
            self.proc = screen.start(args + port_args,
                                     log=os.path.join(screen.workdir, f"shadow-{self.port}.log"))
            if wait_port(self.port, 15.0) and self.proc.poll() is None:
                return
            self.proc.kill()
            self.proc.wait(timeout=5)
            if port:
                break
            # Another test took the port first: try a new one.
            self.port = free_port()
        raise RuntimeError("shadow server did not listen")

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=5)


SERVERS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers")


class XrdpServer:
    """xrdp and sesman on loopback (tests/e2e/servers/start-xrdp.sh) in a mount namespace of
    their own, with a throwaway user that exists in that namespace only. The user's X session
    comes up at its first logon and stays for later ones, which sesman reconnects to it.
    stop() ends xrdp, sesman and every process of the session. Needs root: without it the
    test is skipped."""

    def __init__(self, security_layer="tls", backend="Xvnc"):
        if os.geteuid() != 0:
            raise unittest.SkipTest("xrdp's tests need root: xrdp and sesman run in a mount "
                                    "namespace of their own with an account of their own")
        self.password = "pw-" + secrets.token_hex(8)
        out = subprocess.run([os.path.join(SERVERS_DIR, "start-xrdp.sh")], capture_output=True,
                             text=True, timeout=60, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, SECURITY_LAYER=security_layer, BACKEND=backend,
                                      XRDP_PASSWORD=self.password))
        if out.returncode != 0:
            raise RuntimeError("xrdp did not start: " + out.stderr)
        self.vars = dict(l.split("=", 1) for l in out.stdout.split())
        self.port = int(self.vars["PORT"])
        self.user, self.domain = self.vars["USER"], None
        self.uid = int(self.vars["USER_ID"])
        self.workdir = self.vars["WORKDIR"]
        self.xrdp_pid = int(self.vars["XRDP_PID"])

    def log_text(self):
        with open(os.path.join(self.workdir, "xrdp.log"), errors="replace") as f:
            return f.read()

    def session_display(self, procs, timeout=15.0):
        """The user's X session, once a logon has started it."""
        path = os.path.join(self.workdir, "home", "session.env")
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise RuntimeError("no X session came up behind xrdp")
            time.sleep(0.05)
        with open(path) as f:
            env = dict(l.strip().split("=", 1) for l in f if "=" in l)
        return XDisplay(procs, env["DISPLAY"], self.workdir, env.get("XAUTHORITY"))

    def kill(self):
        """Kills xrdp itself, as a crash would."""
        os.kill(self.xrdp_pid, 9)

    def kill_x_server(self):
        """Ends the session's X server, which xrdp answers by ending the RDP session."""
        for pid in self.session_x_pids():
            os.kill(pid, 15)

    def session_x_pids(self):
        # By the user's id: its name means nothing outside xrdp's namespace.
        out = subprocess.run(["ps", "-o", "pid=,comm=", "-u", str(self.uid)],
                             capture_output=True, text=True, timeout=10).stdout
        x_servers = (["Xvnc"], ["Xtigervnc"], ["Xorg"])
        return [int(l.split()[0]) for l in out.splitlines() if l.split()[1:] in x_servers]

    def stop(self):
        subprocess.run([os.path.join(SERVERS_DIR, "stop-xrdp.sh"), self.vars["XRDP_PID"],
                        self.vars["SESMAN_PID"], self.vars["USER_ID"],
                        self.vars["NAMESPACE_PID"]], timeout=60, stdin=subprocess.DEVNULL)
        # The logs stay for a look after a failure; the user's home, with its X cookie, goes.
        shutil.rmtree(os.path.join(self.workdir, "home"), ignore_errors=True)


class MitKdc:
    """A throwaway MIT KDC of `realm` on loopback (tests/e2e/servers/kdc.sh) whose user `user`
    has `password`, in a folder of its own; `settings` are kdc.sh's further KDC_* variables.
    `vars` holds what kdc.sh wrote to kdc.env (KDC_PORT, KRB5_CONFIG, ...). stop() ends the
    KDC by its pid and removes the folder."""

    def __init__(self, realm, user, password, **settings):
        self.dir = tempfile.mkdtemp(prefix="tv-kdc-")
        env = dict(os.environ, KDC_REALM=realm, KDC_USER=user, KDC_PASSWORD=password, **settings)
        try:
            subprocess.run([os.path.join(SERVERS_DIR, "kdc.sh"), "start", self.dir], env=env,
                           check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                           timeout=120)
        except (subprocess.SubprocessError, OSError):
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        with open(os.path.join(self.dir, "kdc.env")) as f:
            self.vars = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.port = int(self.vars["KDC_PORT"])

    def url(self):
        """The KDC as the worker's TORVANEL_KDC_URL names it."""
        return f"tcp://127.0.0.1:{self.port}"

    def log_text(self):
        with open(os.path.join(self.dir, "kdc.log"), errors="replace") as f:
            return f.read()

    def stop(self):
        subprocess.run([os.path.join(SERVERS_DIR, "kdc.sh"), "stop", self.dir], timeout=60,
                       stdin=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def start_shadow(procs, width=1024, height=768, depth=24, workdir=None, attempts=3, **server):
    """A screen and a shadow server on it (ShadowServer's arguments in `server`), as a pair:
    other processes on the machine start X servers too, and a display that Xvfb reported can
    still be lost to one of them before the shadow server opens it, so the pair is started
    again, a few times."""
    for attempt in range(attempts):
        started = len(procs.procs)
        try:
            screen = XScreen(procs, width, height, workdir, depth)
            return screen, ShadowServer(screen, **server)
        except (RuntimeError, subprocess.SubprocessError):
            for p in reversed(procs.procs[started:]):
                if p.poll() is None:
                    p.kill()
                p.wait(timeout=5)
            del procs.procs[started:]
            if attempt == attempts - 1:
                raise


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m torvanel_e2e.servers")
    sub = ap.add_subparsers(dest="what", required=True)
    shadow = sub.add_parser("shadow", help="Xvfb with a test pattern and the shadow server on it")
    shadow.add_argument("--geometry", default="1024x768x24", help="Xvfb's screen, WxHxD")
    shadow.add_argument("--port", type=int, help="port to listen on (default: a free one)")
    shadow.add_argument("--workdir", help="folder for the logs (default: a new temporary one)")
    shadow.add_argument("--shadow-args", default="/sec:tls -auth",
                        help="security arguments of freerdp-shadow-cli")
    shadow.add_argument("--window", action="append", default=[],
                        help="a program to show on the screen (a command line)")
    args = ap.parse_args(argv)
    width, height, depth = (int(v) for v in args.geometry.split("x"))
    workdir = args.workdir or tempfile.mkdtemp(prefix="torvanel-shadow.")
    os.makedirs(workdir, exist_ok=True)
    procs = Processes()
    try:
        screen, server = start_shadow(procs, width, height, depth, workdir,
                                      security=shlex.split(args.shadow_args), port=args.port)
        windows = [screen.start(shlex.split(w)) for w in args.window]
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        procs.stop()
        print(f"{e}; logs in {workdir}", file=sys.stderr)
        return 1
    print(f"XVFB_PID={screen.xvfb.pid}")
    print(f"SHADOW_PID={server.proc.pid}")
    print("WINDOW_PIDS=" + " ".join(str(w.pid) for w in windows))
    print(f"DISPLAY={screen.display}")
    print(f"PORT={server.port}")
    print(f"WORKDIR={workdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
