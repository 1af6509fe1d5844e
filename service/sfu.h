// The stand-in selective forwarding unit: the signalling side of group
// calls, without media. Members of a group send group-call PDUs
// (codec/sfupdu.h) on channel 144 with the group set; the relay hands each
// to on_record instead of relaying it.
//
// Per group with a conference it keeps the members who joined, their
// publications (uid, stream, media, a version that grows with each new
// publication) and the subscriptions (who receives which publication, under
// the subscriber's key). What it sends, always live and never stored:
//   - after a join, a leave, a publication or its end: the announcement, a
//     type-10 PDU in the group to every member of the group, with `active`
//     = the number of members in the conference and one participant record
//     per publication (publisher and present) or per member who publishes
//     nothing (present only), at most SFU_PARTICIPANTS_MAX;
//   - to a publisher: "publication accepted" (type 2, its media bits as l6),
//     and an answer to its offer;
//   - to a subscriber: an offer for the stream it asked for; or, when no
//     such publication exists, the end of that subscription (type 5 with a
//     present, non-publisher record for the stream);
//   - to every subscriber of a publication that ends (unpublished, left, or
//     its connection dropped): the end of the subscription, the same way;
//   - conference messages (11) and application messages (100 and above) to
//     the other members, with the sender filled in.
// A subscriber's answer to the offer is the forwarding decision: from then
// on the publication counts as forwarded to it (forwards()).
//
// Everything runs on the service's event loop thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/sfupdu.h"

// What the forwarding unit needs of the relay around it.
class SfuHost {
 public:
  virtual ~SfuHost() = default;
  virtual std::vector<uint32_t> sfu_members(uint32_t gid) = 0;
  virtual std::string sfu_address(uint32_t uid) = 0;
  // Sends one live record to `to`: its items (codec/tlv.h) are ready.
  virtual void sfu_send(uint32_t to, std::string items) = 0;
};

enum : uint32_t {
  SFU_RECORD_TYPE = 21,
  SFU_RECORD_FLAGS = 0x404,
};

struct SfuStats {
  uint64_t pdus = 0;       // PDUs read
  uint64_t malformed = 0;  // PDUs that did not decode, or from a non-member
  uint64_t sent = 0;       // records sent
};

class Sfu {
 public:
  explicit Sfu(SfuHost *host) : host_(host) {}

  // A group-call PDU from `from` in group `gid` (0: none), with the
  // record's refid (the sender's subscription key).
  void on_record(uint32_t from, uint32_t gid, uint64_t refid, const uint8_t *data, uint32_t len);
  // `uid` went away (its connection closed): it leaves every conference.
  void on_gone(uint32_t uid);

  // One line per member of the conference of `gid`:
  // "uid=U streams=S,S hears=U:S,U:S" (what is forwarded to it).
  std::vector<std::string> describe(uint32_t gid) const;
  const SfuStats &stats() const { return stats_; }

 private:
  struct Publication {
    uint32_t uid = 0, stream = 0, media = 0;
    uint64_t version = 0;
  };
  struct Subscription {
    uint32_t uid = 0;  // the subscriber
    uint32_t pub_uid = 0, stream = 0;
    bool forwarding = false;  // the subscriber answered the offer
  };
  struct Conference {
    std::set<uint32_t> members;
    std::map<uint64_t, Publication> pubs;   // by the publisher's key
    std::map<uint64_t, Subscription> subs;  // by the subscriber's key
  };

  void join(uint32_t gid, Conference &c, uint32_t uid);
  void leave(uint32_t gid, uint32_t uid);
  void subscribe(uint32_t gid, Conference &c, uint32_t from, uint64_t key, const SfuPdu &pdu);
  void describe_sdp(uint32_t gid, Conference &c, uint32_t from, uint64_t key, const SfuPdu &pdu);
  void end_key(uint32_t gid, Conference &c, uint32_t from, uint64_t key);
  void unpublish(Conference &c, uint64_t key);
  void end_subscription(uint32_t to, uint64_t key, uint32_t pub_uid, uint32_t stream);
  void forward(uint32_t gid, Conference &c, uint32_t from, SfuPdu *pdu);
  void announce(uint32_t gid, Conference &c, uint32_t about);
  void send(uint32_t to, uint32_t about, uint32_t gid, uint64_t refid, const SfuPdu &pdu);

  SfuHost *host_;
  std::map<uint32_t, Conference> confs_;  // by group
  uint64_t next_version_ = 0;
  SfuStats stats_;
};
