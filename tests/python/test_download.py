"""zalvio.download against a small, slow HTTP server on loopback that
honours "Range: bytes=N-", so an interrupted download is seen to resume."""

import http.server
import os
import tempfile
import threading
import time
import unittest

import zalvio

BODY = os.urandom(300_000)


class RangeHandler(http.server.BaseHTTPRequestHandler):
    ranges = []

    def do_GET(self):
        if self.path != "/file.bin":
            self.send_error(404)
            return
        start = 0
        header = self.headers.get("Range")
        if header and header.startswith("bytes=") and header.endswith("-"):
            start = int(header[6:-1])
        RangeHandler.ranges.append(start)
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{len(BODY) - 1}/{len(BODY)}")
        self.send_header("Content-Length", str(len(BODY) - start))
        self.end_headers()
        for i in range(start, len(BODY), 16_384):
            self.wfile.write(BODY[i:i + 16_384])
            self.wfile.flush()
            time.sleep(0.02)  # slow enough for progress reports in mid-transfer

    def log_message(self, *args):
        pass


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RangeHandler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "file.bin")
        RangeHandler.ranges.clear()

    def tearDown(self):
        self.dir.cleanup()

    def read(self):
        with open(self.path, "rb") as f:
            return f.read()

    def test_whole_file_with_progress(self):
        seen = []
        zalvio.download(self.base + "/file.bin", self.path, lambda got, total: seen.append((got, total)))
        self.assertEqual(self.read(), BODY)
        self.assertFalse(os.path.exists(self.path + ".inprogress"))
        self.assertEqual(seen[-1], (len(BODY), len(BODY)))

    def test_raising_progress_stops_and_the_next_call_resumes(self):
        class Stop(Exception):
            pass

        def stop_midway(got, total):
            if got > 0:
                raise Stop()

        with self.assertRaises(Stop):
            zalvio.download(self.base + "/file.bin", self.path, stop_midway)
        kept = os.path.getsize(self.path + ".inprogress")
        self.assertGreater(kept, 0)
        self.assertFalse(os.path.exists(self.path))
        zalvio.download(self.base + "/file.bin", self.path)
        self.assertEqual(self.read(), BODY)
        self.assertEqual(RangeHandler.ranges, [0, kept])

    def test_failures_raise_with_the_reason(self):
        with self.assertRaisesRegex(zalvio.Error, "404"):
            zalvio.download(self.base + "/missing", self.path)
        with self.assertRaises(zalvio.Error):
            zalvio.download("file:///etc/passwd", self.path)
        self.assertFalse(os.path.exists(self.path))
        with self.assertRaises(TypeError):
            zalvio.download(self.base + "/file.bin", self.path, progress=3)
        with self.assertRaises(ValueError):
            zalvio.download("", self.path)


if __name__ == "__main__":
    unittest.main()
