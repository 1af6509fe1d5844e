// The conference module over a test host: what it sends is decoded back
// into PDUs, what the SFU would send is written with the same codec, and
// every report to the listener is recorded.
#include "calls/groupcall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace {

const uint32_t kOwn = 1001, kGroup = 77;

// One listener report flattened into four numbers and a text, so reports of any kind can be
// compared field by field; which callback argument lands in a, b, c or d depends on the callback
// that recorded it.
struct Event {
  std::string kind;  // "participant", "conf", "call"
  uint32_t a = 0, b = 0, c = 0, d = 0;
  std::string text;
};

// Each callback appends under the mutex, because PDUs can be fed in on another thread while the
// test thread takes the events.
class Recorder : public INotify {
 public:
  int on_participant(uint32_t uid, uint32_t stream, const char *address, const char *, uint32_t flags,
                     uint32_t media) override {
    // For participants, a is the uid, b the stream, c the flags, d the media bits and text the
    // address the SFU gave.
    add({"participant", uid, stream, flags, media, address});
    return 0;
  }
  int on_conf(uint32_t subject, uint32_t detail, uint16_t event, uint32_t, uint32_t b, uint32_t, uint32_t,
              uint32_t e, const char *text_a, const char *text_b, uint32_t f) override {
    // Uses the first text, else the second, so a report that carries only one of them still has it
    // in text; when both are null the text is empty.
    std::string t = text_a ? text_a : (text_b ? text_b : "");
    // For announcements d holds the last argument, the active value checked in
    // AnnouncementsOutsideAConference; otherwise d takes the fifth argument, or the eighth when
    // the fifth is zero.
    add({"conf", subject, detail, event, event == CONF_EVENT_ANNOUNCE ? f : (b ? b : e), t});
    return 0;
  }
  int on_call(uint32_t uid, uint32_t stream, uint32_t status, const char *, uint32_t, uint64_t, uint64_t, uint64_t,
              uint32_t) override {
    // Only uid, stream and status are kept; c is the status the tests compare.
    add({"call", uid, stream, status, 0, ""});
    return 0;
  }
  // Hands over and clears everything recorded so far, so each check sees only the reports since
  // the previous take.
  std::vector<Event> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<Event> out;
    out.swap(events);
    return out;
  }

 private:
  void add(Event e) {
    std::lock_guard<std::mutex> g(lock);
    events.push_back(e);
  }
  std::mutex lock;
  std::vector<Event> events;
};

// One outgoing message: the envelope copied by value and the payload copied into owned bytes, so
// the test never reads the module's buffer after the send returns.
struct Sent {
  MessageParams p;
  std::vector<uint8_t> body;
};

class Host : public ConfHost {
 public:
  int conf_send_message(MessageParams *p, const uint8_t *payload, uint32_t len) override {
    std::lock_guard<std::mutex> g(lock);
    // Locked because in LeaveWhileMessagesArrive the engine thread can cause sends while the test
    // thread takes them.
    sent.push_back(Sent{*p, std::vector<uint8_t>(payload, payload + len)});
    return 0;
  }
  INotify *conf_listener() override { return &rec; }
  uint32_t conf_own_uid() override { return kOwn; }
  // Returns 1, 2, 3 and so on, so every value drawn is nonzero and distinct; the atomic keeps that
  // true when both threads draw.
  uint32_t conf_random() override { return ++counter; }
  // A fixed clock, so no time passes for the module during a test.
  uint64_t conf_now_us() override { return 100000000; }
  uint32_t conf_platform() override { return 12; }
  bool conf_sfu_mode() override { return false; }
  // Keeps the last address given per uid, letting a test check that the module passed on an
  // address such as "u1003".
  void conf_learn_peer(uint32_t uid, const char *address) override {
    std::lock_guard<std::mutex> g(lock);
    learnt[uid] = address;
  }
  int conf_group_mark(uint32_t gid, uint32_t active) override {
    // Returns the previous mark, which is 0 for a group never marked because operator[] inserts
    // zero, then stores the new one.
    int was = marks[gid];
    marks[gid] = (int)active;
    return was;
  }
  // Decodes and forgets what was sent so far.
  std::vector<std::pair<MessageParams, std::shared_ptr<SfuPdu>>> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::pair<MessageParams, std::shared_ptr<SfuPdu>>> out;
    for (auto &s : sent) {
      auto pdu = std::make_shared<SfuPdu>();
      // Each payload must decode with the same codec that FromSfu encodes with; a failed decode is
      // recorded as a test failure, but the PDU is still returned.
      EXPECT_EQ(sfu_decode(s.body.data(), (uint32_t)s.body.size(), pdu.get()), 0);
      out.push_back({s.p, pdu});
    }
    sent.clear();
    return out;
  }

  Recorder rec;
  std::mutex lock;
  std::vector<Sent> sent;
  std::atomic<uint32_t> counter{0};
  std::map<uint32_t, std::string> learnt;
  std::map<uint32_t, int> marks;
};

// A PDU as the SFU would send it.
struct FromSfu {
  SfuPdu pdu;
  // The participant address views point into these strings, so they are attached only in to(),
  // after all records are added and the vector no longer reallocates.
  std::vector<std::string> texts;  // keeps the texts alive
  FromSfu &type(uint16_t t, uint64_t key = 0) {
    pdu.type = t;
    pdu.key = key;
    return *this;
  }
  FromSfu &publisher(uint32_t uid, uint32_t stream, uint64_t version = 1, uint32_t media = 0x7) {
    // Each call fills the next record and pushes its address text, so records and texts stay
    // index-aligned for to().
    SfuParticipant &r = pdu.participants[pdu.participant_count++];
    r.uid = uid;
    r.stream = stream;
    r.flags = SFU_FLAG_PUBLISHER | SFU_FLAG_PRESENT;
    r.media = media;
    // The version defaults to 1, so a later record with version 2 reads as a newer publication of
    // the same stream (see SubscriptionsEnd).
    r.version = version;
    texts.push_back("u" + std::to_string(uid));
    return *this;
  }
  // Members are only present and have no publisher bit; SubscriptionsEnd sends such records to say
  // a publisher stopped.
  FromSfu &member(uint32_t uid, uint32_t stream, uint64_t flags = SFU_FLAG_PRESENT) {
    SfuParticipant &r = pdu.participants[pdu.participant_count++];
    r.uid = uid;
    r.stream = stream;
    r.flags = flags;
    texts.push_back("u" + std::to_string(uid));
    return *this;
  }
  FromSfu &sdp(uint16_t kind, const char *text) {
    pdu.has_sdp = true;
    pdu.sdp.sdp_type = kind;
    pdu.sdp.sdp.p = text;
    // The length is taken from the text as given, so a trailing LF belongs to the SDP and a
    // missing one is absent.
    pdu.sdp.sdp.len = (uint32_t)strlen(text);
    return *this;
  }
  FromSfu &load(uint32_t l6) {
    pdu.has_load = true;
    pdu.load.l6 = l6;
    return *this;
  }
  // Delivers the PDU encoded, on the group-call channel and unread; the tests pass an entry's key
  // as refid with gid 0, or a group id with refid 0 for joins.
  void to(GroupCall *gc, uint32_t gid, uint64_t refid) {
    for (uint32_t i = 0; i < pdu.participant_count; i++) {
      pdu.participants[i].address.p = texts[i].c_str();
      pdu.participants[i].address.len = (uint32_t)texts[i].size();
    }
    std::vector<uint8_t> body;
    // An ASSERT in a void helper returns only from to(), so a failed encode skips delivery without
    // ending the test.
    ASSERT_EQ(sfu_encode(pdu, &body), 0);
    MessageParams p;
    // Zeroing first leaves every envelope field not set here at zero.
    memset(&p, 0, sizeof p);
    p.channel = CHANNEL_GROUPCALL;
    p.groupid = gid;
    p.refid = refid;
    p.status = MSG_STATUS_UNREAD;
    gc->on_message(&p, "", body.data(), (uint32_t)body.size());
  }
};

class GroupCallTest : public ::testing::Test {
 protected:
  Host host;
  // Declared after host, so the host is constructed first and destroyed last, outliving the module
  // that holds its pointer.
  GroupCall gc{&host};

  // Joins, publishes stream 1 and learns that 1002 publishes stream 5;
  // returns the publication's key.
  uint64_t join_and_publish() {
    EXPECT_EQ(gc.conf_init(kGroup), 0);
    EXPECT_EQ(gc.conf_set_local(1, 0x7), 0);
    EXPECT_EQ(gc.conf_subscribe(0, 1, 0x6, 0, 0), 0);
    auto sent = host.take();
    // The join and the publication; the second envelope's refid is the publication's key.
    EXPECT_EQ(sent.size(), 2u);
    FromSfu().type(SFU_JOIN).publisher(1002, 5).to(&gc, kGroup, 0);
    // Drops the participant report for 1002, so each test starts with nothing recorded.
    host.rec.take();
    // Returns 0 instead of indexing when the count was wrong, so a failed expectation does not
    // also read out of range.
    return sent.size() == 2 ? sent[1].first.refid : 0;
  }
};

TEST_F(GroupCallTest, JoinPublishSubscribeOnTheWire) {
  ASSERT_EQ(gc.conf_init(kGroup), 0);
  auto sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  const MessageParams &env = sent[0].first;
  EXPECT_EQ(env.channel, CHANNEL_GROUPCALL);
  EXPECT_EQ(env.groupid, kGroup);
  EXPECT_EQ(env.type, CONF_ENVELOPE_TYPE);
  EXPECT_EQ(env.expiry, CONF_ENVELOPE_EXPIRY_S);
  EXPECT_EQ(env.flags, CONF_ENVELOPE_FLAGS);
  // The join concerns no entry, so its refid is 0.
  EXPECT_EQ(env.refid, 0u);
  EXPECT_EQ(sent[0].second->type, SFU_JOIN);
  EXPECT_EQ(gc.conf_get_group(), kGroup);

  // Publishing needs our own entry first.
  EXPECT_EQ(gc.conf_subscribe(0, 1, 0x6, 0, 0), -1);
  ASSERT_EQ(gc.conf_set_local(1, 0x7), 0);
  ASSERT_EQ(gc.conf_subscribe(0, 1, 0x6, 0, 0), 0);
  sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  const SfuPdu &pub = *sent[0].second;
  EXPECT_EQ(pub.type, SFU_SUBSCRIBE);
  ASSERT_EQ(pub.participant_count, 1u);
  // uid 0 in conf_subscribe means ourselves: the publication record carries our own uid as both
  // uid and target.
  EXPECT_EQ(pub.participants[0].uid, kOwn);
  EXPECT_EQ(pub.participants[0].target, kOwn);
  EXPECT_EQ(pub.participants[0].flags, (uint64_t)SFU_FLAG_SUBSCRIBER);
  EXPECT_EQ(pub.participants[0].media, 0x7u);
  EXPECT_EQ(pub.load.platform, 12u);
  // The envelope refid of the publication is its key, and groupcall_get_call for uid 0, stream 1
  // returns the same key.
  uint64_t pub_key = sent[0].first.refid;
  EXPECT_NE(pub_key, 0u);
  ConfCallEntry e;
  ASSERT_TRUE(gc.groupcall_get_call(0, 1, &e));
  EXPECT_EQ(e.key, pub_key);

  // The SFU announces two publishers; we subscribe to both.
  FromSfu().type(SFU_JOIN).publisher(1002, 5).publisher(1003, 6).to(&gc, kGroup, 0);
  auto ev = host.rec.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "participant");
  EXPECT_EQ(ev[0].a, 1002u);
  EXPECT_EQ(ev[0].text, "u1002");
  EXPECT_EQ(host.learnt[1003], "u1003");

  // 0x30005 splits into a low half 5 and a high half 3, which appear as load_lo and load_hi; with
  // the last argument 1, l6 carries SFU_LOAD_REQUEST.
  ASSERT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0x30005, 1), 0);
  ASSERT_EQ(gc.conf_subscribe(1003, 6, 0x6, 0x10002, 0), 0);
  sent = host.take();
  ASSERT_EQ(sent.size(), 2u);
  const SfuPdu &s1 = *sent[0].second, &s2 = *sent[1].second;
  EXPECT_EQ(s1.participants[0].target, 1002u);
  EXPECT_EQ(s1.load.load_lo, 5u);
  EXPECT_EQ(s1.load.load_hi, 3u);
  EXPECT_EQ(s1.load.l6, (uint32_t)SFU_LOAD_REQUEST);
  // Each entry counts once: one publication, then one subscription of load 5.
  EXPECT_EQ(s1.load.publication_count, 1u);
  // The counts leave out the entry being sent: s1 sees only our publication, while s2 also sees
  // the first subscription with load 5, not its own load 2.
  EXPECT_EQ(s1.load.subscription_count, 0u);
  EXPECT_EQ(s2.load.publication_count, 1u);
  EXPECT_EQ(s2.load.subscription_count, 1u);
  EXPECT_EQ(s2.load.subscription_load, 5u);
  // Our publication plus the two subscriptions.
  EXPECT_EQ(gc.call_count(), 3u);
}

TEST_F(GroupCallTest, StreamEventsFromTheSfu) {
  uint64_t pub = join_and_publish();
  ASSERT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0, 0), 0);
  uint64_t sub = host.take()[0].first.refid;

  // Publication accepted: the media bits become the SFU's.
  FromSfu().type(SFU_PUBLISHED, pub).load(0x4).to(&gc, 0, pub);
  auto ev = host.rec.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].c, (uint32_t)SFU_PUBLISHED);
  ConfCallEntry e;
  ASSERT_TRUE(gc.groupcall_get_call(0, 1, &e));
  EXPECT_EQ(e.media_on, 0x4u);
  EXPECT_EQ(gc.conf_mute(0, 1, 0, 1, 1), -1);  // video is no longer offered

  // An offer without its final LF arrives with CR LF; one with LF as it is.
  FromSfu().type(SFU_SDP, sub).sdp(1, "v=0 offer").to(&gc, 0, sub);
  FromSfu().type(SFU_SDP, sub).sdp(2, "v=0 answer\n").to(&gc, 0, sub);
  ev = host.rec.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].a, 1002u);
  EXPECT_EQ(ev[0].b, 5u);
  // SDP kinds 1, 2 and 3 come back as conf events 25, 26 and 27, carried in c.
  EXPECT_EQ(ev[0].c, 25u);
  EXPECT_EQ(ev[0].text, "v=0 offer\r\n");
  EXPECT_EQ(ev[1].c, 26u);
  EXPECT_EQ(ev[1].text, "v=0 answer\n");

  // A keep-alive is answered with the entry's key.
  FromSfu().type(SFU_KEEPALIVE, sub).to(&gc, 0, sub);
  auto sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second->type, SFU_KEEPALIVE);
  EXPECT_EQ(sent[0].second->key, sub);

  // The service renames the subscription: later PDUs use the new key.
  FromSfu().type(SFU_SDP, 0xABCDEF).sdp(3, "candidate:1").to(&gc, 0, sub);
  ASSERT_TRUE(gc.groupcall_get_call(1002, 5, &e));
  EXPECT_EQ(e.key, 0xABCDEFu);
  EXPECT_EQ(host.rec.take()[0].c, 27u);

  // An event for no entry of ours.
  StdoutCapture log;
  // Key and refid 999 match no entry, so the module only logs.
  FromSfu().type(SFU_SDP, 999).sdp(1, "v=0").to(&gc, 0, 999);
  EXPECT_TRUE(log.contains("*** BUG *** c null for conf"));
  EXPECT_TRUE(host.rec.take().empty());
}

TEST_F(GroupCallTest, SubscriptionsEnd) {
  join_and_publish();
  ASSERT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0, 0), 0);
  uint64_t sub = host.take()[0].first.refid;

  // A newer publication of the stream ends our subscription to the old one.
  FromSfu().type(SFU_UPDATE, sub).publisher(1002, 5, 2).to(&gc, 0, sub);
  auto ev = host.rec.take();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "call");
  EXPECT_EQ(ev[0].a, 1002u);
  EXPECT_EQ(ev[0].c, 64u);
  EXPECT_FALSE(gc.groupcall_get_call(1002, 5, nullptr));

  // We subscribe again; the publisher stops: the record without the
  // publisher bit ends it and drops the participant.
  ASSERT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0, 0), 0);
  sub = host.take()[0].first.refid;
  // Two identical records for the same uid and stream check that ending happens once.
  FromSfu().type(SFU_END, sub).member(1002, 5).member(1002, 5).to(&gc, 0, sub);
  ev = host.rec.take();
  int ended = 0;
  for (auto &x : ev) ended += x.kind == "call";
  EXPECT_EQ(ended, 1);  // the duplicate record ends nothing twice
  EXPECT_FALSE(gc.groupcall_get_call(1002, 5, nullptr));
  // With 1002 dropped as a participant, subscribing is refused.
  EXPECT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0, 0), -1);  // no longer a participant

  // Our own unsubscribe.
  FromSfu().type(SFU_JOIN).publisher(1003, 6).to(&gc, kGroup, 0);
  ASSERT_EQ(gc.conf_subscribe(1003, 6, 0x6, 0, 0), 0);
  host.take();
  ASSERT_EQ(gc.conf_unsubscribe(1003, 6), 0);
  auto sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second->type, SFU_END);
  // Our END carries the subscription's key both in the PDU and as the envelope refid.
  EXPECT_EQ(sent[0].second->key, sent[0].first.refid);
  EXPECT_FALSE(gc.groupcall_get_call(1003, 6, nullptr));
  EXPECT_EQ(gc.conf_unsubscribe(1003, 6), -1);
}

TEST_F(GroupCallTest, UpdatesSendOnlyWhatChanged) {
  join_and_publish();
  ASSERT_EQ(gc.conf_subscribe(1002, 5, 0x6, 7, 0), 0);
  host.take();

  // 0x20009 gives load halves 9 and 2; repeating the same value sends nothing, so the two calls
  // yield one message.
  EXPECT_EQ(gc.conf_set_load(1002, 5, 0x20009, 0), 0);
  EXPECT_EQ(gc.conf_set_load(1002, 5, 0x20009, 0), 0);
  EXPECT_EQ(host.take().size(), 1u);

  // Muting our own publication returns 1 and sends nothing; for a subscription it returns 0 and
  // sends an update only when the media changes.
  EXPECT_EQ(gc.conf_mute(0, 1, 1, 0, 1), 1);  // our publication: nothing sent
  EXPECT_EQ(gc.conf_mute(1002, 5, 1, 0, 1), 0);
  EXPECT_EQ(gc.conf_mute(1002, 5, 1, 0, 1), 0);  // already muted
  auto sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second->participants[0].media, 0x3u);

  SfuPair pair{5, 6};
  // Kind 99 is refused, and so is 102 without pairs; neither sends anything.
  EXPECT_EQ(gc.conf_send(99, 1, 0, 0, 0, &pair, 1), -1);
  EXPECT_EQ(gc.conf_send(102, 1, 0, 0, 0, nullptr, 0), -1);
  EXPECT_TRUE(host.take().empty());
  // The 64-bit value's high half 0x11111111 appears as r19 and as the first pair's b in place of
  // its 6; r18 stays 0.
  EXPECT_EQ(gc.conf_send(102, 1, 2, 3, 0x1111111122222222ull, &pair, 1), 0);
  sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  const SfuRelay &r = sent[0].second->relay;
  EXPECT_EQ(r.group, kGroup);
  EXPECT_EQ(r.pairs[0].a, 5u);
  EXPECT_EQ(r.pairs[0].b, 0x11111111u);
  EXPECT_EQ(r.r18, 0u);
  EXPECT_EQ(r.r19, 0x11111111u);
}

TEST_F(GroupCallTest, AnnouncementsOutsideAConference) {
  struct Step {
    uint16_t active;
    bool reported;
  } steps[] = {{1, true}, {2, false}, {3, false}, {0, true}, {0, false}};
  for (const auto &s : steps) {
    SCOPED_TRACE(s.active);
    FromSfu f;
    f.type(SFU_JOIN).publisher(1005, 1);
    f.pdu.active = s.active;
    f.to(&gc, 88, 0);
    auto ev = host.rec.take();
    ASSERT_EQ(ev.size(), s.reported ? 1u : 0u);
    if (!s.reported) continue;
    EXPECT_EQ(ev[0].a, 88u);
    EXPECT_EQ(ev[0].c, CONF_EVENT_ANNOUNCE);
    EXPECT_EQ(ev[0].d, s.active);
    // An inactive announcement carries no address text.
    EXPECT_EQ(ev[0].text, s.active ? "u1005" : "");
  }
}

TEST_F(GroupCallTest, HostileParticipantLists) {
  join_and_publish();
  StdoutCapture log;
  FromSfu f;
  f.type(SFU_JOIN);
  for (uint32_t i = 0; i < SFU_PARTICIPANTS_MAX; i++) f.publisher(2000 + i, 1);
  f.to(&gc, kGroup, 0);
  // A PDU filled to SFU_PARTICIPANTS_MAX gives one participant report per record.
  EXPECT_EQ(host.rec.take().size(), (size_t)SFU_PARTICIPANTS_MAX);

  // Addressed to someone else.
  FromSfu g;
  g.type(SFU_JOIN).publisher(1002, 9);
  // Publisher records default to target 0 and are accepted; a target other than our uid makes the
  // record ignored and logged with our uid and that target.
  g.pdu.participants[0].target = 4242;
  g.to(&gc, kGroup, 0);
  EXPECT_TRUE(host.rec.take().empty());

  // More publishers than the table keeps.
  for (uint32_t round = 0; round < 5; round++) {
    FromSfu h;
    h.type(SFU_JOIN);
    for (uint32_t i = 0; i < SFU_PARTICIPANTS_MAX; i++) h.publisher(3000 + round * 100 + i, 1);
    h.to(&gc, kGroup, 0);
  }
  EXPECT_EQ(gc.participant_count(), (size_t)CONF_PARTICIPANTS_MAX);
  std::string text = log.text();
  EXPECT_NE(text.find("*** BUG *** groupcall_add_remote_participant: bad participant 1001 4242"), std::string::npos);
  EXPECT_NE(text.find("participant table full: 64 publishers not kept"), std::string::npos);
}

TEST_F(GroupCallTest, LeaveReleasesTheTables) {
  uint64_t pub = join_and_publish();
  // Leaving sends SFU_LEAVE and clears the group and participants; afterwards every conference
  // call below returns -1.
  ASSERT_EQ(gc.conf_leave(0), 0);
  auto sent = host.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second->type, SFU_LEAVE);
  EXPECT_EQ(gc.conf_get_group(), 0u);
  EXPECT_EQ(gc.participant_count(), 0u);
  EXPECT_EQ(gc.conf_subscribe(1002, 5, 0x6, 0, 0), -1);
  EXPECT_EQ(gc.conf_message(1, 2, "hi"), -1);
  EXPECT_EQ(gc.conf_leave(0), -1);
  // A late PDU about the old publication finds nothing and harms nothing.
  FromSfu().type(SFU_SDP, pub).sdp(2, "v=0").to(&gc, 0, pub);
  EXPECT_TRUE(host.rec.take().empty());
}

// The engine thread reads PDUs while an application thread joins, subscribes
// and leaves: under the sanitizers this shows any table used after release.
TEST_F(GroupCallTest, LeaveWhileMessagesArrive) {
  std::atomic<bool> done{false};
  // Repeatedly delivers a join and an END for key 7, racing the application thread's calls below.
  std::thread engine([&] {
    while (!done) {
      FromSfu().type(SFU_JOIN).publisher(1002, 5).to(&gc, kGroup, 0);
      FromSfu().type(SFU_END, 7).member(1002, 5).to(&gc, 0, 7);
      host.rec.take();
    }
  });
  // Return values are not checked because the interleaving decides them; taking the sent messages
  // each round keeps the host's buffer small.
  for (int i = 0; i < 300; i++) {
    gc.conf_init(kGroup);
    gc.conf_set_local(1, 0x7);
    gc.conf_subscribe(0, 1, 0x6, 0, 0);
    gc.conf_subscribe(1002, 5, 0x6, 0, 0);
    gc.conf_unsubscribe(1002, 5);
    gc.conf_leave(0);
    host.take();
  }
  done = true;
  engine.join();
  // Every round ends with conf_leave, so no group remains however the threads interleaved.
  EXPECT_EQ(gc.conf_get_group(), 0u);
}

}  // namespace
