#!/usr/bin/python3
"""KEYMAT of one quick-mode SA (RFC 2409 sections 5 and 5.5) from the pre-shared key and the
exchanged values alone, with hashlib and hmac: the independent check of a committed SA's keys.

Arguments are name=value pairs, byte values in hex: hash (md5 or sha1), psk, ni, nr, gxy, ckyi,
ckyr (phase 1), protocol, spi, ni2, nr2, gqmxy (quick mode; gqmxy empty without PFS), length.
Prints "keymat <hex>"."""
import hashlib
import hmac
import sys

args = dict(a.split("=", 1) for a in sys.argv[1:])
hx = lambda name: bytes.fromhex(args.get(name, ""))
prf = lambda key, data: hmac.new(key, data, args["hash"]).digest()

skeyid = prf(hx("psk"), hx("ni") + hx("nr"))
skeyid_d = prf(skeyid, hx("gxy") + hx("ckyi") + hx("ckyr") + b"\x00")
seed = hx("gqmxy") + hx("protocol") + hx("spi") + hx("ni2") + hx("nr2")
blocks = [prf(skeyid_d, seed)]
while len(b"".join(blocks)) < int(args["length"]):
    blocks.append(prf(skeyid_d, blocks[-1] + seed))
print("keymat " + b"".join(blocks)[: int(args["length"])].hex())
