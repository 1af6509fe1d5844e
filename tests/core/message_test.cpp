// The message paths of the engine without a server: the engine writes to
// one end of a socket pair, the test reads and decodes the frames at the
// other end and feeds received bundles straight into message_decode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/api.h"
#include "support/token_helper.h"
#include "support/capture.h"
#include "support/engine_access.h"
#include "util/time.h"

namespace {

// Remembers messages and status reports as they arrive.
class Inbox : public INotify {
 public:
  // One entry per callback; statuses leave payload empty, messages set last to 0, so a single
  // vector type serves both lists.
  struct Item {
    MessageParams p;
    std::string peer;
    std::string payload;
    int last;
  };
  // *p is copied into the Item, so tests can read the params after the callback returns. A null
  // peer is stored as an empty string, and the payload is taken by length, so embedded zero bytes
  // are kept.
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    messages.push_back({*p, peer ? peer : "", std::string((const char *)payload, len), 0});
    return 0;
  }
  int on_message_status(MessageParams *p, const char *peer, int last) override {
    statuses.push_back({*p, peer ? peer : "", "", last});
    return 0;
  }
  // Only the status code is kept and the three counters are dropped; connection.back() is the
  // latest status.
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    connection.push_back(status);
    return 0;
  }
  std::vector<Item> messages, statuses;
  std::vector<int> connection;
};


// Each test gets an engine that believes it is logged in and writes to pair[0]. The test reads the
// frames from pair[1] and plays the server by calling the ack and login hooks directly.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    engine.register_listener(0, &inbox, 1);
    // Credentials come first, and the nonzero uid check proves the token was taken up before the
    // socket and login state are forced.
    ASSERT_EQ(engine.set_credentials(make_token(TokenSpec()).c_str()), 0);
    ASSERT_NE(engine.get_uid(), 0u);
    EngineTestAccess{engine}.sock().store(pair[0]);
    EngineTestAccess{engine}.logged_in().store(true);
    // With a zero batch delay, send_pending does not wait for a batching interval.
    EngineTestAccess{engine}.batch_delay_us() = 0;
  }
  // The socket is set back to -1 before the descriptors close, so the engine no longer holds a
  // number that close frees for reuse.
  void TearDown() override {
    EngineTestAccess{engine}.sock().store(-1);
    close(pair[0]);
    close(pair[1]);
  }
  // Sends a text message with id `id` to uid 42.
  int send(uint32_t id, const std::string &text, uint32_t to = 42) {
    // memset leaves groupid, flags and address at zero, so uid is the only destination. UINT32_MAX
    // is one of the values AnyNegativeExpiryMeansTheDefault shows being replaced by the default
    // expiry.
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.uid = to;
    p.expiry = UINT32_MAX;
    return engine.message(&p, nullptr, (const uint8_t *)text.data(), (uint32_t)text.size());
  }
  // Reads one frame the engine wrote.
  bool read_frame(FrameHeader *h, std::string *body) {
    uint8_t head[FRAME_HEADER_SIZE];
    // MSG_WAITALL blocks until the whole header arrives; a short read means the engine's end
    // closed or failed.
    if (recv(pair[1], head, sizeof head, MSG_WAITALL) != (ssize_t)sizeof head) return false;
    frame_decode(head, h);
    body->resize(h->length);
    // A zero-length frame skips the second recv, since there is no body byte to address.
    return h->length == 0 || recv(pair[1], &(*body)[0], h->length, MSG_WAITALL) == (ssize_t)h->length;
  }
  static uint16_t sequence_of(const std::string &body) {
    const uint8_t *v;
    // tlv_find returns the value length, or zero or less when REC_BUNDLE_SEQ is absent; in that
    // case 0 stands for "no sequence".
    int n = tlv_find(body.data(), (uint32_t)body.size(), REC_BUNDLE_SEQ, &v);
    return n > 0 ? (uint16_t)tlv_uint(v, (uint32_t)n, 2) : 0;
  }
  void acknowledge() {
    // An all-zero bundle acknowledgement handed straight to handle_ack, as if the server had sent
    // it.
    FrameHeader ack = {FRAME_BUNDLE, 0, 0, 0};
    EngineTestAccess{engine}.handle_ack(ack);
  }

  CAPI engine{"", 0};
  Inbox inbox;
  int pair[2];
};

TEST_F(MessageTest, FortyMessagesLeaveInTwoBundlesWithTheirOwnSequences) {
  // 40 messages against a bundle of at most 32 records: the first frame carries 32 (h.op) and the
  // other 8 wait for the acknowledgement.
  for (uint32_t i = 1; i <= 40; i++) ASSERT_EQ(send(i, "m" + std::to_string(i)), SEND_OK);
  EXPECT_EQ(inbox.messages.size(), 40u);  // local echo

  EngineTestAccess{engine}.send_pending(true);
  FrameHeader h;
  std::string body;
  ASSERT_TRUE(read_frame(&h, &body));
  EXPECT_EQ(h.code, FRAME_BUNDLE);
  EXPECT_EQ(h.op, 32);
  uint16_t first = sequence_of(body);

  EngineTestAccess{engine}.send_pending(true);  // nothing more leaves before the acknowledgement
  // The acknowledgement turns the 32 sent records into 32 SENT reports in send order, ids 1
  // through 32, plus one STATUS_SENT connection event.
  acknowledge();
  ASSERT_EQ(inbox.statuses.size(), 32u);
  for (size_t i = 0; i < 32; i++) {
    EXPECT_EQ(inbox.statuses[i].p.status, MSG_STATUS_SENT);
    EXPECT_EQ(inbox.statuses[i].p.id, i + 1);
  }
  EXPECT_EQ(inbox.connection.back(), STATUS_SENT);

  EngineTestAccess{engine}.send_pending(true);
  ASSERT_TRUE(read_frame(&h, &body));
  EXPECT_EQ(h.op, 8);
  // The second bundle (40 − 32 = 8 records) takes a new sequence, so the server can tell it apart
  // from the first.
  EXPECT_NE(sequence_of(body), first);
}

TEST_F(MessageTest, PendingBundleIsResentUnchangedWithTheAckOwedNow) {
  ASSERT_EQ(send(7, "hello"), SEND_OK);
  // The acknowledgement the engine owes the server rides in the param field of the outgoing frame
  // header.
  EngineTestAccess{engine}.ack_owed() = 11;
  EngineTestAccess{engine}.send_pending(true);
  FrameHeader h1, h2;
  std::string b1, b2;
  ASSERT_TRUE(read_frame(&h1, &b1));
  EXPECT_EQ(h1.param, 11u);

  // The connection broke; after the next login the same bundle goes again.
  EngineTestAccess{engine}.pending_acks() = 0;
  // The resent frame has the same body, so the same sequence, but its param carries whatever
  // acknowledgement is owed at the moment of sending.
  EngineTestAccess{engine}.ack_owed() = 99;
  EngineTestAccess{engine}.send_pending(true);
  ASSERT_TRUE(read_frame(&h2, &b2));
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(h2.op, h1.op);
  EXPECT_EQ(h2.param, 99u);

  // The server reports at login that it has it: acknowledged, not resent.
  EngineTestAccess{engine}.login().has_last_seq = true;
  // A login reporting the pending bundle's own sequence makes bundle_acknowledged complete it as
  // if acknowledged: one report for id 7 and an empty bundle.
  EngineTestAccess{engine}.login().last_seq = sequence_of(b1);
  EngineTestAccess{engine}.bundle_acknowledged();
  ASSERT_EQ(inbox.statuses.size(), 1u);
  EXPECT_EQ(inbox.statuses[0].p.id, 7u);
  EXPECT_EQ(EngineTestAccess{engine}.bundle_len(), 0u);
}

// The acknowledgement taken for a frame that never left is still owed.
TEST_F(MessageTest, OwedAcknowledgementSurvivesAFailedSend) {
  struct Case {
    const char *what;
    std::function<void()> send;
  } cases[] = {
      {"bundle", [&] { ASSERT_EQ(send(7, "hello"), SEND_OK); EngineTestAccess{engine}.send_pending(true); }},
      {"ping", [&] { EngineTestAccess{engine}.ping_step(); }},
  };
  // Each case gets a fresh socket pair whose far end is already closed, so the engine's write
  // fails. Only the case's send step differs.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int broken[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, broken), 0);
    close(broken[1]);  // every write fails
    EngineTestAccess{engine}.sock().store(broken[0]);
    EngineTestAccess{engine}.ack_owed() = 41;
    c.send();
    EXPECT_EQ(EngineTestAccess{engine}.sock().load(), -1);  // the engine closed it
    EXPECT_EQ(EngineTestAccess{engine}.ack_owed(), 41u);
  }
  // The broken socket is gone, so the fixture's end is put back for TearDown.
  EngineTestAccess{engine}.sock().store(pair[0]);
}

TEST_F(MessageTest, AnyNegativeExpiryMeansTheDefault) {
  // All three values have the top bit set, so each counts as a negative expiry. message() writes
  // the chosen default back into the caller's p.expiry.
  for (uint32_t expiry : {0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(expiry);
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 9;
    p.uid = 42;
    p.expiry = expiry;
    ASSERT_EQ(engine.message(&p, nullptr, (const uint8_t *)"x", 1), SEND_OK);
    EXPECT_EQ(p.expiry, EngineTestAccess{engine}.default_expiry_s());
  }
}

TEST_F(MessageTest, GroupEntryIsMadeOnFirstUseAndItsParameterGoesBack) {
  struct GroupWatch : Inbox {
    int on_group_created(GroupEntry *g) override {
      created.push_back(g->gid);
      return 0;
    }
    std::vector<uint32_t> created;
  } watch;
  engine.register_listener(0, &watch, 1);
  // A group message that brings the group's parameter.
  uint8_t buf[512];
  TlvBuffer t;
  // The buffer holds one record; t.pos, the number of bytes written, is the body length handed to
  // message_decode.
  tlv_init(&t, buf, sizeof buf);
  t.put_empty(REC_START);
  t.put_u32(REC_ID, 5);
  t.put_u32(REC_UID, 77);
  t.put_text(REC_ADDRESS, "alice");
  t.put_u32(REC_GROUPID, 500);
  t.put_u16(REC_GROUPPARAM, 0x1234);
  t.put_text(REC_PAYLOAD, "hi");
  ASSERT_EQ(engine.message_decode(OP_DATA, buf, t.pos, false), 0);
  EXPECT_EQ(watch.created, std::vector<uint32_t>{500});

  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 6;
  p.groupid = 500;
  p.expiry = UINT32_MAX;
  // p.uid is zero here, so the group id alone is the destination. The queued record for group 500
  // must carry the parameter learned from the incoming message.
  ASSERT_EQ(engine.message(&p, nullptr, (const uint8_t *)"back", 4), SEND_OK);
  p.id = 7;
  p.groupid = 501;  // a first send makes the entry too
  ASSERT_EQ(engine.message(&p, nullptr, (const uint8_t *)"new", 3), SEND_OK);
  EXPECT_EQ(watch.created, (std::vector<uint32_t>{500, 501}));

  EngineTestAccess{engine}.send_pending(true);
  FrameHeader h;
  std::string body;
  ASSERT_TRUE(read_frame(&h, &body));
  const uint8_t *v;
  // The first REC_GROUPPARAM found in the bundle is read as a 2-byte value and must equal what
  // group 500 brought.
  int n = tlv_find(body.data(), (uint32_t)body.size(), REC_GROUPPARAM, &v);
  ASSERT_GT(n, 0);
  EXPECT_EQ(tlv_uint(v, (uint32_t)n, 2), 0x1234u);
}

TEST_F(MessageTest, SendChecks) {
  // MESSAGE_MAX_PAYLOAD is an inclusive bound: one byte over is refused, exactly the maximum is
  // queued, and an empty payload is refused too.
  std::string max(MESSAGE_MAX_PAYLOAD, 'x');
  EXPECT_EQ(send(1, max + "x"), SEND_BAD_ARGS);
  EXPECT_EQ(send(2, max), SEND_OK);
  EXPECT_EQ(send(3, ""), SEND_BAD_ARGS);

  MessageParams p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(engine.message(&p, nullptr, (const uint8_t *)"x", 1), SEND_BAD_ARGS);  // no destination
  p.uid = 5;
  // With MSG_FLAG_ID32 the id must fit in 32 bits; 1 << 32 is the smallest value that does not.
  p.flags = MSG_FLAG_ID32;
  p.id = 1ull << 32;
  EXPECT_EQ(engine.message(&p, nullptr, (const uint8_t *)"x", 1), SEND_BAD_ARGS);

  // A non-blocking send finds the queue busy.
  pthread_mutex_lock(EngineTestAccess{engine}.queue_lock());
  // This thread holds the queue lock, so a send without MSG_FLAG_NONBLOCKING would have to wait on
  // a lock its own thread holds. The flag turns that wait into SEND_BUSY.
  memset(&p, 0, sizeof p);
  p.uid = 5;
  p.flags = MSG_FLAG_NONBLOCKING;
  EXPECT_EQ(engine.message(&p, nullptr, (const uint8_t *)"x", 1), SEND_BUSY);
  pthread_mutex_unlock(EngineTestAccess{engine}.queue_lock());
}

TEST_F(MessageTest, ExpiryZeroWhileOfflineReportsExpired) {
  EngineTestAccess{engine}.logged_in().store(false);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 9;
  p.uid = 42;
  p.expiry = 0;
  // Offline with expiry 0, the send is still accepted, and the EXPIRED report for id 9 is already
  // there when message() returns.
  EXPECT_EQ(engine.message(&p, nullptr, (const uint8_t *)"x", 1), SEND_OK);
  ASSERT_EQ(inbox.statuses.size(), 1u);
  EXPECT_EQ(inbox.statuses[0].p.status, MSG_STATUS_EXPIRED);
  EXPECT_EQ(inbox.statuses[0].p.id, 9u);
}

TEST_F(MessageTest, FullQueueRefusesWithoutCorruption) {
  // The requested size is rounded up, here 64001 to 64008, a multiple of eight.
  ASSERT_EQ(engine.set_queue_size(64001), 0);
  EXPECT_EQ(EngineTestAccess{engine}.queue().capacity(), 64008u);
  std::string big(10000, 'b');
  // 10000-byte payloads fill the queue until the first refusal ends the loop; the refused message
  // is not counted.
  int queued = 0, r;
  while ((r = send((uint32_t)queued + 1, big)) == SEND_OK) queued++;
  EXPECT_EQ(r, SEND_FULL);
  EXPECT_GT(queued, 0);
  // Everything queued before the refusal still leaves intact.
  int seen = 0;
  // Each round sends one bundle, counts its records from h.op and acknowledges it, which frees
  // room for the next bundle.
  while (seen < queued) {
    EngineTestAccess{engine}.send_pending(true);
    FrameHeader h;
    std::string body;
    ASSERT_TRUE(read_frame(&h, &body));
    seen += h.op;
    acknowledge();
  }
  EXPECT_EQ(seen, queued);
  EXPECT_EQ((int)inbox.statuses.size(), queued);
}

TEST_F(MessageTest, RecordThatNeverFitsIsReportedAndSkipped) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 1;
  // uid is zero and an address is given, so the address is the destination. The longest address
  // together with the largest payload makes a record that the test expects never to fit in a
  // bundle.
  p.expiry = UINT32_MAX;
  std::string address(QUEUE_ADDRESS_MAX, 'a');
  std::string max(MESSAGE_MAX_PAYLOAD, 'x');
  ASSERT_EQ(engine.message(&p, address.c_str(), (const uint8_t *)max.data(), (uint32_t)max.size()),
            SEND_OK);
  ASSERT_EQ(send(2, "after"), SEND_OK);
  // The oversized record is reported with status 158 and dropped at send time, and the message
  // queued behind it leaves in a one-record frame.
  EngineTestAccess{engine}.send_pending(true);
  ASSERT_GE(inbox.statuses.size(), 1u);
  EXPECT_EQ(inbox.statuses[0].p.id, 1u);
  EXPECT_EQ(inbox.statuses[0].p.status, 158);
  FrameHeader h;
  std::string body;
  ASSERT_TRUE(read_frame(&h, &body));
  EXPECT_EQ(h.op, 1);  // the message behind it was not blocked
}

// ---- received bundles ----------------------------------------------------------

// Builds the body of an "A" frame from records.
struct BundleBuilder {
  uint8_t buf[4096];
  TlvBuffer t;
  BundleBuilder() { tlv_init(&t, buf, sizeof buf); }
  // REC_START opens each record. Zero flags, sender or age, a null address or payload, and a
  // negative status are left out, so record(6, 0, nullptr, "two") carries only the id and the
  // payload. A status without a payload makes a status report.
  BundleBuilder &record(uint32_t id, uint32_t from, const char *address, const char *payload,
                        uint64_t flags = 0, int status = -1, uint32_t age = 0) {
    t.put_empty(REC_START);
    t.put_u32(REC_ID, id);
    if (flags) t.put_u64(REC_FLAGS, flags);
    if (from) t.put_u32(REC_UID, from);
    if (address) t.put_text(REC_ADDRESS, address);
    if (status >= 0) t.put_u16_fixed(REC_STATUS, (uint16_t)status);
    if (age) t.put_u32(REC_AGE, age);
    if (payload) t.put_text(REC_PAYLOAD, payload);
    return *this;
  }
};

// Application threads bind and stamp the same peer entries the incoming
// path binds (a send by uid, set_peer_uid, a send by address): the entries
// end with the uid the records gave them, and the ThreadSanitizer run sees
// no unguarded access.
TEST_F(MessageTest, SendersAndTheIncomingPathShareThePeerEntries) {
  // MSG_FLAG_NO_ECHO keeps the sending thread out of the inbox vectors, which only the decoding
  // thread writes and which are unguarded. Send results are ignored because only the peer-entry
  // access matters here.
  auto send_quiet = [&](uint32_t id, const char *to, uint32_t to_uid) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.uid = to_uid;
    p.expiry = UINT32_MAX;
    p.flags = MSG_FLAG_NO_ECHO;  // the inbox is the decoding thread's
    engine.message(&p, to, (const uint8_t *)"x", 1);
  };
  std::atomic<bool> done{false};
  std::atomic<uint32_t> rounds{0};
  // Each round touches the alice and uid 77 entries three ways and sets the group call mark to the
  // low byte of the round number.
  std::thread sender([&] {
    for (uint32_t i = 1; !done.load(); i++) {
      send_quiet(i, "alice", 0);
      send_quiet(i, nullptr, 77);
      engine.set_peer_uid(77, "alice");
      engine.mark_group_call(500, (uint8_t)i);
      rounds++;
    }
  });
  BundleBuilder b;
  b.record(5, 77, "alice", "one").record(6, 0, nullptr, "two");
  // Both sides run many rounds at once, however the machine schedules them.
  uint64_t deadline = clock_now_us() + 60000000;
  size_t decoded = 0;
  while ((decoded < 3000 || rounds.load() < 3000) && clock_now_us() < deadline) {
    ASSERT_EQ(engine.message_decode(OP_DATA, b.buf, b.t.pos, false), 0);
    // The decoding thread also sends by address, so both threads reach the alice entry from the
    // sending side as well.
    send_quiet(1000 + (uint32_t)decoded++, "alice", 0);
  }
  done = true;
  sender.join();
  EXPECT_GE(rounds.load(), 3000u);
  PeerEntry *alice = EngineTestAccess{engine}.get_peer("alice", false);
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(EngineTestAccess{engine}.peer_uid(alice), 77u);
  EXPECT_EQ(EngineTestAccess{engine}.get_peer_by_uid(77), alice);
  // Each decode delivers the bundle's two records, hence 2 × decoded messages.
  EXPECT_EQ(inbox.messages.size(), 2 * decoded);
  // The conference mark reports the one it replaces.
  engine.mark_group_call(500, 4);
  // mark_group_call returns the mark it replaces: 4 after setting 4, then 0 once it is cleared.
  EXPECT_EQ(engine.mark_group_call(500, 0), 4);
  EXPECT_EQ(engine.mark_group_call(500, 0), 0);
}

TEST_F(MessageTest, OnlyTheFirstRecordCarriesTheSender) {
  BundleBuilder b;
  b.record(5, 77, "alice", "one").record(6, 0, nullptr, "two").record(7, 0, nullptr, "three");
  ASSERT_EQ(engine.message_decode(OP_DATA, b.buf, b.t.pos, false), 0);
  ASSERT_EQ(inbox.messages.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(inbox.messages[i].p.uid, 77u);
    // Received ids are (sender uid << 32) | record id; for the second record that is 77 × 2^32 + 6
    // = 330712481798. Records 6 and 7 inherit uid 77 and "alice" from the first record.
    EXPECT_EQ(inbox.messages[i].p.id, (77ull << 32) | (5 + i));
    EXPECT_EQ(inbox.messages[i].peer, "alice");
    EXPECT_EQ(inbox.messages[i].p.status, MSG_STATUS_UNREAD);
    EXPECT_EQ(inbox.messages[i].p.realtime, 1);
  }
  EXPECT_EQ(inbox.messages[2].payload, "three");
}

TEST_F(MessageTest, StatusReportsAndSkippedRecords) {
  BundleBuilder b;
  // Record 5 has a status and no payload, so it becomes one READ report under the plain id 5 and
  // stamps alice's last_read_ms. Record 6 is flagged not delivered and yields no callback. Record
  // 8 has no flags but is expected to arrive stored, after record 7.
  b.record(5, 77, "alice", nullptr, 0, MSG_STATUS_READ)
      .record(6, 0, nullptr, "hidden", MSG_FLAG_NOT_DELIVERED)
      .record(7, 0, nullptr, "stored", MSG_FLAG_STORED)
      .record(8, 0, nullptr, "also stored");
  ASSERT_EQ(engine.message_decode(OP_DATA, b.buf, b.t.pos, false), 0);
  ASSERT_EQ(inbox.statuses.size(), 1u);
  EXPECT_EQ(inbox.statuses[0].p.status, MSG_STATUS_READ);
  EXPECT_EQ(inbox.statuses[0].p.id, 5u);  // our own id, not composed
  PeerEntry *alice = EngineTestAccess{engine}.get_peer("alice", false);
  ASSERT_NE(alice, nullptr);
  EXPECT_GT(alice->last_read_ms, 0u);
  ASSERT_EQ(inbox.messages.size(), 2u);
  for (auto &m : inbox.messages) {
    EXPECT_TRUE(m.p.flags & MSG_FLAG_STORED);
    EXPECT_EQ(m.p.realtime, 0);
  }
}

TEST_F(MessageTest, ReceiveTimes) {
  StdoutCapture out;
  BundleBuilder b;
  uint64_t before = wall_ms();
  // An age of 3600 s puts when 3,600,000 ms before the receive time, within 2000 ms.
  b.record(1, 77, "alice", "now").record(2, 0, nullptr, "an hour ago", 0, -1, 3600);
  // An age of 0xFFFFFFFF s is 4,294,967,295,000 ms back, more than wall_ms() holds. The engine
  // logs it and uses the receive time instead.
  b.record(3, 0, nullptr, "before the epoch", 0, -1, 0xFFFFFFFF);
  ASSERT_EQ(engine.message_decode(OP_DATA, b.buf, b.t.pos, false), 0);
  ASSERT_EQ(inbox.messages.size(), 3u);
  EXPECT_GE(inbox.messages[0].p.when, before);
  EXPECT_NEAR((double)inbox.messages[1].p.when, (double)(before - 3600000), 2000);
  EXPECT_GE(inbox.messages[2].p.when, before);  // replaced by the receive time
  EXPECT_TRUE(out.contains("has bad value in incoming"));
}

TEST_F(MessageTest, RecordWithoutSenderAtConnectionStartFailsTheBundle) {
  StdoutCapture out;
  BundleBuilder b;
  // The first record has neither uid nor address and there is no earlier record to inherit from.
  // The whole decode returns -1, so even the second record, which names its sender, is not
  // delivered.
  b.record(1, 0, nullptr, "who?").record(2, 77, "alice", "dropped with the rest");
  EXPECT_EQ(engine.message_decode(OP_DATA, b.buf, b.t.pos, false), -1);
  EXPECT_TRUE(inbox.messages.empty());
  EXPECT_TRUE(out.contains("*** BUG *** missing address and uid"));
}

}  // namespace
