// An engine pointed at a stand-in service on loopback, for the end-to-end
// tests of the core (the status recorder is shared by every test folder).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/api.h"
#include "support/status_recorder.h"
#include "support/service_harness.h"
#include "support/wait.h"

// Builds a CAPI (or a subclass) that talks to `svc` as user `uid`.
struct EngineSetup {
  static void configure(CAPI *engine, ServiceHarness &svc, const std::string &token);
};
