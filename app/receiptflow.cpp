// DBApp's side of receipts: the delivered and read reports of sent
// messages, the receipt records peers send when they read, the member
// count of group messages, and the read receipts the user owes.
//
// A read receipt is a record on the transient channel whose aux64 (and
// rich item 20) names the message read, as the reader stores it: the
// sender's uid in the high 32 bits. The sender takes it when those bits are
// its own; in a group every member gets it, and for the others it means
// "read up to here", which covers their own newest message before it.
//
// The receipt rows themselves are app/receipts.h's.
#include <cstring>
#include <string>

#include "codec/richmessage.h"
#include "app/app.h"
#include "app/receipts.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/time.h"

enum : uint32_t { RECEIPT_PAYLOAD_MAX = 32 };

// The reserved address of the user's other devices.
static const char kOwnDevices[] = "1";

static std::string owed_key(uint32_t gid, const char *peer) {
  return gid ? "g" + std::to_string(gid) : std::string(peer ? peer : "");
}

static uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

static void store_le64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

bool DBApp::own_sender(uint32_t who) {
  return who && (is_own_uid(who) || who == get_primary_uid() || who == get_server_uid());
}

// A read status of a sent message to the application: `partial` while a
// group's count is not reached.
void DBApp::report_read(uint64_t id, uint32_t gid, const char *peer, uint16_t type, uint64_t when,
                        bool partial) {
  MessageParams st;
  memset(&st, 0, sizeof st);
  st.id = id;
  st.groupid = gid;
  st.channel = CHANNEL_MESSAGE;
  st.status = MSG_STATUS_READ;
  st.type = type;
  st.when = when;
  st.status_flags = partial ? 1 : 0;
  st.origin = ORIGIN_REALTIME;
  deliver_status(&st, peer ? peer : "", 1);
}

// A group message reached its count: the user's other devices hear of it,
// then the store marks it (and what was sent before it) read.
void DBApp::receipt_complete(uint32_t gid, uint64_t id, const char *peer, uint64_t when) {
  if (gid && (settings.login_flags & (1u << 12))) {
    uint8_t body[8];
    store_le64(body, id);
    send_control(CONTROL_LINKED_READ, 0, kOwnDevices, 0, body, sizeof body);
  }
  db.updateStatus(id, MSG_STATUS_READ, gid ? nullptr : peer, gid, when);
}

// A receipt record. Nothing here trusts the record: the id must name a
// message the user sent into the conversation the record comes from.
int DBApp::on_receipt_record(MessageParams *p, const char *peer, uint64_t ref) {
  if (!db.isOpen()) return 0;
  uint32_t from = p->uid ? p->uid : (uint32_t)(p->id >> 32);
  if (own_sender(from)) {
    // The user read on another device: the conversation is read here too,
    // and nobody's receipt is counted.
    uint64_t until = db.getMessageTime(ref);
    if (until) db.markRead(p->groupid, p->groupid ? nullptr : peer, 0, until);
    return 0;
  }
  uint64_t id = 0;
  if (ref > 0xFFFFFFFFull && own_sender((uint32_t)(ref >> 32)))
    id = ref & 0xFFFFFFFFull;
  else if (p->groupid)
    id = receipt_newest_sent(&db, p->groupid, p->when);
  if (!id) return 0;
  ReceiptSource source = {p->groupid, from, peer};
  if (!receipt_matches(&db, id, source)) {
    LOGD("receipt ignored: %u from %s gid %u", (unsigned)id, peer ? peer : "", p->groupid);
    return 0;
  }
  int r = receipt_add(&db, p->groupid, id, from, RECEIPT_READ, p->when);
  if (r == RECEIPT_REJECTED) return 0;
  bool partial = r == RECEIPT_PARTIAL;
  if (partial) {
    uint64_t older = receipt_add_older(&db, p->groupid, id, from, RECEIPT_READ, p->when);
    if (older) {
      receipt_complete(p->groupid, older, peer, p->when);
      report_read(older, p->groupid, nullptr, p->type, p->when, false);
    }
  } else {
    receipt_complete(p->groupid, id, peer, p->when);
  }
  // For a group the member's address: who read it.
  report_read(id, p->groupid, peer, p->type, p->when, partial);
  return 0;
}

// A delivered or read report of a sent message. false: not a receipt
// (the ordinary status path goes on); true: handled here.
bool DBApp::on_receipt_report(MessageParams *p, const char *address, int last) {
  if (!db.isOpen() || p->channel != CHANNEL_MESSAGE ||
      (p->status != MSG_STATUS_DELIVERED && p->status != MSG_STATUS_READ))
    return false;
  uint32_t from = p->uid;
  if (!from || own_sender(from)) return false;
  ReceiptSource source = {p->groupid, from, address};
  if (!db.messageExists(p->id)) return false;
  if (!receipt_matches(&db, p->id, source)) {
    LOGD("report ignored: %u status %u from %s", (unsigned)p->id, p->status, address);
    return true;
  }
  int r = receipt_add(&db, p->groupid, p->id, from, p->status, p->when);
  if (!p->groupid) return false;  // the one-to-one status path marks the row
  if (r == RECEIPT_REJECTED) return true;
  if (r == RECEIPT_PARTIAL) {
    p->status_flags = 1;
  } else if (p->status == MSG_STATUS_READ) {
    receipt_complete(p->groupid, p->id, nullptr, p->when);
  } else {
    db.updateStatus(p->id, p->status, nullptr, p->groupid, p->when);
  }
  p->origin = ORIGIN_REALTIME;
  deliver_status(p, address, last);
  return true;
}

// Control records of receipts. The service makes the member count on the
// user's behalf; linked reads come from the user's own devices.
int DBApp::on_receipt_control(MessageParams *p, const uint8_t *payload, uint32_t len) {
  if (!db.isOpen() || !own_sender(p->uid)) return 0;
  if (p->type == CONTROL_GROUP_COUNT) {
    receipt_set_group_count(&db, (uint32_t)(p->aux64 >> 32), p->refid & 0xFFFFFFFFull,
                            (uint32_t)p->aux64, p->when);
    return 0;
  }
  if (p->type == CONTROL_LINKED_READ && len == 8) {
    uint64_t id = load_le64(payload) & 0xFFFFFFFFull;
    if (id) db.updateStatus(id, MSG_STATUS_READ, nullptr, 0, p->when);
  }
  return 0;
}

// ---- the receipts the user owes ---------------------------------------------

// The newest unread message that asked for a read receipt, per
// conversation; kept under the session-counter lock like the counters.
void DBApp::owe_receipt(const MessageParams &p, const char *peer) {
  bool now;
  {
    MutexGuard guard(&sessions_.counter_lock);
    OwedReceipt &o = owed_[owed_key(p.groupid, peer)];
    if (p.when < o.when) return;
    o = OwedReceipt{p.id, p.when, p.type};
    auto it = counters_.find(owed_key(p.groupid, peer));
    now = it != counters_.end() && it->second.active > 0 && foreground;
  }
  if (now) read_receipt_owed(p.groupid, peer);
}

// Taken and cleared in one step: a newer receipt owed meanwhile is never
// cleared unsent.
void DBApp::read_receipt_owed(uint32_t gid, const char *peer) {
  OwedReceipt o = {};
  {
    MutexGuard guard(&sessions_.counter_lock);
    auto it = owed_.find(owed_key(gid, peer));
    if (it == owed_.end() || !it->second.id) return;
    o = it->second;
    owed_.erase(it);
  }
  db_send_read_receipt(o.type, gid ? nullptr : peer, gid, o.id);
}

int DBApp::db_send_read_receipt(int type, const char *peer, uint32_t gid, uint64_t id) {
  if ((!peer || !*peer) && !gid) return -1;
  uint8_t body[RECEIPT_PAYLOAD_MAX];
  uint8_t ref[8];
  store_le64(ref, id);
  int n = tlv_add(body, sizeof body, RICH_RECEIPT_REF, 8, ref, false);
  int end = n < 0 ? -1 : tlv_add(body + n, sizeof body - (uint32_t)n, RICH_END, 0, nullptr, false);
  if (end < 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = CHANNEL_TRANSIENT;
  p.type = (uint16_t)type;
  p.groupid = gid;
  p.id = random_id();
  p.expiry = CONTROL_EXPIRY;
  // Never stored on this side: a receipt is not a message of the user's.
  p.flags = MSG_FLAG_RICH | MSG_FLAG_NO_ECHO;
  p.aux64 = id;
  return message(&p, gid ? nullptr : peer, body, (uint32_t)(n + end)) == SEND_OK ? 0 : -1;
}

uint64_t DBApp::db_get_receipt_time(uint64_t id, const char *address, int read) {
  return receipt_time(&db, id, address, read);
}

int DBApp::db_read_status_history(uint64_t id, INotify *listener) {
  return receipt_history(&db, id, listener ? listener : app_listener);
}
