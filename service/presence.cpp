// Presence subscriptions and reports: see presence.h.
#include "service/presence.h"

#include "codec/tlv.h"

// Appends each item 4 of 1 to 255 bytes to out->addresses, and a repeated duration or subscribe
// item overwrites the earlier one. Returns true only when the walk stopped exactly at the
// payload's end, so a bad item after good ones still fails.
bool presence_request_read(const uint8_t *payload, uint32_t len, PresenceRequest *out) {
  TlvBuffer t;
  tlv_init(&t, payload, len);
  uint32_t type, n;
  const uint8_t *v;
  while (t.get(&type, &n, &v) == 0) {
    if (type == 4 && n > 0 && n < 256) out->addresses.emplace_back((const char *)v, n);
    if (type == PRESENCE_ITEM_DURATION) out->duration_s = (uint32_t)tlv_uint(v, n, 4);
    if (type == PRESENCE_ITEM_SUBSCRIBE) out->subscribe = tlv_uint(v, n, 4) == 1;
  }
  // A longer request is cut to the maximum: 100000 s becomes 86400 s.
  if (out->duration_s > PRESENCE_DURATION_MAX_S) out->duration_s = PRESENCE_DURATION_MAX_S;
  return t.pos == t.cap;
}

void PresenceBoard::subscribe(uint32_t who, uint32_t watched, uint64_t until_ms) {
  if (!until_ms) {
    auto it = subs_.find(watched);
    if (it != subs_.end()) it->second.erase(who);
    return;
  }
  subs_[watched][who] = until_ms;
}

std::vector<std::pair<uint32_t, uint64_t>> PresenceBoard::watchers(uint32_t watched,
                                                                   uint64_t now_ms) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  auto it = subs_.find(watched);
  if (it == subs_.end()) return out;
  for (auto s = it->second.begin(); s != it->second.end();) {
    // Entries whose time has come are erased as they are met: at now 5000, until 5000 is dropped
    // and until 65000 is returned with 60000 left.
    if (s->second <= now_ms) {
      s = it->second.erase(s);
      continue;
    }
    out.emplace_back(s->first, s->second - now_ms);
    ++s;
  }
  return out;
}

uint64_t PresenceBoard::report_word(uint32_t uid, bool online, uint64_t valid_ms,
                                    uint64_t now_ms) const {
  uint32_t seconds = 0;
  if (!online) {
    auto it = last_seen_.find(uid);
    if (it == last_seen_.end()) {
      seconds = 0xFFFFFFFFu;
    } else {
      uint64_t s = now_ms > it->second ? (now_ms - it->second) / 1000 : 0;
      // A known offline user reads at least 1, so it never looks online (0). Seen 400 ms ago gives
      // 1.
      seconds = s < 1 ? 1 : s > 0x7FFFFFFF ? 0x7FFFFFFF : (uint32_t)s;
    }
  }
  // Example: valid_ms 60000 for an online user gives 60 << 32.
  return (uint64_t)(valid_ms / 1000) << 32 | seconds;
}
