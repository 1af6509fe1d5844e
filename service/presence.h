// Who is online, and who wants to hear about it.
//
// A user counts as online while one of its devices is logged in; when the
// last one goes the time is kept as its last seen (in memory: a restarted
// service knows nobody's). A device subscribes to users' presence for a
// while (a control record of type 39); it is answered at once with each
// user's state and hears of every change until the subscription ends.
//
// What goes to a subscriber is a control record of type 38 about one user,
// whose aux64 holds the seconds since that user was last seen in its low 32
// bits (0 online, -1 unknown) and, in its high 32 bits, for how many
// seconds the state may be trusted without a further report (the rest of
// the subscription).
//
// The subscription record's payload is a TLV list: item 4 (repeated) the
// addresses, 58 the duration in seconds (0 cancels), 60 1 when
// subscribing; record flag 8 also cancels.
//
// Owned by the relay; runs on the service's one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum : uint16_t {
  PRESENCE_SUBSCRIBE_TYPE = 39,
  PRESENCE_REPORT_TYPE = 38,
};

enum : uint32_t {
  PRESENCE_ITEM_DURATION = 58,
  PRESENCE_ITEM_SUBSCRIBE = 60,
  PRESENCE_DURATION_MAX_S = 86400,
  PRESENCE_CANCEL_FLAG = 8,
};

// A subscription request as read from a record's payload.
struct PresenceRequest {
  std::vector<std::string> addresses;
  uint32_t duration_s = 0;
  bool subscribe = false;
};

// Reads a subscription payload; false when it is malformed.
bool presence_request_read(const uint8_t *payload, uint32_t len, PresenceRequest *out);

class PresenceBoard {
 public:
  // Subscriber `who` hears about `watched` until `until_ms` (0 cancels).
  void subscribe(uint32_t who, uint32_t watched, uint64_t until_ms);
  // Subscribers of `watched` whose subscription still runs at `now_ms`,
  // with the milliseconds each has left.
  std::vector<std::pair<uint32_t, uint64_t>> watchers(uint32_t watched, uint64_t now_ms);
  void went_offline(uint32_t uid, uint64_t now_ms) { last_seen_[uid] = now_ms; }
  // The aux64 of a report: `online`, else seconds since last seen (-1
  // unknown), with `valid_ms` of validity.
  uint64_t report_word(uint32_t uid, bool online, uint64_t valid_ms, uint64_t now_ms) const;

 private:
  // watched uid -> subscriber uid -> until (ms)
  std::map<uint32_t, std::map<uint32_t, uint64_t>> subs_;
  std::map<uint32_t, uint64_t> last_seen_;
};
