// Deleting messages: here only, or for everyone within the edit window, and
// whole conversations; and the notices that carry a deletion elsewhere.
//
// Three records travel (channel 130, control expiry):
//   27   to the user's other devices: 8-byte ids (little-endian), aux64 2
//        (keep tombstones) or 4 (remove); or, addressed to the peer (or the
//        group), payload " ": the whole conversation. The service hands it
//        to the user's other devices only, inside a type-14 copy
//        (linkedsync.cpp carries it out there).
//   517  to a peer or a group: 4-byte ids of messages the user sent, aux64
//        the deletion bits below.
// A record never exceeds what the core accepts for one message: ids are
// split at DELETE_SYNC_MAX_IDS and DELETE_NOTICE_MAX_IDS.
//
// A peer speaks only for itself: the ids of its notice are widened with
// its own uid, so they can name nothing but messages it sent, and the
// whole-conversation bits touch only its rows of the one-to-one
// conversation.
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "util/logs.h"
#include "util/time.h"

namespace {

const char kOwnDevices[] = "1";
const uint8_t kWholeConversation[] = {' '};

const uint64_t MSG_FLAG_DELETED_BY_SENDER = 0x80000000000000ull;  // bit 55: reported, then removed

// Ids as little-endian bytes, `width` of them per id.
std::string pack_ids(const uint64_t *ids, size_t count, int width) {
  std::string out(count * width, '\0');
  for (size_t i = 0; i < count; i++)
    for (int b = 0; b < width; b++) out[i * width + b] = (char)(ids[i] >> (8 * b));
  return out;
}

uint64_t read_le(const uint8_t *p, int width) {
  uint64_t v = 0;
  for (int b = width - 1; b >= 0; b--) v = v << 8 | p[b];
  return v;
}

}  // namespace

// ---- what the store says about one message ---------------------------------

bool DBApp::read_for_delete(uint64_t id, StoredForDelete *out) {
  int rc = 0;
  sqlite3_stmt *st = db.stepOnce(
      "select status, ts, flag, gid, sender from messages where mid=? limit 1", {db_mid(id)}, &rc);
  if (!st) return false;
  bool found = rc == SQLITE_ROW;
  if (found) {
    out->status = (uint32_t)sqlite3_column_int64(st, 0);
    out->ts = (uint64_t)sqlite3_column_int64(st, 1);
    out->flags = (uint64_t)sqlite3_column_int64(st, 2);
    out->gid = (uint32_t)sqlite3_column_int64(st, 3);
    const unsigned char *s = sqlite3_column_text(st, 4);
    out->peer = s ? (const char *)s : "";
  }
  db.checkin(st);
  return found;
}

// ---- records to the user's devices and to peers --------------------------

// A large delete fills the outgoing queue faster than the engine thread
// empties it: an application thread waits for room, the engine thread
// (answering a peer's notice) cannot, and its batches are small.
int DBApp::send_deletion_record(uint16_t type, const char *peer, uint32_t gid,
                                const std::string &body, uint64_t how) {
  bool engine_thread = on_engine_thread();
  uint64_t deadline = wall_ms() + DELETE_QUEUE_WAIT_MS;
  for (;;) {
    int r = send_control(type, 0, peer, gid, (const uint8_t *)body.data(), (uint32_t)body.size(),
                         how);
    if (r != SEND_FULL || engine_thread || !logged_in.load() || wall_ms() > deadline)
      return r == SEND_OK ? 0 : -1;
    usleep(DELETE_QUEUE_POLL_US);
  }
}

bool DBApp::deletion_sync_enabled() {
  uint32_t f = settings.login_flags;
  // Until the first login has told, the service is taken to keep history.
  if (f == 0) return true;
  return (f & DELETE_SYNC_LOGIN_BITS) != 0;
}

int DBApp::send_deletion_sync(const uint64_t *ids, size_t count, const char *peer, uint32_t gid,
                              bool tombstone) {
  if (!deletion_sync_enabled()) return 0;
  if (!count && !gid && (!peer || !peer[0])) return -1;
  uint64_t how = tombstone ? DELETE_TOMBSTONE : DELETE_REMOVE;
  if (!count)
    return send_deletion_record(CONTROL_DELETE_SYNC, gid ? nullptr : peer, gid,
                                std::string((const char *)kWholeConversation,
                                            sizeof kWholeConversation), how);
  int rv = 0;
  for (size_t at = 0; at < count; at += DELETE_SYNC_MAX_IDS) {
    size_t n = std::min<size_t>(count - at, DELETE_SYNC_MAX_IDS);
    std::string body = pack_ids(ids + at, n, 8);
    if (send_deletion_record(CONTROL_DELETE_SYNC, kOwnDevices, 0, body, how) < 0) rv = -1;
  }
  return rv;
}

int DBApp::send_deletion_notice(const std::string &peer, uint32_t gid,
                                const std::vector<uint64_t> &ids, bool tombstone) {
  int rv = 0;
  for (size_t at = 0; at < ids.size(); at += DELETE_NOTICE_MAX_IDS) {
    size_t n = std::min<size_t>(ids.size() - at, DELETE_NOTICE_MAX_IDS);
    std::string body = pack_ids(ids.data() + at, n, 4);
    if (send_deletion_record(CONTROL_DELETE_NOTICE, gid ? nullptr : peer.c_str(), gid, body,
                             tombstone ? DELETE_TOMBSTONE : DELETE_REMOVE) < 0)
      rv = -1;
  }
  return rv;
}

// ---- the user deletes --------------------------------------------------------

int DBApp::delete_messages_by_id(const uint64_t *ids, int count, int tombstone, int remote) {
  if (!db.isOpen()) return -1;
  if (!ids || count <= 0) return -1;
  last_delete_ms_ = wall_ms();
  send_deletion_sync(ids, (size_t)count, nullptr, 0, tombstone != 0);
  if (!remote) {
    for (int i = 0; i < count; i++) db.deleteMessage(ids[i], tombstone != 0);
    return 0;
  }
  // Consecutive own messages of one conversation share a notice.
  std::vector<uint64_t> notice;
  std::string notice_peer;
  uint32_t notice_gid = 0;
  uint64_t now = wall_ms();
  for (int i = 0; i < count; i++) {
    uint64_t id = ids[i];
    if (id > 0xFFFFFFFFull) {  // someone else's: only here
      db.deleteMessage(id, tombstone != 0);
      continue;
    }
    StoredForDelete m;
    if (!read_for_delete(id, &m) || (m.flags & DB_FLAG_TOMBSTONE)) continue;
    if (m.gid != notice_gid || (!m.gid && m.peer != notice_peer)) {
      if (!notice.empty()) send_deletion_notice(notice_peer, notice_gid, notice, tombstone != 0);
      notice.clear();
      notice_peer = m.gid ? std::string() : m.peer;
      notice_gid = m.gid;
    }
    bool keep = tombstone && m.status >= 1 && m.status <= 127;
    db.deleteMessage(id, keep);
    uint64_t age_s = now > m.ts ? (now - m.ts) / 1000 : 0;
    if (m.status <= DELETE_NOTICE_STATUS_MAX && age_s < edit_window_s_) notice.push_back(id);
  }
  if (!notice.empty()) send_deletion_notice(notice_peer, notice_gid, notice, tombstone != 0);
  return 0;
}

int DBApp::delete_conversation(uint64_t id, const char *peer, uint32_t gid, uint64_t until) {
  if (!db.isOpen()) return -1;
  if (id) {
    send_deletion_sync(&id, 1, nullptr, 0, false);
    db.deleteMessage(id, false);
    return 0;
  }
  bool has_peer = peer && peer[0];
  if (!has_peer && !gid) return -1;
  if (!until) {
    send_deletion_sync(nullptr, 0, peer, gid, false);
    return db.deleteMessages(-1, -1, gid ? nullptr : peer, gid, -1, 0) < 0 ? -1 : 0;
  }
  // A bound: the other devices delete exactly the rows deleted here, not
  // whatever their copy of the conversation holds.
  std::vector<uint64_t> doomed = conversation_ids(gid ? nullptr : peer, gid, until);
  for (uint64_t each : doomed) db.deleteMessage(each, false);
  if (!doomed.empty()) send_deletion_sync(doomed.data(), doomed.size(), nullptr, 0, false);
  return 0;
}

std::vector<uint64_t> DBApp::conversation_ids(const char *peer, uint32_t gid, uint64_t until) {
  std::vector<uint64_t> out;
  sqlite3_stmt *st =
      gid ? db.checkout("select mid from messages where gid=? and ts<=?")
          : db.checkout("select mid from messages where sender=? and gid=0 and ts<=?");
  if (!st) return out;
  int rc = gid ? db_bind(st, {db_int(gid), db_u64(until)})
               : db_bind(st, {db_text(peer), db_u64(until)});
  while (rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out.push_back((uint64_t)sqlite3_column_int64(st, 0));
  db.checkin(st);
  return out;
}

// ---- a peer deletes ----------------------------------------------------------

int DBApp::on_deletion_notice(MessageParams *p, const char *peer, const uint8_t *payload,
                              uint32_t len) {
  if (!db.isOpen() || !p->uid) return 0;
  uint64_t bits = p->aux64 & edit_mask_;
  if (!bits) return 0;
  // The whole conversation, or the peer's profile: one-to-one only, and
  // only what the peer itself sent.
  if (bits & (DELETE_CONVERSATION | DELETE_PROFILE | DELETE_PROFILE_MARK)) {
    if (p->groupid || !peer || !peer[0]) {
      LOGD("deletion notice: conversation bits in a group from %u, ignored", p->uid);
      return 0;
    }
    if (bits & DELETE_CONVERSATION)
      db.execArgs("delete from messages where sender=? and gid=0 and ((mid >> 32) & ?)=?",
                  {db_text(peer), db_u64(0xFFFFFFFFull), db_u64(p->uid)});
    if (bits & (DELETE_PROFILE | DELETE_PROFILE_MARK))
      LOGD("deletion notice: %s deleted its profile", peer);
    return 0;
  }
  if (!(bits & (DELETE_TOMBSTONE | DELETE_REMOVE))) return 0;
  if (len % 4) {
    LOGD("deletion notice: %u bytes is not a list of ids", len);
    return 0;
  }
  bool tombstone = (bits & DELETE_TOMBSTONE) != 0;
  uint64_t now = p->when ? p->when : wall_ms();
  std::vector<uint64_t> done;
  for (uint32_t at = 0; at < len; at += 4) {
    uint64_t id = (uint64_t)p->uid << 32 | read_le(payload + at, 4);
    if (remote_delete(id, tombstone, now, peer) == 1) done.push_back(id);
    if (done.size() == DELETE_ANNOUNCE_BATCH) {
      send_deletion_sync(done.data(), done.size(), nullptr, 0, tombstone);
      done.clear();
    }
  }
  if (!done.empty()) send_deletion_sync(done.data(), done.size(), nullptr, 0, tombstone);
  return 0;
}

// 1 deleted, 0 left alone (outside the window), -1 not stored or already
// a tombstone.
int DBApp::remote_delete(uint64_t id, bool tombstone, uint64_t now, const char *peer) {
  if (!edit_window_s_) return 0;
  StoredForDelete m;
  if (!read_for_delete(id, &m) || (m.flags & DB_FLAG_TOMBSTONE)) return -1;
  if (now > m.ts && now - m.ts > (uint64_t)edit_window_s_ * 1000) return 0;
  // Nobody saw it: nothing to leave a placeholder for.
  if (m.status == MSG_STATUS_UNREAD) tombstone = false;
  if (db.deleteMessage(id, tombstone) <= 0) return -1;
  MessageParams r;
  memset(&r, 0, sizeof r);
  r.id = id;
  r.groupid = m.gid;
  r.status = (uint16_t)m.status;
  r.when = m.ts;
  r.flags = m.flags | (tombstone ? (uint64_t)DB_FLAG_TOMBSTONE : MSG_FLAG_DELETED_BY_SENDER);
  deliver_status(&r, m.gid ? peer : m.peer.c_str(), 1);
  return 1;
}
