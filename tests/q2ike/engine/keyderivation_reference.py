#!/usr/bin/python3
"""IKEv1 key derivation (RFC 2409 sections 5, 5.3, 5.5, Appendix B) written afresh with hashlib
and hmac, as the independent reference of the engine's key derivation tests.

Arguments are name=value pairs, byte values in hex. Prints one "name hex" line per result."""
import hashlib
import hmac
import sys

args = dict(a.split("=", 1) for a in sys.argv[1:])
hx = lambda name: bytes.fromhex(args.get(name, ""))
hashname = args["hash"]  # md5 or sha1
H = lambda data: hashlib.new(hashname, data).digest()
prf = lambda key, data: hmac.new(key, data, hashname).digest()
out = []


def emit(name, value):
    out.append("%s %s" % (name, value.hex()))


def expand(key, length):
    if len(key) >= length:
        return key[:length]
    blocks = [prf(key, b"\x00")]
    while len(b"".join(blocks)) < length:
        blocks.append(prf(key, blocks[-1]))
    return b"".join(blocks)[:length]


ni, nr, ckyi, ckyr = hx("ni"), hx("nr"), hx("ckyi"), hx("ckyr")
gxi, gxr, gxy = hx("gxi"), hx("gxr"), hx("gxy")
probe = b"probe"
kind = args.get("kind", "phase1")

if kind == "phase1":
    family = args["family"]
    if family == "psk":
        key = hx("psk")
        if args.get("contivity") == "1":
            h = hashlib.sha1(key).digest()
            key = hmac.new(h, args["keyid"].lower().encode(), "sha1").digest()
            if args.get("xauth") == "1":
                key += b"\x00" * 4
        emit("pskinput", key)
        skeyid = prf(key, ni + nr)
    elif family == "sig":
        skeyid = prf(ni + nr, gxy)
    elif family == "pke":
        skeyid = prf(H(ni + nr), ckyi + ckyr)
    skeyid_d = prf(skeyid, gxy + ckyi + ckyr + b"\x00")
    skeyid_a = prf(skeyid, skeyid_d + gxy + ckyi + ckyr + b"\x01")
    skeyid_e = prf(skeyid, skeyid_a + gxy + ckyi + ckyr + b"\x02")
    emit("skeyid", prf(skeyid, probe))
    emit("skeyid_d", prf(skeyid_d, probe))
    emit("skeyid_a", prf(skeyid_a, probe))
    emit("ka", expand(skeyid_e, int(args["keylength"])))
    emit("iv", H(gxi + gxr)[:16])
elif kind == "authhash":
    # Pre-shared key: SKEYID = prf(key, Ni_b | Nr_b); HASH_I and HASH_R of section 5.
    skeyid = prf(hx("psk"), ni + nr)
    sai = hx("sai")
    emit("hash_i", prf(skeyid, gxi + gxr + ckyi + ckyr + sai + hx("idii")))
    emit("hash_r", prf(skeyid, gxr + gxi + ckyr + ckyi + sai + hx("idir")))
elif kind == "revised":
    ne = prf(hx("nonce"), hx("cookie"))
    emit("ke", expand(ne, int(args["keylength"])))
elif kind == "certhash":
    # HASH(1) of RFC 2409 section 5.4: the hash of the responder's certificate (a DER file).
    with open(args["file"], "rb") as f:
        emit("certhash", H(f.read()))
elif kind == "revisedpayload":
    # Revised RSA encryption (section 5.5): Ke from the nonce and cookie, then the payload body
    # decrypted in CBC with openssl's command line from the IV, and its padding (the last byte
    # counts the padding bytes before it, all zero).
    import subprocess
    ke = expand(prf(hx("nonce"), hx("cookie")), int(args["keylength"]))
    cipher = {"7": "aes-%d-cbc" % (8 * len(ke)), "5": "des-ede3-cbc", "1": "des-cbc"}[args["encryption"]]
    plain = subprocess.run(["openssl", "enc", "-d", "-" + cipher, "-K", ke.hex(), "-iv", args["iv"], "-nopad"],
                           input=hx("body"), capture_output=True, check=True).stdout
    pad = plain[-1]
    emit("padding", bytes([pad]))
    emit("padok", b"\x01" if plain[-1 - pad:-1] == b"\x00" * pad else b"\x00")
    emit("plain", plain[: len(plain) - pad - 1])
elif kind == "keymat":
    skeyid_d = hx("skeyid_d")
    seed = hx("gqmxy") + hx("protocol") + hx("spi") + ni + nr
    blocks = [prf(skeyid_d, seed)]
    while len(b"".join(blocks)) < int(args["length"]):
        blocks.append(prf(skeyid_d, blocks[-1] + seed))
    emit("keymat", b"".join(blocks)[: int(args["length"])])

print("\n".join(out))
