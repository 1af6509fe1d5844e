// DBApp: the engine applications normally use — the core engine plus the
// local database and the message flow that depends on it.
//
// DBApp sits between two listeners. The core calls it (as the default
// listener of its channels) for everything that arrives; DBApp stores,
// filters or rewrites and calls the application's listener (normally the
// public facade). In the other direction it replaces the engine operations
// that must store before or after the core acts: sending (with the
// outbox), local messages, reads, settings, backups.
//
// The outbox: every sent message is stored with status 0 by the core's
// local echo before it is queued, and becomes 1 (sent) when the server
// acknowledges its bundle. Rows still at 0 after a reconnect or a restart
// are sent again, oldest first. While such rows wait, new messages are
// only stored (flag bit 56) and leave through the outbox, in order.
//
// The outbox lock is taken inside the store's write lock (OutboxGuard takes
// both, in that order): a send waits for a bundle the engine thread is
// storing to be committed, and its row is then committed on its own.
//
// No application callback runs while DBApp holds its outbox lock: what
// would be reported there is collected and delivered once the lock is
// released (a listener may send from inside a callback).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/blocking.h"
#include "app/contactsdb.h"
#include "app/presence.h"
#include "app/readdb.h"
#include "app/syncstate.h"
#include "app/zalviodb.h"
#include "calls/call.h"
#include "calls/enginehost.h"
#include "calls/groupcall.h"
#include "core/api.h"
#include "core/config.h"

enum : uint32_t {
  RECENT_SENDS = 8,
  RECENT_ADDRESS_MAX = 256,
  EDIT_WINDOW_DEFAULT_S = 1800,
  EDIT_MASK_DEFAULT = 0xFFFF,
  EDIT_MASK_EDITS = 0x1,
  HOUSEKEEPING_EVERY = 64,
};

// Control records of receipts and presence (channel 130, flag 0x400).
enum : uint16_t {
  CONTROL_LINKED_READ = 28,          // the user's other device: a group message is read
  CONTROL_GROUP_COUNT = 30,          // member count of a sent group message
  CONTROL_PRESENCE = 38,             // a peer's presence, from the service
  CONTROL_PRESENCE_SUBSCRIBE = 39,   // asks the service for peers' presence
  CONTROL_GROUP_DELETE = 45,         // asks the service to delete a group
  CONTROL_GROUP_RECORD = 46,         // a group's name or end, from the service
  CONTROL_PROFILE_SYNC = 31,         // asks the service for what changed since the cursors
  CONTROL_CONTACT_FLAGS = 36,        // the user's other device: one address's new flags
  CONTROL_CONTACT_LIST = 37,         // the user's other device: its contact list, or a part
  CONTROL_DELETE_SYNC = 27,          // deleted here: to the user's other devices
  CONTROL_DELETE_NOTICE = 517,       // the user deleted its messages: to the peers
};

// Deletion records (deletion.cpp): bits of a notice's aux64, and sizes.
enum : uint64_t {
  DELETE_TOMBSTONE = 0x2,          // keep a " - " placeholder
  DELETE_REMOVE = 0x4,             // remove the rows
  DELETE_CONVERSATION = 0x100,     // the sender's side of the conversation
  DELETE_PROFILE = 0x1000,         // the sender deleted its profile
  DELETE_PROFILE_MARK = 0x2000000,
  DELETE_SYNC_LOGIN_BITS = (1u << 12) | (1u << 14),  // login flags: devices take syncs
};
enum : uint32_t {
  // A record stays under the core's 31,936-byte limit: 8-byte ids in a
  // sync record, 4-byte ids in a notice.
  DELETE_SYNC_MAX_IDS = 3900,
  DELETE_NOTICE_MAX_IDS = 7900,
  DELETE_ANNOUNCE_BATCH = 128,     // ids a peer deleted, per sync record
  DELETE_NOTICE_STATUS_MAX = 3,    // sent, delivered or read: the peer has it
  DELETE_QUEUE_WAIT_MS = 10000,    // for room in the outgoing queue
  DELETE_QUEUE_POLL_US = 10000,
};

// Statuses of stored messages that are never sent.
enum : uint16_t {
  MSG_STATUS_BLOCKED = 136,     // the user blocks the peer
  MSG_STATUS_SUPPRESSED = 137,  // accepted while delivery to the peer is suppressed
  MSG_STATUS_GROUP_LEFT = 145,
  MSG_STATUS_UNKNOWN_PEER = 131,
};

// One message sent with receipts requested, remembered so that status
// reports arriving without group or peer can be matched.
struct RecentSend {
  uint32_t id;
  uint32_t gid;
  uint64_t time_ms;
  uint8_t expected;  // reports still expected: bit 0 delivered, bit 1 read
  char address[RECENT_ADDRESS_MAX];
};

class AttachmentFlow;

class DBApp : public INotify,
              public CAPI,
              public DbHost,
              public SettingsStore,
              public ReadHost,
              public ContactHost,
              public PresenceHost {
 public:
  DBApp(const char *path, uint32_t queue_size);
  ~DBApp() override;

  // ---- INotify: what the core reports ----
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  int on_message_status(MessageParams *p, const char *peer, int last) override;
  int on_system_message(MessageParams *p, const char *peer, const uint8_t *payload,
                        uint32_t len) override;
  int on_user_info(uint32_t uid, const char *address, PeerEntry *out) override;
  int on_group_created(GroupEntry *group) override;
  int on_status(int status, uint32_t detail, uint32_t a, uint32_t b) override;
  int on_e2e_status(const char *address, int state) override;
  int on_thumbnail_request(int file_type, const char *path, ThumbImage *out) override;
  int on_call(uint32_t uid, uint32_t callid, uint32_t status, const char *text, uint32_t len,
              uint64_t flags, uint64_t info1, uint64_t info2, uint32_t reserved) override;
  int on_participant(uint32_t uid, uint32_t stream, const char *address, const char *name,
                     uint32_t flags, uint32_t media) override;
  int on_conf(uint32_t subject, uint32_t detail, uint16_t event, uint32_t a, uint32_t b, uint32_t c,
              uint32_t d, uint32_t e, const char *text_a, const char *text_b, uint32_t f) override;
  int on_call_server(int kind, const char *url, const char *username,
                     const char *credential) override;
  // Member rows: the store's own marker rows (types 11 to 13) stay here.
  int on_group_member(uint32_t gid, const char *address, int type, uint32_t flags) override;

  // ---- engine operations replaced ----
  int wait() override;
  int register_listener(int channel, INotify *listener, int make_default) override;
  int message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  int save_local_message(MessageParams *p, const char *peer, const uint8_t *payload,
                         uint32_t len) override;
  int send_rich_message(MessageParams *p, const char *peer, MessageBundle *bundle) override;
  int forward_message(MessageParams *p, const char *peer, uint64_t stored_id, int mark) override;
  uint32_t random_id() override;
  int open_database(const char *path) override;
  int reset_database(uint32_t mask) override;
  uint64_t db_get_int_value(const char *name, uint64_t def) override;
  int db_set_int_value(const char *name, uint64_t value) override;
  int db_get_value(const char *name, char **copy_out, INotify *listener) override;
  int db_set_value(const char *name, const char *value) override;
  int db_get_binary_value(const char *name, uint8_t **out, uint32_t *len) override;
  int db_set_binary_value(const char *name, const void *data, uint32_t len) override;
  int db_delete_key(const char *name) override;
  int db_backup_restore(const char *path, int backup) override;
  int db_resend_failed(uint64_t id) override;
  int db_resend_recent(const char *peer, uint64_t id) override;
  // End-to-end peer records, kept with the contact (app/e2estore.cpp).
  int e2e_store_peer(uint32_t uid, const char *address, const uint8_t *record, uint32_t len) override;
  int e2e_load_peer(const char *address, uint8_t **record, uint32_t *len) override;
  int db_change_message_flags(uint64_t id, uint64_t flags) override;
  int db_replace_status(int old_status, int new_status) override;
  int db_mark_read(uint32_t gid, const char *peer, uint64_t from, uint64_t to) override;
  int db_delete_messages(int channel, int type, const char *peer, uint32_t gid, int status,
                         uint64_t until) override;
  int db_set_edit_window(int seconds, int mask) override;
  int db_set_contact_autosync(int on) override;
  int db_create_read_session(uint32_t id, uint32_t flags, uint64_t tid, const char *peer,
                             uint32_t gid, const char *search, void *listener_data) override;
  int db_read_messages(uint32_t id, int count) override;
  int db_sync_from_server(uint32_t id, int count) override;
  int db_count_messages(uint32_t id, int selector) override;
  int db_count_conversation_messages(uint32_t gid, const char *peer, uint64_t tid,
                                     int selector) override;
  int db_count_pending_messages() override;
  uint64_t db_get_receipt_time(uint64_t id, const char *address, int read) override;
  int db_read_status_history(uint64_t id, INotify *listener) override;
  int db_send_read_receipt(int type, const char *peer, uint32_t gid, uint64_t id) override;
  uint32_t db_get_uid(const char *address) override;
  int db_get_address(uint32_t uid, char *out, int cap) override;
  int db_set_contact(ContactRecord *contact) override;
  ContactRecord *db_get_contact(const char *address, uint32_t gid, int self, int server_profile) override;
  int db_read_contacts(const char *address, uint32_t gid, int limit, uint32_t flags,
                       INotify *listener) override;
  int db_clear_profile(const char *address, uint32_t gid, int what) override;
  int db_set_contact_flags(const char *address, uint32_t gid, uint32_t set, uint32_t clear) override;
  int db_get_members(uint32_t gid, uint32_t first_id, int limit) override;
  uint32_t db_get_group_flags(uint32_t gid) override;
  int save_value(const char *name, const char *value) override;
  int fill_date(uint64_t ms, DateFields *out) override;
  int load_value(const char *name, char **out) override;

  // ---- presence and activity (activityflow.cpp) ----
  int send_activity(MessageParams *p, const char *peer, int type, int value, int interval) override;
  int send_presence(int activity) override;
  int is_online(const char *address) override;
  int is_typing(const char *address, uint32_t gid) override;
  int is_active(const char *address, uint32_t gid) override;
  int last_seen(const char *address) override;
  void on_timer(void *user, int subkind) override;

  // ---- PresenceHost ----
  uint64_t presence_now_ms() override;
  uint64_t presence_online_since_ms() override;
  void presence_event(const char *address, uint32_t gid, int type, int value) override;
  void presence_store_last_seen(const char *address, uint64_t when) override;
  uint64_t presence_load_last_seen(const char *address) override;
  void presence_timer(TimerEntry *e, uint64_t delay_ms, uint8_t kind) override;
  int presence_send(const char *peer, uint32_t gid, int type, int value, uint32_t duration_ms,
                    uint32_t expiry_s) override;
  int presence_request(const char *address) override;
  bool presence_is_self(const char *address) override;

  // ---- hooks of the core ----
  bool local_store() override { return db.isOpen(); }
  SettingsStore *settings_store() override { return db.isOpen() ? this : nullptr; }
  void batch_begin() override;
  void batch_end() override;

  // ---- DbHost ----
  uint64_t db_now_ms() override;
  uint32_t db_uid() override;
  Paths *db_paths() override;

  // ---- SettingsStore ----
  int get_blob(const char *key, uint8_t **out, uint32_t *len) override;
  int set_blob(const char *key, const void *data, uint32_t len) override;
  int64_t get_int(const char *key, int64_t dflt) override;
  int delete_key(const char *key) override;
  void reset_store(uint32_t mask, uint32_t owner) override;

  // ---- ReadHost ----
  SessionCounters *read_counters(uint32_t gid, const char *peer) override;
  void read_receipt_owed(uint32_t gid, const char *peer) override;
  void read_presence_reset(const char *peer) override;
  void read_presence_query(const char *peer) override;
  bool read_sync_enabled() override;
  int read_send_control(MessageParams *p, const char *peer, const uint8_t *payload,
                        uint32_t len) override;

  // ---- ContactHost ----
  uint32_t contact_uid() override { return get_effective_uid(); }
  uint32_t contact_server_uid() override { return get_server_uid(); }
  const char *contact_address() override { return login.own_address[0] ? login.own_address : nullptr; }
  bool contact_auto_sync() override { return contact_autosync_ != 0; }
  int contact_send_control(uint16_t type, const char *peer, uint32_t gid, const uint8_t *payload,
                           uint32_t len) override {
    return send_control(type, 0, peer, gid, payload, len) == SEND_OK ? 0 : -1;
  }
  void contact_sync_start(bool) override {}
  void contact_profile_sent(uint32_t) override {}
  void contact_peer_flags(const char *address, uint32_t sync_flags, uint32_t contact_flags) override;
  void contact_blocking_notice(const char *address, uint32_t bits, uint32_t marks) override;
  void contact_presence_reset(const char *) override {}
  void contact_group_flags(uint32_t, uint32_t, uint32_t) override {}
  void contact_group_refresh(uint32_t) override {}

  // ---- the flow ----
  int resend_pending();
  void restart_outbox();
  int send_control(uint16_t type, uint32_t uid, const char *peer, uint32_t gid,
                   const uint8_t *payload, uint32_t len, uint64_t aux64 = 0, uint64_t refid = 0);

  // ---- deletion (deletion.cpp) ----
  int delete_messages_by_id(const uint64_t *ids, int count, int tombstone, int remote) override;
  int delete_conversation(uint64_t id, const char *peer, uint32_t gid, uint64_t until) override;
  // A file name for an attachment of `file_type` (1 image, 2 video, 3 audio,
  // else document), created exclusively; "-1", "-2", ... on a clash.
  // `extension` is taken when it has 1-8 letters or digits, else "bin".
  // The name's length, or -1.
  int auto_file_name(int file_type, const char *extension, bool outgoing, char *out, size_t cap);

  ZalvioDB db;

  // what is forwarded to the application
  INotify *app_listener = nullptr;

  // ---- one-to-one calls: the call module serves them (calls/call.h) ----
  int call_start(const char *peer, int video) override { return calls.call_start(peer, video); }
  int call_answer(int video) override { return calls.call_answer(video); }
  int call_hangup(uint32_t callid, int status) override { return calls.call_hangup(callid, status); }
  int call_mute(int audio, int video, int mute) override { return calls.call_mute(audio, video, mute); }
  int call_hold(int hold) override { return calls.call_hold(hold); }
  int call_prepare(int value) override { return calls.call_prepare(value); }
  int call_send_info(uint64_t value, uint16_t a, uint16_t b) override { return calls.call_send_info(value, a, b); }
  int call_set_phone_state(int busy, int event) override { return calls.call_set_phone_state(busy, event); }
  int call_get_state() override { return calls.call_get_state(); }
  int set_call_factory(int video, ZalvioCallFactory f) override { return calls.set_call_factory(video, f); }
  int call_engine_event(int type, const char *data, int len) override {
    return calls.call_engine_event(type, data, len);
  }
  int call_get_type(uint32_t uid, uint32_t gid) override { return gid ? 0 : calls.call_get_type(uid); }
  const char *call_get_peer() override { return calls.call_get_peer(); }
  int on_call_state(int state) override { return calls.on_call_state(state); }
  int on_local_sdp(const char *data, int len) override { return calls.on_local_sdp(data, len); }
  int set_config(uint32_t code, uint32_t value) override {
    calls.set_config(code, value);
    return CAPI::set_config(code, value);
  }
  bool call_active() override { return calls.active(); }
  uint64_t call_timer() override { return calls.timer(); }

  EngineCallHost call_host{this};
  CallModule calls{&call_host};  // also the listener of channel 128

  // ---- conferences: the group-call module serves them (calls/groupcall.h) ----
  int conf_status(uint32_t value) override { return conf.conf_status(value); }
  int conf_send(uint16_t type, uint32_t value, uint16_t a, uint16_t b, uint64_t value64, const SfuPair *pairs,
                int count) override {
    return conf.conf_send(type, value, a, b, value64, pairs, count);
  }
  int conf_message(uint32_t value, uint32_t value2, const char *text) override {
    return conf.conf_message(value, value2, text);
  }
  int conf_subscribe(uint32_t u, uint32_t stream, uint32_t media, uint32_t load, int flag) override {
    return conf.conf_subscribe(u, stream, media, load, flag);
  }
  int conf_unsubscribe(uint32_t u, uint32_t stream) override { return conf.conf_unsubscribe(u, stream); }
  int conf_send_sdp(uint32_t u, uint32_t stream, uint32_t load, int sdp_type, const char *sdp, const char *mid,
                    int mline) override {
    return conf.conf_send_sdp(u, stream, load, sdp_type, sdp, mid, mline);
  }
  int conf_init(uint32_t gid) override { return conf.conf_init(gid); }
  int conf_leave(uint32_t value) override { return conf.conf_leave(value); }
  int conf_mute(uint32_t u, uint32_t stream, int audio, int video, int mute) override {
    return conf.conf_mute(u, stream, audio, video, mute);
  }
  int conf_set_load(uint32_t u, uint32_t stream, uint32_t load, uint32_t reserved) override {
    return conf.conf_set_load(u, stream, load, reserved);
  }
  int conf_set_local(uint32_t stream, uint32_t media) override { return conf.conf_set_local(stream, media); }
  uint32_t conf_get_group() override { return conf.conf_get_group(); }
  int sfu_send_raw(uint32_t gid, const uint8_t *data, uint32_t len) override {
    return conf.sfu_send_raw(gid, data, len);
  }
  int sfu_send_participant(const SfuParticipant *record, uint32_t mode) override {
    return is_sfu_mode() ? conf.sfu_send_participant(record, mode) : -1;
  }
  int sfu_send_info(const SfuInfo *record, int flag) override {
    return is_sfu_mode() ? conf.sfu_send_info(record, flag) : -1;
  }

  EngineConfHost conf_host{this};
  GroupCall conf{&conf_host};  // also the listener of channel 144

  // ---- call servers (turnlist.cpp) ----
  // The TURN list for the media layer of a call being prepared (any thread).
  void provide_turn_list(int value);
  // A server from the ICE provider, on an HTTP worker.
  int on_ice_server(int kind, const char *url, const char *username, const char *credential) override;
  EngineTurnListener turn_listener{this};
  TurnProvider turn{&turn_listener};  // after what its refreshes call: it goes first
  pthread_mutex_t turn_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::string turn_url_;  // turn_lock_: the ICE request URL the provider's entry came from

  // Files of rich messages: uploads before sending, downloads on arrival
  // (app/attachments.h). Ended in the destructor, before the store.
  std::unique_ptr<AttachmentFlow> attachments;
  // It reads the engine's upload configuration, token and paths.
  friend class AttachmentFlow;

 private:
  int store_incoming(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len);
  uint64_t next_row_time(uint32_t gid, const char *peer, uint64_t when);
  bool edit_allowed(const MessageParams &p);
  void remember_send(const MessageParams &p, const char *peer);
  RecentSend *find_recent(uint32_t id);
  int resend_one(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len);
  void hold_for_outbox(const MessageParams &p);
  void group_report(uint32_t gid, uint16_t status);
  void forget_open_store();
  bool app_channel(uint16_t channel) const { return channel <= CHANNEL_APP_LAST; }
  // Delivery to the application, deferred while the outbox lock is held.
  // The listener's answer (a negative one ends a page of a read session),
  // 0 when deferred.
  int deliver_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len);
  void deliver_status(MessageParams *p, const char *peer, int last);
  void flush_deferred();

  // Held around a call into the application (see app.cpp).
  class AppCall {
   public:
    explicit AppCall(DBApp *app);
    ~AppCall();
    AppCall(const AppCall &) = delete;
    AppCall &operator=(const AppCall &) = delete;

   private:
    DBApp *app_;
    bool paused_;
  };
  void open_batch();
  void close_batch();
  bool in_own_batch() const;

  class OutboxGuard {
   public:
    explicit OutboxGuard(DBApp *app);
    ~OutboxGuard();

   private:
    DBApp *app_;
  };

  struct Deferred {
    bool is_status;
    MessageParams p;
    std::string peer;
    std::string payload;
    int last;
  };
  bool defer_delivery(Deferred &&d);
  void replay_deliveries(std::vector<Deferred> *todo);

  bool outbox_started_ = false;
  bool outbox_stopped_ = false;
  std::unordered_set<uint64_t> in_core_;  // sent in this run, no report yet
  PendingCursor resend_cursor_ = {};      // where the outbox resend got to
  uint64_t last_expire_ms_ = 0;
  std::atomic<int> outbox_pending_{0};  // written under outbox_lock_, read by the engine thread
  uint32_t housekeeping_ = 0;
  std::atomic<uint64_t> last_unread_ms_{0};  // written by the engine thread, read by a sync start on any thread
  RecentSend recent_[RECENT_SENDS] = {};
  pthread_mutex_t outbox_lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t recent_lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t deferred_lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t row_time_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // The time of the last row stored live in each conversation this run.
  std::map<std::string, uint64_t> row_times_;
  // Any thread reads these to learn whether it holds outbox_lock_ itself.
  std::atomic<pthread_t> outbox_owner_{};
  std::atomic<bool> outbox_held_{false};
  std::vector<Deferred> deferred_;
  uint32_t edit_window_s_ = EDIT_WINDOW_DEFAULT_S;
  uint32_t edit_mask_ = EDIT_MASK_DEFAULT;
  int contact_autosync_ = 1;
  bool fake_status_pending_ = false;
  std::atomic<int> app_status_{0};      // engine thread writes, any thread reads
  std::atomic<uint64_t> online_since_ms_{0};
  bool in_batch_ = false;  // engine thread: a bundle is being stored
  // Whether the bundle's transaction is open now, and on which thread (any
  // thread asks whether it is its own).
  std::atomic<bool> batch_open_{false};
  std::atomic<pthread_t> batch_thread_{};
  // Deliveries of the bundle, made once it is committed; engine thread.
  std::vector<Deferred> batch_deferred_;
  ReadSessionList sessions_;
  // Session counters per conversation ("g<gid>" or the peer's address).
  std::map<std::string, SessionCounters> counters_;
  // Whether a read session shows this conversation now, so an arriving
  // unread message is stored as read.
  bool conversation_open(uint32_t gid, const char *peer);

  // ---- receipts (receiptflow.cpp) ----
  struct OwedReceipt {
    uint64_t id;
    uint64_t when;
    uint16_t type;
  };
  // The read receipt each conversation owes (keyed as counters_), under
  // sessions_.counter_lock.
  std::map<std::string, OwedReceipt> owed_;
  bool own_sender(uint32_t who);
  int on_receipt_record(MessageParams *p, const char *peer, uint64_t ref);
  bool on_receipt_report(MessageParams *p, const char *address, int last);
  int on_receipt_control(MessageParams *p, const uint8_t *payload, uint32_t len);
  void receipt_complete(uint32_t gid, uint64_t id, const char *peer, uint64_t when);
  void report_read(uint64_t id, uint32_t gid, const char *peer, uint16_t type, uint64_t when,
                   bool partial);
  void owe_receipt(const MessageParams &p, const char *peer);

  // Peers' presence and the user's own activity; declared after the
  // members its host calls use.
  PresenceTable presence_{this};
  // An activity message from a peer: true when `payload` was one.
  bool on_activity_message(MessageParams *p, const char *peer, const uint8_t *payload,
                           uint32_t len);
  void on_presence_record(MessageParams *p, const char *peer);

  // ---- the user's other devices (linkedsync.cpp) ----
 public:
  // Whether a control record of `type` may come from `sender`: those that
  // speak for the user only from its own uids.
  bool linked_record_allowed(uint16_t type, uint32_t sender);

 private:
  int on_sync_linked_sent(const MessageParams *outer, const uint8_t *payload, uint32_t len);
  void linked_sent_one(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len);
  void linked_deleted(const MessageParams &p, const char *peer, const uint8_t *payload,
                      uint32_t len);

  // ---- deletion (deletion.cpp) ----
  struct StoredForDelete {
    uint32_t status = 0;
    uint64_t ts = 0;
    uint64_t flags = 0;
    uint32_t gid = 0;
    std::string peer;
  };
  bool read_for_delete(uint64_t id, StoredForDelete *out);
  bool deletion_sync_enabled();
  int send_deletion_record(uint16_t type, const char *peer, uint32_t gid, const std::string &body,
                           uint64_t how);
  int send_deletion_sync(const uint64_t *ids, size_t count, const char *peer, uint32_t gid,
                         bool tombstone);
  int send_deletion_notice(const std::string &peer, uint32_t gid,
                           const std::vector<uint64_t> &ids, bool tombstone);
  std::vector<uint64_t> conversation_ids(const char *peer, uint32_t gid, uint64_t until);
  int on_deletion_notice(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len);
  int remote_delete(uint64_t id, bool tombstone, uint64_t now, const char *peer);
  std::atomic<uint64_t> last_delete_ms_{0};  // any thread: when the user last deleted

  // ---- blocking (blocking.cpp) ----
 public:
  int check_blocked(MessageParams *p, const char *peer, int receiving) override;
  int check_policy(MessageParams *p, const char *peer) override;
  // Sets the contact policy (0 none, 1 to 3), kept with the synchronisation
  // state; -1 for another value or without a database.
  int set_contact_policy(uint32_t policy);

 private:
  BlockFlags block_flags(const char *address);
  void load_block_policy();
  int send_refused(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len,
                   int verdict);
  int send_blocking_notice(const char *peer, uint32_t bits, uint32_t marks, uint64_t refid);
  int on_blocking_notice(MessageParams *p, const char *peer);
  // A row of the server's history the filter refuses now, or refused
  // when it arrived.
  bool refused_history_row(const MessageParams &p, const char *peer);
  BlockTable blocks_;  // locks itself

  // ---- group operations (groupops.cpp) ----
 public:
  int profile_send(int type, ContactRecord *record, const char **addresses, int count) override;

 private:
  bool member_hidden(const char *address);
  // Whether a profile record the server made is for this account.
  bool profile_for_user(const uint8_t *payload, uint32_t len);
  int group_record_control(const uint8_t *payload, uint32_t len);

  // ---- profiles from the server (profilesync.cpp) ----
  int profile_response(const uint8_t *payload, uint32_t len);
  void store_server_profile(const uint8_t *record, uint32_t len, bool removal);

  // ---- incremental synchronisation (synchronise.cpp) ----
 public:
  // Starts a request (type 31) when one may go now; 1 when sent, 0 when
  // deferred or nothing to send, -1 on failure.
  int start_profile_sync(bool force, bool groups, uint32_t loop);
  void profile_sync(int force, int groups, int loop) override {
    start_profile_sync(force != 0, groups != 0, (uint32_t)loop);
  }
  // Queues addresses for synchronisation (f = bit0 | bit1 << 1 | version <<
  // 16) and, with `trigger`, starts a request. Rows changed, or -1.
  int sync_queue_contacts(const char **addresses, int count, bool bit0, bool bit1,
                          uint32_t version, int u, bool trigger);
  SyncState sync_state();  // a copy

 private:
  void sync_load_locked();
  void sync_save_locked();
  void sync_nothing_new();
  // A cursor record: raises the cursors; sets *more when the server has more.
  void sync_cursors(const ProfileRecord &r, bool *more);
  // An answer was handled: restarts at once only when the server said more
  // follows or cursor B moved past `cursor_b_before`.
  void sync_answered(bool more, uint64_t cursor_b_before);
  void sync_on_online();

  // ---- the contact list across devices (contactsync.cpp) ----
 public:
  // Sends the list (an address and its sync flags each) to the user's
  // other devices, split over as many records as it takes; the records
  // sent, or -1.
  int sync_send_contacts(const char **addresses, const uint32_t *flags, int count,
                         uint16_t type = CONTROL_CONTACT_LIST);

 private:
  int contact_list_control(uint16_t type, const uint8_t *payload, uint32_t len);
  int contact_flags_record(const ProfileRecord &r);
  // Merges one address from a linked device into the queue; 1 when queued.
  int merge_linked_contact(const ProfileRecord &r, uint32_t flags);
  // A type-31 request the user's other device sent: its addresses merged
  // here, and a synchronisation when any changed.
  void sync_linked_contact(const MessageParams &p, const uint8_t *payload, uint32_t len);
  pthread_mutex_t sync_lock_ = PTHREAD_MUTEX_INITIALIZER;
  // Takes sync_lock_ inside the store's write lock, the lock order of the
  // store: a request is sent while sync_lock_ is held, and sending takes
  // the write lock, which the engine thread holds while a bundle that
  // reads the sync state is stored.
  struct SyncGuard {
    explicit SyncGuard(DBApp *a) : app(a) {
      app->db.lockWrites();
      pthread_mutex_lock(&app->sync_lock_);
    }
    ~SyncGuard() {
      pthread_mutex_unlock(&app->sync_lock_);
      app->db.unlockWrites();
    }
    SyncGuard(const SyncGuard &) = delete;
    SyncGuard &operator=(const SyncGuard &) = delete;
    DBApp *app;
  };
  SyncState sync_ = {};        // under sync_lock_
  bool sync_loaded_ = false;   // under sync_lock_
};

extern "C" {
// Creates the application-layer engine with a data path and an outgoing
// queue size; no connection and no database are opened yet.
// Defined, with its export mark, in api/exports.cpp.
IZalvio *query_zalvio(const char *path, uint32_t queue_size);
}
