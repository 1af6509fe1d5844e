// Synchronisation records from the service and from the user's other
// devices: a chain of profile records (cursor records, group and contact
// records, member lists) read record by record, the group operations the
// service reads from members, and the type-14 copy's payload of message
// records; the service's reading of synchronisation requests and contact
// lists, and the client's stored synchronisation state. None reads outside its input, each
// reports progress inside it, and a member list read back from what the
// service writes is the same, as is a state written again and read back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/profile.h"
#include "app/syncstate.h"
#include "codec/tlv.h"
#include "service/groupops.h"
#include "service/syncanswer.h"

static void profile_chain(const std::vector<uint8_t> &in) {
  std::vector<ProfileBytes> items(64);
  uint32_t at = 0;
  while (at < in.size()) {
    ProfileAddressList list = {items.data(), (uint32_t)items.size(), 0, 0};
    ProfileRecord r;
    int n = profile_decode(in.data() + at, (uint32_t)in.size() - at, &r, &list, true);
    if (n <= 0) break;
    if ((uint32_t)n > in.size() - at || list.count > items.size()) __builtin_trap();
    at += (uint32_t)n;
  }
}

static void group_op(const std::vector<uint8_t> &in) {
  GroupOp op;
  if (!group_op_read(in.data(), (uint32_t)in.size(), &op)) return;
  if (op.addresses.size() > GROUP_ADDRESSES_MAX) __builtin_trap();
  std::string out = group_members_payload(7, op.gid, op.flags, op.addresses);
  GroupOp back;
  if (!group_op_read((const uint8_t *)out.data(), (uint32_t)out.size(), &back)) __builtin_trap();
  if (back.gid != op.gid || back.flags != op.flags || back.addresses != op.addresses)
    __builtin_trap();
}

static void sync_request(const std::vector<uint8_t> &in) {
  SyncRequest q;
  if (sync_request_read(in.data(), (uint32_t)in.size(), &q) &&
      q.addresses.size() > SYNC_ADDRESSES_MAX)
    __builtin_trap();
  std::vector<ContactEntry> list;
  if (contact_list_read(in.data(), (uint32_t)in.size(), &list)) {
    size_t total = 0;
    for (const ContactEntry &e : list) total += e.record.size();
    if (list.size() > SYNC_ADDRESSES_MAX || total > in.size()) __builtin_trap();
  }
}

static void sync_state(const std::vector<uint8_t> &in) {
  SyncState s;
  if (!sync_state_decode(in.data(), (uint32_t)in.size(), &s)) return;
  uint8_t buf[SYNC_STATE_MAX];
  int n = sync_state_encode(s, buf, sizeof buf);
  SyncState back;
  if (n < 0 || !sync_state_decode(buf, (uint32_t)n, &back) || memcmp(&s, &back, sizeof s) != 0)
    __builtin_trap();
}

static void linked_records(const std::vector<uint8_t> &in) {
  TlvBuffer t;
  tlv_init(&t, in.data(), (uint32_t)in.size());
  for (int guard = 0; guard < 100000; guard++) {
    MessageParams p;
    RecordExtras x;
    uint32_t before = t.pos;
    int r = record_decode(&t, &p, &x, false);
    if (r != 0) return;
    if (t.pos > in.size() || (x.payload && x.payload + x.payload_len > in.data() + in.size()))
      __builtin_trap();
    if (t.pos == before) return;  // no progress: the caller would stop too
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x10000) return 0;
  std::vector<uint8_t> in(data, data + size);  // exact bounds for the sanitizer
  profile_chain(in);
  group_op(in);
  sync_request(in);
  sync_state(in);
  linked_records(in);
  return 0;
}
