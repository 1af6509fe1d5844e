// The state of the incremental profile synchronisation with the server, and
// the rules that decide when a request may go and when an answer asks for
// the next one at once.
//
// The client asks with a type-31 record: the addresses of the `synced`
// queue after cursor B (those whose change the server has not seen yet),
// and the cursors A and C the server handed out last. The server answers
// with profile records (type 32) and a cursor record (flag 0x40) that moves
// the cursors on. The state is kept in the settings table under
// "profile_sync" and saved whenever it changes, so a restart goes on where
// the last run stopped instead of sending the whole queue again.
//
// Stored form: a TLV sequence, one u64 item per field (SYNC_ITEM_*); unknown
// items are skipped, missing ones read as 0, so fields can be added later.
#pragma once

#include <cstdint>

struct SyncState {
  uint64_t last_request_ms;
  uint64_t last_response_ms;
  uint64_t cursor_a;
  uint64_t cursor_b;        // synced id up to which the server has the addresses
  uint64_t cursor_c;
  uint64_t highest_sent;    // highest synced id sent in a request
  uint64_t request_count;   // starts asked for, allowed or not
  uint64_t policy;          // contact policy (0 none, 1 to 3; app/blocking.h)
  bool pending;             // something must still be synchronised
  bool groups_pending;
  bool forced;
  bool deferred;            // a start was refused; the next trigger retries it
};

enum : uint32_t {
  SYNC_ITEM_LAST_REQUEST = 1,
  SYNC_ITEM_LAST_RESPONSE = 2,
  SYNC_ITEM_CURSOR_A = 3,
  SYNC_ITEM_CURSOR_B = 4,
  SYNC_ITEM_CURSOR_C = 5,
  SYNC_ITEM_HIGHEST_SENT = 6,
  SYNC_ITEM_REQUESTS = 7,
  SYNC_ITEM_MARKS = 8,      // bit 0 pending, 1 groups pending, 2 forced, 3 deferred
  SYNC_ITEM_POLICY = 9,
  SYNC_STATE_MAX = 128,     // bytes of the stored form
};

#define SYNC_STATE_KEY "profile_sync"

// Writes `s` into `buf`; the length, or -1 when `cap` is too small.
int sync_state_encode(const SyncState &s, uint8_t *buf, uint32_t cap);
// Reads a stored state; false (and `s` zeroed) when the bytes are malformed.
bool sync_state_decode(const uint8_t *buf, uint32_t len, SyncState *s);

enum : uint64_t {
  SYNC_ONLINE_GRACE_MS = 10000,  // a request left unanswered by an earlier connection
  SYNC_UNREAD_SLACK_MS = 5000,
};

// Whether a request may start now. At most one is outstanding: a request
// made on this connection and not answered yet blocks the next; one left
// over from an earlier connection blocks only for a while after coming
// online when no newer message has arrived since.
bool sync_start_allowed(const SyncState &s, uint64_t now_ms, uint64_t online_since_ms,
                        uint64_t last_unread_ms);

// Whether an answer asks for the next request at once: only when the server
// said more follows, or when cursor B moved on (the server took addresses,
// so others may be waiting). Anything else waits for the next trigger, so a
// server that never advances cannot keep the client asking.
bool sync_restart_now(bool more, uint64_t cursor_b_before, uint64_t cursor_b_after);
