// CallModule: one-to-one call signalling — the current call, its state
// machine and timers, the call-log entries, and the media engine that the
// call drives (zalvio_call.h). Media itself is never handled here.
//
// Every call event travels as a call record (callpdu.h) in a message on
// channel 128. The module sends through its host (the engine's send path),
// receives the records the engine decodes (on_record), the server's
// statuses of what it sent (on_record_status), and runs its timer from the
// engine loop (timer). The application drives it through the call_*
// operations; the media engine reports through on_call_state and
// on_local_sdp.
//
// Locking: one mutex, lock_, guards the current call and the settings below
// it. It is never taken twice: paths that already hold it use the *_locked
// variants. While it is held the module only sends records (the host's send
// path takes the queue lock after it, never before); every report to the
// application, every media engine operation and every call-log entry is
// queued under the lock and run after it is released, in order, by
// run_deferred (one thread drains at a time; a call made from inside a
// callback leaves its work to the thread already draining). A media engine
// is reference counted: queued operations keep it alive, and an engine that
// was dropped is deleted by the engine thread's timer pass, never inside a
// callback. The built-in proxy is never deleted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calls/callpdu.h"
#include "calls/proxyrtc.h"
#include "core/izalvio.h"
#include "core/notify.h"
#include "codec/params.h"
#include "zalvio_call.h"

// What the module needs from the engine under it.
class CallHost {
 public:
  virtual ~CallHost() {}
  // The engine's send path (no local echo, no outbox); its SendResult.
  virtual int call_send(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) = 0;
  // Stores and announces a call-log entry (no-op without a database).
  virtual void call_store_log(MessageParams *p, const char *peer) = 0;
  // The application's listener (the engine's listener of index 0).
  virtual INotify *call_listener() = 0;
  virtual uint32_t call_own_uid() = 0;
  virtual uint64_t call_now_us() = 0;   // monotonic
  virtual uint64_t call_wall_ms() = 0;
  virtual uint32_t call_random() = 0;
  // Restriction bits and maximum duration (s) from the login response.
  virtual uint32_t call_restrictions() = 0;
  virtual uint32_t call_max_duration_s() = 0;
  virtual uint32_t call_login_flags() = 0;
  virtual uint8_t call_platform() = 0;
  virtual int call_network_type() = 0;  // 255 unknown
  // The peer's client build number, 0 when unknown.
  virtual uint32_t call_peer_build(const char *peer) = 0;
  // The media engine lost its path: let the engine check its connection.
  virtual void call_check_connection() = 0;
  // Wakes the engine loop so that it runs timer() again soon.
  virtual void call_wake() = 0;
  // The blocking filter on a call record to or from `peer` (0 go on, 1 the
  // user blocks the peer's calls, 2 the peer blocks the user's); an engine
  // without the application layer blocks nobody.
  virtual int call_blocked(const MessageParams *p, const char *peer, int receiving) {
    (void)p, (void)peer, (void)receiving;
    return 0;
  }
  // Whether the engine is logged in to the service now.
  virtual bool call_online() { return true; }
};

enum : uint32_t {
  CALL_RING_TIMEOUT_MS = 60000,
  CALL_ANSWER_TIMEOUT_MS = 60000,
  CALL_MEDIA_TIMEOUT_MS = 60000,
  CALL_ACK_TIMEOUT_MS = 15000,
  CALL_TIMEOUT_MIN_MS = 10001,   // codes 272-274 take values from here
  CALL_ACK_TIMEOUT_MIN_MS = 7501,
  CALL_BUSY_WINDOW_MS = 2000,
  CALL_PEER_LONG_RING_BUILD = 1090499,    // above: invitations live 30 days
  CALL_PEER_MAX_DURATION_BUILD = 1090599, // above: 76 is sent, else 64
  CALL_LONG_RING_EXPIRY_S = 2592000,
  CALL_EXPIRY_S = 30,
  CALL_END_EXPIRY_S = 60,
  CALL_PROXY_FLAG = 0x40000000,            // on_call carries a proxy operation
  CALL_LOGIN_FLAG_NO_REPLY = 0x4000,
};

// Configuration codes of set_config that belong to calls.
enum : uint32_t {
  CALL_CONFIG_OPTION_800 = 256,
  CALL_CONFIG_NO_PRECONNECT = 257,
  CALL_CONFIG_RING = 272,
  CALL_CONFIG_ANSWER = 273,
  CALL_CONFIG_MEDIA = 274,
  CALL_CONFIG_ACK = 276,
};

// Restriction bits from the login response.
enum : uint32_t {
  CALL_REFUSE_IN_AUDIO = 1,
  CALL_REFUSE_OUT = 2,
  CALL_REFUSE_IN_VIDEO = 4,
  CALL_REFUSE_OUT_VIDEO = 8,
};

// A media engine and whether the module may delete it.
struct CallEngineRef {
  ZalvioCall *engine = nullptr;
  bool owned = false;  // made by the application's factory
  ~CallEngineRef() {
    if (owned) delete engine;
  }
};
typedef std::shared_ptr<CallEngineRef> CallEngineHandle;

// The current call. Every field is under CallModule::lock_.
struct CallRecord {
  uint64_t generation = 0;       // tells a later call from this one
  std::string peer;
  uint32_t peer_uid = 0;
  uint32_t callid = 0;
  uint32_t answer_uid = 0;       // item 23 of the answer
  bool incoming = false, video = false, preconnect = false;
  uint32_t invite_flags = 0;
  uint32_t last_reported = 0, last_sent = 0;
  uint32_t last_pdu_id = 0;
  int wait_state = 0;            // 0 idle, 1 awaiting the server, 2 delivered
  uint64_t wait_ms = 0;
  bool answered = false, ringing = false, media_connected = false;
  bool mute_audio = false, mute_video = false;  // local mutes
  uint32_t hold = 0;             // CALL_HOLD_* bits
  bool answer_pending = false, engine_started = false, offerer = false, declined = false;
  uint32_t sdp_bits = 0;         // 1 local sent, 2 remote received
  bool audio_muted = false, video_muted = false;  // as last applied to the engine
  uint64_t created_us = 0, sent_us = 0, received_us = 0, answered_us = 0, activity_us = 0;
  uint64_t offer_us = 0, delivered_us = 0;
  uint64_t start_wall_ms = 0, deadline_us = 0;
  uint64_t info_value = 0;
  uint16_t info_a = 0, info_b = 0;
  CallEngineHandle engine;
};

enum : uint32_t {
  CALL_HOLD_APP = 1,
  CALL_HOLD_PEER = 2,
  CALL_HOLD_PHONE = 4,
};

class CallModule : public INotify, public ZalvioCallObserver {
 public:
  explicit CallModule(CallHost *host);
  ~CallModule() override;

  // ---- operations of the engine interface (-1 on refusal) ----
  int call_start(const char *peer, int video);
  int call_answer(int video);
  int call_hangup(uint32_t callid, int status);
  int call_mute(int audio, int video, int mute);
  int call_hold(int hold);
  int call_prepare(int value);
  int call_send_info(uint64_t value, uint16_t a, uint16_t b);
  int call_set_phone_state(int busy_status, int event);
  int call_get_state();
  int set_call_factory(int video, ZalvioCallFactory factory);
  int call_engine_event(int type, const char *data, int len);
  int call_get_type(uint32_t uid);
  // The current peer's address (valid until the next call of this), or null.
  const char *call_get_peer();
  // Configuration codes 256, 257 and 272-276; 0, or -1 for another code.
  int set_config(uint32_t code, uint32_t value);
  // Who hands the TURN list to the media layer when call_prepare runs (set
  // once, before the engine starts); without one the media layer gets the
  // end marker only.
  void set_turn_source(std::function<void(int value)> source) { turn_source_ = std::move(source); }
  // The TURN options of the login (1 UDP, 2 TCP, 0x20), which invitations
  // and answers announce; set once before the engine starts.
  void set_turn_options(std::function<uint32_t()> options) { turn_options_ = std::move(options); }
  // A server from the ICE provider (kind 1 STUN, 2 TURN, 0 end of list):
  // passed on to the media layer for the current call when the transports
  // agree; ignored without a call.
  int on_ice_server(int kind, const char *url, const char *username, const char *credential,
                    uint32_t turn_options);
  // A call record one of this user's other devices sent (seen in sent mode).
  int on_linked_record(const MessageParams *p, const char *peer, const uint8_t *data, uint32_t len);

  // ---- engine side ----
  bool active();
  // Engine thread: runs the timers; milliseconds until it wants to run
  // again, 0 for no need. Also deletes dropped media engines.
  uint64_t timer();

  // ---- INotify for channel 128: records and statuses of sent records ----
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  int on_message_status(MessageParams *p, const char *peer, int last) override;

  // ---- ZalvioCallObserver ----
  int on_call_state(int state) override;
  int observer_reserved_1() override { return 0; }
  int on_local_sdp(const char *data, int len) override;
  int observer_reserved_2() override { return 0; }
  void call_log(const char *format, ...) override __attribute__((format(printf, 2, 3)));

 private:
  typedef std::unique_lock<std::mutex> Lock;
  int process_record(const MessageParams *p, const char *peer, const uint8_t *data, uint32_t len);
  int process_invite_locked(const MessageParams *p, const char *peer, const CallPdu &pdu);
  void process_linked(const char *peer, const CallPdu &pdu);
  int send_status_locked(uint32_t status, const uint8_t *sdp, uint32_t sdp_len, uint32_t flags);
  int reply_locked(uint32_t callid, const char *peer, uint32_t status);
  int send_pdu_locked(const CallPdu &pdu, const char *peer, uint32_t expiry, uint32_t refid, uint32_t *id_out);
  void report_locked(uint32_t uid, uint32_t status, uint64_t flags, uint64_t info1, uint64_t info2);
  void report_refusal_locked(uint32_t status, const char *peer);
  void end_call_locked(uint32_t report_status, int log_status);
  void log_entry_locked(uint32_t callid, const char *peer, uint16_t status, bool video, uint64_t when_ms,
                        uint32_t talk_s, bool busy);
  int hangup_locked(int status, bool declined);
  void fail_without_engine_locked();
  void hold_locked(bool on, uint32_t reason);
  void apply_media_locked(bool audio, bool audio_muted, bool video, bool video_muted);
  CallEngineHandle new_engine(bool video);
  int attach_engine_locked(const CallEngineHandle &h, bool prestart);
  void make_rtc_call_locked(uint32_t uid, const uint8_t *sdp, uint32_t len);
  void drop_engine_locked();
  void engine_op_locked(std::function<void(ZalvioCall *)> op);
  void defer_locked(std::function<void()> action);
  void run_deferred();
  uint64_t timer_locked(uint64_t now);
  uint32_t outgoing_network_bits();
  void process_other_locked(const MessageParams *p, const char *peer, const CallPdu &pdu);

  CallHost *host_;
  std::mutex lock_;
  std::unique_ptr<CallRecord> call_;       // the current call, null without one
  uint64_t generation_ = 0;
  std::deque<std::function<void()>> pending_;  // run after the lock is released
  bool draining_ = false;
  std::vector<CallEngineHandle> retired_;  // dropped engines, deleted by timer()
  // settings
  ZalvioCallFactory factory_[2] = {nullptr, nullptr};  // audio, video; null until set
  std::unique_ptr<ZalvioCall> proxy_;      // this engine's proxy, made on first use
  uint32_t ring_ms_ = CALL_RING_TIMEOUT_MS, answer_ms_ = CALL_ANSWER_TIMEOUT_MS;
  uint32_t media_ms_ = CALL_MEDIA_TIMEOUT_MS, ack_ms_ = CALL_ACK_TIMEOUT_MS;
  uint32_t no_preconnect_ = 0;
  bool option_800_ = false;
  uint64_t busy_until_us_ = 0;
  int phone_busy_ = 0;
  char peer_copy_[256] = {};               // what call_get_peer returned last
  std::function<void(int)> turn_source_;   // set before start, then only read
  std::function<uint32_t()> turn_options_; // set before start, then only read
};

// The built-in factory's marker: set_call_factory(video, null) selects it,
// and each engine then uses a proxy of its own (proxyrtc.h) so that two
// engines in one process never share one.
ZalvioCall *proxy_rtc_factory();
