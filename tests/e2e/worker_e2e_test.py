"""The worker end to end against real servers: FreeRDP's shadow server on Xvfb and xrdp with
an X session on Xvnc or on Xorg with xorgxrdp's drivers. Connect, frames that match the X
screen, input that reaches the X server, and every way a session ends; the same checks run
against each server.

  WORKER_BINARY=build/rdp-worker/torvanel-rdp-worker python3 tests/e2e/worker_e2e_test.py
"""

import os
import re
import sys
import time
import unittest

from torvanel_e2e import host
from torvanel_e2e.images import image_difference
from torvanel_e2e.run import main
from torvanel_e2e.servers import Processes, XrdpServer, start_shadow

WORKER = host.WORKER
W, H = 1024, 768


def xev_events(log):
    """The key names of the KeyPress and KeyRelease events and the button numbers of the
    ButtonPress and ButtonRelease events in an xev log, each in order, keyed by event name."""
    with open(log, errors="replace") as f:
        blocks = f.read().split("\n\n")
    out = {"KeyPress": [], "KeyRelease": [], "ButtonPress": [], "ButtonRelease": []}
    for b in blocks:
        name = b.split(" ", 1)[0]
        if name.startswith("Key") and name in out:
            m = re.search(r"\(keysym 0x[0-9a-f]+, ([^)]+)\)", b)
            out[name].append(m.group(1) if m else b)
        elif name in out:
            m = re.search(r"button (\d+),", b)
            out[name].append(int(m.group(1)) if m else b)
    return out


class Session(unittest.TestCase):
    """Servers for the class (`start_servers` sets `screen` and `server`); a new worker per
    test. `screen` is the X display the server shows, `server` has port, user, password,
    domain and kill()."""

    nla = False
    # Whether every codec the server uses is lossless, so frames give the screen back exactly.
    lossless = False
    # Whether input sent as soon as Connected has come reaches the X server. A server that
    # attaches its desktop only after the logon drops what comes before: with such a server
    # the tests start their input after the first FrameUpdate.
    early_input_reaches_screen = True
    # Whether the server passes horizontal wheel events on to X (buttons 6 and 7).
    horizontal_wheel = True

    @classmethod
    def setUpClass(cls):
        cls.procs = Processes()
        try:
            cls.start_servers()
        except Exception:
            cls.stop_servers()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_servers()

    @classmethod
    def stop_servers(cls):
        cls.procs.stop()

    def setUp(self):
        self.worker = host.Worker(WORKER)

    def tearDown(self):
        self.worker.kill()

    def connect(self, **kw):
        s = self.server
        self.worker.connect("127.0.0.1", s.port, s.user, kw.get("password", s.password), W, H,
                            credssp=self.nla, domain=s.domain)

    def connected(self):
        """Connect and check the Connected frame; the FrameUpdate awaited after it, if any."""
        self.connect()
        first = self.worker.next_frame(timeout=20)
        self.assertIsNotNone(first, self.worker.stderr_text)
        self.assertEqual(first[0], host.CONNECTED, first[1])
        self.assertEqual(first[1], b"\x01")
        if not self.early_input_reaches_screen:
            frames = self.worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, timeout=15)
            self.assertEqual(frames[-1][0], host.FRAME_UPDATE, frames)
            return frames[-1][1]
        return None

    def settle_frames(self, quiet=1.5, limit=15.0):
        """Frames until none has come for `quiet` seconds; the last FrameUpdate payload."""
        last = None
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                f = self.worker.next_frame(timeout=quiet)
            except host.Timeout:
                return last
            self.assertIsNotNone(f, "stdout ended")
            if f[0] == host.FRAME_UPDATE:
                last = f[1]
            self.assertNotIn(f[0], (host.SESSION_ENDED, host.ERROR_TEXT), f[1])
        return last

    def assert_pointer_at(self, xy, timeout=5.0):
        # The server hands the move on to its X server in its own time.
        deadline = time.monotonic() + timeout
        while self.screen.pointer() != xy and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.screen.pointer(), xy)

    def end_with_shutdown(self):
        self.worker.shutdown()
        frames = self.worker.frames_until(lambda k, p: k == host.SESSION_ENDED, timeout=10)
        self.assertEqual(frames[-1], (host.SESSION_ENDED, b"client shutdown"))
        self.assertEqual(self.worker.wait(10), 0)

    def session_failed_errors(self):
        return [l["fields"]["error"] for l in self.worker.log_lines()
                if l["fields"].get("message") == "worker session failed"]


class ShadowSession(Session):
    """One Xvfb screen and one shadow server on it (TLS, or NLA with a SAM file)."""

    # The shadow server drops them; xrdp shows that the worker sends them.
    horizontal_wheel = False

    @classmethod
    def start_servers(cls):
        cls.screen, cls.server = start_shadow(cls.procs, W, H, nla=cls.nla)


class XrdpSession(Session):
    """xrdp with TLS security and its throwaway user's X session on Xvnc or Xorg. A first logon
    brings the session up; each test's worker logs on to the same session again."""

    # xrdp hands the screen of either X server on as planar bitmaps without colour loss.
    lossless = True
    # xrdp connects to the session's X server only after the logon and drops input until then.
    early_input_reaches_screen = False

    # xrdp's security_layer; with "rdp" (Standard RDP Security only) no logon can succeed.
    security_layer = "tls"
    # The X server of the session: Xvnc, or Xorg with xorgxrdp's drivers.
    backend = "Xvnc"

    @classmethod
    def start_servers(cls):
        cls.server = XrdpServer(cls.security_layer, cls.backend)
        if cls.security_layer != "tls":
            return
        first = host.Worker(WORKER)
        try:
            first.connect("127.0.0.1", cls.server.port, cls.server.user, cls.server.password, W,
                          H)
            frames = first.frames_until(lambda k, p: k == host.FRAME_UPDATE, timeout=20)
            if not frames or frames[0][0] != host.CONNECTED:
                raise RuntimeError("first logon to xrdp failed: " + first.stderr_text)
            first.shutdown()
            first.wait(10)
        finally:
            first.kill()
        cls.screen = cls.server.session_display(cls.procs)

    @classmethod
    def stop_servers(cls):
        cls.procs.stop()
        if getattr(cls, "server", None):
            cls.server.stop()


class ScreenTests:
    def test_frames_match_the_screen_and_shutdown_ends_with_0(self):
        first = self.connected()
        last = self.settle_frames() or first
        self.assertIsNotNone(last, "no FrameUpdate came")
        width, height, pixels = host.decode_frame_update(last)
        self.assertEqual((width, height), (W, H))
        _, _, screen = self.screen.capture()
        worst, mean = image_difference(pixels, screen)
        print(f"\n{type(self).__name__}: last frame against the screen: largest difference "
              f"{worst}, mean {mean:.4f}", file=sys.stderr)
        if self.lossless:
            self.assertEqual((worst, mean), (0, 0.0))
        else:
            # Lossless codecs give the screen back exactly; RemoteFX stays within its
            # quantization.
            self.assertTrue(worst == 0 or (worst <= 48 and mean <= 2.0), (worst, mean))
        self.end_with_shutdown()

    def test_mouse_move_moves_the_x_pointer(self):
        self.connected()
        for x, y in ((123, 234), (700, 500)):
            self.worker.mouse_move(x, y)
            self.assert_pointer_at((x, y))
        self.end_with_shutdown()

    def test_keys_buttons_and_wheel_reach_a_window(self):
        # Each command against what the X server makes of it, in order. Scan codes of a US
        # layout; the extended bit tells the arrow from the keypad key and the right Ctrl from
        # the left.
        keys = [((0x1E, False), "a"), ((0x30, False), "b"), ((0x4B, True), "Left"),
                ((0x4B, False), "KP_Left"), ((0x1D, True), "Control_R")]
        buttons = [(("Left",), 1), (("Right",), 3), (("Middle",), 2),
                   (("wheel", -120, False), 5), (("wheel", 120, False), 4)]
        if self.horizontal_wheel:
            buttons += [(("wheel", -120, True), 6), (("wheel", 120, True), 7)]
        log = os.path.join(self.screen.workdir, f"xev-{os.getpid()}-{time.monotonic_ns()}.log")
        xev = self.screen.start(["xev", "-geometry", "300x300+300+200", "-event", "keyboard",
                                 "-event", "button"], log=log)
        try:
            time.sleep(0.5)
            self.connected()
            # The pointer over the window gives it the keyboard (no window manager runs).
            self.worker.mouse_move(450, 350)
            time.sleep(0.3)
            for (scancode, extended), _ in keys:
                self.worker.key(scancode, True, extended)
                self.worker.key(scancode, False, extended)
            for command, _ in buttons:
                if command[0] == "wheel":
                    self.worker.wheel(command[1], 450, 350, horizontal=command[2])
                else:
                    self.worker.mouse_button(command[0], True, 450, 350)
                    self.worker.mouse_button(command[0], False, 450, 350)
            # X gives a wheel step as a press and a release of its button.
            want_keys = [k for _, k in keys]
            want_buttons = [b for _, b in buttons]
            want = {"KeyPress": want_keys, "KeyRelease": want_keys,
                    "ButtonPress": want_buttons, "ButtonRelease": want_buttons}
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                got = xev_events(log)
                if all(len(got[k]) >= len(v) for k, v in want.items()):
                    break
                time.sleep(0.1)
            self.assertEqual(got, want)
            self.end_with_shutdown()
        finally:
            xev.terminate()
            xev.wait(timeout=5)

    def test_stdin_closed_ends_with_stdin_eof(self):
        self.connected()
        self.worker.close_stdin()
        frames = self.worker.frames_until(lambda k, p: k == host.SESSION_ENDED, timeout=10)
        self.assertEqual(frames[-1], (host.SESSION_ENDED, b"stdin EOF"))
        self.assertEqual(self.worker.wait(10), 0)
        events = [l["fields"].get("message") for l in self.worker.log_lines()]
        self.assertIn("stdin EOF \u2014 treating as Shutdown", events)

    def test_lines_written_with_connect_come_after_connected_in_order(self):
        # Connect, a bad line, a move, a blank line and a second Connect in one write, before
        # anything is answered: all of them are handled after Connected, in order. The stream's
        # trace shows the move's input PDU going out: a server may drop input that comes so
        # soon after the connection (both servers here do at times), so the X pointer cannot.
        self.worker.kill()
        self.worker = host.Worker(WORKER,
                                  log_level="torvanel_rdp_worker=info,rdp::io::framed=trace")
        s = self.server
        connect = ('{"type":"Connect","protocol_version":1,"host":"127.0.0.1","port":%d,'
                   '"username":"%s","password":"%s","width":%d,"height":%d,'
                   '"enable_credssp":false}\n' % (s.port, s.user, s.password, W, H))
        self.worker.send_line(connect + '{"type":"Jump"}\n["MouseMove",321,123]\n   \n' + connect)
        self.assertEqual(self.worker.wait(20), 2)
        frames = self.worker.frames_until(lambda k, p: False, timeout=5)
        self.assertEqual(frames[0][0], host.CONNECTED)
        errors = [p.decode() for k, p in frames if k == host.ERROR_TEXT]
        self.assertEqual(errors, [
            "bad JSON on stdin: unknown variant `Jump`, expected one of `Connect`, `MouseMove`, "
            "`MouseButton`, `MouseWheel`, `KeyScancode`, `Shutdown` at line 1 column 14",
            "bad JSON on stdin: EOF while parsing a value at line 1 column 0",
            "duplicate Connect after session active",
        ])
        self.assertEqual(frames[-1][0], host.ERROR_TEXT)
        writes = [l["fields"]["size"] for l in self.worker.log_lines()
                  if l["target"] == "rdp::io::framed" and l["fields"].get("message") == "wrote"]
        # One pointer event in a fast-path input PDU: 2 header bytes and 7 of the event.
        self.assertEqual(writes[-1], 9, writes)
        warns = [l for l in self.worker.log_lines() if l["level"] == "WARN"]
        self.assertEqual(len(warns), 2)
        self.assertEqual(warns[0]["target"], "torvanel_rdp_worker::session")
        self.assertEqual(list(warns[0]["fields"]), ["error"])
        self.assertEqual(warns[0]["fields"]["error"], errors[0])

    def test_duplicate_connect_ends_with_2(self):
        self.connected()
        self.connect()
        frames = self.worker.frames_until(lambda k, p: k == host.ERROR_TEXT, timeout=10)
        self.assertEqual(frames[-1], (host.ERROR_TEXT, b"duplicate Connect after session active"))
        self.assertEqual(self.worker.wait(10), 2)
        self.assertIsNone(self.worker.next_frame(timeout=2))

    def test_command_in_pieces_and_last_line_without_lf(self):
        self.connected()
        for piece in ('{"type":"Mouse', 'Move","x":', '77,"y":88}\n'):
            self.worker.send_line(piece)
            time.sleep(0.3)
        self.assert_pointer_at((77, 88))
        self.worker.send_line('["MouseMove",99,111]')
        self.worker.close_stdin()
        frames = self.worker.frames_until(lambda k, p: k == host.SESSION_ENDED, timeout=10)
        self.assertEqual(frames[-1], (host.SESSION_ENDED, b"stdin EOF"))
        self.assertEqual(self.worker.wait(10), 0)
        self.assert_pointer_at((99, 111))

    def test_line_that_is_not_utf8_ends_with_3(self):
        self.connected()
        self.worker.send_line(b'{"type":"Shutdown","x":"\xff"}\n')
        self.assertEqual(self.worker.wait(10), 3)
        frames = self.worker.frames_until(lambda k, p: False, timeout=5)
        self.assertNotIn(host.SESSION_ENDED, [k for k, _ in frames])
        failed = [l for l in self.worker.log_lines()
                  if l["fields"].get("message") == "worker session failed"]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["target"], "torvanel_rdp_worker")
        self.assertEqual(failed[0]["fields"]["error"],
                         "stdin read_line: stream did not contain valid UTF-8")


class TlsSession(ScreenTests, ShadowSession):
    pass


class XrdpTlsSession(ScreenTests, XrdpSession):
    pass


class XrdpXorgSession(ScreenTests, XrdpSession):
    backend = "Xorg"


class ServerKilledTests:
    def test_server_killed_mid_session_ends_with_3(self):
        self.connected()
        self.settle_frames(quiet=0.5, limit=5)
        self.server.kill()
        self.assertEqual(self.worker.wait(15), 3)
        frames = self.worker.frames_until(lambda k, p: False, timeout=5)
        self.assertNotIn(host.SESSION_ENDED, [k for k, _ in frames])
        failed = self.session_failed_errors()
        self.assertEqual(len(failed), 1, self.worker.stderr_text)
        self.assertTrue(failed[0].startswith("RDP read_pdu: "), failed[0])


class ServerKilled(ServerKilledTests, ShadowSession):
    pass


class XrdpServerKilled(ServerKilledTests, XrdpSession):
    pass


class XrdpSessionEnds(XrdpSession):
    def test_server_ending_the_session_ends_with_0_while_stdin_stays_open(self):
        # Killing the session's X server makes xrdp end the RDP session. The host neither
        # writes nor closes stdin afterwards: the worker still ends by itself.
        self.connected()
        self.settle_frames(quiet=0.5, limit=5)
        self.server.kill_x_server()
        frames = self.worker.frames_until(lambda k, p: k == host.SESSION_ENDED, timeout=10)
        self.assertEqual(frames[-1][0], host.SESSION_ENDED, frames[-1])
        ended = frames[-1][1].decode()
        self.assertTrue(ended.startswith("server terminated: "), ended)
        self.assertEqual(self.worker.wait(10), 0)
        self.assertIsNone(self.worker.next_frame(timeout=2))  # nothing after SessionEnded
        self.assertFalse(self.worker.proc.stdin.closed)
        reasons = [l["fields"]["reason"] for l in self.worker.log_lines()
                   if "reason" in l["fields"]]
        self.assertEqual(reasons, [ended])
        self.assertEqual(self.session_failed_errors(), [])


class XrdpStandardSecurityOnly(XrdpSession):
    security_layer = "rdp"

    def test_server_that_selects_standard_rdp_security_fails_the_connect(self):
        # The worker offers TLS (and CredSSP) only: a server that picks Standard RDP Security
        # must end the connect before the logon, whose credentials that security would carry.
        self.connect()
        f = self.worker.next_frame(timeout=20)
        self.assertIsNotNone(f, self.worker.stderr_text)
        self.assertEqual(f[0], host.ERROR_TEXT, f)
        self.assertTrue(f[1].startswith(b"pre-TLS negotiation failed: "), f[1])
        self.assertEqual(self.worker.wait(10), 1)
        self.assertIsNone(self.worker.next_frame(timeout=2))
        # xrdp logs the client's name from the MCS connect that would follow.
        self.assertIn("selected [RDP]", self.server.log_text())
        self.assertNotIn("client computer name", self.server.log_text())


class NlaSession(ShadowSession):
    nla = True

    def test_nla_connects_and_shuts_down(self):
        self.connected()
        frames = self.worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, timeout=15)
        self.assertEqual(frames[-1][0], host.FRAME_UPDATE, frames)
        self.end_with_shutdown()

    def test_wrong_password_fails_the_connect(self):
        self.connect(password="not-the-password")
        f = self.worker.next_frame(timeout=20)
        self.assertIsNotNone(f)
        self.assertEqual(f[0], host.ERROR_TEXT)
        self.assertTrue(f[1].startswith(b"RDP finalize failed: "), f[1])
        self.assertEqual(self.worker.wait(10), 1)
        self.assertNotIn("not-the-password", self.worker.stderr_text)


if __name__ == "__main__":
    main()
