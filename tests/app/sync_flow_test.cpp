// Incremental synchronisation through the stand-in service: a device asks
// for the profiles of the addresses it queued and moves its cursor on with
// the answer; the cursors survive a restart, so nothing is asked twice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app_users.h"

namespace {

class Listener : public INotify {
 public:
  int on_profile(ContactRecord *c) override {
    std::lock_guard<std::mutex> lock(mu);
    const ProfileBytes &n = c->profile.text8;
    profiles.push_back(std::to_string(c->profile.uid) + " " +
                       std::string((const char *)n.p, n.p ? n.len : 0));
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    online = status == STATUS_ONLINE;
    return 0;
  }
  bool saw_profile(const std::string &record) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string &p : profiles)
      if (p == record) return true;
    return false;
  }
  std::mutex mu;
  bool online = false;
  std::vector<std::string> profiles;
};

using SyncFlowTest = AppUsersTest<Listener>;

static std::string server_name(DBApp *e, const char *address) {
  ContactRecord *c = e->db_get_contact(address, 0, 0, 1);
  if (!c) return "";
  std::string name((const char *)c->profile.text8.p, c->profile.text8.p ? c->profile.text8.len : 0);
  free(c);
  return name;
}

TEST_F(SyncFlowTest, QueuedProfilesArriveAndTheCursorsSurviveARestart) {
  DBApp *alice = user(0, 7301, "alice");
  DBApp *carol = user(1, 7302, "carol");
  // Carol names herself; Alice shares nothing with her, so only asking
  // brings the name.
  ContactRecord me;
  memset(&me, 0, sizeof me);
  me.flags = CONTACT_FLAG_SELF;
  const char name[] = "Carol C.";
  me.profile.text8 = {(const uint8_t *)name, (uint32_t)strlen(name)};
  ASSERT_EQ(carol->db_set_contact(&me), 0);
  Listener *c = &apps[1];
  ASSERT_TRUE(eventually([c] { return c->saw_profile("7302 Carol C."); }));
  EXPECT_EQ(server_name(alice, "u7302"), "");

  const char *who[] = {"u7302"};
  ASSERT_EQ(alice->sync_queue_contacts(who, 1, false, true, 0, 0, true), 1);
  int64_t row = alice->db.getInt64Value("select id from synced where address='u7302'", 0, -1);
  ASSERT_GT(row, 0);
  EXPECT_TRUE(eventually([alice, row] { return alice->sync_state().cursor_b == (uint64_t)row; }));
  EXPECT_EQ(server_name(alice, "u7302"), name);
  SyncState before = alice->sync_state();
  EXPECT_FALSE(before.pending);
  EXPECT_GE(before.last_response_ms, before.last_request_ms);

  engines[0].reset();
  {
    std::lock_guard<std::mutex> lock(apps[0].mu);
    apps[0].online = false;
  }
  alice = user(0, 7301, "alice");
  SyncState after = alice->sync_state();
  EXPECT_EQ(after.cursor_a, before.cursor_a);
  EXPECT_EQ(after.cursor_b, before.cursor_b);
  EXPECT_EQ(after.cursor_c, before.cursor_c);
  EXPECT_EQ(after.highest_sent, before.highest_sent);
  EXPECT_EQ(alice->profile_sync(false, false, 0), 0);  // nothing after cursor B

  // An address the service knows no profile of still moves the cursor on.
  const char *dave[] = {"u7303"};
  ASSERT_EQ(alice->sync_queue_contacts(dave, 1, false, true, 0, 0, true), 1);
  int64_t next = alice->db.getInt64Value("select id from synced where address='u7303'", 0, -1);
  EXPECT_GT(next, row);
  EXPECT_TRUE(eventually([alice, next] { return alice->sync_state().cursor_b == (uint64_t)next; }));
}

}  // namespace
