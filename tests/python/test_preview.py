"""zalvio.preview against a page served on loopback by http.server."""

import http.server
import os
import tempfile
import threading
import unittest

import zalvio

PICTURE = b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x30\0\0\0\x18" + b"p" * 40
PAGES = {
    "/page.html": ("text/html; charset=utf-8",
                   b'<html><head><meta content="Caf&eacute; &amp; more" property="og:title">'
                   b'<meta property="og:type" content="music.song">'
                   b'<meta property="og:image" content="/pic.png"></head><body></body></html>'),
    "/pic.png": ("image/png", PICTURE),
    "/file.bin": ("application/octet-stream", b"\0" * 10),
}


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path not in PAGES:
            self.send_error(404)
            return
        ctype, body = PAGES[self.path]
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class PreviewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def test_preview_of_the_first_link_with_its_picture(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "pic.png")
            p = zalvio.preview(f"see {self.base}/page.html?fbclid=1 now", path)
            self.assertEqual(p["url"], f"{self.base}/page.html")
            self.assertEqual(p["title"], "Café & more")
            self.assertTrue(p["media"])
            self.assertEqual((p["image_width"], p["image_height"], p["image_length"]), (48, 24, len(PICTURE)))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), PICTURE)

    def test_failures_raise_with_the_reason(self):
        for text, reason in [("no link", "no http or https link"),
                             (f"{self.base}/missing.html", "404"),
                             (f"{self.base}/file.bin", "not a page")]:
            with self.assertRaisesRegex(zalvio.Error, reason):
                zalvio.preview(text)
        with self.assertRaises(ValueError):
            zalvio.preview("")


if __name__ == "__main__":
    unittest.main()
