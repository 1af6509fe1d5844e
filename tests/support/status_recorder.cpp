/*
 * Each on_status report is stored under one mutex as a status, a detail and a time in three
 * parallel vectors of equal length, so index i of each describes the same report. Waiters on the
 * condition variable are woken on every report and count again. The queries scan these vectors,
 * and clear() empties all three together.
 */
#include "support/status_recorder.h"

// The last two arguments are ignored, and 0 is always returned.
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
  // The predicate is checked again on each notify and on spurious wakeups. It counts every report
  // since the last clear(), including those that came before the wait began.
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
  // nth goes down only on matches, so nth=1 returns the second match; with fewer matches the
  // result is a default time_point.
  for (size_t i = 0; i < statuses_.size(); i++)
    if (statuses_[i] == status && nth-- == 0) return times_[i];
  return {};
}

uint32_t StatusRecorder::detail(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  // The scan runs backwards so the latest report wins.
  for (size_t i = statuses_.size(); i-- > 0;)
    if (statuses_[i] == status) return details_[i];
  return 0;
}
