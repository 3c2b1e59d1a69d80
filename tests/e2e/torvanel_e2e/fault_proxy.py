"""A loopback TCP proxy between the worker and a real RDP server that injects faults at chosen
points of the connection.

TLS runs end to end through the proxy, so it sees only what travels in the clear: the X.224
negotiation as TPKT units, then TLS records. It cuts the bytes of each direction into those
units (from the bytes as the sender wrote them, so a corrupted unit does not upset the count)
and names the stage of the connection each unit belongs to by its place in the direction's
sequence of units (SCRIPTS: TLS and NLA security with the shadow server, TLS with xrdp; a
clean session through the proxy checks the first). A fault names a direction, a stage and which unit of that stage it hits:

  cut       close both connections instead of forwarding the unit
  truncate  forward the first half of the unit, then close both connections
  delay     hold the unit (and everything after it in that direction) for a while, then go on;
            split: forward its first half before the hold, so the peer waits inside the unit
  corrupt   flip one byte of the unit (by default one in the middle of its body) and go on

Closing is graceful (FIN, with what is still in flight read and dropped), so a peer always sees
the end of its stream and never a reset.
"""

import random
import socket
import threading
import time

# The units of a connection of the worker with FreeRDP's shadow server, in the order each side
# sends them, for TLS security. Client: the connection request; ClientHello, ChangeCipherSpec
# and Finished; MCS Connect Initial; Erect Domain with Attach User, then one Channel Join
# Request per channel (user channel, I/O channel); Client Info; Confirm Active, which carries
# the client's finalization PDUs in the same record; then input. Server: the connection
# confirm; ServerHello, ChangeCipherSpec, the four encrypted handshake records and two session
# tickets; MCS Connect Response; Attach User Confirm and two Channel Join Confirms; the licence
# PDU; Demand Active; Synchronize, Control Cooperate, Control Granted and Font Map; then updates.
# With CredSSP (NTLM) the TLS handshake is followed by the client's negotiate, authenticate and
# credentials messages and the server's challenge and public-key answer. xrdp runs the whole
# licence exchange: its licence request, the client's new licence request, its error alert
# that lets the client in.
ACTIVE = "active"
SCRIPTS = {
    "tls": {
        "c2s": [("x224", 1), ("tls", 3), ("mcs", 1), ("channels", 3), ("client_info", 1),
                ("capabilities", 1)],
        "s2c": [("x224", 1), ("tls", 8), ("mcs", 1), ("channels", 3), ("licensing", 1),
                ("capabilities", 1), ("finalization", 4)],
    },
    "nla": {
        "c2s": [("x224", 1), ("tls", 3), ("credssp", 3), ("mcs", 1), ("channels", 3),
                ("client_info", 1), ("capabilities", 1)],
        "s2c": [("x224", 1), ("tls", 8), ("credssp", 2), ("mcs", 1), ("channels", 3),
                ("licensing", 1), ("capabilities", 1), ("finalization", 4)],
    },
    "xrdp": {
        "c2s": [("x224", 1), ("tls", 3), ("mcs", 1), ("channels", 3), ("client_info", 1),
                ("licensing", 1), ("capabilities", 1)],
        "s2c": [("x224", 1), ("tls", 8), ("mcs", 1), ("channels", 3), ("licensing", 2),
                ("capabilities", 1), ("finalization", 4)],
    },
}


def stage_of(direction, index, security="tls"):
    """The stage of unit `index` (from 0) of a direction ("c2s" or "s2c"), and its place in
    that stage."""
    for name, count in SCRIPTS[security][direction]:
        if index < count:
            return name, index
        index -= count
    return ACTIVE, index


def first_unit(direction, stage, security="tls"):
    """The index of the first unit of `stage` in a direction, or None if it has none."""
    index = 0
    for name, count in SCRIPTS[security][direction]:
        if name == stage:
            return index
        index += count
    return index if stage == ACTIVE else None


class Fault:
    """One fault: `kind` at unit `nth` of `stage` in `direction`. After the run, `hit` holds
    the unit it was applied to, or None."""

    def __init__(self, kind, direction, stage, nth=0, seconds=2.0, offset=None, security="tls",
                 split=False):
        assert kind in ("cut", "truncate", "delay", "corrupt"), kind
        start = first_unit(direction, stage, security)
        assert start is not None, (direction, stage)
        self.kind, self.direction, self.stage, self.nth = kind, direction, stage, nth
        self.seconds, self.offset, self.split = seconds, offset, split
        self.index = start + nth
        self.hit = None

    def __repr__(self):
        return f"{self.kind}{' split' if self.split else ''} {self.direction} {self.stage}[{self.nth}]"


class Unit:
    def __init__(self, direction, index, kind, data, t, security):
        self.direction, self.index, self.kind, self.length, self.t = direction, index, kind, len(data), t
        self.stage, self.place = stage_of(direction, index, security)
        self.header = 4 if kind == "tpkt" else 5 if kind.startswith("tls") else 0

    def __repr__(self):
        return f"{self.direction}#{self.index} {self.stage}[{self.place}] {self.kind} {self.length}"


def _units(buf, clear):
    """Whole units at the front of `buf`: (kind, length) pairs and whether the clear phase is
    still on. Bytes that frame as neither TPKT nor TLS record go on as raw units."""
    out, pos = [], 0
    while True:
        rest = len(buf) - pos
        if clear:
            if rest < 4:
                break
            if buf[pos] != 3:
                out.append(("raw", rest))
                pos += rest
                break
            length = int.from_bytes(buf[pos + 2:pos + 4], "big")
            if length < 4:
                out.append(("raw", rest))
                pos += rest
                break
            if rest < length:
                break
            out.append(("tpkt", length))
            pos += length
            clear = False
        else:
            if rest < 5:
                break
            if buf[pos] not in (20, 21, 22, 23):
                out.append(("raw", rest))
                pos += rest
                break
            length = 5 + int.from_bytes(buf[pos + 3:pos + 5], "big")
            if rest < length:
                break
            out.append((f"tls{buf[pos]}", length))
            pos += length
    return out, pos, clear


def listen_below_ephemeral():
    """A listening socket on 127.0.0.1, on a port below the system's ephemeral range. Servers
    of other tests start on ports they found free in that range a moment before; a proxy that
    took one of those meanwhile would take their clients too."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    s = socket.socket()
    for _ in range(100):
        port = random.randrange(10000, low) if low > 11000 else 0
        try:
            s.bind(("127.0.0.1", port))
            break
        except OSError:
            continue
    else:
        s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


class FaultProxy:
    """Listens on a free loopback port and serves one connection: the worker's, to the server
    at `upstream_port`, whose `security` names the script of its units. `units`
    lists what went through, in the order the proxy took it."""

    def __init__(self, upstream_port, faults=(), security="tls"):
        self.upstream_port = upstream_port
        self.security = security
        self.faults = list(faults)
        self.units = []
        self.events = []  # (time, text) of faults applied and ends seen
        self._lock = threading.Lock()
        self._cut = threading.Event()
        self._listener = listen_below_ephemeral()
        self.port = self._listener.getsockname()[1]
        self._sockets = []
        self._threads = [threading.Thread(target=self._serve, daemon=True)]
        self._threads[0].start()

    def _note(self, text):
        with self._lock:
            self.events.append((time.monotonic(), text))

    def _serve(self):
        self._listener.settimeout(30)
        try:
            client, _ = self._listener.accept()
        except OSError:
            return
        finally:
            self._listener.close()
        try:
            server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=10)
        except OSError as e:
            self._note(f"upstream connect failed: {e}")
            client.close()
            return
        server.settimeout(None)
        self._sockets = [client, server]
        pumps = [threading.Thread(target=self._pump, args=(client, server, "c2s"), daemon=True),
                 threading.Thread(target=self._pump, args=(server, client, "s2c"), daemon=True)]
        self._threads += pumps
        for t in pumps:
            t.start()

    def _fault_for(self, direction, index):
        for f in self.faults:
            if f.direction == direction and f.index == index and f.hit is None:
                return f
        return None

    def _pump(self, src, dst, direction):
        buf, clear, index = b"", True, 0
        while not self._cut.is_set():
            try:
                chunk = src.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                self._note(f"{direction} end")
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            buf += chunk
            found, used, clear = _units(buf, clear)
            data, buf = buf[:used], buf[used:]
            pos = 0
            for kind, length in found:
                unit_bytes = data[pos:pos + length]
                pos += length
                unit = Unit(direction, index, kind, unit_bytes, time.monotonic(), self.security)
                index += 1
                with self._lock:
                    self.units.append(unit)
                fault = self._fault_for(direction, unit.index)
                if fault is not None:
                    fault.hit = unit
                    self._note(f"{fault.kind} at {unit}")
                    if fault.kind == "cut":
                        self.cut()
                        return
                    if fault.kind == "truncate":
                        self._send(dst, unit_bytes[:max(1, length // 2)])
                        self.cut()
                        return
                    if fault.kind == "delay":
                        if fault.split:
                            half = max(1, length // 2)
                            if not self._send(dst, unit_bytes[:half]):
                                return
                            unit_bytes = unit_bytes[half:]
                        time.sleep(fault.seconds)
                    if fault.kind == "corrupt":
                        offset = fault.offset
                        if offset is None:
                            offset = unit.header + (length - unit.header) // 2
                        b = bytearray(unit_bytes)
                        b[offset] ^= 0xFF
                        unit_bytes = bytes(b)
                if not self._send(dst, unit_bytes):
                    return

    def _send(self, sock, data):
        try:
            sock.sendall(data)
            return True
        except OSError:
            return False

    def cut(self):
        """Closes both connections now: each peer reads the end of its stream."""
        if self._cut.is_set():
            return
        self._cut.set()
        self._note("cut")
        for s in self._sockets:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        threading.Thread(target=self._drain_and_close, daemon=True).start()

    def _drain_and_close(self):
        # Reading what is still in flight keeps the close from turning into a reset.
        deadline = time.monotonic() + 3
        for s in self._sockets:
            s.settimeout(0.2)
        open_sockets = list(self._sockets)
        while open_sockets and time.monotonic() < deadline:
            for s in list(open_sockets):
                try:
                    if not s.recv(1 << 16):
                        open_sockets.remove(s)
                except socket.timeout:
                    pass
                except OSError:
                    open_sockets.remove(s)
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass

    def units_of(self, direction):
        with self._lock:
            return [u for u in self.units if u.direction == direction]

    def close(self):
        self.cut()
        try:
            self._listener.close()
        except OSError:
            pass
        for t in self._threads:
            t.join(timeout=5)
