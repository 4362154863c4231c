#!/usr/bin/env python3
"""An independent reader of the filter drivers' record log files, written from the file format:
a 52-byte header, records of a 20-byte header and a body, and a 24-byte trailer. It walks the
records forwards by their lengths and backwards from the trailer by the previous-body lengths,
fails when the two walks disagree, and prints one line for the file and one per record."""
import struct
import sys


def fail(why):
    print("bad: " + why)
    sys.exit(1)


def body_text(kind, body):
    if kind in (3, 4):
        return "body=" + body.hex()
    (presence,) = struct.unpack_from("<H", body, 0)
    at = 2
    fields = ["presence=%#06x" % presence]
    layout = [("srcmac", 6), ("src", 4), ("sport", 2), ("dstmac", 6), ("dst", 4), ("dport", 2), ("text", 16)]
    for bit, (name, size) in enumerate(layout):
        if not presence & (1 << bit):
            continue
        raw = body[at:at + size]
        at += size
        if size == 6:
            fields.append("%s=%s" % (name, ":".join("%02x" % b for b in raw)))
        elif size == 4:
            fields.append("%s=%s" % (name, ".".join(str(b) for b in raw)))
        elif size == 2:
            fields.append("%s=%d" % (name, struct.unpack("<H", raw)[0]))
        else:
            fields.append("%s=%s" % (name, raw.decode("latin-1").replace("\0", "~")))
    if at != len(body):
        fail("body of %d bytes holds %d bytes of fields" % (len(body), at))
    return " ".join(fields)


def main(path):
    data = open(path, "rb").read()
    if len(data) < 76:
        fail("%d bytes, less than header and trailer" % len(data))
    version, state = data[0], data[1]
    if any(data[2:32]) or any(data[48:52]):
        fail("header reserved bytes not zero")
    count, last = struct.unpack_from("<IH", data, len(data) - 24)
    if any(data[len(data) - 18:]):
        fail("trailer reserved bytes not zero")
    records = []
    at = 52
    previous = 0
    while at < len(data) - 24:
        if at + 20 > len(data) - 24:
            fail("record header at %d runs into the trailer" % at)
        stamp, code_b, code_a, one, zero, length, prev, one2, kind, pad = struct.unpack_from("<IIHBBHHBBH", data, at)
        if (one, zero, one2, pad) != (1, 0, 1, 0):
            fail("record at %d: constant bytes %d %d %d %d" % (at, one, zero, one2, pad))
        if prev != previous:
            fail("record at %d: previous body length %d, the record before had %d" % (at, prev, previous))
        body = data[at + 20:at + length]
        records.append((at, stamp, code_b, code_a, length, prev, kind, body))
        previous = length - 20
        at += length
    if at != len(data) - 24:
        fail("records end at %d, the trailer begins at %d" % (at, len(data) - 24))
    if len(records) != count:
        fail("trailer counts %d records, the file holds %d" % (count, len(records)))
    if records and last != records[-1][4] - 20:
        fail("trailer's last body length %d, the last record's %d" % (last, records[-1][4] - 20))
    # Backwards from the trailer.
    end = len(data) - 24
    body_length = last
    for record in reversed(records):
        start = end - 20 - body_length
        if start != record[0]:
            fail("the walk from the end finds a record at %d, not %d" % (start, record[0]))
        body_length = record[5]
        end = start
    print("file size=%d version=%d state=%d device=%s count=%d last=%d"
          % (len(data), version, state, data[32:48].decode("latin-1"), count, last))
    for at, stamp, code_b, code_a, length, prev, kind, body in records:
        print("record kind=%d length=%d previous=%d stamp=%d b=%d a=%#x %s"
              % (kind, length, prev, stamp, code_b, code_a, body_text(kind, body)))


if __name__ == "__main__":
    main(sys.argv[1])
