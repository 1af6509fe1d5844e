// The engine against the real stand-in service on loopback: login with a
// challenge and with a ticket, TLS resumption, redirects, hold-offs,
// authentication failures and the server's "O", "K" and "J" frames.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/engine_helper.h"
#include "core/loginapi.h"
#include "core/net.h"
#include "support/engine_access.h"
#include "support/tempdir.h"
#include "support/capture.h"
#include "util/mutex.h"

namespace {

using std::chrono::milliseconds;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override {
    for (auto &e : engines) {
      e->stop();
      e->wait();
    }
    engines.clear();
    recorders.clear();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  // Recorders live in the fixture: they must outlive the engines.
  StatusRecorder &recorder() {
    recorders.emplace_back(new StatusRecorder);
    return *recorders.back();
  }
  CAPI *engine(uint32_t uid, StatusRecorder *rec) {
    engines.emplace_back(new CAPI("", 0));
    CAPI *e = engines.back().get();
    e->register_listener(0, rec, 1);
    EngineSetup::configure(e, svc, svc.mint_token(uid));
    return e;
  }
  ServiceHarness svc;
  std::vector<std::unique_ptr<StatusRecorder>> recorders;
  std::vector<std::unique_ptr<CAPI>> engines;
};

TEST_F(LoginTest, ChallengeThenTicketWithResumedSession) {
  StatusRecorder &rec = recorder();
  CAPI *e = engine(1001, &rec);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  auto first = svc.logins(1001);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].via, "challenge");
  EXPECT_EQ(first[0].frames, 2);    // exactly two login frames
  EXPECT_EQ(first[0].identity, 0);  // the second carries no identity items
  EXPECT_EQ(first[0].answer, 0);

  // Reconnect: the ticket logs in at once, over a resumed TLS session.
  e->stop();
  e->wait();
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE, 2));
  auto second = svc.logins(1001);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1].via, "ticket");
  EXPECT_EQ(second[1].frames, 1);
  EXPECT_TRUE(second[1].resumed);
}

TEST_F(LoginTest, TwoEnginesStayOnlineAcrossPings) {
  svc.stop();
  ASSERT_TRUE(svc.start("", {"--ping", "1"}));
  StatusRecorder &a = recorder(), &b = recorder();
  ASSERT_EQ(engine(2001, &a)->start(), 0);
  ASSERT_EQ(engine(2002, &b)->start(), 0);
  ASSERT_TRUE(a.wait_for(STATUS_ONLINE));
  ASSERT_TRUE(b.wait_for(STATUS_ONLINE));
  std::this_thread::sleep_for(milliseconds(3500));  // several ping rounds
  EXPECT_EQ(a.count(STATUS_OFFLINE), 0);
  EXPECT_EQ(b.count(STATUS_OFFLINE), 0);
  EXPECT_TRUE(svc.wait_online(2001));
  EXPECT_TRUE(svc.wait_online(2002));
}

// A first redirect from the normal service is followed at once, to another
// normal host or to an on-premise one (modes 10 and 11).
TEST_F(LoginTest, RedirectIsFollowed) {
  std::string port = std::to_string(svc.port());
  uint32_t uid = 1002;
  for (const char *mode : {"", " mode=10", " mode=11"}) {
    SCOPED_TRACE(mode);
    StatusRecorder &rec = recorder();
    CAPI *e = engine(uid, &rec);
    std::string rule = "redirect uid=" + std::to_string(uid) + " host=127.0.0.1 port=" + port +
                       " validity=600" + mode;
    ASSERT_EQ(svc.admin(rule).substr(0, 2), "ok");
    ASSERT_EQ(e->start(), 0);
    ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
    auto logins = svc.logins(uid);
    ASSERT_GE(logins.size(), 2u);
    EXPECT_EQ(logins[0].answer, LOGIN_REDIRECT);
    EXPECT_EQ(logins.back().answer, 0);
    EXPECT_EQ(rec.count(STATUS_CONNECTFAILED), 0);  // followed within one attempt
    uid += 100;
  }
}

// The service's own failure is an ordinary refusal, never "on-premise
// server down": here a redirect too large for a frame.
TEST_F(LoginTest, ServiceFailureIsAnOrdinaryRefusal) {
  StatusRecorder &rec = recorder();
  CAPI *e = engine(1009, &rec);
  std::string blob(2 * 1100, 'a');
  ASSERT_EQ(svc.admin("redirect uid=1009 host=127.0.0.1 blob=" + blob).substr(0, 2), "ok");
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_CONNECTFAILED));
  EXPECT_EQ(rec.count(STATUS_ONPREMISE_DOWN), 0);
  auto logins = svc.logins(1009);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().answer, 0x80);
}

TEST_F(LoginTest, HoldOffDelaysTheNextAttempt) {
  StatusRecorder &rec = recorder();
  CAPI *e = engine(1003, &rec);
  // Hold off for 3 s.
  ASSERT_EQ(svc.admin("answer uid=1003 op=0x85 param=3").substr(0, 2), "ok");
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_CONNECTFAILED));
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));
  auto gap = rec.when(STATUS_CONNECTING, 1) - rec.when(STATUS_CONNECTFAILED, 0);
  EXPECT_GE(gap, milliseconds(2500));
  // The refusal counted as a failure until this login: a restart owes it no back-off.
  EngineTestAccess in{*e};
  MutexGuard guard(in.settings_lock());
  EXPECT_EQ(in.settings().failures, 0u);
}

TEST_F(LoginTest, AuthenticationFailureStopsAndIsRemembered) {
  StatusRecorder &rec = recorder();
  CAPI *e = engine(1004, &rec);
  ASSERT_EQ(svc.admin("refuse uid=1004").substr(0, 2), "ok");
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_STOPPED));
  EXPECT_GE(rec.count(STATUS_AUTHFAIL), 1);
  e->wait();
  rec.clear();
  EXPECT_EQ(e->start(), -1);  // this engine never starts again
}

TEST_F(LoginTest, ServerFramesSignOutCloseAndPingRequest) {
  StatusRecorder &rec = recorder();
  CAPI *e = engine(1005, &rec);
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE));

  ASSERT_EQ(svc.admin("pingreq uid=1005").substr(0, 2), "ok");  // answered, stays online
  ASSERT_EQ(svc.admin("close uid=1005").substr(0, 2), "ok");    // "K": reconnect
  ASSERT_TRUE(rec.wait_for(STATUS_OFFLINE));
  ASSERT_TRUE(rec.wait_for(STATUS_ONLINE, 2));

  ASSERT_EQ(svc.admin("signout uid=1005").substr(0, 2), "ok");  // "O": the engine stops
  ASSERT_TRUE(rec.wait_for(STATUS_SIGNOUT));
  ASSERT_TRUE(rec.wait_for(STATUS_STOPPED));
}

TEST_F(LoginTest, LocalhostAndBracketedIPv6Connect) {
  ServiceHarness v6;  // the service's certificate names both
  ASSERT_TRUE(v6.start("", {"--listen", "[::1]:0"}));
  struct Case {
    ServiceHarness *svc;
    std::string host;
    uint32_t uid;
  } cases[] = {{&svc, "localhost", 1011}, {&v6, "[::1]", 1012}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    StatusRecorder &rec = recorder();
    engines.emplace_back(new CAPI("", 0));
    CAPI *e = engines.back().get();
    e->register_listener(0, &rec, 1);
    EngineSetup::configure(e, *c.svc, c.svc->mint_token(c.uid));
    ASSERT_EQ(e->set_server((c.host + ":" + std::to_string(c.svc->port())).c_str()), 0);
    ASSERT_EQ(e->start(), 0);
    EXPECT_TRUE(rec.wait_for(STATUS_ONLINE));
    e->stop();
    e->wait();
  }
  EXPECT_TRUE(v6.stop());
}

TEST(ServerAddress, SplitsHostAndPort) {
  struct Case {
    const char *text;
    int result;
    const char *host;
    uint16_t port;
  } cases[] = {
      {"chat.example:443", 0, "chat.example", 443},
      {"chat.example", 0, "chat.example", 0},
      {"localhost:5223", 0, "localhost", 5223},
      {"[::1]:8443", 0, "::1", 8443},
      {"[::1]", 0, "::1", 0},
      {"::1", 0, "::1", 0},  // a bare IPv6 literal has no port
      {"[fe80::1]:0", -1, "", 0},
      {"host:65536", -1, "", 0},
      {"host:", -1, "", 0},
      {":443", -1, "", 0},
      {"[::1]x", -1, "", 0},
      {"[]:1", -1, "", 0},
      {"[::1", -1, "", 0},
      {"", -1, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char host[65] = "";
    uint16_t port = 7;
    ASSERT_EQ(net_split_server(c.text, host, sizeof host, &port), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  char small[8];
  uint16_t port;
  EXPECT_EQ(net_split_server("longer.example", small, sizeof small, &port), -1);  // never cut
  for (const char *h : {"chat.example", "localhost", "::1", "10.0.0.1"}) EXPECT_TRUE(net_host_allowed(h)) << h;
  for (const char *h : {"intranet", ""}) EXPECT_FALSE(net_host_allowed(h)) << h;
}

// The identity items' flags (item 10) tell the service whether this side
// protects its messages end to end.
TEST(LoginRequest, IdentityFlagsSayWhetherProtectionIsOn) {
  TempDir dir;
  CAPI e(dir.path().c_str(), 100000);
  auto identity_flags = [&e]() -> int64_t {
    uint8_t buf[1024];
    TlvBuffer t;
    tlv_init(&t, buf, sizeof buf);
    EngineTestAccess{e}.put_identity_items(&t);
    TlvBuffer r;
    tlv_init(&r, (const void *)buf, t.pos);
    uint32_t type, n;
    const uint8_t *v;
    while (r.pos < r.cap && r.get(&type, &n, &v) == 0)
      if (type == 10) return (int64_t)tlv_uint(v, n, 4);
    return -1;
  };
  int64_t off = identity_flags();
  ASSERT_GE(off, 0);
  EXPECT_EQ(off & 0x2000, 0);
  ASSERT_EQ(e.e2e_set_level(1, 0), 1);
  EXPECT_EQ(identity_flags(), off | 0x2000);
  ASSERT_EQ(e.e2e_set_level(0, 0), 0);
  EXPECT_EQ(identity_flags(), off);
}

TEST_F(LoginTest, UntrustedServiceFailsTheHandshake) {
  StatusRecorder &rec = recorder();
  engines.emplace_back(new CAPI("", 0));
  CAPI *e = engines.back().get();
  e->register_listener(0, &rec, 1);
  e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
  e->set_credentials(svc.mint_token(1006).c_str());  // no trusted CA added
  StdoutCapture out;
  ASSERT_EQ(e->start(), 0);
  ASSERT_TRUE(rec.wait_for(STATUS_CONNECTFAILED));
  e->stop();
  e->wait();
  EXPECT_TRUE(out.contains("Certificate verification error"));
  EXPECT_EQ(rec.count(STATUS_ONLINE), 0);
}

}  // namespace
