// End-to-end protection through the stand-in service: two DBApp engines
// with protection on agree keys, exchange messages both ways, and the
// service's store and log never hold the text, while both users' stores do.
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.h"
#include "support/service_harness.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;

class Listener : public INotify {
 public:
  int on_message(MessageParams *, const char *, const uint8_t *, uint32_t) override { return 0; }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    if (status == STATUS_ONLINE) online = true;
    cv.notify_all();
    return 0;
  }
  int on_e2e_status(const char *, int state) override {
    std::lock_guard<std::mutex> lock(mu);
    states.push_back(state);
    return 0;
  }
  bool wait_online() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, milliseconds(20000), [&] { return online; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  std::vector<int> states;
};

// Every file under `dir` (the service's database, its journal and its log).
static std::string all_bytes(const std::string &dir) {
  std::string out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  closedir(d);
  return out;
}

class E2eFlowTest : public ::testing::Test {
 protected:
  // The service's directory is the test's, so it outlives stop() for the search.
  void SetUp() override { ASSERT_TRUE(svc.start(dir.file("service"))); }
  void TearDown() override {
    a.reset();
    b.reset();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  std::unique_ptr<DBApp> make(uint32_t uid, Listener *l) {
    std::unique_ptr<DBApp> e(new DBApp(dir.file("u" + std::to_string(uid)).c_str(), 400000));
    e->register_listener(0, l, 1);
    e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
    e->set_trusted_ca(svc.ca_file().c_str());
    EXPECT_EQ(e->set_credentials(svc.mint_token(uid).c_str()), 0);
    EXPECT_EQ(e->open_database("messages.db"), 0);
    EXPECT_EQ(e->e2e_set_level(1, 0), 1);
    EXPECT_EQ(e->start(), 0);
    return e;
  }
  static int send(DBApp *e, uint32_t id, const char *to, const std::string &text) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.expiry = UINT32_MAX;
    return e->message(&p, to, (const uint8_t *)text.data(), (uint32_t)text.size());
  }
  static int64_t count(DBApp *e, const std::string &where) {
    return e->db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }
  static bool wait_for(const std::function<bool()> &f, int ms = 20000) { return wait_until(f, ms); }

  ServiceHarness svc;
  TempDir dir;
  Listener la, lb;
  std::unique_ptr<DBApp> a, b;
};

TEST_F(E2eFlowTest, ServiceNeverSeesTheTextBothStoresDo) {
  a = make(4101, &la);
  b = make(4102, &lb);
  ASSERT_TRUE(la.wait_online() && lb.wait_online());
  // The first message opens the exchange and travels plain.
  ASSERT_EQ(send(a.get(), 1, "u4102", "hello, keys please"), SEND_OK);
  ASSERT_TRUE(wait_for([&] {
    return a->e2e_is_active("u4102") == 1 && b->e2e_is_active("u4101") == 1;
  })) << a->e2e_get_status("u4102") << " " << b->e2e_get_status("u4101");

  char fa[33], fb[33];
  ASSERT_EQ(a->e2e_get_fingerprint("u4102", 0, fa), 32);
  ASSERT_EQ(b->e2e_get_fingerprint("u4101", 0, fb), 32);
  EXPECT_STREQ(fa, fb);

  const int n = 10;
  for (int i = 0; i < n; i++) {
    std::string ta = "alpha-secret-" + std::to_string(i), tb = "bravo-secret-" + std::to_string(i);
    ASSERT_EQ(send(a.get(), 100 + i, "u4102", ta), SEND_OK);
    ASSERT_EQ(send(b.get(), 200 + i, "u4101", tb), SEND_OK);
  }
  ASSERT_TRUE(wait_for([&] {
    return count(b.get(), "sender='u4101' and cast(message as text) like 'alpha-secret-%'") == n &&
           count(a.get(), "sender='u4102' and cast(message as text) like 'bravo-secret-%'") == n;
  })) << count(b.get(), "sender='u4101'") << " " << count(a.get(), "sender='u4102'");
  EXPECT_EQ(count(a.get(), "cast(message as text) like 'alpha-secret-%'"), n);  // own copies
  EXPECT_TRUE(a->e2e_is_active("u4102") && b->e2e_is_active("u4101"));
  // Both keep the peer's keys beside the contact; a reset removes them there too.
  uint8_t *rec = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(b->e2e_load_peer("u4101", &rec, &len), 0);
  EXPECT_GT(len, 0u);
  free(rec);
  EXPECT_EQ(b->e2e_reset_peer("u4101"), 0);
  EXPECT_EQ(b->e2e_get_status("u4101"), 0);
  EXPECT_EQ(b->e2e_load_peer("u4101", &rec, &len), -1);

  a.reset();
  b.reset();
  ASSERT_TRUE(svc.stop());  // its store and log are complete on disk
  std::string seen = all_bytes(dir.file("service"));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.find("hello, keys please"), std::string::npos);  // the search does find text
  EXPECT_EQ(seen.find("alpha-secret"), std::string::npos);
  EXPECT_EQ(seen.find("bravo-secret"), std::string::npos);
  std::lock_guard<std::mutex> lock(la.mu);
  EXPECT_FALSE(la.states.empty());  // the state changes were reported
}

// Pinning the peer's certificate is enough to agree keys: no message has to
// open the exchange.
TEST_F(E2eFlowTest, LoadingAPeerCertificateAgreesKeysAtOnce) {
  a = make(4103, &la);
  b = make(4104, &lb);
  ASSERT_TRUE(la.wait_online() && lb.wait_online());
  std::string cert = dir.file("u4104.pem");
  ASSERT_EQ(b->e2e_save_certificate(cert.c_str()), 0);
  ASSERT_EQ(a->e2e_load_certificate("u4104", cert.c_str()), 0);
  ASSERT_TRUE(wait_for([&] {
    return a->e2e_is_active("u4104") == 1 && b->e2e_is_active("u4103") == 1;
  })) << a->e2e_get_status("u4104") << " " << b->e2e_get_status("u4103");
  ASSERT_EQ(send(a.get(), 1, "u4104", "sealed from the first"), SEND_OK);
  ASSERT_TRUE(wait_for([&] {
    return count(b.get(), "sender='u4103' and cast(message as text) = 'sealed from the first'") == 1;
  }));
  EXPECT_EQ(a->e2e_get_peer_info("u4104", 1), std::string("zalvio"));
}

}  // namespace
