// Synchronisation state: its stored form and the start and restart rules.
// See syncstate.h.
#include "app/syncstate.h"

#include <cstring>

#include "codec/tlv.h"

// The four booleans of SyncState, packed into the single SYNC_ITEM_MARKS item.
enum : uint32_t {
  MARK_PENDING = 0x1,
  MARK_GROUPS = 0x2,
  MARK_FORCED = 0x4,
  MARK_DEFERRED = 0x8,
};

static uint64_t marks_of(const SyncState &s) {
  uint64_t m = 0;
  if (s.pending) m |= MARK_PENDING;
  if (s.groups_pending) m |= MARK_GROUPS;
  if (s.forced) m |= MARK_FORCED;
  if (s.deferred) m |= MARK_DEFERRED;
  return m;
}

int sync_state_encode(const SyncState &s, uint8_t *buf, uint32_t cap) {
  const struct {
    uint32_t type;
    uint64_t value;
  } items[] = {
      {SYNC_ITEM_LAST_REQUEST, s.last_request_ms}, {SYNC_ITEM_LAST_RESPONSE, s.last_response_ms},
      {SYNC_ITEM_CURSOR_A, s.cursor_a},            {SYNC_ITEM_CURSOR_B, s.cursor_b},
      {SYNC_ITEM_CURSOR_C, s.cursor_c},            {SYNC_ITEM_HIGHEST_SENT, s.highest_sent},
      {SYNC_ITEM_REQUESTS, s.request_count},       {SYNC_ITEM_MARKS, marks_of(s)},
      {SYNC_ITEM_POLICY, s.policy},
  };
  TlvBuffer t;
  tlv_init(&t, buf, cap);
  for (const auto &i : items)
    if (i.value && t.put_u64(i.type, i.value) != 0) return -1;
  return (int)t.pos;
}

bool sync_state_decode(const uint8_t *buf, uint32_t len, SyncState *s) {
  // Zeroed first, so every item absent from the bytes reads as 0.
  memset(s, 0, sizeof *s);
  TlvBuffer t;
  tlv_init(&t, buf, len);
  uint32_t type, n;
  const uint8_t *v;
  // Reads items until the whole buffer is used. One malformed item zeroes the state again and
  // returns false, so a half-read state is never kept.
  while (t.pos < t.cap) {
    if (t.get(&type, &n, &v) != 0) {
      memset(s, 0, sizeof *s);
      return false;
    }
    uint64_t x = tlv_uint(v, n, 8);
    switch (type) {
      case SYNC_ITEM_LAST_REQUEST: s->last_request_ms = x; break;
      case SYNC_ITEM_LAST_RESPONSE: s->last_response_ms = x; break;
      case SYNC_ITEM_CURSOR_A: s->cursor_a = x; break;
      case SYNC_ITEM_CURSOR_B: s->cursor_b = x; break;
      case SYNC_ITEM_CURSOR_C: s->cursor_c = x; break;
      case SYNC_ITEM_HIGHEST_SENT: s->highest_sent = x; break;
      case SYNC_ITEM_REQUESTS: s->request_count = x; break;
      case SYNC_ITEM_POLICY: s->policy = x; break;
      case SYNC_ITEM_MARKS:
        s->pending = x & MARK_PENDING;
        s->groups_pending = x & MARK_GROUPS;
        s->forced = x & MARK_FORCED;
        s->deferred = x & MARK_DEFERRED;
        break;
      // Unknown item types are skipped, which lets a newer stored form still be read.
      default:
        break;
    }
  }
  return true;
}

bool sync_start_allowed(const SyncState &s, uint64_t now_ms, uint64_t online_since_ms,
                        uint64_t last_unread_ms) {
  // Allowed when no request has ever gone or the last one has been answered.
  if (!s.last_request_ms || s.last_response_ms >= s.last_request_ms) return true;
  // A request made since coming online and still unanswered blocks the next.
  if (s.last_request_ms >= online_since_ms) return false;
  // The request is left over from an earlier connection. If no message arrived more than
  // SYNC_UNREAD_SLACK_MS after it, the start waits until SYNC_ONLINE_GRACE_MS after coming online.
  // Example: online at 100000, request at 90000, last unread at 92000: 95000 >= 92000, so the
  // start is allowed from 110000. With the last unread at 96000 it is allowed at once.
  if (s.last_request_ms + SYNC_UNREAD_SLACK_MS >= last_unread_ms)
    return now_ms >= online_since_ms + SYNC_ONLINE_GRACE_MS;
  return true;
}

bool sync_restart_now(bool more, uint64_t cursor_b_before, uint64_t cursor_b_after) {
  return more || cursor_b_after > cursor_b_before;
}
