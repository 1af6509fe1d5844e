// The relay's side of group operations (groupops.h): a member's request
// changes the group registry, and every member concerned hears of it on
// every device, or from the store when none is online.
#include <algorithm>

#include "service/groupops.h"
#include "service/relay.h"
#include "util/logs.h"

bool Relay::is_member(uint32_t gid, uint32_t uid) const {
  auto g = groups_.find(gid);
  return g != groups_.end() && std::binary_search(g->second.begin(), g->second.end(), uid);
}

std::vector<std::string> Relay::member_addresses(uint32_t gid) {
  std::vector<std::string> all;
  for (uint32_t uid : groups_[gid])
    if (!address_of(uid).empty()) all.push_back(address_of(uid));
  return all;
}

// One record of the service's own to every device of each of `to`, made
// for that user: it comes from the user's own uid (a client takes records
// about its groups from nobody else) and its payload names it as owner.
template <typename MakePayload>
void Relay::tell_members(const std::vector<uint32_t> &to, uint16_t type, uint32_t gid,
                         const MakePayload &payload, uint64_t now_ms) {
  for (uint32_t uid : to) {
    ControlFields f{type, uid, address_of(uid), gid, 0, 0};
    notify(uid, nullptr, control_items(f, payload(uid)), true, now_ms);
  }
}

void Relay::group_op(Conn *c, const ClientRecord &r, uint64_t now_ms) {
  const uint8_t *payload = nullptr;
  int len = tlv_find(r.items, r.items_len, REC_PAYLOAD, &payload);
  GroupOp op;
  if (len < 0 || !group_op_read(payload, (uint32_t)len, &op)) {
    LOGD("conn %u: malformed group operation (type %u)", c->id, r.type);
    return;
  }
  uint32_t gid = op.gid ? op.gid : r.groupid;
  if (!gid) return;
  bool exists = groups_.count(gid) != 0;
  bool member = is_member(gid, c->uid);
  if (exists && !member) {
    LOGD("conn %u: group %u operation from a non-member", c->id, gid);
    return;
  }
  std::vector<uint32_t> before = exists ? groups_[gid] : std::vector<uint32_t>();
  auto members_record = [&](uint32_t flags, const std::vector<std::string> &addresses) {
    return [=](uint32_t owner) { return group_members_payload(owner, gid, flags, addresses); };
  };

  switch (r.type) {
    case GROUP_OP_PROFILE:
      if (op.cursor_c >> 63) {
        if (!exists) return;
        remove_members(gid, {c->uid});
        tell_members(before, GROUP_OP_MEMBERS, gid,
                     members_record(GROUP_REMOVAL, {c->address}), now_ms);
        return;
      }
      if (!exists && add_members(gid, {c->uid}) != 0) return;
      if (!op.name.empty() || !exists) group_names_[gid] = op.name;
      tell_members(groups_[gid], GROUP_RECORD, gid,
                   [&](uint32_t owner) { return group_record_payload(owner, gid, group_names_[gid], 0); },
                   now_ms);
      return;
    case GROUP_OP_MEMBERS: {
      if (!exists) return;
      std::vector<uint32_t> uids;
      std::vector<std::string> named;
      for (const std::string &a : op.addresses) {
        uint32_t uid = uid_of(a);
        if (!uid) continue;
        uids.push_back(uid);
        named.push_back(a);
      }
      if (uids.empty()) return;
      bool removal = (op.flags & GROUP_REMOVAL) != 0;
      if (removal ? remove_members(gid, uids) : add_members(gid, uids)) return;
      // The members before and after both hear it: the removed learn they
      // are out, the added get the list they joined.
      std::vector<uint32_t> to = before;
      to.insert(to.end(), groups_[gid].begin(), groups_[gid].end());
      std::sort(to.begin(), to.end());
      to.erase(std::unique(to.begin(), to.end()), to.end());
      std::vector<uint32_t> added;
      if (!removal)
        for (uint32_t uid : uids)
          if (!std::binary_search(before.begin(), before.end(), uid)) added.push_back(uid);
      std::sort(added.begin(), added.end());
      // Those who were in hear what changed; those who joined get the whole
      // list and the group's name.
      to.erase(std::remove_if(to.begin(), to.end(),
                              [&](uint32_t uid) {
                                return std::binary_search(added.begin(), added.end(), uid);
                              }),
               to.end());
      tell_members(to, GROUP_OP_MEMBERS, gid,
                   members_record(removal ? (uint32_t)GROUP_REMOVAL : 0u, named), now_ms);
      if (!added.empty()) {
        tell_members(added, GROUP_OP_MEMBERS, gid,
                     members_record(GROUP_FULL_LIST, member_addresses(gid)), now_ms);
        tell_members(added, GROUP_RECORD, gid,
                     [&](uint32_t owner) { return group_record_payload(owner, gid, group_names_[gid], 0); },
                     now_ms);
      }
      return;
    }
    case GROUP_OP_LIST: {
      if (!exists) return;
      ControlFields f{GROUP_OP_MEMBERS, c->uid, c->address, gid, 0, 0};
      std::string list = group_members_payload(c->uid, gid, GROUP_FULL_LIST, member_addresses(gid));
      notify(c->uid, c, control_items(f, list), false, now_ms);
      return;
    }
    case GROUP_OP_DELETE:
      if (!exists) return;
      tell_members(before, GROUP_RECORD, gid,
                   [&](uint32_t owner) { return group_record_payload(owner, gid, group_names_[gid], GROUP_DELETED); },
                   now_ms);
      delete_group(gid);
      group_names_.erase(gid);
      return;
    default:
      return;  // settings (44): carried by the members' clients, not kept here
  }
}

// ---- profiles ---------------------------------------------------------------

// Everyone who should see `uid`'s profile: the user and the members of its
// groups.
std::vector<uint32_t> Relay::profile_audience(uint32_t uid) {
  std::vector<uint32_t> to{uid};
  for (const auto &g : groups_)
    if (std::binary_search(g.second.begin(), g.second.end(), uid))
      to.insert(to.end(), g.second.begin(), g.second.end());
  std::sort(to.begin(), to.end());
  to.erase(std::unique(to.begin(), to.end()), to.end());
  return to;
}

void Relay::profile_op(Conn *c, const ClientRecord &r, uint64_t now_ms) {
  const uint8_t *payload = nullptr;
  int len = tlv_find(r.items, r.items_len, REC_PAYLOAD, &payload);
  if (r.type == PROFILE_SET) {
    std::string items;
    if (len < 0 || !profile_items_read(payload, (uint32_t)len, &items)) {
      LOGD("conn %u: malformed profile", c->id);
      return;
    }
    KeptProfile &kept = profiles_[c->uid];
    kept.revision++;
    kept.items = std::move(items);
    tell_members(profile_audience(c->uid), PROFILE_SET, 0,
                 [&](uint32_t owner) {
                   return profile_payload(owner, c->uid, c->address, kept.revision, kept.items);
                 },
                 now_ms);
    return;
  }
  // A request names whom, as a message names its recipient.
  uint32_t who = r.uid ? r.uid : r.address_len ? uid_of(std::string(r.address, r.address_len)) : 0;
  auto it = profiles_.find(who);
  if (!who || it == profiles_.end()) return;
  ControlFields f{PROFILE_SET, c->uid, c->address, 0, 0, 0};
  std::string record =
      profile_payload(c->uid, who, address_of(who), it->second.revision, it->second.items);
  notify(c->uid, c, control_items(f, record), false, now_ms);
}
