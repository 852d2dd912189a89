# SPDX-License-Identifier: GPL-3.0-or-later
"""Test-only UDP tool, run inside a namespace.
  listen ADDR:PORT ...   binds each ("[v6]:port" or "v4:port"), prints "ready", then one JSON line
                         per datagram: {"local": ..., "src": ..., "payload": ...}
  send SRC SRCPORT DST PORT PAYLOAD   sends one datagram from SRC (any address family)
  tcplisten ADDR:PORT ...   accepts TCP connections on each, prints "ready", closes each at once
  connect SRC DST PORT   opens TCP from SRC; prints "open", "refused" or "timeout" (after 3 s)"""
import json
import selectors
import socket
import sys


def parse(bind):
    host, _, port = bind.rpartition(":")
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return family, host, int(port)


def listen(binds):
    sel = selectors.DefaultSelector()
    for bind in binds:
        family, host, port = parse(bind)
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        sel.register(s, selectors.EVENT_READ, bind)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            data, src = key.fileobj.recvfrom(65535)
            print(json.dumps({"local": key.data, "src": src[0],
                              "payload": data.decode("utf-8", "replace")}), flush=True)


def send(src, src_port, dst, port, payload):
    family = socket.AF_INET6 if ":" in dst else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((src, int(src_port)))
    s.sendto(payload.encode(), (dst, int(port)))
    s.close()


def tcplisten(binds):
    sel = selectors.DefaultSelector()
    for bind in binds:
        family, host, port = parse(bind)
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, port))
        s.listen(16)
        sel.register(s, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            conn, _ = key.fileobj.accept()
            conn.close()


def connect(src, dst, port):
    family = socket.AF_INET6 if ":" in dst else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(3)
    s.bind((src, 0))
    try:
        s.connect((dst, int(port)))
        print("open")
    except ConnectionRefusedError:
        print("refused")
    except socket.timeout:
        print("timeout")
    finally:
        s.close()


if __name__ == "__main__":
    if sys.argv[1] == "listen":
        listen(sys.argv[2:])
    elif sys.argv[1] == "tcplisten":
        tcplisten(sys.argv[2:])
    elif sys.argv[1] == "connect":
        connect(*sys.argv[2:5])
    else:
        send(*sys.argv[2:7])
