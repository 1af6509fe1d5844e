// Blocking: the filter on both paths, the blocking notice (518) in both
// directions, and the contact policy. See blocking.h for the flags.
//
// The notice (channel 130, control expiry): aux64 = the sender's blocking
// bits (BLOCK_NOTICE_BITS) with the marks BLOCK_MARK_*; refid = the
// composed id (sender uid << 32 | id) of the message that was refused, or
// 0 when the user's decision changed. Its receiver marks the sender as
// blocking it (or no longer), and the refused message, which is the
// receiver's own, falls back to "sent".
#include "app/blocking.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/syncqueue.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/time.h"

namespace {

const uint8_t kNoticeBody[] = {' '};

// Whether the service keeps the record in the conversation's history, from
// where a synchronisation could bring it back: messages, not calls or
// control records.
bool kept_in_history(const MessageParams &p) {
  return !(p.flags & MSG_FLAG_SYSTEM) && p.channel != CHANNEL_CALL;
}

}  // namespace

// ---- the rules ------------------------------------------------------------------

BlockKind block_kind(uint16_t channel, bool control, uint16_t type, bool group, bool receiving) {
  if (group) return receiving ? BlockKind{BLOCK_GROUP_MESSAGES, 0} : BlockKind{0, 0};
  if (control) {
    if (type > BLOCK_CONTROL_TYPE_FILTERED && type != CONTROL_BLOCK_NOTICE)
      return {BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES};
    return {0, 0};
  }
  if (channel == CHANNEL_CALL) return {BLOCK_CALLS, BLOCKED_BY_PEER_CALLS};
  if (channel <= BLOCK_CHANNEL_LAST_FILTERED || channel == CHANNEL_TRANSIENT)
    return {BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES};
  return {0, 0};
}

int block_verdict(BlockKind kind, BlockFlags flags) {
  if (kind.user_bit & flags.sync) return BLOCK_BY_USER;
  if (kind.peer_bit & flags.contact) return BLOCK_BY_PEER;
  return BLOCK_PASS;
}

uint32_t policy_bit(uint32_t policy) {
  static const uint32_t bits[POLICY_MAX + 1] = {0, 0x400, 0x1, 0x200};
  return policy <= POLICY_MAX ? bits[policy] : 0;
}

// ---- the cache --------------------------------------------------------------------

bool BlockTable::get(const std::string &address, uint64_t now_ms, BlockFlags *out) {
  MutexGuard guard(&lock_);
  auto it = entries_.find(address);
  if (it == entries_.end() || now_ms - it->second.read_ms > BLOCK_FLAGS_REFRESH_MS) return false;
  *out = it->second.flags;
  return true;
}

void BlockTable::put(const std::string &address, BlockFlags flags, uint64_t now_ms) {
  MutexGuard guard(&lock_);
  entries_[address] = Entry{flags, now_ms};
}

void BlockTable::update_contact(const std::string &address, uint32_t set, uint32_t clear) {
  MutexGuard guard(&lock_);
  auto it = entries_.find(address);
  if (it != entries_.end()) it->second.flags.contact = (it->second.flags.contact & ~clear) | set;
}

void BlockTable::clear() {
  MutexGuard guard(&lock_);
  entries_.clear();
}

// ---- through the engine interface ---------------------------------------------------

namespace {

// The store where the engine keeps the sync flags, null for an engine
// without one or before its file is open. The flags are read from the
// synced queue itself: the contact list shows only addresses with a
// profile row, and a block made on another device arrives as flags alone.
ZalvioDB *flags_store(IZalvio *engine) {
  DBApp *app = dynamic_cast<DBApp *>(engine);
  return app && app->db.isOpen() ? &app->db : nullptr;
}

}  // namespace

int64_t peer_sync_flags(IZalvio *engine, const char *peer) {
  ZalvioDB *db = flags_store(engine);
  if (!db) return -1;
  int64_t f = db->getSyncFlags(peer);
  return f < 0 ? 0 : f;
}

int set_peer_blocked(IZalvio *engine, const char *peer, bool block) {
  if (!peer || !*peer) return -1;
  const char *own = engine->get_address();
  if (own && strcmp(own, peer) == 0) return -1;
  int64_t flags = peer_sync_flags(engine, peer);
  if (flags < 0) return -1;
  // The local profile the application may have set is kept as it is.
  ContactRecord *local = engine->db_get_contact(peer, 0, 0, 0);
  ContactRecord c;
  if (local) c = *local;
  else memset(&c, 0, sizeof c);
  c.server = 0;
  c.flags &= ~(uint32_t)(CONTACT_FLAG_SELF | CONTACT_FLAG_LOCAL);
  c.profile.gid = 0;
  c.profile.address = {(const uint8_t *)peer, (uint32_t)strlen(peer)};
  c.profile.fields = ~(uint32_t)PROFILE_FIELD_DELIVER;
  c.profile.version = (uint32_t)flags >> 16;
  uint32_t bits = (uint32_t)flags & 0xFFFF & ~(uint32_t)BLOCK_NOTICE_BITS;
  c.sync_flags = bits | (block ? (uint32_t)BLOCK_NOTICE_BITS : 0);
  int r = engine->db_set_contact(&c);
  free(local);
  return r;
}

int blocked_peers(IZalvio *engine, std::vector<std::string> *out) {
  ZalvioDB *db = flags_store(engine);
  return db ? sync_addresses_with(db, BLOCK_MESSAGES, out) : -1;
}

// ---- DBApp ------------------------------------------------------------------------

BlockFlags DBApp::block_flags(const char *address) {
  BlockFlags f = {0, 0};
  uint64_t now = wall_ms();
  if (blocks_.get(address, now, &f) || !db.isOpen()) return f;
  int64_t sync = db.getSyncFlags(address);
  int64_t contact = 0;
  db.queryInt64("select flag from contacts where address=? and gid=0", {db_text(address)}, 0,
                &contact);
  f.sync = sync < 0 ? 0 : (uint32_t)sync & SYNC_F_FLAGS;
  f.contact = (uint32_t)contact;
  blocks_.put(address, f, now);
  return f;
}

void DBApp::load_block_policy() {
  blocks_.clear();
  uint8_t *blob = nullptr;
  uint32_t len = 0;
  SyncState s = {};
  if (db.getKeyBinary(SYNC_STATE_KEY, &blob, &len) >= 0 && blob) sync_state_decode(blob, len, &s);
  free(blob);
  blocks_.policy = (uint32_t)s.policy;
}

int DBApp::set_contact_policy(uint32_t policy) {
  if (policy > POLICY_MAX || !db.isOpen()) return -1;
  SyncGuard guard(this);
  sync_load_locked();
  sync_.policy = policy;
  sync_save_locked();
  blocks_.policy = policy;
  return 0;
}

int DBApp::check_blocked(MessageParams *p, const char *peer, int receiving) {
  if (!p || !peer || !*peer) return BLOCK_PASS;
  if (p->uid && p->uid == get_server_uid()) return BLOCK_PASS;
  // Status reports are never refused: only what a peer sends.
  if (receiving && p->status >= MSG_STATUS_SENT && p->status <= MSG_STATUS_READ) return BLOCK_PASS;
  BlockKind kind = block_kind(p->channel, (p->flags & MSG_FLAG_SYSTEM) != 0, p->type,
                              p->groupid != 0, receiving != 0);
  if (!kind.user_bit) return BLOCK_PASS;
  BlockFlags f = block_flags(peer);
  int verdict = block_verdict(kind, f);
  if (!receiving) return verdict;
  if (verdict == BLOCK_BY_USER) {
    // The sender learns that this message was refused, by its own id; a
    // record without one (typing, presence) goes unanswered.
    uint64_t ref = p->id > 0xFFFFFFFFull ? p->id : (uint64_t)p->uid << 32 | p->id;
    // Remembered, so that unblocking the peer later does not let the
    // service's copy in through a synchronisation of the history.
    if (p->id && kept_in_history(*p) && db.isOpen()) db.rememberRefused(ref);
    if (!p->groupid && p->id) send_blocking_notice(peer, f.sync & BLOCK_NOTICE_BITS, 0, ref);
    LOGI("message %" PRIu64 " from %s blocked", p->id, peer);
    return BLOCK_BY_USER;
  }
  if (verdict == BLOCK_BY_PEER) {
    // It sends to the user again: it no longer blocks the user.
    if (db.isOpen()) db.setContactFlags(peer, 0, 0, kind.peer_bit);
    blocks_.update_contact(peer, 0, kind.peer_bit);
  }
  return BLOCK_PASS;
}

// The service keeps what a blocked peer sent in the conversation's history:
// a synchronisation must not bring back what was dropped on arrival, while
// the peer is blocked or after it was let through again.
bool DBApp::refused_history_row(const MessageParams &p, const char *peer) {
  bool incoming = p.status == MSG_STATUS_UNREAD || p.status == MSG_STATUS_RECEIVED_READ;
  if (!incoming || !peer || !*peer || (p.uid && p.uid == get_server_uid())) return false;
  BlockKind kind = block_kind(p.channel, (p.flags & MSG_FLAG_SYSTEM) != 0, p.type, p.groupid != 0, true);
  if (kind.user_bit & block_flags(peer).sync) return true;
  return p.id && db.wasRefused(p.id);
}

int DBApp::check_policy(MessageParams *p, const char *peer) {
  uint32_t bit = policy_bit(blocks_.policy);
  if (!bit || !p) return 1;
  if (p->uid && p->uid == get_server_uid()) return 1;
  if (p->flags & (MSG_FLAG_SYSTEM | MSG_FLAG_NONUSER)) return 1;
  if (!peer || !*peer) return 1;
  return (block_flags(peer).sync & bit) ? 1 : 0;
}

// A message to a peer the filter refuses is kept here and not sent: 136
// when the user blocks the peer; when the peer blocks the user it shows as
// sent (1) while online, and is stored as 137 while not, reported later.
int DBApp::send_refused(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len,
                        int verdict) {
  // What would not be stored when sent is not kept either.
  if (!p->id || (p->flags & (MSG_FLAG_NO_ECHO | MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_BROADCAST_KIND)))
    return SEND_OK;
  if (!p->when) p->when = wall_ms();
  bool online = app_status_ == STATUS_ONLINE;
  if (verdict == BLOCK_BY_USER) p->status = MSG_STATUS_BLOCKED;
  else if (online) p->status = MSG_STATUS_SENT;
  else p->status = MSG_STATUS_SUPPRESSED;
  if (p->status == MSG_STATUS_SUPPRESSED) fake_status_pending_ = true;
  p->origin = ORIGIN_REALTIME;
  p->saved = 0;
  if (db.isOpen()) {
    p->when = next_row_time(0, peer, p->when);
    db.saveMessage(p, peer, payload, len);
  }
  if (p->status != MSG_STATUS_SUPPRESSED) deliver_status(p, peer, 1);
  return SEND_OK;
}

int DBApp::send_blocking_notice(const char *peer, uint32_t bits, uint32_t marks, uint64_t refid) {
  return send_control(CONTROL_BLOCK_NOTICE, 0, peer, 0, kNoticeBody, sizeof kNoticeBody,
                      (uint64_t)(bits | marks), refid);
}

// The user's decision about `address` changed (set_contact): the peer is
// told, and so are the user's other devices (the service passes a type-36
// record on), which filter from then on too.
void DBApp::contact_blocking_notice(const char *address, uint32_t bits, uint32_t marks) {
  if (!address || !*address) return;
  send_blocking_notice(address, bits, marks, 0);
  int64_t stored = db.getSyncFlags(address);
  uint32_t flags = stored < 0 ? bits : (uint32_t)stored & SYNC_F_FLAGS;
  sync_send_contacts(&address, &flags, 1, CONTROL_CONTACT_FLAGS);
}

void DBApp::contact_peer_flags(const char *address, uint32_t sync_flags, uint32_t contact_flags) {
  if (address && *address)
    blocks_.put(address, BlockFlags{sync_flags & SYNC_F_FLAGS, contact_flags}, wall_ms());
}

int DBApp::on_blocking_notice(MessageParams *p, const char *peer) {
  if (!db.isOpen() || !peer || !*peer || p->groupid || !p->uid) return 0;
  uint64_t bits = p->aux64;
  if (!(edit_mask_ & BLOCK_PROFILE_MASK_BIT)) bits &= ~(uint64_t)BLOCK_MARK_PROFILE_DELETED;
  if (!(bits & BLOCK_MARK_KEEP_PEER_BITS)) {
    uint32_t set = 0;
    if (bits & BLOCK_MESSAGES) set |= BLOCKED_BY_PEER_MESSAGES;
    if (bits & BLOCK_CALLS) set |= BLOCKED_BY_PEER_CALLS;
    uint32_t before = block_flags(peer).contact;
    // The row may not exist yet when the peer was never written to.
    db.addUser(p->uid, peer);
    db.setContactFlags(peer, 0, set, BLOCKED_BY_PEER_BITS & ~set);
    blocks_.update_contact(peer, set, BLOCKED_BY_PEER_BITS & ~set);
    if ((set & BLOCKED_BY_PEER_MESSAGES) && !(before & BLOCKED_BY_PEER_MESSAGES))
      presence_.activity(peer, 0, ACTIVITY_OFFLINE, 0, 0);
    LOGI("%s blocks %s", peer,
         set == BLOCKED_BY_PEER_BITS ? "messages and calls"
         : set ? ((set & BLOCKED_BY_PEER_MESSAGES) ? "messages" : "calls")
               : "nothing");
  }
  if (!(bits & (BLOCK_NOTICE_BITS | BLOCK_MARK_PROFILE_DELETED))) {
    start_profile_sync(true, false, 0);
    return 0;
  }
  if (bits & BLOCK_MARK_PROFILE_DELETED) {
    // Its profile goes; the messages stay (a notice speaks for no messages).
    LOGD("blocking notice: %s deleted its profile", peer);
    db.clearProfile(peer, 0, 2);
  } else if (bits & BLOCK_PROFILE_HIDDEN) {
    db.clearProfile(peer, 0, 2);
    start_profile_sync(true, false, 0);
  }
  if (!p->refid) return 0;
  if (!is_own_uid((uint32_t)(p->refid >> 32))) return -1;
  db.execArgs("update messages set status=? where mid=? and sender=?",
              {db_int(MSG_STATUS_SENT), db_u64(p->refid & 0xFFFFFFFFull), db_text(peer)});
  return 0;
}
