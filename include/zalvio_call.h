// ZalvioCall and ZalvioCallObserver: the boundary between the library's
// call signalling and a media engine.
//
// The library carries no audio or video. For each call it creates one
// ZalvioCall through a factory the application supplies, drives it through
// the operations below (in their order: reset, set_listener, set_observer,
// set_version, set_uid, set_flag, start, then offers, remote descriptions,
// servers, mutes and hangup) and receives its reports through the
// ZalvioCallObserver it passes with set_observer. Session descriptions and
// candidates are opaque texts passed with their length.
//
// Every operation returns 0 on success and -1 on failure unless stated.
// The library calls a ZalvioCall from one thread at a time, in order, never
// while it holds a lock of its own, so the media engine may call the
// observer from any thread, including from inside an operation. The library
// deletes an engine its factory made once the call is over (never from
// inside one of the engine's own calls).
#pragma once

#include <cstdint>
#include <cstring>

// Start flags of ZalvioCall::start.
enum {
  ZALVIO_CALL_START = 0x1,          // always set
  ZALVIO_CALL_VIDEO = 0x2,
  ZALVIO_CALL_AUDIO_MUTED = 0x10,
  ZALVIO_CALL_VIDEO_MUTED = 0x40,
};

// Bits of ZalvioCall::set_mute (any combination).
enum {
  ZALVIO_MUTE_AUDIO = 0x10,
  ZALVIO_UNMUTE_AUDIO = 0x20,
  ZALVIO_MUTE_VIDEO = 0x40,
  ZALVIO_UNMUTE_VIDEO = 0x80,
};

// Media states reported through ZalvioCallObserver::on_call_state.
enum {
  ZALVIO_MEDIA_CONNECTED = 2,
  ZALVIO_MEDIA_DISCONNECTED = 3,
  ZALVIO_MEDIA_FAILED = 16,
};

// Implemented by the library; the media engine reports through it.
class ZalvioCallObserver {
 public:
  virtual ~ZalvioCallObserver() {}
  // The media state changed (ZALVIO_MEDIA_*).
  virtual int on_call_state(int state) = 0;
  virtual int observer_reserved_1() = 0;  // reserved, returns 0
  // The local session description to send to the peer.
  virtual int on_local_sdp(const char *data, int len) = 0;
  virtual int observer_reserved_2() = 0;  // reserved, returns 0
  // A log line of the media engine (printf format).
  virtual void call_log(const char *format, ...) = 0;
};

// Implemented by the media engine, one object per call.
class ZalvioCall {
 public:
  virtual ~ZalvioCall() {}
  // Clears per-call state; an object may serve several calls in turn.
  virtual int reset() = 0;
  // The local user's id.
  virtual int set_uid(uint32_t uid) = 0;
  // The library always passes 1.
  virtual int set_flag(int value) = 0;
  // Not called by the library.
  virtual int set_pair(int a, int b) = 0;
  virtual int set_value(int value) = 0;
  // Where to report (see ZalvioCallObserver).
  virtual int set_observer(ZalvioCallObserver *observer) = 0;
  // The library's internal event sink and the call id; a media engine of
  // the application keeps them untouched (they serve the built-in proxy).
  virtual int set_listener(void *listener, uint32_t callid) = 0;
  // The library passes 3.
  virtual int set_version(int version) = 0;
  virtual int reserved_9() = 0;
  // Starts the media with ZALVIO_CALL_* flags; the second value is 1.
  virtual int start(uint32_t flags, int one) = 0;
  // Makes an offer; it arrives as on_local_sdp.
  virtual int create_offer() = 0;
  // The peer's session description.
  virtual int set_remote_sdp(uint32_t uid, const char *data, int len) = 0;
  virtual int reserved_13() = 0;  // returns -1
  virtual int hangup() = 0;
  // ZALVIO_MUTE_* / ZALVIO_UNMUTE_* bits.
  virtual int set_mute(uint32_t bits) = 0;
  // Current muted state of audio (video 0) or video (non-zero): 1 muted.
  virtual int get_mute(int video) = 0;
  virtual int add_stun_server(const char *url) = 0;
  virtual int add_turn_server(const char *url, const char *username, const char *credential) = 0;
  virtual int reserved_19() = 0;  // returns -1
  // A later description or candidate from the peer.
  virtual int update_remote(uint32_t uid, const char *data, int len) = 0;
  virtual int reserved_21() = 0;  // returns 0
};

// A media engine that carries no media: it makes and answers session
// descriptions as a real engine would and reports the media connected once
// both sides have theirs and the sound is on. For signalling-only tools
// and tests: ZalvioCallSetFactory(0, ZalvioSignallingCall::make).
class ZalvioSignallingCall : public ZalvioCall {
 public:
  static ZalvioCall *make() { return new ZalvioSignallingCall; }
  int reset() override { local_ = remote_ = connected_ = false; return 0; }
  int set_uid(uint32_t) override { return 0; }
  int set_flag(int) override { return 0; }
  int set_pair(int, int) override { return 0; }
  int set_value(int) override { return 0; }
  int set_observer(ZalvioCallObserver *o) override { observer_ = o; return 0; }
  int set_listener(void *, uint32_t) override { return 0; }
  int set_version(int) override { return 0; }
  int reserved_9() override { return 0; }
  int start(uint32_t flags, int) override { sound_ = !(flags & ZALVIO_CALL_AUDIO_MUTED); return 0; }
  int create_offer() override { return describe("v=0 signalling-only offer"); }
  int set_remote_sdp(uint32_t, const char *, int) override {
    remote_ = true;
    if (!local_) describe("v=0 signalling-only answer");
    return ready();
  }
  int reserved_13() override { return -1; }
  int hangup() override { return 0; }
  int set_mute(uint32_t bits) override {
    if (bits & ZALVIO_UNMUTE_AUDIO) sound_ = true;
    if (bits & ZALVIO_MUTE_AUDIO) sound_ = false;
    return ready();
  }
  int get_mute(int) override { return sound_ ? 0 : 1; }
  int add_stun_server(const char *) override { return 0; }
  int add_turn_server(const char *, const char *, const char *) override { return 0; }
  int reserved_19() override { return -1; }
  int update_remote(uint32_t, const char *, int) override { remote_ = true; return ready(); }
  int reserved_21() override { return 0; }

 private:
  int describe(const char *sdp) {
    local_ = true;
    return observer_ ? observer_->on_local_sdp(sdp, (int)strlen(sdp)) : 0;
  }
  int ready() {
    if (connected_ || !local_ || !remote_ || !sound_ || !observer_) return 0;
    connected_ = true;
    return observer_->on_call_state(ZALVIO_MEDIA_CONNECTED);
  }
  ZalvioCallObserver *observer_ = nullptr;
  bool local_ = false, remote_ = false, sound_ = false, connected_ = false;
};

// ---- Calls for applications of the public interface (zalvio.h) ----------
//
// One call at a time, on the engine of ZalvioInstance (call that first).
// The statuses an application sees, in the order a call goes through them:
//   1 invitation (callee; `peer` names the caller), 2 the service took the
//   invitation, 3 the callee's phone rings, 5 answered, 48 media connected,
//   50 media disconnected, 9/10 peer muted/unmuted, 11/12 hold/resume;
//   the call ended with any status that has bit 0x40: 64 hung up,
//   65 cancelled (or taken on another device), 66 no answer, 67 busy or
//   declined, 68 peer unreachable, 71 already in a call, 72 no media engine,
//   74 calls not allowed, 76 maximum duration, 98 call failure.
enum {
  ZALVIO_CALL_ENDED = 0x40,  // bit of every final status
};

class ZalvioCallListener {
 public:
  virtual ~ZalvioCallListener() {}
  // Runs on a library thread; do not block in it.
  virtual void onCallStatus(uint32_t callid, uint32_t status, const char *peer) = 0;
};

#if defined(__GNUC__)
#define ZALVIO_CALL_PUBLIC __attribute__((visibility("default")))
#else
#define ZALVIO_CALL_PUBLIC
#endif

extern "C" {
// The media engine factory for video (video non-zero) or audio calls.
// Until one is set, incoming calls of that kind are refused as not allowed.
ZALVIO_CALL_PUBLIC int ZalvioCallSetFactory(int video, ZalvioCall *(*factory)());
// Where call statuses go (null: nowhere). 0, or -1 before ZalvioInstance.
ZALVIO_CALL_PUBLIC int ZalvioCallSetListener(ZalvioCallListener *listener);
// Places a call to `peer` (video non-zero: a video call). 0, or -1 when it
// is refused (the reason also arrives as a status).
ZALVIO_CALL_PUBLIC int ZalvioCallStart(const char *peer, int video);
// Answers the ringing call (video 0 answers a video call as audio); makes
// its media engine first. 0, or -1.
ZALVIO_CALL_PUBLIC int ZalvioCallAnswer(int video);
// Ends the current call: hang up, cancel or decline. 0, or -1 without one.
ZALVIO_CALL_PUBLIC int ZalvioCallHangup();
}

// ---- Conferences for applications of the public interface -----------------
//
// A conference is a group call through the service's forwarding unit: each
// member publishes its own streams and subscribes to the streams of the
// others. The library carries the signalling only; the application's media
// stack makes and reads the session descriptions of each stream. One
// conference at a time, on the engine of ZalvioInstance.
//
// Streams are named by (uid, stream); uid 0 is the user's own publication.
// Media bits: ZALVIO_CONF_AUDIO, ZALVIO_CONF_VIDEO.
enum {
  ZALVIO_CONF_VIDEO = 0x2,
  ZALVIO_CONF_AUDIO = 0x4,
  // Stream events (onStreamEvent):
  ZALVIO_CONF_PUBLISHED = 2,   // the service took our publication
  ZALVIO_CONF_OFFER = 25,      // a session description offered for the stream
  ZALVIO_CONF_ANSWER = 26,     // the answer to ours
  ZALVIO_CONF_CANDIDATE = 27,
};

class ZalvioConferenceListener {
 public:
  virtual ~ZalvioConferenceListener() {}
  // A member of the conference and one of its streams; `publishing` is
  // non-zero when the stream can be subscribed to. Runs on a library
  // thread, like every callback here; do not block in it.
  virtual void onParticipant(uint32_t uid, uint32_t stream, const char *peer, int publishing,
                             uint32_t media) = 0;
  // An event of one of our streams (ZALVIO_CONF_*, or another number the
  // service sent), with its session description when it carries one.
  virtual void onStreamEvent(uint32_t uid, uint32_t stream, int event, const char *sdp) = 0;
  // Our subscription to (uid, stream) ended: the member stopped publishing
  // it, left, or lost its connection.
  virtual void onStreamEnded(uint32_t uid, uint32_t stream) = 0;
  // A conference of a group the user is in started (members > 0) or
  // ended (0), told while the user is not in it.
  virtual void onConferenceAnnounced(uint32_t group, uint32_t members) = 0;
};

extern "C" {
// Where conference reports go (null: nowhere). 0, or -1 before ZalvioInstance.
ZALVIO_CALL_PUBLIC int ZalvioConferenceSetListener(ZalvioConferenceListener *listener);
// Joins the conference of group `group` (starting it when none runs). 0 or -1.
ZALVIO_CALL_PUBLIC int ZalvioConferenceJoin(uint32_t group);
// Publishes our stream `stream` with these media bits. 0 or -1.
ZALVIO_CALL_PUBLIC int ZalvioConferencePublish(uint32_t stream, uint32_t media);
// Subscribes to a member's stream (it must have been announced). 0 or -1.
ZALVIO_CALL_PUBLIC int ZalvioConferenceSubscribe(uint32_t uid, uint32_t stream, uint32_t media);
ZALVIO_CALL_PUBLIC int ZalvioConferenceUnsubscribe(uint32_t uid, uint32_t stream);
// Sends our session description for a stream: type 1 offer, 2 answer. 0 or -1.
ZALVIO_CALL_PUBLIC int ZalvioConferenceDescribe(uint32_t uid, uint32_t stream, int type, const char *sdp);
// Leaves the conference. 0, or -1 without one.
ZALVIO_CALL_PUBLIC int ZalvioConferenceLeave();
}
