// Blocking through the stand-in service: Alice and Bob, with Carol. What a
// blocked peer sends never arrives, not even after unblocking; the peer
// learns it is blocked and its own messages to the blocker stay here; a
// blocked caller does not ring. And the rules on their own: which bits
// govern which record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/blocking.h"
#include "app/syncqueue.h"
#include "support/fake_media.h"
#include "util/time.h"
#include "app_users.h"
#include "flow_listener.h"

namespace {

TEST(BlockRules, WhichBitsGovernARecord) {
  const struct {
    uint16_t channel;
    bool control;
    uint16_t type;
    bool group, receiving;
    uint32_t user_bit, peer_bit;
  } cases[] = {
      {CHANNEL_MESSAGE, false, 0, false, true, BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES},
      {61, false, 0, false, false, BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES},
      {62, false, 0, false, true, 0, 0},
      {CHANNEL_TRANSIENT, false, 0, false, true, BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES},
      {CHANNEL_CALL, false, 0, false, true, BLOCK_CALLS, BLOCKED_BY_PEER_CALLS},
      {CHANNEL_GROUPCALL, false, 0, false, true, 0, 0},
      // Control records: those above 199 as messages (a deletion notice
      // too), the blocking notice and the low types never.
      {CHANNEL_SYSTEM, true, CONTROL_DELETE_NOTICE, false, true, BLOCK_MESSAGES,
       BLOCKED_BY_PEER_MESSAGES},
      {CHANNEL_SYSTEM, true, CONTROL_BLOCK_NOTICE, false, true, 0, 0},
      {CHANNEL_SYSTEM, true, CONTROL_CONTACT_FLAGS, false, true, 0, 0},
      // Groups: the group bit on receipt, nothing on sending.
      {CHANNEL_MESSAGE, false, 0, true, true, BLOCK_GROUP_MESSAGES, 0},
      {CHANNEL_MESSAGE, false, 0, true, false, 0, 0},
  };
  for (const auto &c : cases) {
    BlockKind k = block_kind(c.channel, c.control, c.type, c.group, c.receiving);
    EXPECT_EQ(k.user_bit, c.user_bit) << c.channel << " type " << c.type << " group " << c.group;
    EXPECT_EQ(k.peer_bit, c.peer_bit) << c.channel << " type " << c.type << " group " << c.group;
  }
  BlockKind messages = {BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES};
  EXPECT_EQ(block_verdict(messages, {BLOCK_CALLS, BLOCKED_BY_PEER_CALLS}), BLOCK_PASS);
  EXPECT_EQ(block_verdict(messages, {BLOCK_NOTICE_BITS, 0}), BLOCK_BY_USER);
  EXPECT_EQ(block_verdict(messages, {0, BLOCKED_BY_PEER_MESSAGES}), BLOCK_BY_PEER);
  // The user's own decision comes first.
  EXPECT_EQ(block_verdict(messages, {BLOCK_MESSAGES, BLOCKED_BY_PEER_MESSAGES}), BLOCK_BY_USER);
  EXPECT_EQ(policy_bit(0), 0u);
  EXPECT_EQ(policy_bit(1), 0x400u);
  EXPECT_EQ(policy_bit(2), 0x1u);
  EXPECT_EQ(policy_bit(3), 0x200u);
  EXPECT_EQ(policy_bit(4), 0u);
}

class Listener : public FlowListener {
 public:
  int on_message_status(MessageParams *p, const char *, int) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back({p->id, p->status});
    return 0;
  }
  int on_call(uint32_t, uint32_t, uint32_t status, const char *, uint32_t, uint64_t flags, uint64_t,
              uint64_t, uint32_t) override {
    if (flags & CALL_PROXY_FLAG) return 0;
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(status);
    return 0;
  }
  int on_sync_done(uint64_t session, int count, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    synced.push_back({session, count});
    return 0;
  }
  // The rows the service sent in answer to the session's request, or -1
  // until it answered.
  int sync_count(uint64_t session) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &s : synced)
      if (s.first == session) return s.second;
    return -1;
  }
  bool told(uint64_t id, uint16_t status) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto &s : statuses)
      if (s.first == id && s.second == status) return true;
    return false;
  }
  bool call_seen(uint32_t status) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(calls.begin(), calls.end(), status) != calls.end();
  }
  std::vector<std::pair<uint64_t, uint16_t>> statuses;
  std::vector<uint32_t> calls;
  std::vector<std::pair<uint64_t, int>> synced;
};

const uint32_t kAlice = 7301, kBob = 7302, kCarol = 7303;
const char kAliceAddress[] = "u7301", kBobAddress[] = "u7302";

class BlockFlowTest : public AppUsersTest<Listener> {
 protected:
  void SetUp() override {
    fake_media_clear();
    AppUsersTest<Listener>::SetUp();
    alice = user(0, kAlice, "alice");
    bob = user(1, kBob, "bob");
  }
  void TearDown() override {
    AppUsersTest<Listener>::TearDown();
    fake_media_clear();
  }
  static int64_t rows(DBApp *e, const std::string &where) {
    return e->db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }
  static int64_t status_of(DBApp *e, uint64_t id) {
    return e->db.getInt64Value(
        ("select status from messages where mid=" + std::to_string((int64_t)id)).c_str(), 0, -1);
  }
  static uint32_t contact_flags(DBApp *e, const char *address) {
    return (uint32_t)e->db.getInt64Value(
        ("select ifnull(max(flag),0) from contacts where address='" + std::string(address) + "'")
            .c_str(),
        0, 0);
  }
  // Bob blocks Alice; once Alice learns it from his notice, her engine
  // knows that Bob refuses her messages and calls.
  void bob_blocks_alice() {
    ASSERT_EQ(set_peer_blocked(bob, kAliceAddress, true), 0);
    ASSERT_TRUE(eventually([&] {
      return (contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_BITS) == BLOCKED_BY_PEER_BITS;
    }));
  }
  // Alice sends regardless, as if her engine had not heard of the block:
  // Bob drops the message, and his notice names it, so that her copy falls
  // back to "sent" and she is marked as refused again. True once she is.
  bool refused_by_bob(const std::string &text) {
    alice->contact_peer_flags(kBobAddress, 0, 0);
    alice->db_set_contact_flags(kBobAddress, 0, 0, BLOCKED_BY_PEER_BITS);
    uint64_t id = send(alice, kBobAddress, 0, text);
    return eventually([&] {
      return (contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_MESSAGES) != 0 &&
             status_of(alice, id) == MSG_STATUS_SENT;
    });
  }
  void bob_unblocks_alice() {
    ASSERT_EQ(set_peer_blocked(bob, kAliceAddress, false), 0);
    ASSERT_TRUE(eventually([&] { return (contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_BITS) == 0; }));
  }
  DBApp *alice = nullptr, *bob = nullptr;
};

TEST_F(BlockFlowTest, ABlockedPeersMessageNeverAppearsNotEvenAfterUnblocking) {
  send(alice, kBobAddress, 0, "before");
  ASSERT_TRUE(eventually([&] { return apps[1].got("before"); }));
  bob_blocks_alice();
  std::vector<std::string> listed;
  EXPECT_EQ(blocked_peers(bob, &listed), 1);
  EXPECT_EQ(listed, std::vector<std::string>{kAliceAddress});

  // Alice's engine knows, so her message stays with her and shows as sent.
  uint64_t held = send(alice, kBobAddress, 0, "while blocked");
  EXPECT_EQ(status_of(alice, held), MSG_STATUS_SENT);
  EXPECT_TRUE(apps[0].told(held, MSG_STATUS_SENT));

  // One sent regardless: Bob drops it.
  ASSERT_TRUE(refused_by_bob("sent anyway"));

  bob_unblocks_alice();
  EXPECT_EQ(blocked_peers(bob, &listed), 0);
  send(alice, kBobAddress, 0, "after");
  ASSERT_TRUE(eventually([&] { return apps[1].got("after"); }));
  EXPECT_FALSE(apps[1].got("while blocked"));
  EXPECT_FALSE(apps[1].got("sent anyway"));
  EXPECT_EQ(rows(bob, "cast(message as text)='while blocked' or cast(message as text)='sent anyway'"), 0);
  EXPECT_EQ(rows(bob, "cast(message as text)='before' or cast(message as text)='after'"), 2);
}

// The service keeps what Bob refused while he blocked Alice. After he lets
// her through again, and a restart, he fetches the conversation's history
// from the service: the refused message is in it and stays out of his.
TEST_F(BlockFlowTest, ARefusedMessageStaysOutOfTheHistoryAfterUnblocking) {
  bob_blocks_alice();
  ASSERT_TRUE(refused_by_bob("refused"));

  engines[1].reset();
  bob = user(3, kBob, "bob");
  bob_unblocks_alice();
  send(alice, kBobAddress, 0, "after");
  ASSERT_TRUE(eventually([&] { return apps[3].got("after"); }));
  // Bob's copy of the conversation begins with "after": what came before
  // is asked of the service.
  int session = bob->db_create_read_session(0, 0, 0, kAliceAddress, 0, nullptr, nullptr);
  ASSERT_GT(session, 0);
  ASSERT_EQ(bob->db_sync_from_server((uint32_t)session, 50), 1);
  ASSERT_TRUE(eventually([&] { return apps[3].sync_count((uint64_t)session) >= 0; }));
  EXPECT_GE(apps[3].sync_count((uint64_t)session), 1) << "the service kept it";
  EXPECT_EQ(rows(bob, "cast(message as text)='refused'"), 0);
  EXPECT_EQ(rows(bob, "gid=0 and sender='u7301'"), 1);
  EXPECT_FALSE(apps[3].got("refused"));
}

// The other direction: what Bob writes to Alice while he blocks her is kept
// with him (136) and reported, never sent; after unblocking it still was
// never sent.
TEST_F(BlockFlowTest, WritingToABlockedPeerKeepsTheMessageHere) {
  bob_blocks_alice();
  uint64_t id = send(bob, kAliceAddress, 0, "never sent");
  EXPECT_EQ(status_of(bob, id), MSG_STATUS_BLOCKED);
  EXPECT_TRUE(apps[1].told(id, MSG_STATUS_BLOCKED));
  bob_unblocks_alice();
  send(bob, kAliceAddress, 0, "hello again");
  ASSERT_TRUE(eventually([&] { return apps[0].got("hello again"); }));
  EXPECT_FALSE(apps[0].got("never sent"));
  EXPECT_EQ(status_of(bob, id), MSG_STATUS_BLOCKED);
}

// Bob's desktop follows the block his phone made.
TEST_F(BlockFlowTest, TheUsersOtherDeviceBlocksToo) {
  DBApp *desktop = user(2, kBob, "bob-desktop");
  ASSERT_EQ(set_peer_blocked(bob, kAliceAddress, true), 0);
  ASSERT_TRUE(eventually([&] { return desktop->db.getSyncFlags(kAliceAddress) > 0 &&
                                      (desktop->db.getSyncFlags(kAliceAddress) & BLOCK_MESSAGES); }));
  uint64_t refused = send(alice, kBobAddress, 0, "to both");
  // Each device refused it and said so: Alice's copy falls back to sent.
  ASSERT_TRUE(eventually([&] {
    return (contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_MESSAGES) &&
           status_of(alice, refused) == MSG_STATUS_SENT;
  }));
  EXPECT_FALSE(apps[1].got("to both"));
  EXPECT_FALSE(apps[2].got("to both"));
  EXPECT_EQ(rows(desktop, "cast(message as text)='to both'"), 0);
  // The desktop holds no profile of Alice, only her flags; it lists her
  // as blocked all the same.
  EXPECT_EQ(desktop->db.contactExists(kAliceAddress, 0), 0);
  EXPECT_TRUE(peer_sync_flags(desktop, kAliceAddress) & BLOCK_MESSAGES);
  std::vector<std::string> listed;
  EXPECT_EQ(blocked_peers(desktop, &listed), 1);
  EXPECT_EQ(listed, std::vector<std::string>{kAliceAddress});
}

// A mark learnt from a notice that was followed by a lost unblocking: the
// peer's next message shows it accepts the user again.
TEST_F(BlockFlowTest, AMessageFromAPeerMarkedAsBlockingClearsTheMark) {
  alice->db.addUser(kBob, kBobAddress);
  alice->db_set_contact_flags(kBobAddress, 0, BLOCKED_BY_PEER_MESSAGES, 0);
  alice->contact_peer_flags(kBobAddress, 0, BLOCKED_BY_PEER_MESSAGES);
  uint64_t held = send(alice, kBobAddress, 0, "held");
  EXPECT_EQ(status_of(alice, held), MSG_STATUS_SENT);

  send(bob, kAliceAddress, 0, "from bob");
  ASSERT_TRUE(eventually([&] { return apps[0].got("from bob"); }));
  EXPECT_EQ(contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_MESSAGES, 0u);
  send(alice, kBobAddress, 0, "through");
  ASSERT_TRUE(eventually([&] { return apps[1].got("through"); }));
  EXPECT_FALSE(apps[1].got("held"));
}

// A blocked peer cannot delete, for everyone, what it sent before.
TEST_F(BlockFlowTest, ABlockedPeersDeletionNoticeIsDropped) {
  uint64_t id = send(alice, kBobAddress, 0, "kept");
  ASSERT_TRUE(eventually([&] { return apps[1].got("kept"); }));
  bob_blocks_alice();
  ASSERT_EQ(alice->delete_messages_by_id(&id, 1, 0, 1), 0);
  EXPECT_EQ(rows(alice, "cast(message as text)='kept'"), 0);
  // Bob answered the notice with a blocking notice of his own, so he has
  // seen it by the time Alice's refused message falls back to "sent".
  ASSERT_TRUE(refused_by_bob("probe"));
  EXPECT_EQ(rows(bob, "cast(message as text)='kept'"), 1);
}

TEST_F(BlockFlowTest, ABlockedCallerDoesNotRing) {
  for (DBApp *e : {alice, bob}) {
    e->set_call_factory(0, fake_media_factory);
    e->set_call_factory(1, fake_media_factory);
  }
  ASSERT_EQ(set_peer_blocked(bob, kAliceAddress, true), 0);
  ASSERT_EQ(alice->call_start(kBobAddress, 0), 0);
  // Bob's notice answers the invitation: by then he has dropped it.
  ASSERT_TRUE(eventually([&] { return (contact_flags(alice, kBobAddress) & BLOCKED_BY_PEER_CALLS) != 0; }));
  EXPECT_FALSE(apps[1].call_seen(CALL_INVITE));
  EXPECT_EQ(rows(bob, "channel=128 or status in (21, 22, 23)"), 0);
  alice->call_hangup(0, -1);
  // Alice's next call is refused here: Bob is busy for her.
  ASSERT_TRUE(eventually([&] { return alice->call_get_peer() == nullptr; }));
  ASSERT_EQ(alice->call_start(kBobAddress, 0), 0);
  EXPECT_TRUE(eventually([&] { return apps[0].call_seen(CALL_BUSY); }));
  // And Bob cannot call the peer he blocks.
  ASSERT_EQ(bob->call_start(kAliceAddress, 0), 0);
  EXPECT_TRUE(eventually([&] { return apps[1].call_seen(CALL_BLOCKED); }));
  EXPECT_FALSE(apps[0].call_seen(CALL_INVITE));
}

// With policy 2 only peers whose sync flags hold 0x1 get through.
TEST_F(BlockFlowTest, ThePolicyDropsWhatItDoesNotAllow) {
  ASSERT_EQ(bob->set_contact_policy(2), 0);
  EXPECT_EQ(bob->set_contact_policy(4), -1);
  uint64_t id = send(alice, kBobAddress, 0, "not allowed");
  // Delivered to Bob's engine, which dropped it.
  ASSERT_TRUE(eventually([&] { return apps[0].told(id, MSG_STATUS_DELIVERED); }));
  const char *allowed[] = {kAliceAddress};
  ASSERT_GE(bob->sync_queue_contacts(allowed, 1, true, false, 0, 0, false), 1);
  send(alice, kBobAddress, 0, "allowed");
  ASSERT_TRUE(eventually([&] { return apps[1].got("allowed"); }));
  EXPECT_FALSE(apps[1].got("not allowed"));
  EXPECT_EQ(rows(bob, "cast(message as text)='not allowed'"), 0);
  EXPECT_EQ(bob->sync_state().policy, 2u);
}

// An engine with its store and never a connection.
class BlockStore : public ::testing::Test {
 protected:
  void SetUp() override {
    e.register_listener(0, &listener, 1);
    ASSERT_EQ(e.open_database("messages.db"), 0);
  }
  TempDir dir;
  Listener listener;
  DBApp e{dir.file("store").c_str(), 0};
};

// Offline, a message to a peer that blocks the user is kept as 137 and not
// reported yet.
TEST_F(BlockStore, OfflineAMessageToABlockerWaitsAs137) {
  e.db.addUser(kBob, kBobAddress);
  e.db_set_contact_flags(kBobAddress, 0, BLOCKED_BY_PEER_MESSAGES, 0);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = e.random_id();
  p.expiry = UINT32_MAX;
  const std::string text = "later";
  ASSERT_EQ(e.message(&p, kBobAddress, (const uint8_t *)text.data(), (uint32_t)text.size()), SEND_OK);
  EXPECT_EQ(e.db.getInt64Value(("select status from messages where mid=" + std::to_string(p.id)).c_str(), 0, -1),
            MSG_STATUS_SUPPRESSED);
  EXPECT_TRUE(listener.statuses.empty());
}

// Blocking and unblocking an address known only by its sync flags (no
// profile row) changes the blocking bits and keeps the rest: the policy
// bits and the version the server gave them.
TEST_F(BlockStore, BlockingKeepsTheAddressesOtherSyncFlags) {
  const uint32_t others = 0x1 | 0x200 | 0x400 | 7u << SYNC_VERSION_SHIFT;
  ASSERT_EQ(e.db.queueSynced(kAliceAddress, others, 0xFFFFFFFF), 1);
  ASSERT_EQ(e.db.contactExists(kAliceAddress, 0), 0);
  ASSERT_EQ(set_peer_blocked(&e, kAliceAddress, true), 0);
  EXPECT_EQ(e.db.getSyncFlags(kAliceAddress), (int64_t)(others | BLOCK_NOTICE_BITS));
  EXPECT_EQ(peer_sync_flags(&e, kAliceAddress), (int64_t)(others | BLOCK_NOTICE_BITS));
  ASSERT_EQ(set_peer_blocked(&e, kAliceAddress, false), 0);
  EXPECT_EQ(e.db.getSyncFlags(kAliceAddress), (int64_t)others);
}

// Refused ids are kept up to the newest DB_REFUSED_KEPT, trimmed at start.
TEST_F(BlockStore, TheOldestRefusedIdsGoFirst) {
  ASSERT_GE(e.db.executeSQL(("with recursive n(i) as (select 1 union all select i+1 from n where "
                             "i < " + std::to_string(DB_REFUSED_KEPT + 1) +
                             ") insert into refused select i, i from n")
                                .c_str()),
            0);
  EXPECT_EQ(e.db.trimRefused(), 1);
  EXPECT_FALSE(e.db.wasRefused(1));
  EXPECT_TRUE(e.db.wasRefused(2));
  EXPECT_TRUE(e.db.wasRefused(DB_REFUSED_KEPT + 1));
  EXPECT_EQ(e.db.trimRefused(), 0);
}

// The server's history holds what a blocked peer sent: a synchronisation
// does not store it.
TEST_F(BlockStore, HistoryFromABlockedPeerIsNotStored) {
  ASSERT_EQ(set_peer_blocked(&e, kAliceAddress, true), 0);
  for (uint32_t from : {kAlice, kCarol}) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = (uint64_t)from << 32 | 5;
    p.uid = from;
    p.syncid = 9;
    p.status = MSG_STATUS_UNREAD;
    p.when = wall_ms();
    const std::string text = "from history";
    std::string peer = "u" + std::to_string(from);
    e.on_message(&p, peer.c_str(), (const uint8_t *)text.data(), (uint32_t)text.size());
  }
  EXPECT_EQ(e.db.getInt64Value("select count(*) from messages where sender='u7301'", 0, -1), 0);
  EXPECT_EQ(e.db.getInt64Value("select count(*) from messages where sender='u7303'", 0, -1), 1);
}

}  // namespace
