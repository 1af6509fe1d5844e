// The engine's lifecycle against the stand-in service: a stop followed at
// once by a start, the timers of the engine thread, the login wait, the
// statuses and records that follow a login, and push tokens given early.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/engine_helper.h"
#include "core/loginapi.h"
#include "core/timer.h"
#include "support/engine_access.h"
#include "util/mutex.h"
#include "util/time.h"

namespace {

using std::chrono::milliseconds;

double process_cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// An engine that records what reaches its timer and presence operations.
class ProbeEngine : public CAPI {
 public:
  ProbeEngine() : CAPI("", 0) {}
  void on_timer(void *user, int subkind) override {
    std::lock_guard<std::mutex> lock(mu);
    fired.push_back({user, subkind});
  }
  int send_presence(int activity) override {
    std::lock_guard<std::mutex> lock(mu);
    presence.push_back(activity);
    return 0;
  }
  bool fired_with(void *user) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto &f : fired)
      if (f.first == user) return true;
    return false;
  }
  std::vector<int> presence_sent() {
    std::lock_guard<std::mutex> lock(mu);
    return presence;
  }
  std::mutex mu;
  std::vector<std::pair<void *, int>> fired;
  std::vector<int> presence;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override {
    if (engine) {
      engine->stop();
      engine->wait();
    }
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  ProbeEngine *make(uint32_t uid) {
    engine.reset(new ProbeEngine);
    engine->register_listener(0, &rec, 1);
    EngineSetup::configure(engine.get(), svc, svc.mint_token(uid));
    return engine.get();
  }
  ServiceHarness svc;
  StatusRecorder rec;  // outlives the engine
  std::unique_ptr<ProbeEngine> engine;
};

TEST(TimerQueue, PeekLeavesADueEntryForThePop) {
  TimerQueue q;
  TimerEntry due{}, later{};
  EXPECT_EQ(timer_next_ms(&q), UINT64_MAX);
  timer_add(&q, &later, 60000);
  timer_add(&q, &due, 0);
  EXPECT_EQ(timer_next_ms(&q), 0u);
  EXPECT_TRUE(due.armed);
  uint64_t wait_ms;
  EXPECT_EQ(timer_pop(&q, &wait_ms), &due);
  uint64_t left = timer_next_ms(&q);
  EXPECT_GT(left, 50000u);
  EXPECT_LE(left, 60000u);
}

TEST_F(EngineTest, StopFollowedAtOnceByStartRunsANewEngine) {
  CAPI *e = make(1201);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  e->stop();
  ASSERT_EQ(e->start(), 0);
  EXPECT_TRUE(rec.wait_for(STATUS_ONLINE, 2));
}

// The engine's descriptors numbered above 1,023 (beyond an fd_set) are
// waited on like any other.
TEST_F(EngineTest, HighDescriptorsAreWaitedOn) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1200) GTEST_SKIP() << "descriptor limit";
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 1200) rl.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  std::vector<int> fillers;
  for (int fd = 0; fd >= 0 && fd < 1100;) {
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fillers.push_back(fd);
  }
  ASSERT_GE(fillers.back(), 1099);
  CAPI *e = make(1207);
  ASSERT_EQ(e->start(), 0);
  EXPECT_TRUE(rec.wait_for(STATUS_ONLINE));
  e->stop();
  e->wait();
  for (int fd : fillers) close(fd);
}

TEST_F(EngineTest, TimersRunOnTheEngineThreadAndZeroRemoves) {
  ProbeEngine *e = make(1202);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  TimerEntry first{}, removed{}, last{};
  first.user = &first;
  removed.user = &removed;
  last.user = &last;
  ASSERT_EQ(EngineTestAccess{*e}.set_timer(50, &first, TIMER_KIND_ENGINE, 7), 0);
  ASSERT_EQ(EngineTestAccess{*e}.set_timer(200, &removed, TIMER_KIND_ENGINE, 8), 0);
  ASSERT_EQ(EngineTestAccess{*e}.set_timer(0, &removed, TIMER_KIND_ENGINE, 8), 0);
  ASSERT_EQ(EngineTestAccess{*e}.set_timer(400, &last, TIMER_KIND_ENGINE, 9), 0);
  ASSERT_TRUE(wait_until([&] { return e->fired_with(&last); }));
  EXPECT_TRUE(e->fired_with(&first));
  EXPECT_FALSE(e->fired_with(&removed));
}

// A wake byte during the login wait must not turn the wait into a spin:
// here over a plain socket pair whose far end never answers, with a short
// response timeout so the wait ends after four of them.
TEST(LoginWait, AWakeByteIsDrainedNotSpunOn) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  CAPI e("", 0);
  StatusRecorder rec;
  e.register_listener(0, &rec, 1);
  EngineTestAccess{e}.sock().store(pair[0]);
  EngineTestAccess{e}.response_timeout_us() = 200000;
  EngineTestAccess{e}.login().start_us = clock_now_us();
  ASSERT_EQ(EngineTestAccess{e}.wake(), 0);
  double before = process_cpu_seconds();
  EXPECT_EQ(EngineTestAccess{e}.send_loginrequest(LOGIN_MAGIC, nullptr, 0, 0), LOGIN_TRANSPORT_FAILED);
  EXPECT_LT(process_cpu_seconds() - before, 0.1);  // four timeouts of sleep, not of spinning
  EngineTestAccess{e}.sock().store(-1);
  close(pair[0]);
  close(pair[1]);
}

// The same against the service, while the login frame waits for its answer.
TEST_F(EngineTest, LoginWaitSleepsAfterAWakeUp) {
  ASSERT_EQ(svc.admin("stall-login uid=1203").substr(0, 2), "ok");
  CAPI *e = make(1203);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(wait_until([&] {
    auto c = svc.connections(1203);
    return !c.empty() && c[0].frames > 0;
  }));
  EngineTestAccess{*e}.wake();
  double before = process_cpu_seconds();
  std::this_thread::sleep_for(milliseconds(1000));  // the window measured, not a wait for an event
  EXPECT_LT(process_cpu_seconds() - before, 0.3);
}

// The login answer's items as the engine reads them, without a service.
struct LoginAnswer {
  uint8_t body[256];
  TlvBuffer t;
  LoginAnswer() { tlv_init(&t, body, sizeof body); }
  void read(CAPI *e) { EngineTestAccess{*e}.read_login_response(body, t.pos); }
};

TEST(LoginAnswerItems, AccountNoticeReportsTheStatusTheFlagsChoose) {
  struct Case {
    uint32_t flags;
    int status;
  } cases[] = {{0, STATUS_ACCOUNT_NOTICE}, {LOGIN_FLAG_NOTICE2, STATUS_ACCOUNT_NOTICE2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    CAPI e("", 0);
    StatusRecorder rec;
    e.register_listener(0, &rec, 1);
    LoginAnswer a;
    a.t.put_u32(8, c.flags);
    a.t.put_u32(39, 77);
    a.read(&e);
    EngineTestAccess{e}.report_account_notice();
    ASSERT_EQ(rec.count(c.status), 1);
    EXPECT_EQ(rec.detail(c.status), 77u);

    LoginAnswer without;  // the next login without a notice reports none
    without.t.put_u32(8, c.flags);
    without.read(&e);
    EngineTestAccess{e}.report_account_notice();
    EXPECT_EQ(rec.count(c.status), 1);
  }
}

TEST(LoginAnswerItems, OwnAddressOutlivesAnAnswerWithoutIt) {
  CAPI e("", 0);
  StatusRecorder rec;
  e.register_listener(0, &rec, 1);
  LoginAnswer with;
  with.t.put_text(18, "u77");
  with.read(&e);
  ASSERT_STREQ(e.get_address(), "u77");
  LoginAnswer without;
  without.t.put_u32(5, 300);
  without.read(&e);
  EXPECT_STREQ(e.get_address(), "u77");
}

TEST_F(EngineTest, ForegroundChangesReachThePresenceOperationOnce) {
  ProbeEngine *e = make(1205);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  e->set_foreground(0);
  e->set_foreground(0);
  ASSERT_TRUE(wait_until([&] { return !e->presence_sent().empty(); }));
  e->set_foreground(1);
  ASSERT_TRUE(wait_until([&] { return e->presence_sent().size() >= 2; }));
  EXPECT_EQ(e->presence_sent(), (std::vector<int>{2, 1}));
}

// A network change reaches the engine thread while it runs: with no network
// a failed attempt says so instead of "connect failed".
TEST_F(EngineTest, NetworkChangesWhileRunningReachTheEngineThread) {
  CAPI *e = make(1208);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  e->set_network(NETWORK_NONE, nullptr, 0);
  ASSERT_TRUE(svc.stop());
  ASSERT_TRUE(rec.wait_for(STATUS_NONETWORK));
  EXPECT_EQ(rec.count(STATUS_CONNECTFAILED), 0);
}

// What application threads (the call module, the facade) read of the
// login and the network while the engine thread writes them: the
// ThreadSanitizer run reports any read that is neither atomic nor locked.
TEST_F(EngineTest, LoginAndNetworkValuesAreReadSafelyFromOtherThreads) {
  CAPI *e = make(1209);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      volatile uint64_t sink = e->call_restrictions() + e->max_call_s() + (uint32_t)e->network_kind() +
                               e->get_tuning_value() + e->get_server_uid() + e->get_server_value() +
                               e->server_time_s() + (uint32_t)e->is_sfu_mode() + e->login_flags() +
                               e->get_effective_uid() + e->last_login_time();
      (void)sink;
      reads++;
    }
  });
  ASSERT_EQ(e->start(), 0);
  EXPECT_TRUE(rec.wait_for(STATUS_ONLINE));
  e->set_network(NETWORK_OTHER, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return e->network_kind() == NETWORK_OTHER; }));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
}

TEST_F(EngineTest, PushTokenGivenBeforeStartIsRegisteredAndConfirmed) {
  CAPI *e = make(1206);
  ASSERT_EQ(e->set_push_token("push-token-1", 0), 0);
  ASSERT_EQ(e->start(), 0);
  auto confirmed = [&] {
    MutexGuard guard(EngineTestAccess{*e}.settings_lock());
    const SettingsBytes &b = EngineTestAccess{*e}.settings().push_token;
    return std::string((const char *)b.data, b.len) == "push-token-1";
  };
  EXPECT_TRUE(wait_until(confirmed));
}

}  // namespace
