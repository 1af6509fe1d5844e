// Incremental synchronisation through the stand-in service: a device asks
// for the profiles of the addresses it queued and moves its cursor on with
// the answer; the cursors survive a restart, so nothing is asked twice. The
// user's contact list reaches its other devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/profile.h"
#include "app_users.h"
#include "flow_listener.h"

namespace {

using Listener = FlowListener;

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
  EXPECT_EQ(alice->start_profile_sync(false, false, 0), 0);  // nothing after cursor B

  // An address the service knows no profile of still moves the cursor on.
  const char *dave[] = {"u7303"};
  ASSERT_EQ(alice->sync_queue_contacts(dave, 1, false, true, 0, 0, true), 1);
  int64_t next = alice->db.getInt64Value("select id from synced where address='u7303'", 0, -1);
  EXPECT_GT(next, row);
  EXPECT_TRUE(eventually([alice, next] { return alice->sync_state().cursor_b == (uint64_t)next; }));
}

// The phone sends a contact list too large for one record: the desktop,
// online, merges all of it; a tablet that logs in later gets it when it
// first asks; the phone does not get its own list back; Carol's forged
// list reaches no device.
TEST_F(SyncFlowTest, AContactListReachesTheUsersOtherDevicesWhole) {
  DBApp *phone = user(0, 7301, "phone"), *desktop = user(1, 7301, "desktop");
  DBApp *carol = user(3, 7302, "carol");
  std::vector<std::string> names;
  for (int i = 0; i < 200; i++) names.push_back("u" + std::to_string(8000 + i) + std::string(200, 'x'));
  names.push_back("u7302");
  names.push_back("u7303");
  std::vector<const char *> list;
  std::vector<uint32_t> flags;
  for (const std::string &n : names) {
    list.push_back(n.c_str());
    flags.push_back(0x4000000 | 0x2);
  }
  flags.back() = 0x4000000 | 0x44;  // u7303 blocked
  int records = phone->sync_send_contacts(list.data(), flags.data(), (int)list.size());
  EXPECT_GT(records, 1);  // split, not cut

  auto has_all = [](DBApp *e) {
    return e->db.getInt64Value("select count(*) from synced where address like 'u8%'", 0, -1) == 200 &&
           e->db.getSyncFlags("u7303") == 0x44 && e->db.getSyncFlags("u7302") == 0x2;
  };
  EXPECT_TRUE(eventually([&] { return has_all(desktop); }));
  DBApp *tablet = user(2, 7301, "tablet");
  EXPECT_EQ(tablet->start_profile_sync(true, false, 0), 1);
  EXPECT_TRUE(eventually([&] { return has_all(tablet); }));
  EXPECT_EQ(phone->db.getSyncFlags("u7302"), -1);

  // Carol's list, addressed to Alice, is hers to send only to herself.
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  const char forged[] = "u7399";
  r.address = {(const uint8_t *)forged, (uint32_t)strlen(forged)};
  r.sync_flags = 0x44;
  uint8_t buf[PROFILE_ENCODE_BASE + 64];
  int n = profile_encode(&r, nullptr, 0, false, buf, sizeof buf);
  ASSERT_GT(n, 0);
  ASSERT_EQ(carol->send_control(CONTROL_CONTACT_LIST, 7301, nullptr, 0, buf, (uint32_t)n), SEND_OK);
  send(carol, "u7301", 0, "after the list");
  Listener *d = &apps[1];
  ASSERT_TRUE(eventually([d] { return d->got("after the list"); }));
  EXPECT_EQ(desktop->db.getSyncFlags(forged), -1);
}

}  // namespace
