// Incremental profile synchronisation with the server: the requests (type
// 31) and what the server's answers do to the cursors. The answers' profile
// records themselves are stored by profilesync.cpp.
//
// A request carries, for groups, the highest group id and revision known
// here, and for persons the cursors and the queued addresses after cursor
// B. The server answers with profile records and a cursor record; the
// state (syncstate.h) is saved whenever it changes.
//
// Lock: sync_lock_ guards sync_ and sync_loaded_. It is held while a
// request is built and handed to the outgoing queue (so two threads never
// send the same batch twice), and never while the application is called;
// it is taken inside the store's write lock (SyncGuard).
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/profile.h"
#include "app/syncqueue.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/time.h"

enum : uint32_t {
  SYNC_GROUPS_BUFFER = 1024,
  SYNC_PERSONS_BUFFER = PROFILE_SEND_MAX,
};

void DBApp::sync_load_locked() {
  if (sync_loaded_ || !db.isOpen()) return;
  uint8_t *blob = nullptr;
  uint32_t len = 0;
  if (db.getKeyBinary(SYNC_STATE_KEY, &blob, &len) == 1 || blob) {
    if (!sync_state_decode(blob, len, &sync_)) LOGE("profile sync state unreadable, starting over");
  }
  free(blob);
  sync_loaded_ = true;
}

void DBApp::sync_save_locked() {
  if (!db.isOpen()) return;
  uint8_t buf[SYNC_STATE_MAX];
  int n = sync_state_encode(sync_, buf, sizeof buf);
  if (n >= 0) db.setKeyBinary(SYNC_STATE_KEY, buf, (uint32_t)n);
}

SyncState DBApp::sync_state() {
  SyncGuard guard(this);
  sync_load_locked();
  return sync_;
}

int DBApp::sync_queue_contacts(const char **addresses, int count, bool bit0, bool bit1,
                               uint32_t version, int u, bool trigger) {
  if (!db.isOpen() || count < 0 || (count && !addresses)) return -1;
  std::vector<std::string> list;
  for (int i = 0; i < count; i++)
    if (addresses[i] && *addresses[i] && strlen(addresses[i]) <= PROFILE_ADDRESS_MAX)
      list.emplace_back(addresses[i]);
  uint32_t f = (bit0 ? 0x1u : 0) | (bit1 ? 0x2u : 0) | version << SYNC_VERSION_SHIFT;
  int n = sync_queue(&db, list, f, SYNC_QUEUE_MASK, false, u);
  if (n < 0) return -1;
  if (n > 0) blocks_.clear();  // the filter reads the new flags
  {
    SyncGuard guard(this);
    sync_load_locked();
    sync_.pending = true;
    sync_save_locked();
  }
  if (trigger) start_profile_sync(false, false, 0);
  return n;
}

// The groups part of a request: what this device knows, so the server
// sends only what is newer.
static int groups_request(ZalvioDB *db, std::vector<uint8_t> *out) {
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.flags = PROFILE_GROUP_SYNC;
  r.cursor_a = (uint32_t)db->getInt64Value("select ifnull(max(gid),0) from contacts", 0, 0);
  r.revision =
      (uint32_t)db->getInt64Value("select ifnull(max(prts),0) from contacts where gid>0", 0, 0);
  uint8_t buf[SYNC_GROUPS_BUFFER];
  int n = profile_encode(&r, nullptr, 0, false, buf, sizeof buf);
  if (n < 0) return -1;
  out->insert(out->end(), buf, buf + n);
  return n;
}

int DBApp::start_profile_sync(bool force, bool groups, uint32_t loop) {
  SyncGuard guard(this);
  sync_load_locked();
  sync_.request_count++;
  if (force) sync_.forced = true;
  uint64_t now = wall_ms();
  if (!db.isOpen() || app_status_ != STATUS_ONLINE ||
      !sync_start_allowed(sync_, now, online_since_ms_, last_unread_ms_)) {
    sync_.deferred = true;
    sync_save_locked();
    return 0;
  }
  std::vector<uint8_t> payload;
  if (groups || sync_.groups_pending) {
    if (groups_request(&db, &payload) < 0) return -1;
    sync_.groups_pending = false;
  }
  std::vector<std::string> addresses;
  uint32_t flags = 0;
  uint64_t last_id = 0;
  sync_next_batch(&db, sync_.cursor_b, SYNC_REQUEST_LIMIT, &addresses, &flags, &last_id);
  if (addresses.empty() && !sync_.forced && payload.empty()) {
    sync_.deferred = false;
    sync_.pending = false;
    sync_save_locked();
    return 0;
  }
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.loop = loop;
  r.cursor_a = (uint32_t)sync_.cursor_a;
  r.cursor_c = sync_.cursor_c;
  r.revision =
      (uint32_t)db.getInt64Value("select ifnull(max(prts),0) from contacts where gid=0", 0, 0);
  r.sync_flags = flags & SYNC_F_FLAGS;
  r.version = flags >> SYNC_VERSION_SHIFT;
  r.sync_id = last_id;
  std::vector<ProfileBytes> extra;
  for (const std::string &a : addresses) extra.push_back({(const uint8_t *)a.data(), (uint32_t)a.size()});
  std::vector<uint8_t> buf(SYNC_PERSONS_BUFFER);
  // Too many addresses for one request: fewer now, the rest next time.
  int n = -1;
  while (n < 0 && !extra.empty()) {
    r.sync_id = last_id;
    n = profile_encode(&r, extra.data(), (uint32_t)extra.size(), false, buf.data(), (uint32_t)buf.size());
    if (n < 0) {
      LOGD("profile_encode_address failed");
      extra.resize(extra.size() / 2);
      last_id = 0;  // recomputed below from the rows kept
    }
  }
  if (extra.empty()) n = profile_encode(&r, nullptr, 0, false, buf.data(), (uint32_t)buf.size());
  if (n < 0) return -1;
  if (!last_id && !extra.empty()) {
    // The id of the last row kept: the rows after cursor B are in id order.
    int64_t id = 0;
    db.queryInt64("select id from synced where id > ? order by id asc limit 1 offset ?",
                  {db_int((int64_t)sync_.cursor_b), db_int((int64_t)extra.size() - 1)}, 0, &id);
    r.sync_id = (uint64_t)id;
    n = profile_encode(&r, extra.data(), (uint32_t)extra.size(), false, buf.data(), (uint32_t)buf.size());
    if (n < 0) return -1;
  }
  payload.insert(payload.end(), buf.begin(), buf.begin() + n);
  if (r.sync_id > sync_.highest_sent) sync_.highest_sent = r.sync_id;
  sync_.last_request_ms = now;
  sync_.forced = false;
  sync_.deferred = false;
  sync_save_locked();
  return send_control(CONTROL_PROFILE_SYNC, 0, nullptr, 0, payload.data(),
                      (uint32_t)payload.size()) == SEND_OK ? 1 : -1;
}

void DBApp::sync_nothing_new() {
  SyncGuard guard(this);
  sync_load_locked();
  sync_.last_request_ms = 0;
  sync_.last_response_ms = 0;
  sync_save_locked();
}

void DBApp::sync_cursors(const ProfileRecord &r, bool *more) {
  SyncGuard guard(this);
  sync_load_locked();
  if (r.flags & PROFILE_MORE) *more = true;
  if (r.flags & PROFILE_NOTHING_MORE) sync_.groups_pending = true;
  if (r.cursor_a > sync_.cursor_a) sync_.cursor_a = r.cursor_a;
  if (r.sync_id > sync_.cursor_b) sync_.cursor_b = r.sync_id;
  if (r.cursor_c > sync_.cursor_c) sync_.cursor_c = r.cursor_c;
  sync_save_locked();
}

void DBApp::sync_answered(bool more, uint64_t cursor_b_before) {
  bool groups, now;
  {
    SyncGuard guard(this);
    sync_load_locked();
    // An answer settles the request it answers, even on a clock that
    // stepped back meanwhile.
    uint64_t t = wall_ms();
    sync_.last_response_ms = t > sync_.last_request_ms ? t : sync_.last_request_ms;
    groups = sync_.groups_pending;
    now = sync_restart_now(more, cursor_b_before, sync_.cursor_b);
    sync_save_locked();
  }
  if (now) start_profile_sync(more, groups, 0);
}

void DBApp::sync_on_online() {
  bool go;
  {
    SyncGuard guard(this);
    sync_load_locked();
    go = sync_.deferred || sync_.pending;
  }
  if (go) start_profile_sync(false, false, 0);
}
