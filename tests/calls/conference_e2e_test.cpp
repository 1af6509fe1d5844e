// Conferences end to end: three DBApp engines in one group talk to the
// stand-in forwarding unit of the stand-in service. They join, publish,
// subscribe to each other's streams, one drops off the network and comes
// back, and they leave; the service's own view ("sfu gid=") tells which
// streams it forwards to whom.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/service_harness.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;

const uint32_t kGroup = 90;

struct ConfEvent {
  uint32_t subject, detail, event;
  std::string text;
};

class ConfListener : public INotify {
 public:
  int on_participant(uint32_t uid, uint32_t stream, const char *, const char *, uint32_t flags,
                     uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    participants.push_back({uid, stream, flags, ""});
    cv.notify_all();
    return 0;
  }
  int on_conf(uint32_t subject, uint32_t detail, uint16_t event, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
              const char *text_a, const char *, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back({subject, detail, event, text_a ? text_a : ""});
    cv.notify_all();
    return 0;
  }
  int on_call(uint32_t uid, uint32_t stream, uint32_t status, const char *, uint32_t, uint64_t, uint64_t, uint64_t,
              uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    if (status == 64) ended.push_back({uid, stream, status, ""});
    cv.notify_all();
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    if (status == STATUS_ONLINE) online++;
    cv.notify_all();
    return 0;
  }
  bool wait(const std::function<bool()> &done, int ms = 15000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, milliseconds(ms), done);
  }
  // Whether a stream event `event` about (uid, stream) arrived.
  bool has_event(uint32_t uid, uint32_t stream, uint32_t event) {
    for (auto &e : events)
      if (e.subject == uid && e.detail == stream && e.event == event) return true;
    return false;
  }
  // Reports of `uid` as a publisher. The forwarding unit lists every
  // publisher again with each change in the conference, so this counts
  // repeats as well as new publications.
  size_t publisher_reports(uint32_t uid) {
    size_t n = 0;
    for (auto &p : participants) n += p.subject == uid && (p.event & SFU_FLAG_PUBLISHER);
    return n;
  }
  bool has_publisher(uint32_t uid) { return publisher_reports(uid) >= 1; }
  // A new conference on this engine: what it heard of the last one must
  // not satisfy a wait in this one.
  void forget_conference() {
    std::lock_guard<std::mutex> g(mu);
    participants.clear();
    events.clear();
  }
  size_t ended_count(uint32_t uid) {
    size_t n = 0;
    for (auto &e : ended) n += e.subject == uid;
    return n;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConfEvent> participants;  // subject uid, detail stream, event = flags
  std::vector<ConfEvent> events;
  std::vector<ConfEvent> ended;
  int online = 0;
};

class ConferenceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(svc.create_group(kGroup, {6001, 6002, 6003}));
  }
  void TearDown() override {
    for (auto &e : engines) e.reset();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  void make(int i) {
    uint32_t uid = 6001 + i;
    engines[i].reset(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
    DBApp *e = engines[i].get();
    e->register_listener(0, &apps[i], 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    ASSERT_EQ(0, e->set_credentials(svc.mint_token(uid).c_str()));
    ASSERT_EQ(0, e->open_database("messages.db"));
    int before = apps[i].online;
    ASSERT_EQ(0, e->start());
    ASSERT_TRUE(apps[i].wait([&] { return apps[i].online > before; }));
  }
  // Joins, publishes stream 1 and has the SFU answer its offer.
  void join_and_publish(int i) {
    DBApp *e = engines[i].get();
    apps[i].forget_conference();
    ASSERT_EQ(0, e->conf_init(kGroup));
    ASSERT_EQ(0, e->conf_set_local(1, 0x7));
    ASSERT_EQ(0, e->conf_subscribe(0, 1, 0x6, 0, 0));
    ConfListener &l = apps[i];
    ASSERT_TRUE(l.wait([&] { return l.has_event(0, 1, SFU_PUBLISHED); }));
    ASSERT_EQ(0, e->conf_send_sdp(0, 1, 0, 1, "v=0 publisher offer", nullptr, 0));
    ASSERT_TRUE(l.wait([&] { return l.has_event(0, 1, CONF_EVENT_OFFER + 1); }));
  }
  // Subscribes engine i to stream 1 of `uid` and answers the SFU's offer.
  void subscribe(int i, uint32_t uid) {
    ConfListener &l = apps[i];
    ASSERT_TRUE(l.wait([&] { return l.has_publisher(uid); })) << "no publisher " << uid;
    size_t offers = 0;
    {
      std::lock_guard<std::mutex> g(l.mu);
      for (auto &e : l.events) offers += e.subject == uid && e.event == CONF_EVENT_OFFER;
    }
    ASSERT_EQ(0, engines[i]->conf_subscribe(uid, 1, 0x6, 0, 0));
    ASSERT_TRUE(l.wait([&] {
      size_t n = 0;
      for (auto &e : l.events) n += e.subject == uid && e.event == CONF_EVENT_OFFER;
      return n > offers;
    }));
    ASSERT_EQ(0, engines[i]->conf_send_sdp(uid, 1, 0, 2, "v=0 subscriber answer", nullptr, 0));
  }
  // Waits until the SFU's view of the conference is `want`.
  bool sfu_is(const std::string &want) {
    std::string seen;
    if (wait_until([&] { return (seen = svc.admin("sfu gid=" + std::to_string(kGroup))) == want; }, 30000))
      return true;
    ADD_FAILURE() << seen << " is not " << want;
    return false;
  }

  ServiceHarness svc;
  TempDir dir;
  ConfListener apps[3];
  std::unique_ptr<DBApp> engines[3];
};

TEST_F(ConferenceE2ETest, ThreeJoinPublishSubscribeDropRejoinLeave) {
  for (int i = 0; i < 3; i++) make(i);
  for (int i = 0; i < 3; i++) join_and_publish(i);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      if (i != j) subscribe(i, 6001 + j);
  ASSERT_TRUE(sfu_is("ok 3 | uid=6001 streams=1 hears=6002:1,6003:1 | uid=6002 streams=1 hears=6001:1,6003:1"
                     " | uid=6003 streams=1 hears=6001:1,6002:1"));
  EXPECT_EQ(kGroup, engines[0]->conf_get_group());
  EXPECT_EQ(3u, engines[0]->conf.call_count());  // one publication, two subscriptions

  // 6003's network goes: the others' subscriptions to its stream end.
  svc.admin("drop uid=6003");
  for (int i = 0; i < 2; i++) {
    ConfListener &l = apps[i];
    ASSERT_TRUE(l.wait([&] { return l.ended_count(6003) >= 1; }));
    EXPECT_FALSE(engines[i]->conf.groupcall_get_call(6003, 1, nullptr));
  }
  ASSERT_TRUE(sfu_is("ok 2 | uid=6001 streams=1 hears=6002:1 | uid=6002 streams=1 hears=6001:1"));

  // It comes back, joins and publishes again: a newer publication the
  // others subscribe to once more. They may subscribe only once they heard
  // of it: earlier repeats of the old publication do not count.
  size_t reports_before[2];
  for (int i = 0; i < 2; i++) {
    std::lock_guard<std::mutex> g(apps[i].mu);
    reports_before[i] = apps[i].publisher_reports(6003);
  }
  ASSERT_TRUE(apps[2].wait([&] { return apps[2].online >= 2; }, 30000));
  join_and_publish(2);
  for (int i = 0; i < 2; i++) {
    ConfListener &l = apps[i];
    ASSERT_TRUE(l.wait([&] { return l.publisher_reports(6003) > reports_before[i]; }));
    subscribe(i, 6003);
  }
  subscribe(2, 6001);
  subscribe(2, 6002);
  ASSERT_TRUE(sfu_is("ok 3 | uid=6001 streams=1 hears=6002:1,6003:1 | uid=6002 streams=1 hears=6001:1,6003:1"
                     " | uid=6003 streams=1 hears=6001:1,6002:1"));

  // 6002 leaves: its tables go, the others' subscriptions to it end.
  ASSERT_EQ(0, engines[1]->conf_leave(0));
  EXPECT_EQ(0u, engines[1]->conf_get_group());
  EXPECT_EQ(0u, engines[1]->conf.call_count());
  for (int i : {0, 2}) {
    ConfListener &l = apps[i];
    ASSERT_TRUE(l.wait([&] { return l.ended_count(6002) >= 1; }));
  }
  ASSERT_TRUE(sfu_is("ok 2 | uid=6001 streams=1 hears=6003:1 | uid=6003 streams=1 hears=6001:1"));

  // The member outside the conference hears when it ends.
  ASSERT_EQ(0, engines[2]->conf_leave(0));
  ASSERT_EQ(0, engines[0]->conf_leave(0));
  ASSERT_TRUE(sfu_is("ok 0"));
  ConfListener &out = apps[1];
  ASSERT_TRUE(out.wait([&] {
    for (auto &e : out.events)
      if (e.subject == kGroup && e.event == CONF_EVENT_ANNOUNCE) return true;
    return false;
  }));
}

}  // namespace
