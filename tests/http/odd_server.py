#!/usr/bin/env python3
"""HTTP answers that well-behaved servers will not give, for the client's tests.

Listens on 127.0.0.1 (port chosen by the kernel), prints the port on the first
line of standard output, and serves each connection on its own thread until
killed. The path picks the behaviour; see ROUTES.
"""
import base64
import hashlib
import json
import re
import socket
import sys
import threading
import time

BODY = bytes(range(256)) * 4096  # 1 MiB the tests can compare against
REALM = "testrealm@host.com"
NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093"
OPAQUE = "5ccc069c403ebaf9f0171e9517f40e41"
USER, PASSWORD = "Mufasa", "Circle Of Life"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return method, path, headers, rest, head.decode("latin-1")


def answer(conn, status, headers=(), body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for h in headers:
        head += h + "\r\n"
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    conn.sendall(head.encode() + body)


def digest_ok(method, header, qop_offered):
    """Checks an Authorization: Digest header the way RFC 2617 computes it."""
    if not header.startswith("Digest "):
        return False
    fields = {m.group(1): m.group(2) if m.group(2) is not None else m.group(3)
              for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^\s,]*))', header[7:])}
    if fields.get("username") != USER or fields.get("nonce") != NONCE:
        return False
    ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
    ha2 = md5("%s:%s" % (method, fields["uri"]))
    if qop_offered:
        expect = md5(":".join([ha1, NONCE, fields["nc"], fields["cnonce"], fields["qop"], ha2]))
    else:
        expect = md5("%s:%s:%s" % (ha1, NONCE, ha2))
    return fields.get("response") == expect


def serve(conn):
    req = read_request(conn)
    if req is None:
        return
    method, path, headers, body, head = req
    route, _, query = path.partition("?")
    if route == "/echo":  # the request's header block
        answer(conn, "200 OK", ["Content-Type: text/plain"], head.encode())
    elif route == "/nolength":  # the end of the body is the end of the connection
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + BODY)
    elif route == "/early":  # promises the whole body, sends 400 bytes
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY[:400])
    elif route == "/norange":  # ignores Range
        answer(conn, "200 OK", [], BODY)
    elif route == "/badrange":
        conn.sendall(b"HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Length: 10\r\nContent-Range: bytes 0-19/20\r\n\r\n0123456789")
    elif route == "/openrange":  # a range whose total is unknown
        start = int(headers.get("range", "bytes=0-")[6:].split("-")[0])
        part = BODY[start:]
        conn.sendall(b"HTTP/1.1 206 Partial\r\nConnection: close\r\nContent-Range: bytes %d-%d/*\r\nContent-Length: %d\r\n\r\n"
                     % (start, len(BODY) - 1, len(part)) + part)
    elif route == "/nocontent":
        conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    elif route == "/created":  # answers a POST with 201 and JSON
        reply = json.dumps({"result": "ok", "url": "https://files.example/f/1", "got": len(body)})
        answer(conn, "201 Created", ["Content-Type: application/json"], reply.encode())
    elif route == "/upload":  # a multipart upload, described back as JSON
        ctype = headers.get("content-type", "")
        boundary = ctype.partition("boundary=")[2].encode()
        parts = {}
        for piece in body.split(b"--" + boundary)[1:-1]:
            head_part, _, content = piece.partition(b"\r\n\r\n")
            content = content[:-2]  # the CRLF before the next boundary
            name = head_part.split(b'name="')[1].split(b'"')[0].decode()
            parts[name] = content
        reply = {"result": "ok", "fields": {k: v.decode("latin-1") for k, v in parts.items() if k != "file"},
                 "file_size": len(parts.get("file", b"")),
                 "file_md5": hashlib.md5(parts.get("file", b"")).hexdigest(),
                 "file_head": head_part_of(body, boundary)}
        answer(conn, "201 Created", ["Content-Type: application/json"], json.dumps(reply).encode())
    elif route == "/deepjson":
        answer(conn, "200 OK", [], b"[" * 100000 + b"]" * 100000)
    elif route == "/bigjson":
        answer(conn, "200 OK", [], json.dumps({"items": ["x" * 30] * 60, "result": "ok"}).encode())
    elif route == "/garbage":
        conn.sendall(bytes((i * 37 + 11) % 256 for i in range(4096)))
    elif route == "/endless-headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        try:
            while True:
                conn.sendall(b"X-Filler: " + b"a" * 1000 + b"\r\n")
        except OSError:
            pass
    elif route == "/huge":  # claims 10 GB
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n")
        stream_forever(conn)
    elif route == "/huge-nolength":
        conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n")
        stream_forever(conn)
    elif route == "/stall":  # headers, then silence
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 10)
        time.sleep(60)
    elif route == "/silent":  # reads the request, never answers
        time.sleep(60)
    elif route == "/slow":  # 1 KB every 100 ms, forever
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n")
        try:
            while True:
                conn.sendall(b"s" * 1024)
                time.sleep(0.1)
        except OSError:
            pass
    elif route == "/to-file":
        answer(conn, "302 Found", ["Location: file:///etc/passwd"])
    elif route == "/to":  # redirect to the query's URL, after a Basic challenge when asked
        if "auth" in query.split("&")[0] and "authorization" not in headers:
            answer(conn, "401 Unauthorized", ['WWW-Authenticate: Basic realm="r"'])
        else:
            code = "307 Temporary Redirect" if "307" in query else "302 Found"
            answer(conn, code, ["Location: " + query.split("url=", 1)[1]])
    elif route == "/chain":  # /chain?n: n more redirects, then the body
        n = int(query or "0")
        if n > 0:
            answer(conn, "302 Found", ["Location: /chain?%d" % (n - 1)])
        else:
            answer(conn, "200 OK", [], b"end of chain")
    elif route == "/basic":
        expect = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if headers.get("authorization") == expect:
            answer(conn, "200 OK", [], b"basic ok")
        else:
            answer(conn, "401 Unauthorized", ['WWW-Authenticate: Basic realm="%s"' % REALM])
    elif route.startswith("/digest"):
        qop = query  # "", "auth" or "auth,auth-int"
        auth = headers.get("authorization", "")
        if auth and digest_ok(method, auth, bool(qop)):
            answer(conn, "200 OK", [], b"digest ok")
        else:
            challenge = 'Digest realm="%s", nonce="%s", opaque="%s"' % (REALM, NONCE, OPAQUE)
            if qop:
                challenge += ', qop="%s"' % qop
            answer(conn, "401 Unauthorized", ["WWW-Authenticate: " + challenge])
    else:
        answer(conn, "404 Not Found", [], b"no such route")


def head_part_of(body, boundary):
    """The header block of the file part, for checking what the client declared."""
    for piece in body.split(b"--" + boundary)[1:-1]:
        head_part = piece.partition(b"\r\n\r\n")[0]
        if b"filename=" in head_part:
            return head_part.decode("latin-1").strip()
    return ""


def stream_forever(conn):
    chunk = b"\0" * 65536
    try:
        while True:
            conn.sendall(chunk)
    except OSError:
        pass


def handle(conn):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(conn)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
