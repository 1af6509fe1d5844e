// GroupCall: the engine's side of conferences through the selective
// forwarding unit (SFU). Every member publishes its own streams to the SFU
// and subscribes to the streams of the others; this module does the
// signalling only: it keeps the conference (its group, the participants
// the SFU announced, the engine's own publications and subscriptions),
// writes and reads the group-call PDU (codec/sfupdu.h) and reports
// participants, stream events and session descriptions through INotify.
// Media stays with the application's media stack.
//
// PDUs leave as messages on channel 144 with the conference group set and
// no address, through the engine's ordinary outgoing path (ConfHost). They
// arrive on the same channel: directly (no group id; the message's refid
// names one of our call entries) or inside a group (conference
// announcements).
//
// Tables. The participant table maps (stream << 32 | uid) to an owned copy
// of the participant record. The call table holds our subscriptions and
// publications, each under its own random key, with an index from
// ((stream | 0x80000000) << 32 | uid) to that key. Both exist only while a
// conference is active.
//
// Locking: lock_ (the conference's call lock) guards the group id, both
// tables and the removal time. Every lookup, change and swap of a table
// happens under it and nothing outside it keeps a pointer into a table:
// what a report or a PDU needs is copied out first. Reports to the
// listener, PDUs sent and peers learnt are collected under the lock and
// run after it is released, so a listener may call back into the module.
// conf_leave releases the tables under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/params.h"
#include "codec/sfupdu.h"
#include "core/notify.h"

// What the module needs from the engine under it.
class ConfHost {
 public:
  virtual ~ConfHost() {}
  // The engine's ordinary outgoing path; its SendResult (0 sent).
  virtual int conf_send_message(MessageParams *p, const uint8_t *payload, uint32_t len) = 0;
  virtual INotify *conf_listener() = 0;
  virtual uint32_t conf_own_uid() = 0;
  virtual uint32_t conf_random() = 0;
  virtual uint64_t conf_now_us() = 0;  // monotonic
  virtual uint32_t conf_platform() = 0;
  // The service runs this engine as the forwarding side.
  virtual bool conf_sfu_mode() = 0;
  // Engine thread: the engine learns that `uid` has `address`.
  virtual void conf_learn_peer(uint32_t uid, const char *address) = 0;
  // Engine thread: sets the group's in-call mark to `active` and returns
  // the previous mark, or -1 when the engine has no entry for the group.
  virtual int conf_group_mark(uint32_t gid, uint32_t active) = 0;
};

enum : uint32_t {
  CONF_ENVELOPE_TYPE = 21,
  CONF_ENVELOPE_FLAGS = 0x404,
  CONF_ENVELOPE_EXPIRY_S = 5,
  CONF_RAW_TYPE = 20,
  CONF_RAW_EXPIRY = 0xFFFFFFFF,
  CONF_MODE_SUBSCRIBE = 512,
  CONF_MODE_PUBLISH = 256,
  CONF_PAIRS_READ = 1,               // relay pairs the module reads
  CONF_PARTICIPANTS_MAX = 256,       // participant table entries
  CONF_QUIET_US = 5000000,           // after a removal, "not initialized" stays unlogged
  CONF_EVENT_ANNOUNCE = 41,
  CONF_EVENT_OFFER = 25,             // 26 answer, 27 candidate
  CONF_TEXT_MAX = 256,               // address and name as reported
  CONF_STREAM_FLAG = 0x20000000,     // flags of on_call: a conference stream ended, not a call
};

// One of our subscriptions (uid set) or publications (uid 0).
struct ConfCallEntry {
  uint64_t key = 0;
  uint32_t uid = 0, stream = 0;
  uint32_t media_offered = 0, media_on = 0;
  uint16_t load_lo = 0, load_hi = 0;
};

// A participant record the module owns (its texts point into itself).
struct ConfParticipant {
  SfuParticipant rec;
  std::string address, name;
};

class GroupCall : public INotify {
 public:
  explicit GroupCall(ConfHost *host) : host_(host) {}
  GroupCall(const GroupCall &) = delete;
  GroupCall &operator=(const GroupCall &) = delete;

  // ---- the conference interface (uid 0 names our own publication) ----
  int conf_status(uint32_t value);
  int conf_send(uint16_t type, uint32_t value, uint16_t a, uint16_t b, uint64_t value64,
                const SfuPair *pairs, int count);
  int conf_message(uint32_t value, uint32_t value2, const char *text);
  int conf_set_local(uint32_t stream, uint32_t media);
  int conf_subscribe(uint32_t uid, uint32_t stream, uint32_t media, uint32_t load, int flag);
  int conf_unsubscribe(uint32_t uid, uint32_t stream);
  int conf_send_sdp(uint32_t uid, uint32_t stream, uint32_t load, int sdp_type, const char *sdp,
                    const char *mid, int mline);
  int conf_mute(uint32_t uid, uint32_t stream, int audio, int video, int mute);
  int conf_set_load(uint32_t uid, uint32_t stream, uint32_t load, uint32_t reserved);
  int conf_init(uint32_t gid);
  int conf_leave(uint32_t value);
  uint32_t conf_get_group();

  // ---- forwarding side (the caller checks the engine's SFU mode) ----
  int sfu_send_raw(uint32_t gid, const uint8_t *data, uint32_t len);
  int sfu_send_participant(const SfuParticipant *record, uint32_t mode);
  int sfu_send_info(const SfuInfo *record, int flag);

  // ---- channel 144 (engine thread) ----
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  void groupcall_on_message(const MessageParams *p, const uint8_t *data, uint32_t len);

  // A copy of the call entry for (uid, stream); false without one.
  bool groupcall_get_call(uint32_t uid, uint32_t stream, ConfCallEntry *out);
  // Entries in the participant table and the call table (0 without a conference).
  size_t participant_count();
  size_t call_count();

 private:
  typedef std::unique_lock<std::mutex> Lock;
  typedef std::vector<std::function<void()>> Actions;

  struct Tables {
    std::unordered_map<uint64_t, ConfParticipant> participants;
    std::unordered_map<uint64_t, ConfCallEntry> calls;    // by the entry's key
    std::unordered_map<uint64_t, uint64_t> by_stream;     // stream key -> entry key
  };

  static uint64_t participant_key(uint32_t uid, uint32_t stream) { return (uint64_t)stream << 32 | uid; }
  static uint64_t stream_key(uint32_t uid, uint32_t stream) {
    return (uint64_t)(stream | 0x80000000u) << 32 | uid;
  }

  ConfCallEntry *find_call_locked(uint32_t uid, uint32_t stream);
  void add_call_locked(const ConfCallEntry &e);
  void remove_call_locked(uint64_t key);
  void update_load_locked(SfuLoad *load);
  void end_subscription_locked(const SfuParticipant *who, const ConfCallEntry &e, Actions *after);
  // False when the record was not kept because the table is full.
  bool add_remote_participant_locked(const SfuParticipant &rec, const ConfCallEntry *entry, Actions *after);
  void stream_event_locked(const SfuPdu &pdu, ConfCallEntry *entry, Actions *after);
  void log_not_initialized_locked(const char *what);
  // Encodes the PDU and sends it in the group-call envelope; 0 or -1.
  int send_pdu(const SfuPdu &pdu, uint32_t gid, uint64_t refid);
  void run(Actions &after);

  ConfHost *host_;
  std::mutex lock_;
  uint32_t group_ = 0;              // lock_; 0 without a conference
  std::unique_ptr<Tables> tables_;  // lock_; null without a conference
  uint64_t last_removal_us_ = 0;    // lock_
};

// What query_sfu hands out: the group-call view of an engine that has the
// module. It has only its destructor; the caller deletes it, before the
// engine.
class IZalvioSfu {
 public:
  virtual ~IZalvioSfu() {}
};

class GroupCallView : public IZalvioSfu {
 public:
  explicit GroupCallView(GroupCall *module) : module_(module) {}
  GroupCall *module() const { return module_; }

 private:
  GroupCall *module_;  // the engine's; outlives the view
};
