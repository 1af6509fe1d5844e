"""A file sent with zalvio.Client reaches another user through the storage
endpoint: zalvio-cli listens as the peer in a child process and saves it."""

import os
import re
import subprocess
import threading
import unittest

import zalvio
from service import BINARY, Service, read, wait_for

STORAGE = os.path.join(os.path.dirname(BINARY), "zalvio-storage")
CLI = os.path.join(os.path.dirname(BINARY), "zalvio-cli")


class AttachmentTest(unittest.TestCase):
    def test_file_reaches_the_peer_and_progress_is_seen(self):
        with Service() as svc:
            log_path = svc.path("storage.log")
            with open(log_path, "w") as log:
                storage = subprocess.Popen([STORAGE, "--listen", "127.0.0.1:0", "--data", svc.data],
                                           stdout=log, stderr=subprocess.STDOUT)
            try:
                wait_for(lambda: read(log_path).startswith("port "), what="the storage endpoint")
                url = f"https://127.0.0.1:{read(log_path).split()[1]}/api/api.php"
                song = svc.path("song.mp3")  # audio: fetched by the peer at once, no thumbnail
                data = os.urandom(300000)
                with open(song, "wb") as f:
                    f.write(data)
                peer = subprocess.Popen(
                    [CLI, "--server", svc.server, "--ca", svc.ca, "--token", svc.mint(1002),
                     "--data", svc.path("bob"), "--storage", url, "listen", "--count", "2", "--for", "60"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                updates, lock = [], threading.Lock()

                def seen(m):
                    with lock:
                        updates.append(m)

                with zalvio.Client(svc.path("alice"), svc.mint(1001), server=svc.server, ca=svc.ca,
                                   storage=url, on_message=seen) as alice:
                    alice.start().wait_online(30)
                    sent = alice.send("u1002", "a song", file=song)
                    wait_for(lambda: any(m.id == sent.id and m.transfer == 100 for m in list(updates)),
                             timeout=60, what="the upload")
                    done = [m for m in updates if m.id == sent.id and m.transfer == 100][0]
                    self.assertTrue(done.file_url.startswith("https://127.0.0.1:"))
                    self.assertEqual(done.file_size, len(data))
                    with self.assertRaises(ValueError):
                        alice.send("u1002", "")  # neither text nor file
                    out, _ = peer.communicate(timeout=90)
                self.assertEqual(peer.returncode, 0, out)
                saved = re.search(r"\[file (.*?), 300000 bytes.*saved\]", out)
                self.assertIsNotNone(saved, out)
                with open(saved.group(1), "rb") as f:
                    self.assertEqual(f.read(), data)
            finally:
                storage.terminate()
                storage.wait()


if __name__ == "__main__":
    unittest.main()
