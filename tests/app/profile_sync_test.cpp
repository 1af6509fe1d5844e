// Incremental profile synchronisation without a server: the stored state,
// the synced queue's order, and what the server's answers do to the
// cursors and to the decision to ask again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/profile.h"
#include "app/syncqueue.h"
#include "app/syncstate.h"
#include "support/tempdir.h"
#include "support/token_helper.h"
#include "util/time.h"

namespace {

TEST(SyncState, StoredFormRoundTripsAndRefusesGarbage) {
  SyncState s;
  memset(&s, 0, sizeof s);
  s.last_request_ms = 1700000000123;
  s.cursor_a = 7;
  s.cursor_b = 0x1234567890;
  s.cursor_c = 1ull << 63;
  s.highest_sent = 99;
  s.request_count = 3;
  s.pending = s.deferred = true;
  uint8_t buf[SYNC_STATE_MAX];
  int n = sync_state_encode(s, buf, sizeof buf);
  ASSERT_GT(n, 0);
  SyncState back;
  ASSERT_TRUE(sync_state_decode(buf, (uint32_t)n, &back));
  EXPECT_EQ(memcmp(&s, &back, sizeof s), 0);

  EXPECT_EQ(sync_state_encode(s, buf, 4), -1);
  // The last item cut short.
  EXPECT_FALSE(sync_state_decode(buf, (uint32_t)n - 1, &back));
  EXPECT_EQ(back.cursor_a, 0u);
}

TEST(SyncState, StartAndRestartRules) {
  const uint64_t online = 1000000;
  struct Case {
    uint64_t request, response, unread, now;
    bool allowed;
  } cases[] = {
      {0, 0, 0, online, true},                         // never asked
      {online + 5, online + 9, 0, online + 10, true},  // answered
      {online + 5, 0, 0, online + 60000, false},       // outstanding on this connection
      {online - 5, 0, 0, online + 1, false},           // left over, no newer message: wait
      {online - 5, 0, 0, online + SYNC_ONLINE_GRACE_MS, true},
      {online - 60000, 0, online - 100, online + 1, true},  // a message came since
  };
  for (const Case &c : cases) {
    SyncState s;
    memset(&s, 0, sizeof s);
    s.last_request_ms = c.request;
    s.last_response_ms = c.response;
    EXPECT_EQ(sync_start_allowed(s, c.now, online, c.unread), c.allowed)
        << c.request << " " << c.response << " " << c.now;
  }
  EXPECT_TRUE(sync_restart_now(true, 5, 5));
  EXPECT_TRUE(sync_restart_now(false, 5, 6));
  EXPECT_FALSE(sync_restart_now(false, 5, 5));
  EXPECT_FALSE(sync_restart_now(false, 5, 4));
}

class ProfileSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenSpec t;
    t.uid = 500;
    ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
    ASSERT_EQ(app.open_database("test.db"), 0);
  }
  int64_t position(const char *address) {
    return app.db.getInt64Value(
        ("select id from synced where address='" + std::string(address) + "'").c_str(), 0, -1);
  }
  // An answer from the server (type 32, from the user's own uid).
  void answer(const std::vector<uint8_t> &body) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.uid = 500;
    p.channel = CHANNEL_SYSTEM;
    p.type = 32;
    p.flags = MSG_FLAG_SYSTEM;
    p.status = MSG_STATUS_UNREAD;
    p.when = wall_ms();
    p.expiry = CONTROL_EXPIRY;
    app.on_message(&p, "u", body.data(), (uint32_t)body.size());
  }
  static std::vector<uint8_t> cursor_record(uint32_t flags, uint64_t b) {
    ProfileRecord r;
    memset(&r, 0, sizeof r);
    r.flags = PROFILE_CURSORS | flags;
    r.sync_id = b;
    std::vector<uint8_t> out(PROFILE_ENCODE_BASE);
    int n = profile_encode(&r, nullptr, 0, false, out.data(), (uint32_t)out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
  }

  TempDir dir;
  DBApp app{dir.path().c_str(), 0};
};

TEST_F(ProfileSyncTest, QueueKeepsPlaceUnlessTheFlagsChange) {
  const char *ab[] = {"alice", "bob"};
  ASSERT_EQ(app.sync_queue_contacts(ab, 2, true, false, 0, 1, false), 2);
  int64_t alice = position("alice"), bob = position("bob");
  ASSERT_LT(alice, bob);
  app.sync_queue_contacts(ab, 1, true, false, 0, 1, false);  // the same again
  EXPECT_EQ(position("alice"), alice);
  app.sync_queue_contacts(ab, 1, true, true, 0, 1, false);   // new flags
  EXPECT_GT(position("alice"), bob);
  EXPECT_EQ(sync_queue(&app.db, {"bob"}, 0x2, 0x2, true, 0), 1);  // moved on request
  EXPECT_GT(position("bob"), position("alice"));
}

// 500 queued addresses and a limit of 100 take five batches; a batch never
// mixes flags.
TEST_F(ProfileSyncTest, BatchesFollowTheQueueAndSplitOnFlags) {
  std::vector<std::string> many;
  for (int i = 0; i < 500; i++) many.push_back("p" + std::to_string(i));
  ASSERT_EQ(sync_queue(&app.db, many, 0x1, 0xFFFF, false, 0), 500);
  ASSERT_EQ(sync_queue(&app.db, {"odd"}, 0x3, 0xFFFF, false, 1), 1);
  uint64_t cursor = 0;
  std::vector<std::string> got;
  uint32_t flags;
  uint64_t last;
  int batches = 0;
  while (sync_next_batch(&app.db, cursor, SYNC_REQUEST_LIMIT, &got, &flags, &last) > 0) {
    batches++;
    if (got[0] == "odd") {
      EXPECT_EQ(flags, 0x3u | SYNC_F_UNSENT);
      EXPECT_EQ(got.size(), 1u);
    } else {
      EXPECT_EQ(flags, 0x1u);
      EXPECT_EQ(got.size(), 100u);
    }
    cursor = last;
  }
  EXPECT_EQ(batches, 6);
}

TEST_F(ProfileSyncTest, ServerFlagsMergeIntoTheQueue) {
  // Not queued, or queued but unsent: the server's value is taken.
  EXPECT_EQ(sync_reset_contact(&app.db, "carol", 0x2, 3, false, 100), 0x2u);
  EXPECT_EQ(app.db.getSyncFlags("carol"), 0x2 | 3 << 16);
  ASSERT_EQ(sync_queue(&app.db, {"dave"}, 0x1, 0xFFFFFFFF, false, 0), 1);
  int64_t dave = position("dave");
  // With resync the row goes to the end keeping its own value.
  EXPECT_EQ(sync_reset_contact(&app.db, "dave", 0x4, 1, true, 100), 0x1u);
  EXPECT_EQ(app.db.getSyncFlags("dave"), 0x1);
  EXPECT_GT(position("dave"), dave);
  // Without, the new value is taken for rows up to the cursor.
  sync_reset_contact(&app.db, "dave", 0x4, 1, false, 0);
  EXPECT_EQ(app.db.getSyncFlags("dave"), 0x1);
  sync_reset_contact(&app.db, "dave", 0x4, 1, false, 1000);
  EXPECT_EQ(app.db.getSyncFlags("dave"), 0x4 | 1 << 16);
}

// The engine is offline here, so every start is deferred; the request
// counter shows whether an answer asked for one. A server that repeats the
// same cursor must not make the client ask again.
TEST_F(ProfileSyncTest, OnlyMoreOrAnAdvancedCursorAsksAgain) {
  struct Step {
    uint32_t flags;
    uint64_t b;
    bool asks;
    uint64_t cursor_b;
  } steps[] = {
      {0, 0, false, 0},
      {0, 5, true, 5},
      {0, 5, false, 5},  // never advances
      {0, 5, false, 5},
      {0, 3, false, 5},  // never goes back
      {PROFILE_MORE, 5, true, 5},
  };
  for (const Step &s : steps) {
    uint64_t before = app.sync_state().request_count;
    answer(cursor_record(s.flags, s.b));
    SyncState now = app.sync_state();
    EXPECT_EQ(now.request_count - before, s.asks ? 1u : 0u) << s.flags << " " << s.b;
    EXPECT_EQ(now.cursor_b, s.cursor_b);
    EXPECT_GE(now.last_response_ms, now.last_request_ms);
  }
  // "Nothing new" clears the request times and asks nothing.
  uint64_t before = app.sync_state().request_count;
  answer({0});
  SyncState now = app.sync_state();
  EXPECT_EQ(now.request_count, before);
  EXPECT_EQ(now.last_request_ms, 0u);
  EXPECT_EQ(now.last_response_ms, 0u);
}

}  // namespace
