// GroupCall: conference signalling through the SFU (see groupcall.h).
#include "calls/groupcall.h"

#include <cstring>
#include <set>

#include "util/logs.h"

namespace {

// Null or empty input leaves the default SfuText. strnlen caps the length at SFU_PDU_MAX, so no
// byte past that bound is read, and the view points into the caller's string without copying it.
SfuText text_of(const char *s) {
  SfuText t;
  if (s && *s) {
    t.p = s;
    t.len = (uint32_t)strnlen(s, SFU_PDU_MAX);
  }
  return t;
}

// No pointer gives an empty string. Otherwise at most max bytes are copied: a 300-byte text with
// max CONF_TEXT_MAX - 1 keeps 255.
std::string copy_of(const SfuText &t, size_t max) {
  if (!t.p) return std::string();
  return std::string(t.p, t.len < max ? t.len : max);
}

// A conference's PDU of one type, its other fields zero.
SfuPdu pdu_of(uint16_t type, uint64_t key = 0) {
  SfuPdu pdu;
  pdu.type = type;
  pdu.key = key;
  return pdu;
}

}  // namespace

// ---- sending ----------------------------------------------------------------

int GroupCall::send_pdu(const SfuPdu &pdu, uint32_t gid, uint64_t refid) {
  // An encoding failure returns -1 before anything is sent.
  std::vector<uint8_t> body;
  if (sfu_encode(pdu, &body) != 0) {
    LOGE("SFU PDU type %u does not fit", (unsigned)pdu.type);
    return -1;
  }
  // Zeroing leaves every field not set below at 0. refid carries the call entry's key, so replies
  // from the service can be matched back to that entry in groupcall_on_message.
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = host_->conf_random();
  p.refid = refid;
  p.channel = CHANNEL_GROUPCALL;
  p.groupid = gid;
  p.type = CONF_ENVELOPE_TYPE;
  p.expiry = CONF_ENVELOPE_EXPIRY_S;
  p.flags = CONF_ENVELOPE_FLAGS;
  // The host's SendResult is folded to 0 when sent and -1 otherwise.
  return host_->conf_send_message(&p, body.data(), (uint32_t)body.size()) == 0 ? 0 : -1;
}

// Runs the collected actions in the order they were queued, then empties the list. Callers invoke
// it only after releasing lock_, so an action may re-enter the module.
void GroupCall::run(Actions &after) {
  for (auto &a : after) a();
  after.clear();
}

// ---- the call table -----------------------------------------------------------

ConfCallEntry *GroupCall::find_call_locked(uint32_t uid, uint32_t stream) {
  // Without tables there is no conference: this logs a rate-limited bug message and yields no
  // entry.
  if (!tables_) {
    log_not_initialized_locked("groupcall_get_call");
    return nullptr;
  }
  // Two steps: the stream index gives the entry's key, then the key gives the entry.
  auto k = tables_->by_stream.find(stream_key(uid, stream));
  if (k == tables_->by_stream.end()) return nullptr;
  auto e = tables_->calls.find(k->second);
  return e == tables_->calls.end() ? nullptr : &e->second;
}

void GroupCall::log_not_initialized_locked(const char *what) {
  // Stays silent for CONF_QUIET_US (5 s) after the last removal or leave. After conf_init sets the
  // time to 0, it logs once the monotonic clock is past 5 s.
  if (host_->conf_now_us() - last_removal_us_ > CONF_QUIET_US)
    LOGE("*** BUG *** %s: not initialized", what);
}

void GroupCall::add_call_locked(const ConfCallEntry &e) {
  // Callers have checked tables_. A key already present is overwritten, and the stream index is
  // repointed to this key. Callers remove any older entry for the same stream first.
  tables_->calls[e.key] = e;
  tables_->by_stream[stream_key(e.uid, e.stream)] = e.key;
}

void GroupCall::remove_call_locked(uint64_t key) {
  if (!tables_) return;
  auto e = tables_->calls.find(key);
  if (e == tables_->calls.end()) return;
  auto k = tables_->by_stream.find(stream_key(e->second.uid, e->second.stream));
  // The index is erased only while it still points at this key, so removing a stale entry cannot
  // drop the index of a newer entry for the same stream.
  if (k != tables_->by_stream.end() && k->second == key) tables_->by_stream.erase(k);
  tables_->calls.erase(e);
  // Opens the quiet window of log_not_initialized_locked.
  last_removal_us_ = host_->conf_now_us();
}

// Each entry is counted once, whichever keys it is registered under.
void GroupCall::update_load_locked(SfuLoad *load) {
  // Zeroed first so a missing table reports all-zero counts. load_lo and load_hi are not touched
  // here.
  load->subscription_load = load->subscription_count = load->publication_count = 0;
  if (!tables_) {
    log_not_initialized_locked("groupcall_upload_load");
    return;
  }
  for (const auto &kv : tables_->calls) {
    // A nonzero uid marks a subscription, which adds its load_lo. Publications are only counted.
    if (kv.second.uid) {
      load->subscription_count++;
      load->subscription_load += kv.second.load_lo;
    } else {
      load->publication_count++;
    }
  }
}

bool GroupCall::groupcall_get_call(uint32_t uid, uint32_t stream, ConfCallEntry *out) {
  Lock g(lock_);
  ConfCallEntry *e = find_call_locked(uid, stream);
  // out may be null to test only for existence. The entry is copied out, so no pointer into the
  // table leaves the lock.
  if (e && out) *out = *e;
  return e != nullptr;
}

size_t GroupCall::participant_count() {
  Lock g(lock_);
  return tables_ ? tables_->participants.size() : 0;
}

size_t GroupCall::call_count() {
  Lock g(lock_);
  return tables_ ? tables_->calls.size() : 0;
}

uint32_t GroupCall::conf_get_group() {
  Lock g(lock_);
  return group_;
}

// ---- conference operations -------------------------------------------------

int GroupCall::conf_init(uint32_t gid) {
  // Group 0 means no conference, so it is rejected.
  if (!gid) return -1;
  {
    Lock g(lock_);
    // Fresh tables replace any earlier conference's tables with all their entries.
    tables_.reset(new Tables);
    group_ = gid;
    last_removal_us_ = 0;
  }
  // The JOIN goes out after the lock is released.
  return conf_status(0);
}

int GroupCall::conf_status(uint32_t) {
  // The argument is ignored. The group is read under the lock, and the JOIN carries refid 0
  // because it belongs to no entry.
  uint32_t gid = conf_get_group();
  if (!gid) return -1;
  return send_pdu(pdu_of(SFU_JOIN), gid, 0);
}

int GroupCall::conf_leave(uint32_t) {
  uint32_t gid = conf_get_group();
  if (!gid) return -1;
  // LEAVE is sent before the state is dropped. The group and tables are cleared even when the send
  // fails, and the send's result is returned.
  int r = send_pdu(pdu_of(SFU_LEAVE), gid, 0);
  Lock g(lock_);
  group_ = 0;
  tables_.reset();
  // Starts the quiet window, so lookups that race the leave do not log a bug.
  last_removal_us_ = host_->conf_now_us();
  return r;
}

int GroupCall::conf_set_local(uint32_t stream, uint32_t media) {
  Lock g(lock_);
  if (!tables_) return -1;
  // operator[] creates the record or resets an existing one. conf_subscribe with uid 0 needs this
  // record to publish that stream.
  ConfParticipant &me = tables_->participants[participant_key(host_->conf_own_uid(), stream)];
  me = ConfParticipant();
  me.rec.uid = host_->conf_own_uid();
  me.rec.stream = stream;
  me.rec.media = media;
  return 0;
}

int GroupCall::conf_subscribe(uint32_t uid, uint32_t stream, uint32_t media, uint32_t load, int flag) {
  uint32_t own = host_->conf_own_uid();
  // uid 0 means our own publication: the participant lookup then uses our own record from
  // conf_set_local.
  uint32_t who = uid ? uid : own;
  SfuPdu pdu = pdu_of(SFU_SUBSCRIBE);
  ConfCallEntry e;
  uint32_t gid;
  {
    Lock g(lock_);
    if (!tables_) return -1;
    auto p = tables_->participants.find(participant_key(who, stream));
    // No PDU is sent without a participant record for the target.
    if (p == tables_->participants.end()) return -1;
    SfuParticipant &r = pdu.participants[0];
    pdu.participant_count = 1;
    r.uid = own;
    r.target = who;
    r.stream = stream;
    r.p11 = p->second.rec.p11;
    r.media = media | SFU_MEDIA_BASE;
    // The mode is subscribe for a remote uid and publish for our own stream. p11 is copied from
    // the participant record.
    r.flags = sfu_written_flags(0, uid ? CONF_MODE_SUBSCRIBE : CONF_MODE_PUBLISH);
    pdu.has_load = true;
    // Only subscriptions carry a load. For example, 0x00030002 splits into load_lo 2 and load_hi
    // 3.
    if (uid) {
      pdu.load.load_lo = load & 0xFFFF;
      pdu.load.load_hi = load >> 16;
    }
    // Runs before the new entry is added, so the counts cover only the entries that already exist.
    update_load_locked(&pdu.load);
    if (flag) pdu.load.l6 |= SFU_LOAD_REQUEST;
    pdu.load.platform = host_->conf_platform();
    // A fresh key that no entry holds yet.
    do {
      // Repeats until the key is nonzero and unused. A zero pdu.key counts as no key on receipt.
      uint64_t first = host_->conf_random(), second = host_->conf_random();
      e.key = first << 16 | second;
    } while (!e.key || tables_->calls.count(e.key));
    e.uid = uid;
    e.stream = stream;
    e.media_offered = e.media_on = media;
    if (uid) {
      e.load_lo = (uint16_t)(load & 0xFFFF);
      e.load_hi = (uint16_t)(load >> 16);
    }
    ConfCallEntry *old = find_call_locked(uid, stream);
    if (old) remove_call_locked(old->key);  // a repeated subscription replaces the last one
    add_call_locked(e);
    // The group is copied under the lock so the PDU can be sent after releasing it.
    gid = group_;
  }
  // The send's result is ignored. Once the entry is recorded, the call returns 0.
  send_pdu(pdu, gid, e.key);
  return 0;
}

int GroupCall::conf_unsubscribe(uint32_t uid, uint32_t stream) {
  ConfCallEntry e;
  uint32_t gid;
  {
    Lock g(lock_);
    ConfCallEntry *c = find_call_locked(uid, stream);
    if (!c) return -1;
    e = *c;
    gid = group_;
  }
  // END carries the entry's key and is sent without the lock held.
  send_pdu(pdu_of(SFU_END, e.key), gid, e.key);
  Lock g(lock_);
  if (!tables_) return 0;  // left meanwhile: the tables went with the conference
  // For uid 0 this also drops our own record from conf_set_local, so publishing that stream again
  // needs conf_set_local first.
  tables_->participants.erase(participant_key(uid ? uid : host_->conf_own_uid(), stream));
  // Harmless if the entry already went meanwhile: the removal only acts on a key still present.
  remove_call_locked(e.key);
  return 0;
}

int GroupCall::conf_send_sdp(uint32_t uid, uint32_t stream, uint32_t load, int sdp_type, const char *sdp,
                             const char *mid, int mline) {
  SfuPdu pdu = pdu_of(SFU_SDP);
  uint32_t gid;
  {
    Lock g(lock_);
    ConfCallEntry *e = find_call_locked(uid, stream);
    if (!e) return -1;
    pdu.key = e->key;
    // Our own publication also announces its current media bits in publish mode.
    if (!uid) {
      pdu.participant_count = 1;
      pdu.participants[0].media = SFU_MEDIA_BASE | (e->media_on & SFU_MEDIA_ON);
      pdu.participants[0].flags = sfu_written_flags(0, CONF_MODE_PUBLISH);
    }
    gid = group_;
  }
  // sdp_type 3 maps to event 27 (candidate) on receipt. It carries mline and mid but no load,
  // while the other types carry the load.
  if (sdp_type != 3) {
    pdu.has_load = true;
    pdu.load.load_lo = load & 0xFFFF;
    pdu.load.load_hi = load >> 16;
  }
  pdu.has_sdp = true;
  pdu.sdp.sdp_type = (uint16_t)sdp_type;
  // The views point into the caller's strings. They stay valid because send_pdu encodes them
  // before this call returns.
  pdu.sdp.sdp = text_of(sdp);
  if (sdp_type == 3) {
    pdu.sdp.mline = (uint16_t)mline;
    pdu.sdp.mid = text_of(mid);
  }
  return send_pdu(pdu, gid, pdu.key);
}

int GroupCall::conf_mute(uint32_t uid, uint32_t stream, int audio, int video, int mute) {
  SfuPdu pdu = pdu_of(SFU_UPDATE);
  uint32_t gid;
  {
    Lock g(lock_);
    ConfCallEntry *e = find_call_locked(uid, stream);
    if (!e) return -1;
    if (!uid) {
      // For our own publication, only media that was offered can change. If neither requested kind
      // was offered, the call fails.
      audio = audio && (e->media_offered & SFU_MEDIA_AUDIO);
      video = video && (e->media_offered & SFU_MEDIA_VIDEO);
      if (!audio && !video) return -1;
    }
    uint32_t on = e->media_on;
    // Mute clears the bits and unmute sets them. With audio|video on, muting audio leaves video
    // only.
    if (audio) on = mute ? on & ~(uint32_t)SFU_MEDIA_AUDIO : on | SFU_MEDIA_AUDIO;
    if (video) on = mute ? on & ~(uint32_t)SFU_MEDIA_VIDEO : on | SFU_MEDIA_VIDEO;
    // No change returns 0 and sends nothing.
    if (on == e->media_on) return 0;
    e->media_on = on;
    if (!uid) return 1;  // our own publication: the media stack mutes, nothing to tell
    pdu.key = e->key;
    pdu.participant_count = 1;
    pdu.participants[0].media = SFU_MEDIA_BASE | (on & SFU_MEDIA_ON);
    pdu.participants[0].flags = sfu_written_flags(0, CONF_MODE_SUBSCRIBE);
    gid = group_;
  }
  return send_pdu(pdu, gid, pdu.key);
}

int GroupCall::conf_set_load(uint32_t uid, uint32_t stream, uint32_t load, uint32_t) {
  SfuPdu pdu = pdu_of(SFU_UPDATE);
  uint32_t gid;
  {
    Lock g(lock_);
    ConfCallEntry *e = find_call_locked(uid, stream);
    if (!e) return -1;
    // If both 16-bit halves are unchanged, the call returns 0 without a PDU.
    uint16_t lo = (uint16_t)(load & 0xFFFF), hi = (uint16_t)(load >> 16);
    if (lo == e->load_lo && hi == e->load_hi) return 0;
    e->load_lo = lo;
    e->load_hi = hi;
    pdu.key = e->key;
    pdu.has_load = true;
    // The entry was updated just above, so the subscription_load total already includes the new
    // load_lo. The PDU's own halves are set afterwards.
    update_load_locked(&pdu.load);
    pdu.load.load_lo = lo;
    pdu.load.load_hi = hi;
    gid = group_;
  }
  return send_pdu(pdu, gid, pdu.key);
}

int GroupCall::conf_message(uint32_t value, uint32_t value2, const char *text) {
  // Needs a conference. refid 0 because the message belongs to no entry.
  uint32_t gid = conf_get_group();
  if (!gid) return -1;
  SfuPdu pdu = pdu_of(SFU_MESSAGE);
  pdu.has_message = true;
  pdu.message.m_value = value;
  pdu.message.m_value2 = value2;
  pdu.message.m_text = text_of(text);
  return send_pdu(pdu, gid, 0);
}

int GroupCall::conf_send(uint16_t type, uint32_t value, uint16_t a, uint16_t b, uint64_t value64,
                         const SfuPair *pairs, int count) {
  uint32_t gid = conf_get_group();
  // Only application types at or above SFU_APP_FIRST pass. A negative count, or pairs missing for
  // a positive count, is rejected.
  if (!gid || type < SFU_APP_FIRST) return -1;
  if (count < 0 || (count && !pairs)) return -1;
  SfuPdu pdu = pdu_of(type);
  pdu.has_relay = true;
  SfuRelay &r = pdu.relay;
  r.group = gid;
  r.r6 = value;
  r.r10 = a;
  r.r11 = b;
  // Types 102 and 103 need at least one pair and send exactly one.
  if (type == 102 || type == 103) {
    if (count < 1) return -1;
    count = 1;
  }
  // Pairs beyond SFU_PAIRS_MAX are dropped.
  r.pair_count = count < (int)SFU_PAIRS_MAX ? (uint32_t)count : (uint32_t)SFU_PAIRS_MAX;
  for (uint32_t i = 0; i < r.pair_count; i++) r.pairs[i] = pairs[i];
  // For example, value64 0x0000000500000007 gives pairs[0].b 5, r18 0 and r19 5.
  if (type == 102) {
    r.pairs[0].b = (uint32_t)(value64 >> 32);
    value64 &= 0xFFFFFFFF00000000ull;  // and its low half becomes 0
  }
  r.r18 = (uint32_t)value64;
  r.r19 = (uint32_t)(value64 >> 32);
  r.count = r.pair_count;
  return send_pdu(pdu, gid, 0);
}

// ---- forwarding side ----------------------------------------------------------

int GroupCall::sfu_send_raw(uint32_t gid, const uint8_t *data, uint32_t len) {
  // An empty or missing buffer is rejected before anything is sent.
  if (!data || !len) return -1;
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = host_->conf_random();
  // Unlike send_pdu's envelope, this uses channel 0, no refid, the raw type and CONF_RAW_EXPIRY.
  p.channel = 0;
  p.groupid = gid;
  p.type = CONF_RAW_TYPE;
  p.expiry = CONF_RAW_EXPIRY;
  return host_->conf_send_message(&p, data, len) == 0 ? 0 : -1;
}

int GroupCall::sfu_send_participant(const SfuParticipant *record, uint32_t mode) {
  if (!record) return -1;
  SfuPdu pdu = pdu_of(SFU_PARTICIPANT);
  pdu.participant_count = 1;
  pdu.participants[0] = *record;
  // The flags written are recomputed from the record's own flags and the mode. The PDU goes out
  // raw with group 0.
  pdu.participants[0].flags = sfu_written_flags(record->flags, mode);
  std::vector<uint8_t> body;
  if (sfu_encode(pdu, &body) != 0) return -1;
  return sfu_send_raw(0, body.data(), (uint32_t)body.size());
}

int GroupCall::sfu_send_info(const SfuInfo *record, int flag) {
  if (!record) return -1;
  SfuPdu pdu = pdu_of(SFU_INFO);
  pdu.has_info = true;
  pdu.info = *record;
  // OR keeps the record's other bits and adds 0x1 when flag is set, 0x2 otherwise.
  pdu.info.i7 |= flag ? 0x1 : 0x2;
  std::vector<uint8_t> body;
  if (sfu_encode(pdu, &body) != 0) return -1;
  return sfu_send_raw(0, body.data(), (uint32_t)body.size());
}

// ---- receiving -------------------------------------------------------------------

int GroupCall::on_message(MessageParams *p, const char *, const uint8_t *payload, uint32_t len) {
  // In SFU mode the engine is the forwarding side: these are not for a member.
  if (p && p->channel == CHANNEL_GROUPCALL && !host_->conf_sfu_mode()) groupcall_on_message(p, payload, len);
  // Returns 0 whether or not the message was handled.
  return 0;
}

// A null who only removes the entry. Otherwise the on_call report (64, CONF_STREAM_FLAG) is queued
// with values copied out, to run after the lock.
void GroupCall::end_subscription_locked(const SfuParticipant *who, const ConfCallEntry &e, Actions *after) {
  if (who) {
    INotify *l = host_->conf_listener();
    uint32_t uid = who->uid, stream = who->stream;
    if (l)
      after->push_back([l, uid, stream] { l->on_call(uid, stream, 64, nullptr, 0, CONF_STREAM_FLAG, 0, 0, 0); });
  }
  remove_call_locked(e.key);
}

bool GroupCall::add_remote_participant_locked(const SfuParticipant &in, const ConfCallEntry *entry,
                                              Actions *after) {
  uint32_t own = host_->conf_own_uid();
  SfuParticipant rec = in;
  // A targeted record is for one member. If it names someone else, the record is dropped and true
  // is returned, so it does not count as a table-full loss. One that names us is reported without
  // touching the table.
  if (rec.target) {
    if (rec.target != own) {
      LOGE("*** BUG *** groupcall_add_remote_participant: bad participant %u %u", own, rec.target);
      return true;
    }
  } else {
    if (rec.uid == own) return true;
    // A record with uid 0 takes the uid and stream of the entry the message refers to.
    if (!rec.uid && entry) {
      rec.uid = entry->uid;
      rec.stream = entry->stream;
    }
    // A record without the present flag is ignored.
    if (!(rec.flags & SFU_FLAG_PRESENT)) return true;
    uint64_t pk = participant_key(rec.uid, rec.stream);
    auto have = tables_->participants.find(pk);
    if (rec.flags & SFU_FLAG_PUBLISHER) {
      // A newer version of a publication we subscribe to ends that subscription. The record is
      // then stored again.
      if (entry && have != tables_->participants.end() && have->second.rec.version < rec.version)
        end_subscription_locked(&rec, *entry, after);
      // A new key is refused once CONF_PARTICIPANTS_MAX (256) records exist. Updates to known keys
      // still pass.
      if (have == tables_->participants.end() && tables_->participants.size() >= CONF_PARTICIPANTS_MAX)
        return false;
      ConfParticipant &slot = tables_->participants[pk];
      slot.address = copy_of(rec.address, CONF_TEXT_MAX - 1);
      slot.name = copy_of(rec.name, CONF_TEXT_MAX - 1);
      slot.rec = rec;
      // The texts are held in the owned strings. The stored record's views are cleared because
      // they point into the decoded message.
      slot.rec.address = SfuText();
      slot.rec.name = SfuText();
    } else {
      // A publisher that is gone ends our subscription and loses its record.
      if (entry) end_subscription_locked(&rec, *entry, after);
      if (have != tables_->participants.end()) tables_->participants.erase(have);
    }
  }
  // The report copies the texts by value, since the message buffer does not outlive this call. A
  // peer is learnt only for another member with an address.
  std::string address = copy_of(rec.address, CONF_TEXT_MAX - 1);
  std::string name = copy_of(rec.name, CONF_TEXT_MAX - 1);
  uint32_t uid = rec.uid, stream = rec.stream, media = rec.media;
  uint32_t flags = (uint32_t)rec.flags;
  ConfHost *host = host_;
  INotify *l = host_->conf_listener();
  after->push_back([host, l, uid, own, stream, address, name, flags, media] {
    if (uid != own && uid && !address.empty()) host->conf_learn_peer(uid, address.c_str());
    if (l) l->on_participant(uid, stream, address.c_str(), name.c_str(), flags, media);
  });
  return true;
}

void GroupCall::stream_event_locked(const SfuPdu &pdu, ConfCallEntry *entry, Actions *after) {
  uint32_t b = 0, c = 0, d = 0, e = 0;
  if (pdu.has_load) {
    // load_lo 2 and load_hi 3 report as 0x00030002.
    b = pdu.load.load_lo | pdu.load.load_hi << 16;
    c = pdu.load.l5;
    d = pdu.load.l13;
    e = pdu.load.l6;
    // A published notice for our own stream updates the live table entry's media, not the caller's
    // copy.
    if (pdu.type == SFU_PUBLISHED && !entry->uid) {
      auto live = tables_->calls.find(entry->key);
      if (live != tables_->calls.end()) live->second.media_offered = live->second.media_on = pdu.load.l6;
    }
  }
  bool has_text = pdu.has_sdp && pdu.sdp.sdp.len;
  std::string sdp, mid;
  if (has_text) {
    sdp.assign(pdu.sdp.sdp.p, pdu.sdp.sdp.len);
    // has_text guarantees a nonempty string for back(). A description not ending in a newline gets
    // CRLF.
    if (sdp.back() != '\n') sdp += "\r\n";
    mid = copy_of(pdu.sdp.mid, SFU_PDU_MAX);
  }
  uint16_t event = pdu.type;
  // sdp_type 1 to 3 becomes event 25 to 27 (offer, answer, candidate). Any other PDU reports its
  // own type.
  if (pdu.type == SFU_SDP && pdu.sdp.sdp_type >= 1 && pdu.sdp.sdp_type <= 3)
    event = (uint16_t)(CONF_EVENT_OFFER + pdu.sdp.sdp_type - 1);
  bool has_mid = has_text && pdu.sdp.mid.p;
  uint32_t mline = pdu.sdp.mline, uid = entry->uid, stream = entry->stream;
  INotify *l = host_->conf_listener();
  // Without a listener nothing is queued, but the media update above still applies.
  if (!l) return;
  after->push_back([=] {
    l->on_conf(uid, stream, event, 0, b, c, d, e, has_text ? sdp.c_str() : nullptr,
               has_mid ? mid.c_str() : nullptr, mline);
  });
}

void GroupCall::groupcall_on_message(const MessageParams *p, const uint8_t *data, uint32_t len) {
  std::unique_ptr<SfuPdu> holder(new SfuPdu);  // a PDU with its slots is too large for a thread's stack
  SfuPdu &pdu = *holder;
  // An undecodable message is dropped silently. At most SFU_PARTICIPANTS_MAX participants and
  // CONF_PAIRS_READ pair are read.
  if (sfu_decode(data, len, &pdu, SFU_PARTICIPANTS_MAX, CONF_PAIRS_READ) != 0) return;
  if (pdu.participants_dropped)
    LOGE("participant list cut at %u: %u dropped", pdu.participant_count, pdu.participants_dropped);

  uint32_t own = host_->conf_own_uid();
  int mark = -1;
  // Every grouped JOIN sets the group's mark before the lock is taken. The previous mark drives
  // the announcement below.
  if (p->groupid && pdu.type == SFU_JOIN) mark = host_->conf_group_mark(p->groupid, pdu.active);

  Actions after;
  // The listener is fetched once, outside the lock.
  INotify *l = host_->conf_listener();
  Lock g(lock_);
  // Direct messages, or messages in our own group, are handled here. Everything else falls through
  // to the announcement path.
  if (group_ && (!p->groupid || p->groupid == group_)) {
    if (pdu.type >= SFU_APP_FIRST) {
      const SfuRelay &r = pdu.relay;
      // Relays are reported only for our group and only when another member sent them. The first
      // pair, or zeros, gives the first two values.
      if (pdu.has_relay && r.group == group_ && r.sender != own && l) {
        uint32_t a = r.pair_count ? r.pairs[0].a : 0, b = r.pair_count ? r.pairs[0].b : 0;
        uint16_t type = pdu.type;
        std::string text = copy_of(r.r_text, SFU_PDU_MAX);
        bool has_text = r.r_text.p != nullptr;
        uint32_t r10 = r.r10, r12 = r.r12, r11 = r.r11, sender = r.sender, r6 = r.r6, r13 = r.r13;
        after.push_back([=] {
          l->on_conf(a, b, type, r10, r12, r11, sender, r6, has_text ? text.c_str() : nullptr, nullptr, r13);
        });
      }
    } else if (pdu.type == SFU_MESSAGE) {
      uint32_t a = pdu.relay.pair_count ? pdu.relay.pairs[0].a : 0;
      uint32_t b = pdu.relay.pair_count ? pdu.relay.pairs[0].b : 0;
      // The sender is the first relay pair's a. Our own messages are not reported, and the text
      // goes as the second text argument.
      if (a != own && l) {
        std::string text = copy_of(pdu.message.m_text, SFU_PDU_MAX);
        bool has_text = pdu.message.m_text.p != nullptr;
        uint32_t v2 = pdu.message.m_value2;
        after.push_back([=] {
          l->on_conf(a, b, SFU_MESSAGE, v2, 0, 0, 0, 0, nullptr, has_text ? text.c_str() : nullptr, 0);
        });
      }
    } else {
      // Work on a copy of the entry: a participant record may end it.
      ConfCallEntry current;
      bool have = false;
      // refid is the key under which we sent the entry's last PDU.
      if (p->refid) {
        auto it = tables_->calls.find(p->refid);
        if (it != tables_->calls.end()) {
          current = it->second;
          have = true;
        }
      }
      if (have && pdu.key && pdu.key != current.key) {
        // The service names the subscription by a key of its own from now on.
        remove_call_locked(current.key);
        current.key = pdu.key;
        add_call_locked(current);
      }
      // live says whether the entry is still in the table. Once a record ends it, later records
      // get no entry.
      bool live = have;
      uint32_t not_kept = 0;
      std::set<uint64_t> seen;
      for (uint32_t i = 0; i < pdu.participant_count; i++) {
        const SfuParticipant &rec = pdu.participants[i];
        uint64_t who = participant_key(rec.uid, rec.stream);
        // Records repeating a (uid, stream) already seen in this PDU are skipped.
        if (!seen.insert(who).second) {
          LOGE("duplicate participant %u stream %u dropped", rec.uid, rec.stream);
          continue;
        }
        if (!add_remote_participant_locked(rec, live ? &current : nullptr, &after)) not_kept++;
        live = live && tables_->calls.count(current.key);
      }
      if (not_kept) LOGE("participant table full: %u publishers not kept", not_kept);
      // Only direct messages with a key produce a stream event or a keepalive reply.
      if (pdu.key && !p->groupid) {
        if (pdu.type == SFU_KEEPALIVE) {
          if (have) {
            uint64_t key = current.key;
            uint32_t gid = group_;
            // The reply carries the entry's current key, possibly the service's new one, and is
            // sent after the lock.
            after.push_back([this, key, gid] { send_pdu(pdu_of(SFU_KEEPALIVE, key), gid, key); });
          }
        } else if (have) {
          stream_event_locked(pdu, &current, &after);
        } else {
          LOGE("*** BUG *** c null for conf");
        }
      }
    }
    // The lock is released before the queued actions run.
    g.unlock();
    run(after);
    return;
  }
  g.unlock();

  // Only a JOIN whose group the engine knew reaches the announcement.
  if (pdu.type != SFU_JOIN || mark < 0) return;
  // Reports only a change of state: a previous mark of 0 and active 3 announce a start, and 3 then
  // 0 announce an end.
  bool was = mark != 0, now = pdu.active != 0;
  if (was == now) return;
  uint32_t media = 0;
  std::string address;
  // A start takes its address and media from the first participant, and that peer is learnt.
  if (now && pdu.participant_count) {
    const SfuParticipant &first = pdu.participants[0];
    address = copy_of(first.address, CONF_TEXT_MAX - 1);
    if (first.uid && !address.empty()) host_->conf_learn_peer(first.uid, address.c_str());
    media = first.media;
  }
  // Reports the announcing group, our own group (0 without one) and the active value.
  uint32_t conf = conf_get_group();
  if (l)
    l->on_conf(p->groupid, conf, CONF_EVENT_ANNOUNCE, 0, 0, 0, 0, media, address.empty() ? nullptr : address.c_str(),
               nullptr, pdu.active);
}
