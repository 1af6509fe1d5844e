// Group-call PDUs: byte tables for the writer, a whole PDU through both
// directions, and one case per way the reader refuses or bounds its input.
#include "codec/sfupdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wraps s without copying it. The SfuText points at the caller's characters, so s must outlive
// every encode that uses it.
SfuText txt(const char *s) {
  SfuText t;
  t.p = s;
  t.len = (uint32_t)strlen(s);
  return t;
}

// Null text becomes an empty string. The stored length, not a terminator, bounds the copy.
std::string str(const SfuText &t) { return std::string(t.p ? t.p : "", t.len); }

// Returns whatever sfu_encode wrote, and records a test failure if it reports an error.
Bytes encode(const SfuPdu &pdu) {
  Bytes out;
  EXPECT_EQ(sfu_encode(pdu, &out), 0);
  return out;
}

TEST(SfuPdu, WriterBytes) {
  // Fields left at their defaults are omitted. The header-only join is just the start item, the
  // kind as item 3, and the end item.
  SfuPdu join;
  join.type = SFU_JOIN;
  SfuPdu keepalive;
  keepalive.type = SFU_KEEPALIVE;
  keepalive.key = 0x1234;
  SfuPdu sub;
  sub.type = SFU_SUBSCRIBE;
  sub.participant_count = 1;
  sub.participants[0].target = 7;
  sub.participants[0].flags = SFU_FLAG_SUBSCRIBER;
  sub.participants[0].uid = 0x101;
  sub.has_load = true;
  sub.load.load_lo = 5;
  struct Case {
    const char *what;
    SfuPdu *pdu;
    Bytes want;
  } cases[] = {
      {"header-only join", &join, {0x21, 0x00, 0x23, 0x0A, 0x22, 0x00}},
      {"keep-alive: key before type", &keepalive, {0x21, 0x00, 0x45, 0x34, 0x12, 0x23, 0x09, 0x22, 0x00}},
      {"subscribe: participant with target and p11 always, load with an empty l17",
       &sub,
       {0x21, 0x00, 0x23, 0x01,
        0x34, 0x00, 0x27, 0x07, 0x2B, 0x00, 0x31, 0x02, 0x44, 0x01, 0x01, 0x3E, 0x00,
        0x35, 0x00, 0x23, 0x05, 0x11, 0x34, 0x00,
        0x22, 0x00}},
  };
  // Each PDU opens with 0x21 0x00 (type 1) and closes with 0x22 0x00 (type 2), with its kind as
  // item 3. The keep-alive key 0x1234 is item 5 (0x45, two bytes), stored low byte first. The
  // participant group opens with 0x34 (type 20) and closes with 0x3E (type 30).
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(*c.pdu), c.want);
  }
}

TEST(SfuPdu, EveryGroupSurvivesTheRoundTrip) {
  SfuPdu in;
  in.type = SFU_SDP;
  in.key = 0x1122334455667788ull;
  in.subtype = 3;
  in.active = 2;
  in.extra = 9;
  in.participant_count = 2;
  SfuParticipant &a = in.participants[0];
  a.target = 0;
  a.p11 = 4;
  a.flags = SFU_FLAG_PUBLISHER | SFU_FLAG_PRESENT;
  a.uid = 1002;
  a.stream = 77;
  a.media = 0x7;
  // 1 << 40 checks that the reader keeps more than four bytes of the version.
  a.version = 1ull << 40;
  a.p20 = 99;  // type 20 inside the group is a field, not a new group
  a.address = txt("u1002");
  a.name = txt("Bob");
  in.participants[1].uid = 1003;
  in.participants[1].flags = SFU_FLAG_PRESENT;
  in.has_load = true;
  in.load.load_lo = 100;
  in.load.load_hi = 2;
  in.load.l6 = 0x106;
  in.load.platform = 12;
  in.load.l17 = txt("opaque");
  in.has_info = true;
  in.info.i7 = 1;
  in.info.text = txt("info text");
  in.has_sdp = true;
  in.sdp.sdp_type = 3;
  in.sdp.sdp = txt("candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  in.sdp.mline = 1;
  in.sdp.mid = txt("video");
  in.has_relay = true;
  in.relay.group = 77;
  in.relay.r_text = txt("relayed");
  in.relay.r10 = 3;
  in.relay.count = 2;
  in.relay.pair_count = 2;
  in.relay.pairs[0] = {0, 5};  // an a of 0 keeps its slot
  in.relay.pairs[1] = {6, 0};
  in.has_message = true;
  in.message.m_value = 1;
  in.message.m6 = 4;
  in.message.m_text = txt("hello all");

  // Every group is filled (participants, load, info, sdp, relay, message), so a lost or misplaced
  // group opener or closer shows up as a missing field after decoding.
  Bytes wire = encode(in);
  SfuPdu out;
  ASSERT_EQ(sfu_decode(wire.data(), (uint32_t)wire.size(), &out), 0);
  EXPECT_EQ(out.type, SFU_SDP);
  EXPECT_EQ(out.key, in.key);
  EXPECT_EQ(out.subtype, 3);
  EXPECT_EQ(out.active, 2);
  EXPECT_EQ(out.extra, 9);
  ASSERT_EQ(out.participant_count, 2u);
  EXPECT_EQ(out.participants[0].uid, 1002u);
  EXPECT_EQ(out.participants[0].p11, 4u);
  EXPECT_EQ(out.participants[0].flags, a.flags);
  EXPECT_EQ(out.participants[0].version, a.version);
  EXPECT_EQ(out.participants[0].p20, 99u);
  EXPECT_EQ(str(out.participants[0].address), "u1002");
  EXPECT_EQ(str(out.participants[0].name), "Bob");
  EXPECT_EQ(out.participants[1].uid, 1003u);
  ASSERT_TRUE(out.has_load);
  EXPECT_EQ(out.load.load_hi, 2u);
  EXPECT_EQ(out.load.l6, 0x106u);
  EXPECT_EQ(out.load.platform, 12u);
  EXPECT_EQ(str(out.load.l17), "opaque");
  EXPECT_EQ(str(out.info.text), "info text");
  EXPECT_EQ(str(out.sdp.sdp), str(in.sdp.sdp));
  EXPECT_EQ(str(out.sdp.mid), "video");
  EXPECT_EQ(out.sdp.mline, 1);
  EXPECT_EQ(str(out.relay.r_text), "relayed");
  ASSERT_EQ(out.relay.pair_count, 2u);
  EXPECT_EQ(out.relay.pairs[0].a, 0u);
  EXPECT_EQ(out.relay.pairs[0].b, 5u);
  EXPECT_EQ(out.relay.pairs[1].a, 6u);
  EXPECT_EQ(out.message.m6, 4);
  EXPECT_EQ(str(out.message.m_text), "hello all");
}

// A valid keep-alive to cut and corrupt.
Bytes keepalive_bytes() { return {0x21, 0x00, 0x45, 0x34, 0x12, 0x23, 0x09, 0x22, 0x00}; }

TEST(SfuPdu, ReaderRefuses) {
  // Each case starts from a valid keep-alive, so a single defect is what makes sfu_decode fail.
  Bytes good = keepalive_bytes();
  // Dropping the first two bytes removes the start item. This is the only refusal that is logged.
  Bytes no_start(good.begin() + 2, good.end());
  Bytes no_end(good.begin(), good.end() - 2);
  Bytes open_group = {0x21, 0x00, 0x23, 0x01, 0x34, 0x00, 0x27, 0x07, 0x22, 0x00};  // 30 never comes
  Bytes malformed = good;
  malformed[2] = 0xC5;  // a two-byte length running past the end
  // After the resize only the 0xC5 header and one of its two length bytes remain.
  malformed.resize(4);
  struct Case {
    const char *what;
    Bytes in;
    bool logs;
  } cases[] = {
      {"first item not the start marker", no_start, true},
      {"ends without the end marker", no_end, false},
      {"participant group without its closer", open_group, false},
      {"malformed item", malformed, false},
      {"empty", {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    StdoutCapture log;
    SfuPdu out;
    EXPECT_EQ(sfu_decode(c.in.data(), (uint32_t)c.in.size(), &out), -1);
    // Only a missing start marker writes this log line; the other refusals are silent.
    EXPECT_EQ(log.contains("SFU PDU without start"), c.logs);
  }
}

TEST(SfuPdu, ReaderStopsAtSlotCapacity) {
  SfuPdu in;
  in.type = SFU_JOIN;
  // Both arrays are filled to capacity, so the extra groups added below can only be dropped.
  in.participant_count = SFU_PARTICIPANTS_MAX;
  for (uint32_t i = 0; i < SFU_PARTICIPANTS_MAX; i++) in.participants[i].uid = 1000 + i;
  in.has_relay = true;
  in.relay.pair_count = SFU_PAIRS_MAX;
  for (uint32_t i = 0; i < SFU_PAIRS_MAX; i++) in.relay.pairs[i] = {i + 1, i + 100};
  Bytes wire = encode(in);
  // Hostile extra participant groups after the full set, before the end.
  Bytes extra = {0x34, 0x00, 0x27, 0x07, 0x2B, 0x00, 0x3E, 0x00};
  // end() - 2 puts each extra group before the two-byte end item, so the PDU stays well formed.
  wire.insert(wire.end() - 2, extra.begin(), extra.end());
  wire.insert(wire.end() - 2, extra.begin(), extra.end());

  SfuPdu out;
  // The last two arguments lower the participant and pair limits to 3 and 1. The reader keeps the
  // first ones in wire order and counts the rest as dropped: MAX - 3 real participants plus the 2
  // extra groups.
  ASSERT_EQ(sfu_decode(wire.data(), (uint32_t)wire.size(), &out, 3, 1), 0);
  EXPECT_EQ(out.participant_count, 3u);
  EXPECT_EQ(out.participants_dropped, SFU_PARTICIPANTS_MAX - 3 + 2);
  EXPECT_EQ(out.participants[2].uid, 1002u);
  EXPECT_EQ(out.relay.pair_count, 1u);
  EXPECT_EQ(out.relay.pairs_dropped, SFU_PAIRS_MAX - 1);
  EXPECT_EQ(out.relay.pairs[0].a, 1u);
  EXPECT_EQ(out.relay.pairs[0].b, 100u);

  // Limits above the arrays are clamped to them.
  ASSERT_EQ(sfu_decode(wire.data(), (uint32_t)wire.size(), &out, 1000, 1000), 0);
  EXPECT_EQ(out.participant_count, (uint32_t)SFU_PARTICIPANTS_MAX);
  // With the limit at the array size, only the two appended groups are dropped.
  EXPECT_EQ(out.participants_dropped, 2u);
}

TEST(SfuPdu, WriterRefusesWhatDoesNotFit) {
  // A description of SFU_PDU_MAX bytes cannot fit once the item headers are added.
  std::string big(SFU_PDU_MAX, 'x');
  SfuPdu pdu;
  pdu.type = SFU_SDP;
  pdu.has_sdp = true;
  pdu.sdp.sdp_type = 1;
  pdu.sdp.sdp.p = big.data();
  pdu.sdp.sdp.len = (uint32_t)big.size();
  Bytes out = {0xAA};
  EXPECT_EQ(sfu_encode(pdu, &out), -1);
  EXPECT_EQ(out, Bytes{0xAA});  // nothing half-written, no PDU without its end marker

  pdu.sdp.sdp.len = 20000;  // a large description that fits goes out whole
  // On success the encoder appends after the 0xAA already in out. That is why the decode below
  // starts one byte in.
  ASSERT_EQ(sfu_encode(pdu, &out), 0);
  SfuPdu back;
  ASSERT_EQ(sfu_decode(out.data() + 1, (uint32_t)out.size() - 1, &back), 0);
  EXPECT_EQ(back.sdp.sdp.len, 20000u);
}

TEST(SfuPdu, WrittenFlagsFollowTheMode) {
  struct Case {
    uint64_t flags;
    uint32_t mode;
    uint64_t want;
  } cases[] = {
      {0, 512, SFU_FLAG_SUBSCRIBER},
      {0, 256, SFU_FLAG_SUBSCRIBER},
      {SFU_FLAG_PUBLISHER | SFU_FLAG_MODE_1000 | SFU_FLAG_PRESENT, 0, SFU_FLAG_SUBSCRIBER | SFU_FLAG_PRESENT},
      {SFU_FLAG_SUBSCRIBER | SFU_FLAG_PRESENT, 0x11001, SFU_FLAG_PUBLISHER | SFU_FLAG_PRESENT | 0x11000},
  };
  // At mode 512 or 256, flags 0 come out as SFU_FLAG_SUBSCRIBER. At mode 0 a publisher is written
  // as a subscriber: SFU_FLAG_MODE_1000 is dropped and SFU_FLAG_PRESENT kept. At mode 0x11001 a
  // subscriber is written as a publisher, with 0x11000 in the result.
  for (const auto &c : cases) EXPECT_EQ(sfu_written_flags(c.flags, c.mode), c.want) << c.mode;
}

}  // namespace
