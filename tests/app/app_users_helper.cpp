// Users of the application layer for end-to-end tests. See app_users.h.
#include "app_users.h"

#include <gtest/gtest.h>

// Builds an engine in its own folder, aimed at the loopback service and trusting its CA, then
// starts it. A failed step is recorded as a non-fatal failure, and the engine is still returned.
std::unique_ptr<DBApp> start_app_user(ServiceHarness &svc, TempDir &dir, uint32_t uid,
                                      const std::string &folder, INotify *listener,
                                      const std::function<bool()> &online) {
  std::unique_ptr<DBApp> e(new DBApp(dir.file(folder).c_str(), 4000));
  // Registered before start(), so the listener is in place when the online notice arrives.
  e->register_listener(0, listener, 1);
  e->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
  e->set_trusted_ca(svc.ca_file().c_str());
  EXPECT_EQ(e->set_credentials(svc.mint_token(uid).c_str()), 0);
  EXPECT_EQ(e->open_database("messages.db"), 0);
  EXPECT_EQ(e->start(), 0);
  EXPECT_TRUE(eventually(online));
  return e;
}
