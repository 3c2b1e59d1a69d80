"""The Windows build of the worker under Wine: its command line against the native program's,
its standard input, and the native worker's session tests with FreeRDP's shadow server on
loopback (a native Linux server) over TLS and NLA with NTLM, the worker's own Kerberos under
Wine against a real MIT KDC on loopback, and a whole Kerberos CredSSP logon to the native
acceptor on MIT's GSSAPI (TORVANEL_CREDSSP_ACCEPTOR).

  TORVANEL_WINDOWS_WORKER=build/windows-tests/rdp-worker/torvanel-rdp-worker.exe \
  WORKER_BINARY=build/ci/rdp-worker/torvanel-rdp-worker python3 tests/e2e/windows_worker_test.py

scripts/test-windows runs it with WINEPREFIX and WINEDEBUG set and Wine's server up.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import unittest

import worker_e2e_test as native
from torvanel_e2e import host
from torvanel_e2e.servers import MitKdc
from worker_e2e_test import W, H

HERE = os.path.dirname(os.path.abspath(__file__))

EXE = os.environ.get("TORVANEL_WINDOWS_WORKER", "")
NATIVE = os.environ.get("WORKER_BINARY", os.path.join(HERE, "..", "..", "build", "ci",
                                                      "rdp-worker", "torvanel-rdp-worker"))
LAUNCHER = os.environ.get("TORVANEL_WINDOWS_LAUNCHER", "")
# The native CredSSP acceptor on MIT's GSSAPI (tests/e2e/credssp_acceptor.cpp).
ACCEPTOR = os.environ.get("TORVANEL_CREDSSP_ACCEPTOR", "")
# The reason the authentication library logs when the KDC has no TERMSRV principal for the
# server and the logon goes on with NTLM (libs/auth/src/mechanism_choice.cpp).
NO_SERVICE_PRINCIPAL = "the server has no TERMSRV principal in the realm"


def run(argv):
    p = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


class CommandLine(unittest.TestCase):
    def test_texts_and_exit_codes_are_the_native_programs(self):
        # Only the program's file name differs: the usage line names the file as it was started.
        for args in (["--version"], ["--help"], ["-h"], ["--bogus"], ["--log-level"]):
            code, out, err = run(["wine", EXE] + args)
            n_code, n_out, n_err = run([NATIVE] + args)
            name = b"torvanel-rdp-worker"
            self.assertEqual(code, n_code, args)
            self.assertEqual(out, n_out.replace(name + b" [", name + b".exe ["), args)
            self.assertEqual(err, n_err.replace(name + b" [", name + b".exe ["), args)


class StandardInput(unittest.TestCase):
    def test_byte_0x1a_is_data_not_the_end_of_input(self):
        # The C runtime's text mode would end the input there: "stdin closed before Connect
        # command" instead of the parse failure of the line.
        p = subprocess.run(["wine", EXE], input=b'\x1a{"type":"Shutdown"}\n', capture_output=True,
                           timeout=60)
        self.assertEqual(p.returncode, 2, p.stderr)
        kind, text = p.stdout[4], p.stdout[5:]
        self.assertEqual(kind, host.ERROR_TEXT)
        self.assertTrue(text.startswith(b"failed to parse first stdin line as JSON Command: "), text)


class AsTheHostStartsIt(unittest.TestCase):
    """The worker started by CreateProcessW with a UTF-16 environment and command line, as the
    host application starts it, through the launcher (rdp-worker/tests/windows_launcher.cpp).
    Each case gives the native worker's outcome for the same text, where a value that is not
    valid Unicode is bytes that are not UTF-8."""

    @classmethod
    def setUpClass(cls):
        if not LAUNCHER:
            raise unittest.SkipTest("TORVANEL_WINDOWS_LAUNCHER names the launcher")
        p = subprocess.run(["wine", "winepath", "-w", EXE], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, check=True)
        cls.exe_win = p.stdout.decode().strip()

    def windows(self, args=(), env=None, no_stdin=False):
        """env: {name: text}, in the launcher's \\uXXXX notation for UTF-16 code units."""
        opts = ["-u", "TORVANEL_LOG"]
        for name, value in (env or {}).items():
            opts += ["-e", name + "=" + value]
        if no_stdin:
            opts.append("-n")
        p = subprocess.run(["wine", LAUNCHER] + opts + ["--", self.exe_win] + list(args),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def native(self, args=(), env=None, no_stdin=False):
        environ = {k: v for k, v in os.environb.items() if k != b"TORVANEL_LOG"}
        environ.update(env or {})
        p = subprocess.run([NATIVE] + list(args), env=environ, capture_output=True, timeout=60,
                           stdin=None if no_stdin else subprocess.DEVNULL,
                           preexec_fn=(lambda: os.close(0)) if no_stdin else None)
        return p.returncode, p.stdout, p.stderr

    def assertSameOutcome(self, windows, native, what):
        (code, out, err), (n_code, n_out, n_err) = windows, native
        name = b"torvanel-rdp-worker"
        self.assertEqual(code, n_code, what)
        self.assertEqual(out, n_out, what)
        self.assertEqual(self.without_timestamps(err),
                         self.without_timestamps(n_err.replace(name + b" [", name + b".exe [")),
                         what)

    @staticmethod
    def without_timestamps(err):
        lines = []
        for line in err.splitlines():
            if line.startswith(b"{"):
                record = json.loads(line)
                record.pop("timestamp")
                lines.append(record)
            else:
                lines.append(line)
        return lines

    def test_log_filter_variable_in_utf16(self):
        # Not valid Unicode: the default filter, silently. Beyond the ANSI code page: taken as a
        # filter that names a target of that name, so no line at all.
        for value, native_value in (("\\ud800", b"\xed\xa0\x80"),
                                    ("a=\\udc00", b"a=\xed\xb0\x80"),
                                    ("\\u00e9", "\u00e9".encode()),
                                    ("\\u4e2d", "\u4e2d".encode()),
                                    ("torvanel_rdp_worker=\\u00e9",
                                     b"torvanel_rdp_worker=\xc3\xa9")):
            windows = self.windows(env={"TORVANEL_LOG": value})
            native_ = self.native(env={b"TORVANEL_LOG": native_value})
            self.assertSameOutcome(windows, native_, value)
            self.assertEqual(windows[0], 2, windows)
        started = self.windows(env={"TORVANEL_LOG": "\\ud800"})[2]
        self.assertIn(b'"message":"torvanel-rdp-worker started"', started)
        applied = self.windows(env={"TORVANEL_LOG": "\\u00e9"})[2]
        self.assertNotIn(b"torvanel-rdp-worker started", applied)

    def test_arguments_in_utf16(self):
        for args, native_args in ((["--log-level", "\\u00e9"],
                                   [b"--log-level", "\u00e9".encode()]),
                                  (["--log-level=\\u4e2d"], ["--log-level=\u4e2d".encode()]),
                                  (["--log-level", "\\ud800"], [b"--log-level", b"\xed\xa0\x80"]),
                                  (["--bogus\\udfff"], [b"--bogus\xed\xbf\xbf"])):
            self.assertSameOutcome(self.windows(args), self.native(native_args), args)
        code, _, err = self.windows(["--log-level", "\\ud800"])
        self.assertEqual(code, 2)
        self.assertTrue(
            err.startswith(b"error: invalid UTF-8 was detected in one or more arguments"), err)

    def test_standard_input_not_open(self):
        windows = self.windows(no_stdin=True)
        self.assertSameOutcome(windows, self.native(no_stdin=True), "no standard input")
        self.assertIn(b"stdin read failed: Bad file descriptor (os error 9)", windows[1])


class OnWine:
    """The native session tests' fixtures, with the Windows worker under Wine as the worker."""

    def setUp(self):
        self.worker = host.Worker(None, args=["wine", EXE], env=self.env())

    def env(self):
        return None


# Every session test of the native worker, run against the Windows one.
class TlsSession(OnWine, native.TlsSession):
    def test_refused_port_names_the_system_error(self):
        self.worker.connect("127.0.0.1", 1, "demo", "demopass", W, H)
        f = self.worker.next_frame(timeout=20)
        self.assertIsNotNone(f, self.worker.stderr_text)
        self.assertEqual(f[0], host.ERROR_TEXT)
        self.assertTrue(f[1].startswith(b"TCP connect failed: ") and f[1].endswith(b" (os error 10061)"),
                        f[1])
        self.assertEqual(self.worker.wait(10), 1)


class NlaSession(OnWine, native.NlaSession):
    pass


class ServerKilled(OnWine, native.ServerKilled):
    pass


class KerberosUnderWine(OnWine, native.ShadowSession):
    """The Windows worker's own Kerberos against a real MIT KDC of the realm (TORVANEL_KDC_URL),
    whose user has the shadow server's account and password: the KDC has no TERMSRV principal
    for 127.0.0.1, so the worker asks for the ticket, is refused, and logs on with NTLM, saying
    why; a wrong password ends at the KDC, without NTLM."""

    nla = True
    realm = "EXAMPLE.TEST"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.kdc = MitKdc(cls.realm, cls.server.user, cls.server.password)

    @classmethod
    def tearDownClass(cls):
        cls.kdc.stop()
        super().tearDownClass()

    def setUp(self):
        self.worker = host.Worker(None, args=["wine", EXE], env=self.env(),
                                  log_level="torvanel_rdp_worker=info,torvanel_auth=warn")

    def env(self):
        return dict(os.environ, TORVANEL_KDC_URL=self.kdc.url())

    def test_kerberos_asks_the_kdc_then_falls_back_to_ntlm_with_the_reason(self):
        s = self.server
        self.worker.connect("127.0.0.1", s.port, s.user, s.password, W, H, credssp=True,
                            domain=self.realm)
        f = self.worker.next_frame(timeout=60)
        self.assertIsNotNone(f, self.worker.stderr_text)
        self.assertEqual(f[0], host.CONNECTED, f[1])
        self.assertIn(NO_SERVICE_PRINCIPAL, self.worker.stderr_text)
        self.assertNotIn(s.password, self.worker.stderr_text)
        log = self.kdc.log_text()
        # The initial ticket was issued to the Windows worker, the service ticket refused.
        self.assertIn("AS_REQ", log)
        self.assertIn("ISSUE: authtime", log)
        self.assertIn("TERMSRV/127.0.0.1@" + self.realm, log)

    def test_wrong_password_ends_at_the_kdc(self):
        s = self.server
        self.worker.connect("127.0.0.1", s.port, s.user, "Wrong-Horse-9", W, H, credssp=True,
                            domain=self.realm)
        f = self.worker.next_frame(timeout=60)
        self.assertIsNotNone(f, self.worker.stderr_text)
        self.assertEqual(f[0], host.ERROR_TEXT, f[1])
        self.assertIn(b"KDC_ERR_PREAUTH_FAILED (24)", f[1])
        self.assertNotIn(b"Horse", f[1])


class Acceptor:
    """The native CredSSP acceptor on MIT's GSSAPI (tests/e2e/credssp_acceptor.cpp), on
    loopback with the KDC's service keytab: one JSON line for each connection it took."""

    def __init__(self, kdc, password):
        env = dict(os.environ, KRB5_CONFIG=kdc["KRB5_CONFIG"], ACCEPTOR_PASSWORD=password)
        self.proc = subprocess.Popen([ACCEPTOR, kdc["KDC_KEYTAB"]], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next(30)
        if not first or "listening" not in first:
            self.stop()
            raise RuntimeError("the acceptor did not start: " + self.proc.stderr.read().decode())
        self.port = first["listening"]

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def next(self, timeout):
        """The next report, or None when the acceptor ended or said nothing in time."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class KerberosLogonUnderWine(unittest.TestCase):
    """The Windows worker logs on with Kerberos CredSSP all the way: its own Kerberos gets the
    tickets from a real MIT KDC (TORVANEL_KDC_URL) for TERMSRV/localhost, and MIT's GSSAPI
    takes the context, the public-key binding and the delegated credentials in the native
    acceptor. The acceptor closes the connection after CredSSP, so the worker's session then
    ends with an error; the acceptor's report is the evidence of the logon."""

    realm = "KERBEROS.TEST"
    user = "kerbuser"
    password = "Kerb-Horse-8"

    @classmethod
    def setUpClass(cls):
        if not ACCEPTOR:
            raise unittest.SkipTest("TORVANEL_CREDSSP_ACCEPTOR names the native acceptor")
        cls.kdc = MitKdc(cls.realm, cls.user, cls.password, KDC_SERVICE_HOST="localhost")
        try:
            cls.acceptor = Acceptor(cls.kdc.vars, cls.password)
        except Exception:
            cls.kdc.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.acceptor.stop()
        cls.kdc.stop()

    def setUp(self):
        env = dict(os.environ, TORVANEL_KDC_URL=self.kdc.url())
        self.worker = host.Worker(None, args=["wine", EXE], env=env,
                                  log_level="torvanel_rdp_worker=info,torvanel_auth=info")

    def tearDown(self):
        self.worker.kill()

    def logon(self, password):
        """The worker's first frame and the acceptor's report of the connection."""
        self.worker.connect("localhost", self.acceptor.port, self.user, password, W, H,
                            credssp=True, domain=self.realm)
        frame = self.worker.next_frame(timeout=90)
        self.assertIsNotNone(frame, self.worker.stderr_text)
        report = self.acceptor.next(30)
        self.assertIsNotNone(report, "the acceptor said nothing; worker: " + self.worker.stderr_text)
        return frame, report

    def test_kerberos_logon_reaches_the_acceptor_with_the_credentials(self):
        frame, report = self.logon(self.password)
        self.assertEqual(report.get("mechanism"), "kerberos", report)
        self.assertFalse(report["ntlm_seen"], report)
        self.assertTrue(report["logon"], report)
        self.assertEqual(report["client"], self.user + "@" + self.realm)
        self.assertEqual(report["user"], self.user)
        self.assertEqual(report["domain"], self.realm)
        self.assertTrue(report["password_matches"], report)
        # The acceptor ends the connection where an RDP server would go on with MCS: the
        # worker reports the connection's end, not a logon failure.
        self.assertEqual(frame[0], host.ERROR_TEXT, frame)
        self.assertNotIn(b"CredSSP", frame[1])
        self.assertNotIn(self.password, self.worker.stderr_text)
        self.assertNotIn(self.password.encode(), frame[1])

    def test_wrong_password_ends_at_the_kdc_without_ntlm(self):
        frame, report = self.logon("Wrong-Horse-9")
        self.assertEqual(frame[0], host.ERROR_TEXT, frame)
        self.assertIn(b"KDC_ERR_PREAUTH_FAILED (24)", frame[1])
        self.assertNotIn(b"Horse", frame[1])
        # The TLS connection was up, but no CredSSP message, NTLM or other, reached it.
        self.assertFalse(report["logon"], report)
        self.assertFalse(report.get("ntlm_seen", False), report)
        self.assertNotIn("mechanism", report)


if __name__ == "__main__":
    if not EXE:
        sys.exit("TORVANEL_WINDOWS_WORKER names the Windows worker to run")
    unittest.main()
