"""A client of the zalvio messaging service.

    import zalvio

    with zalvio.Client("~/.mybot", token, server="127.0.0.1:7000", ca="ca.pem") as client:
        client.on_message = lambda m: print(m.peer, "says", m.text)
        client.start()
        client.wait_online(timeout=5)
        sent = client.send("u1002", "hello")
        client.wait_status(sent, zalvio.Status.DELIVERED, timeout=5)

One process runs one engine, so one Client is open at a time; a second one
raises RuntimeError until the first is closed. The engine also keeps the
first user's message store open until the process ends, so a later Client
in the same process must use the same data directory and token (another
user needs another process). Callbacks run on the
library's engine thread: keep them short, since nothing else arrives while
one runs. What a callback raises is logged (logger "zalvio") and delivery
goes on.
"""

import atexit
import enum
import logging
import os
import weakref

from . import _zalvio
from ._zalvio import Message

__all__ = ["Client", "Message", "Status", "Connection", "Error", "TokenRefused", "SignedOut",
           "download", "preview"]
__version__ = _zalvio.VERSION

log = logging.getLogger("zalvio")


class Status(enum.IntEnum):
    """Message statuses (Message.status). Failures have bit 0x80 set
    (Message.failed), e.g. 131: the service has no such user."""

    OUTBOX = 0  # stored, waiting to be sent
    SENT = 1  # the service has it
    DELIVERED = 2  # the peer's device has it
    READ = 3  # the peer has read it
    UNREAD = 18  # received, not read yet
    RECEIVED = 19  # received and read
    UNKNOWN_PEER = 131  # failed: the service has no such user
    EXPIRED = 132  # failed: expired before delivery


class Activity(enum.IntEnum):
    """What a peer is doing (Presence.activity)."""
    REQUEST = 0
    ONLINE = 1
    OFFLINE = 2
    TYPING = 3
    TYPING_STOPPED = 4
    JOINED = 10
    LEFT = 11


class Connection(enum.IntEnum):
    """Connection statuses (on_connection, Client.connection)."""

    NONE = 0
    ONLINE = 1
    OFFLINE = 2
    SIGNED_OUT = 3  # this user signed in on another device
    AUTH_FAILED = 4  # the access token was refused
    STOPPED = 5
    CONNECTING = 6
    CONNECT_FAILED = 7
    NO_NETWORK = 8
    SERVER_DOWN = 9


class Error(Exception):
    """The service refused this client."""


class TokenRefused(Error):
    """The access token was refused."""


class SignedOut(Error):
    """This user signed in on another device."""


# The blocking helpers' answers (see _zalvio).
_WAIT_DONE, _WAIT_TIMEOUT, _WAIT_TOKEN_REFUSED, _WAIT_SIGNED_OUT, _WAIT_CLOSED = range(5)

_CALLBACKS = ("on_message", "on_status", "on_connection", "on_call", "on_presence", "on_conference")

# The open client, if any: closed before the interpreter goes down, while
# callbacks can still take the GIL.
_open_client = None
# (data directory, token) of the first Client whose store opened: the only
# user this process can be.
_identity = None


def _close_at_exit():
    client = _open_client() if _open_client else None
    if client is not None:
        client.close()
    _zalvio.join_pending()


atexit.register(_close_at_exit)


def _text(name, value):
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{name} must not be empty")
    if "\0" in value:
        raise ValueError(f"{name} must not contain NUL characters")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{name} is not valid text (it holds a lone surrogate)") from None
    return value


def _path(name, value):
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {type(value).__name__}")
    return _text(name, os.path.expanduser(os.fspath(value)))


def _timeout(value):
    if value is None:
        return -1.0
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(value).__name__}")
    if value != value or value < 0:
        raise ValueError(f"timeout must be zero or more seconds, not {value!r}")
    return float(value)


def _positive(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1, not {value}")
    return value


def download(url, path, progress=None, *, ca=None):
    """Downloads an http or https URL into path, on this thread.

    The bytes go to "<path>.inprogress" until the file is whole, so calling
    again after an interruption asks the server only for the rest.
    progress(bytes, total) is called about five times a second (total is
    None while the server has not said); what it raises stops the download
    and is raised here. ca names a PEM file of CAs to trust besides the
    system's, for this and every later request of the process. Raises
    zalvio.Error with the reason (e.g. "Not Found (404)") on failure.
    """
    url = _text("url", url)
    path = _path("path", path)
    if progress is not None and not callable(progress):
        raise TypeError(f"progress must be callable, not {type(progress).__name__}")
    if ca is not None and not _zalvio.trust(_path("ca", ca)):
        raise ValueError(f"ca: cannot read CA certificates from {ca!r}")
    reason = _zalvio.download(url, path, progress)
    if reason:
        raise Error(f"{url}: {reason}")


def preview(text, image_path=None, *, ca=None):
    """The link preview of the first http or https link in text, fetched on
    this thread: a dict with url (the link without tracking parameters),
    title, description, site_name, image_url, image_length, image_width,
    image_height (0 when the page has no picture) and media (the page is a
    video or music). The picture is saved to image_path when given. ca as
    for download. Raises zalvio.Error with the reason when there is no
    link or no preview (the page failed, is not a page, or it or its
    picture is too large).
    """
    text = _text("text", text)
    image_path = "" if image_path is None else _path("image_path", image_path)
    if ca is not None and not _zalvio.trust(_path("ca", ca)):
        raise ValueError(f"ca: cannot read CA certificates from {ca!r}")
    reason, fields = _zalvio.preview(text, image_path)
    if reason:
        raise Error(f"{fields['url'] or text}: {reason}")
    return fields


class Client:
    """One user on one device: the data directory holds the user's messages.

    data_dir: where the messages are kept (created). token: the access
    token. server: "host:port" of the messaging service; ca: a PEM file of
    CA certificates to trust for it; app: the application name the token
    was issued for, if any. Callbacks may be given here or set as
    attributes later:

      on_message(message)    a message arrived (message.update: an edit)
      on_status(message)     a message changed status (message.id, .status)
      on_connection(status)  the connection status changed (Connection)
      on_call(call)          a call status: (call id, status, caller's address
                             or ""); status 1 an incoming call, 3 ringing,
                             5 answered, 48 connected; from 64 on the call ended
                             (64 hung up, 66 no answer, 67 busy or declined, ...)
      on_presence(presence)  a peer's activity (presence.peer, .group,
                             .activity: Activity.TYPING, ONLINE, ...)
      on_conference(report)  a conference report: (kind, uid, stream, value,
                             text); kind "participant" (value 1: it publishes
                             the stream; text: its address), "event" (value
                             2 published, 25 offer, 26 answer; text: the
                             session description), "ended" (our subscription
                             to the stream ended), "announced" (uid: a group
                             whose conference started, value members, or 0)

    Calls carry no sound or video here: the library's signalling-only media
    engine stands in for one.

    The store is open from construction: history() and conversations()
    work without start().
    """

    def __init__(self, data_dir, token, *, server=None, ca=None, app=None,
                 on_message=None, on_status=None, on_connection=None, on_call=None,
                 on_presence=None, on_conference=None, storage=None):
        global _open_client, _identity
        self._session = None
        data_dir = _path("data_dir", data_dir)
        token = _text("token", token)
        self._server = _text("server", server) if server is not None else ""
        self._ca = _path("ca", ca) if ca is not None else ""
        self._app = _text("app", app) if app is not None else ""
        self._storage = _text("storage", storage) if storage is not None else ""
        for name, fn in zip(_CALLBACKS, (on_message, on_status, on_connection, on_call,
                                         on_presence, on_conference)):
            setattr(self, name, fn)
        identity = (os.path.realpath(data_dir), token)
        if _identity is not None and identity != _identity:
            raise RuntimeError(
                "this process already served the client of another data directory or token; "
                "the library keeps the first user's message store until the process ends, "
                "so use a second process for another user")
        self._session = _zalvio.Session(data_dir, token, "messages.db",
                                        weakref.WeakMethod(self._dispatch))
        _identity = identity
        _open_client = weakref.ref(self)

    def __setattr__(self, name, value):
        if name in _CALLBACKS and value is not None and not callable(value):
            raise TypeError(f"{name} must be callable or None, not {type(value).__name__}")
        object.__setattr__(self, name, value)

    # ---- lifecycle -------------------------------------------------------

    def start(self):
        """Starts the engine: it connects and stays connected (reconnecting
        as needed) until close(). Returns at once; see wait_online()."""
        if self._storage and not _zalvio.set_storage(self._storage):
            raise ValueError(f"not a storage URL: {self._storage!r}")
        self._live().start(self._server, self._ca, self._app)
        return self

    def close(self):
        """Stops the engine and releases it. Safe to call twice, and from a
        callback."""
        global _open_client
        session, self._session = getattr(self, "_session", None), None
        if session is not None:
            session.close()
            if _open_client is not None and _open_client() in (self, None):
                _open_client = None

    @property
    def closed(self):
        return self._session is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # an interpreter going down: nothing left to do
            pass

    # ---- state -------------------------------------------------------------

    @property
    def connection(self):
        """The connection status (a Connection)."""
        status = self._live().connection
        try:
            return Connection(status)
        except ValueError:
            return status

    @property
    def address(self):
        """This user's address, known after the first login."""
        self._live()
        return _zalvio.address()

    def wait_online(self, timeout=10):
        """Blocks until the client is logged in. TimeoutError when it is not
        within timeout seconds (None: no limit); TokenRefused or SignedOut
        when the service refused it."""
        result = self._live().wait_online(_timeout(timeout))
        if result == _WAIT_DONE:
            return
        if result == _WAIT_TOKEN_REFUSED:
            raise TokenRefused("the service refused the access token")
        if result == _WAIT_SIGNED_OUT:
            raise SignedOut("signed out: this user signed in on another device")
        if result == _WAIT_CLOSED:
            raise RuntimeError("the client was closed while waiting")
        raise TimeoutError(f"not online after {timeout} s (connection: {self.connection!r})")

    # ---- messages ----------------------------------------------------------

    def send(self, peer, text="", file=None):
        """Sends text to peer (an address such as "u1002"), and with file=PATH
        that file (uploaded to the storage endpoint given as storage=, a photo
        with a thumbnail; the message leaves once the upload is done and its
        progress comes to on_message as updates with .transfer). Returns the
        Message with its id, status OUTBOX; its later statuses come to
        on_status, or wait for one with wait_status(). A received message's
        file arrives by itself: .file_path, then an update with .transfer 100."""
        peer = _text("peer", peer)
        text = _text("text", text)
        file = _path("file", file) if file is not None else ""
        if text and not _zalvio.is_text(text):
            raise ValueError("text must not contain control characters other than tab and line breaks")
        if not text and not file:
            raise ValueError("send needs a text or a file")
        return self._live().send(peer, text, file)

    # ---- calls ---------------------------------------------------------------

    def call(self, peer, video=False):
        """Calls peer; its statuses come to on_call. Raises Error when the
        call is refused (already in a call, calls not allowed)."""
        peer = _text("peer", peer)
        if self._live().call(peer, bool(video)) != 0:
            raise Error(f"the call to {peer} was refused")

    def answer(self):
        """Answers the ringing call. Raises Error without one."""
        if self._live().answer() != 0:
            raise Error("there is no call to answer")

    def hangup(self):
        """Ends the current call (hang up, cancel or decline). Raises Error
        without one."""
        if self._live().hangup() != 0:
            raise Error("there is no call to end")

    # ---- conferences ---------------------------------------------------------

    def join_conference(self, group, stream=1, video=False):
        """Joins the conference of group (a number) and publishes our stream;
        reports come to on_conference. The media stack is the program's: it
        answers each "event" 25 (an offer) with describe(). Raises Error
        when refused."""
        media = 0x4 | (0x2 if video else 0)
        session = self._live()
        if session.conference("join", int(group), 0, 0, "") != 0 or \
                session.conference("publish", int(stream), 0, media, "") != 0:
            raise Error(f"cannot join the conference of group {group}")

    def subscribe(self, uid, stream, video=False):
        """Asks for a member's stream; its offer comes as an "event" 25."""
        if self._live().conference("subscribe", int(uid), int(stream), 0x4 | (0x2 if video else 0), "") != 0:
            raise Error(f"cannot subscribe to stream {stream} of {uid}")

    def describe(self, uid, stream, sdp, offer=False):
        """Sends our session description for a stream (uid 0: ours), an
        answer unless offer."""
        if self._live().conference("describe", int(uid), int(stream), 1 if offer else 2, _text("sdp", sdp)) != 0:
            raise Error(f"cannot describe stream {stream} of {uid}")

    def leave_conference(self):
        """Leaves the conference. Raises Error without one."""
        if self._live().conference("leave", 0, 0, 0, "") != 0:
            raise Error("there is no conference to leave")

    def wait_status(self, message, status=Status.SENT, timeout=10):
        """Blocks until a message sent by this client reached status (SENT,
        DELIVERED or READ; READ counts as both) or failed, and returns its
        latest status. TimeoutError when it does not within timeout. (Past
        65,536 sent messages, those delivered, read or failed are forgotten:
        waiting for one of them is a ValueError.)"""
        mid = message.id if isinstance(message, Message) else message
        if isinstance(mid, bool) or not isinstance(mid, int):
            raise TypeError(f"message must be a Message or an id, not {type(message).__name__}")
        if status not in (Status.SENT, Status.DELIVERED, Status.READ):
            raise ValueError(f"status must be SENT, DELIVERED or READ, not {status!r}")
        session = self._live()
        if mid < 0 or not session.knows(mid):
            raise ValueError(f"message {mid} was not sent by this client")
        result, latest = session.wait_status(mid, int(status), _timeout(timeout))
        if result == _WAIT_CLOSED:
            raise RuntimeError("the client was closed while waiting")
        if result == _WAIT_TIMEOUT:
            raise TimeoutError(f"message {mid} still has status {latest} after {timeout} s")
        try:
            return Status(latest)
        except ValueError:
            return latest

    # ---- the store ---------------------------------------------------------

    def history(self, peer, page_size=20, oldest_first=False):
        """The stored conversation with peer, as an iterator over pages
        (lists of Message), newest page first unless oldest_first; each
        page reads in time order."""
        peer = _text("peer", peer)
        page_size = _positive("page_size", page_size)
        self._live()
        return self._pages(_zalvio.Reader(peer, False, bool(oldest_first)), page_size,
                           bool(oldest_first))

    def _pages(self, reader, page_size, oldest_first):
        while self._session is not None:
            rows = reader.read(page_size)
            if not rows:
                return
            yield rows if oldest_first else rows[::-1]
            if len(rows) < page_size:
                return

    # ---- presence and read marks ---------------------------------------------

    def is_online(self, peer):
        """Whether the peer is online. Asking subscribes to its presence for
        a while: on_presence then tells of its changes."""
        self._live()
        return _zalvio.is_online(_text("peer", peer))

    def last_seen(self, peer):
        """Seconds since the peer was last seen: 0 while online, None when
        unknown."""
        self._live()
        seconds = _zalvio.last_seen(_text("peer", peer))
        return None if seconds < 0 else seconds

    # ---- end-to-end protection ----------------------------------------------

    def protect(self, on=True):
        """Switches end-to-end protection of one-to-one messages on or off."""
        self._live()
        _zalvio.e2e_enable(bool(on))

    def protection(self, peer):
        """The protection state with the peer: 0 no keys yet, 1 active, 2 off,
        3 active with a changed identity, 128 and above a failure."""
        self._live()
        return _zalvio.e2e_state(_text("peer", peer))

    def fingerprint(self, peer):
        """The conversation's fingerprint (32 hexadecimal characters, the same
        on both sides), or None before keys were exchanged."""
        self._live()
        return _zalvio.fingerprint(_text("peer", peer)) or None

    def save_certificate(self, path):
        """Writes your end-to-end certificate (it holds no private key) to
        path, for your peers to pin. False when it could not be written."""
        self._live()
        return _zalvio.save_certificate(_text("path", path)) == 0

    def pin(self, peer, path):
        """Pins the peer's identity to the certificate the peer gave you and
        asks for keys at once. False when path is not a valid certificate of
        that peer (nothing changes then)."""
        self._live()
        return _zalvio.pin(_text("peer", peer), _text("path", path)) == 0

    def is_typing(self, peer, group=0):
        """Whether the peer is typing to you (or in the group)."""
        self._live()
        return _zalvio.is_typing(_text("peer", peer), group)

    def mark_read(self, peer=None, group=0):
        """Marks the conversation with the peer (or the group) read and sends
        the read receipts its senders asked for; the number of messages marked."""
        self._live()
        if not group and not peer:
            raise ValueError("mark_read needs a peer or a group")
        return _zalvio.set_read(_text("peer", peer) if peer else "", group)

    def send_typing(self, peer=None, group=0):
        """Tells the peer (or the group) that you are typing; sent at most
        every few seconds however often it is called."""
        self._live()
        if not group and not peer:
            raise ValueError("send_typing needs a peer or a group")
        return _zalvio.send_activity(_text("peer", peer) if peer else "", group, Activity.TYPING)

    # ---- groups and profiles -------------------------------------------------

    def create_group(self, name, members):
        """Creates a group of you and the members (addresses); its id. The
        service tells every member: its name and list follow here too."""
        self._live()
        gid = _zalvio.create_group(_text("name", name), [_text("member", m) for m in members])
        if not gid:
            raise ValueError("the group was refused")
        return gid

    def add_members(self, group, members):
        """Asks the service to add members to the group; False when refused."""
        self._live()
        return _zalvio.change_group(group, [_text("member", m) for m in members], True) == 0

    def remove_members(self, group, members):
        """Asks the service to remove members from the group; False when refused."""
        self._live()
        return _zalvio.change_group(group, [_text("member", m) for m in members], False) == 0

    def leave_group(self, group):
        self._live()
        return _zalvio.leave_group(group) == 0

    def group_members(self, group):
        """The group's members as stored here, or None while the list is
        being asked for (ask again shortly)."""
        self._live()
        return _zalvio.group_members(group)

    def set_name(self, name):
        """Your display name, for your other devices and your groups."""
        self._live()
        return _zalvio.set_profile_name(_text("name", name)) == 0

    def name_of(self, peer=None, group=0):
        """The name a peer (None: you; or a group) is known by here, or None."""
        self._live()
        return _zalvio.profile_name(_text("peer", peer) if peer else "", group)

    # ---- blocking ----------------------------------------------------------

    def block(self, peer):
        """Blocks the peer's messages and calls: they are dropped when they
        arrive, never stored (not even once unblocked), and the peer is
        told. What you write to it stays here, unsent. False when refused
        (your own address, no database)."""
        self._live()
        return _zalvio.set_blocked(_text("peer", peer), True) == 0

    def unblock(self, peer):
        """Lets the peer's messages and calls through again."""
        self._live()
        return _zalvio.set_blocked(_text("peer", peer), False) == 0

    def is_blocked(self, peer):
        self._live()
        return _zalvio.is_blocked(_text("peer", peer)) == 1

    def blocked(self):
        """The addresses of the peers you block."""
        self._live()
        return _zalvio.blocked_peers()

    def conversations(self):
        """Every conversation: its latest message, with .unread the number
        of unread messages in it; the most recent conversation first."""
        self._live()
        return _zalvio.Reader("", True, False).read(0)

    # ---- inside --------------------------------------------------------------

    def _live(self):
        session = getattr(self, "_session", None)
        if session is None:
            raise RuntimeError("the client is closed")
        return session

    def _dispatch(self, event, payload):
        name = _CALLBACKS[event]
        fn = getattr(self, name, None)
        if fn is None:
            return
        if event == 2:
            try:
                payload = Connection(payload)
            except ValueError:
                pass
        try:
            fn(payload)
        except Exception:
            log.exception("zalvio: the %s callback raised", name)
