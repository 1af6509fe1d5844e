// The call module between two test hosts: records travel when the test
// pumps them, the server's statuses come back the same way, and the clocks
// move only when the test moves them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "calls/call.h"
#include "calls/callpdu.h"
#include "support/fake_media.h"

namespace {

struct Reported {
  uint32_t uid, callid, status;
  std::string text;
  uint64_t flags;
};

class Recorder : public INotify {
 public:
  int on_call(uint32_t uid, uint32_t callid, uint32_t status, const char *text, uint32_t, uint64_t flags,
              uint64_t, uint64_t, uint32_t) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(Reported{uid, callid, status, text ? text : "", flags});
    return 0;
  }
  int on_call_server(int kind, const char *url, const char *, const char *) override {
    std::lock_guard<std::mutex> g(lock);
    servers.push_back(std::to_string(kind) + (url ? url : "(end)"));
    return 0;
  }
  std::vector<uint32_t> statuses() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint32_t> out;
    for (auto &r : calls) out.push_back(r.status);
    return out;
  }
  std::mutex lock;
  std::vector<Reported> calls;
  std::vector<std::string> servers;
};

struct Sent {
  MessageParams p;
  std::string to;
  std::vector<uint8_t> body;
  CallPdu pdu() const {
    CallPdu d;
    EXPECT_EQ(0, callpdu_decode(body.data(), (uint32_t)body.size(), &d));
    return d;
  }
};

struct Logged {
  uint64_t id;
  uint16_t status, type;
  uint32_t talk_s;
  std::string peer;
};

class Side : public CallHost {
 public:
  Side(const char *address, uint32_t uid) : address(address), uid(uid), module(this) {}
  int call_send(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    outbox.push_back(Sent{*p, peer, std::vector<uint8_t>(payload, payload + len)});
    all_sent.push_back(outbox.back());
    return send_result;
  }
  void call_store_log(MessageParams *p, const char *peer) override {
    logs.push_back(Logged{p->id, p->status, p->type, p->expiry, peer});
  }
  INotify *call_listener() override { return &app; }
  uint32_t call_own_uid() override { return uid; }
  uint64_t call_now_us() override { return now_us; }
  uint64_t call_wall_ms() override { return wall_ms; }
  uint32_t call_random() override { return ++random; }
  uint32_t call_restrictions() override { return restrictions; }
  uint32_t call_max_duration_s() override { return max_duration_s; }
  uint32_t call_login_flags() override { return 0; }
  uint8_t call_platform() override { return 7; }
  int call_network_type() override { return 0; }
  uint32_t call_peer_build(const char *) override { return 0; }
  void call_check_connection() override {}
  void call_wake() override {}

  void advance_ms(uint64_t ms) {
    now_us += ms * 1000;
    wall_ms += ms;
  }
  std::vector<uint32_t> sent_statuses() const {
    std::vector<uint32_t> out;
    for (auto &s : all_sent) out.push_back(s.pdu().status);
    return out;
  }

  std::string address;
  uint32_t uid;
  uint64_t now_us = 5000000000ull;
  uint64_t wall_ms = 1750000000000ull;
  uint32_t random = uid * 1000;
  uint32_t restrictions = 0, max_duration_s = 0;
  int send_result = 0;
  std::deque<Sent> outbox;    // not yet delivered
  std::vector<Sent> all_sent;
  std::vector<Logged> logs;
  Recorder app;
  CallModule module;
};

// Hands `s` to its recipient as the engine would, and the server's "sent"
// and (when `delivered`) "delivered" statuses back to its sender.
void deliver(Side &from, Side &to, const Sent &s, bool delivered = true) {
  MessageParams st = s.p;
  st.status = MSG_STATUS_SENT;
  from.module.on_message_status(&st, s.to.c_str(), 1);
  MessageParams in;
  memset(&in, 0, sizeof in);
  in.id = s.p.id;
  in.refid = s.p.refid;
  in.uid = from.uid;
  in.channel = CHANNEL_CALL;
  in.when = to.wall_ms;
  to.module.on_message(&in, from.address.c_str(), s.body.data(), (uint32_t)s.body.size());
  if (delivered) {
    st.status = MSG_STATUS_DELIVERED;
    from.module.on_message_status(&st, s.to.c_str(), 1);
  }
}

// Delivers everything both sides sent until nothing is left.
void pump(Side &a, Side &b) {
  while (!a.outbox.empty() || !b.outbox.empty()) {
    Side &from = !a.outbox.empty() ? a : b;
    Side &to = &from == &a ? b : a;
    Sent s = from.outbox.front();
    from.outbox.pop_front();
    deliver(from, to, s);
  }
}

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_media_clear();
    for (Side *s : {&alice, &bob, &carol}) {
      s->module.set_call_factory(0, fake_media_factory);
      s->module.set_call_factory(1, fake_media_factory);
    }
  }
  void TearDown() override { fake_media_clear(); }

  // Alice calls Bob; Bob's phone rings and prepares its media.
  void ring() {
    ASSERT_EQ(0, alice.module.call_start("bob", 0));
    pump(alice, bob);
    ASSERT_EQ(0, bob.module.call_prepare(0));
    pump(alice, bob);
  }
  void connect() {
    ring();
    ASSERT_EQ(0, bob.module.call_answer(0));
    pump(alice, bob);
  }

  Side alice{"alice", 11}, bob{"bob", 22}, carol{"carol", 33};
};

TEST(CallPdu, EncodesItemsInOrderAndBack) {
  const uint8_t sdp[] = {'v', '=', '0'};
  CallPdu p;
  memset(&p, 0, sizeof p);
  p.callid = 0x01020304;
  p.status = CALL_INVITE;
  p.sender_uid = 0x55;
  p.flags = 0x80005;
  p.ack_timeout = 15000;
  p.sdp = sdp;
  p.sdp_len = 3;
  p.platform = 7;
  std::vector<uint8_t> out;
  ASSERT_EQ(0, callpdu_encode(p, &out));
  const std::vector<uint8_t> want = {
      0x81, 0x04, 0x03, 0x02, 0x01,  // 1 callid
      0x22, 0x01,                    // 2 status
      0x37, 0x55,                    // 23 sender uid, right after the status
      0x64, 0x05, 0x00, 0x08,        // 4 flags
      0x47, 0x98, 0x3a,              // 7 ack timeout
      0x65, 'v', '=', '0',           // 5 sdp
      0x33, 0x07,                    // 19 platform
      0x00,                          // end
  };
  EXPECT_EQ(want, out);
  CallPdu q;
  ASSERT_EQ(0, callpdu_decode(out.data(), (uint32_t)out.size(), &q));
  EXPECT_EQ(p.callid, q.callid);
  EXPECT_EQ(p.flags, q.flags);
  EXPECT_EQ(std::string("v=0"), std::string((const char *)q.sdp, q.sdp_len));
  EXPECT_EQ((uint32_t)CALLPDU_RING_DEFAULT_MS, q.ring_timeout);
}

TEST(CallPdu, DecoderRules) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    uint32_t callid, status, ring;
  };
  const Case cases[] = {
      {"unknown item skipped", {0x21, 0x09, 0x2f, 0x01, 0x22, 0x03, 0x00}, 0, 9, 3, 60000},
      {"over-wide integer ignored", {0xA1, 0x05, 1, 2, 3, 4, 5, 0x22, 0x03}, 0, 0, 3, 60000},
      {"stops at the end item", {0x21, 0x09, 0x00, 0x22, 0x03}, 0, 9, 0, 60000},
      {"ring timeout taken", {0x29, 0x10, 0x00}, 0, 0, 0, 0x10},
      {"truncated item", {0x21, 0x09, 0x64, 0x01}, -1, 0, 0, 0},
      {"empty input", {}, 0, 0, 0, 60000},
  };
  for (const Case &c : cases) {
    CallPdu p;
    EXPECT_EQ(c.result, callpdu_decode(c.bytes.data(), (uint32_t)c.bytes.size(), &p)) << c.name;
    EXPECT_EQ(c.callid, p.callid) << c.name;
    EXPECT_EQ(c.status, p.status) << c.name;
    EXPECT_EQ(c.ring, p.ring_timeout) << c.name;
  }
  // A description above any message's payload is refused, not handed on.
  std::vector<uint8_t> huge = {0xE5, 0x40, 0x00, 0x80};  // item 5, 32768 bytes
  huge.resize(4 + 32768, 'x');
  CallPdu p;
  EXPECT_EQ(-1, callpdu_decode(huge.data(), (uint32_t)huge.size(), &p));
}

TEST_F(CallTest, PlaceAnswerHangUp) {
  connect();
  EXPECT_EQ(alice.module.call_get_type(0), 2);
  ASSERT_EQ(0, alice.module.call_hangup(0, -1));
  pump(alice, bob);
  EXPECT_EQ((std::vector<uint32_t>{CALL_SERVER_ACK, CALL_RINGING, CALL_ANSWERED, CALL_MEDIA_CONNECTED, CALL_HUNGUP}),
            alice.app.statuses());
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_MEDIA_CONNECTED, CALL_HUNGUP}), bob.app.statuses());
  EXPECT_EQ("alice", bob.app.calls[0].text);  // the invitation names the caller
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_SDP, CALL_HUNGUP}), alice.sent_statuses());
  // The invitation asks for no pre-connect: the callee's offer rides on its
  // answer, and the caller's description comes back as 8.
  EXPECT_EQ((std::vector<uint32_t>{CALL_RINGING, CALL_ANSWERED}), bob.sent_statuses());
  EXPECT_EQ("v=0 fake-offer", std::string((const char *)bob.all_sent[1].pdu().sdp, bob.all_sent[1].pdu().sdp_len));
  ASSERT_EQ(1u, alice.logs.size());
  ASSERT_EQ(1u, bob.logs.size());
  EXPECT_EQ(CALL_LOG_OUTGOING, alice.logs[0].status);
  EXPECT_EQ(CALL_LOG_INCOMING, bob.logs[0].status);
  EXPECT_EQ(alice.logs[0].id, bob.logs[0].id);  // both name the call
  EXPECT_FALSE(alice.module.active());
  EXPECT_FALSE(bob.module.active());
  EXPECT_EQ(-1, alice.module.call_hangup(0, -1));  // no call any more
  // Both engines were told to hang up and are deleted by the next timer pass.
  alice.module.timer();
  bob.module.timer();
  auto engines = fake_media_logs();
  ASSERT_EQ(2u, engines.size());
  for (auto &e : engines) {
    EXPECT_EQ("hangup", e->snapshot().back());
    EXPECT_TRUE(e->deleted);
  }
  // The caller's engine started muted (pre-connect) and was unmuted on the answer.
  auto ops = engines[0]->snapshot();
  EXPECT_EQ("start 0x11", ops[1]);
  EXPECT_NE(ops.end(), std::find(ops.begin(), ops.end(), "mute 0x20"));
}

TEST_F(CallTest, CalleeDeclines) {
  ring();
  ASSERT_EQ(0, bob.module.call_hangup(0, -1));
  pump(alice, bob);
  EXPECT_EQ((std::vector<uint32_t>{CALL_SERVER_ACK, CALL_RINGING, CALL_BUSY}), alice.app.statuses());
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_HUNGUP}), bob.app.statuses());
  EXPECT_EQ(CALL_BUSY, bob.sent_statuses().back());
  EXPECT_EQ(CALL_LOG_INCOMING, bob.logs.at(0).status);  // declined, not missed
  EXPECT_EQ(0x2, alice.logs.at(0).type);                 // ended as busy
}

TEST_F(CallTest, CallerCancelsBeforeAnswer) {
  ring();
  ASSERT_EQ(0, alice.module.call_hangup(0, -1));
  pump(alice, bob);
  EXPECT_EQ(CALL_CANCELLED, alice.sent_statuses().back());
  EXPECT_EQ(CALL_HUNGUP, alice.app.statuses().back());
  EXPECT_EQ(CALL_CANCELLED, bob.app.statuses().back());
  EXPECT_EQ(CALL_LOG_MISSED, bob.logs.at(0).status);
}

TEST_F(CallTest, SecondCallerGetsBusyAndTheCallGoesOn) {
  connect();
  ASSERT_EQ(0, carol.module.call_start("bob", 0));
  pump(carol, bob);
  EXPECT_EQ(CALL_BUSY, carol.app.statuses().back());
  EXPECT_FALSE(carol.module.active());
  EXPECT_TRUE(bob.module.active());
  ASSERT_EQ(1u, bob.logs.size());
  EXPECT_EQ(CALL_LOG_MISSED, bob.logs[0].status);
  EXPECT_EQ(CALL_MEDIA_CONNECTED, bob.app.statuses().back());
}

TEST_F(CallTest, RedeliveredInvitationIsIgnored) {
  ASSERT_EQ(0, alice.module.call_start("bob", 0));
  Sent invite = alice.outbox.front();
  pump(alice, bob);
  size_t bob_sent = bob.all_sent.size();
  deliver(alice, bob, invite);
  EXPECT_TRUE(bob.module.active());
  EXPECT_EQ(bob_sent, bob.all_sent.size());  // no busy reply
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE}), bob.app.statuses());
  EXPECT_TRUE(bob.logs.empty());
}

TEST_F(CallTest, NoAnswerEndsBothSides) {
  ring();
  // The caller pings every acknowledgement timeout while the callee rings.
  for (int i = 0; i < 3; i++) {
    alice.advance_ms(CALL_ACK_TIMEOUT_MS);
    bob.advance_ms(CALL_ACK_TIMEOUT_MS);
    alice.module.timer();
    pump(alice, bob);
    bob.module.timer();
  }
  auto sent = alice.sent_statuses();
  EXPECT_EQ(3, std::count(sent.begin(), sent.end(), (uint32_t)CALL_KEEPALIVE));
  EXPECT_TRUE(bob.module.active());  // pings keep the callee ringing
  alice.advance_ms(CALL_ACK_TIMEOUT_MS);
  bob.advance_ms(CALL_ACK_TIMEOUT_MS);
  EXPECT_EQ(0u, alice.module.timer());
  EXPECT_EQ(0u, bob.module.timer());
  EXPECT_EQ(CALL_NO_ANSWER, alice.app.statuses().back());
  EXPECT_EQ(CALL_CANCELLED, bob.app.statuses().back());
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_CANCELLED}), bob.app.statuses());  // 6 is never shown
}

TEST_F(CallTest, TimersEndCallsThatLostThePeer) {
  // The invitation never reaches the server's "delivered": unreachable.
  ASSERT_EQ(0, carol.module.call_start("bob", 0));
  EXPECT_EQ(CALL_RING_TIMEOUT_MS, carol.module.timer());
  carol.advance_ms(CALL_RING_TIMEOUT_MS);
  EXPECT_EQ(0u, carol.module.timer());
  EXPECT_EQ(CALL_UNREACHABLE, carol.app.statuses().back());
  EXPECT_FALSE(carol.module.active());
  // The callee allows twice the acknowledgement timeout between the
  // caller's records before it gives up with a failure.
  ring();
  bob.advance_ms(2 * CALL_ACK_TIMEOUT_MS);
  bob.module.timer();
  EXPECT_EQ(CALL_FAILED, bob.app.statuses().back());
}

TEST_F(CallTest, LinkedDeviceAnswerStopsRingingHere) {
  ring();
  CallPdu answer;
  memset(&answer, 0, sizeof answer);
  answer.status = CALL_ANSWERED;
  answer.sender_uid = 22;
  std::vector<uint8_t> body;
  MessageParams p;
  memset(&p, 0, sizeof p);
  answer.callid = 999;  // another call: nothing happens
  ASSERT_EQ(0, callpdu_encode(answer, &body));
  bob.module.on_linked_record(&p, "alice", body.data(), (uint32_t)body.size());
  EXPECT_TRUE(bob.module.active());
  answer.callid = alice.all_sent[0].pdu().callid;
  body.clear();
  ASSERT_EQ(0, callpdu_encode(answer, &body));
  bob.module.on_linked_record(&p, "alice", body.data(), (uint32_t)body.size());
  EXPECT_FALSE(bob.module.active());
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_CANCELLED}), bob.app.statuses());
  EXPECT_EQ(CALL_LOG_INCOMING, bob.logs.at(0).status);  // answered elsewhere, not missed
  EXPECT_EQ((std::vector<uint32_t>{CALL_RINGING}), bob.sent_statuses());  // nothing to the caller
}

TEST_F(CallTest, HostileRecordsNeverEndTheWrongCall) {
  connect();
  uint32_t callid = alice.all_sent[0].pdu().callid;
  auto send_to_bob = [&](const char *from, uint32_t id, uint32_t status, std::vector<uint8_t> body = {}) {
    CallPdu p;
    memset(&p, 0, sizeof p);
    p.callid = id;
    p.status = status;
    if (body.empty()) callpdu_encode(p, &body);
    MessageParams m;
    memset(&m, 0, sizeof m);
    m.channel = CHANNEL_CALL;
    m.uid = 99;
    return bob.module.on_message(&m, from, body.data(), (uint32_t)body.size());
  };
  EXPECT_EQ(-1, send_to_bob("alice", callid + 1, CALL_HUNGUP));          // unknown call id
  EXPECT_EQ(-1, send_to_bob("mallory", callid, CALL_HUNGUP));            // wrong peer
  EXPECT_EQ(-1, send_to_bob("alice", callid, CALL_MEDIA_CONNECTED));     // not a peer's status
  EXPECT_EQ(-1, send_to_bob("alice", callid, CALL_ALREADY_IN_CALL));
  EXPECT_EQ(-1, send_to_bob("alice", callid, 0, {0x21, 0x01, 0x65, 0x10}));  // malformed
  EXPECT_TRUE(bob.module.active());
  EXPECT_EQ(CALL_MEDIA_CONNECTED, bob.app.statuses().back());
  // A record for no call is answered "no such call", an end is not.
  Side dave("dave", 44);
  CallPdu p;
  memset(&p, 0, sizeof p);
  p.callid = 5;
  p.status = CALL_RINGING;
  std::vector<uint8_t> b;
  callpdu_encode(p, &b);
  MessageParams m;
  memset(&m, 0, sizeof m);
  EXPECT_EQ(-1, dave.module.on_message(&m, "eve", b.data(), (uint32_t)b.size()));
  ASSERT_EQ(1u, dave.all_sent.size());
  EXPECT_EQ(CALL_CANCELLED, dave.all_sent[0].pdu().status);
  p.status = CALL_HUNGUP;
  b.clear();
  callpdu_encode(p, &b);
  dave.module.on_message(&m, "eve", b.data(), (uint32_t)b.size());
  EXPECT_EQ(1u, dave.all_sent.size());
}

TEST_F(CallTest, RefusalsReturnMinusOne) {
  bob.restrictions = CALL_REFUSE_OUT;
  EXPECT_EQ(-1, bob.module.call_start("alice", 0));
  EXPECT_EQ(CALL_NOT_ALLOWED, bob.app.statuses().back());
  connect();
  EXPECT_EQ(-1, alice.module.call_start("carol", 0));
  EXPECT_EQ(CALL_ALREADY_IN_CALL, alice.app.calls.back().status);
  EXPECT_EQ("carol", alice.app.calls.back().text);
  EXPECT_TRUE(alice.module.active());
  EXPECT_EQ(-1, alice.module.call_answer(0));  // answering one's own call hangs it up
  EXPECT_FALSE(alice.module.active());
  EXPECT_EQ(-1, carol.module.call_answer(0));
  EXPECT_EQ(-1, carol.module.call_mute(1, 0, 1));
  EXPECT_EQ(-1, carol.module.call_prepare(0));
  // A failed send of the invitation ends the call at once.
  carol.send_result = 158;
  EXPECT_EQ(-1, carol.module.call_start("bob", 0));
  EXPECT_EQ(CALL_FAILED, carol.app.statuses().back());
  EXPECT_FALSE(carol.module.active());
}

TEST_F(CallTest, BusyWindowAndMissingFactory) {
  EXPECT_EQ(0, bob.module.call_start(nullptr, 0));  // busy for the next 2 s
  ASSERT_EQ(0, alice.module.call_start("bob", 0));
  pump(alice, bob);
  EXPECT_EQ(CALL_BUSY, alice.app.statuses().back());
  EXPECT_EQ(CALL_LOG_MISSED, bob.logs.at(0).status);
  // Without a factory for video, a video invitation is not allowed.
  Side dave("dave", 44);
  dave.module.set_call_factory(0, fake_media_factory);
  ASSERT_EQ(0, carol.module.call_start("dave", 1));
  pump(carol, dave);
  EXPECT_EQ(CALL_NOT_ALLOWED, carol.app.statuses().back());
}

TEST_F(CallTest, EngineLifetime) {
  // A factory that fails: the callee cannot prepare, the call ends with 72.
  ASSERT_EQ(0, alice.module.call_start("bob", 0));
  pump(alice, bob);
  fake_media_fail(true);
  EXPECT_EQ(-1, bob.module.call_answer(0));
  EXPECT_EQ(CALL_ENGINE_FAILED, bob.app.statuses().back());
  EXPECT_FALSE(bob.module.active());
  fake_media_fail(false);
  pump(alice, bob);
  EXPECT_EQ(CALL_FAILED, alice.app.statuses().back());  // told, not left ringing
  EXPECT_FALSE(alice.module.active());
  // The proxy of set_call_factory(0, null) serves call after call and is
  // never deleted; its operations reach the application flagged.
  alice.module.set_call_factory(0, nullptr);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(0, alice.module.call_start("carol", 0));
    EXPECT_EQ(0, alice.module.call_hangup(0, -1));
    alice.module.timer();
  }
  int proxy_starts = 0;
  for (auto &r : alice.app.calls)
    if ((r.flags & CALL_PROXY_FLAG) && r.status == PROXY_OP_START) proxy_starts++;
  EXPECT_EQ(2, proxy_starts);
  // The media engine failing ends the call with 98, sent and reported.
  connect();
  EXPECT_EQ(0, alice.module.on_call_state(ZALVIO_MEDIA_FAILED));
  EXPECT_EQ(CALL_FAILED, alice.sent_statuses().back());
  EXPECT_EQ(CALL_FAILED, alice.app.statuses().back());
}

TEST_F(CallTest, HoldAndMute) {
  connect();
  EXPECT_EQ(0, alice.module.call_hold(1));
  EXPECT_EQ(0, alice.module.call_set_phone_state(0, CALL_HOLD));
  EXPECT_EQ(0, alice.module.call_hold(0));  // still held for the phone: no resume
  EXPECT_EQ(0, alice.module.call_set_phone_state(0, CALL_RESUME));
  auto sent = alice.sent_statuses();
  EXPECT_EQ(1, std::count(sent.begin(), sent.end(), (uint32_t)CALL_HOLD));
  EXPECT_EQ(1, std::count(sent.begin(), sent.end(), (uint32_t)CALL_RESUME));
  EXPECT_EQ(CALL_RESUME, sent.back());
  pump(alice, bob);
  // Bob: held by the peer, then audio muted locally: state 0x5 while held.
  EXPECT_EQ(0, bob.module.call_mute(1, 0, 1));
  EXPECT_EQ(CALL_MUTED, bob.sent_statuses().back());
  EXPECT_EQ(CALL_FLAG_AUDIO, bob.all_sent.back().pdu().flags & 0x3);
  EXPECT_EQ(0x1, bob.module.call_get_state());
  CallPdu hold;
  memset(&hold, 0, sizeof hold);
  hold.callid = alice.all_sent[0].pdu().callid;
  hold.status = CALL_HOLD;
  std::vector<uint8_t> b;
  callpdu_encode(hold, &b);
  MessageParams m;
  memset(&m, 0, sizeof m);
  m.uid = 11;
  bob.module.on_message(&m, "alice", b.data(), (uint32_t)b.size());
  EXPECT_EQ(0x5, bob.module.call_get_state());
}

TEST(CallConfig, Thresholds) {
  struct Case {
    uint32_t value, ring_ms, expiry_s;  // the invitation carries the ring timeout
  };
  const Case cases[] = {{10000, 60000, 60}, {10001, 10001, 10}, {120000, 120000, 120}};
  for (const Case &c : cases) {
    Side s("alice", 11);
    EXPECT_EQ(0, s.module.set_config(CALL_CONFIG_RING, c.value));
    ASSERT_EQ(0, s.module.call_start("bob", 0));
    EXPECT_EQ(c.expiry_s, s.all_sent[0].p.expiry) << c.value;
    EXPECT_EQ(c.ring_ms, s.all_sent[0].pdu().ring_timeout) << c.value;
  }
  Side s("alice", 11);
  s.module.set_config(CALL_CONFIG_ACK, 7500);
  s.module.set_config(CALL_CONFIG_ANSWER, 9000);
  ASSERT_EQ(0, s.module.call_start("bob", 0));
  EXPECT_EQ(15000u, s.all_sent[0].pdu().ack_timeout);
  EXPECT_EQ(60000u, s.all_sent[0].pdu().answer_timeout);
  Side t("alice", 11);
  t.module.set_config(CALL_CONFIG_ACK, 7501);
  ASSERT_EQ(0, t.module.call_start("bob", 0));
  EXPECT_EQ(7501u, t.all_sent[0].pdu().ack_timeout);
}

}  // namespace
