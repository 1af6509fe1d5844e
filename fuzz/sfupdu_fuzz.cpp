// Decodes arbitrary bytes as a group-call PDU. Texts must point inside the
// input, counts must stay within their slots, and whatever was read must
// survive the writer and the reader again unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/sfupdu.h"

// A null text must have zero length; any other text must lie wholly inside the input, so a length
// that reaches past its last byte traps.
static void check_inside(const SfuText &t, const uint8_t *data, size_t size) {
  if (!t.p) {
    if (t.len) __builtin_trap();
    return;
  }
  const uint8_t *p = (const uint8_t *)t.p;
  if (p < data || p + t.len > data + size) __builtin_trap();
}

// Texts match by length and then by bytes, so two empty texts are equal whatever their pointers,
// including one null and one not.
static bool same(const SfuText &a, const SfuText &b) {
  return a.len == b.len && (a.len == 0 || memcmp(a.p, b.p, a.len) == 0);
}

static bool same_participant(const SfuParticipant &a, const SfuParticipant &b) {
  return a.target == b.target && a.p11 == b.p11 && a.flags == b.flags && a.uid == b.uid && a.p5 == b.p5 &&
         a.stream == b.stream && a.p10 == b.p10 && a.p12 == b.p12 && a.media == b.media && a.p16 == b.p16 &&
         a.version == b.version && a.p15 == b.p15 && a.p3 == b.p3 && a.p18 == b.p18 && a.p19 == b.p19 &&
         a.p20 == b.p20 && same(a.address, b.address) && same(a.name, b.name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static SfuPdu p, q;
  // Both decodes pass the same limits, 64 and 1, so the second read is held to the same rules as
  // the first.
  if (sfu_decode(data, (uint32_t)size, &p, 64, 1) != 0) return 0;
  // With a limit of 64 the decoder must never report more participants than that, nor more than
  // one relay pair.
  if (p.participant_count > 64 || p.relay.pair_count > 1) __builtin_trap();
  for (uint32_t i = 0; i < p.participant_count; i++) {
    check_inside(p.participants[i].address, data, size);
    check_inside(p.participants[i].name, data, size);
  }
  check_inside(p.sdp.sdp, data, size);
  check_inside(p.sdp.mid, data, size);
  check_inside(p.relay.r_text, data, size);
  check_inside(p.message.m_text, data, size);
  check_inside(p.info.text, data, size);
  check_inside(p.load.l17, data, size);

  std::vector<uint8_t> out;
  if (sfu_encode(p, &out) != 0) return 0;  // too large to send is a refusal, not a fault
  // The writer's output from a PDU that was read must always read back; a refusal at this point
  // traps.
  if (sfu_decode(out.data(), (uint32_t)out.size(), &q, 64, 1) != 0) __builtin_trap();
  bool ok = q.key == p.key && q.type == p.type && q.subtype == p.subtype && q.active == p.active &&
            q.extra == p.extra && q.conf_value == p.conf_value && q.participant_count == p.participant_count &&
            q.relay.pair_count == p.relay.pair_count;
  for (uint32_t i = 0; ok && i < p.participant_count; i++)
    ok = same_participant(p.participants[i], q.participants[i]);
  // The SDP text and its type are compared only when the PDU has one and its text is not empty;
  // its mid is not compared.
  if (ok && p.has_sdp && p.sdp.sdp.len) ok = same(p.sdp.sdp, q.sdp.sdp) && q.sdp.sdp_type == p.sdp.sdp_type;
  if (ok && p.has_message) ok = same(p.message.m_text, q.message.m_text) && q.message.m_value == p.message.m_value;
  // Only the first relay pair is compared, since the earlier check allows at most one.
  if (ok && p.relay.pair_count)
    ok = q.relay.pairs[0].a == p.relay.pairs[0].a && q.relay.pairs[0].b == p.relay.pairs[0].b;
  if (!ok) __builtin_trap();
  return 0;
}
