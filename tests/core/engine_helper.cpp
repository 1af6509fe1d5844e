#include "core/engine_helper.h"

#include <string>
#include <thread>

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void EngineSetup::configure(CAPI *engine, ServiceHarness &svc, const std::string &token) {
  // Each engine keeps its files (fingerprint, ...) in the service's
  // temporary directory, removed with it.
  static int counter = 0;
  std::string dir = svc.dir() + "/engine-" + std::to_string(++counter);
  engine->set_paths(dir.c_str(), nullptr);
  engine->set_server(("127.0.0.1:" + std::to_string(svc.port())).c_str());
  engine->set_trusted_ca(svc.ca_file().c_str());
  engine->set_credentials(token.c_str());
}
