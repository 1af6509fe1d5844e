// FakeMedia: a scripted media engine for tests, made by fake_media_factory.
//
// It records every operation it is told, answers an offer request and a
// remote description with a description of its own (through the observer,
// as a real engine would), and reports media connected once it holds both
// descriptions and its audio is unmuted. Each engine's record outlives the
// engine, so a test can also see that an engine was deleted.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zalvio_call.h"

struct FakeMediaLog {
  std::mutex lock;
  std::vector<std::string> ops;  // "start 0x11", "offer", "remote <sdp>", "mute 0x20", ...
  uint32_t callid = 0;
  bool deleted = false;
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return ops;
  }
};

ZalvioCall *fake_media_factory();
// Every engine made so far, oldest first; clear between tests.
std::vector<std::shared_ptr<FakeMediaLog>> fake_media_logs();
void fake_media_clear();
// The factory answers null from now on (when set).
void fake_media_fail(bool fail);
