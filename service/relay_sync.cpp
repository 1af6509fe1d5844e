// Answers to synchronisation requests (type 31): the kept profiles of the
// people a device lists, then the cursor record that lets it move on. The
// answer goes to the asking device only. And the user's contact list (36,
// 37), kept and passed to its other devices. See syncanswer.h.
#include "service/relay.h"
#include "service/groupops.h"
#include "service/syncanswer.h"
#include "util/logs.h"

void Relay::sync_answer(Conn *c, const ClientRecord &r, uint64_t now_ms) {
  const uint8_t *payload = nullptr;
  int len = tlv_find(r.items, r.items_len, REC_PAYLOAD, &payload);
  SyncRequest q;
  if (len < 0 || !sync_request_read(payload, (uint32_t)len, &q)) {
    LOGD("conn %u: malformed sync request", c->id);
    return;
  }
  std::string answer;
  for (const std::string &address : q.addresses) {
    uint32_t who = uid_of(address);
    auto it = profiles_.find(who);
    if (!who || it == profiles_.end()) continue;
    answer += profile_payload(c->uid, who, address, it->second.revision, it->second.items);
  }
  if (q.persons && q.sync_id) answer += sync_cursor_payload(c->uid, q.sync_id);
  if (list_sent_.insert(c->id).second) send_contact_list(c, now_ms);
  if (answer.empty()) answer.assign(1, '\0');  // nothing new
  ControlFields f{PROFILE_SET, c->uid, c->address, 0, 0, 0};
  notify(c->uid, c, control_items(f, answer), false, now_ms);
}

// A connection's first request brings the user's list as the other devices
// sent it (a device that was away, or is new, learns it so), in records of
// at most SYNC_LIST_PART bytes.
void Relay::send_contact_list(Conn *c, uint64_t now_ms) {
  auto it = contact_lists_.find(c->uid);
  if (it == contact_lists_.end()) return;
  ControlFields f{CONTACT_LIST, c->uid, c->address, 0, 0, 0};
  std::string part;
  for (const auto &e : it->second) {
    if (!part.empty() && part.size() + e.second.size() > SYNC_LIST_PART) {
      notify(c->uid, c, control_items(f, part), false, now_ms);
      part.clear();
    }
    part += e.second;
  }
  if (!part.empty()) notify(c->uid, c, control_items(f, part), false, now_ms);
}

void Relay::contact_list_op(Conn *c, const ClientRecord &r, uint64_t now_ms) {
  const uint8_t *payload = nullptr;
  int len = tlv_find(r.items, r.items_len, REC_PAYLOAD, &payload);
  std::vector<ContactEntry> list;
  if (len < 0 || !contact_list_read(payload, (uint32_t)len, &list)) {
    LOGD("conn %u: malformed or oversized contact list", c->id);
    return;
  }
  std::map<std::string, std::string> &kept = contact_lists_[c->uid];
  for (ContactEntry &e : list) kept[e.address] = std::move(e.record);
  ControlFields f{r.type, c->uid, c->address, 0, 0, 0};
  std::string items = control_items(f, std::string((const char *)payload, (size_t)len));
  DeliveryRef d = own_record(c->uid, CHANNEL_SYSTEM, 0, MSG_FLAG_SYSTEM, std::move(items), now_ms);
  d->row.type = r.type;
  d->transient = true;
  d->done = true;
  out_.push_back(Outgoing{d, nullptr, c});  // every device of the user but this one
}
