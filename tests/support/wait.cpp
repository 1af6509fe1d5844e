#include "support/wait.h"

#include <chrono>
#include <thread>

bool wait_until(const std::function<bool()> &done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // Checked once more after the deadline: a condition that came true
    // while this thread was not scheduled still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
