// Decodes arbitrary bytes as a call record. Byte fields must point inside
// the input, and whatever was read must survive the encoder and the decoder
// with every field intact.
#include <cstdint>
#include <cstring>
#include <vector>

#include "calls/callpdu.h"

// A null pointer passes only with length 0; any other byte field must lie wholly within the fuzz
// input, or the run traps.
static void check_inside(const uint8_t *p, uint32_t len, const uint8_t *data, size_t size) {
  if (!p) {
    if (len) __builtin_trap();
    return;
  }
  if (p < data || p + len > data + size) __builtin_trap();
}

// Length 0 counts as equal without calling memcmp, so a null pointer with length 0 is never handed
// to it.
static bool same_bytes(const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen) {
  return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CallPdu p;
  // Input that fails to decode is not an error here; only records the decoder accepts go on to the
  // checks.
  if (callpdu_decode(data, (uint32_t)size, &p) != 0) return 0;
  check_inside(p.sdp, p.sdp_len, data, size);
  check_inside(p.extra1, p.extra1_len, data, size);
  check_inside(p.extra3, p.extra3_len, data, size);
  std::vector<uint8_t> out;
  // A record the decoder accepted must encode, and that encoding must decode again.
  if (callpdu_encode(p, &out) != 0) __builtin_trap();
  CallPdu q;
  if (callpdu_decode(out.data(), (uint32_t)out.size(), &q) != 0) __builtin_trap();
  // A zero ring timeout is expected back as CALLPDU_RING_DEFAULT_MS after the round trip, so it is
  // compared against that default.
  bool ok = q.callid == p.callid && q.status == p.status && q.reason == p.reason && q.flags == p.flags &&
            q.ack_timeout == p.ack_timeout && q.answer_timeout == p.answer_timeout &&
            q.ring_timeout == (p.ring_timeout ? p.ring_timeout : (uint32_t)CALLPDU_RING_DEFAULT_MS) &&
            q.sender_uid == p.sender_uid && q.platform == p.platform && q.extra2 == p.extra2 &&
            q.info1 == p.info1 && q.info2 == p.info2 && same_bytes(q.sdp, q.sdp_len, p.sdp, p.sdp_len) &&
            same_bytes(q.extra1, q.extra1_len, p.extra1, p.extra1_len) &&
            same_bytes(q.extra3, q.extra3_len, p.extra3, p.extra3_len);
  if (!ok) __builtin_trap();
  return 0;
}
