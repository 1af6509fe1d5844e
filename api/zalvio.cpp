// The public facade, its notification mapping, the end-to-end settings
// object, read sessions and the exported entry points. See zalvio.h.
#include "api/zalvio.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/message.h"
#include "api/msgprop.h"
#include "api/presence.h"
#include "codec/richmessage.h"
#include "app/app.h"
#include "core/openssl.h"
#include "http/http.h"
#include "util/logs.h"

// Used when neither HOME nor the password database gives a home, and when the home is too long for
// the output buffer.
static const char kFallbackHome[] = "/var/tmp";
static const char kSdkKind[] = "CPP";

// ---- process-wide state ------------------------------------------------

static std::atomic<CZalvio *> g_facade{nullptr};
// Bit 0 is set by the first caller of zalvio_instance to claim the building of the facade.
static std::atomic<uint32_t> g_creation{0};
// Stored with release order only after the facade is built; get_api loads it with acquire, so a
// non-null engine is seen fully constructed.
static std::atomic<IZalvio *> g_engine{nullptr};
// Read once by create_engine, when a facade is constructed; null selects query_zalvio.
static std::atomic<EngineFactory> g_engine_factory{nullptr};

IZalvio *get_api() {
  IZalvio *engine = g_engine.load(std::memory_order_acquire);
  if (!engine) LOGE("zalvio is not initialized");
  return engine;
}

CZalvio *zalvio_facade() { return g_facade.load(std::memory_order_acquire); }

void zalvio_set_engine_factory(EngineFactory factory) { g_engine_factory.store(factory); }

static IZalvio *create_engine(const char *path, uint32_t queue_size) {
  EngineFactory factory = g_engine_factory.load();
  return factory ? factory(path, queue_size) : query_zalvio(path, queue_size);
}

int zalvio_data_directory(const char *home, uid_t uid, char *out, size_t cap) {
  char *scratch = nullptr;
  // An empty HOME text counts as no home, so the password database is asked instead.
  const char *dir = home && *home ? home : nullptr;
  if (!dir) {
    // sysconf answers -1 when it gives no limit; the buffer is then 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    scratch = (char *)malloc((size_t)size);
    struct passwd entry, *found = nullptr;
    // A failed allocation, a failed lookup, no entry or an empty pw_dir each leave dir null, so
    // kFallbackHome is used. pw_dir points into scratch, so scratch is freed only after the
    // snprintf calls.
    if (scratch && getpwuid_r(uid, &entry, scratch, (size_t)size, &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
      dir = found->pw_dir;
  }
  if (!dir) dir = kFallbackHome;
  int n = snprintf(out, cap, "%s/.zalvio", dir);
  // snprintf returns the length it would have written, so n >= cap means the text was cut.
  // Example: home "/home/u" gives "/home/u/.zalvio" and n = 15.
  if (n < 0 || (size_t)n >= cap) {
    LOGE("home directory too long, using %s", kFallbackHome);
    n = snprintf(out, cap, "%s/.zalvio", kFallbackHome);
  }
  free(scratch);
  return n;
}

// ---- listener gate -----------------------------------------------------

// Callbacks this thread is inside of: setListener called from one of them
// must not wait for itself.
static thread_local int t_callback_depth = 0;

// busy_ keeps only listeners with a nonzero count, so no entry means no callback in flight. The
// caller must hold lock_.
int ListenerGate::busy_count(ZalvioListener *listener) const {
  for (const auto &entry : busy_)
    if (entry.first == listener) return entry.second;
  return 0;
}

ZalvioListener *ListenerGate::enter(ZalvioListener *target) {
  std::lock_guard<std::mutex> guard(lock_);
  // The listener is chosen under the same lock that set uses. A concurrent set either sees this
  // callback counted or has already installed the new listener before it is chosen.
  ZalvioListener *l = target ? target : listener_;
  if (!l) return nullptr;
  bool found = false;
  for (auto &entry : busy_)
    if (entry.first == l) {
      entry.second++;
      found = true;
      break;
    }
  if (!found) busy_.push_back({l, 1});
  // The depth is per thread, so set called from inside any callback on this thread knows not to
  // wait.
  t_callback_depth++;
  return l;
}

void ListenerGate::leave(ZalvioListener *listener) {
  std::lock_guard<std::mutex> guard(lock_);
  t_callback_depth--;
  for (size_t i = 0; i < busy_.size(); i++) {
    if (busy_[i].first != listener) continue;
    // An entry is erased when its count reaches 0, which keeps busy_ to the listeners in use.
    if (--busy_[i].second == 0) busy_.erase(busy_.begin() + (long)i);
    break;
  }
  // Wakes any set waiting for the previous listener to go idle; set rechecks the count itself.
  idle_.notify_all();
}

ZalvioListener *ListenerGate::current() {
  std::lock_guard<std::mutex> guard(lock_);
  return listener_;
}

// The pointer is swapped first, so new callbacks already get the new listener. The wait then
// covers only callbacks already counted for the old one.
void ListenerGate::set(ZalvioListener *listener) {
  std::unique_lock<std::mutex> guard(lock_);
  ZalvioListener *old = listener_;
  listener_ = listener;
  // Nothing to wait for with no previous listener or the same one. Inside a callback the wait
  // could count this thread's own entry and never end.
  if (!old || old == listener || t_callback_depth > 0) return;
  idle_.wait(guard, [&] { return busy_count(old) == 0; });
}

// One callback through the gate: enters on construction, leaves on
// destruction.
class Delivery {
 public:
  // enter may return null; the destructor leaves only a non-null listener, so each counted entry
  // is left exactly once when the Delivery goes out of scope.
  Delivery(ListenerGate *gate, ZalvioListener *target) : gate_(gate), l(gate->enter(target)) {}
  ~Delivery() {
    if (l) gate_->leave(l);
  }
  Delivery(const Delivery &) = delete;
  Delivery &operator=(const Delivery &) = delete;

 private:
  ListenerGate *gate_;

 public:
  ZalvioListener *const l;
};

// Runs an application callback; what it throws stops here, logged, as -1.
template <class Call>
static int guarded(const char *what, Call call) {
  try {
    // catch (...) also stops exceptions not derived from std::exception; the engine gets -1
    // instead.
    return call();
  } catch (...) {
    LOGE("listener threw an exception in %s", what);
    return -1;
  }
}

// ---- notification mapping ----------------------------------------------

// Read sessions give the engine their own listener, which comes back in
// every row they read.
static ZalvioListener *record_listener(const MessageParams *p) {
  // The session stored itself as a ZalvioListener pointer through void *, so this cast back is
  // exact. A null pointer here makes enter use the gate's current listener.
  return static_cast<ZalvioListener *>(static_cast<void *>(p->listener));
}

static bool session_row(const MessageParams *p) {
  return p->origin == ORIGIN_SESSION_READ || p->origin == ORIGIN_SUMMARY_READ;
}

// A rich payload that decodes is delivered as its fields, which point into payload and are valid
// only during this call.
int CZalvio::on_message(MessageParams *p, const char *peer, const uint8_t *payload,
                        uint32_t len) {
  MessageBundle bundle;
  memset(&bundle, 0, sizeof bundle);
  // A rich message shows as its fields (texts, file, thumbnail, a link's
  // preview), which point into the payload for the length of the call.
  if (p && (p->flags & MSG_FLAG_RICH) && payload && rich_decode(payload, len, &bundle) == 0)
    return on_message_bundle(p, peer, &bundle);
  // A failed first decode may have written partial fields, so the bundle is cleared before the raw
  // payload is put in.
  memset(&bundle, 0, sizeof bundle);
  bundle.data = payload;
  bundle.datalen = len;
  // A rich message is shown by its fields; one that does not decode by nothing.
  if (p && (p->flags & MSG_FLAG_RICH) && payload && len && rich_decode(payload, len, &bundle) != 0) {
    memset(&bundle, 0, sizeof bundle);
    bundle.lat = bundle.lon = RICH_NO_COORDINATE;
  }
  return on_message_bundle(p, peer, &bundle);
}

int CZalvio::on_message_bundle(MessageParams *p, const char *peer, MessageBundle *bundle) {
  if (!p) return 0;
  // A read-session row carries the session object as its listener and is delivered there; other
  // rows go to the current listener.
  Delivery d(&gate_, record_listener(p));
  if (!d.l) return 0;
  MessageBundle empty;
  memset(&empty, 0, sizeof empty);
  // A null bundle is replaced by an all-zero one on this stack, so the message object never gets
  // null.
  if (!bundle) bundle = &empty;
  bool update = (p->flags & PROP_FLAG_UPDATE) != 0;
  // For transfer_mode 1 or 2 the engine starts the message's file transfer before the listener
  // hears of it. An update, or a message whose file already failed, does not start it.
  if ((bundle->transfer_mode == 1 || bundle->transfer_mode == 2) &&
      !(p->flags & (PROP_FLAG_UPDATE | PROP_FLAG_FILE_FAILED)))
    engine_->file_transfer_start(p->id, 0, nullptr, nullptr);
  // The message object lives on this stack and wraps p, bundle and peer, which are valid only for
  // this call.
  ZalvioMessageImpl message(p, bundle, peer);
  message.set_borrowed();
  int r = guarded("onMessage", [&] {
    return update ? d.l->onMessageUpdate(message) : d.l->onMessage(message);
  });
  // A negative answer stops a page of a read session; live deliveries
  // ignore it.
  return session_row(p) ? r : 0;
}

int CZalvio::on_message_status(MessageParams *p, const char *peer, int last) {
  (void)last;
  if (!p) return 0;
  // Status callbacks go to the current listener even for rows of a read session.
  Delivery d(&gate_, nullptr);
  if (!d.l) return 0;
  ZalvioMessageImpl message(p, nullptr, peer);
  message.set_borrowed();
  guarded("onMessageStatus", [&] { return d.l->onMessageStatus(message); });
  return 0;
}

// The facade has no thumbnails of its own to offer.
int CZalvio::on_thumbnail_request(int file_type, const char *path, ThumbImage *out) {
  (void)file_type, (void)path, (void)out;
  return -1;
}

int CZalvio::on_status(int status, uint32_t detail, uint32_t reserved1, uint32_t reserved2) {
  (void)detail, (void)reserved1, (void)reserved2;
  // Bundle acknowledgements are the engine's business.
  if (status == STATUS_SENT) return 0;
  Delivery d(&gate_, nullptr);
  if (!d.l) return 0;
  // The connection-status callback is the one whose answer is passed back to the engine.
  return guarded("onConnectionStatus", [&] { return d.l->onConnectionStatus(status); });
}

int CZalvio::on_activity(MessageParams *p, const char *peer, int type, int value) {
  Delivery d(&gate_, nullptr);
  if (!d.l) return 0;
  // With a null p the presence has group 0. Type and value are stored as unsigned values.
  ZalvioPresenceImpl presence(peer, p ? p->groupid : 0);
  presence.activity = (uint32_t)type;
  presence.value = (uint32_t)value;
  guarded("onPresence", [&] { return d.l->onPresence(presence); });
  return 0;
}

int CZalvio::on_e2e_status(const char *address, int state) {
  Delivery d(&gate_, nullptr);
  if (!d.l) return 0;
  guarded("onEndToEndEncryption", [&] { return d.l->onEndToEndEncryption(address, state); });
  return 0;
}

// ---- the facade --------------------------------------------------------

static bool empty_text(const char *s) { return !s || !*s; }

// Null stays null; the copies are released with free.
static char *copy_text(const char *s) { return s ? strdup(s) : nullptr; }

CZalvio::CZalvio(const char *data_dir, int buffer_size, uint8_t platform,
                 const char *wrapper_version)
    : platform_(platform) {
  if (buffer_size == 0) buffer_size = FACADE_DEFAULT_BUFFER;
  // 0 selects 128000. Any value up to 64000, negatives included, becomes 64000: 1000 gives 64000,
  // 200000 stays 200000.
  uint32_t queue = buffer_size > (int)FACADE_MIN_BUFFER ? (uint32_t)buffer_size : FACADE_MIN_BUFFER;
  // create_engine uses the factory installed before this construction, else query_zalvio.
  engine_ = create_engine(data_dir ? data_dir : "/var/tmp/.zalvio", queue);
  // The facade registers itself as the engine's INotify on the message channel; the on_* methods
  // above are called through that.
  engine_->register_listener(CHANNEL_MESSAGE, static_cast<INotify *>(this), 1);
  wrapper_version_ = copy_text(wrapper_version);
  e2e_ = new EndToEndEncryption(engine_);
}

// The facade lives until the process ends; this runs only for facades
// that never became the singleton.
CZalvio::~CZalvio() {
  delete e2e_;
  free(path_);
  free(app_name_);
  free(wrapper_version_);
}

int CZalvio::getConnectionStatus() { return engine_->connection_status(); }

int CZalvio::setPath(const char *path) {
  if (empty_text(path)) return -1;
  {
    // The stored copy is replaced under texts_lock_, which start also holds; the engine call runs
    // outside the lock.
    std::lock_guard<std::mutex> guard(texts_lock_);
    free(path_);
    path_ = strdup(path);
  }
  return engine_->set_paths(path, nullptr);
}

const char *CZalvio::getBasePath() { return engine_->get_base_path(); }
const char *CZalvio::getDatabasePath() { return engine_->get_database_path(); }
const char *CZalvio::getImagePath(int sent) { return engine_->get_image_path(sent); }
const char *CZalvio::getVideoPath(int sent) { return engine_->get_video_path(sent); }
const char *CZalvio::getAudioPath(int sent) { return engine_->get_audio_path(sent); }
const char *CZalvio::getFilePath(int sent) { return engine_->get_file_path(sent); }

// The application must learn when its store did not open: it would
// otherwise run on without history and lose what it sends offline.
int CZalvio::setDatabase(const char *name, uint32_t resetTables) {
  if (empty_text(name)) return -1;
  // Tables are reset before the store is opened; 0 skips the reset.
  if (resetTables) engine_->reset_database(resetTables);
  return engine_->open_database(name);
}

int CZalvio::resetDatabase(uint32_t tables) {
  return tables ? engine_->reset_database(tables) : 0;
}

int CZalvio::backupDatabase(const char *path) {
  return empty_text(path) ? -1 : engine_->db_backup_restore(path, 1);
}

int CZalvio::restoreDatabase(const char *path) {
  return empty_text(path) ? -1 : engine_->db_backup_restore(path, 0);
}

int CZalvio::setAccessToken(const char *token) { return engine_->set_credentials(token); }

ZalvioEndToEndEncryption *CZalvio::getEndToEndEncryption() { return e2e_; }

void CZalvio::setPresenceMode(uint8_t mode) { engine_->set_presence_mode(mode); }

int CZalvio::setUploadUrl(const char *url, const char *auth) {
  return engine_->set_upload_url(url, auth);
}

int CZalvio::setListener(ZalvioListener *listener) {
  gate_.set(listener);
  return 0;
}

uint64_t CZalvio::getTimestamp() { return engine_->now_ms(); }

// Only the low 32 bits of id reach the store: 0x100000005 resends message 5.
int CZalvio::resendMessage(uint64_t id) { return engine_->db_resend_failed(id & 0xFFFFFFFFull); }

int CZalvio::sendActivity(const char *to, uint32_t groupid, int activity, int value,
                          int interval) {
  // A peer or a group is needed; with a group, to may be null.
  if (empty_text(to) && groupid == 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = groupid;
  return engine_->send_activity(&p, to, activity, value, interval);
}

int CZalvio::setBufferSize(int size, int ignored) {
  (void)ignored;
  // Zero or negative sizes reach the engine as 0.
  return engine_->set_queue_size(size > 0 ? (uint32_t)size : 0);
}

// The same engine call serves all three; each passes -1 for the argument it does not set.
int CZalvio::setDeleteWindow(int seconds) { return engine_->db_set_edit_window(seconds, -1); }
int CZalvio::getDeleteWindow() { return engine_->db_set_edit_window(-1, -1); }
int CZalvio::setRemoteActions(int mask) { return engine_->db_set_edit_window(-1, mask); }

int CZalvio::delete_ids(const uint64_t *ids, int count, int tombstone, int remote) {
  // A null array or a count of 0 or less fails before the engine is called. The wipe forms pass
  // tombstone 1, the remove and delete forms 0.
  if (!ids || count <= 0) return -1;
  return engine_->delete_messages_by_id(ids, count, tombstone, remote);
}

int CZalvio::wipeMessages(const uint64_t *ids, int count, int remote) {
  return delete_ids(ids, count, 1, remote);
}
int CZalvio::removeMessage(uint64_t id, int remote) { return delete_ids(&id, 1, 0, remote); }
int CZalvio::wipeMessage(uint64_t id) { return delete_ids(&id, 1, 1, 0); }
int CZalvio::deleteMessages(const uint64_t *ids, int count, int remote) {
  return delete_ids(ids, count, 0, remote);
}
int CZalvio::deleteMessage(uint64_t id, int remote) { return delete_ids(&id, 1, 0, remote); }
int CZalvio::deleteMessage(uint64_t id) { return delete_ids(&id, 1, 0, 0); }

// The application gives whole seconds; the store compares milliseconds.
int CZalvio::deleteConversation(const char *peer, uint32_t groupid, uint32_t before) {
  if (empty_text(peer) && groupid == 0) return -1;
  // The cast to 64 bits comes before the multiply, so 1700000000 seconds becomes 1700000000000 ms.
  // A 32-bit multiply would wrap above 4294967 seconds.
  return engine_->delete_conversation(0, peer, groupid, (uint64_t)before * 1000);
}

int CZalvio::setCapability(int flag, uint64_t value) {
  engine_->set_capability(flag, value);
  return 0;
}

ZalvioReadSession *CZalvio::createReadSession(const char *peer, uint32_t groupid,
                                              uint64_t ignored, ZalvioListener *listener) {
  (void)ignored;
  // Without its own listener the session keeps the listener current at creation; a later
  // setListener does not reach it. The caller owns the returned object.
  return new ZalvioReadSessionImpl(engine_, peer, groupid, listener ? listener : gate_.current());
}

int CZalvio::start() {
  {
    std::lock_guard<std::mutex> guard(texts_lock_);
    // The app name and wrapper version are read under texts_lock_, so a concurrent setAppName
    // cannot free them during the call. They reach the engine before it starts.
    engine_->versions(platform_, kSdkKind, app_name_, wrapper_version_, nullptr);
  }
  return engine_->start();
}

int CZalvio::stop() { return engine_->stop(); }
int CZalvio::setForeground() { return engine_->set_foreground(1); }
int CZalvio::wait() { return engine_->wait(); }
uint32_t CZalvio::getUid() { return engine_->get_uid(); }
const char *CZalvio::getAddress() { return engine_->get_address(); }

void CZalvio::setAppName(const char *name) {
  std::lock_guard<std::mutex> guard(texts_lock_);
  free(app_name_);
  app_name_ = copy_text(name);
}

uint32_t CZalvio::getUniqueMessageId() { return engine_->random_id(); }
void *CZalvio::identity(void *p) { return p; }

int CZalvio::setKey(const char *name, const char *value) {
  if (empty_text(name) || !value) return -1;
  return engine_->db_set_value(name, value);
}

char *CZalvio::getKey(const char *name) {
  if (empty_text(name)) return nullptr;
  char *copy = nullptr;
  // The engine allocates the copy. On failure any partial copy is freed and null returned; on
  // success the caller frees it.
  if (engine_->db_get_value(name, &copy, nullptr) < 0) {
    free(copy);
    return nullptr;
  }
  return copy;
}

int CZalvio::deleteKey(const char *name) {
  return empty_text(name) ? -1 : engine_->db_delete_key(name);
}

int CZalvio::setConfig(uint32_t code, uint32_t value) {
  engine_->set_config(code, value);
  return 0;
}

int CZalvio::setConfig(uint32_t code, const char *value) {
  (void)value;
  engine_->set_config(code, 0);
  return 0;
}

int CZalvio::getServerFlag() { return engine_->login_flag_query(); }

ZalvioMessage *CZalvio::newMessage(const char *peer, uint32_t groupid) {
  return new ZalvioMessageImpl(peer, groupid);
}
ZalvioMessage *CZalvio::newMessage(const char *peer) { return newMessage(peer, 0u); }
ZalvioMessage *CZalvio::newMessage(uint32_t groupid) { return newMessage(nullptr, groupid); }

ZalvioPresence *CZalvio::newPresence(const char *peer, uint32_t groupid) {
  return new ZalvioPresenceImpl(peer, groupid);
}

ZalvioMessage *CZalvio::newMessageProperties(const char *peer) { return newMessage(peer, 0u); }
ZalvioMessage *CZalvio::newMessageProperties(uint32_t groupid) {
  return newMessage(nullptr, groupid);
}
ZalvioPresence *CZalvio::newPresence(const char *peer) { return newPresence(peer, 0u); }
ZalvioPresence *CZalvio::newPresence(uint32_t groupid) { return newPresence(nullptr, groupid); }

int CZalvio::setServer(const char *hostPort) {
  return empty_text(hostPort) ? -1 : engine_->set_server(hostPort);
}

// The engine's connection and the HTTP client both trust the CA from now on.
int CZalvio::addTrustedCA(const char *pemFile) {
  // If the engine's TLS store refuses the file, the HTTP client is not touched.
  if (empty_text(pemFile) || ssl_add_trusted_ca(pemFile) != 0) return -1;
  return http_add_trusted_ca(pemFile);
}

// ---- presence and read state ---------------------------------------------

// The engine answers -1 where it keeps no presence; the application hears
// "not online".
int CZalvio::isOnline(const char *peer) {
  // Any engine answer other than 1, including -1, becomes 0.
  return empty_text(peer) ? 0 : engine_->is_online(peer) == 1 ? 1 : 0;
}
int CZalvio::getLastSeen(const char *peer) { return empty_text(peer) ? -1 : engine_->last_seen(peer); }
int CZalvio::isTyping(const char *peer, uint32_t groupid) {
  return empty_text(peer) ? 0 : engine_->is_typing(peer, groupid) == 1 ? 1 : 0;
}
int CZalvio::setRead(const char *peer, uint32_t groupid) {
  if (!groupid && empty_text(peer)) return -1;
  // A group wins: with groupid set the peer is not passed.
  return engine_->db_mark_read(groupid, groupid ? nullptr : peer, 0, 0);
}

// ---- end-to-end settings -----------------------------------------------

EndToEndEncryption::EndToEndEncryption(IZalvio *engine) : engine_(engine) {}

void EndToEndEncryption::enable(int on) {
  enabled_ = on ? 1 : 0;
  // Off sends level 0; on sends the stored level, 5 until setLevel. option_ is always sent as 0 or
  // 1.
  engine_->e2e_set_level(on ? (int)level_ : 0, option_ ? 1 : 0);
}

int EndToEndEncryption::getPeerStatus(const char *peer) { return engine_->e2e_get_status(peer); }
int EndToEndEncryption::isActive(const char *peer) { return engine_->e2e_is_active(peer); }

int EndToEndEncryption::setLevel(uint32_t level) {
  level_ = level;
  // While disabled the level is only kept for the next enable(1).
  return enabled_ ? engine_->e2e_set_level((int)level, option_ ? 1 : 0) : 0;
}

int EndToEndEncryption::setCiphers(uint32_t allowed, uint32_t preferred) {
  return engine_->e2e_set_ciphers(allowed, preferred);
}

int EndToEndEncryption::setPassword(const char *peer, const void *data, int len) {
  // A null data pointer sends length 0 whatever len says.
  return engine_->e2e_set_password(peer, data, data ? len : 0);
}

int EndToEndEncryption::setTagLength(uint32_t n) { return engine_->e2e_set_tag_length((int)n); }

int EndToEndEncryption::setAuthenticatedData(const char *peer, const void *data, int len) {
  return engine_->e2e_set_aad(peer, data, data ? len : 0);
}

int EndToEndEncryption::saveCertificate(const char *path) {
  return engine_->e2e_save_certificate(path);
}

int EndToEndEncryption::loadCertificate(const char *path) {
  return engine_->e2e_load_certificate(nullptr, path);
}

int EndToEndEncryption::loadPeerCertificate(const char *peer, const char *path) {
  return engine_->e2e_load_certificate(peer, path);
}

const char *EndToEndEncryption::getPeerName(const char *peer) {
  return engine_->e2e_get_peer_info(peer, 0);
}

const char *EndToEndEncryption::getPeerCommonName(const char *peer) {
  return engine_->e2e_get_peer_info(peer, 1);
}

char *EndToEndEncryption::fingerprint(const char *peer, int mode) {
  char buffer[FACADE_FINGERPRINT_SIZE];
  memset(buffer, 0, sizeof buffer);
  engine_->e2e_get_fingerprint(peer, mode, buffer);
  // The buffer is zeroed and its last byte forced to 0, so strdup stops inside it even if the
  // engine fills it. The caller frees the copy.
  buffer[sizeof buffer - 1] = 0;
  return strdup(buffer);
}

char *EndToEndEncryption::getFingerprint(const char *peer) { return fingerprint(peer, 0); }
char *EndToEndEncryption::getPeerFingerprint(const char *peer) { return fingerprint(peer, 1); }

int EndToEndEncryption::setKeyLifetime(int root, int minUses, int maxUses, int minSeconds,
                                       int maxSeconds) {
  return engine_->e2e_set_key_lifetime(root, minUses, maxUses, minSeconds, maxSeconds);
}

// ---- read sessions -----------------------------------------------------

ZalvioReadSessionImpl::ZalvioReadSessionImpl(IZalvio *engine, const char *peer, uint32_t groupid,
                                             ZalvioListener *listener)
    : engine_(engine), peer_(copy_text(peer)), groupid_(groupid), listener_(listener) {}

// An open engine session holds a pointer to this object: close it first.
ZalvioReadSessionImpl::~ZalvioReadSessionImpl() {
  stop();
  free(peer_);
  free(search_);
}

// One engine call opens, changes and closes a session. session_id_ 0 with the read flags opens
// one, and SESSION_CLOSE with an id closes it. listener_data passes this object, so the rows come
// back to onMessage below.
int ZalvioReadSessionImpl::session_call(uint32_t flags) {
  return engine_->db_create_read_session(session_id_, flags, 0, peer_, groupid_, search_,
                                         listener_data());
}

int ZalvioReadSessionImpl::start() {
  // An open session is reused, so read and sync open one on first use and later calls go to the
  // same one.
  if (session_id_) return 0;
  int id = session_call(flags_);
  // The engine's answer is the new id; 0 or a negative answer leaves the session closed.
  if (id <= 0) return -1;
  session_id_ = (uint32_t)id;
  return 0;
}

int ZalvioReadSessionImpl::read(int count) {
  if (start() != 0) return -1;
  return engine_->db_read_messages(session_id_, count);
}

int ZalvioReadSessionImpl::stop() {
  if (!session_id_) return 0;
  int r = session_call(SESSION_CLOSE);
  // The id is cleared even when closing fails, so the next start opens a fresh session.
  session_id_ = 0;
  return r < 0 ? -1 : 0;
}

int ZalvioReadSessionImpl::sync(int count) {
  if (start() != 0) return -1;
  return engine_->db_sync_from_server(session_id_, count);
}

// The option is kept as well, so that a session started again reads with
// receipts as last asked.
int ZalvioReadSessionImpl::enableReadReceipt(int on) {
  option(SESSION_RECEIPTS, on);
  if (!session_id_) return 0;
  // An open session is sent only the receipts bit or 0, not the whole flags_.
  return session_call(on ? (uint32_t)SESSION_RECEIPTS : 0u) < 0 ? -1 : 0;
}

ZalvioReadSession *ZalvioReadSessionImpl::option(uint32_t bits, int on) {
  if (on)
    flags_ |= bits;
  else
    flags_ &= ~bits;
  return this;
}

ZalvioReadSession *ZalvioReadSessionImpl::enableSummary(int on) { return option(SESSION_SUMMARY, on); }
ZalvioReadSession *ZalvioReadSessionImpl::enableForward(int on) { return option(SESSION_FORWARD, on); }
ZalvioReadSession *ZalvioReadSessionImpl::enableFiles(int on) { return option(SESSION_FILES, on); }
ZalvioReadSession *ZalvioReadSessionImpl::enableIncludeMode(int on) {
  return option(SESSION_INCLUDE, on);
}
ZalvioReadSession *ZalvioReadSessionImpl::enableMissedCalls(int on) {
  return option(SESSION_MISSED_CALLS, on);
}
ZalvioReadSession *ZalvioReadSessionImpl::enableIncomingCalls(int on) {
  return option(SESSION_INCOMING_CALLS, on);
}
ZalvioReadSession *ZalvioReadSessionImpl::enableOutgoingCalls(int on) {
  return option(SESSION_OUTGOING_CALLS, on);
}
ZalvioReadSession *ZalvioReadSessionImpl::enableCalls(int on) { return option(SESSION_CALLS, on); }

int ZalvioReadSessionImpl::onMessage(ZalvioMessage &message) {
  // The listener's answer passes back unchanged; without a listener the row is dropped with 0.
  return listener_ ? listener_->onMessage(message) : 0;
}

int ZalvioReadSessionImpl::onMessageUpdate(ZalvioMessage &message) {
  return listener_ ? listener_->onMessageUpdate(message) : 0;
}

int ZalvioReadSessionImpl::onMessageStatus(ZalvioMessage &) { return 0; }
int ZalvioReadSessionImpl::onPresence(ZalvioPresence &) { return 0; }
int ZalvioReadSessionImpl::onConnectionStatus(int) { return 0; }
int ZalvioReadSessionImpl::onEndToEndEncryption(const char *, int) { return 0; }

// ---- creation and exports ----------------------------------------------

static void stop_at_unload() {
  // Does nothing before the facade exists.
  CZalvio *z = zalvio_facade();
  if (z) z->stop();
}

// The first caller builds the facade completely (engine, listener
// registration, data directory) before publishing it; others arriving
// meanwhile wait for the pointer.
Zalvio *zalvio_instance(int buffer_size, uint8_t platform, const char *wrapper_version) {
  CZalvio *z = zalvio_facade();
  if (z) return z;
  uint32_t previous = g_creation.load();
  // The loop sets bit 0 atomically; on failure compare_exchange_weak reloads previous and tries
  // again, so previous ends as the value before the set.
  while (!g_creation.compare_exchange_weak(previous, previous | 1)) {
  }
  // Another caller claimed creation. This one polls every FACADE_CREATION_WAIT_US microseconds
  // until the facade is published.
  if (previous & 1) {
    while (!(z = zalvio_facade())) usleep(FACADE_CREATION_WAIT_US);
    return z;
  }
  char dir[FACADE_DATA_DIR_SIZE];
  zalvio_data_directory(getenv("HOME"), getuid(), dir, sizeof dir);
  z = new CZalvio(dir, buffer_size, platform, wrapper_version);
  // Builds the data directory text and gives it to the engine, like an application's own setPath
  // call.
  z->setPath(dir);
  // The engine is published before the facade, both with release order, so get_api already works
  // when zalvio_facade turns non-null.
  g_engine.store(z->engine(), std::memory_order_release);
  // The unload hook stops the facade's engine.
  g_library_unload_hook = stop_at_unload;
  g_facade.store(z, std::memory_order_release);
  return z;
}

