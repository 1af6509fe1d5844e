// Presence, typing and receipts between three users through the stand-in
// service: typing seen and expiring, online and last seen across a
// disconnect, one-to-one delivered and read, a group read member by member,
// a stranger's forged receipt and a linked device's read.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/readdb.h"
#include "app_users.h"

namespace {

using std::chrono::milliseconds;

struct Status {
  uint64_t id;
  int status;
  int partial;
};

// What DBApp forwards to one user's application.
class Listener : public INotify {
 public:
  int on_message(MessageParams *p, const char *, const uint8_t *, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    if (p->status == MSG_STATUS_UNREAD) messages++;
    return 0;
  }
  int on_message_status(MessageParams *p, const char *, int) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back({p->id, p->status, p->status_flags});
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    online = status == STATUS_ONLINE;
    return 0;
  }
  int on_activity(MessageParams *, const char *peer, int type, int) override {
    std::lock_guard<std::mutex> lock(mu);
    activity.push_back(std::string(peer ? peer : "") + " " + std::to_string(type));
    return 0;
  }
  bool saw(const std::string &event) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string &e : activity)
      if (e == event) return true;
    return false;
  }
  int count(uint64_t id, int status, int partial) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Status &s : statuses) n += s.id == id && s.status == status && s.partial == partial;
    return n;
  }
  std::mutex mu;
  int messages = 0;
  bool online = false;
  std::vector<Status> statuses;
  std::vector<std::string> activity;
};

class PresenceFlowTest : public AppUsersTest<Listener> {
 protected:
  // Messages here ask for both receipts.
  static uint64_t send(DBApp *e, const char *peer, uint32_t gid, const std::string &text) {
    return AppUsersTest::send(e, peer, gid, text,
                              MSG_FLAG_DELIVERY_RECEIPT | MSG_FLAG_READ_RECEIPT);
  }
  static int64_t sql(DBApp *e, const std::string &query) {
    return e->db.getInt64Value(query.c_str(), 0, -1);
  }
  static int64_t status_of(DBApp *e, uint64_t id) {
    return sql(e, "select status from messages where mid='" + std::to_string(id) + "'");
  }
  // The user reads a conversation with receipts on: what it owes is sent.
  // The session's id.
  static uint32_t read(DBApp *e, const char *peer, uint32_t gid, Listener *to) {
    int session = e->db_create_read_session(0, READ_RECEIPTS, 0, gid ? nullptr : peer, gid,
                                            nullptr, to);
    EXPECT_GT(session, 0);
    e->db_read_messages((uint32_t)session, 20);
    return (uint32_t)session;
  }
  // Everything `from` sent before this has reached `to`.
  void sync_point(DBApp *from, Listener *to, const char *peer) {
    int before;
    {
      std::lock_guard<std::mutex> lock(to->mu);
      before = to->messages;
    }
    send(from, peer, 0, "sync");
    ASSERT_TRUE(eventually([to, before] {
      std::lock_guard<std::mutex> lock(to->mu);
      return to->messages > before;
    }));
  }
};

TEST_F(PresenceFlowTest, TypingOnlineAndOneToOneReceipts) {
  DBApp *alice = user(0, 7001, "alice"), *bob = user(1, 7002, "bob"),
        *carol = user(2, 7003, "carol");
  Listener &a = apps[0];

  // Looking at Bob subscribes to his presence: he is online.
  EXPECT_TRUE(eventually([&] { return alice->is_online("u7002") == 1; }));
  EXPECT_TRUE(eventually([&] { return a.saw("u7002 1"); }));  // reported after the table changed
  EXPECT_EQ(alice->last_seen("u7002"), 0);

  // Bob types; Alice sees it, and sees it end on its own.
  MessageParams p;
  memset(&p, 0, sizeof p);
  EXPECT_EQ(bob->send_activity(&p, "u7001", 3, 0, 0), 0);
  EXPECT_TRUE(eventually([&] { return a.saw("u7002 3"); }));
  EXPECT_EQ(alice->is_typing("u7002", 0), 1);
  EXPECT_TRUE(eventually([&] { return a.saw("u7002 4"); }));
  EXPECT_EQ(alice->is_typing("u7002", 0), 0);

  // Delivered, then read once Bob reads the conversation.
  uint64_t id = send(alice, "u7002", 0, "hello");
  EXPECT_TRUE(eventually([&] { return status_of(alice, id) == MSG_STATUS_DELIVERED; }));
  uint32_t session = read(bob, "u7001", 0, &apps[1]);
  EXPECT_TRUE(eventually([&] { return status_of(alice, id) == MSG_STATUS_READ; }));
  EXPECT_TRUE(eventually([&] { return a.count(id, MSG_STATUS_READ, 0) == 1; }));
  EXPECT_GT(alice->db_get_receipt_time(id, "u7002", 1), 0u);
  EXPECT_GT(alice->db_get_receipt_time(id, "u7002", 0), 0u);

  // Carol forges Bob's read of a message she was never sent (Bob has
  // stopped reading, or he would read it himself).
  EXPECT_EQ(bob->db_create_read_session(session, READ_CLOSE, 0, "u7001", 0, nullptr, &apps[1]), 0);
  uint64_t second = send(alice, "u7002", 0, "unread");
  EXPECT_TRUE(eventually([&] { return status_of(alice, second) == MSG_STATUS_DELIVERED; }));
  EXPECT_EQ(carol->db_send_read_receipt(0, "u7001", 0, (uint64_t)7001 << 32 | second), 0);
  sync_point(carol, &a, "u7001");
  EXPECT_EQ(status_of(alice, second), MSG_STATUS_DELIVERED);
  EXPECT_EQ(sql(alice, "select count(*) from mstatus where uid=7003"), 0);

  // Bob leaves: offline, with a last seen; back: online again.
  engines[1].reset();
  EXPECT_TRUE(eventually([&] { return a.saw("u7002 2"); }));
  EXPECT_EQ(alice->is_online("u7002"), 0);
  EXPECT_GE(alice->last_seen("u7002"), 0);
  {
    std::lock_guard<std::mutex> lock(a.mu);
    a.activity.clear();
  }
  user(1, 7002, "bob");
  EXPECT_TRUE(eventually([&] { return a.saw("u7002 1"); }));
  EXPECT_EQ(alice->is_online("u7002"), 1);
}

TEST_F(PresenceFlowTest, GroupReadCompletesOnceEveryMemberRead) {
  ASSERT_TRUE(svc.create_group(900, {7001, 7002, 7003}));
  DBApp *alice = user(0, 7001, "alice"), *bob = user(1, 7002, "bob"),
        *carol = user(2, 7003, "carol");
  Listener &a = apps[0];
  uint64_t id = send(alice, nullptr, 900, "to all");
  // The service says how many members it went to.
  EXPECT_TRUE(eventually([&] {
    return sql(alice, "select gmc from messages where mid='" + std::to_string(id) + "'") == 2;
  }));
  EXPECT_TRUE(eventually([&] { return status_of(alice, id) == MSG_STATUS_DELIVERED; }));
  EXPECT_TRUE(eventually([&] {
    return sql(bob, "select count(*) from messages where gid=900 and status=18") == 1 &&
           sql(carol, "select count(*) from messages where gid=900 and status=18") == 1;
  }));

  read(bob, nullptr, 900, &apps[1]);
  EXPECT_TRUE(eventually([&] { return a.count(id, MSG_STATUS_READ, 1) == 1; }));
  EXPECT_EQ(status_of(alice, id), MSG_STATUS_DELIVERED);

  // Alice's other device reports a read of her own: not a member's.
  DBApp *alice2 = user(3, 7001, "alice2");
  EXPECT_EQ(alice2->db_send_read_receipt(0, "u7001", 0, (uint64_t)7001 << 32 | id), 0);
  sync_point(bob, &a, "u7001");
  EXPECT_EQ(status_of(alice, id), MSG_STATUS_DELIVERED);
  EXPECT_EQ(sql(alice, "select count(*) from mstatus where rts > 0 and id=" + std::to_string(id)), 1);

  read(carol, nullptr, 900, &apps[2]);
  EXPECT_TRUE(eventually([&] { return status_of(alice, id) == MSG_STATUS_READ; }));
  EXPECT_TRUE(eventually([&] { return a.count(id, MSG_STATUS_READ, 0) == 1; }));
  EXPECT_EQ(a.count(id, MSG_STATUS_READ, 1), 1);  // the threshold fired once
  EXPECT_GT(alice->db_get_receipt_time(id, "u7002", 1), 0u);
  EXPECT_GT(alice->db_get_receipt_time(id, "u7003", 1), 0u);
}

}  // namespace
