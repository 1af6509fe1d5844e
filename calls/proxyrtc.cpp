// ProxyRtc: media operations handed to the application as notifications.
#include "calls/proxyrtc.h"

int ProxyRtc::reset() {
  // reset restores the initial uid, flag and start state, but the mute state, listener, call id,
  // observer and pair values carry over.
  uid_ = (uint32_t)-1;
  flag_ = 1;
  start_bits_ = 0;
  started_ = false;
  return 0;
}

int ProxyRtc::set_listener(void *listener, uint32_t callid) {
  listener_ = (INotify *)listener;
  callid_ = callid;
  return 0;
}

int ProxyRtc::notify(uint32_t a, uint32_t op, const char *data, int len, uint64_t flags) {
  if (!listener_) return -1;
  // A negative len is passed as 0, and PROXY_FLAG is always ORed into the flags.
  listener_->on_call(a, callid_, op, data, len > 0 ? (uint32_t)len : 0, flags | PROXY_FLAG, 0, 0, 0);
  return 0;
}

int ProxyRtc::start(uint32_t flags, int) {
  // start_bits_ keeps only these three bits of the start flags.
  start_bits_ = flags & (ZALVIO_CALL_START | ZALVIO_CALL_VIDEO | 0x4);
  if (flags & ZALVIO_CALL_AUDIO_MUTED) audio_muted_ = 1;
  if (flags & ZALVIO_CALL_VIDEO_MUTED) video_muted_ = 1;
  started_ = true;
  // Mute state set before start is folded into the start flags. Example:
  // set_mute(ZALVIO_MUTE_AUDIO) and then start(0) sends flags carrying ZALVIO_CALL_AUDIO_MUTED.
  uint64_t f = flags;
  if (audio_muted_) f |= ZALVIO_CALL_AUDIO_MUTED;
  if (video_muted_) f |= ZALVIO_CALL_VIDEO_MUTED;
  return notify(0, PROXY_OP_START, nullptr, 0, f);
}

int ProxyRtc::create_offer() { return notify(0, PROXY_OP_OFFER, nullptr, 0, 0); }

int ProxyRtc::set_remote_sdp(uint32_t, const char *data, int len) {
  return notify(0, PROXY_OP_REMOTE_SDP, data, len, 0);
}

int ProxyRtc::update_remote(uint32_t uid, const char *data, int len) {
  if (!data || len <= 0) return -1;
  return notify(uid, PROXY_OP_UPDATE, data, len, 0);
}

int ProxyRtc::set_mute(uint32_t bits) {
  // Only a mute or unmute bit changes a state; when both are given, mute wins.
  if (bits & (ZALVIO_MUTE_AUDIO | ZALVIO_UNMUTE_AUDIO)) audio_muted_ = (bits & ZALVIO_MUTE_AUDIO) ? 1 : 0;
  if (bits & (ZALVIO_MUTE_VIDEO | ZALVIO_UNMUTE_VIDEO)) video_muted_ = (bits & ZALVIO_MUTE_VIDEO) ? 1 : 0;
  // Before start the state is only stored, and start reports it.
  if (!started_) return 0;
  return notify(0, PROXY_OP_MUTE, nullptr, 0, bits);
}

int ProxyRtc::add_stun_server(const char *url) {
  // Kind 0 is STUN, with no credentials; add_turn_server uses kind 1.
  if (listener_) listener_->on_call_server(0, url, nullptr, nullptr);
  return 0;
}

int ProxyRtc::add_turn_server(const char *url, const char *username, const char *credential) {
  if (listener_) listener_->on_call_server(1, url, username, credential);
  return 0;
}
