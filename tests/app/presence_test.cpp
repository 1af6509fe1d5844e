#include "app/presence.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A host with a clock the test moves, timers it fires by hand and a log of
// what went out.
struct FakeHost : PresenceHost {
  uint64_t now = 1800000000000ull;
  uint64_t since = now - 60000;
  std::vector<std::string> events;
  std::vector<std::string> sent;
  std::map<TimerEntry *, std::pair<uint64_t, uint8_t>> timers;  // due, kind
  std::map<std::string, uint64_t> stored;
  int subscriptions = 0;

  uint64_t presence_now_ms() override { return now; }
  uint64_t presence_online_since_ms() override { return since; }
  void presence_event(const char *a, uint32_t gid, int type, int value) override {
    events.push_back(std::string(a) + " " + std::to_string(gid) + " " + std::to_string(type) +
                     " " + std::to_string(value));
  }
  void presence_store_last_seen(const char *a, uint64_t when) override { stored[a] = when; }
  uint64_t presence_load_last_seen(const char *a) override {
    return stored.count(a) ? stored[a] : 0;
  }
  void presence_timer(TimerEntry *e, uint64_t delay, uint8_t kind) override {
    if (delay) timers[e] = {now + delay, kind};
    else timers.erase(e);
  }
  int presence_send(const char *peer, uint32_t gid, int type, int value, uint32_t d,
                    uint32_t) override {
    sent.push_back(std::string(peer ? peer : "-") + " " + std::to_string(gid) + " " +
                   std::to_string(type) + " " + std::to_string(value) + " " + std::to_string(d));
    return 0;
  }
  int presence_request(const char *) override { return ++subscriptions, 0; }
  bool presence_is_self(const char *a) override { return std::string(a) == "me"; }

  // Moves the clock and fires what came due.
  void advance(PresenceTable *t, uint64_t ms) {
    now += ms;
    for (bool fired = true; fired;) {
      fired = false;
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.first > now) continue;
        TimerEntry *e = it->first;
        int kind = it->second.second;
        timers.erase(it);
        t->on_timeout(e->user, kind);
        fired = true;
        break;
      }
    }
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

typedef std::vector<std::string> Lines;

TEST(Presence, UnvouchedOnlineTurnsOfflineAndTheNextOnlineIsDelivered) {
  FakeHost h;
  PresenceTable t(&h);
  t.report("bob", 0, 0);
  EXPECT_EQ(h.take(), (Lines{"bob 0 1 1"}));
  EXPECT_EQ(t.is_online("bob"), 1);
  EXPECT_EQ(t.last_seen("bob"), 0);
  h.advance(&t, 15000);
  EXPECT_TRUE(h.take().empty());
  h.advance(&t, 1500);
  EXPECT_EQ(h.take(), (Lines{"bob 0 2 0"}));
  EXPECT_EQ(t.is_online("bob"), 0);
  EXPECT_EQ(t.last_seen("bob"), 16);
  // Not a repeat of what the application last heard.
  t.report("bob", 0, 0);
  EXPECT_EQ(h.take(), (Lines{"bob 0 1 1"}));
}

TEST(Presence, ReportsWithValidityOrderAndBadTimes) {
  FakeHost h;
  PresenceTable t(&h);
  // Online, vouched for 30 minutes: no freshness timer, still online later.
  t.report("bob", 0, 1800);
  h.advance(&t, 60000);
  EXPECT_EQ(t.is_online("bob"), 1);
  // Offline seen a minute ago ends the online state; an older offline
  // report says nothing new.
  t.report("bob", 60, 1800);
  EXPECT_EQ(h.take(), (Lines{"bob 0 1 1", "bob 0 2 0"}));
  t.report("bob", 120, 1800);
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(t.is_online("bob"), 0);
  EXPECT_EQ(t.last_seen("bob"), 60);
  EXPECT_EQ(h.stored["bob"], h.now - 60000);
  // Unknown, and a time before the epoch, are no time.
  t.report("carol", -1, 0);
  EXPECT_EQ(t.last_seen("carol"), -1);
  t.report("dave", (int64_t)1 << 40, 0);
  EXPECT_EQ(t.last_seen("dave"), -1);
  // A peer never reported, the user itself.
  EXPECT_EQ(t.last_seen("erin"), -1);
  EXPECT_EQ(t.is_online("me"), 0);
  // Asking about a peer subscribes to it, at most every 15 s.
  EXPECT_EQ(t.is_online("erin"), 0);
  EXPECT_EQ(t.is_online("erin"), 0);
  EXPECT_EQ(h.subscriptions, 1);
  h.now += PRESENCE_REQUEST_GAP_MS;
  EXPECT_EQ(t.is_online("erin"), 0);
  EXPECT_EQ(h.subscriptions, 2);
}

TEST(Presence, TypingLastsItsDurationCappedAndRepeatsAreQuiet) {
  FakeHost h;
  PresenceTable t(&h);
  struct Case {
    uint32_t duration;
    uint64_t lasts;
  } cases[] = {{0, 5000}, {8000, 8000}, {600000, 60000}, {0xFFFFFFFF, 60000}};
  for (const Case &c : cases) {
    t.activity("bob", 9, ACTIVITY_TYPING, 0, c.duration);
    EXPECT_EQ(h.take(), (Lines{"bob 9 3 0"})) << c.duration;
    EXPECT_EQ(t.is_typing("bob", 9), 1);
    EXPECT_EQ(t.is_typing("bob", 0), 0);
    h.advance(&t, c.lasts / 2);
    t.activity("bob", 9, ACTIVITY_TYPING, 0, 0);  // a repeat: nothing new
    EXPECT_TRUE(h.take().empty());
    h.advance(&t, PRESENCE_TYPING_MAX_MS + 1);
    EXPECT_EQ(h.take(), (Lines{"bob 9 4 0"})) << c.duration;
    EXPECT_EQ(t.is_typing("bob", 9), 0);
  }
  // Offline ends typing at once.
  t.activity("bob", 0, ACTIVITY_TYPING, 0, 0);
  t.activity("bob", 0, ACTIVITY_ONLINE, 2, 0);
  EXPECT_EQ(h.take(), (Lines{"bob 0 3 0", "bob 0 1 2"}));
  EXPECT_EQ(t.is_typing("bob", 0), 0);
  EXPECT_EQ(t.is_online("bob"), 0);
}

TEST(Presence, OwnTypingIsThrottled) {
  FakeHost h;
  PresenceTable t(&h);
  EXPECT_EQ(t.send("bob", 0, ACTIVITY_TYPING, 0, 0, 0), 0);
  h.now += 1000;
  EXPECT_EQ(t.send("bob", 0, ACTIVITY_TYPING, 0, 0, 0), 0);  // within 2 s: suppressed
  h.now += 1001;
  // A longer interval asked for is capped at 4 s: suppressed at 2 s, sent at 6 s.
  EXPECT_EQ(t.send("bob", 0, ACTIVITY_TYPING, 0, 60000, 0), 0);
  h.now += 4000;
  EXPECT_EQ(t.send("bob", 0, ACTIVITY_TYPING, 0, 60000, 0), 0);
  EXPECT_EQ(t.send("bob", 0, ACTIVITY_TYPING_STOPPED, 0, 0, 0), 0);  // another type: sent
  EXPECT_EQ(t.send(nullptr, 0, ACTIVITY_TYPING, 0, 0, 0), -1);
  EXPECT_EQ(h.sent, (Lines{"bob 0 3 0 5000", "bob 0 3 0 5000", "bob 0 4 0 0"}));
}

}  // namespace
