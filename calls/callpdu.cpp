// Encoder and decoder of the call record (format in callpdu.h).
#include "calls/callpdu.h"

#include <cstring>

#include "codec/tlv.h"

// Turns a CallPdu into TLV bytes appended to a vector, and such bytes back into a CallPdu. The
// put_*_if helpers write an item only when its value is nonzero, so zero fields are left out. The
// encoder grows the vector first, writes into that space, then trims it to what was written or
// cuts it back on failure. The decoder sets defaults, reads items until the end item or the end of
// the input, and zeroes the record on any error.
static bool put_u32_if(TlvBuffer *t, uint32_t type, uint32_t v) { return !v || t->put_u32(type, v) == 0; }
static bool put_u64_if(TlvBuffer *t, uint32_t type, uint64_t v) { return !v || t->put_u64(type, v) == 0; }
static bool put_bytes_if(TlvBuffer *t, uint32_t type, const uint8_t *p, uint32_t n) {
  return !n || t->put_bytes(type, p, n) == 0;
}

int callpdu_encode(const CallPdu &pdu, std::vector<uint8_t> *out) {
  // Checked before `out` is touched, so a refused record leaves it as it was.
  if (pdu.sdp_len > CALLPDU_BYTES_MAX || pdu.extra1_len > CALLPDU_BYTES_MAX ||
      pdu.extra3_len > CALLPDU_BYTES_MAX)
    return -1;
  size_t base = out->size();
  // Room for the fixed items plus every byte field; for example, a 500-byte sdp alone reserves
  // 1524 bytes past `base`.
  out->resize(base + CALLPDU_BASE_SIZE + pdu.sdp_len + pdu.extra1_len + pdu.extra3_len);
  TlvBuffer t;
  tlv_init(&t, out->data() + base, (uint32_t)(out->size() - base));
  // The && chain stops at the first put that fails. Callid, status and sender_uid are written even
  // when zero, and the end item (type 0) closes the record.
  bool ok = t.put_u32(CALLPDU_CALLID, pdu.callid) == 0 && t.put_u32(CALLPDU_STATUS, pdu.status) == 0 &&
            t.put_u32(CALLPDU_SENDER_UID, pdu.sender_uid) == 0 &&
            put_u32_if(&t, CALLPDU_REASON, pdu.reason) && put_u32_if(&t, CALLPDU_FLAGS, pdu.flags) &&
            put_u32_if(&t, CALLPDU_ACK_TIMEOUT, pdu.ack_timeout) &&
            put_u32_if(&t, CALLPDU_ANSWER_TIMEOUT, pdu.answer_timeout) &&
            put_u32_if(&t, CALLPDU_RING_TIMEOUT, pdu.ring_timeout) &&
            put_u64_if(&t, CALLPDU_EXTRA2, pdu.extra2) &&
            put_bytes_if(&t, CALLPDU_SDP, pdu.sdp, pdu.sdp_len) &&
            put_bytes_if(&t, CALLPDU_EXTRA1, pdu.extra1, pdu.extra1_len) &&
            put_bytes_if(&t, CALLPDU_EXTRA3, pdu.extra3, pdu.extra3_len) &&
            (!pdu.platform || t.put(CALLPDU_PLATFORM, 1, &pdu.platform, false) == 0) &&
            put_u64_if(&t, CALLPDU_INFO1, pdu.info1) && put_u64_if(&t, CALLPDU_INFO2, pdu.info2) &&
            t.put_empty(0) == 0;
  if (!ok) {
    // Cuts back to the old length, so a failed encode appends nothing.
    out->resize(base);
    return -1;
  }
  out->resize(base + t.pos);
  return 0;
}

int callpdu_decode(const uint8_t *data, uint32_t len, CallPdu *pdu) {
  memset(pdu, 0, sizeof *pdu);
  // A record without a ring item keeps 60000.
  pdu->ring_timeout = CALLPDU_RING_DEFAULT_MS;
  // Null data with zero length decodes to an empty record.
  if (!data && len) return -1;
  TlvBuffer t;
  tlv_init(&t, data, len);
  uint32_t type, n;
  const uint8_t *v;
  while (t.pos < t.cap) {
    if (t.get(&type, &n, &v) != 0) {
      memset(pdu, 0, sizeof *pdu);
      return -1;
    }
    // Bytes after the end item are never read.
    if (type == 0) break;
    switch (type) {
      case CALLPDU_CALLID: pdu->callid = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_STATUS: pdu->status = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_REASON: pdu->reason = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_FLAGS: pdu->flags = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_ACK_TIMEOUT: pdu->ack_timeout = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_ANSWER_TIMEOUT: pdu->answer_timeout = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_RING_TIMEOUT:
        // A ring item longer than 4 bytes is skipped, so the default stays.
        if (n <= 4) pdu->ring_timeout = (uint32_t)tlv_uint(v, n, 4);
        break;
      case CALLPDU_SENDER_UID: pdu->sender_uid = (uint32_t)tlv_uint(v, n, 4); break;
      case CALLPDU_PLATFORM: pdu->platform = (uint8_t)tlv_uint(v, n, 1); break;
      case CALLPDU_EXTRA2: pdu->extra2 = tlv_uint(v, n, 8); break;
      case CALLPDU_INFO1: pdu->info1 = tlv_uint(v, n, 8); break;
      case CALLPDU_INFO2: pdu->info2 = tlv_uint(v, n, 8); break;
      case CALLPDU_SDP:
      case CALLPDU_EXTRA1:
      case CALLPDU_EXTRA3:
        if (n > CALLPDU_BYTES_MAX) {
          memset(pdu, 0, sizeof *pdu);
          return -1;
        }
        // The fields point into `data`, which must outlive the record.
        if (type == CALLPDU_SDP) pdu->sdp = v, pdu->sdp_len = n;
        if (type == CALLPDU_EXTRA1) pdu->extra1 = v, pdu->extra1_len = n;
        if (type == CALLPDU_EXTRA3) pdu->extra3 = v, pdu->extra3_len = n;
        break;
      default: break;  // unknown items are skipped
    }
  }
  return 0;
}
