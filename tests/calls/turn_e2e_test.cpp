// Call servers end to end: the stand-in service's login names an ICE
// request endpoint (nginx over HTTPS with the test's CA, or the stand-in's
// own in zalvio-storage); a callee that prepares its call gets the TURN
// servers from it, and after a restart from its stored answer without
// asking again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "http/http.h"
#include "service/storage/ice.h"
#include "support/fake_media.h"
#include "support/http_peers.h"
#include "support/service_harness.h"
#include "support/storage_harness.h"
#include "support/tempdir.h"

namespace {

using std::chrono::milliseconds;

const char kAnswer[] =
    "{\"lifetimeDuration\": 600, \"iceServers\": [{\"urls\": [\"stun:127.0.0.1:3478\"]}, "
    "{\"urls\": [\"turn:127.0.0.1:3478?transport=udp\", \"turn:127.0.0.1:3478?transport=tcp\"], "
    "\"username\": \"u\", \"credential\": \"c\"}]}";

class Listener : public INotify {
 public:
  int on_call(uint32_t, uint32_t, uint32_t status, const char *, uint32_t, uint64_t flags, uint64_t, uint64_t,
              uint32_t) override {
    if (flags & CALL_PROXY_FLAG) return 0;
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(status);
    cv.notify_all();
    return 0;
  }
  int on_call_server(int kind, const char *url, const char *user, const char *cred) override {
    std::lock_guard<std::mutex> g(mu);
    servers.push_back(std::to_string(kind) + (url ? std::string(" ") + url + " " + user + " " + cred : ""));
    cv.notify_all();
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> g(mu);
    online += status == STATUS_ONLINE;
    cv.notify_all();
    return 0;
  }
  template <typename F>
  bool wait(F done) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, milliseconds(15000), done);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> calls;
  std::vector<std::string> servers;
  int online = 0;
};

class TurnE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { fake_media_clear(); }
  void TearDown() override {
    a.reset();
    b.reset();
    if (HasFailure()) printf("%s\n%s\n", svc.log().c_str(), storage.log().c_str());
    EXPECT_TRUE(svc.stop());
    fake_media_clear();
  }
  // The endpoint is nginx answering with kAnswer.
  void start_with_nginx() {
    ASSERT_TRUE(pki.make(dir.path()));
    ASSERT_TRUE(nginx.start(dir, pki));
    ASSERT_EQ(http_add_trusted_ca(pki.ca.c_str()), 0);
    mkdir((nginx.www + "/post").c_str(), 0755);
    write_file(nginx.www + "/post/ice.json", kAnswer);
    ASSERT_TRUE(svc.start("", {"--ice-url", nginx.tls_url("/post/ice.json"), "--turn-options", "3"}));
  }
  // The endpoint is zalvio-storage on the service's directory (it makes the
  // CA and certificate the service then uses).
  void start_with_storage(const std::vector<std::string> &extra) {
    std::string home = dir.file("service");
    mkdir(home.c_str(), 0700);
    ASSERT_TRUE(storage.start(home, extra));
    ASSERT_TRUE(svc.start(home, {"--ice-url", storage.base_url() + ICE_PATH, "--turn-options", "3"}));
    ASSERT_EQ(http_add_trusted_ca(svc.ca_file().c_str()), 0);
  }
  // The endpoint's line for each ICE request so far.
  std::vector<std::string> ice_requests() {
    std::vector<std::string> out;
    std::string log = storage.log();
    for (size_t p = 0, e; (e = log.find('\n', p)) != std::string::npos; p = e + 1)
      if (log.compare(p, 4, "ice ") == 0) out.push_back(log.substr(p, e - p));
    return out;
  }
  std::unique_ptr<DBApp> make(uint32_t uid, Listener *l) {
    std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
    e->register_listener(0, l, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    EXPECT_EQ(0, e->set_credentials(svc.mint_token(uid).c_str()));
    EXPECT_EQ(0, e->open_database("messages.db"));
    e->set_call_factory(0, fake_media_factory);
    int before = l->online;
    EXPECT_EQ(0, e->start());
    EXPECT_TRUE(l->wait([&] { return l->online > before; }));
    return e;
  }
  // Alice calls Bob; Bob prepares the call and gets its servers; Bob
  // declines.
  std::vector<std::string> call_and_prepare() {
    size_t invites = 0;
    {
      std::lock_guard<std::mutex> g(b_app.mu);
      b_app.servers.clear();
      for (uint32_t s : b_app.calls) invites += s == CALL_INVITE;
    }
    EXPECT_EQ(0, a->call_start("u7002", 0));
    EXPECT_TRUE(b_app.wait([&] {
      size_t n = 0;
      for (uint32_t s : b_app.calls) n += s == CALL_INVITE;
      return n > invites;
    }));
    EXPECT_EQ(0, b->call_prepare(0));
    EXPECT_TRUE(b_app.wait([&] { return !b_app.servers.empty() && b_app.servers.back() == "1"; }));
    b->turn.wait_idle(30000);
    EXPECT_EQ(0, b->call_hangup(0, -1));
    EXPECT_TRUE(a_app.wait([&] { return !a_app.calls.empty() && (a_app.calls.back() & CALL_END_BIT); }));
    std::lock_guard<std::mutex> g(b_app.mu);
    return b_app.servers;
  }

  TempDir dir;
  TestPki pki;
  NginxPeer nginx;
  ServiceHarness svc;
  StorageHarness storage;
  Listener a_app, b_app;
  std::unique_ptr<DBApp> a, b;
};

TEST_F(TurnE2ETest, ServersFetchedOnceThenFromTheStoreAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(start_with_nginx());
  a = make(7001, &a_app);
  b = make(7002, &b_app);
  const std::vector<std::string> want = {"1 turn:127.0.0.1:3478?transport=udp u c",
                                         "1 turn:127.0.0.1:3478?transport=tcp u c", "1"};
  EXPECT_EQ(call_and_prepare(), want);
  ASSERT_EQ(nginx.log_lines().size(), 1u);

  b.reset();  // Bob's application ends and starts again
  b = make(7002, &b_app);
  EXPECT_EQ(call_and_prepare(), want);
  EXPECT_EQ(nginx.log_lines().size(), 1u);  // the stored answer served
}

// The stand-in's own endpoint, failing its first request: the callee's
// first call gets no servers (the end of the list all the same), the next
// one fetches them for the callee's own user, and after a restart the same
// servers and credentials come from the store.
TEST_F(TurnE2ETest, StorageEndpointRecoversThenServesFromTheStore) {
  ASSERT_NO_FATAL_FAILURE(start_with_storage({"--ice-fail", "1"}));
  a = make(7001, &a_app);
  b = make(7002, &b_app);
  EXPECT_EQ(call_and_prepare(), std::vector<std::string>{"1"});
  EXPECT_EQ(b->turn.failures(0), 1);

  std::vector<std::string> got = call_and_prepare();
  ASSERT_EQ(got.size(), 3u);
  const char *transports[] = {"udp", "tcp"};  // turns: is not for the media layer
  for (int i = 0; i < 2; i++) {
    std::string prefix = std::string("1 turn:127.0.0.1:3478?transport=") + transports[i] + " ";
    EXPECT_EQ(got[i].compare(0, prefix.size(), prefix), 0) << got[i];
    size_t user = prefix.size(), blank = got[i].find(' ', user);
    ASSERT_NE(blank, std::string::npos) << got[i];
    std::string username = got[i].substr(user, blank - user);
    EXPECT_EQ(username.substr(username.find(':')), ":7002");  // expiry:uid
    EXPECT_EQ(got[i].size() - blank - 1, 28u) << got[i];  // base64 of an HMAC-SHA1
  }
  EXPECT_EQ(got[2], "1");
  EXPECT_EQ(b->turn.failures(0), 0);
  EXPECT_EQ(ice_requests(), (std::vector<std::string>{"ice u7002: 503", "ice u7002: 200"}));

  b.reset();
  b = make(7002, &b_app);
  EXPECT_EQ(call_and_prepare(), got);
  EXPECT_EQ(ice_requests().size(), 2u);
}

}  // namespace
