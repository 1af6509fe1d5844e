// Deleting through the stand-in service: Alice (a phone and a desktop) and
// Bob, with Carol as a third party. What Alice deletes for everyone goes
// from Bob's store and from her desktop; what is too old stays with Bob; a
// notice from Carol naming Alice's messages changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "util/time.h"
#include "app_users.h"
#include "flow_listener.h"

namespace {

class Listener : public FlowListener {
 public:
  int on_message_status(MessageParams *p, const char *, int) override {
    std::lock_guard<std::mutex> lock(mu);
    if (p->flags & (DB_FLAG_TOMBSTONE | 0x80000000000000ull)) deleted.push_back(p->id);
    return 0;
  }
  bool told_deleted(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    for (uint64_t d : deleted)
      if (d == id) return true;
    return false;
  }
  std::vector<uint64_t> deleted;  // mu
};

const uint32_t kAlice = 7201, kBob = 7202, kCarol = 7203;

class DeleteFlowTest : public AppUsersTest<Listener> {
 protected:
  void SetUp() override {
    AppUsersTest<Listener>::SetUp();
    phone = user(0, kAlice, "alice-phone");
    desktop = user(1, kAlice, "alice-desktop");
    bob = user(2, kBob, "bob");
  }
  static int64_t rows(DBApp *e, const std::string &where) {
    return e->db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }
  static std::string mid_is(uint64_t id) { return "mid=" + std::to_string((int64_t)id); }
  // As Bob stores a message Alice sent: her uid above her id.
  static uint64_t at_bob(uint64_t id) { return (uint64_t)kAlice << 32 | id; }
  // Alice sends `text` to Bob; it has reached Bob and her desktop.
  uint64_t sent_to_bob(const std::string &text) {
    uint64_t id = send(phone, "u7202", 0, text);
    EXPECT_TRUE(eventually([&] { return apps[2].got(text) && apps[1].got(text); })) << text;
    return id;
  }
  // A message from `from` to Bob that arrives after whatever was sent
  // before it: what was due by then has been handled.
  void settle(DBApp *from, int slot, const std::string &text) {
    send(from, "u7202", 0, text);
    ASSERT_TRUE(eventually([&] { return apps[slot].got(text); }));
  }
  DBApp *phone = nullptr, *desktop = nullptr, *bob = nullptr;
};

TEST_F(DeleteFlowTest, DeletedForEveryoneGoesFromThePeerAndTheOtherDevice) {
  uint64_t one = sent_to_bob("one"), two = sent_to_bob("two"), kept = sent_to_bob("kept");
  uint64_t ids[] = {one, two};
  ASSERT_EQ(phone->delete_messages_by_id(ids, 2, 0, 1), 0);

  EXPECT_EQ(rows(phone, mid_is(one) + " or " + mid_is(two)), 0);
  EXPECT_TRUE(eventually([&] {
    return rows(bob, mid_is(at_bob(one)) + " or " + mid_is(at_bob(two))) == 0;
  }));
  EXPECT_TRUE(eventually([&] { return rows(desktop, mid_is(one) + " or " + mid_is(two)) == 0; }));
  EXPECT_TRUE(eventually([&] { return apps[2].told_deleted(at_bob(two)); }));
  EXPECT_EQ(rows(bob, mid_is(at_bob(kept))), 1);
  EXPECT_EQ(rows(desktop, mid_is(kept)), 1);
}

// Bob has read it: the placeholder asked for stays, text " - ".
TEST_F(DeleteFlowTest, ATombstoneStaysForAReadMessage) {
  uint64_t id = sent_to_bob("seen");
  ASSERT_GE(bob->db.markRead(0, "u7201", 0, 0), 1);
  ASSERT_EQ(phone->delete_messages_by_id(&id, 1, 1, 1), 0);
  EXPECT_TRUE(eventually([&] {
    return rows(bob, mid_is(at_bob(id)) + " and message=' - ' and (flag & " +
                         std::to_string(DB_FLAG_TOMBSTONE) + ")!=0") == 1;
  }));
  EXPECT_EQ(rows(phone, mid_is(id) + " and message=' - '"), 1);
}

TEST_F(DeleteFlowTest, OutsideTheWindowOnlyTheSenderDeletes) {
  uint64_t id = sent_to_bob("old");
  phone->db_set_edit_window(1, -1);
  uint64_t sent_at = phone->db.getMessageTime(id);
  ASSERT_TRUE(eventually([&] { return wall_ms() >= sent_at + 2100; }));
  ASSERT_EQ(phone->delete_messages_by_id(&id, 1, 0, 1), 0);
  EXPECT_EQ(rows(phone, mid_is(id)), 0);
  EXPECT_TRUE(eventually([&] { return rows(desktop, mid_is(id)) == 0; }));
  settle(phone, 2, "later");
  EXPECT_EQ(rows(bob, mid_is(at_bob(id))), 1);
}

// Carol names Alice's message in notices of her own, and asks for the whole
// conversation: her ids are read as hers, so none of it is Alice's.
TEST_F(DeleteFlowTest, AForgedNoticeFromAThirdUserChangesNothing) {
  DBApp *carol = user(3, kCarol, "carol");
  uint64_t id = sent_to_bob("alice's");
  send(bob, "u7201", 0, "bob's");
  ASSERT_TRUE(eventually([&] { return apps[0].got("bob's"); }));
  uint8_t low[4];
  for (int b = 0; b < 4; b++) low[b] = (uint8_t)(id >> (8 * b));
  for (uint64_t bits : {DELETE_REMOVE, DELETE_TOMBSTONE, DELETE_CONVERSATION})
    ASSERT_EQ(carol->send_control(CONTROL_DELETE_NOTICE, 0, "u7202", 0, low, 4, bits), SEND_OK);
  // The same, as if Carol spoke for Alice to Alice's own devices.
  ASSERT_EQ(carol->send_control(CONTROL_DELETE_SYNC, 0, "u7201", 0, low, 4, DELETE_REMOVE),
            SEND_OK);
  settle(carol, 2, "carol's");
  EXPECT_EQ(rows(bob, mid_is(at_bob(id))), 1);
  EXPECT_EQ(rows(bob, "sender='u7201'"), 2);
  EXPECT_EQ(rows(phone, mid_is(id)), 1);
  EXPECT_EQ(rows(desktop, mid_is(id)), 1);
}

// Alice clears her conversation with Bob up to a time: her desktop deletes
// those messages and keeps the newer one.
TEST_F(DeleteFlowTest, AConversationDeleteWithABoundReachesTheDesktopAsIds) {
  uint64_t a = sent_to_bob("a"), b = sent_to_bob("b");
  uint64_t bound = phone->db.getMessageTime(b);
  ASSERT_TRUE(eventually([&] { return wall_ms() > bound + 2; }));
  uint64_t c = sent_to_bob("c");
  ASSERT_EQ(phone->delete_conversation(0, "u7202", 0, bound), 0);
  EXPECT_EQ(rows(phone, "sender='u7202'"), 1);
  EXPECT_TRUE(eventually([&] { return rows(desktop, mid_is(a) + " or " + mid_is(b)) == 0; }));
  sent_to_bob("d");  // after the delete on both Alice's desktop and Bob's side
  EXPECT_EQ(rows(desktop, mid_is(c)), 1);
  EXPECT_EQ(rows(bob, "sender='u7201'"), 4);  // Bob's copy is his own

  // Without a bound the desktop clears the conversation too.
  ASSERT_EQ(phone->delete_conversation(0, "u7202", 0, 0), 0);
  EXPECT_TRUE(eventually([&] { return rows(desktop, "sender='u7202'") == 0; }));
}

// 10,000 of Alice's messages to Bob, stored on all three: deleted for
// everyone at once, they go everywhere (the records are split to fit).
TEST_F(DeleteFlowTest, TenThousandDeletedAtOnceGoEverywhere) {
  const uint32_t n = 10000;
  std::vector<uint64_t> ids;
  uint64_t now = wall_ms();
  for (DBApp *e : {phone, desktop, bob}) ASSERT_EQ(e->db.beginBatch(), 0);
  for (uint32_t i = 0; i < n; i++) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 0x100000 + i;
    p.when = now;
    p.expiry = 3600;
    p.status = MSG_STATUS_SENT;
    for (DBApp *e : {phone, desktop}) {
      MessageParams copy = p;
      ASSERT_EQ(e->db.saveMessage(&copy, "u7202", (const uint8_t *)"x", 1), 0);
    }
    MessageParams received = p;
    received.id = at_bob(p.id);
    received.status = MSG_STATUS_UNREAD;
    ASSERT_EQ(bob->db.saveMessage(&received, "u7201", (const uint8_t *)"x", 1), 0);
    ids.push_back(p.id);
  }
  for (DBApp *e : {phone, desktop, bob}) e->db.endBatch();

  ASSERT_EQ(phone->delete_messages_by_id(ids.data(), (int)n, 0, 1), 0);
  EXPECT_EQ(rows(phone, "sender='u7202'"), 0);
  EXPECT_TRUE(eventually([&] { return rows(desktop, "sender='u7202'") == 0; }, 60000))
      << rows(desktop, "sender='u7202'");
  EXPECT_TRUE(eventually([&] { return rows(bob, "sender='u7201'") == 0; }, 60000))
      << rows(bob, "sender='u7201'");
}

}  // namespace
