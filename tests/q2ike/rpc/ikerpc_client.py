#!/usr/bin/env python3
"""An IKE RPC client written from the protocol's description alone, for the server's tests.

usage: ikerpc_client.py PORT USER PASSWORD CASE...

Each case runs on a connection of its own; the exit status is 0 when every case passed, else 1
with one line per failure. The test's own dispatcher serves these calls besides call 0 (release):
  0x200 u32 previous interface ref or 0 -> interface record (10.0.0.1, 500, uid 77)
  0x300 interface ref, u32 previous    -> peer record (10.0.0.2, 4500, uid 88)
  0x400 peer ref, u32 previous         -> phase-1 record (initiator 1, uid 99)
  0x500 phase-1 ref, u32 previous      -> phase-2 record (initiator 0, uid 100)
  0x901 string                         -> the same string
  0x902                                -> writes bytes, then fails with -7
"""

import socket
import struct
import sys

SERVER_BUILD = b"Feb 22 2006 18:32:31\0"
CLIENT_BUILD = b"Feb 22 2006 18:34:15\0"
TIMEOUT = 3.0


class Failed(Exception):
    pass


def expect(condition, text):
    if not condition:
        raise Failed(text)


def to_status(word):
    return word - (1 << 32) if word & 0x80000000 else word


class Connection:
    def __init__(self, port, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(TIMEOUT)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))

    def close(self):
        self.sock.close()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Failed("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return data

    def u16(self):
        return struct.unpack(">H", self.recv_exact(2))[0]

    def u32(self):
        return struct.unpack(">I", self.recv_exact(4))[0]

    def closed(self):
        """True when the server closes the connection without sending anything more."""
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def read_server_version(self):
        major, minor = self.u16(), self.u16()
        build = self.recv_exact(len(SERVER_BUILD))
        expect((major, minor, build) == (7, 1, SERVER_BUILD), "server version %d.%d %r" % (major, minor, build))

    def handshake(self, user, password, minor=1):
        self.read_server_version()
        self.sock.sendall(struct.pack(">HH", 7, minor) + CLIENT_BUILD)
        auth = self.u32()
        expect(auth == 0, "authentication type %d" % auth)
        self.sock.sendall(user.encode() + b"\0" + password.encode() + b"\0")

    def call(self, number, payload=b""):
        self.sock.sendall(struct.pack(">II", number, len(payload)) + payload)
        status = to_status(self.u32())
        if status < 0:
            return status, None
        return status, self.recv_exact(self.u32())


def ref_of(reply):
    return struct.unpack(">I", reply[:4])[0]


def check_call(conn, number, payload, status, reply=None, what=""):
    got, data = conn.call(number, payload)
    expect(got == status, "%s call %#x: status %d, expected %d" % (what, number, got, status))
    if reply is not None:
        expect(data == reply, "%s call %#x: reply %s, expected %s" % (what, number, data.hex(), reply.hex()))
    return data


def interface_record(ref):
    return struct.pack(">I", ref) + bytes([10, 0, 0, 1]) + struct.pack(">HI", 500, 77)


def peer_record(ref):
    return struct.pack(">I", ref) + bytes([10, 0, 0, 2]) + struct.pack(">HI", 4500, 88)


def session_record(ref, initiator, uid):
    return struct.pack(">IBI", ref, initiator, uid)


def u32(value):
    return struct.pack(">I", value)


# ---- cases ----

def case_server_speaks_first(port, user, password):
    conn = Connection(port)
    conn.read_server_version()  # nothing sent yet
    conn.close()


def accepted_minor(minor):
    def run(port, user, password):
        conn = Connection(port)
        conn.handshake(user, password, minor)
        check_call(conn, 0x200, u32(0), 0, interface_record(0x10000000))
        conn.close()
    return run


def case_minor_2_refused(port, user, password):
    conn = Connection(port)
    conn.read_server_version()
    conn.sock.sendall(struct.pack(">HH", 7, 2) + CLIENT_BUILD)
    expect(conn.closed(), "7.2 not refused")


def major_refused(major):
    def run(port, user, password):
        conn = Connection(port)
        conn.read_server_version()
        # Only the major version: a server that waited for the minor would not close.
        conn.sock.sendall(struct.pack(">H", major))
        expect(conn.closed(), "major %d not refused before the minor" % major)
    return run


def refused_logon(name_of, password_of):
    def run(port, user, password):
        conn = Connection(port)
        conn.handshake(name_of(user), password_of(password))
        expect(conn.closed(), "log-on not refused")
    return run


def case_references(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    # One counter for every kind; each walk step hands out a new reference, also for an object
    # already held.
    check_call(conn, 0x200, u32(0), 0, interface_record(0x10000000), "first interface")
    check_call(conn, 0x200, u32(0), 0, interface_record(0x10000001), "same interface again")
    check_call(conn, 0x300, u32(0x10000000) + u32(0), 0, peer_record(0x20000002), "peer")
    check_call(conn, 0x400, u32(0x20000002) + u32(0), 0, session_record(0x30000003, 1, 99), "phase 1")
    check_call(conn, 0x500, u32(0x30000003) + u32(0), 0, session_record(0x40000004, 0, 100), "phase 2")
    check_call(conn, 0x200, u32(0x10000000), 0, interface_record(0x10000005), "walk from a held ref")
    # A reference of another kind is not found.
    check_call(conn, 0x300, u32(0x20000002) + u32(0), -5, None, "peer ref as interface")
    check_call(conn, 0, u32(0x10000000), 0, b"", "release")
    check_call(conn, 0, u32(0x10000000), -5, None, "release twice")
    check_call(conn, 0x300, u32(0x10000000) + u32(0), -5, None, "released interface")
    check_call(conn, 0x300, u32(0x10000001) + u32(0), 0, peer_record(0x20000006), "the other reference")
    check_call(conn, 0, u32(0x50000000), -12, None, "release kind 5")
    check_call(conn, 0, u32(0x00000001), -12, None, "release kind 0")
    check_call(conn, 0, u32(0x30000009), -5, None, "release phase 1 never handed out")
    conn.close()


def case_unknown_call(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    # Two requests at once: the -12 reply must be the status alone, then the next reply follows.
    conn.sock.sendall(struct.pack(">II", 0x109, 0) + struct.pack(">II", 0x200, 4) + u32(0))
    expect(to_status(conn.u32()) == -12, "call 0x109 not -12")
    expect(to_status(conn.u32()) == 0, "session did not survive")
    expect(conn.recv_exact(conn.u32()) == interface_record(0x10000000), "walk after 0x109")
    conn.close()


def case_wire_rules(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    check_call(conn, 0, b"", -8, None, "release, zero-length payload")
    check_call(conn, 0, b"\x10\x00", -8, None, "release, short payload")
    check_call(conn, 0x300, u32(0x10000000), -5, None, "peer walk of an interface not held")
    check_call(conn, 0x200, u32(0), 0, interface_record(0x10000000), "interface")
    check_call(conn, 0x300, u32(0x10000000), -8, None, "peer walk without its previous ref")
    name = b"n" * 256
    check_call(conn, 0x901, name + b"\0", 0, name + b"\0", "256 characters")
    check_call(conn, 0x901, b"n" * 257 + b"\0", -4, None, "257 characters")
    check_call(conn, 0x901, b"no terminator", -8, None, "no NUL")
    check_call(conn, 0x901, b"", -8, None, "empty payload")
    # Bytes beyond what the call reads are ignored; a large payload is taken.
    check_call(conn, 0x901, b"abc\0" + b"x" * 10000, 0, b"abc\0", "payload with trailing bytes")
    check_call(conn, 0x902, b"", -7, None, "failing call")
    check_call(conn, 0x901, b"ok\0", 0, b"ok\0", "after the failing call")
    conn.close()


def case_payload_over_limit(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    conn.sock.sendall(struct.pack(">II", 0x901, 1024 * 1024 + 1))
    expect(conn.closed(), "a payload over 1 MiB did not end the session")


def case_payload_at_limit(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    payload = b"z\0" + b"\0" * (1024 * 1024 - 2)
    check_call(conn, 0x901, payload, 0, b"z\0", "1 MiB payload")
    conn.close()


def case_counter_edge(port, user, password):
    # The test starts the session's counter at 2^28 - 1.
    conn = Connection(port)
    conn.handshake(user, password)
    check_call(conn, 0x200, u32(0), 0, interface_record(0x1FFFFFFF), "last reference")
    check_call(conn, 0x200, u32(0), -4, None, "one past the last")
    check_call(conn, 0x300, u32(0x1FFFFFFF) + u32(0), -4, None, "peer past the last")
    check_call(conn, 0x200, u32(0x1FFFFFFF), -4, None, "still refused")
    check_call(conn, 0, u32(0x1FFFFFFF), 0, b"", "release the last")
    conn.close()


def case_from_127_0_0_2(port, user, password):
    conn = Connection(port, source="127.0.0.2")
    expect(conn.closed(), "a peer at 127.0.0.2 was served")


def case_idle(port, user, password):
    """Logs on and waits until the server closes the connection."""
    conn = Connection(port)
    conn.handshake(user, password)
    check_call(conn, 0x901, b"x\0", 0, b"x\0")
    conn.sock.settimeout(30)
    expect(conn.closed(), "idle connection not closed")


CASES = {
    "server_speaks_first": case_server_speaks_first,
    "minor_0": accepted_minor(0),
    "minor_1": accepted_minor(1),
    "minor_2": case_minor_2_refused,
    "major_6": major_refused(6),
    "major_8": major_refused(8),
    "wrong_password": refused_logon(lambda u: u, lambda p: p + "x"),
    "empty_password": refused_logon(lambda u: u, lambda p: ""),
    "user_case": refused_logon(lambda u: u.lower(), lambda p: p),
    "user_prefix": refused_logon(lambda u: u[:-1], lambda p: p),
    "references": case_references,
    "unknown_call": case_unknown_call,
    "wire_rules": case_wire_rules,
    "payload_over_limit": case_payload_over_limit,
    "payload_at_limit": case_payload_at_limit,
    "counter_edge": case_counter_edge,
    "from_127_0_0_2": case_from_127_0_0_2,
    "idle": case_idle,
}


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    failures = 0
    for name in sys.argv[4:]:
        try:
            CASES[name](port, user, password)
        except (Failed, OSError) as error:
            failures += 1
            print("%s: %s" % (name, error))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
