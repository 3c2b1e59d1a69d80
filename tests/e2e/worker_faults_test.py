"""The worker under network faults and a difficult host, end to end.

Network faults: a proxy (torvanel_e2e.fault_proxy) between the worker and FreeRDP's shadow
server on Xvfb cuts, truncates, delays or corrupts one unit of the connection at a chosen point
of every stage of the connection sequence and of the active session. Every run must end in bounded time with
the exit code, the frames and the closing log lines that belong to where it failed, or, for a
delay, in a working session. Host faults: standard output closed at each stage, 100 MB command
lines, a host that stops reading for a while.

One CTest test per class; the cases of a class run side by side, each against a shadow server
of its own (a server that one broken client stalls also stalls its other clients).

  WORKER_BINARY=build/rdp-worker/torvanel-rdp-worker python3 tests/e2e/worker_faults_test.py
"""

import concurrent.futures
import fcntl
import json
import os
import select
import struct
import sys
import termios
import threading
import time
import unittest

from torvanel_e2e import host
from torvanel_e2e.fault_proxy import ACTIVE, Fault, FaultProxy
from torvanel_e2e.images import images_match
from torvanel_e2e.run import main
from torvanel_e2e.servers import Processes, ShadowServer, XrdpServer, XScreen

WORKER = host.WORKER
# Cases of a class at once: several classes run side by side under CTest, beside other tests.
JOBS = int(os.environ.get("FAULT_JOBS", "3"))
W, H = 640, 480
# The worker's own bound on each wait for the server during the connection.
WAIT_LIMIT = 30.0

STARTED, CONNECTING = "torvanel-rdp-worker started", "RDP worker connecting"
CONNECT_FAILED, SESSION_FAILED = "RDP connection failed", "worker session failed"
NOT_ENOUGH = "[read frame by hint] custom error: not enough bytes"
BROKEN_PIPE = "Broken pipe (os error 32)"
EARLY_MOVES = 5

# The points of the connection where faults go: (stage, direction, which unit of the stage).
POINTS = [
    ("x224", "s2c", 0),          # connection confirm
    ("x224", "c2s", 0),          # connection request
    ("tls", "s2c", 0),           # ServerHello
    ("tls", "s2c", 3),           # the server's certificate
    ("tls", "c2s", 0),           # ClientHello
    ("tls", "c2s", 2),           # the client's Finished
    ("mcs", "s2c", 0),           # MCS Connect Response
    ("mcs", "c2s", 0),           # MCS Connect Initial
    ("channels", "s2c", 0),      # Attach User Confirm
    ("channels", "c2s", 2),      # the last Channel Join Request
    ("client_info", "c2s", 0),
    ("licensing", "s2c", 0),
    ("capabilities", "s2c", 0),  # Demand Active
    ("capabilities", "c2s", 0),  # Confirm Active with the client's finalization PDUs
    ("finalization", "s2c", 3),  # Font Map
    (ACTIVE, "s2c", 0),          # the first unit after Connected
    (ACTIVE, "s2c", 2),          # inside the first full-screen update
    (ACTIVE, "c2s", 0),          # the first input event
]


def step_of(stage, direction, nth):
    """The context text of the connect step that a broken unit at this point fails, or None
    in the active session. The client's Finished ends its handshake as soon as it is sent, so
    what becomes of it shows after the upgrade."""
    if stage == "x224":
        return "pre-TLS negotiation failed"
    if stage == "tls" and not (direction == "c2s" and nth == 2):
        return "TLS upgrade failed"
    if stage == ACTIVE:
        return None
    return "RDP finalize failed"


def end_of_stream_text(step):
    """What the worker reports when the stream ends at that step."""
    if step == "TLS upgrade failed":
        return "TLS upgrade failed: tls handshake eof"
    if step is None:
        return "RDP read_pdu: " + NOT_ENOUGH
    return f"{step}: {NOT_ENOUGH}"


def timed_out_text(step):
    """What the worker reports when the server stops answering at that step."""
    if step == "TLS upgrade failed":
        return "TLS upgrade failed: timed out waiting for the server"
    return f"{step}: [read frame by hint] custom error: timed out waiting for the server"


class HostWorker(host.Worker):
    """A worker whose host can stop reading its stdout for a while, or close it."""

    def __init__(self, *args, **kw):
        self.reading = threading.Event()
        self.reading.set()
        self.stop_reading = threading.Event()
        self.seen = []
        self.peak_kb = 0
        super().__init__(*args, **kw)
        threading.Thread(target=self._sample_memory, daemon=True).start()

    def next_frame(self, timeout=10.0):
        f = super().next_frame(timeout)
        if f is not None:
            self.seen.append(f)
        return f

    def _read(self, f, is_stdout):
        if not is_stdout:
            return super()._read(f, is_stdout)
        fd = f.fileno()
        while not self.stop_reading.is_set():
            if not self.reading.is_set():
                time.sleep(0.02)
                continue
            if not select.select([fd], [], [], 0.05)[0]:
                continue
            try:
                chunk = os.read(fd, 1 << 20)
            except OSError:
                chunk = b""
            with self._cv:
                if not chunk:
                    break
                self._buf.extend(chunk)
                self._cv.notify_all()
        with self._cv:
            self.stdout_closed = True
            self._cv.notify_all()

    def hold_stdout(self):
        """Stops reading stdout for good: what the worker writes from now on stays in the pipe
        until it is full."""
        self.stop_reading.set()
        self._threads[0].join(timeout=5)

    def pipe_bytes(self):
        """How many bytes wait in the stdout pipe."""
        return struct.unpack("i", fcntl.ioctl(self.proc.stdout.fileno(), termios.FIONREAD,
                                              b"\0\0\0\0"))[0]

    def take_pipe(self):
        """Takes what waits in the stdout pipe now, without waiting for more."""
        n = self.pipe_bytes()
        data = os.read(self.proc.stdout.fileno(), n) if n else b""
        with self._cv:
            self._buf.extend(data)

    def close_stdout(self):
        self.hold_stdout()
        self.proc.stdout.close()

    def all_frames(self):
        """Every complete frame received so far, those already taken included."""
        while True:
            try:
                if self.next_frame(timeout=0) is None:
                    break
            except host.Timeout:
                break
        return list(self.seen)

    def pending_frame(self):
        """The kind of the frame at the front of what was read and not taken (None before its
        kind byte), and how many of its bytes are in."""
        with self._cv:
            return (self._buf[4] if len(self._buf) >= 5 else None), len(self._buf)

    def log_problems(self):
        """stderr lines that are not log lines: a sanitizer's or the platform's report."""
        bad = []
        for line in self.stderr_text.splitlines():
            try:
                json.loads(line)
            except ValueError:
                bad.append(line)
        return bad

    def messages(self):
        return [l["fields"].get("message", "") for l in self.log_lines()]

    def _sample_memory(self):
        # The high-water mark of the worker's own address space (not the host's, which a
        # child shares until it runs the worker), read until the process is gone.
        path = f"/proc/{self.proc.pid}/status"
        while self.proc.poll() is None:
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.peak_kb = max(self.peak_kb, int(line.split()[1]))
            except (OSError, ValueError):
                return
            time.sleep(0.02)

    def peak_memory_mb(self):
        """The largest resident size the worker was seen at."""
        return self.peak_kb / 1024


class Check:
    """The failures one case found; empty when it passed."""

    def __init__(self, name):
        self.name = name
        self.failures = []
        self.outcome = ""

    def expect(self, ok, text):
        if not ok:
            self.failures.append(text)
        return ok


class FaultSuite(unittest.TestCase):
    """One X screen per class; each case starts a shadow server, a proxy and a worker."""

    report = []

    @classmethod
    def setUpClass(cls):
        cls.procs = Processes()
        try:
            cls.screen = XScreen(cls.procs, W, H)
        except Exception:
            cls.procs.stop()
            raise
        cls.report = []

    @classmethod
    def tearDownClass(cls):
        cls.procs.stop()
        for line in cls.report:
            print(line, file=sys.stderr)

    def run_cases(self, cases, run, jobs=JOBS):
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            checks = list(pool.map(run, cases))
        for case, check in zip(cases, checks):
            self.report.append(f"{check.name:45} {check.outcome}")
            with self.subTest(case=check.name):
                self.assertEqual(check.failures, [])

    def server(self, security="tls"):
        return ShadowServer(self.screen, nla=security == "nla")

    def behind_proxy(self, c, faults, body, security="tls"):
        """Runs body(worker, proxy) with a worker, a proxy with `faults` and a shadow server
        of their own; a timeout or an error in the body fails the case. Returns the worker."""
        server = self.server(security)
        proxy = FaultProxy(server.port, faults, security=security)
        worker = HostWorker(WORKER)
        try:
            body(worker, proxy)
        except host.Timeout as e:
            c.expect(False, f"{e} (the worker did not end in time)")
        except Exception as e:  # noqa: BLE001 - reported as this case's failure
            c.expect(False, f"{type(e).__name__}: {e}")
        finally:
            worker.kill()
            proxy.close()
            self.stop_server(server)
        c.expect(not worker.log_problems(), f"stderr: {worker.log_problems()[:5]}")
        return worker

    def stop_server(self, server):
        server.proc.terminate()
        try:
            server.proc.wait(timeout=5)
        except Exception:
            server.proc.kill()
            server.proc.wait(timeout=5)

    def connect(self, worker, port, password="demopass"):
        worker.connect("127.0.0.1", port, "demo", password, W, H)

    # --- outcomes ---------------------------------------------------------------------------
    def expect_connect_failure(self, c, worker, code, text=None, prefix=None):
        """Exit 1 with one ErrorText frame and the closing log line carrying the same text."""
        c.expect(code == 1, f"exit code {code}, expected 1")
        frames = worker.all_frames()
        c.expect(len(frames) == 1 and frames[0][0] == host.ERROR_TEXT,
                 f"frames {[(k, p[:80]) for k, p in frames]}, expected one ErrorText")
        got = frames[0][1].decode(errors="replace") if frames else ""
        c.outcome = f"exit {code}: {got}"
        if text is not None:
            c.expect(got == text, f"ErrorText {got!r}, expected {text!r}")
        if prefix is not None:
            c.expect(got.startswith(prefix), f"ErrorText {got!r}, expected {prefix!r}...")
        lines = worker.log_lines()
        c.expect(worker.messages() == [STARTED, CONNECTING, CONNECT_FAILED],
                 f"log messages {worker.messages()}")
        if lines:
            last = lines[-1]
            c.expect(last["level"] == "ERROR" and last["target"] == "torvanel_rdp_worker::session"
                     and last["fields"].get("error") == got, f"closing log line {last}")

    def expect_session_failure(self, c, worker, code, text=None, prefix=None):
        """Exit 3 after Connected: no SessionEnded or ErrorText frame, "worker session failed"
        the last log line."""
        c.expect(code == 3, f"exit code {code}, expected 3")
        kinds = [k for k, _ in worker.all_frames()]
        c.expect(kinds[:1] == [host.CONNECTED], f"frames {kinds}, expected Connected first")
        c.expect(not set(kinds[1:]) - {host.FRAME_UPDATE, host.CURSOR_POSITION,
                                       host.CURSOR_HIDDEN, host.CURSOR_DEFAULT},
                 f"frames {kinds}: an end frame after a failed session")
        lines = worker.log_lines()
        c.expect(worker.messages() == [STARTED, CONNECTING, SESSION_FAILED],
                 f"log messages {worker.messages()}")
        error = lines[-1]["fields"].get("error", "") if lines else ""
        c.outcome = f"exit {code}: {error}"
        if lines:
            c.expect(lines[-1]["level"] == "ERROR" and lines[-1]["target"] == "torvanel_rdp_worker",
                     f"closing log line {lines[-1]}")
        if text is not None:
            c.expect(error == text, f"error {error!r}, expected {text!r}")
        if prefix is not None:
            c.expect(error.startswith(prefix), f"error {error!r}, expected {prefix!r}...")

    def expect_working_session(self, c, worker, x=100, y=120, early_moves=False):
        """Connected, a FrameUpdate that matches the screen, input that reaches the X server,
        and Shutdown ending with 0. With `early_moves`, a few moves go out at once after
        Connected, before the first update is in."""
        first = worker.next_frame(timeout=WAIT_LIMIT)
        if not c.expect(first is not None and first[0] == host.CONNECTED,
                        f"first frame {first and (first[0], first[1][:100])}"):
            return
        if early_moves:
            for i in range(EARLY_MOVES):
                worker.mouse_move(10 + i, 20 + i)
                time.sleep(0.2)
        try:
            frames = worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, WAIT_LIMIT)
        except host.Timeout:
            frames = []
        last = frames[-1][1] if frames and frames[-1][0] == host.FRAME_UPDATE else None
        worker.mouse_move(x, y)
        deadline = time.monotonic() + 15
        while self.screen.pointer() != (x, y) and time.monotonic() < deadline:
            time.sleep(0.05)
        c.expect(self.screen.pointer() == (x, y), "the pointer did not move")
        last = settle(worker) or last
        if c.expect(last is not None, "no FrameUpdate came"):
            width, height, pixels = host.decode_frame_update(last)
            ok, diff = images_match(pixels, self.screen.capture()[2])
            c.expect((width, height) == (W, H) and ok, f"image {width}x{height} differs {diff}")
        worker.shutdown()
        try:
            end = worker.frames_until(lambda k, p: k in (host.SESSION_ENDED, host.ERROR_TEXT), 10)
        except host.Timeout:
            end = []
        c.expect(end[-1:] == [(host.SESSION_ENDED, b"client shutdown")], f"end frames {end[-1:]}")
        code = worker.wait(10)
        c.expect(code == 0, f"exit code {code}")
        c.expect(worker.messages() == [STARTED, CONNECTING], f"log messages {worker.messages()}")
        c.outcome = f"exit {code}: working session"


def settle(worker, quiet=1.5, limit=20.0):
    """Frames until none has come for `quiet` seconds; the last FrameUpdate payload."""
    last = None
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            f = worker.next_frame(timeout=quiet)
        except host.Timeout:
            return last
        if f is None:
            return last
        if f[0] == host.FRAME_UPDATE:
            last = f[1]
    return last


class NetworkFaults(FaultSuite):
    """Each case: one fault at one point, against a shadow server of its own."""

    security = "tls"

    def connect(self, worker, port, password="demopass"):
        worker.connect("127.0.0.1", port, "demo", password, W, H, credssp=self.security == "nla")

    def run_point(self, point, kind, expect=None, **fault_args):
        """One fault; `expect` is "working" for a fault the session must not notice, "stall"
        for one that leaves both sides waiting, else the kind's own outcome."""
        stage, direction, nth = point
        fault = Fault(kind, direction, stage, nth, security=self.security, **fault_args)
        c = Check(repr(fault) + (f" @{fault.offset}" if fault.offset is not None else ""))
        started = time.monotonic()

        def body(worker, proxy):
            c.proxy = proxy
            self.connect(worker, proxy.port)
            self.drive(c, worker, fault, expect)
        self.behind_proxy(c, [fault], body, self.security)
        c.expect(fault.hit is not None and fault.hit.stage == stage,
                 f"fault hit {fault.hit}, expected {stage}")
        c.outcome = f"[{fault.hit}] {c.outcome} ({time.monotonic() - started:.1f}s)"
        return c

    def drive(self, c, worker, fault, expect):
        if fault.kind == "delay" or expect == "working":
            self.expect_working_session(c, worker, early_moves=fault.split and fault.stage == ACTIVE)
            return
        step = step_of(fault.stage, fault.direction, fault.nth)
        if step is not None:
            start = time.monotonic()
            code = worker.wait(WAIT_LIMIT + 15)
            if expect == "stall":
                # A length that promises more than comes: the worker waits out its limit.
                self.expect_connect_failure(c, worker, code, text=timed_out_text(step))
                c.expect(time.monotonic() - start >= WAIT_LIMIT - 1, "ended before the limit")
            elif fault.kind == "corrupt":
                # What the peer's refusal reads like is not ours, only which step reports it.
                self.expect_connect_failure(c, worker, code, prefix=step + ": ")
            else:
                self.expect_connect_failure(c, worker, code, text=end_of_stream_text(step))
            return
        first = worker.next_frame(timeout=WAIT_LIMIT)
        if not c.expect(first == (host.CONNECTED, b"\x01"), f"first frame {first}"):
            return
        if fault.direction == "c2s":
            worker.mouse_move(50, 60)
        code = worker.wait(20)
        if fault.kind == "corrupt":
            self.expect_session_failure(c, worker, code,
                                        prefix="RDP read_pdu: [read frame by hint] custom error: ")
        else:
            self.expect_session_failure(c, worker, code, text=end_of_stream_text(None))


class Cut(NetworkFaults):
    def test_cut_at_every_stage(self):
        self.run_cases(POINTS, lambda p: self.run_point(p, "cut"))


class Truncate(NetworkFaults):
    def test_truncated_unit_at_every_stage(self):
        self.run_cases(POINTS, lambda p: self.run_point(p, "truncate"))


class Corrupt(NetworkFaults):
    """A flipped byte in the middle of a unit: the negotiation's decoders refuse it, TLS
    refuses it on either side."""

    def test_flipped_byte_at_every_stage(self):
        self.run_cases(POINTS, lambda p: self.run_point(p, "corrupt"))

    # Bytes of the connection confirm that a client may leave unread: the TPKT's reserved
    # byte, the X.224 references and class, the negotiation response's flags.
    IGNORED = {1: "reserved", 6: "dst-ref", 7: "dst-ref", 8: "src-ref", 9: "src-ref",
               10: "class", 12: "flags"}

    def test_every_byte_of_the_connection_confirm(self):
        # Its length (bytes 2 and 3) is Stall's; every other byte is either left unread or
        # refused by the negotiation, which never goes on with what the server did not mean.
        offsets = [o for o in range(19) if o not in (2, 3)]
        self.run_cases(offsets, lambda o: self.run_point(
            ("x224", "s2c", 0), "corrupt", offset=o,
            expect="working" if o in self.IGNORED else None))


class Stall(NetworkFaults):
    """A corrupted length makes the worker wait for bytes that never come while the server,
    done with its part of the exchange, waits for the worker: the wait ends at the worker's
    limit. (A length made shorter, or one that the next unit fills, fails at once: Corrupt.)"""

    # (point, offset of the length byte that grows the unit)
    CASES = [(("x224", "s2c", 0), 3),
             (("tls", "s2c", 5), 4),  # Finished, the last of the server's flight
             (("mcs", "s2c", 0), 4)]

    def test_length_that_promises_more_than_comes(self):
        self.run_cases(self.CASES, lambda case: self.run_point(case[0], "corrupt", "stall",
                                                              offset=case[1]))


class Delay(NetworkFaults):
    """Stalls shorter than the worker's limit: the session works as if nothing had happened."""

    def test_delay_at_every_stage_keeps_the_session(self):
        self.run_cases(POINTS, lambda p: self.run_point(p, "delay", seconds=2.0))

    def test_delay_inside_a_unit(self):
        """The first half of a unit, a pause, then the rest: the worker waits inside the PDU.
        In the active session the host's moves meanwhile are handled while the update's read
        stays pending, and nothing of the update is lost."""
        points = [("tls", "s2c", 3), ("mcs", "s2c", 0), ("capabilities", "s2c", 0),
                  (ACTIVE, "s2c", 0), (ACTIVE, "s2c", 2)]

        def run(point):
            c = self.run_point(point, "delay", seconds=2.0, split=True)
            if point[0] == ACTIVE and hasattr(c, "proxy"):
                held = [u for u in c.proxy.units_of("s2c") if u.stage == ACTIVE and u.place == point[2]]
                moves = [u for u in c.proxy.units_of("c2s") if u.stage == ACTIVE]
                # The moves went out while the update's unit was held.
                c.expect(held and len([u for u in moves if u.t < held[0].t + 2.0]) >= EARLY_MOVES,
                         f"moves {moves} while {held} was held")
            return c
        self.run_cases(points, run)


class Credssp(NetworkFaults):
    """Every kind of fault inside the CredSSP exchange (NTLM) of an NLA session."""

    security = "nla"
    POINTS = [("credssp", "s2c", 0),  # the challenge
              ("credssp", "s2c", 1),  # the server's public-key answer
              ("credssp", "c2s", 0),  # negotiate
              ("credssp", "c2s", 1),  # authenticate with the public key
              ("credssp", "c2s", 2)]  # the credentials

    def test_every_fault_in_credssp(self):
        cases = [(p, kind, {}) for kind in ("cut", "truncate", "corrupt") for p in self.POINTS]
        cases += [(p, "delay", {"seconds": 2.0}) for p in self.POINTS]
        # The public-key answer grown by its length's low byte: the client waits for the rest,
        # the server for the credentials.
        cases += [(("credssp", "s2c", 1), "corrupt", {"offset": 4, "expect": "stall"})]
        self.run_cases(cases, lambda case: self.run_point(case[0], case[1], **case[2]))


class Xrdp(NetworkFaults):
    """Every kind of fault in xrdp's licence exchange, which the shadow server skips. One
    xrdp for the class, its cases one after the other: each logon takes over the user's one
    X session."""

    security = "xrdp"
    POINTS = [("licensing", "s2c", 0),  # the licence request
              ("licensing", "c2s", 0),  # the client's new licence request
              ("licensing", "s2c", 1)]  # the error alert that lets the client in

    @classmethod
    def setUpClass(cls):
        cls.report = []
        cls.xrdp = XrdpServer()

    @classmethod
    def tearDownClass(cls):
        cls.xrdp.stop()
        for line in cls.report:
            print(line, file=sys.stderr)

    def server(self, security="tls"):
        return self.xrdp

    def stop_server(self, server):
        pass

    def connect(self, worker, port, password=None):
        worker.connect("127.0.0.1", port, self.xrdp.user, self.xrdp.password, W, H)

    def expect_working_session(self, c, worker, early_moves=False, **_):
        """Connected, an update, Shutdown ending with 0 (xrdp's screen is its session's, not
        the class's Xvfb)."""
        try:
            frames = worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, WAIT_LIMIT)
        except host.Timeout:
            frames = []
        kinds = [k for k, _ in frames]
        c.expect(kinds[:1] == [host.CONNECTED] and kinds[-1:] == [host.FRAME_UPDATE],
                 f"frames {kinds}")
        worker.shutdown()
        end = worker.frames_until(lambda k, p: k in (host.SESSION_ENDED, host.ERROR_TEXT), 10)
        c.expect(end[-1:] == [(host.SESSION_ENDED, b"client shutdown")], f"end frames {end[-1:]}")
        code = worker.wait(10)
        c.expect(code == 0, f"exit code {code}")
        c.expect(worker.messages() == [STARTED, CONNECTING], f"log messages {worker.messages()}")
        c.outcome = f"exit {code}: working session"

    def test_every_fault_in_the_licence_exchange(self):
        cases = [(p, kind) for kind in ("cut", "truncate", "corrupt", "delay") for p in self.POINTS]
        self.run_cases(cases, lambda case: self.run_point(*case), jobs=1)


class StageScript(FaultSuite):
    """The proxy names stages by counting units; a clean session shows the count is true: the
    server answers each request of the client after it, and only after it."""

    def test_clean_session_follows_the_script(self):
        server = self.server()
        proxy = FaultProxy(server.port)
        worker = HostWorker(WORKER)
        c = Check("clean session")
        try:
            self.connect(worker, proxy.port)
            self.expect_working_session(c, worker)
        finally:
            worker.kill()
            proxy.close()
            self.stop_server(server)
        self.assertEqual(c.failures, [])
        units = {d: proxy.units_of(d) for d in ("c2s", "s2c")}

        def first(direction, stage, nth=0):
            found = [u for u in units[direction] if u.stage == stage and u.place == nth]
            self.assertTrue(found, (direction, stage, nth, units[direction]))
            return found[0]

        self.assertEqual([u.kind for u in units["c2s"] if u.stage == "tls"], ["tls22", "tls20", "tls23"])
        self.assertEqual([u.kind for u in units["s2c"] if u.stage == "tls"],
                         ["tls22", "tls20"] + ["tls23"] * 6)
        # Each answer after its request: (client unit, server unit).
        pairs = [(("x224", 0), ("x224", 0)), (("tls", 0), ("tls", 0)), (("tls", 2), ("tls", 6)),
                 (("mcs", 0), ("mcs", 0)), (("channels", 0), ("channels", 0)),
                 (("channels", 1), ("channels", 1)), (("channels", 2), ("channels", 2)),
                 (("client_info", 0), ("licensing", 0)),
                 (("capabilities", 0), ("finalization", 0))]
        for (cs, cn), (ss, sn) in pairs:
            request, answer = first("c2s", cs, cn), first("s2c", ss, sn)
            self.assertLess(request.t, answer.t, (request, answer))
        # ... and nothing of the next stage comes before the request that asks for it.
        for (cs, cn), (ss, sn) in pairs[1:]:
            request = first("c2s", cs, cn)
            earlier = [u for u in units["s2c"] if u.t < request.t]
            self.assertLess(earlier[-1].index, first("s2c", ss, sn).index)
        # The server's first unit of the active session comes after its Font Map.
        self.assertEqual(first("s2c", ACTIVE).index, first("s2c", "finalization", 3).index + 1)



class HostStdout(FaultSuite):
    """The host closes the worker's stdout: the next frame cannot be written, and the exit
    code is the one of the step that wanted to write it."""

    CASES = ["before Connect, then Connect", "before Connect, then a bad first line",
             "before Connect, then a Connect that fails", "before Connect, then protocol_version 2",
             "during connect", "during connect, then the connect fails", "after Connected",
             "during a FrameUpdate", "after Connected, then stdin ends"]

    def test_stdout_closed_at_each_stage(self):
        self.run_cases(self.CASES, self.run_case)

    def run_case(self, name):
        c = Check(name)
        faults = []
        if name.startswith("during connect"):
            faults.append(Fault("delay", "s2c", "licensing", seconds=1.5))
            if name.endswith("fails"):
                faults.append(Fault("cut", "s2c", "capabilities"))

        def body(worker, proxy):
            expected = self.drive(c, worker, name, proxy)
            self.check_end(c, worker, worker.wait(WAIT_LIMIT), *expected)
        self.behind_proxy(c, faults, body)
        for f in faults:
            c.expect(f.hit is not None, f"{f} did not happen")
        return c

    def drive(self, c, worker, name, proxy):
        """Runs the case up to the end; (exit code, log messages, error of the last line)."""
        if name.startswith("before Connect"):
            worker.close_stdout()
            if name.endswith("bad first line"):
                worker.send_line("hello\n")
                return 2, [STARTED, "bad stdin handshake"], "failed to parse first stdin line as " \
                    "JSON Command: expected value at line 1 column 1"
            if name.endswith("fails"):
                worker.connect("127.0.0.1", 1, "demo", "demopass", W, H)
                return 1, [STARTED, CONNECTING, CONNECT_FAILED], \
                    "TCP connect failed: Connection refused (os error 111)"
            if name.endswith("protocol_version 2"):
                worker.send_line('["Connect",2,"127.0.0.1",1,"demo","demopass",null,640,480,false]\n')
                return 3, [STARTED, SESSION_FAILED], BROKEN_PIPE
            self.connect(worker, proxy.port)
            return 3, [STARTED, CONNECTING, SESSION_FAILED], BROKEN_PIPE
        self.connect(worker, proxy.port)
        if name.startswith("during connect"):
            deadline = time.monotonic() + WAIT_LIMIT
            while proxy.faults[0].hit is None and time.monotonic() < deadline:
                time.sleep(0.01)
            worker.close_stdout()
            if name.endswith("fails"):
                return 1, [STARTED, CONNECTING, CONNECT_FAILED], "RDP finalize failed: " + NOT_ENOUGH
            return 3, [STARTED, CONNECTING, SESSION_FAILED], BROKEN_PIPE
        first = worker.next_frame(WAIT_LIMIT)
        c.expect(first == (host.CONNECTED, b"\x01"), f"first frame {first}")
        if name == "during a FrameUpdate":
            # Closed while the worker is stuck in the middle of its first FrameUpdate, the pipe
            # full with the first part of it.
            worker.hold_stdout()
            deadline, last = time.monotonic() + 20, -1
            while time.monotonic() < deadline:
                n = worker.pipe_bytes()
                if n > 0 and n == last:
                    break
                last = n
                time.sleep(0.3)
            worker.take_pipe()
            kind, size = worker.pending_frame()
            worker.close_stdout()
            c.expect(kind == host.FRAME_UPDATE and size < 9 + W * H * 4, "not inside a FrameUpdate")
            return 3, [STARTED, CONNECTING, SESSION_FAILED], BROKEN_PIPE
        worker.close_stdout()
        if name.endswith("stdin ends"):
            worker.close_stdin()
            # The first FrameUpdate may fail before the end of input is read.
            return 3, ([STARTED, CONNECTING, "stdin EOF \u2014 treating as Shutdown", SESSION_FAILED],
                       [STARTED, CONNECTING, SESSION_FAILED]), BROKEN_PIPE
        worker.shutdown()
        return 3, [STARTED, CONNECTING, SESSION_FAILED], BROKEN_PIPE

    def check_end(self, c, worker, code, want_code, want_messages, want_error):
        c.outcome = f"exit {code}"
        c.expect(code == want_code, f"exit code {code}, expected {want_code}")
        if not isinstance(want_messages, tuple):
            want_messages = (want_messages,)
        c.expect(worker.messages() in want_messages, f"log messages {worker.messages()}")
        lines = worker.log_lines()
        error = lines[-1]["fields"].get("error") if lines else None
        c.expect(error == want_error, f"last log error {error!r}, expected {want_error!r}")
        c.outcome += f": {worker.messages()[-1:]}: {error}"


class HostLongLines(FaultSuite):
    """Command lines of 100 MB, before and after Connected: read whole and handled as any
    line, in memory of a few times the line."""

    SIZE = 100 * 1024 * 1024
    MEMORY_LIMIT_MB = 1200

    def test_long_first_lines(self):
        self.run_cases(["a Connect of 100 MB", "100 MB that are not JSON"], self.run_first_line)

    def run_first_line(self, name):
        c = Check(name)
        server = self.server()
        worker = HostWorker(WORKER)
        try:
            if name.startswith("a Connect"):
                pad = "p" * self.SIZE
                worker.send_line('{"type":"Connect","pad":"%s","protocol_version":1,'
                                 '"host":"127.0.0.1","port":%d,"username":"demo",'
                                 '"password":"demopass","width":%d,"height":%d,'
                                 '"enable_credssp":false}\n' % (pad, server.port, W, H))
                del pad
                self.expect_working_session(c, worker)
            else:
                worker.send_line(b"x" * self.SIZE + b"\n")
                code = worker.wait(60)
                frames = worker.all_frames()
                text = "failed to parse first stdin line as JSON Command: expected value at line 1 column 1"
                c.expect(code == 2, f"exit code {code}")
                c.expect(frames == [(host.ERROR_TEXT, text.encode())], f"frames {frames[:2]}")
                c.outcome = f"exit {code}: {text}"
        except host.Timeout as e:
            c.expect(False, f"{e} (the worker did not end in time)")
        finally:
            self.check_memory(c, worker)
            worker.kill()
            self.stop_server(server)
        return c

    def test_long_lines_in_the_session(self):
        server = self.server()
        worker = HostWorker(WORKER)
        c = Check("100 MB lines after Connected")
        try:
            self.connect(worker, server.port)
            first = worker.next_frame(WAIT_LIMIT)
            self.assertEqual(first, (host.CONNECTED, b"\x01"))
            # A move with a member of 100 MB that the reader skips, written while the screen
            # changes, so that updates are handled between the pieces of the line; then a line
            # that never closes its string.
            line = '{"type":"MouseMove","x":211,"pad":"%s","y":133}\n' % ("q" * self.SIZE)
            updates_before = self.updates(worker)
            written = threading.Event()
            changing = threading.Thread(target=self.change_screen, args=(written,))
            changing.start()
            worker.send_line(line)
            written.set()
            changing.join()
            self.assertGreater(self.updates(worker), updates_before, "no update while the line came")
            deadline = time.monotonic() + 60
            while self.screen.pointer() != (211, 133) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.screen.pointer(), (211, 133))
            settle(worker)
            last = [p for k, p in worker.all_frames() if k == host.FRAME_UPDATE][-1]
            ok, diff = images_match(host.decode_frame_update(last)[2], self.screen.capture()[2])
            self.assertTrue(ok, diff)
            bad = '{"type":"MouseMove","x":1,"y":2,"pad":"' + "r" * self.SIZE
            worker.send_line(bad + "\n")
            frames = worker.frames_until(lambda k, p: k == host.ERROR_TEXT, 60)
            self.assertEqual(frames[-1], (host.ERROR_TEXT, b"bad JSON on stdin: EOF while parsing "
                                          b"a string at line 1 column %d" % len(bad)))
            worker.shutdown()
            end = worker.frames_until(lambda k, p: k == host.SESSION_ENDED, 20)
            self.assertEqual(end[-1], (host.SESSION_ENDED, b"client shutdown"))
            self.check_memory(c, worker)
            self.assertEqual(worker.wait(10), 0)
        finally:
            worker.kill()
            self.stop_server(server)
        self.assertEqual(worker.log_problems(), [])
        self.assertEqual(c.failures, [])

    def change_screen(self, until):
        colours = ("#c83232", "#32c832", "#3232c8")
        n = 0
        while not until.wait(0.3):
            self.screen.run(["xsetroot", "-solid", colours[n % 3]])
            n += 1

    @staticmethod
    def updates(worker):
        return sum(1 for k, _ in worker.all_frames() if k == host.FRAME_UPDATE)

    def check_memory(self, c, worker):
        peak = worker.peak_memory_mb()
        c.expect(peak < self.MEMORY_LIMIT_MB, f"peak memory {peak:.0f} MB")
        self.report.append(f"{c.name:45} peak memory {peak:.0f} MB")


class HostSlowReader(FaultSuite):
    """A host that stops reading for a few seconds while the screen changes: the worker waits
    in its write, and once reading goes on it catches up with the screen."""

    def test_paused_reader_misses_nothing(self):
        server = self.server()
        worker = HostWorker(WORKER)
        try:
            self.connect(worker, server.port)
            self.assertEqual(worker.next_frame(WAIT_LIMIT), (host.CONNECTED, b"\x01"))
            worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, 20)
            worker.reading.clear()
            for colour in ("#c83232", "#32c832", "#3232c8", "#c8c832"):
                self.screen.run(["xsetroot", "-solid", colour])
                time.sleep(1)
            self.assertIsNone(worker.proc.poll(), "the worker ended while the host did not read")
            worker.reading.set()
            last = settle(worker)
            self.assertIsNotNone(last)
            width, height, pixels = host.decode_frame_update(last)
            ok, diff = images_match(pixels, self.screen.capture()[2])
            self.assertTrue(ok and (width, height) == (W, H), diff)
            self.assertEqual(pixels[:4], bytes([0xc8, 0xc8, 0x32, 0xff]))
            worker.shutdown()
            end = worker.frames_until(lambda k, p: k == host.SESSION_ENDED, 20)
            self.assertEqual(end[-1], (host.SESSION_ENDED, b"client shutdown"))
            self.assertEqual(worker.wait(10), 0)
        finally:
            worker.kill()
            self.stop_server(server)
        self.assertEqual(worker.log_problems(), [])


if __name__ == "__main__":
    main()
