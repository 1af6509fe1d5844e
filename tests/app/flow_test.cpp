// The application layer end to end: two DBApp engines with their own
// databases exchange messages through the stand-in service; nothing is
// lost or doubled across dropped connections, an engine restarted halfway,
// or a sender killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/service_harness.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;

// The application's listener: what DBApp forwards.
class AppListener : public INotify {
 public:
  int on_message(MessageParams *p, const char *, const uint8_t *, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    if (p->status == MSG_STATUS_UNREAD) messages++;
    cv.notify_all();
    return 0;
  }
  int on_message_status(MessageParams *p, const char *, int) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back(p->status);
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    connection.push_back(status);
    cv.notify_all();
    return 0;
  }
  bool wait_status(int status, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, milliseconds(ms), [&] {
      for (int s : connection)
        if (s == status) return true;
      return false;
    });
  }
  std::mutex mu;
  std::condition_variable cv;
  int messages = 0;
  std::vector<int> statuses, connection;
};

// The application's listener of a user who reads: the rows read sessions
// deliver, with their text and status.
class ReadingListener : public AppListener {
 public:
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    if (p->origin != ORIGIN_SESSION_READ) return AppListener::on_message(p, peer, payload, len);
    std::lock_guard<std::mutex> lock(mu);
    rows.emplace_back(std::string((const char *)payload, len), p->status);
    return 0;
  }
  // Everything the conversation with `peer` holds, oldest first.
  std::vector<std::pair<std::string, int>> read_all(DBApp *e, const char *peer) {
    {
      std::lock_guard<std::mutex> lock(mu);
      rows.clear();
    }
    int id = e->db_create_read_session(0, READ_FORWARD | READ_RECEIPTS, 0, peer, 0, nullptr, this);
    EXPECT_GT(id, 0);
    while (e->db_read_messages((uint32_t)id, 10) > 0) {
    }
    e->db_create_read_session((uint32_t)id, READ_CLOSE, 0, nullptr, 0, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    return rows;
  }
  std::vector<std::pair<std::string, int>> rows;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override {
    a.reset();
    b.reset();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  std::unique_ptr<DBApp> make(uint32_t uid, const std::string &token, AppListener *listener,
                              bool start = true, uint32_t queue_size = 400000) {
    std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), queue_size));
    e->register_listener(0, listener, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    EXPECT_EQ(e->set_credentials(token.c_str()), 0);
    EXPECT_EQ(e->open_database("messages.db"), 0);
    if (start) {
      EXPECT_EQ(e->start(), 0);
    }
    return e;
  }
  // Sends to the peer's address: a stored message names its peer by address,
  // which is what the outbox needs to send it again after a restart.
  static int send(DBApp *e, uint32_t id, uint32_t to, const std::string &text) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = UINT32_MAX;
    p.flags = MSG_FLAG_DELIVERY_RECEIPT;
    std::string peer = "u" + std::to_string(to);
    return e->message(&p, peer.c_str(), (const uint8_t *)text.data(), (uint32_t)text.size());
  }
  static int64_t count(DBApp *e, const std::string &where) {
    return e->db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }
  // Waits until `e`'s store answers `where` with `n` rows.
  static bool wait_rows(DBApp *e, const std::string &where, int64_t n, int ms) {
    return wait_until([&] { return count(e, where) == n; }, ms);
  }

  // In a child process only: an engine without a store that sends to `to`
  // without end, ids from first_id on, from a thread of its own.
  std::unique_ptr<CAPI> flood(const std::string &token, AppListener *events, uint32_t to,
                              uint32_t first_id) {
    std::unique_ptr<CAPI> e(new CAPI(dir.file("flood").c_str(), 400000));
    e->register_listener(0, events, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    if (e->set_credentials(token.c_str()) != 0 || e->start() != 0) return nullptr;
    CAPI *engine = e.get();
    std::thread([engine, to, first_id] {
      for (uint32_t i = 0;; i++) {
        MessageParams p;
        memset(&p, 0, sizeof p);
        p.id = first_id + i;
        p.uid = to;
        p.expiry = UINT32_MAX;
        p.flags = MSG_FLAG_NO_ECHO;
        while (engine->message(&p, nullptr, (const uint8_t *)"in", 2) != SEND_OK) usleep(500);  // full: retry
      }
    }).detach();
    return e;
  }

  ServiceHarness svc;
  TempDir dir;
  AppListener a_app, a2_app, b_app;  // outlive the engines below
  ReadingListener first_reader, second_reader;
  std::unique_ptr<DBApp> a, b;
};

TEST_F(FlowTest, BothSidesStoreWhatTheyExchange) {
  a = make(4001, svc.mint_token(4001), &a_app);
  b = make(4002, svc.mint_token(4002), &b_app);
  for (uint32_t i = 1; i <= 20; i++) ASSERT_EQ(send(a.get(), i, 4002, "m" + std::to_string(i)), SEND_OK);
  ASSERT_TRUE(wait_rows(b.get(), "sender='u4001' and status=18", 20, 10000));
  ASSERT_TRUE(wait_rows(a.get(), "status=2", 20, 10000));
  EXPECT_EQ(a->db_count_pending_messages(), 0);
  // Status 11 (a bundle acknowledged) never reaches the application.
  std::lock_guard<std::mutex> lock(a_app.mu);
  for (int s : a_app.connection) EXPECT_NE(s, STATUS_SENT);
  EXPECT_EQ(b_app.messages, 20);
}

TEST_F(FlowTest, NothingLostNothingDoubledAcrossDropsAndARestart) {
  const uint32_t n = 2000;
  std::string token_a = svc.mint_token(4001);
  a = make(4001, token_a, &a_app);
  b = make(4002, svc.mint_token(4002), &b_app);
  ASSERT_TRUE(a_app.wait_status(STATUS_ONLINE) && b_app.wait_status(STATUS_ONLINE));
  // Both users' connections end at random points, and at a few set ones.
  ASSERT_TRUE(svc.drop_random(0, 40));

  for (uint32_t i = 1; i <= n; i++) {
    while (send(a.get(), i, 4002, "m" + std::to_string(i)) != SEND_OK)
      std::this_thread::sleep_for(milliseconds(5));  // the queue is full: retry
    if (i % 400 == 200) svc.admin("drop");
    std::this_thread::sleep_for(std::chrono::microseconds(1500));  // spread the sends over the drops
    if (i == n / 2) {
      // The sender goes away with messages still waiting, and comes back
      // on the same database.
      a.reset();
      a = make(4001, token_a, &a2_app);
    }
  }
  ASSERT_TRUE(wait_rows(b.get(), "sender='u4001'", n, 120000)) << count(b.get(), "sender='u4001'");
  ASSERT_TRUE(svc.drop_random(0, 0));
  ASSERT_TRUE(wait_rows(a.get(), "status=0", 0, 60000)) << count(a.get(), "status=0");
  EXPECT_EQ(count(b.get(), "sender='u4001'"), (int64_t)n);  // each exactly once
  EXPECT_EQ(count(a.get(), "status in (1, 2)"), (int64_t)n);
  std::lock_guard<std::mutex> lock(b_app.mu);
  EXPECT_GE(std::count(b_app.connection.begin(), b_app.connection.end(), (int)STATUS_OFFLINE), 2);
}

TEST_F(FlowTest, HeldMessagesOfTwoConversationsLeaveWithoutARestart) {
  // A queue of a few messages: most sends are held in the outbox. A burst
  // in one conversation stamps its rows ahead of the clock, so the other
  // conversation's rows are held behind where the resend has read to.
  a = make(4001, svc.mint_token(4001), &a_app, true, 4096);
  b = make(4002, svc.mint_token(4002), &b_app);
  svc.mint_token(4003);  // known to the service, never online
  ASSERT_TRUE(a_app.wait_status(STATUS_ONLINE) && b_app.wait_status(STATUS_ONLINE));
  const uint32_t per_burst = 150;
  uint32_t id = 1;
  for (int round = 0; round < 3; round++) {
    for (uint32_t to : {4002u, 4003u}) {
      for (uint32_t i = 0; i < per_burst; i++, id++) {
        MessageParams p;
        memset(&p, 0, sizeof p);
        p.id = id;
        p.expiry = UINT32_MAX;
        std::string peer = "u" + std::to_string(to), text = "h" + std::to_string(id);
        ASSERT_EQ(a->message(&p, peer.c_str(), (const uint8_t *)text.data(), (uint32_t)text.size()),
                  SEND_OK);
      }
    }
  }
  const int64_t total = id - 1;
  EXPECT_TRUE(wait_rows(a.get(), "status=0", 0, 60000)) << count(a.get(), "status=0") << " still held";
  EXPECT_EQ(count(a.get(), "status in (1, 2)"), total);
  EXPECT_TRUE(wait_rows(b.get(), "sender='u4001'", 3 * per_burst, 30000));
}

TEST_F(FlowTest, MessagesHeldForAnOfflineUserAreThereOnceInOrderAcrossARestart) {
  const int n = 30;
  std::string token_b = svc.mint_token(4002);
  a = make(4001, svc.mint_token(4001), &a_app);
  ASSERT_TRUE(a_app.wait_status(STATUS_ONLINE));
  for (int i = 1; i <= n; i++) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = (uint64_t)i;
    p.expiry = UINT32_MAX;
    p.agesent = 6;  // kept 6 s; the service holds them for longer than half of that
    p.flags = MSG_FLAG_DELIVERY_RECEIPT | MSG_FLAG_READ_RECEIPT;
    std::string text = "held " + std::to_string(i);
    ASSERT_EQ(a->message(&p, "u4002", (const uint8_t *)text.data(), (uint32_t)text.size()), SEND_OK);
  }
  ASSERT_TRUE(wait_rows(a.get(), "status=1", n, 20000)) << count(a.get(), "status=1");
  EXPECT_EQ(svc.stored(4002), n);
  // The user stays away a while: time that passes, not an event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  std::vector<std::pair<std::string, int>> expected;
  for (int i = 1; i <= n; i++) expected.emplace_back("held " + std::to_string(i), MSG_STATUS_UNREAD);
  ReadingListener &first = first_reader, &again = second_reader;
  b = make(4002, token_b, &first);
  ASSERT_TRUE(wait_rows(b.get(), "sender='u4001'", n, 20000)) << count(b.get(), "sender='u4001'");
  b->db.deleteRetained();  // a sweep before anyone read them
  EXPECT_EQ(first.read_all(b.get(), "u4001"), expected);
  // The user read them: the sender hears they were read.
  ASSERT_TRUE(wait_rows(a.get(), "status=3", n, 20000)) << count(a.get(), "status=3");

  // Restarted, the user reads the same conversation again: the same
  // messages, once, in order, now read.
  std::string file = b->db.activePath();
  b.reset();
  b = make(4002, token_b, &again);
  EXPECT_EQ(b->db.activePath(), file);
  EXPECT_NE(file.find("messages-4002.db"), std::string::npos);
  for (auto &e : expected) e.second = MSG_STATUS_RECEIVED_READ;
  EXPECT_EQ(again.read_all(b.get(), "u4001"), expected);
  EXPECT_EQ(count(b.get(), "1=1"), n);  // nothing else in this user's file
  EXPECT_EQ(count(a.get(), "sender='u4002' and status=3"), n);  // nor anything of it in A's
  EXPECT_EQ(count(a.get(), "status in (18, 19)"), 0);
  // What the service kept for the user drains once the restarted device
  // acknowledges it (a report may still be on its way when the reads end).
  EXPECT_TRUE(wait_until([&] { return svc.stored(4002) == 0; }, 20000)) << svc.stored(4002);
}

TEST_F(FlowTest, SenderKilledMidwayLosesNothing) {
  const uint32_t n = 1000;
  std::string token_a = svc.mint_token(4001);
  std::string token_b = svc.mint_token(4002);
  // Forked while this process has no other thread yet: a lock another
  // thread held at the fork would stay taken in the child for good.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AppListener listener;
    std::unique_ptr<DBApp> sender = make(4001, token_a, &listener);
    for (uint32_t i = 1; i <= n; i++) {
      while (send(sender.get(), i, 4002, "k" + std::to_string(i)) != SEND_OK) usleep(2000);  // full: retry
      usleep(300);  // paced, so that the kill finds it midway
    }
    pause();  // killed before it can finish on its own terms
    _exit(0);
  }
  b = make(4002, token_b, &b_app);
  // Kill it while it is sending.
  EXPECT_TRUE(wait_until([&] { return count(b.get(), "sender='u4001'") >= 100; }, 60000));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  int64_t before = count(b.get(), "sender='u4001'");
  EXPECT_LT(before, (int64_t)n);

  // The sender starts again on the same database and sends the rest.
  a = make(4001, token_a, &a_app);
  uint32_t sent_before = 0;
  for (uint32_t i = 1; i <= n; i++) {
    // What the killed process already stored (as sent or still in its
    // outbox) is not sent a second time by the application.
    if (a->db.messageExists(i)) {
      sent_before++;
      continue;
    }
    while (send(a.get(), i, 4002, "k" + std::to_string(i)) != SEND_OK)
      std::this_thread::sleep_for(milliseconds(2));  // full: retry
  }
  ASSERT_TRUE(wait_rows(b.get(), "sender='u4001'", n, 60000)) << count(b.get(), "sender='u4001'");
  ASSERT_TRUE(wait_rows(a.get(), "status=0", 0, 60000));
  EXPECT_GT(sent_before, 0u);
}

// A send that returned is on disk, whatever the engine thread is storing at
// that moment. The sender receives bundles all along (a peer's flood and
// the reports of its own messages), and its engine thread holds a
// transaction open while it stores each; the sender is killed right after
// a send returned. Every message a send accepted is in its store afterwards.
TEST_F(FlowTest, EverySendThatReturnedIsStoredWhenTheSenderIsKilled) {
  std::string token_a = svc.mint_token(4001), token_b = svc.mint_token(4002);
  std::vector<uint32_t> accepted;
  for (uint32_t round = 1; round <= 3 && !HasFailure(); round++) {
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    // The test process has no thread of its own at the fork; the child
    // runs both engines and the flood.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ids[0]);
      AppListener listener, peer_events;
      std::unique_ptr<DBApp> sender = make(4001, token_a, &listener);
      std::unique_ptr<CAPI> peer = flood(token_b, &peer_events, 4001, round * 1000000 + 500000);
      if (!peer) _exit(2);
      listener.wait_status(STATUS_ONLINE);
      for (uint32_t i = 1; i < 500000; i++) {
        uint32_t id = round * 1000000 + i;
        if (send(sender.get(), id, 4002, "d") != SEND_OK) continue;
        // Only now is the send's answer known: the id goes out after it.
        if (write(ids[1], &id, sizeof id) != (ssize_t)sizeof id) _exit(1);
      }
      pause();
      _exit(0);
    }
    close(ids[1]);
    // Killed somewhere after its 2000th accepted send.
    uint32_t id;
    size_t got = 0;
    while (got < 2000 && read(ids[0], &id, sizeof id) == (ssize_t)sizeof id) {
      accepted.push_back(id);
      got++;
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // What it wrote before it died was accepted too.
    while (read(ids[0], &id, sizeof id) == (ssize_t)sizeof id) accepted.push_back(id);
    close(ids[0]);
    ASSERT_EQ(got, 2000u) << "the sender did not get going";
  }
  a = make(4001, token_a, &a_app, false);
  size_t missing = 0;
  for (uint32_t id : accepted)
    if (!a->db.messageExists(id)) missing++;
  EXPECT_EQ(missing, 0u) << "of " << accepted.size() << " accepted sends";
  // The flood was stored meanwhile: the sends raced the engine's batches.
  EXPECT_GT(count(a.get(), "status in (18, 19)"), 0);
}

// An application that sends while holding a lock of its own, which its
// listener takes too, never hangs: the listener is not called while a
// bundle's transaction (which a send waits for) is open.
TEST_F(FlowTest, ASendUnderALockTheListenerTakesNeverHangs) {
  std::string token_a = svc.mint_token(4001), token_b = svc.mint_token(4002);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct LockingListener : AppListener {
      std::mutex app_lock;
      int on_message(MessageParams *p, const char *peer, const uint8_t *b, uint32_t n) override {
        std::lock_guard<std::mutex> hold(app_lock);
        return AppListener::on_message(p, peer, b, n);
      }
    } listener;
    AppListener peer_events;
    std::unique_ptr<DBApp> sender = make(4001, token_a, &listener);
    std::unique_ptr<CAPI> peer = flood(token_b, &peer_events, 4001, 7000000);
    if (!peer || !listener.wait_status(STATUS_ONLINE)) _exit(2);
    for (uint32_t i = 1; i <= 1500; i++) {
      std::lock_guard<std::mutex> hold(listener.app_lock);
      if (send(sender.get(), i, 4002, "locked") != SEND_OK) _exit(3);
    }
    _exit(listener.messages > 0 ? 0 : 4);
  }
  int status = -1;
  if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 90000)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the sender hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
