"""zalvio.Client against a real stand-in service. The peer is the echo bot
(examples/echo_bot.py) in a second process, one bot user per test so each
test has a conversation of its own.

This process is one user (the engine keeps one user's store per process);
scenarios needing another user, or the interpreter's exit, run in a child
process.
"""

import gc
import os
import queue
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import weakref

import zalvio
import service
from service import Service, read, wait_for

svc = None
TOKEN = None
DATA = None


def setUpModule():
    global svc, TOKEN, DATA
    svc = Service()
    TOKEN = svc.mint(1001)
    DATA = svc.path("me")


def tearDownModule():
    svc.stop()


def client(**kwargs):
    kwargs.setdefault("server", svc.server)
    kwargs.setdefault("ca", svc.ca)
    return zalvio.Client(DATA, TOKEN, **kwargs)


class Recorder:
    """What the callbacks saw, for the test thread to wait on."""

    def __init__(self):
        self.cond = threading.Condition()
        self.messages, self.statuses, self.connections = [], [], []

    def callbacks(self):
        return dict(on_message=self._add(self.messages), on_status=self._add(self.statuses),
                    on_connection=self._add(self.connections))

    def _add(self, seen):
        def add(item):
            with self.cond:
                seen.append(item)
                self.cond.notify_all()
        return add

    def wait(self, predicate, timeout=30):
        with self.cond:
            if not self.cond.wait_for(predicate, timeout):
                raise AssertionError(f"timed out; messages {self.messages}, statuses {self.statuses}")

    def texts(self):
        with self.cond:
            return [m.text for m in self.messages]


def run_child(script, timeout=60):
    """Runs a Python script in a child process with this package on its path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                          text=True, timeout=timeout, env=dict(os.environ))


class BotTest(unittest.TestCase):
    bot_uid = None
    bot_args = ()

    def setUp(self):
        self.bot = svc.echo_bot(self.bot_uid, *self.bot_args)
        self.peer = f"u{self.bot_uid}"
        self.seen = Recorder()
        self.client = client(**self.seen.callbacks())
        self.client.start()
        self.client.wait_online(timeout=30)

    def tearDown(self):
        self.client.close()
        self.bot.terminate()
        self.assertEqual(self.bot.wait(timeout=60), 0, read(self.bot.output_path))

    def exchange(self, text):
        """Sends text to the bot and waits for its answer."""
        sent = self.client.send(self.peer, text)
        self.seen.wait(lambda: "echo: " + text in [m.text for m in self.seen.messages])
        return sent


class ExchangeTest(BotTest):
    bot_uid = 1002

    def test_messages_and_statuses_both_ways(self):
        self.assertIn(zalvio.Connection.ONLINE, self.seen.connections)
        self.assertEqual(self.client.address, "u1001")
        sent = self.client.send(self.peer, "hello")
        self.assertGreater(sent.id, 0)
        self.assertEqual((sent.peer, sent.text, sent.status, sent.incoming),
                         (self.peer, "hello", zalvio.Status.OUTBOX, False))
        self.assertEqual(self.client.wait_status(sent, zalvio.Status.DELIVERED, timeout=30),
                         zalvio.Status.DELIVERED)
        self.seen.wait(lambda: self.seen.messages)
        answer = self.seen.messages[0]
        self.assertEqual((answer.peer, answer.text, answer.incoming, answer.status),
                         (self.peer, "echo: hello", True, zalvio.Status.UNREAD))
        # The statuses of the message, in order, each naming its peer.
        mine = [m for m in self.seen.statuses if m.id == sent.id]
        statuses = [m.status for m in mine]
        self.assertEqual(statuses, sorted(statuses))
        self.assertIn(zalvio.Status.DELIVERED, statuses)
        self.assertEqual({m.peer for m in mine}, {self.peer})

    def test_protection_toward_a_peer_who_does_not_protect(self):
        self.client.protect()
        try:
            self.assertEqual(self.client.protection(self.peer), 0)
            # The bot does not protect: the exchange goes on in plain, no keys.
            self.exchange("plain, though protection is on")
            self.assertIsNone(self.client.fingerprint(self.peer))
            self.assertIn(self.client.protection(self.peer), (0, 2))
        finally:
            self.client.protect(False)

    def test_certificate_is_saved_and_only_the_peers_own_is_pinned(self):
        mine = os.path.join(DATA, "mine.pem")
        self.assertTrue(self.client.save_certificate(mine))
        with open(mine) as f:
            text = f.read()
        self.assertIn("BEGIN CERTIFICATE", text)
        self.assertNotIn("PRIVATE KEY", text)
        # Not the bot's certificate (it names this user), nor a certificate.
        self.assertFalse(self.client.pin(self.peer, mine))
        self.assertFalse(self.client.pin(self.peer, os.path.join(DATA, "missing.pem")))
        self.assertEqual(self.client.protection(self.peer), 0)

    def test_history_pages_and_conversations(self):
        for text in ("one", "two", "three"):
            self.exchange(text)
        expected = ["one", "echo: one", "two", "echo: two", "three", "echo: three"]

        rows = {m.peer: m for m in self.client.conversations()}
        self.assertEqual((rows[self.peer].text, rows[self.peer].unread), ("echo: three", 3))

        newest_first = list(self.client.history(self.peer, page_size=4))
        oldest_first = list(self.client.history(self.peer, page_size=4, oldest_first=True))
        self.assertEqual([len(p) for p in newest_first], [4, 2])
        self.assertEqual([len(p) for p in oldest_first], [4, 2])
        # Each page reads in time order, whichever way the pages go.
        self.assertEqual([m.text for p in reversed(newest_first) for m in p], expected)
        self.assertEqual([m.text for p in oldest_first for m in p], expected)
        self.assertEqual([m.incoming for p in oldest_first for m in p], [False, True] * 3)

        # Read back, nothing is unread any more.
        rows = {m.peer: m for m in self.client.conversations()}
        self.assertEqual(rows[self.peer].unread, 0)
        self.assertEqual(list(self.client.history("u4242")), [])

    def test_raising_callback_does_not_stop_delivery(self):
        def broken(message):
            self.seen._add(self.seen.messages)(message)
            raise ValueError("broken callback")

        self.client.on_message = broken
        with self.assertLogs("zalvio", "ERROR") as logged:
            for text in ("a", "b", "c"):
                self.exchange(text)
        self.assertEqual(self.seen.texts(), ["echo: a", "echo: b", "echo: c"])
        self.assertEqual(len(logged.records), 3)
        self.assertIn("on_message", logged.output[0])
        self.assertIn("ValueError: broken callback", logged.output[0])
        last = self.client.send(self.peer, "still here")
        self.assertEqual(self.client.wait_status(last, zalvio.Status.DELIVERED, timeout=30),
                         zalvio.Status.DELIVERED)


class PresenceTest(BotTest):
    bot_uid = 1005
    bot_args = ("--read",)

    def test_presence_typing_and_read_marks(self):
        presence = []
        self.client.on_presence = self.seen._add(presence)
        # Asking subscribes: the answer comes as a presence event.
        self.seen.wait(lambda: self.client.is_online(self.peer))
        self.assertEqual(self.client.last_seen(self.peer), 0)
        self.assertIsNone(self.client.last_seen("u4242"))
        sent = self.client.send(self.peer, "read me")
        self.assertEqual(self.client.wait_status(sent, zalvio.Status.READ, timeout=30),
                         zalvio.Status.READ)
        # The bot typed before it answered; the mark lasts 5 s.
        self.seen.wait(lambda: any(p.activity == zalvio.Activity.TYPING for p in presence))
        self.assertTrue(self.client.is_typing(self.peer))
        # The bot's answer asked for a read receipt: marking it read is one row.
        self.seen.wait(lambda: self.seen.messages)
        self.assertEqual(self.client.mark_read(self.peer), 1)
        self.assertEqual(self.client.mark_read(self.peer), 0)
        with self.assertRaises(ValueError):
            self.client.mark_read()


class GroupTest(BotTest):
    bot_uid = 1005

    def test_group_and_name_come_back_from_the_service(self):
        gid = self.client.create_group("Lunch", [self.peer])
        members = lambda: sorted(self.client.group_members(gid) or [])
        # What the service sends back lands in the store, without a callback.
        wait_for(lambda: self.client.name_of(group=gid) == "Lunch", what="the group's name")
        wait_for(lambda: members() == ["u1001", self.peer], what="the members")
        self.assertTrue(self.client.set_name("Me"))
        wait_for(lambda: self.client.name_of() == "Me", what="the own name")
        self.assertTrue(self.client.remove_members(gid, [self.peer]))
        wait_for(lambda: members() == ["u1001"], what="the member left")
        with self.assertRaises(ValueError):
            self.client.create_group("", [self.peer])


class BlockTest(BotTest):
    bot_uid = 1006

    def test_block_and_unblock(self):
        self.assertTrue(self.client.block(self.peer))
        self.assertTrue(self.client.is_blocked(self.peer))
        self.assertEqual(self.client.blocked(), [self.peer])
        self.assertTrue(self.client.unblock(self.peer))
        self.assertFalse(self.client.is_blocked(self.peer))
        self.assertEqual(self.client.blocked(), [])
        with self.assertRaises(ValueError):
            self.client.block("")


class LifetimeTest(BotTest):
    bot_uid = 1003

    def test_collected_while_running_stops_cleanly(self):
        gone = weakref.ref(self.client)
        self.client = None
        gc.collect()
        self.assertIsNone(gone())
        # The engine was given back: a new client starts and talks.
        self.client = client(**self.seen.callbacks())
        self.client.start()
        self.client.wait_online(timeout=30)
        self.exchange("after the collection")

    def test_collected_from_its_own_callback(self):
        # The callback drops the last reference: the client is finalised on
        # the engine thread, which must not wait for itself.
        holder = [self.client]
        self.client = None
        dropped = threading.Event()

        def drop(message):
            holder.clear()
            dropped.set()

        holder[0].on_message = drop
        gone = weakref.ref(holder[0])
        holder[0].send(self.peer, "drop me")
        self.assertTrue(dropped.wait(30))
        wait_for(lambda: gone() is None, what="the client to be collected")
        self.client = client(**self.seen.callbacks())
        self.client.start()
        self.client.wait_online(timeout=30)
        self.exchange("after the engine thread closed it")

    def test_one_client_per_process(self):
        with self.assertRaisesRegex(RuntimeError, "another zalvio.Client is open"):
            client()
        self.client.close()
        self.client.close()  # twice is fine
        with self.assertRaisesRegex(RuntimeError, "closed"):
            self.client.send(self.peer, "x")
        with self.assertRaisesRegex(RuntimeError, "another data directory or token"):
            zalvio.Client(svc.path("someone else"), TOKEN)
        with client() as again:
            self.assertEqual(again.connection, zalvio.Connection.NONE)
        self.client = client()


class ChildProcessTest(unittest.TestCase):
    def test_exit_with_a_running_client_and_busy_callbacks(self):
        bot = svc.echo_bot(1004)
        try:
            token = svc.mint(1005)
            child = run_child(f"""
                import sys, time, zalvio
                def slow(message):
                    time.sleep(0.2)
                c = zalvio.Client({svc.path('child')!r}, {token!r}, server={svc.server!r},
                                  ca={svc.ca!r}, on_message=slow, on_status=slow)
                c.start()
                c.wait_online(timeout=30)
                for i in range(5):
                    c.send("u1004", "bye %d" % i)
                time.sleep(0.3)
                print("leaving", file=sys.stderr)
            """)
            self.assertEqual(child.returncode, 0, child.stderr)
            self.assertIn("leaving", child.stderr)
            self.assertNotIn("Fatal", child.stderr)
        finally:
            bot.terminate()
            bot.wait(timeout=60)

    def test_refused_token(self):
        other = Service()
        try:
            token = svc.mint(1006, data=other.data)  # unknown to this service
        finally:
            other.stop()
        child = run_child(f"""
            import sys, zalvio
            c = zalvio.Client({svc.path('refused')!r}, {token!r}, server={svc.server!r},
                              ca={svc.ca!r})
            c.start()
            try:
                c.wait_online(timeout=30)
            except zalvio.TokenRefused as e:
                print("refused:", e, file=sys.stderr)
        """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertIn("refused: the service refused the access token", child.stderr)


class ArgumentTest(unittest.TestCase):
    def test_bad_arguments_raise_clear_errors(self):
        def send(*args):
            return lambda c: c.send(*args)

        cases = [
            # (call on an open client, exception, words of the message)
            (send(1002, "x"), TypeError, "peer must be a str, not int"),
            (send("u1002", b"x"), TypeError, "text must be a str, not bytes"),
            (send("", "x"), ValueError, "peer must not be empty"),
            (send("u1002", ""), ValueError, "text must not be empty"),
            (send("u1002", "a\0b"), ValueError, "NUL"),
            (send("u1002", "bell\x07"), ValueError, "control characters"),
            (send("u1002", "\udc80"), ValueError, "text is not valid text"),
            (lambda c: c.history("u1002", page_size=0), ValueError, "page_size must be at least 1"),
            (lambda c: c.history("u1002", page_size="3"), TypeError, "page_size must be an int"),
            (lambda c: c.history(None), TypeError, "peer must be a str"),
            (lambda c: c.wait_online(timeout=-1), ValueError, "timeout must be zero or more"),
            (lambda c: c.wait_online(timeout="5"), TypeError, "timeout must be a number"),
            (lambda c: c.wait_status(12345), ValueError, "was not sent by this client"),
            (lambda c: c.wait_status("x"), TypeError, "message must be a Message or an id"),
            (lambda c: c.wait_status(1, status=zalvio.Status.UNREAD), ValueError,
             "status must be SENT, DELIVERED or READ"),
            (lambda c: setattr(c, "on_message", 5), TypeError, "on_message must be callable"),
        ]
        with client() as c:
            for call, error, words in cases:
                with self.subTest(words), self.assertRaisesRegex(error, words):
                    call(c)

        constructors = [
            (lambda: zalvio.Client(42, TOKEN), TypeError, "data_dir must be a path"),
            (lambda: zalvio.Client(DATA, None), TypeError, "token must be a str, not NoneType"),
            (lambda: zalvio.Client(DATA, ""), ValueError, "token must not be empty"),
            (lambda: zalvio.Client(DATA, TOKEN, server=""), ValueError, "server must not be empty"),
            (lambda: zalvio.Client(DATA, TOKEN, ca=3), TypeError, "ca must be a path"),
            (lambda: zalvio.Client(DATA, TOKEN, on_status="no"), TypeError, "on_status must be"),
            (lambda: client(server="127.0.0.1:99999").start(), ValueError, "not a server address"),
            (lambda: client(ca=svc.path("missing.pem")).start(), ValueError,
             "cannot read the CA certificate"),
        ]
        for make, error, words in constructors:
            with self.subTest(words), self.assertRaisesRegex(error, words):
                make()
            gc.collect()  # a half-made client gives the engine back

    def test_malformed_token_in_a_fresh_process(self):
        child = run_child(f"""
            import sys, zalvio
            try:
                zalvio.Client({svc.path('malformed')!r}, "not a token")
            except ValueError as e:
                print("refused:", e, file=sys.stderr)
        """)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertIn("refused: the access token is malformed", child.stderr)

    def test_wait_online_times_out_without_a_service_and_lets_python_run(self):
        # A thread that notes the longest stretch in which it could not run.
        longest = 0.0
        waiting = threading.Event()

        def run():
            nonlocal longest
            last = time.monotonic()
            while waiting.is_set():
                now = time.monotonic()
                longest = max(longest, now - last)
                last = now

        with client(server="127.0.0.1:1") as c:
            c.start()
            waiting.set()
            runner = threading.Thread(target=run)
            runner.start()
            try:
                with self.assertRaisesRegex(TimeoutError, "not online after 1 s"):
                    c.wait_online(timeout=1)
            finally:
                waiting.clear()
                runner.join()
        # Holding the GIL through the wait would stop the thread for 1 s.
        self.assertLess(longest, 0.75)

class CallTest(unittest.TestCase):
    def test_answers_a_call_from_the_command_line_client(self):
        seen = Recorder()
        calls = []
        cli = os.path.join(os.path.dirname(service.BINARY), "zalvio-cli")
        with client(on_call=seen._add(calls)) as me:
            me.start()
            me.wait_online(timeout=30)
            with self.assertRaises(zalvio.Error):
                me.answer()  # nothing rings yet
            caller = subprocess.Popen(
                [cli, "--server", svc.server, "--ca", svc.ca, "--token", svc.mint(1005),
                 "--data", svc.path("caller"), "--log", svc.path("caller.log"), "call", "--for", "1", "u1001"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                seen.wait(lambda: any(c[1] == 1 for c in calls))
                self.assertEqual(calls[0][2], "u1005")
                me.answer()
                seen.wait(lambda: any(c[1] == 64 for c in calls))
                out, _ = caller.communicate(timeout=60)
            finally:
                if caller.poll() is None:
                    caller.kill()
            self.assertEqual(caller.returncode, 0, out)
            self.assertEqual([c[1] for c in calls], [1, 48, 64])
            self.assertEqual(len({c[0] for c in calls}), 1)  # one call id throughout
            self.assertIn("ended: hung up after 00:01", out)


class ConferenceTest(unittest.TestCase):
    def test_meets_the_command_line_client_in_a_conference(self):
        subprocess.run([service.BINARY, "admin", "--data", svc.data, "group-create", "gid=66",
                        "members=1001,1006"], check=True, capture_output=True)
        seen = Recorder()
        reports = []
        cli = os.path.join(os.path.dirname(service.BINARY), "zalvio-cli")

        def on_conference(report):
            # The media stack's part: answer every offer for a stream we asked for.
            kind, uid, stream, value, _ = report
            if kind == "event" and uid and value == 25:
                me.describe(uid, stream, "v=0 python answer")
            seen._add(reports)(report)

        with client(on_conference=on_conference) as me:
            me.start()
            me.wait_online(timeout=30)
            me.join_conference(66)
            other = subprocess.Popen(
                [cli, "--server", svc.server, "--ca", svc.ca, "--token", svc.mint(1006),
                 "--data", svc.path("member"), "--log", svc.path("member.log"), "conference", "#66"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                seen.wait(lambda: ("participant", 1006, 1, 1, "u1006") in reports)
                me.subscribe(1006, 1)
                seen.wait(lambda: any(r[0] == "event" and r[1] == 1006 and r[3] == 25 for r in reports))

                def forwarded():
                    view = subprocess.run([service.BINARY, "admin", "--data", svc.data, "sfu", "gid=66"],
                                          capture_output=True, text=True).stdout
                    return "uid=1001 streams=1 hears=1006:1" in view and "hears=1001:1" in view
                service.wait_for(forwarded, what="both streams forwarded")
                other.stdin.write("leave\n")
                other.stdin.flush()
                seen.wait(lambda: ("ended", 1006, 1, 0, "") in reports)
                out, _ = other.communicate(timeout=60)
            finally:
                if other.poll() is None:
                    other.kill()
            self.assertEqual(other.returncode, 0, out)
            self.assertIn("receiving u1001 stream 1", out)
            me.leave_conference()
            with self.assertRaises(zalvio.Error):
                me.leave_conference()


if __name__ == "__main__":
    unittest.main()
