#include "core/engine_helper.h"

#include <string>
#include <thread>

int StatusRecorder::on_status(int status, uint32_t detail, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_.push_back(status);
  details_.push_back(detail);
  times_.push_back(std::chrono::steady_clock::now());
  cv_.notify_all();
  return 0;
}

bool StatusRecorder::wait_for(int status, int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    int c = 0;
    for (int s : statuses_) c += s == status;
    return c >= n;
  });
}

int StatusRecorder::count(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  int c = 0;
  for (int s : statuses_) c += s == status;
  return c;
}

std::vector<int> StatusRecorder::seen() {
  std::lock_guard<std::mutex> lock(mu_);
  return statuses_;
}

void StatusRecorder::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  statuses_.clear();
  details_.clear();
  times_.clear();
}

std::chrono::steady_clock::time_point StatusRecorder::when(int status, int nth) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < statuses_.size(); i++)
    if (statuses_[i] == status && nth-- == 0) return times_[i];
  return {};
}

uint32_t StatusRecorder::detail(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = statuses_.size(); i-- > 0;)
    if (statuses_[i] == status) return details_[i];
  return 0;
}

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
