#!/usr/bin/env python3
"""Reads a secure store file on its own: checks the header (magic, SHA-1 key check, HMAC-SHA1
body check, version 0.1), decrypts every encrypted record with the openssl command line and
checks its lookup key and padding. Prints one line per record in file order:
    <E|P> <word> <ssid hex> <data hex> <iv hex or ->
Exits 1 with a message on the first thing that is wrong."""
import hashlib
import hmac
import subprocess
import sys


def fail(message):
    print(message)
    sys.exit(1)


def image(raw, where):
    if len(raw) < 20:
        fail(f"{where}: image of {len(raw)} bytes")
    ssid, n = raw[:16], int.from_bytes(raw[16:20], "big")
    pad = (16 - ((n + 20) % 16)) % 16
    if 20 + n + pad != len(raw):
        fail(f"{where}: image of {len(raw)} bytes for {n} data bytes")
    if raw[20 + n:] != bytes(range(pad)):
        fail(f"{where}: padding {raw[20 + n:].hex()}")
    return ssid, raw[20:20 + n]


def main():
    data = open(sys.argv[1], "rb").read()
    key = bytes.fromhex(sys.argv[2])
    if len(data) < 64:
        fail("short file")
    if data[:20] != b"PellamorSecureStore\0":
        fail("magic")
    if data[20:40] != hashlib.sha1(key).digest():
        fail("key check")
    body = data[64:]
    if data[40:60] != hmac.new(key, body, hashlib.sha1).digest():
        fail("body check")
    if data[60:64] != b"\0\0\0\1":
        fail("version " + data[60:64].hex())
    pos = 0
    while pos < len(body):
        word = int.from_bytes(body[pos:pos + 4], "big")
        length = word & ~0xF
        record = body[pos + 4:pos + 4 + length]
        if len(record) != length:
            fail(f"record at {pos}: {length} bytes claimed")
        if word & 1:
            lookup, iv, cipher = record[:16], record[16:32], record[32:]
            plain = subprocess.run(
                ["openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", key.hex(), "-iv", iv.hex()],
                input=cipher, capture_output=True, check=True).stdout
            ssid, value = image(plain, f"record at {pos}")
            if lookup != hmac.new(key, ssid, hashlib.sha1).digest()[:16]:
                fail(f"record at {pos}: lookup key")
            print("E", word, ssid.hex(), value.hex(), iv.hex())
        else:
            ssid, value = image(record, f"record at {pos}")
            print("P", word, ssid.hex(), value.hex(), "-")
        pos += 4 + length


main()
