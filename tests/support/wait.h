// Waiting in tests for something no listener reports: a row in a database,
// a counter of the stand-in service, a line in a peer's log, a process's
// output. The test polls the condition until it holds or a deadline passes.
//
// Deadlines are generous on purpose: a test on a loaded machine should
// take longer, not fail. A fixed sleep stays in a test only where the time
// itself is what is tested (a timer that expires, a window in which
// nothing may happen, pacing); such sleeps say so beside them.
#pragma once

#include <functional>

// Polls `done` every few milliseconds; true as soon as it holds, false
// when it still does not after `timeout_ms`.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000);
