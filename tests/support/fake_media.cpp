// The scripted media engine (fake_media.h).
#include "support/fake_media.h"

#include <cstdio>

namespace {

// g_lock guards every engine's log and the fail flag, because engines can be made and inspected
// from different threads.
std::mutex g_lock;
std::vector<std::shared_ptr<FakeMediaLog>> g_logs;
bool g_fail = false;

// Each engine shares its FakeMediaLog with g_logs through a shared_ptr, so the record outlives the
// engine.
class FakeMedia : public ZalvioCall {
 public:
  explicit FakeMedia(std::shared_ptr<FakeMediaLog> log) : log_(std::move(log)) {}
  ~FakeMedia() override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->deleted = true;
  }
  // Only reset, start, offer, remote, hangup, mute and update are recorded; the plain setters
  // return 0 and leave no record.
  int reset() override { return note("reset"); }
  int set_uid(uint32_t) override { return 0; }
  int set_flag(int) override { return 0; }
  int set_pair(int, int) override { return 0; }
  int set_value(int) override { return 0; }
  int set_observer(ZalvioCallObserver *o) override {
    observer_ = o;
    return 0;
  }
  int set_listener(void *, uint32_t callid) override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->callid = callid;
    return 0;
  }
  int set_version(int) override { return 0; }
  int reserved_9() override { return 0; }
  // Audio starts on unless ZALVIO_CALL_AUDIO_MUTED is set in flags; for example, flags 17 is
  // recorded as "start 0x11".
  int start(uint32_t flags, int) override {
    audio_on_ = !(flags & ZALVIO_CALL_AUDIO_MUTED);
    return note(hex("start", flags));
  }
  int create_offer() override {
    note("offer");
    return describe("v=0 fake-offer");
  }
  // If no local description exists yet, it answers with one through the observer before trying to
  // connect. An earlier offer means no answer is produced here.
  int set_remote_sdp(uint32_t, const char *data, int len) override {
    note("remote " + std::string(data, len));
    remote_ = true;
    if (!local_) describe("v=0 fake-answer");
    return connect_if_ready();
  }
  int reserved_13() override { return -1; }
  int hangup() override { return note("hangup"); }
  // The unmute bit is applied before the mute bit, so a value carrying both leaves audio off.
  int set_mute(uint32_t bits) override {
    note(hex("mute", bits));
    if (bits & ZALVIO_UNMUTE_AUDIO) audio_on_ = true;
    if (bits & ZALVIO_MUTE_AUDIO) audio_on_ = false;
    return connect_if_ready();
  }
  // Reports 1 for muted and 0 for unmuted; the argument is ignored.
  int get_mute(int) override { return audio_on_ ? 0 : 1; }
  int add_stun_server(const char *) override { return 0; }
  int add_turn_server(const char *, const char *, const char *) override { return 0; }
  int reserved_19() override { return -1; }
  int update_remote(uint32_t, const char *data, int len) override {
    note("update " + std::string(data, len));
    remote_ = true;
    return connect_if_ready();
  }
  int reserved_21() override { return 0; }

 private:
  static std::string hex(const char *name, uint32_t v) {
    char text[32];
    snprintf(text, sizeof text, "%s 0x%x", name, v);
    return text;
  }
  int note(const std::string &op) {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->ops.push_back(op);
    return 0;
  }
  // Marks the local description as held even when there is no observer to receive it, and returns
  // the observer's result, or 0 without one.
  int describe(const char *sdp) {
    local_ = true;
    return observer_ ? observer_->on_local_sdp(sdp, (int)std::string(sdp).size()) : 0;
  }
  // Reports connected at most once, and only when both descriptions are held, audio is on and an
  // observer is set. For example, create_offer then set_remote_sdp with audio unmuted connects at
  // the remote call.
  int connect_if_ready() {
    if (connected_ || !local_ || !remote_ || !audio_on_ || !observer_) return 0;
    connected_ = true;
    return observer_->on_call_state(ZALVIO_MEDIA_CONNECTED);
  }

  std::shared_ptr<FakeMediaLog> log_;
  ZalvioCallObserver *observer_ = nullptr;
  bool local_ = false, remote_ = false, audio_on_ = false, connected_ = false;
};

}  // namespace

// When the fail flag is set it returns null and creates no log. Otherwise the caller owns the new
// engine.
ZalvioCall *fake_media_factory() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_fail) return nullptr;
  auto log = std::make_shared<FakeMediaLog>();
  g_logs.push_back(log);
  return new FakeMedia(log);
}

// Returns a copy of the list; the logs themselves are shared, so later operations still show in
// them.
std::vector<std::shared_ptr<FakeMediaLog>> fake_media_logs() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_logs;
}

// Also resets the fail flag, so one test's failure setting does not carry into the next.
void fake_media_clear() {
  std::lock_guard<std::mutex> g(g_lock);
  g_logs.clear();
  g_fail = false;
}

void fake_media_fail(bool fail) {
  std::lock_guard<std::mutex> g(g_lock);
  g_fail = fail;
}
