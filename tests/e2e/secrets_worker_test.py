"""The worker's password under every log event: a whole NLA session against FreeRDP's shadow
server with the right password, and a connect with a wrong one, both with --log-level trace.
No form of either password, nor the right one's NT hash, shows up on stderr, in any frame or in
the error text.

  WORKER_BINARY=build/rdp-worker/torvanel-rdp-worker python3 tests/e2e/secrets_worker_test.py
"""

import subprocess
import unittest

from torvanel_e2e import host
from torvanel_e2e.run import main
from torvanel_e2e.servers import Processes, start_shadow

WORKER = host.WORKER
W, H = 1024, 768
USER = "demo"
PASSWORD = "pw-SECRET-4b7e"
WRONG = "pw-WRONG-SECRET-90ad"


def secret_forms(password, nt_hash=None):
    """Every form in which a password or its key material could be seen, as bytes."""
    utf16 = password.encode("utf-16-le")
    forms = [password.encode(), password[3:].encode(), utf16]
    for raw in (password.encode(), utf16):
        forms += [raw.hex().encode(), raw.hex().upper().encode()]
    # As a JSON string escapes it, should it ever be logged as a field.
    forms.append(password.replace("-", "\\u002d").encode())
    if nt_hash:
        forms += [nt_hash.lower().encode(), nt_hash.upper().encode(), bytes.fromhex(nt_hash)]
    return forms


class NlaPasswordNeverShows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.procs = Processes()
        try:
            cls.screen, cls.server = start_shadow(cls.procs, W, H, nla=True, user=USER,
                                                  password=PASSWORD)
        except Exception:
            cls.procs.stop()
            raise
        cls.nt_hash = subprocess.check_output(["winpr-hash", "-u", USER, "-p", PASSWORD],
                                              text=True, timeout=10).strip()

    @classmethod
    def tearDownClass(cls):
        cls.procs.stop()

    def setUp(self):
        self.worker = host.Worker(WORKER, log_level="trace")

    def tearDown(self):
        self.worker.kill()

    def assert_nothing_shows(self, password, frames, nt_hash=None):
        stderr = self.worker.stderr_text.encode()
        # The trace really was on: the CredSSP exchange was logged.
        self.assertIn(b"CredSSP message sent", stderr)
        for kind, payload in frames:
            for form in secret_forms(password, nt_hash):
                self.assertNotIn(form, payload, "frame kind %d holds %r" % (kind, form))
        for form in secret_forms(password, nt_hash):
            self.assertNotIn(form, stderr, "stderr holds %r" % form)
        self.assertNotIn(b"SECRET", stderr)

    def test_right_password_whole_session(self):
        self.worker.connect("127.0.0.1", self.server.port, USER, PASSWORD, W, H, credssp=True)
        frames = self.worker.frames_until(lambda k, p: k == host.FRAME_UPDATE, timeout=20)
        self.assertEqual(frames[0][0], host.CONNECTED, frames[0])
        self.assertEqual(frames[-1][0], host.FRAME_UPDATE, self.worker.stderr_text)
        self.worker.shutdown()
        frames += self.worker.frames_until(lambda k, p: k == host.SESSION_ENDED, timeout=10)
        self.assertEqual(frames[-1], (host.SESSION_ENDED, b"client shutdown"))
        self.assertEqual(self.worker.wait(10), 0)
        self.assert_nothing_shows(PASSWORD, frames, self.nt_hash)

    def test_wrong_password_error_text(self):
        self.worker.connect("127.0.0.1", self.server.port, USER, WRONG, W, H, credssp=True)
        frames = self.worker.frames_until(lambda k, p: k == host.ERROR_TEXT, timeout=20)
        self.assertEqual(frames[-1][0], host.ERROR_TEXT, frames)
        self.assertTrue(frames[-1][1].startswith(b"RDP finalize failed: "), frames[-1][1])
        self.assertEqual(self.worker.wait(10), 1)
        self.assert_nothing_shows(WRONG, frames)
        self.assert_nothing_shows(PASSWORD, frames, self.nt_hash)


if __name__ == "__main__":
    main()
