// The call record: one TLV record per call event, carried as the body of a
// message on the call channel (128).
//
// Items, in the order the encoder writes them (integers little-endian,
// compact; an item is left out when its value is zero unless noted):
//   1  callid          4   always written
//   2  status          4   always written (CALL_* below)
//   23 sender_uid      4   always written, right after item 2
//   3  reason          4   decoded and ignored
//   4  flags           4   CALL_FLAG_* bits
//   7  ack_timeout     4   ms, with an invitation
//   8  answer_timeout  4   ms, with an invitation
//   9  ring_timeout    4   ms, with an invitation; 60000 when absent
//   17 extra2          8   carried, ignored on receipt
//   5  sdp             n   session description or candidate, no terminator
//   16 extra1          n   carried, ignored on receipt
//   18 extra3          n   carried, ignored on receipt
//   19 platform        1   with statuses 1, 3 and 5 only
//   20 info1           8   status 35 payload
//   21 info2           8   status 35 payload
// then the end item (type 0).
//
// The decoder treats its input as hostile: it zero-fills the record, skips
// unknown items, ignores an integer longer than its field, stops at the end
// item or the end of the input, and refuses malformed items and byte fields
// above CALLPDU_BYTES_MAX. Byte fields point into the decoded buffer.
#pragma once

#include <cstdint>
#include <vector>

// Call statuses: the same numbers travel in records, in on_call reports and
// in call-log entries. Bit 0x40 ends the call.
enum CallStatus : uint32_t {
  CALL_INVITE = 1,
  CALL_SERVER_ACK = 2,      // reported only
  CALL_RINGING = 3,
  CALL_ANSWERED = 5,
  CALL_KEEPALIVE = 6,       // sent only
  CALL_SDP = 8,             // sent only
  CALL_MUTED = 9,
  CALL_UNMUTED = 10,
  CALL_HOLD = 11,
  CALL_RESUME = 12,
  CALL_INFO = 35,
  CALL_MEDIA_CONNECTED = 48,     // reported only
  CALL_MEDIA_DISCONNECTED = 50,  // reported only
  CALL_END_BIT = 0x40,
  CALL_HUNGUP = 64,
  CALL_CANCELLED = 65,
  CALL_NO_ANSWER = 66,
  CALL_BUSY = 67,
  CALL_UNREACHABLE = 68,
  CALL_ALREADY_IN_CALL = 71,
  CALL_ENGINE_FAILED = 72,
  CALL_NOT_ALLOWED = 74,
  CALL_BLOCKED = 75,
  CALL_MAX_DURATION = 76,
  CALL_FAILED = 98,
};

// Statuses of call-log entries.
enum : uint16_t {
  CALL_LOG_MISSED = 21,
  CALL_LOG_INCOMING = 22,
  CALL_LOG_OUTGOING = 23,
};

// Bits of the flags item.
enum : uint32_t {
  CALL_FLAG_AUDIO = 0x1,
  CALL_FLAG_VIDEO = 0x2,
  CALL_FLAG_NO_PRECONNECT = 0x4,  // invitation; in mute statuses: 0x1 audio, 0x2 video
  CALL_FLAG_NET0 = 0x10,
  CALL_FLAG_NET12 = 0x20,
  CALL_FLAG_OPTION_800 = 0x800,
  CALL_FLAG_TURN_UDP = 0x10000,
  CALL_FLAG_TURN_TCP = 0x20000,
  CALL_FLAG_TURN_OPTION20 = 0x40000,
  CALL_FLAG_TRANSPORTS = 0x80000,  // the two TURN bits above are meaningful
};

enum CallPduItem : uint32_t {
  CALLPDU_CALLID = 1,
  CALLPDU_STATUS = 2,
  CALLPDU_REASON = 3,
  CALLPDU_FLAGS = 4,
  CALLPDU_SDP = 5,
  CALLPDU_ACK_TIMEOUT = 7,
  CALLPDU_ANSWER_TIMEOUT = 8,
  CALLPDU_RING_TIMEOUT = 9,
  CALLPDU_EXTRA1 = 16,
  CALLPDU_EXTRA2 = 17,
  CALLPDU_EXTRA3 = 18,
  CALLPDU_PLATFORM = 19,
  CALLPDU_INFO1 = 20,
  CALLPDU_INFO2 = 21,
  CALLPDU_SENDER_UID = 23,
};

enum : uint32_t {
  CALLPDU_RING_DEFAULT_MS = 60000,
  CALLPDU_BASE_SIZE = 1024,    // plus the byte fields
  CALLPDU_BYTES_MAX = 31936,   // no byte field can exceed a message's payload
};

struct CallPdu {
  uint32_t callid;
  uint32_t status;
  uint32_t reason;
  uint32_t flags;
  uint32_t ack_timeout;
  uint32_t answer_timeout;
  uint32_t ring_timeout;
  uint32_t sender_uid;
  uint8_t platform;
  uint64_t extra2;
  uint64_t info1, info2;
  const uint8_t *sdp;
  uint32_t sdp_len;
  const uint8_t *extra1;
  uint32_t extra1_len;
  const uint8_t *extra3;
  uint32_t extra3_len;
};

// Appends the encoded record to `out`; 0, or -1 when a byte field is too long.
int callpdu_encode(const CallPdu &pdu, std::vector<uint8_t> *out);
// 0 with `pdu` filled, or -1 for a malformed record (pdu zeroed).
int callpdu_decode(const uint8_t *data, uint32_t len, CallPdu *pdu);
