// Users of the application layer talking through the stand-in service, for
// the end-to-end tests: an engine per user (or per device of a user), each
// with its own data folder, started and waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "support/service_harness.h"
#include "support/tempdir.h"

// Polls `ok` until it holds or the (generous) deadline passes.
bool eventually(const std::function<bool()> &ok, int ms = 15000);

// Starts a DBApp for `uid` with its database under `folder`, its
// notifications to `listener`, logged in to `svc`; `online` says when the
// listener saw it online (waited for, and a test failure when it never is).
std::unique_ptr<DBApp> start_app_user(ServiceHarness &svc, TempDir &dir, uint32_t uid,
                                      const std::string &folder, INotify *listener,
                                      const std::function<bool()> &online);
