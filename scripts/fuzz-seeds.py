#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into each target's fuzz/corpus/<target>/.

A handful of small, valid inputs per target, so that the fuzzer starts past the framing,
the token check and the checksums. Run from anywhere; files are rewritten in place.
Inputs kept because they once made a target fail (named "repro-*") are left alone.
"""
import hashlib
import hmac
import os
import struct
import subprocess
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(component, target, name, data):
    d = os.path.join(ROOT, component, "fuzz", "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- protobuf, by hand: field numbers as in wire.proto ---

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def f_int(field, n):
    return varint(field << 3) + varint(n & 0xFFFFFFFFFFFFFFFF)


def f_bytes(field, b):
    if isinstance(b, str):
        b = b.encode()
    return varint(field << 3 | 2) + varint(len(b)) + b


def blake3_of(data):
    # The target checks the hash; b3sum is in the setup list.
    r = subprocess.run(["b3sum", "--no-names", "--raw"], input=data, capture_output=True,
                       check=True)
    return r.stdout


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-1"], input=data, capture_output=True,
                          check=True).stdout


def frame(kind, payload):
    return struct.pack(">IB", 1 + len(payload), kind) + payload


hello = (f_int(1, 1) + f_bytes(2, "edge-device") + f_bytes(3, "group-1") + f_bytes(4, "edge") +
         f_bytes(6, b"\x01" * 16) + f_bytes(8, "hot") + f_bytes(10, "00" * 32))
root_state = f_bytes(1, "r1") + f_bytes(2, "/home/u/code") + f_int(3, 42) + f_int(6, 7)
text = b"hello, world\n" * 60
put = (f_bytes(1, "r1") + f_int(2, 3) + f_bytes(4, "src/a.txt") + f_int(8, len(text)) +
       f_int(9, 1_700_000_000_000_000_000) + f_bytes(10, blake3_of(text)) +
       f_bytes(12, zstd(text)) + f_int(13, 1) + f_bytes(15, "local"))
small = b"tiny"
put_plain = (f_bytes(1, "r1") + f_int(2, 4) + f_bytes(4, "b") + f_int(8, len(small)) +
             f_bytes(10, blake3_of(small)) + f_bytes(12, small))
rename = f_bytes(1, "r1") + f_int(2, 5) + f_int(3, 2) + f_bytes(4, "new") + f_bytes(5, "old")
git_state = (f_bytes(1, "r1") + f_bytes(2, "repo") + f_bytes(4, "refs/heads/main") +
             f_bytes(5, b"\xaa" * 20) +
             f_bytes(6, f_bytes(1, "refs/heads/main") + f_bytes(2, b"\xaa" * 20)) +
             f_bytes(6, f_bytes(1, "refs/tags/v1") + f_bytes(2, b"\xbb" * 20)))
git_change = (f_bytes(1, "r1") + f_int(2, 6) + f_int(3, 3) + f_bytes(4, "repo") +
              f_bytes(12, git_state))
ack = f_bytes(1, "r1") + f_int(2, 6) + f_bytes(3, "src/a.txt")
chunk = b"0123456789" * 100
content_data = f_int(1, 9) + f_bytes(3, zstd(chunk)) + f_int(4, 1) + f_int(5, 1)
content_request = f_int(1, 9) + f_bytes(2, "r1") + f_bytes(3, "src/a.txt") + f_bytes(4, b"\x01" * 32)
exec_request = f_int(1, 2) + f_bytes(2, "ls") + f_bytes(2, "-l") + f_bytes(3, "/tmp")
peer_info = f_bytes(1, "linux") + f_bytes(2, "box") + f_bytes(4, "ls") + f_int(5, 8080)
git_stream = f_int(1, 3) + f_bytes(2, "r1") + f_bytes(3, "repo") + f_bytes(4, b"0009done\n")

messages = {
    "hello": (1, hello), "rootstate": (2, root_state), "put-zstd": (3, put),
    "put-plain": (3, put_plain), "rename": (3, rename), "git-change": (3, git_change),
    "ack": (4, ack), "probe": (5, f_int(1, 1) + f_bytes(2, "r1")),
    "content-request": (7, content_request), "content-data": (8, content_data),
    "ping": (9, f_int(1, 12345)), "gitstate": (14, git_state), "gitstream": (15, git_stream),
    "ready": (16, b""), "exec-request": (17, exec_request), "peerinfo": (19, peer_info),
    "forward-data": (21, f_int(1, 4) + f_bytes(2, b"GET / HTTP/1.1\r\n\r\n")),
}
for name, (kind, payload) in messages.items():
    write("sync/internal/engine", "message_fuzz", name, bytes([kind]) + payload)

write("sync/internal/transport", "frame_fuzz", "handshake",
      frame(1, hello) + frame(2, root_state) + frame(16, b"") + frame(19, peer_info))
write("sync/internal/transport", "frame_fuzz", "changes",
      frame(3, put) + frame(3, put_plain) + frame(3, rename) + frame(4, ack) + frame(9, b""))
write("sync/internal/transport", "frame_fuzz", "bulk",
      frame(7, content_request) + frame(8, content_data) + frame(15, git_stream))
write("sync/internal/transport", "frame_fuzz", "large",
      frame(8, f_int(1, 1) + f_bytes(3, b"x" * 70000)) + frame(22, b"unknown kind"))
write("sync/internal/transport", "frame_fuzz", "truncated", frame(3, put)[:40])

for mode in range(4):
    write("sync/internal/transport", "hello_fuzz", f"mode-{mode}", bytes([mode]) + hello)
write("sync/internal/transport", "hello_fuzz", "other-group",
      b"\x01" + hello.replace(b"group-1", b"group-2"))

# --- control socket lines ---
lines = [
    b'{"op":"status"}\n',
    b'{"op":"conflicts","root":"/home/u/code","paths":["a","b/c"],"timeout_ms":500}\n',
    b'{"op":"resolve","id":3,"choice":"mine"}\n{"op":"flush","path":"x"}\n',
    b'{"op":"zuri-run","argv":["ls","-l"],"cwd":"/tmp","stdin":"aGVsbG8=","eof":true}\n'
    b'{"op":"stdin","stdin":"","eof":true}\n',
    b'{"op":"forward","peer":"laptop","port":8080,"local_port":18080,"kind":null}\n',
    b'{"ok":true,"result":"ok","lag":2,"data":{"roots":[{"path":"/a","n":1.5e3}]}}\n'
    b'{"event":"data","stream":2,"data":"aGk="}\n',
    b'not json\n{"op":1}\n["op"]\n',
]
for i, line in enumerate(lines):
    write("sync/internal/ctl", "line_fuzz", f"line-{i}", line)

# --- git-bridge headers ---
for i, h in enumerate([b"r1\trepo\tlaptop\n0032want abc\n", b"r1\t\tlaptop\r\n",
                       b"  r1\tsub/repo\tedge  \nrest", b"r1\trepo\n", b"a\tb\tc\td\n"]):
    write("sync/internal/engine", "bridgeheader_fuzz", f"header-{i}", h)

# --- STUN / TURN ---
MAGIC = 0x2112A442


def stun(msg_type, attrs, key=None, fingerprint=False, txid=b"\x07" * 12):
    body = b""
    for t, v in attrs:
        body += struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4)

    def header(length):
        return struct.pack(">HHI", msg_type, length, MAGIC) + txid

    if key is not None:
        mac = hmac.new(key, header(len(body) + 24) + body, hashlib.sha1).digest()
        body += struct.pack(">HH", 0x0008, 20) + mac
    if fingerprint:
        crc = zlib.crc32(header(len(body) + 8) + body) ^ 0x5354554E
        body += struct.pack(">HHI", 0x8028, 4, crc)
    return header(len(body)) + body


key = hashlib.md5(b"user:realm:password").digest()
xor_peer = struct.pack(">BBH", 0, 1, 3478 ^ (MAGIC >> 16)) + struct.pack(">I", 0x7F000001 ^ MAGIC)
write("tunneld/turn", "stun_fuzz", "binding", stun(0x0001, [], fingerprint=True))
write("tunneld/turn", "stun_fuzz", "allocate",
      stun(0x0003, [(0x0019, b"\x11\0\0\0"), (0x0006, b"user"), (0x0014, b"realm"),
                    (0x0015, b"nonce-1"), (0x000D, struct.pack(">I", 600))],
           key=key, fingerprint=True))
write("tunneld/turn", "stun_fuzz", "send",
      stun(0x0016, [(0x0012, xor_peer), (0x0013, b"payload")]))
write("tunneld/turn", "stun_fuzz", "error",
      stun(0x0113, [(0x0009, b"\0\0\x04\x01Unauthorized"), (0x0014, b"realm"),
                    (0x0015, b"n")]))
write("tunneld/turn", "stun_fuzz", "channel-bind",
      stun(0x0009, [(0x000C, b"\x40\x00\0\0"), (0x0012, xor_peer)], key=key))
write("tunneld/turn", "stun_fuzz", "channel-data", b"\x40\x00\x00\x05hello\0\0\0")

# --- the tunnel daemon's loopback API ---
auth = b"Authorization: Bearer 0123456789abcdef\r\n"
requests = [
    b"GET /health HTTP/1.1\r\nHost: x\r\n" + auth + b"\r\n",
    b"GET /status HTTP/1.1\r\n" + auth + b"\r\nGET /forwards HTTP/1.1\r\n" + auth + b"\r\n",
    b"POST /forwards HTTP/1.1\r\n" + auth + b"Content-Length: 30\r\n\r\n"
    b'{"port":8080,"ttl_seconds":60}',
    b"GET /probe?host=peer.example.ts.net&port=18080 HTTP/1.1\r\n" + auth + b"\r\n",
    b"GET /resolve?name=Laptop. HTTP/1.1\r\n" + auth + b"\r\n",
    b"DELETE /forwards/8080 HTTP/1.1\r\n" + auth + b"\r\nHEAD /health HTTP/1.1\r\n" + auth +
    b"\r\n",
    b"PUT /status HTTP/1.1\r\n" + auth + b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    b"GET /health HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n",
]
for i, r in enumerate(requests):
    write("tunneld", "localapi_fuzz", f"http-{i}", b"\0" + r)
dns = (struct.pack(">HHHHHH", 1, 0x8180, 1, 2, 0, 0) + b"\x06laptop\x00" + struct.pack(">HH", 1, 1) +
       b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([100, 64, 0, 1]) +
       b"\xc0\x0c" + struct.pack(">HHIH", 28, 1, 60, 16) + b"\xfd\x7a" + b"\0" * 13 + b"\x01")
write("tunneld", "localapi_fuzz", "dns", b"\x01" + dns)
write("tunneld", "localapi_fuzz", "forward-body",
      b'\x02{"port":443,"peer":"laptop","one_shot":true,"local_port":8443,"redirect_https":null}')
write("tunneld", "localapi_fuzz", "names", b"\x03 [fd7a::1] ")
