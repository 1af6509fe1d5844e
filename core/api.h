// CAPI: the core engine object.
//
// One CAPI owns the server connection, the engine thread, the outgoing
// queue, the listener table, the peer and group tables, the timer queue and
// the engine settings. The application layer (DBApp) derives from it and
// adds the local database; the public facade drives it through IZalvio.
//
// The engine thread ("zalvio-api") runs main_thread: connect, log in, serve
// the connection in main_loop, wait, reconnect. Application threads never
// touch the socket: they configure, queue messages and wake the thread
// through the wake-up pair.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/config.h"
#include "core/ipc.h"
#include "core/izalvio.h"
#include "core/izalvio_defaults.h"
#include "core/loginapi.h"
#include "core/net.h"
#include "core/openssl.h"
#include "core/timer.h"
#include "codec/tlv.h"
#include "e2e/e2e.h"
#include "util/paths.h"
#include "util/circular.h"
#include "util/hashmap.h"
#include "util/int64map.h"

struct AllocPool;

enum ConnectionStatus {
  STATUS_NONE = 0,
  STATUS_ONLINE = 1,
  STATUS_OFFLINE = 2,
  STATUS_SIGNOUT = 3,
  STATUS_AUTHFAIL = 4,
  STATUS_STOPPED = 5,
  STATUS_CONNECTING = 6,
  STATUS_CONNECTFAILED = 7,
  STATUS_NONETWORK = 8,
  STATUS_ONPREMISE_DOWN = 9,
  STATUS_STORED_LIMIT = 10,  // codes up to this one are kept as the connection status
  STATUS_SENT = 11,
  STATUS_ACCOUNT_NOTICE = 20,
  STATUS_ACCOUNT_NOTICE2 = 21,
};

enum StopReason : uint8_t {
  STOP_NONE = 0,
  STOP_API = 1,
  STOP_AUTHFAIL = 2,
  STOP_EXPIRED_TOKEN = 3,
  STOP_SIGNED_OUT = 4,
};

enum : uint32_t {
  LISTENER_SLOTS = 256,
  LISTENER_BLOCK = 16,                  // slots per bitmap byte
  QUEUE_MIN_SIZE = 64000,
  QUEUE_EXTRA = 4096,
  RECV_BUFFER_INITIAL = 64000,
  SERVER_HOST_MAX = 64,
  PORTS_MAX = 8,
  TOKEN_MIN_LENGTH = 39,
  TOKEN_MIN_SERIAL = 1024,              // below this a serial is bad
  TOKEN_SANE_SERIAL = 3823239,          // start refuses serials up to this
  TOKEN_MAX_FORGIVEN = 3,
  BUILD_TIMESTAMP = 1680277546,         // seconds since the epoch
  ENGINE_STACK_SIZE = 126976,
  THREAD_LOCK_TIMEOUT_MS = 10000,
  RETRY_MIN_GAP_US = 2000000,           // between two connection attempts
  INTERFACE_VERSION_QUERY = 4,          // query_zalvio_interface_version
  INTERFACE_VERSION_PUBLIC = 3,         // ZalvioInterfaceVersion
};

// Defaults of a new engine.
enum : uint64_t {
  DEFAULT_PING_INTERVAL_S = 300,
  DEFAULT_KEEPALIVE_IDLE_S = 60,
  DEFAULT_KEEPALIVE_INTERVAL_S = 1,
  DEFAULT_KEEPALIVE_COUNT = 1,
  DEFAULT_BATCH_DELAY_US = 200000,
  DEFAULT_RESPONSE_TIMEOUT_US = 30000000,
  DEFAULT_EXPIRY_S = 2592000,
  DEFAULT_DEVICE_TYPE = 4,
  DEFAULT_PRESENCE_MODE = 2,
};

// Result codes of sending a message.
enum SendResult {
  SEND_OK = 0,
  SEND_BAD_ARGS = 133,
  SEND_E2E_FAILED = 138,
  SEND_STOPPING = 155,
  SEND_BUSY = 157,
  SEND_FULL = 158,
};

enum : uint32_t {
  MESSAGE_MAX_PAYLOAD = 31936,
  QUEUE_ENTRY_HEADER = 8,
  QUEUE_ADDRESS_MAX = 254,        // with its zero it fits the entry's length byte
  BUNDLE_BUFFER = 8 + 32056,
  BUNDLE_RECORD_SLACK = 128,
  GROUP_BROADCAST = 30,           // group id of a broadcast without destination
  PEER_UID_FRESH_S = 604799,      // a peer's uid is written instead of its address
  PEER_REFRESH_S = 86400,
  PEER_VERSION_STALE_S = 1800,
  PEER_VERSION_RENEW_EXPIRY_S = 3600,
  PROFILE_CHECK_DEFAULT = 255,
};

static const char WEBHOOK_ADDRESS[] = "zalvio-webhook-user";

// One peer the engine talked to: made on first use, kept for the engine's
// whole life. Application threads reach entries too (a send, an end-to-end
// operation, set_peer_uid), so each field's owner is written beside it.
struct PeerEntry {
  char *address;              // set before the entry is published; read-only after
  // peers_lock: senders, set_peer_uid and the incoming path all bind uids,
  // and every send stamps the entry
  uint32_t uid;
  uint32_t lookup_s;          // last uid/address refresh
  uint32_t version_stamp_s;   // when our version was last sent to it
  uint64_t last_sent_ms;
  // engine thread: written by the incoming path
  uint32_t profileversion;
  uint32_t peerversion;       // the peer's protocol version
  uint64_t last_read_ms;      // last message it received or read
  uint64_t last_activity_ms;
  uint64_t prev_activity_ms;
  // e2e_ctx->lock
  int e2e_state;
  E2ePeer *e2e;               // end-to-end record, made on first use
};

// One group the engine sent to or heard from: made on first use (by a
// sender or the engine thread), kept for the engine's whole life.
struct GroupEntry {
  uint32_t gid;               // set before the entry is published; read-only after
  uint16_t param;             // engine thread: read from group messages, sent with ours
  // peers_lock
  uint8_t in_call;            // the conference's active count, capped at 255
  uint32_t members;           // filled in by on_group_created
  uint32_t flags;             // contact flags known here (CONTACT_FLAG_LEFT)
};

// Fields decoded from an access token.
struct AccessToken {
  uint32_t uid;
  uint32_t options;
  uint64_t serial;
  uint32_t app_id;
  uint32_t identity3;
  uint8_t key[16];
  char key_text[33];
};

// Decodes the token layout; 0, or -1 (logged) when it is malformed.
int token_decode(const char *token, AccessToken *out);

// The listener table: one slot per channel, a bitmap of occupied blocks of
// 16 slots, the highest registered index below and from 128, and the
// default listener used for channels without one.
struct ListenerTable {
  INotify *slot[LISTENER_SLOTS];
  uint8_t blocks[LISTENER_SLOTS / LISTENER_BLOCK];
  int high_low;
  int high_high;
  int default_index;
};

// What main_thread needs to decide how long to wait before an attempt.
struct RetryClock {
  uint64_t now_us;
  uint64_t last_attempt_us;   // 0 before the first attempt
  int fast_retry;             // 0-5
};

// Microseconds to wait before the next attempt may start (0: go now).
uint64_t retry_gap_us(const RetryClock &c);
// The first attempt after a restart waits 3 s per persisted failure,
// clamped to 5..15 s, counted from the persisted attempt time.
uint64_t restart_backoff_us(uint32_t failures, uint32_t last_attempt_s, uint64_t now_us);

class CAPI : public IZalvioDefaults, public SslListener {
 public:
  CAPI(const char *path, uint32_t queue_size);
  ~CAPI() override;

  // ---- IZalvio: operations kept from the configuration and lifecycle ----
  int start() override;
  int wait() override;
  int stop() override;
  int versions(int platform, const char *sdk_kind, const char *app_name, const char *api_version,
               const char *os_version) override;
  int set_cpu(int count, uint64_t descriptor, int flags) override;
  int set_credentials(const char *token) override;
  int register_listener(int channel, INotify *listener, int make_default) override;
  int register_listener_internal(int channel, INotify *listener, int make_default) override;
  int set_server(const char *host) override;
  int is_logged_in() override;
  int connection_status() override;
  uint32_t get_uid() override { return uid.load(); }
  uint32_t get_app_id() override { return app_id; }

  // ---- IZalvio: the rest the engine itself serves, in interface order.
  // The answers of the operations it does not serve come from
  // IZalvioDefaults.
  int login_flag_query() override;
  uint32_t get_app_value() override;
  int set_foreground_state(int foreground) override;
  int set_port_setting(int setting) override;
  int set_app_value(uint32_t value) override;
  int set_engine_flags(uint32_t flags) override;
  int set_client_kind(uint32_t kind, const char *text) override;
  int set_paths(const char *root, const char *temp) override;
  int set_upload_url(const char *url, const char *auth) override;
  int set_presence_mode(int mode) override;
  int set_device_type(int type) override;
  int set_device_class(int device_class) override;
  int temp_file_name(const char *prefix, const char *ext, char *out, int cap) override;
  const char * get_base_path() override;
  const char * get_database_path() override;
  const char * get_tn_path() override;
  const char * get_profiles_path() override;
  const char * get_media_folder(int type, int dated, int sent) override;
  const char * get_image_path(int sent) override;
  const char * get_video_path(int sent) override;
  const char * get_audio_path(int sent) override;
  const char * get_file_path(int sent) override;
  int set_profile_check(uint32_t mask) override;
  uint32_t get_profile_check() override;
  uint32_t get_tuning_value() override;
  uint32_t random_id() override;
  uint64_t now_ms() override;
  int profile_picture_path(const char *address, uint32_t gid, int self, char *out, int cap) override;
  int profile_thumbnail_path(const char *address, uint32_t gid, int self, int large, char *out, int cap) override;
  int delete_profile_pictures(const char *address, uint32_t gid, int self) override;
  uint32_t last_login_time() override;
  uint32_t get_primary_uid() override;
  uint32_t get_installation_id() override;
  uint32_t get_identity3() override;
  const char * get_address() override;
  const char * get_app_name() override;
  uint32_t get_server_uid() override;
  int is_own_uid(uint32_t uid) override;
  uint64_t local_id(uint64_t id) override;
  uint32_t get_effective_uid() override;
  const char * get_effective_address() override;
  int is_sfu_mode() override;
  uint32_t get_server_value() override;
  int set_config(uint32_t code, uint32_t value) override;
  int tlv_find_item(const uint8_t *buf, uint32_t len, uint32_t type, const uint8_t **value) override;
  uint64_t server_time_us() override;
  uint32_t server_time_s() override;
  int name_short(const char *name, char *out, int cap) override;
  int phone_country_code(const char *number) override;
  int mcc_to_country_code(uint32_t mcc) override;
  int map_image_url(int zoom, const char *key, char *out, int cap, double latitude, double longitude) override;
  int format_phone(const char *number, uint32_t country, uint32_t flags, char *out, int cap) override;
  int extract_digits(const char *text, int normalise, char *out) override;
  int make_directories(const char *path, uint32_t mode, int parents_only) override;
  int copy_file(const char *from, const char *to) override;
  int64_t file_size(const char *path) override;
  int write_file(const char *path, const void *data, uint32_t len) override;
  int read_file(const char *path, uint8_t **data, uint32_t *len) override;
  int remove_file_below(const char *dir, const char *path) override;

  // ---- IZalvio: transport and the outgoing path (any thread) ----
  int set_network(int type, const char *ip, int value) override;
  int set_trusted_ca(const char *pem_file);              // before start
  int set_tls_verify(int on);                            // before start; off only for development
  void on_new_session(SSL_SESSION *session) override;  // also the TLS listener's
  int message(MessageParams *p, const char *address, const uint8_t *payload, uint32_t len) override;
  int notify_send() override;
  int send_webhook(const char *address, uint64_t id, uint32_t expiry, const uint8_t *payload,
                   uint32_t len) override;
  int set_push_token(const char *token, int voip) override;
  int set_queue_size(uint32_t bytes) override;
  int set_foreground(int on) override;
  int set_peer_uid(uint32_t uid, const char *address) override;

  // ---- hooks the application layer replaces ----
  virtual bool call_active() { return false; }
  // Engine thread: runs the call timers; ms until they want to run again,
  // 0 for no need. Runs while connected and between connection attempts.
  virtual uint64_t call_timer() { return 0; }
  // Around the records of one received or acknowledged bundle.
  virtual void batch_begin() {}
  virtual void batch_end() {}
  virtual bool local_store() { return false; }
  virtual bool linked_device() { return false; }

  // ---- what the call modules reach of the engine (any thread) ----
  uint8_t platform_code() const { return platform; }
  uint32_t call_restrictions();  // login item 17
  uint32_t max_call_s();         // login item 46
  int network_kind() const { return network_type.load(); }  // 255 unknown
  uint32_t login_flags();
  INotify *listener_for(int channel) const;
  PeerEntry *bind_peer(uint32_t uid, const char *address);
  // Sets the group's conference mark (making the entry when needed); the
  // previous mark, or -1 when no entry could be made.
  int mark_group_call(uint32_t gid, uint8_t mark);
  int wake_if_running();

  // ---- the message fuzzer's way in (engine thread) ----
  int message_decode(uint8_t op, const uint8_t *body, uint32_t len, bool sent_mode);
  // Forgets the sender of the last decoded record: a new connection's first
  // record names its own.
  void reset_record_context() {
    current_uid = 0;
    current_peer = nullptr;
  }

  // ---- what the application layer uses of the engine ----
 protected:
  PeerEntry *get_peer_by_uid(uint32_t uid);
  GroupEntry *get_group(uint32_t gid, bool create);
  int prepare_settings();
  int resend_push_tokens();  // both confirmed tokens again
  // Any thread: arms `e` to fire after `delay_ms` (0 removes it); entries of
  // kind TIMER_KIND_ENGINE reach on_timer on the engine thread.
  int set_timer(uint64_t delay_ms, TimerEntry *e, uint8_t kind, uint8_t subkind);
  void on_timer(void *user, int subkind) override;
  // The application layer's settings store; none without a database.
  virtual SettingsStore *settings_store() { return nullptr; }
  virtual void load_peer_state(PeerEntry *peer);

  // ==== engine internals (engine thread unless noted) ====
 private:
  // ---- transport (net.cpp) ----
  void apply_network_change();
  int connect_server();
  int connect_address(const struct addrinfo *entry, const char *host);
  int tls_start(const char *host);
  uint64_t connect_timeout_ms();
  int conn_send(const void *buf, uint32_t len);
  int conn_recv(void *buf, uint32_t len, int timeout_ms);
  void pause_us(uint64_t us);  // interruptible by stop and wake

  // ---- login (loginapi.cpp) ----
  int login_round(int redirects);
  int login_protocol(int redirects);
  int send_loginrequest(uint32_t param, const uint8_t *proof, int redirects, int counter);
  int compute_proof(uint32_t time_value, const uint8_t *bytes, uint32_t len,
                    uint8_t out[LOGIN_PROOF_SIZE]);
  void read_login_response(const uint8_t *body, uint32_t len);
  bool read_login_item(uint32_t type, const uint8_t *v, uint32_t n);
  void read_challenge(const uint8_t *body, uint32_t len);
  void read_redirect(const uint8_t *body, uint32_t len, uint32_t param, bool store);
  void store_redirect_ticket();
  int is_authfail(uint8_t code, uint8_t op, uint32_t param, const uint8_t *body, uint32_t len);
  bool redirect_active(uint64_t now_s) const;
  bool holdoff_active(uint64_t now_us) const { return settings.holdoff_until_us > now_us; }
  bool onpremise_mode() const;  // the current connection is to an on-premise server
  void put_identity_items(TlvBuffer *t);
  void put_proof_items(TlvBuffer *t, const uint8_t *proof, int redirects, int counter);
  void fill_default_ports();

  // ---- frames ----
  int read_frame(int64_t timeout_us);
  int send_frame(uint8_t code, uint8_t op, uint32_t param, const void *body, uint32_t len);
  void frame_sent();      // schedules the next ping after a successful send
  uint64_t send_pending(bool first_pass);
  uint64_t ping_step();
  void send_owed_ack();
  uint64_t ack_timeout_us() const;
  void handle_ack(const FrameHeader &h);
  void on_data_frame(const uint8_t *body, uint32_t len);

  // ---- outgoing messages ----
  int message_queue(const MessageParams &p, const char *address, const uint8_t *payload, uint32_t len,
                    const uint8_t *envelope, uint32_t envelope_len);
  int send_push_registration(int kind, const char *token);
  int register_push_token(int kind);
  int build_bundle(bool *sent);
  void bundle_acknowledged();
  void report_unsendable(const MessageParams &p, const char *address);

  // ---- incoming messages ----
  int message_decrypt(MessageParams *p, const char *address, const uint8_t **payload, uint32_t *len);
  PeerEntry *get_peer(const char *address, bool create);
  uint32_t peer_uid(const PeerEntry *peer);       // any thread
  uint32_t fresh_peer_uid(const char *address);   // its uid while fresh enough to send by, else 0
  void confirm_push_token(const MessageParams &p);
  void debug_global(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // ---- the loop ----
  INotify *default_listener() const;
  // Reports a connection status to every registered listener (any thread).
  void report_status(int status, uint32_t detail);
  static void *thread_entry(void *arg);  // the engine thread's start: runs main_thread
  void main_thread();
  int wait_event(int fd, int64_t timeout_us);
  int wake();             // any thread
  void drain();
  int64_t start_login();
  int64_t serve_connection();
  void report_account_notice();
  void send_app_state();
  int main_loop();
  void close_socket();
  void queue_clear();
  int save_settings();
  SettingsContext settings_context();
  void run_timers();

 public:
  // ==== the engine's state, by owner ====
  //
  // Every field below belongs to one of these sections, and is touched only
  // as its section says. The fields are private; what the application layer
  // (DBApp) reads or writes itself is protected, and the tests reach the
  // rest through EngineTestAccess (tests/support/engine_access.h) alone.
  // The owners:
  //   configuration  set by the application before start; read-only while
  //                  the engine thread runs
  //   controller     the application thread that calls start, stop and wait
  //   engine thread  read and written only by the engine thread once it runs
  //                  (before start, only through the configuration calls)
  //   a named lock   read and written only with that lock held
  //   atomics        any thread
  //   self-locking   objects with a lock of their own inside
  //
  // Lock order, outermost first: thread_lock (held by the engine thread for
  // its whole run); the application layer's locks (the store's write lock,
  // then its outbox lock, app/app.h); queue_lock; e2e_ctx->lock; then
  // peers_lock or settings_lock, which are innermost: nothing else is taken
  // while either is held. settings_lock is taken under e2e_ctx->lock once,
  // to read the saved identity (core/e2eglue.cpp).

  // ---- configuration: set before start, read-only while the engine runs ----
 protected:
  // identity, from the access token (set_credentials). uid is atomic: the
  // engine thread clears it when the service refuses the token, while any
  // thread may read it.
  std::atomic<uint32_t> uid{0};
  char *token = nullptr;
  Paths paths;
  char *upload_url = nullptr;   // set and read by application threads only
  char *upload_auth = nullptr;

 private:
  uint32_t app_id = 0, identity3 = 0, options = 0;
  uint64_t serial = 0;
  uint8_t token_key[16] = {};
  char token_key_text[33] = {};
  // versions and platform (versions, set_cpu)
  uint8_t platform = 0;
  char *sdk_kind = nullptr;
  char *app_name = nullptr;
  uint32_t api_version = 0, protocol_version = 0, os_version = 0;
  char versions_text[256] = {};
  int cpu_count = 0;
  uint64_t cpu_descriptor = 0;
  int cpu_flags = 0;
  // where and how to connect (set_server)
  char server_host[SERVER_HOST_MAX + 1] = {};
  char alt_host[SERVER_HOST_MAX + 1] = {};
  bool tls_on = true;
  // what the login request says about this client
  uint32_t engine_flags = 0;
  uint32_t client_kind = 0;
  char *client_text = nullptr;
  uint32_t device_type = DEFAULT_DEVICE_TYPE;
  uint32_t presence_mode = DEFAULT_PRESENCE_MODE;
  // listeners, registered before start; the engine thread calls them
  ListenerTable listeners{};
  uint64_t created_us = 0;  // at construction
  bool push_at_start = false;  // a push token given before start: start registers it
  // Values kept for the layers above: set and read by application threads,
  // never by the engine thread.
  uint32_t app_value = 0;
  uint32_t device_class = 0;
  uint32_t config_values[32] = {};
  char server_app_name[128] = {};       // get_app_name's answer, written under settings_lock
  char primary_address_text[256] = {};  // get_effective_address's answer, under settings_lock

  // ---- controller: the application thread that starts and stops ----
 protected:
  bool thread_joinable() const { return thread_started; }
  // The caller is the engine thread (which must never wait on itself).
  bool on_engine_thread() const { return thread_started && pthread_equal(thread, pthread_self()); }

 private:
  bool thread_started = false;  // a joinable thread exists
  pthread_t thread{};

  // ---- engine thread only ----
 protected:
  // The items of a login answer are written under settings_lock; other
  // threads read them (own_address, the call limits, the server value and
  // time reference) under it.
  LoginState login{};

 private:
  // the connection
  uint16_t ports[PORTS_MAX] = {};
  int port_count = 0;  // 0 rebuilds the ports at the next connect (set_server, set_port_setting)
  NetState net{};      // set_server, set_tls_verify and set_port_setting write it before start
  uint8_t *recv_buf = nullptr;
  uint32_t recv_cap = 0;
  uint8_t last_op = 0;                     // op byte of the last frame received
  FrameHeader last_header{};               // header of the last frame received
  Fingerprint previous{};                  // from the fingerprint file; rewritten at each login
  // the login
  uint8_t challenge[256] = {};
  uint32_t challenge_len = 0;
  SettingsBytes pending_ticket;            // a ticket read, stored once the lock is released
  uint32_t login_detail = 0;               // reported with STATUS_ONLINE
  uint64_t redirect_received_us = 0;       // this run's last redirect from the normal service
  // the session's timing, from the login answer
  uint32_t ping_interval_s = DEFAULT_PING_INTERVAL_S;
  uint32_t keepalive_idle_s = DEFAULT_KEEPALIVE_IDLE_S;
  uint32_t keepalive_interval_s = DEFAULT_KEEPALIVE_INTERVAL_S;
  uint32_t keepalive_count = DEFAULT_KEEPALIVE_COUNT;
  uint64_t batch_delay_us = DEFAULT_BATCH_DELAY_US;
  uint64_t response_timeout_us = DEFAULT_RESPONSE_TIMEOUT_US;
  uint32_t records_per_bundle = 32;
  bool no_network = false;
  // the loop
  uint64_t last_frame_us = 0;
  uint8_t pending_acks = 0;  // bit 0 bundle, bit 1 ping, bit 2 debug report
  uint32_t server_failures = 0;        // failures against the current server
  bool attempt_reached_server = false; // the last attempt connected or was refused
  uint32_t ack_owed = 0;               // param of the last "A" frame, echoed next
  bool ping_requested = false;
  uint64_t next_ping_us = 0;
  uint64_t last_send_us = 0;
  uint64_t last_bundle_us = 0;
  uint64_t pacing_until_us = 0;
  bool app_state_sent_foreground = true;
  // the bundle being sent or awaiting acknowledgement (its length: queue_lock)
  uint8_t *bundle = nullptr;
  uint16_t bundle_pending_seq = 0;
  // incoming records
  PeerEntry *current_peer = nullptr;   // of the last decoded record
  uint32_t current_uid = 0;            // of the last record that carried one
  uint8_t *debug_report = nullptr;     // one FRAME_DEBUG frame, made on first use

  // ---- thread_lock: held by the engine thread for its whole run ----
 private:
  // A second engine thread cannot take it and ends; it guards no field.
  pthread_mutex_t thread_lock = PTHREAD_MUTEX_INITIALIZER;

  // ---- queue_lock: the outgoing queue ----
 private:
  pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
  CircularBuffer queue;            // outgoing messages
  uint32_t queue_size = 0;
  uint32_t bundle_len = 0;         // the bundle's whole frame length, 0 when none: written by
                                   // the engine thread, read by senders
  uint16_t bundle_seq = 0;

  // ---- peers_lock: the peer and group tables ----
  // The maps lock themselves; peers_lock makes a find-or-create one step,
  // and guards the entries' fields marked peers_lock (PeerEntry, GroupEntry).
 protected:
  pthread_mutex_t peers_lock = PTHREAD_MUTEX_INITIALIZER;

 private:
  StringMap peers_by_address;      // entries are added under the lock
  Int64Map peers_by_uid;
  Int64Map groups;                 // lookups too take the lock (senders create entries)

  // ---- settings_lock: the persisted engine settings ----
  // Writers hold the lock. The engine thread reads the fields only it writes
  // without the lock; every other read takes it.
 protected:
  pthread_mutex_t settings_lock = PTHREAD_MUTEX_INITIALIZER;
  EngineSettings settings{};

  // ---- atomics: any thread ----
 protected:
  std::atomic<bool> running{false};       // engine thread started and not ended
  std::atomic<bool> logged_in{false};
  std::atomic<bool> foreground{true};     // written by set_foreground on any thread

 private:
  std::atomic<int> sock{-1};
  std::atomic<int> conn_status{0};   // last status 0-10 reported
  std::atomic<uint8_t> stop_reason{STOP_NONE};
  std::atomic<bool> service_ended{false}; // the server ended service for this engine
  std::atomic<int> thread_tid{0};
  std::atomic<uint32_t> default_expiry_s{DEFAULT_EXPIRY_S};  // set at login, read by send
  // set_network's request while the engine runs, applied by the engine thread.
  std::atomic<bool> network_request{false};
  std::atomic<int> network_request_type{0};
  std::atomic<uint32_t> network_request_ip{0};
  std::atomic<int> network_request_value{0};
  std::atomic<int> fast_retry{0};            // set_foreground raises it from any thread
  std::atomic<uint64_t> last_attempt_us{0};  // read by set_foreground
  std::atomic<uint64_t> last_foreground_us{0};
  std::atomic<uint64_t> last_foreground_call_us{0};
  // The network kind: set_network writes it before start, the engine thread
  // after; the call module reads it from application threads.
  std::atomic<uint8_t> network_type{255};
  std::atomic<uint32_t> profile_check{PROFILE_CHECK_DEFAULT};  // set_profile_check, any time
  std::atomic<uint16_t> tuning_value{100};  // from the login answer; get_tuning_value
  // Normal and VoIP tokens awaiting confirmation: set by any thread, read
  // by the engine thread when the service confirms one.
  std::atomic<char *> push_pending[2] = {{nullptr}, {nullptr}};

  // ---- self-locking: each has a lock of its own ----
 private:
  AllocPool *pool = nullptr;   // the engine's long-lived strings and entries
  TimerQueue timers;
  WakePair wakeup;             // made at construction, never recreated

  // The user's own ids (core/engine_shared.h).
  friend bool is_own(const CAPI *e, uint32_t who);
  friend struct EngineTestAccess;

 public:
  // ---- end-to-end protection (core/e2eglue.cpp) ----
  // The context's mutex is the innermost engine lock (call, then queue,
  // then e2e); nothing under it calls message() or a listener.
  int e2e_set_level(int level, int option) override;
  int e2e_set_ciphers(uint32_t allowed, uint32_t preferred) override;
  int e2e_set_tag_length(int n) override;
  int e2e_set_aad(const char *peer, const void *data, int len) override;
  int e2e_set_password(const char *peer, const void *data, int len) override;
  int e2e_reset_peer(const char *peer) override;
  int e2e_get_fingerprint(const char *peer, int mode, char *out) override;
  int e2e_get_status(const char *peer) override;
  int e2e_is_active(const char *peer) override;
  int e2e_set_key_lifetime(int root, int min_uses, int max_uses, int min_secs, int max_secs) override;
  int e2e_format_fingerprint(const char *hex, int long_form, char *out) override;
  int e2e_load_certificate(const char *peer, const char *path) override;
  int e2e_save_certificate(const char *path) override;
  const char *e2e_get_peer_info(const char *peer, int which) override;
  char e2e_info_text[E2E_TEXT_MAX] = {};  // the last e2e_get_peer_info answer; e2e_ctx->lock
  // Outgoing step, under the queue lock: 0 queue as given (payload and
  // envelope may have been replaced), SEND_E2E_FAILED to refuse. *state_out
  // is the peer's new state when it changed, else -1.
  int e2e_protect_send(MessageParams *p, PeerEntry *peer, const uint8_t **payload, uint32_t *len,
                       std::vector<uint8_t> *cipher, std::vector<uint8_t> *envelope, int *state_out);
  void e2e_report(PeerEntry *peer, int channel, int state);
  E2ePeer *e2e_peer_locked(PeerEntry *peer);  // caller holds e2e_ctx->lock
  void e2e_prepare_peer(PeerEntry *peer);      // loads its saved record; without the e2e lock
  void e2e_save_peer(PeerEntry *peer);         // stores it when changed; without the e2e lock
  void e2e_ensure_started_locked();
  void e2e_save_context();                     // without the e2e lock held
  bool e2e_enabled();                          // a level other than 0; without the e2e lock held
  std::unique_ptr<E2eContext> e2e_ctx{new E2eContext};
  std::vector<std::unique_ptr<E2ePeer>> e2e_peers;  // owned here; e2e_ctx->lock
  std::vector<uint8_t> e2e_plain;                   // engine thread: decrypted payload

 private:
  int register_slot(int channel, INotify *listener, int make_default);
  bool set_entry_uid(PeerEntry *peer, uint32_t peer_uid, uint32_t now_s, bool replace);
  int start_refusal();
};

// Set by the public facade: lets the library's unload hook stop its engine.
extern void (*g_library_unload_hook)();

// Exported entry points of the engine; defined, with their export mark, in
// api/exports.cpp.
extern "C" {
IZalvio *query_zalvio_base(const char *path, uint32_t queue_size);
void *query_sfu(IZalvio *engine);
int query_zalvio_interface_version();
int ZalvioInterfaceVersion();
void zalvio_info();
}
