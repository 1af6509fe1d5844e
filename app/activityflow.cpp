// DBApp's side of presence: what arrives (presence records of the service,
// activity messages of peers, ordinary messages as a sign of life) goes to
// the presence table (presence.h); what the table asks for (events for the
// application, timers, sends, subscriptions, last seen in the store) is
// done here.
//
// An activity message: flags 0x104 (0x4: not stored, not in history; rich
// payload) plus 0x10000 for online and offline, never echoed; expiry the
// caller's (0 by default: for whoever is there now); rich items 21 type,
// 22 value, 23 duration in ms (typing), then an empty item 0.
#include <cstring>

#include "codec/richmessage.h"
#include "app/app.h"
#include "codec/tlv.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/time.h"

enum : uint64_t { ACTIVITY_FLAG_PRESENCE = 0x10000 };
enum : uint32_t { PRESENCE_ITEM_DURATION = 58, PRESENCE_ITEM_RENEW = 59, PRESENCE_ITEM_SUBSCRIBE = 60 };

// ---- what arrives ------------------------------------------------------------

bool DBApp::on_activity_message(MessageParams *p, const char *peer, const uint8_t *payload,
                                uint32_t len) {
  if (p->channel != CHANNEL_MESSAGE) return false;
  bool activity = (p->flags & MSG_FLAG_BROADCAST_SYSTEM) && (p->flags & MSG_FLAG_RICH);
  if (!activity) {
    // Someone who just sent a message is there.
    if (p->realtime && peer && *peer && !presence_is_self(peer)) presence_.report(peer, 0, 0);
    return false;
  }
  MessageBundle b;
  memset(&b, 0, sizeof b);
  if (rich_decode(payload, len, &b) != 0 || !b.activity_present) return false;
  // The user's own devices: not a peer's presence.
  if (peer && presence_is_self(peer)) return true;
  presence_.activity(peer, p->groupid, (int)b.activity_type, (int)b.activity_value,
                     b.activity_duration);
  return true;
}

// Type 38: aux64 holds the seconds since the sender was last seen (signed
// 32 bits: 0 online, -1 unknown) and, above, for how many seconds that
// holds. It is only ever about its sender.
void DBApp::on_presence_record(MessageParams *p, const char *peer) {
  if (!peer || !*peer) return;
  int64_t seconds = (int32_t)(uint32_t)p->aux64;
  int64_t validity = (int32_t)(uint32_t)(p->aux64 >> 32);
  if (validity < 0) validity = 0;
  presence_.report(peer, seconds < 0 ? -1 : seconds, validity);
}

void DBApp::on_timer(void *user, int subkind) {
  if (subkind == PRESENCE_TIMER_FRESHNESS || subkind == PRESENCE_TIMER_TYPING)
    presence_.on_timeout(user, subkind);
  else
    CAPI::on_timer(user, subkind);
}

// ---- queries and sends of the application --------------------------------------

int DBApp::send_activity(MessageParams *p, const char *peer, int type, int value, int interval) {
  if (!p) return -1;
  return presence_.send(peer, p->groupid, type, value, interval, p->expiry);
}

// The foreground state, for the user's other devices.
int DBApp::send_presence(int activity) {
  char self[sizeof login.own_address];
  {
    MutexGuard guard(&settings_lock);
    memcpy(self, login.own_address, sizeof self);
  }
  if (!self[0]) return -1;
  return presence_send(self, 0, activity, 1, 0, 0) == SEND_OK ? 0 : -1;
}

int DBApp::is_online(const char *address) { return presence_.is_online(address); }
int DBApp::is_typing(const char *address, uint32_t gid) { return presence_.is_typing(address, gid); }
int DBApp::is_active(const char *address, uint32_t gid) { return presence_.is_active(address, gid); }
int DBApp::last_seen(const char *address) { return presence_.last_seen(address); }

// ---- PresenceHost -------------------------------------------------------------

uint64_t DBApp::presence_now_ms() { return wall_ms(); }

uint64_t DBApp::presence_online_since_ms() {
  return app_status_ == STATUS_ONLINE ? online_since_ms_.load() : 0;
}

void DBApp::presence_event(const char *address, uint32_t gid, int type, int value) {
  if (!app_listener) return;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.groupid = gid;
  p.when = wall_ms();
  p.origin = ORIGIN_REALTIME;
  AppCall call(this);
  app_listener->on_activity(&p, address, type, value);
}

void DBApp::presence_store_last_seen(const char *address, uint64_t when) {
  if (db.isOpen()) db.setLastSeen(address, 0, when);
}

uint64_t DBApp::presence_load_last_seen(const char *address) {
  return db.isOpen() ? db.getLastSeen(address) : 0;
}

void DBApp::presence_timer(TimerEntry *e, uint64_t delay_ms, uint8_t kind) {
  set_timer(delay_ms, e, TIMER_KIND_ENGINE, kind);
}

int DBApp::presence_send(const char *peer, uint32_t gid, int type, int value, uint32_t duration_ms,
                         uint32_t expiry_s) {
  uint8_t body[48];
  TlvBuffer t;
  tlv_init(&t, body, sizeof body);
  int bad = t.put_u32_fixed(RICH_ACTIVITY_TYPE, (uint32_t)type) |
            t.put_u32_fixed(RICH_ACTIVITY_VALUE, (uint32_t)value);
  if (duration_ms) bad |= t.put_u32_fixed(RICH_ACTIVITY_DURATION, duration_ms);
  bad |= t.put_empty(RICH_END);
  if (bad) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.channel = CHANNEL_MESSAGE;
  p.groupid = gid;
  p.expiry = expiry_s;
  p.flags = MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_RICH | MSG_FLAG_NO_ECHO;
  if (type == ACTIVITY_ONLINE || type == ACTIVITY_OFFLINE) p.flags |= ACTIVITY_FLAG_PRESENCE;
  // Past the outbox: an activity is for now or never.
  return CAPI::message(&p, gid ? nullptr : peer, body, t.pos) == SEND_OK ? 0 : -1;
}

int DBApp::presence_request(const char *address) {
  uint8_t body[320];
  TlvBuffer t;
  tlv_init(&t, body, sizeof body);
  if (t.put_text(REC_ADDRESS, address) || t.put_u32(PRESENCE_ITEM_DURATION, PRESENCE_SUBSCRIBE_S) ||
      t.put_u32(PRESENCE_ITEM_RENEW, 0) || t.put_u32(PRESENCE_ITEM_SUBSCRIBE, 1))
    return -1;
  return send_control(CONTROL_PRESENCE_SUBSCRIBE, 0, nullptr, 0, body, t.pos) == SEND_OK ? 0 : -1;
}

// The own address is written by the engine thread at login, under the
// settings lock: compare with a copy taken under it.
bool DBApp::presence_is_self(const char *address) {
  if (!address) return false;
  MutexGuard guard(&settings_lock);
  return login.own_address[0] && strcmp(address, login.own_address) == 0;
}
