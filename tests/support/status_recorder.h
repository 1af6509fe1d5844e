// A listener that records every connection status with its detail and
// time, and lets a test wait for one; tests derive from it to record more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/notify.h"

// Records statuses (and whatever a test adds on top).
class StatusRecorder : public INotify {
 public:
  virtual ~StatusRecorder() = default;  // tests own recorders through base pointers
  int on_status(int status, uint32_t detail, uint32_t, uint32_t) override;
  // Waits until `status` was reported `count` times in all.
  bool wait_for(int status, int count = 1, int timeout_ms = 10000);
  int count(int status);
  std::vector<int> seen();
  void clear();
  // Time of the n-th report of `status` (0-based).
  std::chrono::steady_clock::time_point when(int status, int nth);
  // Detail of the last report of `status` (0 when none came).
  uint32_t detail(int status);

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> statuses_;
  std::vector<uint32_t> details_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};
