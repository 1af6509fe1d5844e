// Incoming messages: decoding a data frame's records and handing them to
// the listeners.
#include "core/api.h"
#include "core/engine_shared.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hosts.h"
#include "core/loginapi.h"
#include "codec/tlv.h"
#include "util/paths.h"
#include "util/allocpool.h"
#include "util/crc.h"
#include "util/logs.h"
#include "e2e/protect.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- incoming messages --------------------------------------------------------------

enum : uint32_t {
  // Bits tested against profile_check: records with no group use 0x1 and group records use 0x2, so
  // each kind can turn the profile-version check on or off separately.
  CHECK_ONE_TO_ONE = 0x1,
  CHECK_GROUP = 0x2,
};

// message_decrypt is in core/e2eglue.cpp.

void CAPI::on_data_frame(const uint8_t *body, uint32_t len) {
  // batch_begin and batch_end bracket the whole frame. When decoding fails, the records still left
  // in the body are never handed on, and only a log line reports it.
  batch_begin();
  if (message_decode(OP_DATA, body, len, false) != 0) LOGE("zalvio - dropped the rest of a bundle");
  batch_end();
}

// Reads records from the body until record_decode returns 1 (end, result 0) or a negative value
// (result -1). Later records may leave out the uid or the address, so current_uid, current_peer
// and the stored run carry over from one record to the next and across frames. In sent mode each
// record goes to on_message_status instead.
int CAPI::message_decode(uint8_t op, const uint8_t *body, uint32_t len, bool sent_mode) {
  (void)op;
  TlvBuffer t;
  tlv_init(&t, body, len);
  bool stored = false;
  uint32_t storedmark = 0;
  for (;;) {
    MessageParams p;
    RecordExtras x;
    int r = record_decode(&t, &p, &x, sent_mode);
    if (r == 1) return 0;
    if (r < 0) return -1;
    uint64_t now = wall_ms();
    uint64_t age_ms = x.age * 1000;
    // The send time comes from the record's age, for example now 1,000,000 ms and age 5 s give
    // 995,000. An age larger than now gives UINT64_MAX, which the check below replaces with now.
    p.when = age_ms <= now ? now - age_ms : UINT64_MAX;
    if (p.when > now + MAX_CLOCK_AHEAD_MS) {
      LOGE("*** BUG *** `when` has bad value in incoming (check timestamp): %lu", (unsigned long)p.when);
      p.when = now;
    }
    char address[QUEUE_ADDRESS_MAX + 2] = {};
    // The buffer starts zeroed, so it stays empty when the record carries no address.
    if (x.address) snprintf(address, sizeof address, "%.*s", (int)x.address_len, x.address);

    if (sent_mode) {
      p.status = MSG_STATUS_SENT;
      p.id &= 0xFFFFFFFFull;
      if (p.groupid) {
        address[0] = 0;
      } else if (p.uid) {
        PeerEntry *peer = get_peer_by_uid(p.uid);
        if (peer) snprintf(address, sizeof address, "%s", peer->address);
      }
      p.nonuser = 0;
      p.system = (p.flags & MSG_FLAG_SYSTEM) ? 1 : 0;
      INotify *l = listener_for(p.channel);
      // This continue skips the x.last test, so the loop ends only when record_decode reports the
      // end.
      if (p.system && (p.type == 10 || p.type == 11)) continue;  // push registrations
      if (l) l->on_message_status(&p, address, x.last ? 1 : 0);
      if (x.last) return 0;
      continue;
    }

    // A new uid ends the stored run. Inside a run, a stored flag or mark makes every later record
    // stored, with the last mark. For example, uid 7 with mark 40 and then uid 7 with no mark
    // gives the second record mark 40, and uid 9 starts over.
    if (p.uid) {
      if (p.uid != current_uid) {
        stored = false;
        storedmark = 0;
      }
      current_uid = p.uid;
    }
    if ((p.flags & MSG_FLAG_STORED) || p.storedmark) stored = true;
    if (p.storedmark) storedmark = p.storedmark;
    if (stored) {
      p.flags |= MSG_FLAG_STORED;
      if (!p.storedmark) p.storedmark = storedmark;
    }

    PeerEntry *peer = nullptr;
    // A uid with no address must already have a peer, and a record with neither takes the previous
    // record's peer. Otherwise the rest of the frame is dropped.
    if (address[0] && p.uid) {
      peer = bind_peer(p.uid, address);
    } else if (p.uid) {
      peer = get_peer_by_uid(p.uid);
      if (!peer) {
        LOGE("*** BUG *** missing address for uid: %u", p.uid);
        debug_global("missing address for uid: %u", p.uid);
        return -1;
      }
    } else if (address[0]) {
      peer = get_peer(address, true);
    } else {
      peer = current_peer;
      if (!peer) {
        LOGE("*** BUG *** missing address and uid");
        debug_global("missing address and uid");
        return -1;
      }
    }
    current_peer = peer;
    if (peer) snprintf(address, sizeof address, "%s", peer->address);
    if (p.groupid && p.groupid != GROUP_BROADCAST) {
      // The group's parameter comes with its messages and goes back with ours.
      GroupEntry *g = get_group(p.groupid, true);
      if (g && x.group_param) g->param = x.group_param;
    }
    if (peer && p.peerversion) peer->peerversion = p.peerversion;

    p.system = (p.flags & MSG_FLAG_SYSTEM) ? 1 : 0;
    // A record is nonuser when it is flagged as such, is a sync record, or is a status record
    // other than delivered or read.
    p.nonuser = ((p.flags & MSG_FLAG_NONUSER) || (x.is_status && p.status != MSG_STATUS_DELIVERED &&
                                                  p.status != MSG_STATUS_READ) || p.syncid)
                    ? 1
                    : 0;
    p.usermsg = !p.system && !p.nonuser;
    p.realtime = p.usermsg && !stored;

    // Status records carry no payload. Read receipts on the message channel set last_read_ms, and
    // system types 10 and 11 confirm the push token.
    if (x.is_status && !p.syncid) {
      if (peer && !p.system && p.channel == CHANNEL_MESSAGE && p.status == MSG_STATUS_READ)
        peer->last_read_ms = p.when;
      if (!p.uid) p.uid = current_uid;
      p.peer = peer;
      if (p.system) {
        if (p.type == 10 || p.type == 11) confirm_push_token(p);
      } else {
        INotify *l = listener_for(p.channel);
        if (l) l->on_message_status(&p, address, x.last ? 1 : 0);
      }
      if (x.last) return 0;
      continue;
    }

    if (!x.payload_len || (p.flags & MSG_FLAG_NOT_DELIVERED)) {
      if (x.last) return 0;
      continue;
    }
    if (!p.uid) p.uid = current_uid;
    // A 32-bit id is widened with the sender's uid in the high half, so uid 5 and id 3 give
    // 0x500000003. Sync records whose status is neither unread nor received-read keep their id.
    bool keep_id = p.syncid && p.status != MSG_STATUS_UNREAD && p.status != MSG_STATUS_RECEIVED_READ;
    if (p.id >= 1 && p.id <= 0xFFFFFFFFull && !keep_id) p.id = (uint64_t)current_uid << 32 | p.id;
    p.peer = peer;

    if (!p.system && peer && p.profileversion) {
      uint32_t kind = p.groupid ? CHECK_GROUP : CHECK_ONE_TO_ONE;
      // The version only moves up, and the default listener gets the new and the old value.
      if ((profile_check & kind) && p.profileversion > peer->profileversion) {
        INotify *dl = default_listener();
        uint32_t old = peer->profileversion;
        peer->profileversion = p.profileversion;
        if (dl) dl->on_profile_version(peer_uid(peer), peer->address, p.groupid, p.profileversion, old);
      }
    }
    bool live = !p.system && !stored && !p.nonuser && !p.syncid;
    if (live && peer &&
        (p.channel == CHANNEL_MESSAGE || p.channel == CHANNEL_CALL || p.channel == CHANNEL_TRANSIENT ||
         p.channel == CHANNEL_GROUPCALL)) {
      peer->prev_activity_ms = peer->last_activity_ms;
      peer->last_activity_ms = p.when;
    }
    if (p.refid && p.channel == CHANNEL_MESSAGE && !p.system) {
      // A 64-bit refid whose high half is an own uid shrinks to 32 bits, and a 32-bit refid is
      // widened like the id.
      if (p.refid > 0xFFFFFFFFull) {
        if (is_own(this, (uint32_t)(p.refid >> 32))) p.refid &= 0xFFFFFFFFull;
      } else {
        p.refid = (uint64_t)current_uid << 32 | p.refid;
      }
    }
    const uint8_t *payload = x.payload;
    uint32_t payload_len = x.payload_len;
    // message_decrypt may swap in the decrypted bytes or set the length to 0. Only records with a
    // non-zero length go further, and end-to-end control records never reach a listener.
    message_decrypt(&p, address, &payload, &payload_len);
    if (payload_len) {
      INotify *l = listener_for(p.channel);
      if (p.system && p.type == E2E_CONTROL_TYPE) {
        // End-to-end control records are the end-to-end module's.
      } else if (l) {
        l->on_message(&p, address, payload, payload_len);
      }
    }
    if (x.last) return 0;
  }
}

// Does nothing with the peer.
void CAPI::load_peer_state(PeerEntry *peer) { (void)peer; }
