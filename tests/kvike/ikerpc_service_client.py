#!/usr/bin/env python3
"""IKE RPC calls against the running service, written from the protocol's description alone.

usage: ikerpc_service_client.py PORT USER PASSWORD CASE [ARGUMENT...]

Runs one case on a connection of its own. Exit status 0 when the case passed, else 1 with one
line per failure. Values the test reads back are printed as "name=value" lines.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "q2ike", "rpc"))
from ikerpc_client import Connection, Failed, check_call, expect, u32  # noqa: E402


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        expect(self.at + n <= len(self.data), "record ends after %d bytes" % len(self.data))
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        high, low = struct.unpack(">II", self.take(8))
        return high << 32 | low

    def text(self):
        end = self.data.index(b"\0", self.at)
        value = self.data[self.at:end].decode()
        self.at = end + 1
        return value

    def block(self):
        return Reader(self.take(self.u32()))

    def done(self):
        expect(self.at == len(self.data), "%d bytes left over" % (len(self.data) - self.at))


def version(r):
    return {"major": r.u8(), "minor": r.u8(), "build": r.u16(), "u1": r.u16(), "u2": r.u16(),
            "rpc_major": r.u16(), "rpc_minor": r.u16(), "text": r.text()}


def name_of(marshalled):
    """A marshalled object's type and name: type byte, sub-kind byte, name and NUL."""
    end = marshalled.index(b"\0", 2)
    return marshalled[0], marshalled[2:end]


def connect(port, user, password):
    conn = Connection(port)
    conn.handshake(user, password)
    return conn


# ---- cases ----

def case_system_info(conn, args):
    r = Reader(check_call(conn, 0x101, b"", 0, None, "GetSystemInfo"))
    service, engine = version(r), version(r)
    r.done()
    expect(service == {"major": 3, "minor": 2, "build": 193, "u1": 0, "u2": 0, "rpc_major": 7, "rpc_minor": 1,
                       "text": "Feb 22 2006 18:32:33"}, "service half %r" % service)
    for key, value in engine.items():
        print("engine_%s=%s" % (key, value))


def case_statistics(conn, args):
    r = Reader(check_call(conn, 0x100, b"", 0, None, "IKEStatistics"))
    counters = []
    for size in (88, 4, 124, 44):
        block = r.block()
        expect(len(block.data) == size, "counter block of %d bytes, expected %d" % (len(block.data), size))
        counters += [block.u32() for _ in range(size // 4)]
    server = r.block()
    server_counters = [server.u32() for _ in range(4)]
    last = r.block()
    now, queued, handed_out, discarded, start = last.u64(), last.u32(), last.u32(), last.u32(), last.u64()
    r.done()
    expect(len(counters) == 65, "%d manager counters" % len(counters))
    expect(start <= now, "start time %d after the current time %d" % (start, now))
    print("manager=%s" % ",".join(map(str, counters)))
    print("server=%s" % ",".join(map(str, server_counters)))
    print("events=%d,%d,%d" % (queued, handed_out, discarded))
    print("times=%d,%d" % (start, now))


def case_mode(conn, args):
    check_call(conn, 0x104, b"", 0, u32(0), "mode at start")
    check_call(conn, 0x103, u32(1), 0, b"", "drop events")
    check_call(conn, 0x104, b"", 0, u32(1), "mode after SetMode 1")
    check_call(conn, 0x103, b"", -8, None, "SetMode without its mode")


def case_mode_off(conn, args):
    check_call(conn, 0x103, u32(0), 0, b"", "queue events again")


def case_next_event(conn, args):
    got, data = conn.call(0x105, b"")
    print("event_status=%d" % got)
    if got == 0:
        print("event_type=%d" % data[0])


def case_policy(conn, args):
    """Inserts every marshalled object of the file (one hex line each), finds each back, validates
    and rescans."""
    with open(args[0]) as f:
        objects = [bytes.fromhex(line.strip()) for line in f if line.strip()]
    for obj in objects:
        check_call(conn, 0x701, obj, 0, b"", "insert %r" % (name_of(obj),))
    for obj in objects:
        kind, name = name_of(obj)
        found = check_call(conn, 0x704, u32(kind) + name + b"\0", 0, None, "find %r" % name)
        # The store may complete an object (an endpoint's unset port, say); its kind and name stay.
        expect(name_of(found) == (kind, name), "found %r for %r" % (name_of(found), name))
    check_call(conn, 0x708, b"", 0, u32(0), "validation")
    check_call(conn, 0x102, b"", 0, b"", "rescan")


def case_policy_edits(conn, args):
    """Erase and put back one object; the calls' type checks."""
    with open(args[0]) as f:
        first = bytes.fromhex(f.readline().strip())
    kind, name = name_of(first)
    check_call(conn, 0x702, u32(kind) + name + b"\0", 0, b"", "erase")
    check_call(conn, 0x704, u32(kind) + name + b"\0", -5, None, "find the erased")
    check_call(conn, 0x702, u32(kind) + name + b"\0", -5, None, "erase twice")
    check_call(conn, 0x701, first, 0, b"", "put back")
    newest = check_call(conn, 0x706, u32(kind), 0, None, "the newest of its type")
    expect(name_of(newest) == (kind, name), "newest %r" % (name_of(newest),))
    check_call(conn, 0x705, u32(kind) + name + b"\0", -5, None, "nothing after the only one")
    stats = Reader(check_call(conn, 0x707, u32(kind), 0, None, "container statistics")).block()
    expect(len(stats.data) == 28, "container statistics of %d bytes" % len(stats.data))
    stats = Reader(check_call(conn, 0x700, b"", 0, None, "store statistics")).block()
    expect(len(stats.data) == 52, "store statistics of %d bytes" % len(stats.data))
    for bad in (0, 13):
        check_call(conn, 0x701, bytes([bad]) + first[1:], -13, None, "insert of type %d" % bad)
        check_call(conn, 0x702, u32(bad) + name + b"\0", -12, None, "erase of type %d" % bad)
        check_call(conn, 0x703, u32(bad), -12, None, "clear of type %d" % bad)
        check_call(conn, 0x704, u32(bad) + name + b"\0", -12, None, "find of type %d" % bad)
        check_call(conn, 0x705, u32(bad) + name + b"\0", -12, None, "next of type %d" % bad)
        check_call(conn, 0x706, u32(bad), -12, None, "first of type %d" % bad)
        check_call(conn, 0x707, u32(bad), -12, None, "statistics of type %d" % bad)
    check_call(conn, 0x704, u32(kind) + b"n" * 257 + b"\0", -4, None, "a name of 257 characters")
    check_call(conn, 0x704, u32(kind), -8, None, "find without its name")
    # A change set: one per session, an insert in it gone when it is dropped.
    check_call(conn, 0x70A, b"\x01", -10, None, "end without a set")
    check_call(conn, 0x702, u32(kind) + name + b"\0", 0, b"", "erase before the set")
    check_call(conn, 0x709, b"", 0, b"", "begin a set")
    check_call(conn, 0x709, b"", -10, None, "begin a second set")
    check_call(conn, 0x701, first, 0, b"", "insert in the set")
    check_call(conn, 0x704, u32(kind) + name + b"\0", 0, None, "find in the set")
    check_call(conn, 0x70A, b"\x00", 0, b"", "drop the set")
    check_call(conn, 0x704, u32(kind) + name + b"\0", -5, None, "find what the dropped set inserted")
    check_call(conn, 0x701, first, 0, b"", "put back after the set")
    # Unknown calls of every interface, and the session goes on.
    for number in (0x107, 0x109, 0x202, 0x306, 0x403, 0x50B, 0x609, 0x70B, 0x800):
        check_call(conn, number, u32(0x10000000), -12, None, "unknown call")
    check_call(conn, 0x708, b"", 0, u32(0), "validation after the edits")


def case_find(conn, args):
    """Finds one object by type and name (the restart test)."""
    kind, name = int(args[0]), args[1].encode()
    data = check_call(conn, 0x704, u32(kind) + name + b"\0", 0, None, "find %r" % name)
    expect(name_of(data) == (kind, name), "found %r" % (name_of(data),))


def case_interfaces(conn, args):
    """The interface walk and its calls; prints the first interface's record."""
    record = check_call(conn, 0x200, u32(0), 0, None, "first interface")
    r = Reader(record)
    ref, address, port, uid = r.u32(), r.take(4), r.u16(), r.u32()
    r.done()
    expect(ref == 0x10000000, "first reference %#x" % ref)
    print("interface=%d.%d.%d.%d" % tuple(address))
    print("interface_uid=%d" % uid)
    again = check_call(conn, 0x200, u32(0), 0, None, "same interface again")
    expect(struct.unpack(">I", again[:4])[0] == 0x10000001 and again[4:] == record[4:], "second walk %s" % again.hex())
    check_call(conn, 0x200, u32(ref), -5, None, "after the last")
    check_call(conn, 0x302, u32(ref), 0, b"\0", "not removed")
    info = Reader(check_call(conn, 0x305, u32(ref), 0, None, "interface info"))
    expect(len(info.block().data) == 16 and len(info.block().data) == 16, "interface info blocks")
    info.done()
    manager = Reader(check_call(conn, 0x201, b"", 0, None, "manager info"))
    expect(len(manager.block().data) == 16 and len(manager.block().data) == 16, "manager info blocks")
    check_call(conn, 0x300, u32(ref) + u32(0), -5, None, "no peer yet")
    check_call(conn, 0x300, b"", -8, None, "peer walk without a reference")
    check_call(conn, 0x305, u32(0x20000000), -5, None, "a reference never handed out")


def case_negotiate(conn, args):
    """Starts phase 1 towards the address given, then walks to the session and reads it."""
    peer_address = bytes(int(part) for part in args[0].split("."))
    ref = struct.unpack(">I", check_call(conn, 0x200, u32(0), 0, None, "interface")[:4])[0]
    check_call(conn, 0x301, u32(ref) + peer_address + struct.pack(">HI", 500, 2), 0, b"", "negotiate")
    peer = Reader(check_call(conn, 0x300, u32(ref) + u32(0), 0, None, "the peer"))
    peer_ref, address, port, _ = peer.u32(), peer.take(4), peer.u16(), peer.u32()
    expect((address, port) == (peer_address, 500), "peer %r:%d" % (address, port))
    info = Reader(check_call(conn, 0x402, u32(peer_ref), 0, None, "peer info"))
    expect(len(info.block().data) == 16 and len(info.block().data) == 36, "peer info blocks")
    session = Reader(check_call(conn, 0x400, u32(peer_ref) + u32(0), 0, None, "the phase-1 session"))
    session_ref, initiator, _ = session.u32(), session.u8(), session.u32()
    expect(session_ref >> 28 == 3 and initiator == 1, "session record %#x %d" % (session_ref, initiator))
    check_call(conn, 0x501, u32(session_ref), 0, u32(2), "main mode")
    progress = check_call(conn, 0x502, u32(session_ref), 0, None, "progress")
    expect(struct.unpack(">I", progress[4:])[0] == 1, "progress %s" % progress.hex())
    check_call(conn, 0x509, u32(session_ref), -23, None, "no responder identity yet")
    check_call(conn, 0x500, u32(session_ref) + u32(0), -5, None, "no phase-2 session")
    Reader(check_call(conn, 0x505, u32(session_ref), 0, None, "phase-1 info"))
    check_call(conn, 0x507, u32(session_ref), 0, None, "session info")
    check_call(conn, 0x600, u32(session_ref), -5, None, "a phase-1 reference as phase 2")
    check_call(conn, 0x401, u32(peer_ref) + b"\1", 0, b"", "expire the peer's sessions")
    check_call(conn, 0, u32(session_ref), 0, b"", "release")


def case_negotiate_only(conn, args):
    """Starts phase 1 towards the address given and leaves it running."""
    peer_address = bytes(int(part) for part in args[0].split("."))
    ref = struct.unpack(">I", check_call(conn, 0x200, u32(0), 0, None, "interface")[:4])[0]
    check_call(conn, 0x301, u32(ref) + peer_address + struct.pack(">HI", 500, 2), 0, b"", "negotiate")
    check_call(conn, 0x300, u32(ref) + u32(0), 0, None, "the peer")


CASES = {
    "negotiate_only": case_negotiate_only,
    "system_info": case_system_info,
    "statistics": case_statistics,
    "mode": case_mode,
    "mode_off": case_mode_off,
    "next_event": case_next_event,
    "policy": case_policy,
    "policy_edits": case_policy_edits,
    "find": case_find,
    "interfaces": case_interfaces,
    "negotiate": case_negotiate,
}


def main():
    port, user, password, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    try:
        conn = connect(port, user, password)
        CASES[name](conn, sys.argv[5:])
        conn.close()
    except (Failed, OSError, ValueError) as error:
        print("%s: %s" % (name, error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
