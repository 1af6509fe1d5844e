// Answers to synchronisation requests (type 31): the kept profiles of the
// people a device lists, then the cursor record that lets it move on. The
// answer goes to the asking device only. See syncanswer.h.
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
  if (answer.empty()) answer.assign(1, '\0');  // nothing new
  ControlFields f{PROFILE_SET, c->uid, c->address, 0, 0, 0};
  notify(c->uid, c, control_items(f, answer), false, now_ms);
}
