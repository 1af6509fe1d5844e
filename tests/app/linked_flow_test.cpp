// Two devices of one user (a phone and a desktop) and two other users
// through the stand-in service: what the phone sends shows on the desktop
// as sent, to one user and to a group; a stranger's forged copy plants
// nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/contactsdb.h"
#include "codec/tlv.h"
#include "app_users.h"
#include "flow_listener.h"

namespace {

using std::chrono::milliseconds;

struct Seen {
  uint64_t id;
  int status;
  uint32_t gid;
  std::string peer;
  std::string text;
};

class Listener : public FlowListener {
 public:
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back({p->id, p->status, p->groupid, peer ? peer : "",
                    std::string((const char *)payload, len)});
    return 0;
  }
  int on_group_record(ContactRecord *c) override {
    std::lock_guard<std::mutex> lock(mu);
    groups.push_back(std::to_string(c->profile.gid) + " " + name_of(c));
    return 0;
  }
  // The message with this text, or one with id 0.
  Seen find(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const Seen &s : seen)
      if (s.text == text) return s;
    return Seen{0, 0, 0, "", ""};
  }
  int count(const std::string &text) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Seen &s : seen) n += s.text == text;
    return n;
  }
  bool saw_group(const std::string &record) { return has(groups, record); }
  std::vector<Seen> seen;           // mu
  std::vector<std::string> groups;  // mu
};

class LinkedFlowTest : public AppUsersTest<Listener> {
 protected:
  static int64_t sql(DBApp *e, const std::string &query) {
    return e->db.getInt64Value(query.c_str(), 0, -1);
  }
  // A group operation from `e`: a record of `type` about `gid`.
  static int group_op(DBApp *e, int type, uint32_t gid, const std::string &name,
                      std::vector<const char *> members, uint32_t flags = 0,
                      uint64_t cursor_c = 0) {
    ContactRecord c;
    memset(&c, 0, sizeof c);
    c.profile.gid = gid;
    c.profile.flags = flags;
    c.profile.cursor_c = cursor_c;
    c.profile.text8 = {(const uint8_t *)name.data(), (uint32_t)name.size()};
    return e->profile_send(type, &c, members.data(), (int)members.size());
  }
  // The group's member addresses as `e` stores them, sorted and joined.
  static std::string members(DBApp *e, uint32_t gid) {
    std::string sql_text = "select group_concat(address, ',') from (select address from members "
                           "where gid=" + std::to_string(gid) + " and type < 11 order by address)";
    char text[256] = {};
    e->db.queryText(sql_text.c_str(), {}, 0, text, sizeof text);
    return text;
  }
  bool arrived(int slot, const std::string &text) {
    Listener *l = &apps[slot];
    return eventually([l, text] { return l->count(text) > 0; });
  }

};

TEST_F(LinkedFlowTest, WhatThePhoneSentShowsOnTheDesktop) {
  ASSERT_TRUE(svc.create_group(9100, {7101, 7102, 7103}));
  DBApp *phone = user(0, 7101, "alice-phone"), *desktop = user(1, 7101, "alice-desktop");
  user(2, 7102, "bob");
  user(3, 7103, "carol");

  uint64_t to_bob = send(phone, "u7102", 0, "hello bob");
  uint64_t to_group = send(phone, nullptr, 9100, "hello all");
  ASSERT_TRUE(arrived(1, "hello bob"));
  ASSERT_TRUE(arrived(1, "hello all"));
  Seen one = apps[1].find("hello bob");
  EXPECT_EQ(one.id, to_bob);
  EXPECT_EQ(one.status, MSG_STATUS_SENT);
  EXPECT_EQ(one.peer, "u7102");
  Seen all = apps[1].find("hello all");
  EXPECT_EQ(all.id, to_group);
  EXPECT_EQ(all.gid, 9100u);
  EXPECT_EQ(all.status, MSG_STATUS_SENT);

  // Stored as the phone stores them: its own ids, sent (or delivered: the
  // reports reach every device of the sender), the recipient as peer.
  EXPECT_EQ(sql(desktop, "select count(*) from messages where mid=" + std::to_string(to_bob) +
                             " and status in (1, 2)"), 1);
  EXPECT_EQ(sql(desktop, "select count(*) from messages where mid=" + std::to_string(to_bob) +
                             " and sender='u7102' and gid=0"), 1);
  EXPECT_EQ(sql(desktop, "select count(*) from messages where mid=" + std::to_string(to_group) +
                             " and gid=9100 and status in (1, 2)"), 1);

  // Everyone else got each message once, as received.
  ASSERT_TRUE(arrived(2, "hello bob"));
  ASSERT_TRUE(arrived(2, "hello all"));
  ASSERT_TRUE(arrived(3, "hello all"));
  EXPECT_EQ(apps[2].find("hello bob").status, MSG_STATUS_UNREAD);
  EXPECT_EQ(apps[2].count("hello all"), 1);
  EXPECT_EQ(apps[3].count("hello bob"), 0);
  // The phone shows nothing of its own sends back.
  EXPECT_EQ(apps[0].count("hello bob"), 0);
}

// The phone creates a group of three and names it, removes Carol, then Bob
// leaves: the desktop, Bob and Carol each follow every step.
TEST_F(LinkedFlowTest, GroupOperationsReachEveryMemberAndDevice) {
  DBApp *phone = user(0, 7101, "alice-phone"), *desktop = user(1, 7101, "alice-desktop");
  DBApp *bob = user(2, 7102, "bob"), *carol = user(3, 7103, "carol");
  const uint32_t gid = 91001;

  ASSERT_EQ(group_op(phone, 40, gid, "trip", {}), 0);
  ASSERT_EQ(group_op(phone, 41, gid, "", {"u7102", "u7103"}), 0);
  for (int slot : {1, 2, 3}) {
    Listener *l = &apps[slot];
    EXPECT_TRUE(eventually([l] { return l->saw_group("91001 trip"); })) << slot;
  }
  EXPECT_TRUE(eventually([&] { return members(bob, gid) == "u7101,u7102,u7103"; })) << members(bob, gid);
  EXPECT_TRUE(eventually([&] { return members(carol, gid) == "u7101,u7102,u7103"; }));
  EXPECT_TRUE(eventually([&] { return members(desktop, gid) == "u7102,u7103"; })) << members(desktop, gid);
  EXPECT_TRUE(eventually([&] { return members(phone, gid) == "u7102,u7103"; }));

  ASSERT_EQ(group_op(phone, 41, gid, "", {"u7103"}, PROFILE_REMOVAL), 0);
  EXPECT_TRUE(eventually([&] { return members(bob, gid) == "u7101,u7102"; })) << members(bob, gid);
  EXPECT_TRUE(eventually([&] { return members(desktop, gid) == "u7102"; }));
  EXPECT_TRUE(eventually([&] { return (carol->db_get_group_flags(gid) & CONTACT_FLAG_LEFT) != 0; }));

  ASSERT_EQ(group_op(bob, 40, gid, "", {}, 0, 1ull << 63), 0);
  EXPECT_TRUE(eventually([&] { return members(phone, gid) == ""; })) << members(phone, gid);
  EXPECT_TRUE(eventually([&] { return members(desktop, gid) == ""; }));
  EXPECT_TRUE(eventually([&] { return (bob->db_get_group_flags(gid) & CONTACT_FLAG_LEFT) != 0; }));

  // Nothing to add: nobody is sent.
  EXPECT_EQ(group_op(phone, 41, gid, "", {}), 0);
}

// Alice names herself on the phone: her desktop and Bob, who shares a group
// with her, store the name as her server profile; Carol, who shares
// nothing, does not get it.
TEST_F(LinkedFlowTest, AProfileChangeReachesTheUsersDevicesAndItsGroups) {
  ASSERT_TRUE(svc.create_group(9200, {7101, 7102}));
  DBApp *phone = user(0, 7101, "alice-phone"), *desktop = user(1, 7101, "alice-desktop");
  DBApp *bob = user(2, 7102, "bob");
  DBApp *carol = user(3, 7103, "carol");

  ContactRecord me;
  memset(&me, 0, sizeof me);
  me.flags = CONTACT_FLAG_SELF;
  const char name[] = "Alice A.";
  me.profile.text8 = {(const uint8_t *)name, (uint32_t)strlen(name)};
  ASSERT_EQ(phone->db_set_contact(&me), 0);

  for (int slot : {0, 1, 2}) {
    Listener *l = &apps[slot];
    EXPECT_TRUE(eventually([l] { return l->saw_profile("7101 Alice A."); })) << slot;
  }
  for (DBApp *e : {phone, desktop}) {
    ContactRecord *own = e->db_get_contact(nullptr, 0, 1, 1);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(std::string((const char *)own->profile.text8.p, own->profile.text8.len), name);
    EXPECT_EQ(own->prts, 1u);
    free(own);
  }
  ContactRecord *seen = bob->db_get_contact("u7101", 0, 0, 1);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(std::string((const char *)seen->profile.text8.p, seen->profile.text8.len), name);
  free(seen);
  // Carol's next message from Bob proves the profile would have come first.
  send(bob, "u7103", 0, "hi carol");
  ASSERT_TRUE(arrived(3, "hi carol"));
  EXPECT_EQ(carol->db_get_contact("u7101", 0, 0, 1), nullptr);
}

// Bob wraps a message "from Alice to Carol" in a type-14 record of his own
// and sends it to Alice: neither of her devices stores or shows it.
TEST_F(LinkedFlowTest, AStrangersForgedCopyChangesNothing) {
  DBApp *phone = user(0, 7101, "alice-phone"), *desktop = user(1, 7101, "alice-desktop");
  DBApp *bob = user(2, 7102, "bob");

  MessageParams planted;
  memset(&planted, 0, sizeof planted);
  planted.id = 4242;
  planted.uid = 7103;
  planted.expiry = 3600;
  const char text[] = "planted";
  RecordExtras x;
  memset(&x, 0, sizeof x);
  x.payload = (const uint8_t *)text;
  x.payload_len = sizeof text - 1;
  uint8_t buf[512];
  TlvBuffer t;
  tlv_init(&t, buf, sizeof buf);
  ASSERT_EQ(record_encode(&t, planted, x), 0);
  ASSERT_EQ(bob->send_control(14, 0, "u7101", 0, buf, t.pos), SEND_OK);

  // Bob's next message reaches both devices after his forged one.
  send(bob, "u7101", 0, "after");
  ASSERT_TRUE(arrived(0, "after"));
  ASSERT_TRUE(arrived(1, "after"));
  for (DBApp *e : {phone, desktop})
    EXPECT_EQ(sql(e, "select count(*) from messages where mid=4242 or sender='u7103'"), 0);
  EXPECT_EQ(apps[0].count("planted") + apps[1].count("planted"), 0);
}

}  // namespace
