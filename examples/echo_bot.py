#!/usr/bin/env python3
"""An echo bot: answers every text message it receives with "echo: " and
the same text; with --read it first marks the message read and types.

    examples/echo_bot.py --server 127.0.0.1:7000 --ca ca.pem --token-file bot.token --data ~/.echobot

The callback only queues what arrived; the main thread answers. Callbacks
run on the library's engine thread, and nothing else arrives while one
runs, so real work belongs elsewhere. It runs until Ctrl-C or SIGTERM, or
until it has answered --count messages. Group messages are not answered.
"""

import argparse
import queue
import signal
import sys

import zalvio


def say(text):
    print("echo bot: " + text, flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--server", required=True, help="the messaging service, HOST:PORT")
    p.add_argument("--ca", help="a CA certificate (PEM) to trust for the service")
    token = p.add_mutually_exclusive_group(required=True)
    token.add_argument("--token", help="the bot's access token")
    token.add_argument("--token-file", help="read the access token from this file")
    p.add_argument("--data", required=True, help="where the bot keeps its messages")
    p.add_argument("--count", type=int, default=0, help="stop after answering this many")
    p.add_argument("--read", action="store_true",
                   help="mark each message read (its sender sees it read) and type before answering")
    p.add_argument("--timeout", type=float, default=10, help="seconds to wait for the service")
    args = p.parse_args()
    if args.token_file:
        with open(args.token_file) as f:
            args.token = f.readline().strip()

    arrived = queue.Queue()
    signal.signal(signal.SIGTERM, lambda *_: arrived.put(None))

    with zalvio.Client(args.data, args.token, server=args.server, ca=args.ca) as client:
        client.on_message = arrived.put
        client.start()
        try:
            client.wait_online(timeout=args.timeout)
        except (TimeoutError, zalvio.Error) as e:
            say(f"cannot go online: {e}")
            return 1
        say(f"online as {client.address}")
        answered = 0
        try:
            while not args.count or answered < args.count:
                m = arrived.get()
                if m is None:
                    break
                if m.group or not m.text or m.update:
                    continue
                if args.read:
                    client.send_typing(m.peer)
                    client.mark_read(m.peer)  # the sender sees its message read
                reply = client.send(m.peer, "echo: " + m.text)
                answered += 1
                say(f"answered {m.peer}: {m.text!r}")
                # Its leaving is confirmed before the next; a bot that
                # stops right after answering still delivers the answer.
                client.wait_status(reply, zalvio.Status.SENT, timeout=args.timeout)
        except KeyboardInterrupt:
            pass
        say(f"stopping after {answered} answers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
