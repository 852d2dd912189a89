# SPDX-License-Identifier: GPL-3.0-or-later
"""A plain program's HTTP-like transfer for the journey test, run inside namespaces.
  serve PORT            answers "GET /N" with N bytes of a fixed pattern (N = 0: a paced
                        stream without end); prints "ready"
  fetch HOST PORT N     fetches N bytes and checks every one; prints "ok N FIRST_BYTE_MS"
  stream HOST PORT      reads the endless stream, checking every byte; prints "bytes N" about
                        every 0.2 s; on SIGTERM prints "ok N"; a stall of 15 s, a closed
                        connection or a wrong byte ends it with "error ..." and status 1"""
import random
import select
import signal
import socket
import sys
import threading
import time

PERIOD = 1 << 20
PATTERN = random.Random(17).randbytes(PERIOD)
CHUNK = 65536
STREAM_PACE = 0.02  # seconds between the stream's chunks: about 3 MB/s


def expected(offset, size):
    out = bytearray()
    while size > 0:
        start = offset % PERIOD
        take = min(size, PERIOD - start)
        out += PATTERN[start:start + take]
        offset += take
        size -= take
    return bytes(out)


def handle(conn):
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(1024)
            if not data:
                return
            request += data
        size = int(request.split(b" ")[1].lstrip(b"/"))
        conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        sent = 0
        try:
            while size == 0 or sent < size:
                take = CHUNK if size == 0 else min(CHUNK, size - sent)
                conn.sendall(expected(sent, take))
                sent += take
                if size == 0:
                    time.sleep(STREAM_PACE)
        except OSError:
            pass


def serve(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", int(port)))
    srv.listen(16)
    print("ready", flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def open_body(host, port, size):
    sock = socket.create_connection((host, int(port)), timeout=15)
    sock.sendall(b"GET /%d HTTP/1.0\r\n\r\n" % size)
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            raise OSError("connection closed before the header")
        head += data
    _, body = head.split(b"\r\n\r\n", 1)
    return sock, body


def fetch(host, port, size):
    size = int(size)
    start = time.monotonic()
    sock, body = open_body(host, port, size)
    first = None
    got = 0
    with sock:
        while True:
            if body:
                if first is None:
                    first = time.monotonic() - start
                if body != expected(got, len(body)):
                    fail("wrong byte near offset %d" % got)
                got += len(body)
            if got >= size:
                break
            body = sock.recv(CHUNK)
            if not body:
                break
    if got != size:
        fail("got %d of %d bytes" % (got, size))
    print("ok %d %.1f" % (got, first * 1000), flush=True)


def stream(host, port):
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    sock, body = open_body(host, port, 0)
    got = 0
    last_report = 0.0
    with sock:
        while True:
            if body:
                if body != expected(got, len(body)):
                    fail("wrong byte near offset %d" % got)
                got += len(body)
            now = time.monotonic()
            if now - last_report >= 0.2:
                print("bytes %d" % got, flush=True)
                last_report = now
            ready, _, _ = select.select([sock], [], [], 15)
            if stop:
                print("ok %d" % got, flush=True)
                return
            if not ready:
                fail("stalled at %d bytes" % got)
            if sock in ready:
                body = sock.recv(CHUNK)
                if not body:
                    fail("connection closed at %d bytes" % got)


def fail(text):
    print("error " + text, flush=True)
    sys.exit(1)


if __name__ == "__main__":
    try:
        {"serve": serve, "fetch": fetch, "stream": stream}[sys.argv[1]](*sys.argv[2:])
    except OSError as e:
        fail(str(e))
