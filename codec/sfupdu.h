// The group-call PDU: the signalling unit between a conference member and
// the selective forwarding unit, carried as the body of a message on the
// group-call channel (144). The engine's conference module and the stand-in
// service both read and write it through this one codec.
//
// A PDU is a flat sequence of TLV items (codec/tlv.h) with nested groups.
// Markers are items of length 1 holding one zero byte. The PDU starts with
// marker 1 and ends with marker 2; a group opens with a marker of its own
// type and ends with its closing type. Integers are compact, read
// zero-extended to their width; a value longer than its width reads as 0.
// Texts marked "+0" travel with a terminating zero byte; address and name
// travel without.
//
// Top level, in the writer's order (each when non-zero):
//   1 start   5 key (8)   3 type (2)   6 subtype (2)   10 conf_value (8)
//   11 active (2)   19 extra (2)
//   then the groups: 20 participant ... 30 (repeats), 21 load ... 20,
//   22 info ... 20, 23 sdp ... 10, 25 relay ... 20, 26 message ... 20
//   2 end
//
// Participant (20 ... 30): 7 target (4, always), 11 p11 (4, always),
//   17 flags (8), 4 uid (4), 5 p5, 6 stream, 10 p10, 12 p12, 9 media,
//   16 p16 (all 4), 14 version (8), 15 p15 (8), 3 p3 (8), 18 p18 (8),
//   19 p19 (4), 20 p20 (4; inside the group 20 is a field), 8 address,
//   13 name.
// Load (21 ... 20): 3 load_lo, 4 load_hi, 5 l5, 6 l6, 7 l7, 8 l8,
//   9 subscription_load, 10 l10, 11 subscription_count,
//   12 publication_count, 13 l13, 18 platform (all 4), 17 l17 (bytes,
//   always written).
// Info (22 ... 20): 7 i7, 3 i3, 5 i5, 6 i6, 8 i8, 9 i9, 10 i10, 11 i11
//   (all 4), 12 text (+0).
// SDP (23 ... 10): 3 sdp_type (2: 1 offer, 2 answer, 3 candidate), 4 s4
//   (2), 5 sdp (+0), and for candidates 6 mline (2), 7 mid (+0). Not
//   written at all without SDP text.
// Relay (25 ... 20): 5 group, 3 sender, 4 r_text (+0), 6 r6 (4), 10 r10,
//   11 r11, 12 r12 (2), 13 r13, 18 r18, 19 r19, 7 count (4), then per pair
//   9 pair_b and 8 pair_a (4). A 9 fills the current pair slot's b, an 8
//   its a and moves to the next slot; the writer always writes the 8 so
//   that a pair whose a is 0 still keeps its place.
// Message (26 ... 20): 3 m3, 4 m_value, 5 m_value2 (4), 6 m6 (1),
//   10 m_text (+0).
//
// The reader treats its input as hostile: unknown items are skipped inside
// and outside groups; data that ends before marker 2 or before a group's
// closer fails; participant groups beyond SFU_PARTICIPANTS_MAX and pairs
// beyond SFU_PAIRS_MAX are read and dropped (counted in *_dropped); texts
// point into the input.
//
// The writer produces the whole PDU or nothing: when any item does not
// fit in SFU_PDU_MAX bytes it returns -1, so a PDU never leaves without its
// end marker.
#pragma once

#include <cstdint>
#include <vector>

enum SfuPduType : uint16_t {
  SFU_SUBSCRIBE = 1,      // to the service: subscribe, or publish when the target is oneself
  SFU_PUBLISHED = 2,      // from the service: publication accepted
  SFU_SDP = 3,            // both ways: description or candidate
  SFU_UPDATE = 4,         // to the service: media bits or load changed
  SFU_END = 5,            // to the service: end a subscription or publication
  SFU_KEEPALIVE = 9,
  SFU_JOIN = 10,          // join; from the service, the conference announcement
  SFU_MESSAGE = 11,
  SFU_LEAVE = 12,
  SFU_INFO = 15,          // forwarding side
  SFU_PARTICIPANT = 16,   // forwarding side
  SFU_APP_FIRST = 100,    // application messages relayed to the members
};

// Item types of the top level and the group markers.
enum : uint32_t {
  SFU_ITEM_START = 1,
  SFU_ITEM_END = 2,
  SFU_ITEM_TYPE = 3,
  SFU_ITEM_KEY = 5,
  SFU_ITEM_SUBTYPE = 6,
  SFU_ITEM_CONF_VALUE = 10,
  SFU_ITEM_ACTIVE = 11,
  SFU_ITEM_EXTRA = 19,
  SFU_GROUP_PARTICIPANT = 20,
  SFU_GROUP_LOAD = 21,
  SFU_GROUP_INFO = 22,
  SFU_GROUP_SDP = 23,
  SFU_GROUP_RELAY = 25,
  SFU_GROUP_MESSAGE = 26,
  SFU_CLOSE_PARTICIPANT = 30,
  SFU_CLOSE_SDP = 10,
  SFU_CLOSE_OTHER = 20,   // load, info, relay and message groups
};

// Participant flags and media bits.
enum : uint64_t {
  SFU_FLAG_PUBLISHER = 0x1,
  SFU_FLAG_SUBSCRIBER = 0x2,
  SFU_FLAG_MODE_1000 = 0x1000,
  SFU_FLAG_PRESENT = 0x100,
};
enum : uint32_t {
  SFU_MEDIA_BASE = 0x1,
  SFU_MEDIA_VIDEO = 0x2,
  SFU_MEDIA_AUDIO = 0x4,
  SFU_MEDIA_ON = SFU_MEDIA_VIDEO | SFU_MEDIA_AUDIO,
  SFU_LOAD_REQUEST = 0x100,   // or-ed into l6 on request
  SFU_MODE_PUBLISHER = 0x1,   // mode word bit: write a publisher record
  SFU_MODE_CARRIED = 0x11000, // mode bits carried into a publisher record's flags
};

enum : uint32_t {
  SFU_PARTICIPANTS_MAX = 64,
  SFU_PAIRS_MAX = 8,
  SFU_PDU_MAX = 31936,        // a message's largest payload
  SFU_BUFFER_SMALL = 512,     // join, leave, keep-alive, info, message
  SFU_BUFFER_RELAY = 2048,    // application messages
  SFU_BUFFER_DEFAULT = 1024,
  SFU_PARTICIPANT_FIXED = 160,  // a participant group's items without its texts
};

// A text inside a decoded PDU (not terminated) or handed to the writer.
struct SfuText {
  const char *p = nullptr;
  uint32_t len = 0;
};

struct SfuPair {
  uint32_t a = 0;  // item 8
  uint32_t b = 0;  // item 9
};

struct SfuParticipant {
  uint32_t target = 0, p11 = 0;
  uint64_t flags = 0;
  uint32_t uid = 0, p5 = 0, stream = 0, p10 = 0, p12 = 0, media = 0, p16 = 0;
  uint64_t version = 0, p15 = 0, p3 = 0, p18 = 0;
  uint32_t p19 = 0, p20 = 0;
  SfuText address, name;
};

struct SfuLoad {
  uint32_t load_lo = 0, load_hi = 0, l5 = 0, l6 = 0, l7 = 0, l8 = 0;
  uint32_t subscription_load = 0, l10 = 0, subscription_count = 0, publication_count = 0;
  uint32_t l13 = 0, platform = 0;
  SfuText l17;
};

struct SfuInfo {
  uint32_t i7 = 0, i3 = 0, i5 = 0, i6 = 0, i8 = 0, i9 = 0, i10 = 0, i11 = 0;
  SfuText text;
};

struct SfuSdp {
  uint16_t sdp_type = 0, s4 = 0, mline = 0;
  SfuText sdp, mid;
};

struct SfuRelay {
  uint32_t group = 0, sender = 0, r6 = 0;
  uint16_t r10 = 0, r11 = 0, r12 = 0;
  uint32_t r13 = 0, r18 = 0, r19 = 0, count = 0;
  SfuText r_text;
  SfuPair pairs[SFU_PAIRS_MAX];
  uint32_t pair_count = 0;    // slots filled
  uint32_t pairs_dropped = 0; // pairs beyond the slots
};

struct SfuConfMessage {
  uint32_t m3 = 0, m_value = 0, m_value2 = 0;
  uint8_t m6 = 0;
  SfuText m_text;
};

struct SfuPdu {
  uint64_t key = 0;
  uint16_t type = 0, subtype = 0, active = 0, extra = 0;
  uint64_t conf_value = 0;
  SfuParticipant participants[SFU_PARTICIPANTS_MAX];
  uint32_t participant_count = 0;
  uint32_t participants_dropped = 0;
  bool has_load = false, has_info = false, has_sdp = false, has_relay = false, has_message = false;
  SfuLoad load;
  SfuInfo info;
  SfuSdp sdp;
  SfuRelay relay;
  SfuConfMessage message;
};

// The flags a participant record is written with under a mode word: a
// publisher record when the mode has SFU_MODE_PUBLISHER, else a subscriber
// record.
uint64_t sfu_written_flags(uint64_t flags, uint32_t mode);

// The buffer a PDU is written into: by type, plus its texts and
// participants; at most SFU_PDU_MAX.
uint32_t sfu_capacity(const SfuPdu &pdu);

// Appends the encoded PDU to `out`: 0, or -1 (out unchanged) when it does
// not fit.
int sfu_encode(const SfuPdu &pdu, std::vector<uint8_t> *out);

// Decodes a PDU into `pdu` (reset first). `max_participants` and
// `max_pairs` bound what is kept (each at most its array). 0, or -1 for a
// PDU without its start marker (logged), one that ends before its end
// marker or a group's closer, or a malformed item.
int sfu_decode(const uint8_t *data, uint32_t len, SfuPdu *pdu,
               uint32_t max_participants = SFU_PARTICIPANTS_MAX, uint32_t max_pairs = SFU_PAIRS_MAX);
