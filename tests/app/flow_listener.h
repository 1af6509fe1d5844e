// FlowListener: what the flow tests hear as a user — the texts of the
// messages reported, whether the engine is online, and the profiles
// reported as "uid name". Tests derive from it to hear more.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"

class FlowListener : public INotify {
 public:
  int on_message(MessageParams *, const char *, const uint8_t *payload, uint32_t len) override {
    std::lock_guard<std::mutex> lock(mu);
    texts.emplace_back((const char *)payload, len);
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu);
    online = status == STATUS_ONLINE;
    return 0;
  }
  int on_profile(ContactRecord *c) override {
    std::lock_guard<std::mutex> lock(mu);
    profiles.push_back(std::to_string(c->profile.uid) + " " + name_of(c));
    return 0;
  }
  bool got(const std::string &text) { return has(texts, text); }
  bool saw_profile(const std::string &record) { return has(profiles, record); }

  std::mutex mu;
  bool online = false;               // mu
  std::vector<std::string> texts;    // mu
  std::vector<std::string> profiles; // mu

 protected:
  static std::string name_of(const ContactRecord *c) {
    const ProfileBytes &n = c->profile.text8;
    return std::string((const char *)n.p, n.p ? n.len : 0);
  }
  bool has(const std::vector<std::string> &list, const std::string &item) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(list.begin(), list.end(), item) != list.end();
  }
};
