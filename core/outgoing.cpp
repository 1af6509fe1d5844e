// Outgoing messages: queueing, push registrations and webhooks, and the
// bundle builder that turns the queue into frames.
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
#include "util/mutex.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- outgoing messages ------------------------------------------------------------

enum : uint32_t {
  // These are the message types of the push registrations (normal and VoIP) and of the webhook,
  // and the item tags inside a registration body.
  PUSH_TYPE_NORMAL = 10,
  PUSH_TYPE_VOIP = 11,
  PUSH_ITEM_END = 2,
  PUSH_ITEM_TOKEN = 3,
  PUSH_ITEM_CRC = 4,
  WEBHOOK_TYPE = 12,
  // This status is given to a queued record that can never fit a bundle; see report_unsendable.
  STATUS_UNSENDABLE = 158,
};

static const char kPushAddress[] = "1";

static bool is_custom_status(uint16_t s) {
  // These statuses are never queued: message() only hands them to the channel's listener.
  return s == MSG_STATUS_CALL_MISSED || s == MSG_STATUS_CALL_INCOMING ||
         s == MSG_STATUS_CALL_OUTGOING || s == MSG_STATUS_CUSTOM1 || s == MSG_STATUS_CUSTOM2;
}

int CAPI::message(MessageParams *p, const char *address, const uint8_t *payload, uint32_t len) {
  // Sending needs a user token. While uid is still 0, every call fails before any argument is
  // checked.
  if (uid == 0) {
    LOGE("*** BUG *** Incorrect user token or token was not set");
    return SEND_BAD_ARGS;
  }
  if (!p || !payload || len == 0) return SEND_BAD_ARGS;
  if (address && !*address) address = nullptr;
  // The webhook address is diverted to send_webhook, which calls back here with the address
  // removed and the own uid as the target.
  if (address && strcmp(address, WEBHOOK_ADDRESS) == 0)
    return send_webhook(address, p->id, p->expiry, payload, len);
  // A message with no uid, no address and no group is valid only as a broadcast, and then it goes
  // to GROUP_BROADCAST.
  if (!p->uid && !address && !p->groupid) {
    if (!(p->flags & MSG_FLAG_BROADCAST_KIND)) return SEND_BAD_ARGS;
    p->groupid = GROUP_BROADCAST;
  }
  if (address && strlen(address) > QUEUE_ADDRESS_MAX) return SEND_BAD_ARGS;
  if (is_custom_status(p->status)) {
    LOGE("*** BUG *** CUSTOM STATUS MESSAGE CALLED IN BASE API");
    INotify *l = listener_for(p->channel);
    if (l) l->on_message(p, address ? address : "", payload, len);
    return SEND_OK;
  }
  // A group message is addressed by its group alone: the address and uid are dropped, and a group
  // not yet known gets its entry created.
  if (p->groupid) {
    address = nullptr;
    p->uid = 0;
    if (p->groupid != GROUP_BROADCAST) get_group(p->groupid, true);  // first use makes the entry
  }

  p->peerversion = 0;
  uint64_t now_ms = wall_ms();
  uint32_t now_s = (uint32_t)clock_now_s();
  PeerEntry *peer = address ? get_peer(address, true) : (p->uid ? get_peer_by_uid(p->uid) : nullptr);
  if (peer) {
    MutexGuard guard(&peers_lock);
    if (!(p->flags & (MSG_FLAG_SYSTEM | MSG_FLAG_RICH))) peer->last_sent_ms = now_ms;
    // The unsigned difference makes a zero stamp always stale. A stale peer gets the protocol
    // version attached. The stamp is renewed only when the expiry, read as signed, is above the
    // renewal threshold, so an expiry of UINT32_MAX (read as -1) sends the version without
    // renewing the stamp.
    if (now_s - peer->version_stamp_s > PEER_VERSION_STALE_S) {
      p->peerversion = protocol_version;
      if ((int32_t)p->expiry > (int32_t)PEER_VERSION_RENEW_EXPIRY_S) peer->version_stamp_s = now_s;
    }
  }
  p->status = 0;
  p->status_flags = 0;
  p->when = now_ms;
  // Broadcast and system messages never ask for receipts, are never local-only, and are not echoed
  // to the sender's listener.
  if (p->flags & MSG_FLAG_BROADCAST_KIND) {
    p->flags &= ~(uint64_t)(MSG_FLAG_DELIVERY_RECEIPT | MSG_FLAG_READ_RECEIPT | MSG_FLAG_LOCAL_ONLY);
    p->flags |= MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_BROADCAST | MSG_FLAG_NO_ECHO;
  }
  if (p->flags & MSG_FLAG_SYSTEM) {
    p->flags &= ~(uint64_t)(MSG_FLAG_DELIVERY_RECEIPT | MSG_FLAG_READ_RECEIPT | MSG_FLAG_LOCAL_ONLY);
    p->flags |= MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_NO_ECHO;
  }
  if ((int32_t)p->expiry < 0) p->expiry = default_expiry_s;  // any negative value asks for the default
  if (len > MESSAGE_MAX_PAYLOAD) {
    LOGE("*** BUG *** message_send: bad len: %d", (int)len);
    return SEND_BAD_ARGS;
  }
  // A 32-bit id must be nonzero and must fit in 32 bits.
  if ((p->flags & MSG_FLAG_ID32) && (p->id == 0 || p->id > 0xFFFFFFFFull)) return SEND_BAD_ARGS;

  const char *peer_address = address ? address : (peer ? peer->address : "");
  // The sender's own listener sees the message now, unless it is a resend from the outbox or echo
  // is turned off.
  if (p->origin != ORIGIN_OUTBOX_RESEND && !(p->flags & MSG_FLAG_NO_ECHO)) {
    INotify *l = listener_for(p->channel);
    if (l) l->on_message(p, peer_address, payload, len);
  }
  // Local and echo-only messages stop after the echo, and LOCAL_ONLY is cleared in the caller's
  // params.
  if (p->flags & (MSG_FLAG_LOCAL_ONLY | MSG_FLAG_ECHO_ONLY)) {
    p->flags &= ~(uint64_t)MSG_FLAG_LOCAL_ONLY;
    return SEND_OK;
  }
  // A message with expiry 0 cannot wait for a login. While logged out, it is reported at once as
  // expired, through a fresh record that copies only the identifying fields and the status.
  if (p->expiry == 0 && !logged_in.load()) {
    MessageParams r;
    memset(&r, 0, sizeof r);
    r.id = p->id;
    r.refid = p->refid;
    r.channel = p->channel;
    r.type = p->type;
    r.when = now_ms;
    r.agesent = p->agesent;
    r.ageread = p->ageread;
    r.tid = p->tid;
    r.userdata = p->userdata;
    r.sensitivity = p->sensitivity;
    r.uid = p->uid;
    r.groupid = p->groupid;
    r.status = MSG_STATUS_EXPIRED;
    INotify *l = listener_for(p->channel);
    if (l) l->on_message_status(&r, peer_address, 1);
    return SEND_OK;
  }
  // When offline or in the background, the message is marked as stored.
  if (!logged_in.load() || !foreground) p->flags |= MSG_FLAG_STORED;

  if (p->flags & MSG_FLAG_NONBLOCKING) {
    // With NONBLOCKING, a busy queue returns SEND_BUSY instead of waiting for the lock.
    if (pthread_mutex_trylock(&queue_lock) != 0) return SEND_BUSY;
  } else {
    pthread_mutex_lock(&queue_lock);
  }
  // The engine's own bits (0x20, 0x80) are set below when they apply.
  p->flags = (p->flags & ~(uint64_t)0xFF) | (p->flags & 0x5F);
  // The protection step receives the payload pointer and length by address, together with these
  // vectors. The vectors stay alive until message_queue has copied whatever they hold.
  std::vector<uint8_t> cipher, envelope;
  int e2e_state = -1;
  int r = e2e_protect_send(p, peer, &payload, &len, &cipher, &envelope, &e2e_state);
  if (r == 0)
    r = message_queue(*p, address, payload, len, envelope.empty() ? nullptr : envelope.data(),
                      (uint32_t)envelope.size());
  pthread_mutex_unlock(&queue_lock);
  // The peer's end-to-end state is reported and saved only after the queue lock is released.
  e2e_report(peer, p->channel, e2e_state);
  e2e_save_peer(peer);
  // A full queue wakes the loop so it can drain. The loop is then notified after every send except
  // a successful one marked NO_WAKE.
  if (r == SEND_FULL) wake();
  if (!((p->flags & MSG_FLAG_NO_WAKE) && r == 0)) notify_send();
  return r;
}

// Caller holds the queue lock.
int CAPI::message_queue(const MessageParams &p, const char *address, const uint8_t *payload, uint32_t len,
                        const uint8_t *envelope, uint32_t envelope_len) {
  // The address length counts its terminator and is stored in one header byte.
  uint32_t address_len = address ? (uint32_t)strlen(address) + 1 : 0;
  uint32_t raw = QUEUE_ENTRY_HEADER + (uint32_t)sizeof(MessageParams) + address_len + envelope_len + len;
  // Entries are padded to a multiple of 8 bytes. A raw size of 203 becomes 208 with 5 bytes of
  // padding, which header byte 7 records so read_entry can step over it.
  uint32_t size = (raw + 7) & ~7u;
  uint32_t contiguous, total;
  queue.write_region(&contiguous, &total);
  if (total < size) return SEND_FULL;
  // When the free space is enough in total but is split at the ring's end, flatten turns it into
  // one run.
  if (contiguous < size) {
    queue.flatten();
    queue.write_region(&contiguous, &total);
    if (contiguous < size) {
      LOGE("*** BUG *** MUST not happen as flatten and checked tlen before");
      return SEND_FULL;
    }
  }
  uint8_t *at = queue.write_region(&contiguous, &total);
  // The header layout is: bytes 0 to 3 hold the payload length, 4 and 5 the envelope length, 6 the
  // address length, and 7 the padding.
  uint8_t header[QUEUE_ENTRY_HEADER] = {};
  memcpy(header, &len, 4);
  uint16_t env16 = (uint16_t)envelope_len;
  memcpy(header + 4, &env16, 2);
  header[6] = (uint8_t)address_len;
  header[7] = (uint8_t)(size - raw);
  memcpy(at, header, sizeof header);
  at += sizeof header;
  MessageParams copy = p;
  // The pointer fields are cleared before the params are copied into the queue as raw bytes, which
  // read_entry later copies back.
  copy.peer = nullptr;
  copy.listener = nullptr;
  copy.thumbnail = nullptr;
  copy.filepath = nullptr;
  copy.envelope = nullptr;
  memcpy(at, &copy, sizeof copy);
  at += sizeof copy;
  if (address_len) memcpy(at, address, address_len), at += address_len;
  if (envelope_len) memcpy(at, envelope, envelope_len), at += envelope_len;
  if (len) memcpy(at, payload, len), at += len;
  // The padding bytes are zeroed.
  if (size > raw) memset(at, 0, size - raw);
  queue.commit(size);
  // The sequence wraps past 0 to 1, so 0 is never used.
  if (++bundle_seq == 0) bundle_seq = 1;
  return SEND_OK;
}

int CAPI::notify_send() {
  {
    MutexGuard guard(&queue_lock);
    if (bundle_len) return 0;  // the acknowledgement wakes the loop anyway
  }
  return wake_if_running();
}

int CAPI::send_webhook(const char *address, uint64_t id, uint32_t expiry, const uint8_t *payload,
                       uint32_t len) {
  if (!payload) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = CHANNEL_SYSTEM;
  p.type = WEBHOOK_TYPE;
  p.id = id;
  p.expiry = expiry;
  p.flags = MSG_FLAG_NO_ECHO | MSG_FLAG_SYSTEM;
  // A null address and the webhook address both mean the own uid.
  if (address && strcmp(address, WEBHOOK_ADDRESS) == 0) address = nullptr;
  if (!address) p.uid = uid;
  // Only the leading 7-bit text travels.
  uint32_t n = 0;
  while (n < len && !(payload[n] & 0x80)) n++;
  return message(&p, address, payload, n);
}

// A registration: a system message to address "1" carrying the token,
// its CRC-32 and an end item.
int CAPI::send_push_registration(int kind, const char *token) {
  uint8_t body[512];
  TlvBuffer t;
  // The token, its CRC and the end item must fit in the 512-byte body, or the call returns -1
  // without sending.
  tlv_init(&t, body, sizeof body);
  if (t.put_text(PUSH_ITEM_TOKEN, token) != 0 ||
      t.put_u32(PUSH_ITEM_CRC, crc32_ieee((const uint8_t *)token, strlen(token))) != 0 ||
      t.put_empty(PUSH_ITEM_END) != 0)
    return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.flags = MSG_FLAG_SYSTEM;
  p.channel = CHANNEL_MESSAGE;
  p.type = kind ? PUSH_TYPE_VOIP : PUSH_TYPE_NORMAL;
  p.id = random_next();
  // In message(), UINT32_MAX reads as negative and is replaced with the default expiry.
  p.expiry = UINT32_MAX;
  return message(&p, kPushAddress, body, t.pos);
}

static std::string settings_text(const SettingsBytes &b) {
  return b.len ? std::string((const char *)b.data, b.len) : std::string();
}

int CAPI::set_push_token(const char *text, int voip) {
  int kind = voip ? 1 : 0;
  // A null token asks for deletion and is registered as the text "DELETE".
  const char *token = text ? text : "DELETE";
  const char *pending = push_pending[kind].load();
  // Setting the same pending token again does nothing.
  if (pending && strcmp(pending, token) == 0) return 0;
  push_pending[kind] = allocpool_strdup(pool, token);
  // Before the engine runs, the token is only remembered, and push_at_start marks it for
  // registration at start.
  if (!running.load()) {
    push_at_start = true;
    return 0;
  }
  return register_push_token(kind);
}

// Sends the registration of the pending token of `kind` unless the service
// already confirmed that token.
int CAPI::register_push_token(int kind) {
  const char *token = push_pending[kind];
  if (!token) return 0;
  std::string confirmed;
  {
    MutexGuard guard(&settings_lock);
    confirmed = settings_text(kind ? settings.voip_token : settings.push_token);
  }
  // The comparison ignores case, so a confirmed token that differs only in case is not sent again.
  if (strcasecmp(confirmed.c_str(), token) == 0) return 0;
  return send_push_registration(kind, token);
}

void CAPI::confirm_push_token(const MessageParams &p) {
  // The message type tells which kind was confirmed. The pending token of that kind becomes the
  // confirmed one, and the settings are saved.
  int kind = p.type == PUSH_TYPE_VOIP ? 1 : 0;
  const char *pending = push_pending[kind].load();
  if (!pending) return;
  {
    MutexGuard guard(&settings_lock);
    SettingsBytes &confirmed = kind ? settings.voip_token : settings.push_token;
    confirmed.assign(pending, (uint32_t)strlen(pending));
    settings.dirty = true;
  }
  save_settings();
}

int CAPI::resend_push_tokens() {
  // Sends each confirmed token again, normal first and then VoIP, without looking at the pending
  // ones. An empty stored token is skipped, and the send results are not checked.
  for (int kind = 0; kind < 2; kind++) {
    std::string token;
    {
      MutexGuard guard(&settings_lock);
      token = settings_text(kind ? settings.voip_token : settings.push_token);
    }
    if (!token.empty()) send_push_registration(kind, token.c_str());
  }
  return 0;
}

int CAPI::set_queue_size(uint32_t bytes) {
  if (bytes < QUEUE_MIN_SIZE || bytes > UINT32_MAX - 7) return -1;  // the rounding must not wrap
  // The size is rounded up to a multiple of 8, like the entries.
  uint32_t size = (bytes + 7) & ~7u;
  MutexGuard guard(&queue_lock);
  // If the resize fails, the old size stays in force.
  if (queue.resize(nullptr, size) != 0) return -1;
  queue_size = size;
  return 0;
}

int CAPI::set_foreground(int on) {
  uint64_t now = clock_now_us();
  bool was = foreground.exchange(on != 0);
  bool now_foreground = on != 0;
  // Entering the foreground more than 3 s after the previous call, or on the first call, arms five
  // fast retries and wakes the loop. Leaving the foreground wakes the loop only when the last
  // connection attempt is over 15 s old. Any other change of state wakes it too.
  if (now_foreground && (!last_foreground_call_us || now - last_foreground_call_us > 3000000)) {
    last_foreground_us = now;
    fast_retry = 5;
    wake_if_running();
  } else if (!now_foreground && was && now - last_attempt_us > 15000000) {
    wake_if_running();
  } else if (was != now_foreground) {
    wake_if_running();  // the loop tells the service about the change
  }
  last_foreground_call_us = now;
  bool dirty;
  {
    MutexGuard guard(&settings_lock);
    dirty = settings.dirty;
  }
  // Settings left dirty are saved on every call.
  if (dirty) save_settings();
  return 0;
}

// A queued record that can never fit a bundle leaves the queue as a failure.
void CAPI::report_unsendable(const MessageParams &queued, const char *address) {
  MessageParams r = queued;
  r.status = STATUS_UNSENDABLE;
  r.nonuser = 1;
  INotify *l = listener_for(r.channel);
  if (l) l->on_message_status(&r, address ? address : "", 1);
}

// Reads the entry at `at`: its parts and its total size.
struct QueueEntry {
  MessageParams p;
  const char *address;
  const uint8_t *envelope;
  uint32_t envelope_len;
  const uint8_t *payload;
  uint32_t payload_len;
  uint32_t size;
};

// Reverses message_queue's layout. e.size includes the padding, so adding it to an offset lands on
// the next entry.
static void read_entry(const uint8_t *at, QueueEntry *e) {
  uint32_t len;
  uint16_t env;
  memcpy(&len, at, 4);
  memcpy(&env, at + 4, 2);
  uint32_t address_len = at[6], pad = at[7];
  memcpy(&e->p, at + QUEUE_ENTRY_HEADER, sizeof e->p);
  const uint8_t *q = at + QUEUE_ENTRY_HEADER + sizeof e->p;
  e->address = address_len ? (const char *)q : nullptr;
  q += address_len;
  e->envelope = env ? q : nullptr;
  e->envelope_len = env;
  q += env;
  e->payload = q;
  e->payload_len = len;
  e->size = QUEUE_ENTRY_HEADER + (uint32_t)sizeof e->p + address_len + env + len + pad;
}

// Builds the next bundle from the queue (or takes the one awaiting
// acknowledgement) and sends it. Returns 0, or SEND_FULL when a record
// could not be encoded; *sent tells whether a frame left.
int CAPI::build_bundle(bool *sent) {
  *sent = false;
  std::vector<QueueEntry> unsendable;
  std::vector<std::string> unsendable_addresses;
  int result = 0;
  {
    MutexGuard guard(&queue_lock);
    // There is nothing to do when no bundle awaits acknowledgement and the queue holds less than
    // one 8-byte unit.
    if (!bundle_len && queue.used() < 8) return 0;
    pending_acks |= PENDING_BUNDLE;
    if (fast_retry == 0) fast_retry = 5;
    if (!bundle_len) {
      uint32_t contiguous, total;
      queue.read_region(&contiguous, &total);
      // The ring is flattened so the queued entries can be walked as one run.
      if (contiguous < total) queue.flatten();
      uint8_t *data = queue.read_region(&contiguous, &total);
      TlvBuffer t;
      tlv_init(&t, bundle + FRAME_HEADER_SIZE, BUNDLE_MAX_BODY);
      // Every bundle carries a sequence of its own (a resend reuses it).
      if (++bundle_seq == 0) bundle_seq = 1;
      bundle_pending_seq = bundle_seq;
      bundle_begin(&t, bundle_pending_seq);
      uint32_t records = 0, offset = 0;
      // The walk stops at the per-bundle record limit or when fewer than 9 bytes remain.
      while (total - offset >= 9 && records < records_per_bundle) {
        QueueEntry e;
        read_entry(data + offset, &e);
        // The size check skips the first record, so each bundle tries at least one. A later record
        // that might not fit ends the bundle and stays queued.
        if (records > 0 && t.pos + e.payload_len + BUNDLE_RECORD_SLACK > BUNDLE_MAX_BODY) break;
        MessageParams p = e.p;
        RecordExtras x;
        memset(&x, 0, sizeof x);
        // A record sent to an address with no known uid gets one from fresh_peer_uid. If that also
        // fails, the address itself travels in the record.
        if (!p.groupid && !p.uid && e.address) p.uid = fresh_peer_uid(e.address);
        if (!p.groupid && !p.uid && e.address) {
          x.address = e.address;
          x.address_len = (uint32_t)strlen(e.address);
        }
        if (p.groupid) {
          GroupEntry *g = get_group(p.groupid, false);
          if (g) x.group_param = g->param;
        }
        x.payload = e.payload;
        x.payload_len = e.payload_len;
        p.envelope = e.envelope;
        p.envelope_len = e.envelope_len;
        uint32_t before = t.pos;
        // A failed encode rolls the buffer back. If other records came first, the entry stays
        // queued for the next bundle. If it was the first record, it is removed and reported as
        // unsendable once the lock is released.
        if (record_encode(&t, p, x) != 0) {
          t.pos = before;
          if (records > 0) break;
          // Alone in an empty bundle and still too big: it never fits.
          unsendable.push_back(e);
          unsendable_addresses.push_back(e.address ? e.address : "");
          offset += e.size;
          continue;
        }
        offset += e.size;
        records++;
      }
      // Only the walked entries leave the queue: the encoded ones and the unsendable ones.
      queue.consume(offset);
      // With nothing encoded, no frame is pending, and the acknowledgement flag is dropped again.
      if (records == 0) {
        pending_acks &= (uint8_t)~PENDING_BUNDLE;
        bundle_len = 0;
        result = unsendable.empty() ? 0 : 0;
      } else {
        // The record count is stored in one header byte.
        FrameHeader h = {FRAME_BUNDLE, (uint8_t)records, t.pos, 0};
        frame_encode(bundle, h);
        bundle_len = FRAME_HEADER_SIZE + t.pos;
      }
    }
  }
  // The queue lock is released before the write: an application thread's
  // send must never wait on the network. The bundle buffer and its length
  // belong to the engine thread; the lock guarded only the queue.
  if (bundle_len) {
    // A resend keeps its body and sequence; only the acknowledgement owed
    // now goes into the header.
    uint32_t owed = ack_owed;
    ack_owed = 0;
    // Header bytes 4 to 7 carry the owed acknowledgement, least significant byte first, so
    // 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; i++) bundle[4 + i] = (uint8_t)(owed >> (8 * i));
    if (conn_send(bundle, bundle_len) < 0) {
      ack_owed = owed;  // still owed: the next login request carries it
      close_socket();
      // After a failed write, the socket is closed and every pending acknowledgement flag is
      // cleared. bundle_len stays set, so the same bundle is resent later.
      pending_acks = 0;
    } else {
      last_send_us = clock_now_us();
      frame_sent();
      *sent = true;
    }
  }
  // Unsendable records are reported outside the lock, because listeners may send from the
  // callback.
  for (size_t i = 0; i < unsendable.size(); i++)
    report_unsendable(unsendable[i].p, unsendable_addresses[i].c_str());
  return result;
}

void CAPI::bundle_acknowledged() {
  uint8_t *copy = nullptr;
  uint32_t len = 0;
  {
    MutexGuard guard(&queue_lock);
    // Without a pending bundle, an acknowledgement does nothing.
    if (!bundle_len) return;
    len = bundle_len - FRAME_HEADER_SIZE;
    // The body is copied so the bundle buffer is free for the next build, and a zero length still
    // allocates one byte. If the copy fails, the decode is skipped, but the sent status is still
    // reported.
    copy = (uint8_t *)malloc(len ? len : 1);
    if (copy) memcpy(copy, bundle + FRAME_HEADER_SIZE, len);
    bundle_len = 0;
    pending_acks &= (uint8_t)~PENDING_BUNDLE;
  }
  // Listeners run without the queue lock: they may send from the callback.
  batch_begin();
  // The acknowledged body is decoded again inside one batch.
  if (copy) message_decode(0, copy, len, true);
  batch_end();
  free(copy);
  report_status(STATUS_SENT, 0);
}
