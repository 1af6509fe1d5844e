// Presence and activity of peers: see presence.h.
#include "app/presence.h"

#include "util/logs.h"
#include "util/mutex.h"

static bool empty(const char *s) { return s == nullptr || *s == 0; }

// Finds the record for a key, creating it on first use: std::map operator[] default-constructs a
// record whose address is empty, so that test tells a new record from an old one. Both timers get
// the record itself as user data, which on_timeout casts back. std::map nodes never move, so the
// pointer stays good while other records are added.
PresenceRecord *PresenceTable::record(const char *address) {
  PresenceRecord &r = records_[address];
  if (r.address.empty()) {
    r.address = address;
    r.freshness.user = &r;
    r.typing_timer.user = &r;
  }
  return &r;
}

// This runs after the lock is released. The host's listener may call back into the table, for
// example is_online, and lock_ is a plain pthread mutex that would deadlock if taken twice.
void PresenceTable::deliver(const std::vector<Event> &events) {
  for (const Event &e : events) host_->presence_event(e.address.c_str(), e.gid, e.type, e.value);
}

// Delivered only when it changes what the application last heard.
void PresenceTable::notify_online(PresenceRecord *r, bool online, std::vector<Event> *out) {
  int type = online ? ACTIVITY_ONLINE : ACTIVITY_OFFLINE;
  // Two online reports in a row give only one event. last_notified is set back to 0 by
  // forget_notified and by an online or offline activity, and 0 matches neither type, so the next
  // call delivers.
  if (r->last_notified == type) return;
  r->last_notified = type;
  out->push_back({r->address, 0, type, online ? 1 : 0});
}

void PresenceTable::report(const char *address, int64_t seconds, int64_t validity_s) {
  if (empty(address)) return;
  std::vector<Event> events;
  {
    MutexGuard guard(&lock_);
    PresenceRecord *r = record(address);
    uint64_t now = host_->presence_now_ms();
    r->last_report = now;
    // A report without a validity leaves any earlier promise in place.
    if (validity_s > 0) r->valid_until = now + (uint64_t)validity_s * 1000;
    bool online = seconds == 0;
    if (seconds < 0) {
      // An offline report with no time turns 0 ("not loaded") into 1 ("unknown"), so last_seen()
      // will not load a stored time over it. A known time is kept.
      if (r->last_seen <= 1) r->last_seen = 1;
    } else {
      // Clamped: a time ahead of now, or before the epoch, is no time.
      uint64_t ago = (uint64_t)seconds * 1000;
      // For example, now=100000 and seconds=30 give ago=30000 and seen=70000. A number of seconds
      // reaching back before the clock's zero gives 1.
      uint64_t seen = ago < now ? now - ago : 1;
      // An older time that says nothing new changes nothing; an older one
      // that says offline still ends the online state.
      if (seen <= r->last_seen && online == r->online) return;
      if (seen > r->last_seen) r->last_seen = seen;
    }
    // Offline is stored every time, online at most every 30 s. Only real times, above 1, are
    // written.
    if (!online || now - r->last_stored > PRESENCE_STORE_EVERY_MS) {
      r->last_stored = now;
      if (r->last_seen > 1) host_->presence_store_last_seen(address, r->last_seen);
    }
    r->online = online;
    // The typing timer is not cancelled here. When it fires it finds typing false and sends
    // nothing.
    if (!online) {
      r->typing = false;
      r->active = false;
    }
    notify_online(r, online, &events);
    // With no promise in force, the freshness timer fires 16000 ms later and drops the online
    // state unless last_seen was refreshed.
    if (online && r->valid_until <= now)
      host_->presence_timer(&r->freshness, PRESENCE_FRESH_MS + 1000, PRESENCE_TIMER_FRESHNESS);
  }
  deliver(events);
}

void PresenceTable::activity(const char *address, uint32_t gid, int type, int value,
                             uint32_t duration_ms) {
  if (empty(address)) return;
  if (type == ACTIVITY_REQUEST) {
    // A peer asks for the user's presence: it gets it (the user is there,
    // or this engine would not be reading), and is taken as online.
    if (gid) return;
    // The answer goes out before the lock is taken. The request then goes through the online case
    // below.
    host_->presence_send(address, 0, ACTIVITY_ONLINE, 1, 0, 0);
    type = ACTIVITY_ONLINE;
    value = 1;
  }
  std::vector<Event> events;
  {
    MutexGuard guard(&lock_);
    PresenceRecord *r = record(address);
    uint64_t now = host_->presence_now_ms();
    bool repeat = false;
    switch (type) {
      case ACTIVITY_ONLINE:
      case ACTIVITY_OFFLINE: {
        r->last_seen = r->last_report = now;
        r->last_notified = 0;
        // Resetting sent_type and sent_time means the next send() to this peer is not throttled as
        // a repeat.
        r->sent_type = -1;
        r->sent_time = 0;
        host_->presence_timer(&r->freshness, 0, PRESENCE_TIMER_FRESHNESS);
        // An online activity carrying value 2 counts as offline.
        bool online = type == ACTIVITY_ONLINE && value != 2;
        r->online = online;
        if (!online) {
          r->active = r->typing = false;
          host_->presence_timer(&r->typing_timer, 0, PRESENCE_TIMER_TYPING);
        }
        // A later report saying the same thing then adds no event.
        r->last_notified = online ? ACTIVITY_ONLINE : ACTIVITY_OFFLINE;
        break;
      }
      case ACTIVITY_JOINED:
        r->online = r->active = true;
        r->active_gid = gid;
        r->last_seen = now;
        break;
      case ACTIVITY_LEFT:
        r->active = r->typing = false;
        break;
      case ACTIVITY_TYPING: {
        // For example, a duration of 0 becomes 5000 ms and 90000 becomes 60000 ms.
        uint64_t lasts = duration_ms < PRESENCE_TYPING_MIN_MS ? PRESENCE_TYPING_MIN_MS : duration_ms;
        if (lasts > PRESENCE_TYPING_MAX_MS) lasts = PRESENCE_TYPING_MAX_MS;
        // A mark from before this connection is stale, not repeated.
        repeat = r->typing && r->typing_gid == gid && r->typing_end > now &&
                 r->typing_start >= host_->presence_online_since_ms();
        // A repeat keeps the first start, and a repeat's event is not delivered.
        if (!repeat) r->typing_start = now;
        r->typing = r->online = r->active = true;
        r->typing_gid = r->active_gid = gid;
        r->typing_end = now + lasts;
        r->last_seen = now;
        // The timer is re-armed on every mark, so typing ends `lasts` ms after the last one.
        host_->presence_timer(&r->typing_timer, lasts, PRESENCE_TIMER_TYPING);
        break;
      }
      case ACTIVITY_TYPING_STOPPED:
        // A stop while not typing is a repeat and gives no event.
        repeat = !r->typing;
        r->typing = false;
        host_->presence_timer(&r->typing_timer, 0, PRESENCE_TIMER_TYPING);
        break;
      default:
        // The record was created all the same.
        LOGD("activity %d from %s ignored", type, address);
        return;
    }
    if (!repeat) events.push_back({address, gid, type, value});
  }
  deliver(events);
}

void PresenceTable::on_timeout(void *user, int kind) {
  if (!user) {
    LOGE("*** BUG *** on_activity_timeout NULL");
    return;
  }
  std::vector<Event> events;
  {
    MutexGuard guard(&lock_);
    PresenceRecord *r = (PresenceRecord *)user;
    uint64_t now = host_->presence_now_ms();
    if (kind == PRESENCE_TIMER_TYPING) {
      // Typing was already ended by a stop, an offline, or a report.
      if (!r->typing) return;
      r->typing = false;
      events.push_back({r->address, r->typing_gid, ACTIVITY_TYPING_STOPPED, 0});
    } else if (kind == PRESENCE_TIMER_FRESHNESS) {
      if (!r->online) return;
      if (r->valid_until > now) return;
      // For example, last_seen=100000 and now=110000 re-arm the timer for 100000+15000+1000-110000
      // = 6000 ms.
      if (now - r->last_seen < PRESENCE_FRESH_MS) {
        host_->presence_timer(&r->freshness, r->last_seen + PRESENCE_FRESH_MS + 1000 - now,
                              PRESENCE_TIMER_FRESHNESS);
        return;
      }
      // Nobody vouches for it any more: offline, and recorded as what the
      // application last heard, so the next online is delivered.
      r->online = r->typing = r->active = false;
      notify_online(r, false, &events);
    }
  }
  deliver(events);
}

void PresenceTable::forget_notified(const char *address) {
  if (empty(address)) return;
  MutexGuard guard(&lock_);
  record(address)->last_notified = 0;
}

// A request is skipped while a subscription still holds for more than 10 s, or within 15 s of the
// last request. A last_request of 0 means none was sent. The request itself goes out after the
// lock is released.
void PresenceTable::watch(const char *address) {
  if (empty(address) || host_->presence_is_self(address)) return;
  {
    MutexGuard guard(&lock_);
    PresenceRecord *r = record(address);
    uint64_t now = host_->presence_now_ms();
    if (r->valid_until > now + PRESENCE_RENEW_AHEAD_MS) return;
    if (r->last_request && now - r->last_request < PRESENCE_REQUEST_GAP_MS) return;
    r->last_request = now;
  }
  host_->presence_request(address);
}

// While disconnected, nobody is online. Under a promise, the online flag stands. Otherwise the
// peer must have been seen since this connection came up, and less than 15 s ago.
bool PresenceTable::online_now(PresenceRecord *r, uint64_t now) {
  uint64_t since = host_->presence_online_since_ms();
  if (!since) return false;
  if (r->valid_until > now) return r->online;
  return r->online && r->last_seen >= since && now - r->last_seen < PRESENCE_FRESH_MS;
}

int PresenceTable::is_online(const char *address) {
  if (empty(address) || host_->presence_is_self(address)) return 0;
  // watch takes lock_ itself, so it must run before this guard is taken.
  watch(address);
  MutexGuard guard(&lock_);
  return online_now(record(address), host_->presence_now_ms()) ? 1 : 0;
}

int PresenceTable::is_typing(const char *address, uint32_t gid) {
  if (empty(address)) return 0;
  MutexGuard guard(&lock_);
  PresenceRecord *r = record(address);
  uint64_t now = host_->presence_now_ms();
  // typing_end covers a timer that has not run yet. typing_start rules out marks from before the
  // reconnect.
  return r->typing && r->online && r->typing_end > now &&
         r->typing_start >= host_->presence_online_since_ms() && r->typing_gid == gid;
}

int PresenceTable::is_active(const char *address, uint32_t gid) {
  if (empty(address)) return 0;
  MutexGuard guard(&lock_);
  PresenceRecord *r = record(address);
  return online_now(r, host_->presence_now_ms()) && r->active && r->active_gid == gid;
}

int PresenceTable::last_seen(const char *address) {
  if (empty(address) || host_->presence_is_self(address)) return -1;
  uint64_t loaded = 0;
  bool load;
  {
    MutexGuard guard(&lock_);
    load = record(address)->last_seen == 0;
  }
  // The load runs outside the lock. Another thread may have set last_seen in the meantime, so the
  // value is checked again below.
  if (load) loaded = host_->presence_load_last_seen(address);
  MutexGuard guard(&lock_);
  PresenceRecord *r = record(address);
  uint64_t now = host_->presence_now_ms();
  // A missing stored time becomes 1, so later calls do not load it again.
  if (r->last_seen == 0) r->last_seen = loaded ? loaded : 1;
  if (online_now(r, now)) return 0;
  if (r->last_seen <= 1) return -1;
  // For example, now=100000 and last_seen=40000 give 60. The result is capped at INT_MAX.
  uint64_t s = now > r->last_seen ? (now - r->last_seen) / 1000 : 0;
  return s > 0x7FFFFFFF ? 0x7FFFFFFF : (int)s;
}

int PresenceTable::send(const char *peer, uint32_t gid, int type, int value, int interval_ms,
                        uint32_t expiry_s) {
  if (gid ? type < 0 : empty(peer)) return -1;
  // Group activity shares the table under keys like "g12", apart from peer addresses.
  std::string key = gid ? "g" + std::to_string(gid) : std::string(peer);
  // For activities other than typing, an interval of 0 never throttles. For typing, 0 becomes 2000
  // ms and 10000 becomes 4000 ms.
  uint64_t limit = (uint64_t)(interval_ms > 0 ? interval_ms : 0);
  if (type == ACTIVITY_TYPING) {
    if (limit < TYPING_SEND_MIN_MS) limit = TYPING_SEND_MIN_MS;
    if (limit > TYPING_SEND_MAX_MS) limit = TYPING_SEND_MAX_MS;
  }
  {
    MutexGuard guard(&lock_);
    PresenceRecord *r = record(key.c_str());
    uint64_t now = host_->presence_now_ms();
    bool same = r->sent_gid == gid && r->sent_type == type && r->sent_value == value;
    // An identical (gid, type, value) within the limit returns 0 without sending.
    if (same && r->sent_time && now - r->sent_time < limit) return 0;
    r->sent_gid = gid;
    r->sent_type = type;
    r->sent_value = value;
    r->sent_time = now;
    if (type == ACTIVITY_TYPING) typing_sent_ = now;
  }
  // Typing is announced for 5000 ms, the shortest a receiver keeps it.
  uint32_t duration = type == ACTIVITY_TYPING ? (uint32_t)PRESENCE_TYPING_MIN_MS : 0u;
  return host_->presence_send(gid ? nullptr : peer, gid, type, value, duration, expiry_s);
}
