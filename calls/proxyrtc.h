// ProxyRtc: the built-in media engine for applications whose media stack
// runs outside the library (for example behind a language binding). Every
// media operation becomes an on_call notification with flag 0x40000000 set
// and the operation code in `status`; the outside stack answers through the
// engine's call_engine_event. Servers become on_call_server.
//
//   operation        op  uid  data, len     flags
//   start            0   0    -             the start flags, plus 0x10/0x40
//                                           for audio/video muted
//   create_offer     1   0    -             0
//   set_remote_sdp   2   0    the SDP       0
//   update_remote    3   uid  the update    0 (refused without data)
//   set_mute         7   0    -             the bits (only once started)
//
// Used from one thread at a time (the call module's ordered runner).
#pragma once

#include <cstdint>

#include "core/notify.h"
#include "zalvio_call.h"

enum : uint32_t {
  PROXY_OP_START = 0,
  PROXY_OP_OFFER = 1,
  PROXY_OP_REMOTE_SDP = 2,
  PROXY_OP_UPDATE = 3,
  PROXY_OP_MUTE = 7,
  PROXY_FLAG = 0x40000000,
};

class ProxyRtc : public ZalvioCall {
 public:
  int reset() override;
  int set_uid(uint32_t uid) override { uid_ = uid; return 0; }
  int set_flag(int value) override { flag_ = (uint8_t)value; return 0; }
  int set_pair(int a, int b) override { pair_a_ = a, pair_b_ = b; return 0; }
  int set_value(int value) override { value_ = value; return 0; }
  int set_observer(ZalvioCallObserver *observer) override { observer_ = observer; return 0; }
  int set_listener(void *listener, uint32_t callid) override;
  int set_version(int) override { return 0; }
  int reserved_9() override { return 0; }
  int start(uint32_t flags, int one) override;
  int create_offer() override;
  int set_remote_sdp(uint32_t uid, const char *data, int len) override;
  int reserved_13() override { return -1; }
  int hangup() override { return 0; }
  int set_mute(uint32_t bits) override;
  int get_mute(int video) override { return video ? video_muted_ : audio_muted_; }
  int add_stun_server(const char *url) override;
  int add_turn_server(const char *url, const char *username, const char *credential) override;
  int reserved_19() override { return -1; }
  int update_remote(uint32_t uid, const char *data, int len) override;
  int reserved_21() override { return 0; }

 private:
  int notify(uint32_t a, uint32_t op, const char *data, int len, uint64_t flags);

  uint32_t uid_ = (uint32_t)-1;
  uint8_t flag_ = 1;
  uint32_t start_bits_ = 0;
  int audio_muted_ = 0, video_muted_ = 0;
  bool started_ = false;
  int pair_a_ = 0, pair_b_ = 0, value_ = 0;
  ZalvioCallObserver *observer_ = nullptr;
  INotify *listener_ = nullptr;
  uint32_t callid_ = 0;
};
