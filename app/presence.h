// Presence and activity of peers: online, last seen, typing, active in a
// conversation; and the user's own activity sent to them.
//
// The table learns from three sources: presence reports of the service
// (control records of type 38, answers to a subscription the table asks
// for while the application looks at a peer), activity messages peers send
// (typing, online, joined, left), and ordinary messages (a peer that just
// sent something is online). Every change the application should see is
// handed to the host as an event (type, value) and reaches the listener's
// on_activity.
//
// Timers (the engine's queue, through the host) end what nobody ends:
// typing that was never stopped (kind PRESENCE_TIMER_TYPING), and an online
// state nobody vouches for any more (PRESENCE_TIMER_FRESHNESS).
//
// Threads: reports, activities and timers come on the engine thread;
// queries and sends on application threads. Every record is read and
// changed under `lock_`; events and sends leave after it is released.
// Records are never removed, so a record's timer entries stay valid for
// the table's life.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/timer.h"

enum : int {
  ACTIVITY_REQUEST = 0,
  ACTIVITY_ONLINE = 1,
  ACTIVITY_OFFLINE = 2,
  ACTIVITY_TYPING = 3,
  ACTIVITY_TYPING_STOPPED = 4,
  ACTIVITY_JOINED = 10,
  ACTIVITY_LEFT = 11,
};

enum : uint32_t {
  PRESENCE_TIMER_FRESHNESS = 2,
  PRESENCE_TIMER_TYPING = 3,
  PRESENCE_FRESH_MS = 15000,            // an unvouched online state lasts this long
  PRESENCE_TYPING_MIN_MS = 5000,
  PRESENCE_TYPING_MAX_MS = 60000,       // a peer's typing never lasts longer
  PRESENCE_SUBSCRIBE_S = 1800,
  PRESENCE_REQUEST_GAP_MS = 15000,      // subscription requests at most this often
  PRESENCE_RENEW_AHEAD_MS = 10000,
  PRESENCE_STORE_EVERY_MS = 30000,      // last seen written at most this often
  TYPING_SEND_MIN_MS = 2000,            // own typing sent at most every
  TYPING_SEND_MAX_MS = 4000,            //   min(4000, max(2000, interval)) ms
};

// What the table needs from the engine.
class PresenceHost {
 public:
  virtual ~PresenceHost() {}
  virtual uint64_t presence_now_ms() = 0;
  // When the connection last came online (0: it is not).
  virtual uint64_t presence_online_since_ms() = 0;
  virtual void presence_event(const char *address, uint32_t gid, int type, int value) = 0;
  virtual void presence_store_last_seen(const char *address, uint64_t when) = 0;
  virtual uint64_t presence_load_last_seen(const char *address) = 0;
  // Arms (delay > 0) or cancels (0) a timer; it comes back as on_timeout.
  virtual void presence_timer(TimerEntry *e, uint64_t delay_ms, uint8_t kind) = 0;
  virtual int presence_send(const char *peer, uint32_t gid, int type, int value,
                            uint32_t duration_ms, uint32_t expiry_s) = 0;
  virtual int presence_request(const char *address) = 0;
  virtual bool presence_is_self(const char *address) = 0;
};

// One peer's (or group's) state; `lock_` guards every field.
struct PresenceRecord {
  std::string address;
  uint64_t last_seen = 0;      // ms; 0 not loaded, 1 unknown
  uint64_t valid_until = 0;    // ms: the online mark holds until then
  uint64_t last_report = 0;
  uint64_t last_request = 0;
  uint64_t last_stored = 0;
  int last_notified = 0;       // ACTIVITY_ONLINE or _OFFLINE last delivered
  bool online = false;
  bool active = false;
  uint32_t active_gid = 0;
  bool typing = false;
  uint32_t typing_gid = 0;
  uint64_t typing_start = 0, typing_end = 0;
  // the user's own last activity sent to this record
  int sent_type = -1, sent_value = 0;
  uint32_t sent_gid = 0;
  uint64_t sent_time = 0;
  TimerEntry freshness = {};
  TimerEntry typing_timer = {};
};

class PresenceTable {
 public:
  explicit PresenceTable(PresenceHost *host) : host_(host) {}
  ~PresenceTable() { pthread_mutex_destroy(&lock_); }
  PresenceTable(const PresenceTable &) = delete;
  PresenceTable &operator=(const PresenceTable &) = delete;

  // A presence report: `seconds` since last seen (0 online, negative
  // offline and unknown), `validity_s` how long it holds (0: no promise).
  void report(const char *address, int64_t seconds, int64_t validity_s);
  // An activity message from a peer (in group `gid`, 0 one-to-one).
  void activity(const char *address, uint32_t gid, int type, int value, uint32_t duration_ms);
  // A timer of a record came due (engine thread).
  void on_timeout(void *record, int kind);
  // The next event for the peer is delivered even if it repeats.
  void forget_notified(const char *address);
  // Subscribes to the peer when no subscription holds it (rate limited).
  void watch(const char *address);

  int is_online(const char *address);
  int is_typing(const char *address, uint32_t gid);
  int is_active(const char *address, uint32_t gid);
  // Seconds since last seen: 0 online, -1 unknown.
  int last_seen(const char *address);

  // The user's own activity; 0 when throttled, else the send's result.
  int send(const char *peer, uint32_t gid, int type, int value, int interval_ms,
           uint32_t expiry_s);

 private:
  struct Event {
    std::string address;
    uint32_t gid;
    int type, value;
  };
  PresenceRecord *record(const char *address);  // lock_ held
  bool online_now(PresenceRecord *r, uint64_t now);
  void notify_online(PresenceRecord *r, bool online, std::vector<Event> *out);
  void deliver(const std::vector<Event> &events);

  PresenceHost *host_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::map<std::string, PresenceRecord> records_;
  // own typing, to any peer: when last sent
  uint64_t typing_sent_ = 0;
};
