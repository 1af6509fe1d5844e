// The call state machine: records in and out, the application's call
// operations, the media engine's reports and the call timer. Lock rules and
// ownership are in call.h.
#include "calls/call.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "util/logs.h"

enum : uint64_t {
  CALL_ENVELOPE_FLAGS = 0x40000000205ull,  // no local echo, delivery receipt
  // Factor of 1000, used both to turn milliseconds into the microseconds of call_now_us and to
  // turn ring_ms_ into seconds of expiry.
  MS = 1000,
};

// Statuses a peer may send; anything else in a record is hostile.
static bool wire_status(uint32_t s) {
  // Statuses raised only on this side, such as CALL_ALREADY_IN_CALL, CALL_BLOCKED,
  // CALL_ENGINE_FAILED or the media reports, fall to the default and are rejected.
  switch (s) {
    case CALL_INVITE: case CALL_RINGING: case CALL_ANSWERED: case CALL_KEEPALIVE: case CALL_SDP:
    case CALL_MUTED: case CALL_UNMUTED: case CALL_HOLD: case CALL_RESUME: case CALL_INFO:
    case CALL_HUNGUP: case CALL_CANCELLED: case CALL_BUSY: case CALL_NOT_ALLOWED:
    case CALL_MAX_DURATION: case CALL_FAILED:
      return true;
    default:
      return false;
  }
}

// An end status carries CALL_END_BIT; once one is sent or reported, send_status_locked and
// report_locked refuse anything further for that call.
static bool ends(uint32_t status) { return (status & CALL_END_BIT) != 0; }

// Never called as a factory: make_engine compares a factory against this address and then hands
// out the shared ProxyRtc, and set_call_factory stores it in place of a null factory.
ZalvioCall *proxy_rtc_factory() { return nullptr; }  // a marker: see create_engine

CallModule::CallModule(CallHost *host) : host_(host) {}

// Pending actions are dropped without running, so queued reports, log entries and engine
// operations are lost; the current call and the retired engine handles go after them.
CallModule::~CallModule() {
  pending_.clear();
  call_.reset();
  retired_.clear();
}

// ---- the ordered runner -----------------------------------------------------

void CallModule::defer_locked(std::function<void()> action) { pending_.push_back(std::move(action)); }

// Only one caller drains at a time: draining_ makes nested or concurrent callers return at once
// and leave their actions to the running drain. Actions run in queue order with the lock released,
// so they may call back into the module.
void CallModule::run_deferred() {
  {
    Lock l(lock_);
    if (draining_) return;
    draining_ = true;
  }
  for (;;) {
    std::function<void()> action;
    {
      Lock l(lock_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      // Taken off the queue under the lock and run after it is released, so an action that
      // re-enters the module cannot deadlock.
      action = std::move(pending_.front());
      pending_.pop_front();
    }
    action();
  }
}

// Queues op against a copy of the call's engine handle, so the engine stays alive until op runs
// even if the call ends or the engine is retired meanwhile; with no call or no engine nothing is
// queued.
void CallModule::engine_op_locked(std::function<void(ZalvioCall *)> op) {
  if (!call_ || !call_->engine) return;
  CallEngineHandle h = call_->engine;
  defer_locked([h, op]() { op(h->engine); });
}

// Retired handles are released by timer(), outside the lock; once the engine is gone
// engine_op_locked queues nothing for this call.
void CallModule::drop_engine_locked() {
  if (!call_ || !call_->engine) return;
  retired_.push_back(std::move(call_->engine));
  call_->engine.reset();
}

// ---- reports ----------------------------------------------------------------

void CallModule::report_locked(uint32_t uid, uint32_t status, uint64_t flags, uint64_t info1, uint64_t info2) {
  if (!call_) return;
  // Once an end status has been reported for the call, every later report except
  // CALL_ALREADY_IN_CALL is dropped.
  if (status != CALL_ALREADY_IN_CALL && ends(call_->last_reported)) return;
  call_->last_reported = status;
  uint32_t callid = call_->callid;
  // Only an invitation report carries the peer's address; every other status is reported with a
  // null peer.
  std::string peer = status == CALL_INVITE ? call_->peer : std::string();
  CallHost *host = host_;
  // Everything is captured by value and the listener is looked up only when the action runs,
  // outside the lock.
  defer_locked([=]() {
    INotify *l = host->call_listener();
    if (l) l->on_call(uid, callid, status, peer.empty() ? nullptr : peer.c_str(), 0, flags, info1, info2, 0);
  });
}

// Refusals belong to no call record, so they are reported with uid and call id 0.
void CallModule::report_refusal_locked(uint32_t status, const char *peer) {
  std::string p = peer ? peer : "";
  CallHost *host = host_;
  defer_locked([=]() {
    INotify *l = host->call_listener();
    if (l) l->on_call(0, 0, status, p.empty() ? nullptr : p.c_str(), 0, 0, 0, 0, 0);
  });
}

// ---- sending ----------------------------------------------------------------

int CallModule::send_pdu_locked(const CallPdu &pdu, const char *peer, uint32_t expiry, uint32_t refid,
                                uint32_t *id_out) {
  // Encodes the record, gives it a fresh random id and sends it on the call channel; refid ties
  // the record to a call, and id_out receives the low 32 bits of the id, which on_message_status
  // matches later. An encoding failure returns -1 without sending.
  std::vector<uint8_t> body;
  if (callpdu_encode(pdu, &body) != 0) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = host_->call_random();
  p.refid = refid;
  p.channel = CHANNEL_CALL;
  p.flags = CALL_ENVELOPE_FLAGS;
  p.expiry = expiry;
  if (id_out) *id_out = (uint32_t)p.id;
  return host_->call_send(&p, peer, body.data(), (uint32_t)body.size());
}

uint32_t CallModule::outgoing_network_bits() {
  int type = host_->call_network_type();
  // Network type 0 maps to CALL_FLAG_NET0, 1 or 2 to CALL_FLAG_NET12, anything else adds no bit.
  if (type == 0) return CALL_FLAG_NET0;
  if (type == 1 || type == 2) return CALL_FLAG_NET12;
  return 0;
}

int CallModule::send_status_locked(uint32_t status, const uint8_t *sdp, uint32_t sdp_len, uint32_t flags) {
  // Precondition: there is a current call; every caller in this file checks call_ first.
  if (!call_) {
    LOGE("*** BUG *** NULL to in send_callstatus");
    return -1;
  }
  CallRecord &c = *call_;
  if (ends(c.last_sent)) return -1;  // nothing after an end status
  CallPdu pdu;
  memset(&pdu, 0, sizeof pdu);
  pdu.callid = c.callid;
  pdu.status = status;
  pdu.sender_uid = host_->call_own_uid();
  pdu.sdp = sdp;
  pdu.sdp_len = sdp_len;
  pdu.flags = flags | outgoing_network_bits();
  if (status == CALL_INFO) {
    pdu.info1 = c.info_value;
    // info2 packs a into the low 16 bits and b above it: a=5, b=2 gives 5 | 2<<16 = 131077.
    pdu.info2 = (uint64_t)c.info_a | (uint64_t)c.info_b << 16;
  }
  // Every status waits ack_ms_ for delivery except an invitation, which waits the ring time.
  c.wait_ms = ack_ms_;
  uint32_t expiry = ends(status) ? (uint32_t)CALL_END_EXPIRY_S : (uint32_t)CALL_EXPIRY_S;
  if (status == CALL_INVITE) {
    bool long_ring = host_->call_peer_build(c.peer.c_str()) > CALL_PEER_LONG_RING_BUILD;
    // An invitation expires with the ring time in seconds, e.g. ring_ms_ 45000 gives 45, unless
    // the peer's build is above CALL_PEER_LONG_RING_BUILD.
    expiry = long_ring ? (uint32_t)CALL_LONG_RING_EXPIRY_S : (uint32_t)(ring_ms_ / MS);
    pdu.ack_timeout = ack_ms_;
    pdu.answer_timeout = answer_ms_;
    pdu.ring_timeout = ring_ms_;
    c.wait_ms = ring_ms_;
  }
  if (status == CALL_RINGING) c.ringing = true;
  if (status == CALL_ANSWERED) c.answered = true;
  if (status == CALL_INVITE || status == CALL_ANSWERED) {
    pdu.flags |= c.video ? (CALL_FLAG_AUDIO | CALL_FLAG_VIDEO) : CALL_FLAG_AUDIO;
    // turn_options_ bits map as 2 to TURN TCP, 1 to TURN UDP and 0x20 to CALL_FLAG_TURN_OPTION20;
    // CALL_FLAG_TRANSPORTS tells the callee's on_ice_server that the invitation lists transports.
    uint32_t turn = turn_options_ ? turn_options_() : 0;
    if (turn & 2) pdu.flags |= CALL_FLAG_TURN_TCP;
    if (turn & 1) pdu.flags |= CALL_FLAG_TURN_UDP;
    if (turn & 0x20) pdu.flags |= CALL_FLAG_TURN_OPTION20;
    pdu.flags |= CALL_FLAG_TRANSPORTS;
    if (option_800_) pdu.flags |= CALL_FLAG_OPTION_800;
  }
  if (status == CALL_INVITE || status == CALL_RINGING || status == CALL_ANSWERED) pdu.platform = host_->call_platform();
  // wait_state 1 means sent and not yet delivered; the timer ends the call as unreachable once
  // sent_us + wait_ms passes, and a delivered status moves it to 2.
  c.wait_state = 1;
  c.sent_us = host_->call_now_us();
  c.last_sent = status;
  return send_pdu_locked(pdu, c.peer.c_str(), expiry, c.callid, &c.last_pdu_id);
}

// Answers a record that has no matching call: no call record is read or changed, and the reply
// uses the end expiry.
int CallModule::reply_locked(uint32_t callid, const char *peer, uint32_t status) {
  CallPdu pdu;
  memset(&pdu, 0, sizeof pdu);
  pdu.callid = callid;
  pdu.status = status;
  pdu.sender_uid = host_->call_own_uid();
  return send_pdu_locked(pdu, peer, CALL_END_EXPIRY_S, callid, nullptr);
}

// ---- ending -----------------------------------------------------------------

void CallModule::log_entry_locked(uint32_t callid, const char *peer, uint16_t status, bool video,
                                  uint64_t when_ms, uint32_t talk_s, bool busy) {
  // The log entry reuses expiry for the talk time in seconds and type for bit 1 video and bit 2
  // busy; the store write is deferred so it runs outside the lock.
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = callid;
  p.status = status;
  p.when = when_ms;
  p.expiry = talk_s;
  p.type = (uint16_t)((video ? 0x1 : 0) | (busy ? 0x2 : 0));
  std::string address = peer;
  CallHost *host = host_;
  defer_locked([=]() mutable { host->call_store_log(&p, address.c_str()); });
}

void CallModule::end_call_locked(uint32_t report_status, int log_status) {
  if (!call_) return;
  CallRecord &c = *call_;
  // A negative log_status takes the last reported status, which decides only the busy bit.
  uint32_t logged = log_status < 0 ? c.last_reported : (uint32_t)log_status;
  uint16_t entry = !c.incoming ? CALL_LOG_OUTGOING
                   : (c.answered || c.declined) ? CALL_LOG_INCOMING
                                                : CALL_LOG_MISSED;
  uint64_t now = host_->call_now_us();
  // Whole seconds since answering, e.g. answered_us 10,000,000 and now 75,500,000 give 65; an
  // unanswered call logs 0.
  uint32_t talk = c.answered && c.answered_us ? (uint32_t)((now - c.answered_us) / 1000000) : 0;
  log_entry_locked(c.callid, c.peer.c_str(), entry, c.video, c.start_wall_ms, talk, logged == CALL_BUSY);
  // The hang-up is queued before the engine is retired because engine_op_locked needs
  // call_->engine, and the report goes before the record is freed because report_locked needs
  // call_; report_status 0 reports nothing.
  engine_op_locked([](ZalvioCall *e) { e->hangup(); });
  drop_engine_locked();
  if (report_status > 0) report_locked(c.peer_uid, report_status, 0, 0, 0);
  call_.reset();
}

// The callee cannot make a media engine: the call ends with 72 here, and the
// caller is told (98) rather than left ringing until its timers run out.
void CallModule::fail_without_engine_locked() {
  // Sent first, as send_status_locked needs the call record that end_call_locked frees.
  send_status_locked(CALL_FAILED, nullptr, 0, 0);
  end_call_locked(CALL_ENGINE_FAILED, -1);
}

// Precondition: a current call. A negative status picks what the peer is sent: hung up if
// answered, busy for an unanswered incoming call, cancelled for an unanswered outgoing one. The
// call ends even when the send fails; only the return value tells.
int CallModule::hangup_locked(int status, bool declined) {
  CallRecord &c = *call_;
  c.declined = declined;
  uint32_t send = status >= 0 ? (uint32_t)status
                  : c.answered ? CALL_HUNGUP
                  : c.incoming ? CALL_BUSY
                               : CALL_CANCELLED;
  int r = send_status_locked(send, nullptr, 0, 0);
  end_call_locked(status < 1 ? CALL_HUNGUP : (uint32_t)status, -1);
  return r == 0 ? 0 : -1;
}

// ---- media engine -----------------------------------------------------------

// Picks the factory for the call type and makes an engine: null when there
// is none or the factory fails. Runs without the lock (the factory is the
// application's code).
static CallEngineHandle make_engine(ZalvioCallFactory factory, std::unique_ptr<ZalvioCall> *proxy,
                                    std::mutex *lock) {
  // A null factory gives a null handle. The shared ProxyRtc is created once under the module lock
  // and is not owned by the handle; any other factory's engine is owned, and a null engine gives a
  // null handle.
  if (!factory) return nullptr;
  CallEngineHandle h = std::make_shared<CallEngineRef>();
  if (factory == proxy_rtc_factory) {
    std::lock_guard<std::mutex> g(*lock);
    if (!*proxy) proxy->reset(new ProxyRtc);
    h->engine = proxy->get();
    return h;
  }
  h->engine = factory();
  h->owned = true;
  return h->engine ? h : nullptr;
}

static void setup_engine(CallModule *observer, ZalvioCall *e, INotify *listener, uint32_t callid,
                         uint32_t uid, uint32_t flags) {
  // The engine is reset before its listener and observer are set, and started only after all
  // settings.
  e->reset();
  e->set_listener(listener, callid);
  e->set_observer(observer);
  e->set_version(3);
  e->set_uid(uid);
  e->set_flag(1);
  e->start(flags, 1);
}

// The factory is read under the lock but called without it.
CallEngineHandle CallModule::new_engine(bool video) {
  ZalvioCallFactory f;
  {
    Lock l(lock_);
    f = factory_[video ? 1 : 0];
  }
  return make_engine(f, &proxy_, &lock_);
}

// Installs `h` on the current call unless it has an engine already, and
// queues the engine's setup. -1 (logged) when there is no engine to install.
int CallModule::attach_engine_locked(const CallEngineHandle &h, bool prestart) {
  if (!call_) return -1;
  // An existing engine is kept and h is simply dropped by the caller.
  if (call_->engine) return 0;
  if (!h) {
    LOGC("call factory failed");
    return -1;
  }
  CallRecord &c = *call_;
  c.engine = h;
  uint32_t flags = ZALVIO_CALL_START | (c.video ? ZALVIO_CALL_VIDEO : 0);
  if (prestart) {
    // A prestarted engine starts with audio, and for a video call also video, muted; the mute
    // fields record that state.
    flags |= ZALVIO_CALL_AUDIO_MUTED;
    c.audio_muted = true;
    if (c.video) {
      flags |= ZALVIO_CALL_VIDEO_MUTED;
      c.video_muted = true;
    }
  }
  uint32_t callid = c.callid, uid = host_->call_own_uid();
  CallHost *host = host_;
  // Setup is deferred, so the engine's own code runs outside the lock, with this module as its
  // observer.
  engine_op_locked([this, host, callid, uid, flags](ZalvioCall *e) {
    setup_engine(this, e, host->call_listener(), callid, uid, flags);
  });
  return 0;
}

void CallModule::make_rtc_call_locked(uint32_t uid, const uint8_t *sdp, uint32_t len) {
  CallRecord &c = *call_;
  c.engine_started = true;
  // With remote SDP this side answers an offer and hands the SDP to the engine; without it this
  // side makes the offer, at most once per call. engine_started is set either way, even when the
  // engine is missing.
  if (len > 0) {
    c.offerer = false;
    if (!c.engine) {
      LOGE("*** BUG *** NULL rtc call");
      return;
    }
    // Copied because the op runs after this returns, when the caller's buffer may be gone.
    std::string copy((const char *)sdp, len);
    engine_op_locked([uid, copy](ZalvioCall *e) { e->set_remote_sdp(uid, copy.data(), (int)copy.size()); });
    return;
  }
  c.offerer = true;
  if (c.offer_us) return;  // one offer per call
  c.offer_us = host_->call_now_us();
  engine_op_locked([](ZalvioCall *e) { e->create_offer(); });
}

void CallModule::apply_media_locked(bool audio, bool audio_muted, bool video, bool video_muted) {
  CallRecord &c = *call_;
  // Nothing changes before the call is answered.
  if (!c.answered) return;
  video = video && c.video;  // an audio call's video state is never touched
  uint32_t bits = 0;
  // Muting always applies; unmuting is skipped while the user's mute or any hold is on, e.g. a
  // held call asked to unmute audio leaves audio untouched.
  if (audio && !(!audio_muted && (c.mute_audio || c.hold))) {
    bits |= audio_muted ? ZALVIO_MUTE_AUDIO : ZALVIO_UNMUTE_AUDIO;
    c.audio_muted = audio_muted;
  }
  if (video && !(!video_muted && (c.mute_video || c.hold))) {
    bits |= video_muted ? ZALVIO_MUTE_VIDEO : ZALVIO_UNMUTE_VIDEO;
    c.video_muted = video_muted;
  }
  // Audio and video changes go to the engine as one set_mute.
  if (bits) engine_op_locked([bits](ZalvioCall *e) { e->set_mute(bits); });
}

// ---- operations of the application ----------------------------------------

int CallModule::call_start(const char *peer, int video) {
  CallEngineHandle engine = peer && *peer ? new_engine(video != 0) : nullptr;  // dropped after unlock
  // Asked before the call lock: the filter reads the store and may send.
  int blocked = 0;
  if (peer && *peer) {
    MessageParams probe;
    memset(&probe, 0, sizeof probe);
    probe.channel = CHANNEL_CALL;
    blocked = host_->call_blocked(&probe, peer, 0);
  }
  int r;
  {
    Lock l(lock_);
    // Refusal order: restrictions, an existing call, a null peer, an empty peer, a blocked peer,
    // then a peer that filters as busy while online. Blocked and busy refusals still return 0.
    uint32_t refuse = host_->call_restrictions();
    if ((video && (refuse & CALL_REFUSE_OUT_VIDEO)) || (refuse & CALL_REFUSE_OUT)) {
      report_refusal_locked(CALL_NOT_ALLOWED, peer);
      r = -1;
    } else if (call_) {
      report_refusal_locked(CALL_ALREADY_IN_CALL, peer);
      r = -1;
    } else if (!peer) {
      // A null peer starts no call; it reserves a busy window during which process_invite_locked
      // answers invitations as busy.
      busy_until_us_ = host_->call_now_us() + CALL_BUSY_WINDOW_MS * MS;
      r = 0;
    } else if (!*peer) {
      r = -1;
    } else if (blocked == 1) {
      report_refusal_locked(CALL_BLOCKED, peer);
      r = 0;
    } else if (blocked == 2 && host_->call_online()) {
      report_refusal_locked(CALL_BUSY, peer);
      r = 0;
    } else {
      call_.reset(new CallRecord);
      CallRecord &c = *call_;
      // The generation lets operations that drop the lock, such as call_answer and call_prepare,
      // tell whether the same call still exists when they take it again.
      c.generation = ++generation_;
      c.peer = peer;
      c.callid = host_->call_random();
      c.video = video != 0;
      c.wait_ms = ring_ms_;
      c.created_us = c.activity_us = host_->call_now_us();
      c.start_wall_ms = host_->call_wall_ms();
      // Without an engine the call goes on without media.
      attach_engine_locked(engine, !video && !no_preconnect_);
      // The invitation always carries CALL_FLAG_NO_PRECONNECT, which process_invite_locked reads
      // on the far side to turn preconnect off.
      r = send_status_locked(CALL_INVITE, nullptr, 0, CALL_FLAG_NO_PRECONNECT);
      if (r != 0) {
        LOGE("call invitation to %s not sent: %d", peer, r);
        end_call_locked(CALL_FAILED, -1);
        r = -1;
      }
    }
  }
  host_->call_wake();
  run_deferred();
  return r;
}

int CallModule::call_answer(int video) {
  uint64_t generation;
  bool need_engine, want_video;
  {
    Lock l(lock_);
    if (!call_) return -1;
    // Answering an outgoing call hangs it up and fails.
    if (!call_->incoming) {
      hangup_locked(-1, false);
      l.unlock();
      run_deferred();
      return -1;
    }
    if (call_->answered) return -1;
    // A video call answered with video 0 goes on as an audio call, and the engine is made for
    // audio.
    if (!video) call_->video = false;  // a video call answered as audio
    generation = call_->generation;
    need_engine = !call_->engine;
    want_video = call_->video;
  }
  CallEngineHandle engine = need_engine ? new_engine(want_video) : nullptr;
  int r = 0;
  {
    Lock l(lock_);
    // The call may have ended, been replaced or been answered while the engine was made without
    // the lock; the new handle is then dropped.
    if (!call_ || call_->generation != generation || call_->answered) return -1;  // ended meanwhile
    CallRecord &c = *call_;
    if (!c.engine && attach_engine_locked(engine, false) != 0) {
      fail_without_engine_locked();
      r = -1;
    } else {
      c.answered = true;
      c.activity_us = c.answered_us = host_->call_now_us();
      uint32_t max_s = host_->call_max_duration_s();
      // Maximum duration counts from the answer, e.g. max_s 3600 sets the deadline 3,600,000,000
      // µs after answered_us; 0 means no limit.
      if (max_s) c.deadline_us = c.answered_us + (uint64_t)max_s * 1000000;
      // If negotiation has started (preconnect), ANSWERED goes out now; otherwise an offer is made
      // and on_local_sdp sends its SDP as the ANSWERED record.
      if (c.engine_started) {
        r = send_status_locked(CALL_ANSWERED, nullptr, 0, 0) == 0 ? 0 : -1;
      } else {
        c.answer_pending = true;
        make_rtc_call_locked(0, nullptr, 0);
      }
      apply_media_locked(true, false, c.video, false);
    }
  }
  host_->call_wake();
  run_deferred();
  return r;
}

int CallModule::call_hangup(uint32_t callid, int status) {
  int r;
  {
    Lock l(lock_);
    // A hang-up meant for an earlier call must not end this one.
    if (!call_ || (callid && callid != call_->callid)) return -1;
    // declined is set, so an unanswered incoming call is logged as incoming rather than missed.
    r = hangup_locked(status, true);
  }
  run_deferred();
  return r;
}

int CallModule::call_mute(int audio, int video, int mute) {
  {
    Lock l(lock_);
    if (!call_) return -1;
    if (!audio && !video) return 0;
    CallRecord &c = *call_;
    uint32_t flags = (audio ? (uint32_t)CALL_FLAG_AUDIO : 0u) | (video ? (uint32_t)CALL_FLAG_VIDEO : 0u);
    // The peer is told first, then the user's wish is recorded so a later hold release cannot
    // unmute it, then the engine is updated.
    send_status_locked(mute ? CALL_MUTED : CALL_UNMUTED, nullptr, 0, flags);
    if (audio) c.mute_audio = mute != 0;
    if (video) c.mute_video = mute != 0;
    apply_media_locked(audio != 0, mute != 0, video != 0, mute != 0);
  }
  run_deferred();
  return 0;
}

void CallModule::hold_locked(bool on, uint32_t reason) {
  CallRecord &c = *call_;
  // Holding an unanswered call hangs it up; resuming one does nothing.
  if (!c.answered) {
    if (on) hangup_locked(-1, false);
    return;
  }
  // The app and phone reasons are local and are told to the peer; CALL_HOLD_PEER is the peer's
  // own. Only the first local reason sends HOLD: app hold then phone hold sends one.
  uint32_t local = CALL_HOLD_APP | CALL_HOLD_PHONE;
  uint32_t before = c.hold;
  if (on) {
    c.hold |= reason;
    if (!(before & local)) send_status_locked(CALL_HOLD, nullptr, 0, 0);
    apply_media_locked(true, true, true, true);
    report_locked(c.peer_uid, CALL_HOLD, 0, 0, 0);
    return;
  }
  c.hold &= ~reason;
  // Resume is sent once neither local reason remains.
  if ((before & reason) && !(c.hold & local)) send_status_locked(CALL_RESUME, nullptr, 0, 0);
  apply_media_locked(true, false, true, false);
  // RESUME is reported only once no reason, the peer's included, remains.
  if (!c.hold) report_locked(c.peer_uid, CALL_RESUME, 0, 0, 0);
}

int CallModule::call_hold(int hold) {
  {
    Lock l(lock_);
    if (!call_) return -1;
    hold_locked(hold != 0, CALL_HOLD_APP);
  }
  run_deferred();
  return 0;
}

int CallModule::call_prepare(int value) {
  uint64_t generation;
  bool need_engine, video;
  {
    Lock l(lock_);
    // Only an incoming call can be prepared. The TURN request is queued before the engine is made
    // and runs at the final drain.
    if (!call_ || !call_->incoming) return -1;
    generation = call_->generation;
    need_engine = !call_->engine;
    video = call_->video;
    CallHost *host = host_;
    std::function<void(int)> source = turn_source_;
    defer_locked([host, source, value]() {
      if (source) {
        source(value);
        return;
      }
      INotify *l = host->call_listener();
      if (l) l->on_call_server(1, nullptr, nullptr, nullptr);
    });
  }
  CallEngineHandle engine = need_engine ? new_engine(video) : nullptr;
  int r = 0;
  {
    Lock l(lock_);
    if (!call_ || call_->generation != generation) {
      r = -1;
    } else if (attach_engine_locked(engine, call_->preconnect) != 0) {
      fail_without_engine_locked();
      r = -1;
    } else if (call_->preconnect && !call_->engine_started) {
      // A preconnecting callee makes the offer itself before answering.
      make_rtc_call_locked(call_->peer_uid, nullptr, 0);  // the callee's offer goes out as 8
    }
  }
  run_deferred();
  return r;
}

int CallModule::call_send_info(uint64_t value, uint16_t a, uint16_t b) {
  int r;
  {
    Lock l(lock_);
    if (!call_) return -1;
    call_->info_value = value;
    call_->info_a = a;
    call_->info_b = b;
    r = send_status_locked(CALL_INFO, nullptr, 0, 0) == 0 ? 0 : -1;
  }
  run_deferred();
  return r;
}

int CallModule::call_set_phone_state(int busy_status, int event) {
  {
    Lock l(lock_);
    // Stored even without a call; a positive value makes process_invite_locked refuse invitations
    // with that value as the reply status.
    phone_busy_ = busy_status;
    if (call_) {
      if (event == CALL_HOLD) hold_locked(true, CALL_HOLD_PHONE);
      else if (event == CALL_RESUME) hold_locked(false, CALL_HOLD_PHONE);
      else if (event & CALL_END_BIT) hangup_locked(-1, false);
    }
  }
  run_deferred();
  return 0;
}

int CallModule::call_get_state() {
  Lock l(lock_);
  if (!call_) return 0;
  // Bit 1 audio muted, bit 2 video muted, bit 4 held: muted audio on hold gives 5.
  return (call_->audio_muted ? 0x1 : 0) | (call_->video_muted ? 0x2 : 0) | (call_->hold ? 0x4 : 0);
}

int CallModule::set_call_factory(int video, ZalvioCallFactory factory) {
  Lock l(lock_);
  // A null factory stores the proxy marker, so a slot set here is never null;
  // process_invite_locked refuses a kind of call only while its slot was never set.
  factory_[video ? 1 : 0] = factory ? factory : proxy_rtc_factory;
  return 0;
}

int CallModule::call_engine_event(int type, const char *data, int len) {
  // SDP events carry the engine's local SDP; every other type is a media state.
  if (type == CALL_SDP) return on_local_sdp(data, len);
  return on_call_state(type);
}

int CallModule::call_get_type(uint32_t uid) {
  Lock l(lock_);
  if (!call_ || (uid && uid != call_->peer_uid)) return 0;
  // 3 for video, 2 for audio, 0 without a call or for another uid; uid 0 matches any peer.
  return call_->video ? 3 : 2;
}

const char *CallModule::call_get_peer() {
  Lock l(lock_);
  if (!call_) return nullptr;
  // Copied into the module's buffer so the pointer stays valid after the lock is released; the
  // next call overwrites it, and a long address is truncated.
  snprintf(peer_copy_, sizeof peer_copy_, "%s", call_->peer.c_str());
  return peer_copy_;
}

int CallModule::set_config(uint32_t code, uint32_t value) {
  Lock l(lock_);
  switch (code) {
    // Option 800 can only be switched on here. A timeout below its minimum is ignored but still
    // returns 0.
    case CALL_CONFIG_OPTION_800: if (value & CALL_FLAG_OPTION_800) option_800_ = true; return 0;
    case CALL_CONFIG_NO_PRECONNECT: no_preconnect_ = value; return 0;
    case CALL_CONFIG_RING: if (value >= CALL_TIMEOUT_MIN_MS) ring_ms_ = value; return 0;
    case CALL_CONFIG_ANSWER: if (value >= CALL_TIMEOUT_MIN_MS) answer_ms_ = value; return 0;
    case CALL_CONFIG_MEDIA: if (value >= CALL_TIMEOUT_MIN_MS) media_ms_ = value; return 0;
    case CALL_CONFIG_ACK: if (value >= CALL_ACK_TIMEOUT_MIN_MS) ack_ms_ = value; return 0;
    default: return -1;
  }
}

bool CallModule::active() {
  Lock l(lock_);
  return call_ != nullptr;
}

// ---- the media engine's reports ---------------------------------------------

int CallModule::on_call_state(int state) {
  {
    Lock l(lock_);
    if (!call_) return -1;
    CallRecord &c = *call_;
    c.activity_us = host_->call_now_us();
    // media_connected is true only for the connected state; any state other than connected or
    // failed also asks the host to check the connection.
    c.media_connected = state == ZALVIO_MEDIA_CONNECTED;
    if (!c.media_connected && state != ZALVIO_MEDIA_FAILED) {
      CallHost *host = host_;
      defer_locked([host]() { host->call_check_connection(); });
    }
    if (state == ZALVIO_MEDIA_FAILED) {
      // The engine is retired first, so the hang-up that follows queues no hangup on the failed
      // engine.
      drop_engine_locked();
      hangup_locked(CALL_FAILED, false);
    } else if (state == ZALVIO_MEDIA_CONNECTED) {
      report_locked(c.peer_uid, CALL_MEDIA_CONNECTED, 0, 0, 0);
    } else if (state == ZALVIO_MEDIA_DISCONNECTED) {
      report_locked(c.peer_uid, CALL_MEDIA_DISCONNECTED, 0, 0, 0);
    }
  }
  host_->call_wake();
  run_deferred();
  return 0;
}

int CallModule::on_local_sdp(const char *data, int len) {
  int r;
  {
    Lock l(lock_);
    if (!call_ || !data || len <= 0) return -1;
    CallRecord &c = *call_;
    c.activity_us = host_->call_now_us();
    // Bit 1 marks local SDP and bit 2 remote; once both are set, the timer starts the media wait.
    c.sdp_bits |= 1;
    uint32_t status = CALL_SDP;
    // The first local SDP after call_answer goes out as ANSWERED carrying that SDP.
    if (c.answer_pending) {
      c.answer_pending = false;
      status = CALL_ANSWERED;
    }
    r = send_status_locked(status, (const uint8_t *)data, (uint32_t)len, 0) == 0 ? 0 : -1;
  }
  host_->call_wake();
  run_deferred();
  return r;
}

void CallModule::call_log(const char *format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Text longer than the 1023 characters the buffer holds is cut off.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  LOGI("ZalvioJNIWebrtc: %s", text);
}

// ---- records from the peer --------------------------------------------------

int CallModule::on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) {
  if (!p || !peer) return -1;
  // The host is woken and queued actions run even when the record is rejected.
  int r = process_record(p, peer, payload, len);
  host_->call_wake();
  run_deferred();
  return r;
}

// Decoding, the status check and the block check run without the lock, as the block filter reads
// the store; dispatch runs under it.
int CallModule::process_record(const MessageParams *p, const char *peer, const uint8_t *data, uint32_t len) {
  CallPdu pdu;
  if (callpdu_decode(data, len, &pdu) != 0) {
    LOGE("call record from %s dropped: malformed", peer);
    return -1;
  }
  if (!wire_status(pdu.status)) {
    LOGE("call record from %s dropped: status %u is not sent by peers", peer, pdu.status);
    return -1;
  }
  // A blocked caller does not ring: its invitation goes like its messages.
  if (pdu.status == CALL_INVITE && host_->call_blocked(p, peer, 1) == 1) {
    LOGI("call invitation %u from %s dropped: blocked", pdu.callid, peer);
    return 0;
  }
  Lock l(lock_);
  if (pdu.status == CALL_INVITE) return process_invite_locked(p, peer, pdu);
  if (!call_) {
    // No call behind it: tell the peer unless it is an end already.
    if (!ends(pdu.status) && !(host_->call_login_flags() & CALL_LOGIN_FLAG_NO_REPLY))
      reply_locked(pdu.callid, peer, CALL_CANCELLED);
    return -1;
  }
  if (call_->peer != peer) {
    LOGE("*** BUG *** bad peer in message: status %d from %s", (int)pdu.status, peer);
    return -1;
  }
  if (pdu.callid != call_->callid) {
    LOGE("call record from %s dropped: call id %u is not the current call's", peer, pdu.callid);
    return -1;
  }
  // On the callee's side the caller's ANSWERED and RINGING are accepted and ignored.
  if (call_->incoming && (pdu.status == CALL_ANSWERED || pdu.status == CALL_RINGING)) return 0;
  process_other_locked(p, peer, pdu);
  return 0;
}

int CallModule::process_invite_locked(const MessageParams *p, const char *peer, const CallPdu &pdu) {
  bool video = (pdu.flags & CALL_FLAG_VIDEO) != 0;
  // Every path but a redelivery or a new call falls through to a missed-call log entry.
  if (call_ && call_->callid == pdu.callid && call_->peer == peer) {
    LOGI("call invitation %u from %s seen again, ignored", pdu.callid, peer);  // a redelivery
    return 0;
  }
  uint64_t wall = host_->call_wall_ms();
  // Age of the invitation in ms by the wall clock, e.g. when 1000 and wall 1500 give 500; a
  // missing or future time gives 0. It is compared with the caller's ring timeout.
  uint64_t age = p->when && p->when < wall ? wall - p->when : 0;
  uint64_t now = host_->call_now_us();
  uint32_t refuse = host_->call_restrictions();
  // no_factory only chooses a log line; refusal depends on the slot for this kind of call.
  bool no_factory = !factory_[0] || !factory_[1];
  if (age >= pdu.ring_timeout) {
    // Too old to ring: only the missed call is kept.
  } else if ((video && ((refuse & CALL_REFUSE_IN_VIDEO) || !factory_[1])) ||
             (!video && ((refuse & CALL_REFUSE_IN_AUDIO) || !factory_[0]))) {
    if (no_factory) LOGE("ZalvioCall is not initialized");
    LOGE("Incoming calls are not allowed: f %u fr %u vf %u af %u", pdu.flags, refuse, factory_[1] ? 1u : 0u,
         factory_[0] ? 1u : 0u);
    reply_locked(pdu.callid, peer, CALL_NOT_ALLOWED);
  } else if (call_ || now < busy_until_us_ || phone_busy_ > 0) {
    reply_locked(pdu.callid, peer, phone_busy_ > 0 ? (uint32_t)phone_busy_ : CALL_BUSY);
  } else {
    call_.reset(new CallRecord);
    CallRecord &c = *call_;
    c.generation = ++generation_;
    c.peer = peer;
    c.peer_uid = p->uid;
    c.callid = pdu.callid;
    c.incoming = true;
    c.video = video;
    c.invite_flags = pdu.flags;
    // Preconnect only for audio calls, when not disabled here and not refused by the invitation.
    c.preconnect = !no_preconnect_ && !video && !(pdu.flags & CALL_FLAG_NO_PRECONNECT);
    c.wait_ms = ack_ms_;
    c.created_us = c.received_us = c.activity_us = now;
    c.start_wall_ms = wall;
    send_status_locked(CALL_RINGING, nullptr, 0, pdu.flags & CALL_FLAG_NO_PRECONNECT);
    report_locked(p->uid, CALL_INVITE, pdu.flags, 0, 0);
    return 0;
  }
  log_entry_locked(pdu.callid, peer, CALL_LOG_MISSED, video, wall, 0, false);
  return 0;
}

// Any SDP sets the remote bit; received_us moves on every record, which the callee's silence check
// reads.
void CallModule::process_other_locked(const MessageParams *p, const char *, const CallPdu &pdu) {
  CallRecord &c = *call_;
  uint64_t now = host_->call_now_us();
  if (pdu.sdp_len) {
    c.sdp_bits |= 2;
    c.activity_us = now;
  }
  c.received_us = now;
  switch (pdu.status) {
    case CALL_RINGING:
      c.ringing = true;
      break;
    case CALL_ANSWERED: {
      if (c.answered) return;  // a repeated answer changes nothing
      c.activity_us = c.answered_us = now;
      c.answered = true;
      c.answer_uid = pdu.sender_uid;
      uint32_t max_s = host_->call_max_duration_s();
      if (max_s) c.deadline_us = now + (uint64_t)max_s * 1000000;
      // On the caller's side an answer with SDP hands it to the engine; one without SDP makes this
      // side the offerer.
      if (!c.engine_started) make_rtc_call_locked(p->uid, pdu.sdp, pdu.sdp_len);
      // A missing AUDIO or VIDEO flag in the answer mutes that medium here.
      apply_media_locked(true, !(pdu.flags & CALL_FLAG_AUDIO), true, !(pdu.flags & CALL_FLAG_VIDEO));
      break;
    }
    case CALL_SDP:
      if (!pdu.sdp_len) return;
      if (c.engine_started) {
        std::string copy((const char *)pdu.sdp, pdu.sdp_len);
        uint32_t uid = p->uid;
        engine_op_locked([uid, copy](ZalvioCall *e) { e->update_remote(uid, copy.data(), (int)copy.size()); });
      } else {
        make_rtc_call_locked(p->uid, pdu.sdp, pdu.sdp_len);
      }
      return;  // never reported
    case CALL_HOLD:
      c.hold |= CALL_HOLD_PEER;
      apply_media_locked(true, true, true, true);
      break;
    case CALL_RESUME:
      c.hold &= ~CALL_HOLD_PEER;
      apply_media_locked(true, false, true, false);
      break;
    default:
      break;
  }
  // Keepalives are never reported, nor a resume while other hold reasons remain.
  if (pdu.status == CALL_KEEPALIVE || (pdu.status == CALL_RESUME && c.hold)) return;
  report_locked(p->uid, pdu.status, pdu.flags, pdu.info1, pdu.info2);
  // Report 0 keeps the end from being reported twice; the peer's status decides the log's busy
  // bit.
  if (ends(pdu.status)) end_call_locked(0, (int)pdu.status);
}

int CallModule::on_linked_record(const MessageParams *p, const char *peer, const uint8_t *data, uint32_t len) {
  CallPdu pdu;
  if (!p || !peer || callpdu_decode(data, len, &pdu) != 0) return -1;
  {
    Lock l(lock_);
    // Records from this account's other devices: an invitation placed there only leaves an
    // outgoing log entry.
    if (pdu.status == CALL_INVITE) {
      // Placed on the other device: only its log entry belongs here.
      log_entry_locked(pdu.callid, peer, CALL_LOG_OUTGOING, (pdu.flags & CALL_FLAG_VIDEO) != 0,
                       host_->call_wall_ms(), 0, false);
    } else if (call_ && call_->incoming && call_->callid == pdu.callid &&
               (pdu.status == CALL_ANSWERED || ends(pdu.status)) &&
               !(call_->answered && call_->answer_uid && call_->answer_uid != pdu.sender_uid)) {
      // Taken or refused on the other device: stop ringing here.
      report_locked(call_->peer_uid, CALL_CANCELLED, 0, 0, 0);
      // An answer elsewhere marks the call answered so its log entry is incoming; a call already
      // answered by a different sender is left alone.
      if (pdu.status == CALL_ANSWERED) {
        call_->answered = true;
        call_->answered_us = host_->call_now_us();
      }
      end_call_locked(0, (int)pdu.status);
    }
  }
  run_deferred();
  return 0;
}

// ---- the server's statuses of sent records ----------------------------------

int CallModule::on_message_status(MessageParams *p, const char *, int) {
  if (!p || p->channel != CHANNEL_CALL || !p->id) return -1;
  {
    Lock l(lock_);
    if (!call_) return -1;
    CallRecord &c = *call_;
    uint32_t ref = (uint32_t)p->refid, id = (uint32_t)p->id;
    // A status matches the call by refid equal to the call id, or by refid 0 with the id of the
    // last record sent.
    if (ref != c.callid && !(ref == 0 && id == c.last_pdu_id)) return -1;
    // A status with bit 0x80 set ends the call as failed.
    if (p->status & 0x80) {
      LOGE("call record to %s failed: status %u", c.peer.c_str(), p->status);
      end_call_locked(CALL_FAILED, -1);
    } else if (p->status == MSG_STATUS_DELIVERED) {
      c.delivered_us = host_->call_now_us();
      // Delivery moves to wait_state 2: the caller's keepalive counts wait_ms from delivered_us.
      c.wait_state = 2;
      c.wait_ms = ack_ms_;
    } else if (p->status == MSG_STATUS_SENT && !c.last_reported) {
      report_locked(c.peer_uid, CALL_SERVER_ACK, 0, 0, 0);
    }
  }
  host_->call_wake();
  run_deferred();
  return 0;
}

// ---- the timer ----------------------------------------------------------------

// Milliseconds from now until `due`, at least 1; 0 when it has passed.
static uint64_t left_ms(uint64_t due_us, uint64_t now_us) {
  if (now_us >= due_us) return 0;
  // Rounds up: 1500 µs left gives 2 ms, 1 µs gives 1.
  uint64_t ms = (due_us - now_us + 999) / 1000;
  return ms ? ms : 1;
}

static uint64_t min_nonzero(uint64_t a, uint64_t b) {
  // Zero means no deadline, so the other value wins.
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}

uint64_t CallModule::timer_locked(uint64_t now) {
  // Returns ms until the timer is needed again, 0 when no deadline remains, either because none
  // applies or because the call just ended.
  if (!call_) return 0;
  CallRecord &c = *call_;
  if (c.media_connected && c.answered) {
    if (!c.deadline_us) return 0;
    uint64_t left = left_ms(c.deadline_us, now);
    if (left) return left;
    // Peers at or below CALL_PEER_MAX_DURATION_BUILD are sent HUNGUP; locally it is reported as
    // CALL_MAX_DURATION.
    bool old_peer = host_->call_peer_build(c.peer.c_str()) <= CALL_PEER_MAX_DURATION_BUILD;
    send_status_locked(old_peer ? CALL_HUNGUP : CALL_MAX_DURATION, nullptr, 0, 0);
    end_call_locked(CALL_MAX_DURATION, -1);
    return 0;
  }
  uint64_t media_wait = 0;
  if (!c.media_connected && c.sdp_bits == 3) {
    // With both SDPs exchanged and no media, the call fails media_ms_ after the last activity.
    media_wait = left_ms(c.activity_us + (uint64_t)media_ms_ * MS, now);
    if (!media_wait) {
      end_call_locked(CALL_FAILED, -1);
      return 0;
    }
  }
  if (c.wait_state == 1) {
    // A record not delivered within wait_ms of sending ends the call as unreachable.
    uint64_t left = left_ms(c.sent_us + c.wait_ms * MS, now);
    if (!left) {
      end_call_locked(CALL_UNREACHABLE, -1);
      return 0;
    }
    if (c.answered) return min_nonzero(media_wait, left);
    media_wait = min_nonzero(media_wait, left);
  }
  // An answered call is never ended by the answer timers: without media it
  // lasts until it is hung up.
  if (c.answered) return media_wait;
  // Unanswered calls end answer_ms_ after creation: cancelled for the callee, no answer for the
  // caller.
  uint64_t answer_left = left_ms(c.created_us + (uint64_t)answer_ms_ * MS, now);
  uint64_t step = answer_left;
  if (c.incoming) {
    if (!answer_left) {
      end_call_locked(CALL_CANCELLED, -1);
      return 0;
    }
    if (c.wait_state != 1) {
      // A callee that hears nothing for twice wait_ms fails the call, e.g. wait_ms 10000 gives 20
      // s after received_us.
      uint64_t silent = left_ms(c.received_us + 2 * c.wait_ms * MS, now);
      if (!silent) {
        end_call_locked(CALL_FAILED, -1);
        return 0;
      }
      step = min_nonzero(step, silent);
    }
  } else {
    if (!answer_left) {
      end_call_locked(CALL_NO_ANSWER, -1);
      return 0;
    }
    if (c.wait_state == 2) {
      uint64_t ping = left_ms(c.delivered_us + c.wait_ms * MS, now);
      if (!ping) {
        // The keepalive puts wait_state back to 1, so the next delivery restarts the interval.
        send_status_locked(CALL_KEEPALIVE, nullptr, 0, 0);
        return min_nonzero(media_wait, c.wait_ms);
      }
      step = min_nonzero(step, ping);
    }
  }
  return min_nonzero(media_wait, step);
}

uint64_t CallModule::timer() {
  uint64_t r;
  std::vector<CallEngineHandle> retired;
  {
    Lock l(lock_);
    r = timer_locked(host_->call_now_us());
    // Retired handles are taken only while no drain runs; otherwise they wait for a later tick.
    if (!draining_) retired.swap(retired_);
  }
  run_deferred();
  return r;  // `retired` goes here, outside the lock and every callback
}

// ---- call servers -----------------------------------------------------------------

static bool has_tcp(const char *url) { return strcasestr(url, "=tcp") != nullptr; }

int CallModule::on_ice_server(int kind, const char *url, const char *username, const char *credential,
                              uint32_t turn_options) {
  // Kind 0 marks the end of the list and kind 2 is a TURN server.
  if (kind == 1) return 0;  // STUN servers are the media layer's own business
  {
    Lock l(lock_);
    if (!call_) return 0;
    if (kind == 2) {
      if (!url) return 0;
      // The peer accepts a transport when its invitation does not list
      // transports or names that one; a caller holds no invitation.
      uint32_t f = call_->incoming ? call_->invite_flags : 0;
      bool listed = (f & CALL_FLAG_TRANSPORTS) != 0;
      // has_tcp looks for "=tcp" in any case. A TCP URL passes only when turn_options has bit 2
      // and the invitation lists no transports or lists TCP, e.g. an invitation listing only UDP
      // rejects it.
      bool pass = has_tcp(url) ? (turn_options & 2) && (!listed || (f & CALL_FLAG_TURN_TCP))
                               : (turn_options & 1) && (!listed || (f & CALL_FLAG_TURN_UDP));
      if (!pass) return 0;
    }
    // Copied because the listener is called after this returns, when the arguments may be gone.
    std::string u = url ? url : "", name = username ? username : "", cred = credential ? credential : "";
    bool end = kind == 0;
    CallHost *host = host_;
    defer_locked([host, u, name, cred, end]() {
      INotify *l = host->call_listener();
      if (!l) return;
      if (end) l->on_call_server(1, nullptr, nullptr, nullptr);
      else l->on_call_server(1, u.c_str(), name.c_str(), cred.c_str());
    });
  }
  run_deferred();
  return 0;
}
