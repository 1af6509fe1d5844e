// Calls end to end: DBApp engines with the scripted media engine talk
// through the stand-in service. Each test checks every call status the
// application saw, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/fake_media.h"
#include "support/service_harness.h"
#include "support/tempdir.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Collects what one engine reports to its application and lets the test block on it. Each callback
// appends under mu and wakes cv, so every wait_* method re-checks its predicate after each report
// until it holds or the timeout passes.
class CallListener : public INotify {
 public:
  int on_call(uint32_t, uint32_t callid, uint32_t status, const char *, uint32_t, uint64_t flags, uint64_t,
              uint64_t, uint32_t) override {
    // Reports flagged with CALL_PROXY_FLAG are not call statuses, so they are dropped before they
    // can enter the status sequence the tests compare exactly.
    if (flags & CALL_PROXY_FLAG) return 0;
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(status);
    last_callid = callid;
    cv.notify_all();
    return 0;
  }
  int on_message(MessageParams *p, const char *, const uint8_t *, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    // Only statuses from CALL_LOG_MISSED through CALL_LOG_OUTGOING are kept, as call log entries;
    // any other message only wakes waiters.
    if (p->status >= CALL_LOG_MISSED && p->status <= CALL_LOG_OUTGOING) logs.push_back(p->status);
    cv.notify_all();
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    // The arrival time of each connection status is kept so a test can measure how soon a
    // reconnect followed a drop.
    connection.push_back(std::make_pair(status, Clock::now()));
    cv.notify_all();
    return 0;
  }
  // Waits until `status` was reported `times` times.
  bool wait_call(uint32_t status, long times = 1, int ms = 15000) {
    std::unique_lock<std::mutex> l(mu);
    // Counts every report of the status since the engine started, so awaiting a second invitation
    // needs times = 2.
    return cv.wait_for(l, milliseconds(ms), [&] { return std::count(calls.begin(), calls.end(), status) >= times; });
  }
  bool wait_online(size_t times, int ms = 15000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, milliseconds(ms), [&] {
      size_t n = 0;
      // Each STATUS_ONLINE report counts once: the first comes from start, so a reconnect after a
      // drop makes the count 2.
      for (auto &c : connection) n += c.first == STATUS_ONLINE;
      return n >= times;
    });
  }
  bool wait_logs(size_t n, int ms = 15000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, milliseconds(ms), [&] { return logs.size() >= n; });
  }
  std::vector<uint32_t> statuses() {
    std::lock_guard<std::mutex> g(mu);
    // Returns a copy taken under the lock, so a comparison never races with a callback appending.
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> calls;
  std::vector<uint16_t> logs;
  uint32_t last_callid = 0;
  std::vector<std::pair<int, Clock::time_point>> connection;
};

class CallE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_media_clear();
    ASSERT_TRUE(svc.start());
  }
  void TearDown() override {
    // The engines go before the service stops, and the service log is printed only when the test
    // already failed.
    a.reset();
    b.reset();
    c.reset();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
    fake_media_clear();
  }
  std::unique_ptr<DBApp> make(uint32_t uid, CallListener *listener) {
    // Each uid gets its own database file under the temporary directory.
    std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
    e->register_listener(0, listener, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    EXPECT_EQ(0, e->set_credentials(svc.mint_token(uid).c_str()));
    EXPECT_EQ(0, e->open_database("messages.db"));
    // Both factory slots, 0 and 1, get the scripted media engine.
    e->set_call_factory(0, fake_media_factory);
    e->set_call_factory(1, fake_media_factory);
    EXPECT_EQ(0, e->start());
    // Returns only after the engine's first online report, or after recording a failure once 15 s
    // pass.
    EXPECT_TRUE(listener->wait_online(1));
    return e;
  }
  // Alice (5001) calls Bob (5002); Bob answers once it rings.
  void connect() {
    a = make(5001, &a_app);
    b = make(5002, &b_app);
    ASSERT_EQ(0, a->call_start("u5002", 0));
    // Bob prepares and answers only after the invitation has reached him.
    ASSERT_TRUE(b_app.wait_call(CALL_INVITE));
    EXPECT_STREQ("u5001", b->call_get_peer());
    ASSERT_EQ(0, b->call_prepare(0));
    ASSERT_EQ(0, b->call_answer(0));
    ASSERT_TRUE(a_app.wait_call(CALL_MEDIA_CONNECTED));
    ASSERT_TRUE(b_app.wait_call(CALL_MEDIA_CONNECTED));
  }

  ServiceHarness svc;
  TempDir dir;
  CallListener a_app, b_app, c_app;
  std::unique_ptr<DBApp> a, b, c;
};

TEST_F(CallE2ETest, PlaceAnswerHangUpAndBothLogsShowIt) {
  connect();
  ASSERT_EQ(0, a->call_hangup(0, -1));
  ASSERT_TRUE(b_app.wait_call(CALL_HUNGUP));
  EXPECT_EQ((std::vector<uint32_t>{CALL_SERVER_ACK, CALL_RINGING, CALL_ANSWERED, CALL_MEDIA_CONNECTED, CALL_HUNGUP}),
            a_app.statuses());
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_MEDIA_CONNECTED, CALL_HUNGUP}), b_app.statuses());
  ASSERT_TRUE(a_app.wait_logs(1));
  ASSERT_TRUE(b_app.wait_logs(1));
  EXPECT_EQ(CALL_LOG_OUTGOING, a_app.logs[0]);
  EXPECT_EQ(CALL_LOG_INCOMING, b_app.logs[0]);
  // Each side stored exactly one row with its own log status value.
  EXPECT_EQ(1, a->db.getInt64Value("select count(*) from messages where status=23", 0, -1));
  EXPECT_EQ(1, b->db.getInt64Value("select count(*) from messages where status=22", 0, -1));
  // Once the call has ended, no peer remains and call_get_peer returns null.
  EXPECT_EQ(nullptr, a->call_get_peer());
}

TEST_F(CallE2ETest, RejectAndBusy) {
  connect();
  // Carol calls Bob during the call: busy, and the call goes on.
  c = make(5003, &c_app);
  ASSERT_EQ(0, c->call_start("u5002", 0));
  ASSERT_TRUE(c_app.wait_call(CALL_BUSY));
  EXPECT_EQ((std::vector<uint32_t>{CALL_SERVER_ACK, CALL_BUSY}), c_app.statuses());
  // Carol's refused call leaves Bob's call as it was: its type still reads 2.
  EXPECT_EQ(2, b->call_get_type(0, 0));
  ASSERT_EQ(0, b->call_hangup(0, -1));
  ASSERT_TRUE(a_app.wait_call(CALL_HUNGUP));
  // Bob declines Carol's next call.
  ASSERT_EQ(0, c->call_start("u5002", 0));
  // The declined call reaches Carol as a second CALL_BUSY, after her first busy from the earlier
  // attempt.
  ASSERT_TRUE(b_app.wait_call(CALL_INVITE, 2));  // the first was Alice's
  ASSERT_TRUE(c_app.wait_call(CALL_RINGING));
  ASSERT_EQ(0, b->call_hangup(0, -1));
  // Waits for CALL_BUSY to have been reported twice in all, the second time for the declined call.
  ASSERT_TRUE(c_app.wait_call(CALL_BUSY, 2));
  std::vector<uint32_t> cs = c_app.statuses();
  EXPECT_EQ((std::vector<uint32_t>{CALL_SERVER_ACK, CALL_BUSY, CALL_SERVER_ACK, CALL_RINGING, CALL_BUSY}), cs);
}

TEST_F(CallE2ETest, CallSurvivesADroppedConnection) {
  connect();
  auto dropped = Clock::now();
  // rfind from position 0 checks only that the admin reply starts with "ok".
  ASSERT_EQ(0u, svc.admin("drop uid=5001").rfind("ok", 0));
  // Two online reports: the first from make, the second after the reconnect.
  ASSERT_TRUE(a_app.wait_online(2));
  // An active call brings the engine back in half a second, not the usual 2-3 s.
  Clock::time_point back;
  {
    std::lock_guard<std::mutex> g(a_app.mu);
    // The newest connection entry is the reconnect, read under the listener's lock.
    back = a_app.connection.back().second;
  }
  // The drop at time 0 must be followed by the reconnect before 2000 ms.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(back - dropped).count(), 2000);
  ASSERT_EQ(0, a->call_hangup(0, -1));
  ASSERT_TRUE(b_app.wait_call(CALL_HUNGUP));
  // The drop added nothing to Bob's statuses: he saw one ordinary call.
  EXPECT_EQ((std::vector<uint32_t>{CALL_INVITE, CALL_MEDIA_CONNECTED, CALL_HUNGUP}), b_app.statuses());
}

}  // namespace
