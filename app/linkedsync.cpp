// What the user did on another device, replayed on this one.
//
// The service copies every record one device sends to another user or a
// group to the user's other logged-in devices, wrapped in a system record
// of type 14 whose payload is the record as that device wrote it, with its
// destination (the recipient, or the group) where a received record names
// its sender. Here each such record becomes what it would have been had it
// been sent from this device: a message stored as sent and shown, a read
// receipt marking the conversation read, a call placed elsewhere entered in
// the call log, a deletion carried out.
//
// Records of this kind change what the user's own history says, so they are
// taken only from the user's own uids (on_system_message checks the outer
// record; see DBApp::linked_record_allowed).
#include <cstring>

#include "app/app.h"
#include "codec/tlv.h"
#include "util/logs.h"
#include "util/time.h"

enum : uint16_t {
  LINKED_DELETED = 27,        // ids of messages deleted on the other device
  LINKED_PROFILE_SYNC = 32,   // the other device changed a profile
  LINKED_CONTACTS = 31,       // the other device's contact list changed
  LINKED_GROUP_SYNC = 40,     // the other device changed a group
};

enum : uint64_t {
  LINKED_SKIPPED_FLAGS = MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_BROADCAST_KIND | 0x400000ull,
  LINKED_EDITED = 1ull << 43,  // saveMessage replaces the stored text
};

enum : uint32_t { LINKED_ID_BYTES = 8 };

// Control records that speak for the user or rewrite its own state: only
// the user's own devices (and the service, in the user's name) send them.
bool DBApp::linked_record_allowed(uint16_t type, uint32_t sender) {
  switch (type) {
    case 13: case 14: case 25: case 27: case 30: case 32: case 36: case 37:
    case 41: case 43: case 45: case 46:
      return own_sender(sender);
    default:
      return true;
  }
}

int DBApp::on_sync_linked_sent(const MessageParams *outer, const uint8_t *payload, uint32_t len) {
  TlvBuffer t;
  tlv_init(&t, payload, len);
  for (;;) {
    MessageParams p;
    RecordExtras x;
    int r = record_decode(&t, &p, &x, false);
    if (r == 1) return 0;
    if (r < 0) {
      LOGD("linked record: malformed payload");
      return -1;
    }
    // Copy the address: it is not terminated, and it may name a file later.
    char peer[RECENT_ADDRESS_MAX] = {};
    if (x.address && x.address_len < sizeof peer) memcpy(peer, x.address, x.address_len);
    if (!peer[0] && p.uid && !p.groupid) {
      if (PeerEntry *e = get_peer_by_uid(p.uid)) snprintf(peer, sizeof peer, "%s", e->address);
    }
    if (!peer[0] && !p.groupid) {
      LOGE("*** BUG *** missing address uid (%u) addr (%s) gid: %u", p.uid, peer, p.groupid);
      continue;
    }
    p.when = outer->when;
    p.origin = ORIGIN_REALTIME;
    linked_sent_one(&p, p.groupid ? "" : peer, x.payload, x.payload_len);
  }
}

void DBApp::linked_sent_one(MessageParams *p, const char *peer, const uint8_t *payload,
                            uint32_t len) {
  if (p->flags & MSG_FLAG_E2E_ENCRYPTED) return;
  if (p->channel == CHANNEL_GROUPCALL) return;
  if (p->channel == CHANNEL_CALL) {
    uint64_t until = p->when + (uint64_t)p->expiry * 1000;
    if (p->expiry && until >= wall_ms() && payload) calls.on_linked_record(p, peer, payload, len);
    return;
  }
  if (p->channel == CHANNEL_TRANSIENT) {
    // A read receipt sent there: the conversation is read up to the
    // message it names (as this device stores it: the sender's uid above
    // its id), or up to the receipt's own time when that one is not here.
    if (!db.isOpen()) return;
    uint64_t ref = p->aux64;
    if (ref && ref <= 0xFFFFFFFFull && p->uid) ref |= (uint64_t)p->uid << 32;
    uint64_t until = ref ? db.getMessageTime(ref) : 0;
    db.markRead(p->groupid, p->groupid ? nullptr : peer, 0, until ? until : p->when);
    return;
  }
  if (!p->expiry) return;
  bool control = (p->flags & MSG_FLAG_SYSTEM) != 0;
  if (!control && (p->flags & LINKED_SKIPPED_FLAGS)) return;
  if (control || p->channel != CHANNEL_MESSAGE) {
    if (!control) return;
    switch (p->type) {
      case LINKED_DELETED:
        linked_deleted(*p, peer, payload, len);
        return;
      case LINKED_PROFILE_SYNC:
        start_profile_sync(true, false, 0);
        return;
      case LINKED_GROUP_SYNC:
        start_profile_sync(true, true, 0);
        return;
      case LINKED_CONTACTS:
        sync_linked_contact(*p, payload, len);
        return;
      default:
        return;
    }
  }
  if (!p->id || !payload || !len) return;
  p->status = MSG_STATUS_SENT;
  p->id &= 0xFFFFFFFFull;  // as the sending device stores it
  bool edit = (p->flags & MSG_FLAG_ID32) != 0;
  if (db.isOpen()) {
    if (!edit && db.messageExists(p->id)) return;  // a repeated copy
    MessageParams stored = *p;
    if (edit) stored.flags |= LINKED_EDITED;
    if (db.saveMessage(&stored, peer, payload, len) != 0 && edit) return;
  }
  deliver_message(p, peer, payload, len);
}

// Deleted on the other device: a payload of 8-byte message ids, or less
// than one id for the whole conversation.
void DBApp::linked_deleted(const MessageParams &p, const char *peer, const uint8_t *payload,
                           uint32_t len) {
  if (!db.isOpen()) return;
  // A bound delete lists its ids: only a record shorter than one id names
  // the conversation.
  if (len < LINKED_ID_BYTES) {
    if (p.groupid || (peer && peer[0]))
      db.deleteMessages(-1, -1, p.groupid ? nullptr : peer, p.groupid, -1, 0);
    return;
  }
  if (len % LINKED_ID_BYTES) {
    LOGE("*** BUG *** bad len %u", len);  // not a list of ids: nothing deleted
    return;
  }
  bool tombstone = (p.flags & DB_FLAG_TOMBSTONE) != 0 || (p.aux64 & DELETE_TOMBSTONE) != 0;
  for (uint32_t at = 0; at < len; at += LINKED_ID_BYTES) {
    uint64_t id = 0;
    for (int i = LINKED_ID_BYTES - 1; i >= 0; i--) id = id << 8 | payload[at + i];
    db.deleteMessage(id, tombstone);
  }
}
