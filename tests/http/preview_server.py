#!/usr/bin/env python3
"""Pages for the link-preview tests: Open Graph in its forms, charsets,
redirects, pages too large or never ending, and pictures good and hostile.

Listens on 127.0.0.1 (port chosen by the kernel), prints the port on the first
line of standard output, and serves each connection on its own thread until
killed. The path picks the page; see PAGES and serve().
"""
import socket
import struct
import sys
import threading
import time
import zlib


def png(width, height, rows=None):
    """A PNG of the given header size; `rows` (raw scanlines) defaults to grey pixels."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    if rows is None:
        rows = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


SMALL_PNG = png(4, 3)
# 100000 x 100000 grey pixels that compress to a few kilobytes: only the
# first rows are sent, which is all a header check needs to see.
BOMB_PNG = png(100000, 100000, rows=b"\0" * 200000)


def og_page(title, image=b"/pic.png", extra=b"", body=b"<p>hello</p>"):
    return (b'<!doctype html><html><head><meta charset="utf-8">'
            b'<meta property="og:title" content="' + title + b'">'
            b'<meta property="og:description" content="A page about things">'
            b'<meta property="og:image" content="' + image + b'">'
            b'<meta property="og:type" content="video.other">' + extra +
            b'<title>plain title</title></head><body>' + body + b'</body></html>')


PAGES = {
    "/og": og_page(b"Open Graph title"),
    "/og-reversed": (b'<html><head><meta content="Reversed" property="og:title">'
                     b"<meta content='/pic.png' property='og:image'></head><body></body></html>"),
    "/entities": og_page(b"Caf&eacute; &amp; &#66;ar &#x43;lub &bogus; &copy;"),
    "/title-only": b"<html><head><title>  Just a\n title </title></head><body><p>x</p></body></html>",
    "/bad-utf8": og_page(b"good \xc3\x28 bad", image=b""),
    "/bomb": og_page(b"Bomb", image=b"/bomb.png"),
    "/big-picture": og_page(b"Big picture", image=b"/big.png"),
    "/missing-picture": og_page(b"Missing picture", image=b"/nothing.png"),
    "/plus": og_page(b"Disney+ Hotstar 100%25", image=b""),
    "/body-picture": (b'<html><head><title>Pictures</title></head><body>'
                      b'<img src="https://cdn.test/logo.png"><img src="https://cdn.test/photo.jpg"></body></html>'),
}


def answer(conn, status, ctype, body, extra=()):
    head = "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, ctype, len(body))
    for h in extra:
        head += h + "\r\n"
    conn.sendall(head.encode() + b"\r\n" + body)


def stream(conn, ctype, first, piece, delay=0.0):
    """A body without a length that never ends."""
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: " + ctype + b"\r\n\r\n" + first)
    try:
        while True:
            conn.sendall(piece)
            if delay:
                time.sleep(delay)
    except OSError:
        pass


def serve(conn, port):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    head = data.split(b"\r\n\r\n")[0].decode("latin-1")
    method, path = head.split(" ")[0:2]
    html = "text/html; charset=utf-8"
    if path in PAGES:
        answer(conn, "200 OK", html, PAGES[path])
    elif path == "/pic.png":
        answer(conn, "200 OK", "image/png", SMALL_PNG)
    elif path == "/bomb.png":
        answer(conn, "200 OK", "image/png", BOMB_PNG)
    elif path == "/big.png":
        answer(conn, "200 OK", "image/png", SMALL_PNG + b"\0" * 3000000)
    elif path == "/latin1-header":
        answer(conn, "200 OK", "text/html; charset=ISO-8859-1",
               b'<html><head><meta property="og:title" content="Caf\xe9 cr\xe8me \x80"></head></html>')
    elif path == "/latin1-meta":
        answer(conn, "200 OK", "text/html",
               b'<html><head><meta charset="windows-1252"><title>\x80 price \x93quoted\x94</title></head></html>')
    elif path == "/headers":  # the request as the page's description
        request = head.replace("\r\n", " | ").replace('"', "'").encode()
        answer(conn, "200 OK", html, b'<html><head><meta name="description" content="' + request + b'"></head></html>')
    elif path == "/redirect-relative":
        answer(conn, "302 Found", html, b"", ["Location: og"])
    elif path == "/redirect-absolute":
        answer(conn, "301 Moved", html, b"", ["Location: http://127.0.0.1:%d/og-reversed" % port])
    elif path == "/loop":
        answer(conn, "302 Found", html, b"", ["Location: /loop"])
    elif path == "/big-head":  # 5 MB of head that never reaches the body
        answer(conn, "200 OK", html, b"<html><head><style>" + b"p{color:red}\n" * 400000 + b"</style></head><body></body></html>")
    elif path == "/big-page":  # 5 MB, the preview in its first kilobyte
        answer(conn, "200 OK", html, og_page(b"Big page", body=b"<p>" + b"words " * 900000 + b"</p>"))
    elif path == "/endless":  # the head ends, the body never does
        stream(conn, b"text/html", b"<html><head><title>Endless</title></head><body>", b"<p>more</p>" * 100)
    elif path == "/endless-head":
        stream(conn, b"text/html", b"<html><head><title>Endless head</title><style>", b"a{b:c}" * 1000)
    elif path == "/drip":
        stream(conn, b"text/html", b"<html><head>", b" ", delay=0.1)
    elif path == "/document.pdf":
        answer(conn, "200 OK", "application/pdf", b"%PDF-1.4\n")
    elif path == "/not-found":
        answer(conn, "404 Not Found", html, b"<html><head><title>Not here</title></head></html>")
    else:
        answer(conn, "404 Not Found", "text/plain", b"no such page")


def handle(conn, port):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        serve(conn, port)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port = listener.getsockname()[1]
    print(port, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=handle, args=(conn, port), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
