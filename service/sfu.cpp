// The stand-in forwarding unit (see sfu.h).
#include "service/sfu.h"

#include <algorithm>
#include <memory>

#include "codec/params.h"
#include "codec/tlv.h"
#include "util/logs.h"

namespace {

// Gives a non-owning view of s, with a null pointer when s is empty; s must outlive every send
// that uses the view.
SfuText text_of(const std::string &s) {
  SfuText t;
  t.p = s.empty() ? nullptr : s.data();
  t.len = (uint32_t)s.size();
  return t;
}

// Allocates a PDU on the heap and sets only its type and key.
std::unique_ptr<SfuPdu> pdu_of(uint16_t type, uint64_t key) {
  std::unique_ptr<SfuPdu> p(new SfuPdu);
  p->type = type;
  p->key = key;
  return p;
}

}  // namespace

// ---- sending --------------------------------------------------------------------

void Sfu::send(uint32_t to, uint32_t about, uint32_t gid, uint64_t refid, const SfuPdu &pdu) {
  std::vector<uint8_t> body;
  // A PDU that cannot be encoded is logged and not sent.
  if (sfu_encode(pdu, &body) != 0) {
    LOGD("sfu: PDU type %u for %u does not fit", (unsigned)pdu.type, to);
    return;
  }
  std::string address = host_->sfu_address(about);
  // The buffer holds the payload and the address plus 96 bytes for the fixed-size items. It is cut
  // back to what the TLV writer used.
  std::string items(body.size() + 96 + address.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, &items[0], (uint32_t)items.size());
  // The record is about `about`, not `to`: it carries that user's uid and address, the group if
  // any, the group-call channel, the SFU record type, the refid if any, and the payload.
  o.put_u32(REC_UID, about);
  if (!address.empty()) o.put_bytes(REC_ADDRESS, address.data(), (uint32_t)address.size());
  if (gid) o.put_u32(REC_GROUPID, gid);
  o.put_u16(REC_CHANNEL, CHANNEL_GROUPCALL);
  o.put_u16(REC_TYPE, SFU_RECORD_TYPE);
  if (refid) o.put_u64(REC_REFID, refid);
  o.put_bytes(REC_PAYLOAD, body.data(), (uint32_t)body.size());
  items.resize(o.pos);
  stats_.sent++;
  host_->sfu_send(to, std::move(items));
}

// The end of a subscription, told to its subscriber: a present record
// without the publisher bit for the stream ends it and drops the
// participant's stream.
void Sfu::end_subscription(uint32_t to, uint64_t key, uint32_t pub_uid, uint32_t stream) {
  std::unique_ptr<SfuPdu> p = pdu_of(SFU_END, key);
  p->participant_count = 1;
  p->participants[0].uid = pub_uid;
  p->participants[0].stream = stream;
  p->participants[0].flags = SFU_FLAG_PRESENT;
  // The address is kept in a local so the text view stays valid until send.
  std::string address = host_->sfu_address(pub_uid);
  p->participants[0].address = text_of(address);
  send(to, pub_uid, 0, key, *p);
}

// Sends a JOIN that lists each member: one publisher entry per publication, or one present-only
// entry if the member publishes nothing. Entries past SFU_PARTICIPANTS_MAX are silently left out,
// while active still counts every member, capped at 0xFFFF. For example, with members {5,7} and 5
// publishing streams 1 and 2, the entries are 5/1, 5/2 and 7/0, and active is 2.
void Sfu::announce(uint32_t gid, Conference &c, uint32_t about) {
  std::unique_ptr<SfuPdu> p = pdu_of(SFU_JOIN, 0);
  p->active = (uint16_t)std::min<size_t>(c.members.size(), 0xFFFF);
  std::vector<std::string> addresses;  // stable: reserved before any pointer is taken
  addresses.reserve(SFU_PARTICIPANTS_MAX);
  auto add = [&](uint32_t uid, uint32_t stream, uint64_t flags, uint32_t media, uint64_t version) {
    if (p->participant_count >= SFU_PARTICIPANTS_MAX) return;
    addresses.push_back(host_->sfu_address(uid));
    SfuParticipant &r = p->participants[p->participant_count++];
    r.uid = uid;
    r.stream = stream;
    r.flags = flags;
    r.media = media;
    r.version = version;
    r.address = text_of(addresses.back());
    // The name is the same view as the address.
    r.name = r.address;
  };
  for (uint32_t m : c.members) {
    bool publishes = false;
    for (const auto &kv : c.pubs) {
      if (kv.second.uid != m) continue;
      publishes = true;
      add(m, kv.second.stream, SFU_FLAG_PUBLISHER | SFU_FLAG_PRESENT, kv.second.media, kv.second.version);
    }
    if (!publishes) add(m, 0, SFU_FLAG_PRESENT, 0, 0);
  }
  // The JOIN goes to every member of the group the host reports, not only to conference members.
  for (uint32_t to : host_->sfu_members(gid)) send(to, about, gid, 0, *p);
}

// ---- what members do ------------------------------------------------------------

void Sfu::join(uint32_t gid, Conference &c, uint32_t uid) {
  // members is a set, so a repeated join only announces again.
  c.members.insert(uid);
  announce(gid, c, uid);
}

// Does nothing for a non-member. It unpublishes the member's streams, which ends others'
// subscriptions to them, and silently erases the member's own subscriptions.
void Sfu::leave(uint32_t gid, uint32_t uid) {
  auto it = confs_.find(gid);
  if (it == confs_.end() || !it->second.members.count(uid)) return;
  Conference &c = it->second;
  // Keys are collected first because unpublish erases from pubs.
  std::vector<uint64_t> keys;
  for (const auto &kv : c.pubs)
    if (kv.second.uid == uid) keys.push_back(kv.first);
  for (uint64_t k : keys) unpublish(c, k);
  for (auto s = c.subs.begin(); s != c.subs.end();) s = s->second.uid == uid ? c.subs.erase(s) : std::next(s);
  c.members.erase(uid);
  announce(gid, c, uid);  // with no member left, active 0 ends the conference
  if (c.members.empty()) confs_.erase(it);
}

// Copies the publication before erasing it. It then sends SFU_END for, and removes, every
// subscription to the same uid and stream. It does not announce; callers that need a new list do
// that themselves.
void Sfu::unpublish(Conference &c, uint64_t key) {
  auto pub = c.pubs.find(key);
  if (pub == c.pubs.end()) return;
  Publication gone = pub->second;
  c.pubs.erase(pub);
  for (auto s = c.subs.begin(); s != c.subs.end();) {
    if (s->second.pub_uid == gone.uid && s->second.stream == gone.stream) {
      end_subscription(s->second.uid, s->first, gone.uid, gone.stream);
      s = c.subs.erase(s);
    } else {
      ++s;
    }
  }
}

void Sfu::subscribe(uint32_t gid, Conference &c, uint32_t from, uint64_t key, const SfuPdu &pdu) {
  // Participant 0 names the target. A PDU without participants or with key 0 is ignored.
  if (!pdu.participant_count || !key) return;
  const SfuParticipant &r = pdu.participants[0];
  // A target equal to the sender means the sender publishes rather than subscribes.
  if (r.target == from) {
    // A publication: a stream that was published before is replaced.
    for (auto it = c.pubs.begin(); it != c.pubs.end(); ++it) {
      if (it->second.uid == from && it->second.stream == r.stream) {
        unpublish(c, it->first);
        // The loop stops here because unpublish erased the entry the iterator points at; at most
        // one earlier publication per stream is replaced.
        break;
      }
    }
    Publication &pub = c.pubs[key];
    pub.uid = from;
    pub.stream = r.stream;
    pub.media = r.media;
    // Versions rise across every conference of this Sfu.
    pub.version = ++next_version_;
    std::unique_ptr<SfuPdu> ok = pdu_of(SFU_PUBLISHED, key);
    ok->has_load = true;
    // The reply reports only the base and on bits of the requested media.
    ok->load.l6 = r.media & (SFU_MEDIA_BASE | SFU_MEDIA_ON);
    send(from, from, 0, key, *ok);
    announce(gid, c, from);
    return;
  }
  bool found = false;
  // A subscription must name a published uid and stream; an unknown one gets SFU_END straight
  // back.
  for (const auto &kv : c.pubs) found = found || (kv.second.uid == r.target && kv.second.stream == r.stream);
  if (!found) {
    LOGD("sfu: %u asked for unknown stream %u of %u", from, r.stream, r.target);
    end_subscription(from, key, r.target, r.stream);
    return;
  }
  Subscription &s = c.subs[key];
  s.uid = from;
  s.pub_uid = r.target;
  s.stream = r.stream;
  // Forwarding stays off until the subscriber answers the offer with an SDP of type 2 (see
  // describe_sdp).
  s.forwarding = false;
  std::unique_ptr<SfuPdu> offer = pdu_of(SFU_SDP, key);
  std::string text = "v=0 sfu offer u" + std::to_string(r.target) + " stream " + std::to_string(r.stream);
  offer->has_sdp = true;
  offer->sdp.sdp_type = 1;
  offer->sdp.sdp = text_of(text);
  send(from, r.target, 0, key, *offer);
}

void Sfu::describe_sdp(uint32_t, Conference &c, uint32_t from, uint64_t key, const SfuPdu &pdu) {
  if (!pdu.has_sdp) return;
  auto pub = c.pubs.find(key);
  // Type 1 from the publisher on its own key gets an answer of type 2. Type 2 from the subscriber
  // on its own key turns forwarding on. Every other combination is ignored.
  if (pub != c.pubs.end() && pub->second.uid == from && pdu.sdp.sdp_type == 1) {
    std::unique_ptr<SfuPdu> answer = pdu_of(SFU_SDP, key);
    std::string text = "v=0 sfu answer stream " + std::to_string(pub->second.stream);
    answer->has_sdp = true;
    answer->sdp.sdp_type = 2;
    answer->sdp.sdp = text_of(text);
    send(from, from, 0, key, *answer);
    return;
  }
  auto sub = c.subs.find(key);
  if (sub != c.subs.end() && sub->second.uid == from && pdu.sdp.sdp_type == 2) sub->second.forwarding = true;
}

void Sfu::end_key(uint32_t gid, Conference &c, uint32_t from, uint64_t key) {
  auto pub = c.pubs.find(key);
  // A publisher ending its key unpublishes and triggers a new announce. A subscriber ending its
  // key is erased without telling the publisher.
  if (pub != c.pubs.end() && pub->second.uid == from) {
    unpublish(c, key);
    announce(gid, c, from);
    return;
  }
  auto sub = c.subs.find(key);
  if (sub != c.subs.end() && sub->second.uid == from) c.subs.erase(sub);
}

void Sfu::forward(uint32_t gid, Conference &c, uint32_t from, SfuPdu *pdu) {
  // A message gets a relay section that names the sender as its only pair. Other forwarded PDUs
  // must already carry a relay for this group, and their sender field is overwritten with `from`.
  if (pdu->type == SFU_MESSAGE) {
    pdu->has_relay = true;
    pdu->relay.pair_count = 1;
    pdu->relay.pairs[0].a = from;
    pdu->relay.count = 1;
  } else {
    if (!pdu->has_relay || pdu->relay.group != gid) return;
    pdu->relay.sender = from;
  }
  // Every conference member except the sender receives it.
  for (uint32_t m : c.members)
    if (m != from) send(m, from, gid, 0, *pdu);
}

void Sfu::on_record(uint32_t from, uint32_t gid, uint64_t refid, const uint8_t *data, uint32_t len) {
  stats_.pdus++;
  std::unique_ptr<SfuPdu> pdu(new SfuPdu);
  std::vector<uint32_t> members = gid ? host_->sfu_members(gid) : std::vector<uint32_t>();
  // Decode failures and senders outside the host's group list both count as malformed. With gid 0
  // the list is empty, so such a record counts as malformed.
  if (sfu_decode(data, len, pdu.get()) != 0 ||
      std::find(members.begin(), members.end(), from) == members.end()) {
    stats_.malformed++;
    return;
  }
  // Leave and join are handled before the conference lookup; confs_[gid] creates the conference on
  // the first join.
  if (pdu->type == SFU_LEAVE) {
    leave(gid, from);
    return;
  }
  if (pdu->type == SFU_JOIN) {
    join(gid, confs_[gid], from);
    return;
  }
  auto it = confs_.find(gid);
  if (it == confs_.end() || !it->second.members.count(from)) return;  // not in the conference
  Conference &c = it->second;
  // A PDU without its own key falls back to the record's refid.
  uint64_t key = pdu->key ? pdu->key : refid;
  switch (pdu->type) {
    case SFU_SUBSCRIBE: subscribe(gid, c, from, refid, *pdu); break;
    case SFU_SDP: describe_sdp(gid, c, from, key, *pdu); break;
    case SFU_END: end_key(gid, c, from, key); break;
    case SFU_UPDATE: {
      auto pub = c.pubs.find(key);
      // An update changes the media of the sender's own publication only, with no announce.
      if (pub != c.pubs.end() && pub->second.uid == from && pdu->participant_count)
        pub->second.media = pdu->participants[0].media;
      break;
    }
    case SFU_MESSAGE: forward(gid, c, from, pdu.get()); break;
    default:
      // Types from SFU_APP_FIRST up are forwarded like messages.
      if (pdu->type >= SFU_APP_FIRST) forward(gid, c, from, pdu.get());
      break;  // keep-alives and the rest need nothing
  }
}

void Sfu::on_gone(uint32_t uid) {
  // Group ids are collected first because leave can erase conferences from confs_.
  std::vector<uint32_t> gids;
  for (const auto &kv : confs_)
    if (kv.second.members.count(uid)) gids.push_back(kv.first);
  for (uint32_t gid : gids) leave(gid, uid);
}

// Gives one line per member, for example "uid=5 streams=1,2 hears=7:3". Streams follow the pubs
// map's key order. Hears lists only forwarding subscriptions, sorted as strings, so "10:1" comes
// before "9:1".
std::vector<std::string> Sfu::describe(uint32_t gid) const {
  std::vector<std::string> out;
  auto it = confs_.find(gid);
  if (it == confs_.end()) return out;
  const Conference &c = it->second;
  for (uint32_t m : c.members) {
    std::string streams, hears;
    for (const auto &kv : c.pubs)
      if (kv.second.uid == m) streams += (streams.empty() ? "" : ",") + std::to_string(kv.second.stream);
    std::vector<std::string> heard;
    for (const auto &kv : c.subs)
      if (kv.second.uid == m && kv.second.forwarding)
        heard.push_back(std::to_string(kv.second.pub_uid) + ":" + std::to_string(kv.second.stream));
    std::sort(heard.begin(), heard.end());
    for (const std::string &h : heard) hears += (hears.empty() ? "" : ",") + h;
    out.push_back("uid=" + std::to_string(m) + " streams=" + (streams.empty() ? "-" : streams) +
                  " hears=" + (hears.empty() ? "-" : hears));
  }
  return out;
}
