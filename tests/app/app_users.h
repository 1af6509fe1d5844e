// Users of the application layer talking through the stand-in service, for
// the end-to-end tests: an engine per user (or per device of a user), each
// with its own data folder, started and waited for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include "app/app.h"
#include "support/service_harness.h"
#include "support/tempdir.h"
#include "support/wait.h"

// Polls `ok` until it holds or the (generous) deadline passes.
inline bool eventually(const std::function<bool()> &ok, int ms = 15000) { return wait_until(ok, ms); }

// Starts a DBApp for `uid` with its database under `folder`, its
// notifications to `listener`, logged in to `svc`; `online` says when the
// listener saw it online (waited for, and a test failure when it never is).
std::unique_ptr<DBApp> start_app_user(ServiceHarness &svc, TempDir &dir, uint32_t uid,
                                      const std::string &folder, INotify *listener,
                                      const std::function<bool()> &online);

// A fixture of up to four engines through one service, each reporting to a
// listener of type L (which has `mu` and `online`).
template <typename L>
class AppUsersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  void TearDown() override {
    for (auto &e : engines) e.reset();
    if (HasFailure()) printf("%s\n", svc.log().c_str());
    EXPECT_TRUE(svc.stop());
  }
  DBApp *user(int slot, uint32_t uid, const std::string &folder) {
    L *l = &apps[slot];
    engines[slot] = start_app_user(svc, dir, uid, folder, l, [l] {
      std::lock_guard<std::mutex> lock(l->mu);
      return l->online;
    });
    return engines[slot].get();
  }
  // A text message with a fresh id; its id.
  static uint64_t send(DBApp *e, const char *peer, uint32_t gid, const std::string &text,
                       uint64_t flags = 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = e->random_id();
    p.groupid = gid;
    p.expiry = UINT32_MAX;
    p.flags = flags;
    EXPECT_EQ(e->message(&p, gid ? nullptr : peer, (const uint8_t *)text.data(),
                         (uint32_t)text.size()),
              SEND_OK);
    return p.id;
  }

  ServiceHarness svc;
  TempDir dir;
  L apps[4];
  std::unique_ptr<DBApp> engines[4];
};
