// _zalvio: the process's engine as the Python package sees it.
//
// The package's Client (python/zalvio/__init__.py) is the Pythonic face:
// argument checks, callbacks by name, iterators, context manager. This file
// is the part that has to be C++: the listener the engine calls from its
// own thread, the snapshots of the messages it lends, and every call that
// may block, made with the GIL released.
//
// One engine per process. A Session claims it for one Python Client at a
// time; a second Session while one is open is refused (the engine would be
// shared silently otherwise). Closing gives the engine back: stopped,
// joined, no listener.
//
// Threads and the GIL. Listener callbacks come on the engine thread (and on
// the calling thread for the echo of a send and for statuses raised by
// start). The Bridge takes what it needs from the lent message without the
// GIL, then takes the GIL to call the package's dispatcher. Therefore no
// thread may wait for the engine while holding the GIL: start, stop, wait,
// setListener, send, reads and the blocking helpers all release it.
//
// Lifetime. The Bridge holds the Python client only through a weak
// reference, so a client dropped while the engine runs is collected; its
// finaliser closes the Session. If that happens on the engine thread (the
// callback held the last reference), the Session stops the engine without
// joining itself, and the join happens at the next claim or at exit.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zalvio.h"
#include "zalvio_call.h"

namespace py = pybind11;

#ifndef ZALVIO_PYTHON_VERSION
#define ZALVIO_PYTHON_VERSION "0"
#endif

namespace {

// What the dispatcher is told (its first argument).
enum Event {
  EVENT_MESSAGE = 0,
  EVENT_STATUS = 1,
  EVENT_CONNECTION = 2,
  EVENT_CALL = 3,
  EVENT_PRESENCE = 4,
  EVENT_CONFERENCE = 5,
};

// What the blocking helpers report, mapped to exceptions by the package.
enum WaitResult {
  WAIT_DONE = 0,
  WAIT_TIMEOUT = 1,
  WAIT_TOKEN_REFUSED = 2,
  WAIT_SIGNED_OUT = 3,
  WAIT_CLOSED = 4,
};

Zalvio *engine() { return ZalvioPythonInstance(0, ZALVIO_PYTHON_VERSION); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

bool failed_status(int status) { return (status & ZALVIO_STATUS_FAILED_BIT) != 0; }

// A message as Python keeps it: plain values copied out of the lent object.
struct Message {
  uint64_t id = 0;
  std::string peer;  // the peer, or in a group the sender
  uint32_t group = 0;
  std::string text;
  std::string data;  // a raw body that is not text
  int status = 0;
  uint64_t time = 0;  // milliseconds since the epoch
  bool incoming = false;
  bool update = false;  // changes an earlier message (an edit)
  bool deleted = false;
  int unread = 0;  // conversation rows: unread messages in it
  bool partial = false;  // a group member's report: not every member yet
  std::string file_path, file_url;  // a message's file: where it is, where the service keeps it
  uint32_t file_size = 0;
  std::string thumbnail;  // JPEG bytes
  int transfer = 0;       // the file's transfer in percent; 100 in place, -1 failed
};

// A peer's activity as Python keeps it.
struct Presence {
  std::string peer;
  uint32_t group = 0;
  int activity = 0;  // ZALVIO_ACTIVITY_*
  int value = 0;
};

bool is_text(const uint8_t *bytes, uint32_t length) {
  return length > 0 && memchr(bytes, 0, length) == nullptr &&
         ZalvioIsUTF8((const char *)bytes, length) == 1;
}

Message snapshot(ZalvioMessage &m, bool update) {
  Message s;
  s.id = m.id;
  s.peer = m.peer ? m.peer : "";
  s.group = m.groupid;
  s.status = m.status;
  s.time = m.timestamp;
  s.incoming = m.isIncoming() != 0;
  s.update = update;
  s.deleted = m.isDeleted() != 0;
  s.unread = m.getUnreadCount();
  s.partial = (m.statusFlags & 1) != 0;
  if (MessageFile *f = m.getFile()) {
    s.file_path = f->path ? f->path : "";
    s.file_url = f->url ? f->url : "";
    s.file_size = f->size;
    if (f->thumbnail && f->thumbnailLength) s.thumbnail.assign((const char *)f->thumbnail, f->thumbnailLength);
  }
  s.transfer = m.getTransferProgress();
  const char *text = m.getMessage();
  if (text && *text) {
    s.text = text;
  } else if (MessageData *d = m.getData()) {
    // A plain message's text travels as its raw body.
    if (d->data && d->length) {
      if (is_text(d->data, d->length))
        s.text.assign((const char *)d->data, d->length);
      else
        s.data.assign((const char *)d->data, d->length);
    }
  }
  return s;
}

// Thread this is, while inside one of the Bridge's callbacks.
thread_local int t_in_callback = 0;

// The engine's listener for one Session. Fields under `lock` are shared
// between the engine thread, the sending thread and Python threads waiting
// in the helpers; `target` is touched only with the GIL held.
class Bridge : public ZalvioListener,
               public ZalvioCallListener,
               public ZalvioConferenceListener,
               public std::enable_shared_from_this<Bridge> {
 public:
  std::mutex lock;
  std::condition_variable changed;
  int connection = 0;             // under lock
  bool token_refused = false;     // under lock
  bool signed_out = false;        // under lock
  bool closed = false;            // under lock
  std::map<uint64_t, int> sent;   // under lock: this session's sends, latest status
  // GIL: a weakref.WeakMethod of the package's dispatcher (owned), null
  // once closed. A raw pointer, so that the Bridge may die without the GIL.
  PyObject *target = nullptr;

  int onMessage(ZalvioMessage &m) override { return message(m, false); }
  int onMessageUpdate(ZalvioMessage &m) override { return message(m, true); }

  // The Python callback runs before the waiters hear of the change, so a
  // program that waited for a status finds its callback's work done.
  int onMessageStatus(ZalvioMessage &m) override {
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = sent.find(m.id);
      // The service may acknowledge the bundle after it reported that the
      // message cannot be delivered; the failure is what counts.
      if (it != sent.end() && failed_status(it->second) && !failed_status(m.status)) return 0;
    }
    deliver(EVENT_STATUS, snapshot(m, false));
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = sent.find(m.id);
      if (it != sent.end() && !(failed_status(it->second) && !failed_status(m.status)))
        it->second = m.status;
    }
    changed.notify_all();
    return 0;
  }

  int onConnectionStatus(int status) override {
    deliver(EVENT_CONNECTION, status);
    {
      std::lock_guard<std::mutex> guard(lock);
      connection = status;
      if (status == ZALVIO_AUTH_FAILED) token_refused = true;
      if (status == ZALVIO_SIGNED_OUT) signed_out = true;
      if (status == ZALVIO_ONLINE) token_refused = signed_out = false;
    }
    changed.notify_all();
    return 0;
  }

  int onPresence(ZalvioPresence &p) override {
    Presence s;
    s.peer = p.peer ? p.peer : "";
    s.group = p.groupid;
    s.activity = (int)p.activity;
    s.value = (int)p.value;
    deliver(EVENT_PRESENCE, s);
    return 0;
  }
  int onEndToEndEncryption(const char *, int) override { return 0; }

  // A call status: (call id, status, the caller's address or "").
  void onCallStatus(uint32_t callid, uint32_t status, const char *peer) override {
    deliver(EVENT_CALL, std::make_tuple(callid, status, std::string(peer ? peer : "")));
  }

  // Conference reports: (kind, uid, stream, value, text) with kind
  // "participant" (value: publishing, text: the address), "event" (value:
  // the event, text: its session description), "ended" or "announced"
  // (uid: the group, value: its members).
  void onParticipant(uint32_t uid, uint32_t stream, const char *peer, int publishing, uint32_t) override {
    deliver(EVENT_CONFERENCE, std::make_tuple(std::string("participant"), uid, stream, publishing,
                                              std::string(peer ? peer : "")));
  }
  void onStreamEvent(uint32_t uid, uint32_t stream, int event, const char *sdp) override {
    deliver(EVENT_CONFERENCE, std::make_tuple(std::string("event"), uid, stream, event, std::string(sdp ? sdp : "")));
  }
  void onStreamEnded(uint32_t uid, uint32_t stream) override {
    deliver(EVENT_CONFERENCE, std::make_tuple(std::string("ended"), uid, stream, 0, std::string()));
  }
  void onConferenceAnnounced(uint32_t group, uint32_t members) override {
    deliver(EVENT_CONFERENCE, std::make_tuple(std::string("announced"), group, 0u, (int)members, std::string()));
  }

  bool is_closed() {
    std::lock_guard<std::mutex> guard(lock);
    return closed;
  }

 private:
  // Received messages only: the echo of this client's own sends is what
  // send() returned already.
  int message(ZalvioMessage &m, bool update) {
    // Of your own messages only the news of their file comes: its upload.
    MessageFile *f = m.getFile();
    bool own_file_news = update && f && (f->path || f->url);
    if (!m.isIncoming() && !own_file_news) return 0;
    deliver(EVENT_MESSAGE, snapshot(m, update));
    return 0;
  }

  template <class Payload>
  void deliver(Event event, Payload payload) {
    if (is_closed() || !Py_IsInitialized() || interpreter_finalizing()) return;
    // Keeps this Bridge alive should the dispatcher close the session.
    std::shared_ptr<Bridge> self = shared_from_this();
    t_in_callback++;
    {
      py::gil_scoped_acquire gil;
      try {
        if (target) {
          py::object weak = py::reinterpret_borrow<py::object>(target);
          py::object dispatch = weak();
          if (!dispatch.is_none()) dispatch((int)event, py::cast(std::move(payload)));
        }
      } catch (py::error_already_set &e) {
        // The dispatcher logs what a callback raises; this is anything else.
        e.discard_as_unraisable("zalvio callback");
      } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        PyErr_WriteUnraisable(nullptr);
      }
    }
    t_in_callback--;
  }
};

// Rows a read session delivers, as snapshots (the originals are lent).
class Rows : public ZalvioListener {
 public:
  std::vector<Message> rows;

  int onMessage(ZalvioMessage &m) override {
    rows.push_back(snapshot(m, false));
    return 0;
  }
  int onMessageUpdate(ZalvioMessage &m) override { return onMessage(m); }
  int onMessageStatus(ZalvioMessage &) override { return 0; }
  int onPresence(ZalvioPresence &) override { return 0; }
  int onConnectionStatus(int) override { return 0; }
  int onEndToEndEncryption(const char *, int) override { return 0; }
};

// The process's claim on the engine (GIL held while touched).
bool g_claimed = false;
// An engine thread stopped from inside its own callback, not joined yet.
bool g_join_pending = false;

void join_pending() {
  if (!g_join_pending) return;
  g_join_pending = false;
  py::gil_scoped_release nogil;
  engine()->wait();
}

// A page reader over a conversation or the conversation list.
class Reader {
 public:
  Reader(const std::string &peer, bool summary, bool oldest_first) {
    session_.reset(engine()->createReadSession(summary ? nullptr : peer.c_str(), 0, 0, &rows_));
    if (summary) session_->enableSummary(1);
    if (oldest_first) session_->enableForward(1);
  }

  // The next page (count <= 0: everything left); empty at the end.
  std::vector<Message> read(int count) {
    rows_.rows.clear();
    int n;
    {
      py::gil_scoped_release nogil;
      n = session_->read(count);
    }
    if (n < 0) throw std::runtime_error("the message store cannot be read");
    return std::move(rows_.rows);
  }

 private:
  Rows rows_;  // outlives the session, which delivers to it
  std::unique_ptr<ZalvioReadSession> session_;
};

class Session {
 public:
  Session(const std::string &data_dir, const std::string &token, const std::string &database,
          py::object target) {
    if (g_claimed)
      throw std::runtime_error(
          "another zalvio.Client is open in this process; the library runs one engine per "
          "process, so close that one first (or use a second process)");
    join_pending();
    bridge_ = std::make_shared<Bridge>();
    bridge_->target = target.release().ptr();
    Zalvio *z = engine();
    {
      py::gil_scoped_release nogil;
      z->setListener(bridge_.get());
      // Calls are signalling only here: no media engine reaches Python.
      ZalvioCallSetFactory(0, ZalvioSignallingCall::make);
      ZalvioCallSetFactory(1, ZalvioSignallingCall::make);
      ZalvioCallSetListener(bridge_.get());
      ZalvioConferenceSetListener(bridge_.get());
    }
    g_claimed = true;
    open_ = true;
    try {
      if (z->setPath(data_dir.c_str()) != 0)
        throw py::value_error("cannot use '" + data_dir + "' as the data directory");
      int rc;
      {
        py::gil_scoped_release nogil;
        rc = z->setAccessToken(token.c_str());
      }
      if (rc != 0) throw py::value_error("the access token is malformed");
      {
        py::gil_scoped_release nogil;
        rc = z->setDatabase(database.c_str(), 0);
      }
      if (rc != 0)
        throw std::runtime_error("cannot open the message database in '" + data_dir + "'");
    } catch (...) {
      close();
      throw;
    }
  }

  ~Session() { close(); }

  void start(const std::string &server, const std::string &ca, const std::string &app) {
    check_open();
    Zalvio *z = engine();
    if (!server.empty() && z->setServer(server.c_str()) != 0)
      throw py::value_error("'" + server + "' is not a server address (host:port)");
    if (!ca.empty() && z->addTrustedCA(ca.c_str()) != 0)
      throw py::value_error("cannot read the CA certificate '" + ca + "'");
    if (!app.empty()) z->setAppName(app.c_str());
    int rc;
    {
      py::gil_scoped_release nogil;
      rc = z->start();
    }
    if (rc != 0) {
      std::lock_guard<std::mutex> guard(bridge_->lock);
      if (bridge_->token_refused) throw py::value_error("the access token was refused");
      throw std::runtime_error("the engine would not start");
    }
  }

  // Stops the engine and gives it back. Safe to call again, and from a
  // callback (then the engine thread is joined later, not by itself).
  void close() {
    if (!open_) return;
    open_ = false;
    {
      std::lock_guard<std::mutex> guard(bridge_->lock);
      bridge_->closed = true;
    }
    bridge_->changed.notify_all();
    bool on_engine_thread = t_in_callback > 0;
    Zalvio *z = engine();
    {
      py::gil_scoped_release nogil;
      z->stop();
      if (!on_engine_thread) z->wait();
      // From a callback this does not wait for the callback itself.
      z->setListener(nullptr);
      ZalvioCallSetListener(nullptr);
      ZalvioConferenceSetListener(nullptr);
    }
    if (on_engine_thread) g_join_pending = true;
    Py_CLEAR(bridge_->target);
    g_claimed = false;
  }

  // The call operations: 0, or -1 when refused (the reason comes as a status).
  int call(const std::string &peer, bool video) {
    check_open();
    py::gil_scoped_release nogil;
    return ZalvioCallStart(peer.c_str(), video ? 1 : 0);
  }
  int answer() {
    check_open();
    py::gil_scoped_release nogil;
    return ZalvioCallAnswer(0);
  }
  int hangup() {
    check_open();
    py::gil_scoped_release nogil;
    return ZalvioCallHangup();
  }

  // The conference operations: 0, or -1 when refused.
  int conference(const std::string &op, uint32_t a, uint32_t b, int c, const std::string &text) {
    check_open();
    py::gil_scoped_release nogil;
    if (op == "join") return ZalvioConferenceJoin(a);
    if (op == "publish") return ZalvioConferencePublish(a, (uint32_t)c);
    if (op == "subscribe") return ZalvioConferenceSubscribe(a, b, (uint32_t)c);
    if (op == "unsubscribe") return ZalvioConferenceUnsubscribe(a, b);
    if (op == "describe") return ZalvioConferenceDescribe(a, b, c, text.c_str());
    if (op == "leave") return ZalvioConferenceLeave();
    return -1;
  }

  Message send(const std::string &peer, const std::string &text, const std::string &file) {
    check_open();
    std::unique_ptr<ZalvioMessage> m(engine()->newMessage(peer.c_str()));
    if (!m) throw std::runtime_error("the library made no message");
    if (!text.empty() || file.empty()) m->setMessage(text.c_str());
    if (!file.empty()) m->setFilePath(file.c_str());
    {
      std::lock_guard<std::mutex> guard(bridge_->lock);
      forget_settled_sends();
      bridge_->sent[m->id] = ZALVIO_STATUS_OUTBOX;
    }
    int rc;
    {
      py::gil_scoped_release nogil;
      rc = m->send();
    }
    if (rc != 0) {
      std::lock_guard<std::mutex> guard(bridge_->lock);
      bridge_->sent.erase(m->id);
      throw std::runtime_error("the library refused the message (code " + std::to_string(rc) +
                               ")");
    }
    Message s = snapshot(*m, false);
    s.status = ZALVIO_STATUS_OUTBOX;
    return s;
  }

  // Waits until the connection is online.
  int wait_online(double timeout) {
    return wait_until(timeout, [this] {
      if (bridge_->connection == ZALVIO_ONLINE) return WAIT_DONE;
      if (bridge_->token_refused) return WAIT_TOKEN_REFUSED;
      if (bridge_->signed_out) return WAIT_SIGNED_OUT;
      return WAIT_TIMEOUT;
    });
  }

  // Waits until a message this session sent reached `wanted` (sent,
  // delivered or read; read counts as both) or failed. Returns
  // (result, latest status).
  std::pair<int, int> wait_status(uint64_t id, int wanted, double timeout) {
    int latest = -1;
    int result = wait_until(timeout, [&] {
      auto it = bridge_->sent.find(id);
      if (it == bridge_->sent.end()) return WAIT_DONE;
      latest = it->second;
      bool reached = failed_status(latest) || (latest >= wanted && latest <= ZALVIO_STATUS_READ);
      return reached ? WAIT_DONE : WAIT_TIMEOUT;
    });
    return {result, latest};
  }

  bool knows(uint64_t id) {
    std::lock_guard<std::mutex> guard(bridge_->lock);
    return bridge_->sent.count(id) != 0;
  }

  int connection() {
    std::lock_guard<std::mutex> guard(bridge_->lock);
    return bridge_->connection;
  }

  bool is_open() const { return open_; }

 private:
  void check_open() {
    if (!open_) throw std::runtime_error("the client is closed");
  }

  // Waits, without the GIL, until `state` (asked under the bridge's lock)
  // answers other than WAIT_TIMEOUT, the timeout passes or the session
  // closes. A negative timeout waits for ever.
  template <class State>
  int wait_until(double timeout, State state) {
    check_open();
    std::shared_ptr<Bridge> b = bridge_;
    py::gil_scoped_release nogil;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeout < 0 ? 1e9 : timeout));
    std::unique_lock<std::mutex> guard(b->lock);
    for (;;) {
      int s = state();
      if (s != WAIT_TIMEOUT) return s;
      if (b->closed) return WAIT_CLOSED;
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return WAIT_TIMEOUT;
      // Wake every tenth of a second, so Ctrl-C is seen promptly.
      auto slice = now + std::chrono::milliseconds(100);
      b->changed.wait_until(guard, slice < deadline ? slice : deadline);
      guard.unlock();
      bool interrupted;
      {
        py::gil_scoped_acquire gil;
        interrupted = PyErr_CheckSignals() != 0;
      }
      if (interrupted) throw py::error_already_set();
      guard.lock();
    }
  }

  // A long-running client keeps the status of every message it sent; past
  // kSentKept of them, those delivered, read or failed are forgotten (a
  // wait for them answers ValueError then). Called under the bridge's lock.
  void forget_settled_sends() {
    static const size_t kSentKept = 65536;
    if (bridge_->sent.size() < kSentKept) return;
    for (auto it = bridge_->sent.begin(); it != bridge_->sent.end();) {
      bool settled = failed_status(it->second) || it->second >= ZALVIO_STATUS_DELIVERED;
      it = settled ? bridge_->sent.erase(it) : std::next(it);
    }
  }

  std::shared_ptr<Bridge> bridge_;
  bool open_ = false;
};

// ZalvioDownload runs on the calling thread with the GIL released; its
// progress callback takes the GIL back to call Python. What the callback
// raises (Ctrl-C included) stops the download, keeps what arrived for the
// next call, and is raised again to the caller.
int download_progress(void *context, int64_t bytes, int64_t total) {
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) return 1;
  auto *fn = static_cast<py::object *>(context);
  if (fn->is_none()) return 0;
  try {
    (*fn)(bytes, total < 0 ? py::object(py::none()) : py::object(py::int_(total)));
  } catch (py::error_already_set &e) {
    e.restore();
    return 1;
  }
  return 0;
}

// Returns "" on success, else the library's reason.
std::string download(const std::string &url, const std::string &path, py::object progress) {
  char error[256] = "";
  int rc;
  {
    py::gil_scoped_release release;
    rc = ZalvioDownload(url.c_str(), path.c_str(), download_progress, &progress, error, sizeof error);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return rc == 0 ? std::string() : std::string(error[0] ? error : "download failed");
}

// ZalvioPreviewLink with the GIL released. Returns (error, fields): error
// is "" on success, else the library's reason and fields holds only "url".
py::tuple preview(const std::string &text, const std::string &image_path) {
  ZalvioLinkPreview p;
  int rc;
  {
    py::gil_scoped_release release;
    rc = ZalvioPreviewLink(text.c_str(), &p, image_path.empty() ? nullptr : image_path.c_str());
  }
  py::dict fields;
  fields["url"] = py::str(p.url);
  if (rc != 0) return py::make_tuple(std::string(p.error[0] ? p.error : "no preview"), fields);
  fields["title"] = py::str(p.title);
  fields["description"] = py::str(p.description);
  fields["site_name"] = py::str(p.siteName);
  fields["image_url"] = py::str(p.imageUrl);
  fields["image_length"] = p.imageLength;
  fields["image_width"] = p.imageWidth;
  fields["image_height"] = p.imageHeight;
  fields["media"] = (p.flags & 0x2) != 0;
  return py::make_tuple(std::string(), fields);
}

}  // namespace

PYBIND11_MODULE(_zalvio, m) {
  m.doc() = "The engine of the process, for the zalvio package (use zalvio.Client).";
  m.attr("VERSION") = ZALVIO_PYTHON_VERSION;
  m.attr("INTERFACE_VERSION") = ZalvioInterfaceVersion();

  py::class_<Message>(m, "Message")
      .def_readonly("id", &Message::id)
      .def_readonly("peer", &Message::peer)
      .def_readonly("group", &Message::group)
      .def_readonly("text", &Message::text)
      .def_property_readonly("data", [](const Message &s) { return py::bytes(s.data); })
      .def_readonly("status", &Message::status)
      .def_readonly("time", &Message::time)
      .def_readonly("incoming", &Message::incoming)
      .def_readonly("update", &Message::update)
      .def_readonly("deleted", &Message::deleted)
      .def_readonly("unread", &Message::unread)
      .def_readonly("partial", &Message::partial)
      .def_readonly("file_path", &Message::file_path)
      .def_readonly("file_url", &Message::file_url)
      .def_readonly("file_size", &Message::file_size)
      .def_property_readonly("thumbnail", [](const Message &s) { return py::bytes(s.thumbnail); })
      .def_readonly("transfer", &Message::transfer)
      .def_property_readonly("failed", [](const Message &s) { return failed_status(s.status); })
      .def("__repr__", [](const Message &s) {
        std::string who = s.group ? "group=" + std::to_string(s.group) + " peer=" : "peer=";
        return "<zalvio.Message id=" + std::to_string(s.id) + " " + who +
               py::repr(py::str(s.peer)).cast<std::string>() +
               " status=" + std::to_string(s.status) +
               " text=" + py::repr(py::str(s.text)).cast<std::string>() + ">";
      });

  py::class_<Presence>(m, "Presence")
      .def_readonly("peer", &Presence::peer)
      .def_readonly("group", &Presence::group)
      .def_readonly("activity", &Presence::activity)
      .def_readonly("value", &Presence::value)
      .def("__repr__", [](const Presence &s) {
        return "<zalvio.Presence peer=" + py::repr(py::str(s.peer)).cast<std::string>() +
               " group=" + std::to_string(s.group) + " activity=" + std::to_string(s.activity) +
               " value=" + std::to_string(s.value) + ">";
      });

  py::class_<Reader>(m, "Reader")
      .def(py::init<const std::string &, bool, bool>())
      .def("read", &Reader::read);

  py::class_<Session>(m, "Session")
      .def(py::init<const std::string &, const std::string &, const std::string &, py::object>())
      .def("start", &Session::start)
      .def("close", &Session::close)
      .def("send", &Session::send)
      .def("call", &Session::call)
      .def("answer", &Session::answer)
      .def("hangup", &Session::hangup)
      .def("conference", &Session::conference)
      .def("wait_online", &Session::wait_online)
      .def("wait_status", &Session::wait_status)
      .def("knows", &Session::knows)
      .def_property_readonly("connection", &Session::connection)
      .def_property_readonly("is_open", &Session::is_open);

  m.def("is_text", [](const std::string &text) {
    return is_text((const uint8_t *)text.data(), (uint32_t)text.size());
  });
  m.def("address", [] {
    const char *a = engine()->getAddress();
    return std::string(a ? a : "");
  });
  m.def("uid", [] { return engine()->getUid(); });
  m.def("join_pending", &join_pending);
  m.def("download", &download);
  m.def("preview", &preview);
  m.def("trust", [](const std::string &pem) { return engine()->addTrustedCA(pem.c_str()) == 0; });
  m.def("set_storage", [](const std::string &url) { return engine()->setUploadUrl(url.c_str(), nullptr) == 0; });
  m.def("is_online", [](const std::string &peer) { return engine()->isOnline(peer.c_str()) == 1; });
  m.def("last_seen", [](const std::string &peer) { return engine()->getLastSeen(peer.c_str()); });
  m.def("is_typing", [](const std::string &peer, uint32_t group) {
    return engine()->isTyping(peer.c_str(), group) == 1;
  });
  m.def("set_read", [](const std::string &peer, uint32_t group) {
    return engine()->setRead(group ? nullptr : peer.c_str(), group);
  });
  m.def("send_activity", [](const std::string &peer, uint32_t group, int activity) {
    return engine()->sendActivity(group ? nullptr : peer.c_str(), group, activity, 0, 0);
  });
  m.def("create_group", [](const std::string &name, const std::vector<std::string> &members) {
    std::vector<const char *> list;
    for (const std::string &a : members) list.push_back(a.c_str());
    return engine()->createGroup(name.c_str(), list.data(), (int)list.size());
  });
  m.def("change_group", [](uint32_t group, const std::vector<std::string> &members, bool add) {
    std::vector<const char *> list;
    for (const std::string &a : members) list.push_back(a.c_str());
    return add ? engine()->addGroupMembers(group, list.data(), (int)list.size())
               : engine()->removeGroupMembers(group, list.data(), (int)list.size());
  });
  m.def("leave_group", [](uint32_t group) { return engine()->leaveGroup(group); });
  // The stored members, or None while the list is asked for.
  m.def("group_members", [](uint32_t group) -> py::object {
    std::vector<char> text(64 * 1024);
    if (engine()->getGroupMembers(group, text.data(), (int)text.size()) < 0) return py::none();
    py::list out;
    std::string all(text.data());
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      out.append(all.substr(at, nl - at));
    return std::move(out);
  });
  m.def("set_profile_name", [](const std::string &name) {
    return engine()->setProfileName(name.c_str());
  });
  m.def("profile_name", [](const std::string &peer, uint32_t group) -> py::object {
    char name[1024];
    if (engine()->getProfileName(group ? nullptr : peer.c_str(), group, name, sizeof name) < 0)
      return py::none();
    return py::str(name);
  });
  m.def("set_blocked", [](const std::string &peer, bool block) {
    return block ? engine()->blockPeer(peer.c_str()) : engine()->unblockPeer(peer.c_str());
  });
  m.def("is_blocked", [](const std::string &peer) { return engine()->isBlocked(peer.c_str()); });
  m.def("blocked_peers", [] {
    std::vector<char> text(64 * 1024);
    std::vector<std::string> out;
    if (engine()->getBlockedPeers(text.data(), (int)text.size()) < 0) return out;
    std::string all(text.data());
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(all.substr(at, nl - at));
    return out;
  });
  m.def("e2e_enable", [](bool on) { engine()->getEndToEndEncryption()->enable(on ? 1 : 0); });
  m.def("e2e_state", [](const std::string &peer) {
    return engine()->getEndToEndEncryption()->getPeerStatus(peer.c_str());
  });
  m.def("fingerprint", [](const std::string &peer) {
    char *hex = engine()->getEndToEndEncryption()->getFingerprint(peer.c_str());
    std::string out = hex ? hex : "";
    free(hex);
    return out;
  });
  m.def("save_certificate", [](const std::string &path) {
    return engine()->getEndToEndEncryption()->saveCertificate(path.c_str());
  });
  m.def("pin", [](const std::string &peer, const std::string &path) {
    return engine()->getEndToEndEncryption()->loadPeerCertificate(peer.c_str(), path.c_str());
  });
}
