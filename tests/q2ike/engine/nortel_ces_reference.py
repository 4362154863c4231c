#!/usr/bin/python3
"""The Nortel CES NAT-traversal vendor ID written afresh with hashlib, as the independent
reference of the engine's test: "NaT-SI" followed by SHA-1 over our IPv4 address, our IKE port,
the peer's IPv4 address and the peer's port (ports big-endian).

Arguments: our address, our port, peer address, peer port. Prints the vendor ID in hex."""
import hashlib
import ipaddress
import struct
import sys

our, our_port, peer, peer_port = sys.argv[1:5]
data = (ipaddress.IPv4Address(our).packed + struct.pack(">H", int(our_port)) +
        ipaddress.IPv4Address(peer).packed + struct.pack(">H", int(peer_port)))
print((b"NaT-SI" + hashlib.sha1(data).digest()).hex())
