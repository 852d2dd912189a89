#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes the seed corpora under fuzz/corpus/ from hand-written samples and the
recorded Yggdrasil link in tests/testdata/ygg-0.5. Run from the repository root;
the output is committed, so this only needs running again when a target's input
layout changes."""
import hashlib
import json
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")
LINK = json.load(open(os.path.join(ROOT, "tests", "testdata", "ygg-0.5", "tcp-link.json")))


def put(target, data, name=None):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    name = name or hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


class Program:
    """Input for targets that read it with FuzzedDataProvider: integers are taken
    from the back of the input (most significant byte last), byte strings from the front."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in consumption order

    def integral(self, value, lo, hi):
        span = hi - lo
        v = value - lo
        chunk = []
        shift = 0
        while shift < 64 and (span >> shift) > 0:
            chunk.append(0)
            shift += 8
        # result = (result << 8) | next byte taken from the back
        for i in range(len(chunk)):
            chunk[i] = (v >> (8 * (len(chunk) - 1 - i))) & 0xFF
        self.back += bytes(chunk)

    def boolean(self, b):
        self.integral(1 if b else 0, 0, 255)

    def raw(self, data):
        self.front += data

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


PROFILE = {
    "version": 1, "id": "0123456789abcdef0123456789abcdef", "name": "Дом <&> \"сервер\"",
    "server_ygg": "200:1234::1", "port": 51840, "address": "10.89.0.2/32", "server_address": "10.89.0.1",
    "private_key": "YEocP8ItcvUamsNeMQrMzuDRuQaK3uVlG0uaSmFDoVo=",
    "server_public_key": "LDw+uMkO2cz/JDmq1HlySz4QQJHnGVoDWG1eXOfKtGk=",
    "preshared_key": "Qa2G4FqMx3SmxP7uOZoJ9H8bmhb7C8qG8r3CSpTMv0s=", "dns": "1.1.1.1", "mtu": 1200,
    "peers": ["tls://peer.example.org:443?key=abc", "tcp://[200::5]:9001"],
}
SEED = "11" * 32


def compact(v):
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def stream(direction):
    return bytes.fromhex(LINK["streams"][direction]["hex"])


def frames(direction):
    s = stream(direction)
    for f in LINK["streams"][direction]["frames"]:
        if f["type"] is None:
            continue
        yield f, s[f["offset"]:f["offset"] + f["frame_len"]]


def main():
    store = {"profiles": [PROFILE], "selected": 0, "seed": SEED}
    requests = [
        {"id": 1, "op": "list"},
        {"id": 2, "op": "import", "link": "ygg://v1/AAAA#BBBB"},
        {"id": 3, "op": "vpn", "index": 0, "approved": "yes"},
        {"id": 4, "op": "fingerprint", "server": {"host": "203.0.113.5", "port": 22, "user": "root",
                                                    "password": "pw", "peers": ["tcp://[200::5]:9001"]}},
        {"id": 5, "op": "install", "server": {"host": "h", "port": 22, "user": "u", "private_key": "k",
                                                "key_password": "", "sudo_password": "s", "host_key": "hk",
                                                "name": "n", "peers": None}},
    ]
    vpn_input = {"profile": PROFILE, "seed": SEED}

    for text in [compact(store), compact(PROFILE), compact(vpn_input), '[1,-2.5e+3,true,false,null,"\\u00e9\\ud83d\\ude00"]',
                 '{"a":{"b":[{"c":[]}]},"A":1}', '"\\u2028<>&"']:
        put("json_parse", text)
    for r in requests:
        put("control_request", compact(r))
    put("control_request", compact(vpn_input))

    put("share_link", b"\x00ygg://v1/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA#AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
    put("share_link", b"\x01" + compact(PROFILE).encode())
    put("store_load", b"\x02" + compact(store).encode())
    put("store_load", b"\x02" + compact({"profiles": None, "selected": 0, "seed": SEED}).encode())
    put("store_load", b"\x00" + bytes(40))
    put("store_load", b"\x01" + bytes(range(32)))

    # The two meta messages of the recorded link (no password).
    for d in ("B_to_A", "A_to_B"):
        put("ygg_meta", b"\x00" + stream(d)[:123], "meta-" + d)
    for uri in ["tcp://[200:5f6a:9b9b:17a8:96a9:8bd9:2e85:73d4]:12345", "tcp://10.99.0.1:12345",
                "tls://peer.example.org:443?key=d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737"
                "&priority=3&password=secret&sni=x.example&maxbackoff=1m30s",
                "tcp://[fe80::1%25eth0]:9001", "unix:///run/x.sock", "tcp://user@host:1/path?q#frag"]:
        put("ygg_link_uri", uri)

    # The whole recorded streams (the target skips the meta message), and each frame alone.
    for d in ("B_to_A", "A_to_B"):
        put("ygg_frames", stream(d), "stream-" + d)
        for f, raw in frames(d):
            put("ygg_frames", raw, "%s-%05d-%s" % (d, f["offset"], f["type_name"]))

    # A node fed by a peer: B's recorded stream (the node is A), and B's frames one by one.
    put("ygg_link_peer", stream("B_to_A"), "stream-B_to_A")
    for f, raw in frames("B_to_A"):
        put("ygg_link_peer", raw, "B_to_A-%05d-%s" % (f["offset"], f["type_name"]))

    # Session layer: the recorded session messages B sent to A, injected as raw messages
    # from B (op 3), then a plain exchange in both directions.
    for f, raw in frames("B_to_A"):
        if f["type"] != 9:
            continue
        body = raw[f["header_len"] + 1:]
        dec = f["decoded"]
        payload = body[dec["payload_offset_in_body"]:dec["payload_offset_in_body"] + dec["payload_len"]]
        p = Program()
        p.integral(3, 0, 4)
        p.integral(len(payload), 0, 400)
        p.raw(payload)
        put("ygg_sessions", p.bytes(), "recorded-B-%05d-%s" % (f["offset"], dec["session"]["session_type_name"]))
    p = Program()
    p.integral(0, 0, 4); p.boolean(True); p.integral(4, 0, 1500); p.raw(b"ping")  # B writes to A: Init
    p.integral(1, 0, 4); p.boolean(True); p.boolean(False); p.boolean(False)  # Init arrives at A
    p.integral(1, 0, 4); p.boolean(False); p.boolean(False); p.boolean(False)  # Ack arrives at B
    p.integral(1, 0, 4); p.boolean(True); p.boolean(False); p.boolean(False)   # Traffic arrives at A
    p.integral(0, 0, 4); p.boolean(False); p.integral(4, 0, 1500); p.raw(b"pong")  # A answers
    p.integral(1, 0, 4); p.boolean(False); p.boolean(False); p.boolean(False)
    put("ygg_sessions", p.bytes(), "exchange")

    # WireGuard: a handshake, then transport packets of both address families.
    p = Program()
    p.integral(1, 0, 5); p.integral(7, 0, 2**32 - 1); p.boolean(False)  # initiation, index 7
    for family in (0, 1):
        p.integral(4, 0, 5)
        p.integral(60, 0, 1400)
        p.raw(bytes(60))
        p.integral(family, 0, 2)
        p.boolean(True)  # next counter
    p.integral(5, 0, 5); p.integral(3, 0, 4)  # 130 s later
    put("wg_device", p.bytes(), "handshake-and-transport")
    for msg in [struct.pack("<I", 1) + bytes(144), struct.pack("<I", 2) + bytes(88),
                struct.pack("<I", 3) + bytes(60), struct.pack("<I", 4) + bytes(28)]:
        p = Program()
        p.integral(0, 0, 5)
        p.integral(len(msg), 0, 2000)
        p.raw(msg)
        put("wg_device", p.bytes())

    # The IP stack: an echo request, a UDP datagram to the open port, a TCP SYN, two fragments.
    def ip_packet(next_header, payload):
        return bytes([0x60, 0, 0, 0]) + struct.pack(">H", len(payload)) + bytes([next_header, 64]) + bytes(32) + payload
    kinds = [(58, 2, bytes([128, 0, 0, 0, 0, 1, 0, 1]) + b"ping" * 8),
             (17, 1, struct.pack(">HHHH", 40000, 7777, 8 + 13, 0) + b"hello quorval"),
             (6, 0, struct.pack(">HHIIBBHHH", 40000, 22, 1, 0, 0x50, 0x02, 65535, 0, 0)),
             (44, 3, bytes([17, 0, 0, 1, 0, 0, 0, 9]) + bytes(16)),
             (44, 3, bytes([17, 0, 0, 16, 0, 0, 0, 9]) + bytes(8))]
    p = Program()
    for next_header, pick, payload in kinds:
        pkt = ip_packet(next_header, payload)
        p.boolean(True)
        p.integral(len(pkt), 0, 1500)
        p.raw(pkt)
        p.integral(pick, 0, 5)
    put("overlay_ip_input", p.bytes(), "echo-udp-syn-fragments")
    for next_header, pick, payload in kinds[:3]:
        p = Program()
        pkt = ip_packet(next_header, payload)
        p.boolean(True)
        p.integral(len(pkt), 0, 1500)
        p.raw(pkt)
        p.integral(pick, 0, 5)
        put("overlay_ip_input", p.bytes())

    uapi_key = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a"
    peer_key = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33"
    put("wg_uapi", "private_key=%s\nlisten_port=51820\nfwmark=0\nreplace_peers=true\n"
                   "public_key=%s\npreshared_key=%s\nendpoint=[::1]:51821\npersistent_keepalive_interval=25\n"
                   "replace_allowed_ips=true\nallowed_ip=10.89.0.1/32\nallowed_ip=fd00::/64\nprotocol_version=1\n"
                   % (uapi_key, peer_key, "00" * 32))
    put("wg_uapi", "public_key=%s\nupdate_only=true\nremove=true\n" % peer_key)
    put("wg_uapi", "public_key=%s\nendpoint=192.0.2.1:51820\nallowed_ip=0.0.0.0/0\n" % peer_key)

    # tun_offload: a batch of one flow's full segments to join, then a super-packet to cut.
    def segment(p, payload, corrupt=False):
        p.integral(3, 0, 10)   # three option words
        p.boolean(True)        # DF
        p.boolean(True)        # ACK alone
        p.raw(bytes((i * 7) & 0xff for i in range(12 + payload)))
        p.boolean(corrupt)
    p = Program()
    p.integral(1200, 576, 1500)
    p.integral(1, 0, 4)
    p.integral(8, 1, 70)
    for i in range(8):
        p.boolean(True)
        p.integral(i % 2, 0, 2)
        p.integral(1148, 0, 1460)
        p.boolean(True)
        segment(p, 1148)
    p.integral(1, 0, 6)
    p.integral(1, 0, 255)      # NEEDS_CSUM
    p.boolean(True)            # TCP/IPv4 GSO
    p.integral(52, 0, 65535)
    p.integral(1148, 0, 2000)
    p.integral(20, 0, 80)
    p.integral(16, 0, 40)
    p.boolean(True)
    p.integral(20000, 0, 65000)
    segment(p, 20000)
    p.integral(64, 1, 64)
    p.boolean(True)
    put("tun_offload", p.bytes(), "join-then-cut")


if __name__ == "__main__":
    main()
