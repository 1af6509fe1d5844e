// Groups and profiles at the public boundary: the facade's group changes
// and names, turned into the engine's profile records. See zalvio.h.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/zalvio.h"
#include "app/contactsdb.h"
#include "core/contact.h"

enum : uint32_t {
  GROUP_ID_MAX = 0x7FFFFFFF,  // ids the facade draws for new groups
  GROUP_LIST_MAX = 1024,
  LEAVE_BIT_SHIFT = 63,
};

static bool empty_text(const char *s) { return !s || !*s; }

// A zeroed record holding the group id and, when given, the name as a pointer into the caller's
// string, so the record must not outlive that string.
static ContactRecord group_record(uint32_t gid, const char *name) {
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.gid = gid;
  if (name) c.profile.text8 = {(const uint8_t *)name, (uint32_t)strlen(name)};
  return c;
}

uint32_t CZalvio::createGroup(const char *name, const char **members, int count) {
  if (empty_text(name) || count < 0 || (count && !members)) return 0;
  // Ids are masked to 31 bits, and a draw of 0 becomes 1 because 0 is this method's failure value.
  uint32_t gid = engine_->random_id() & GROUP_ID_MAX;
  if (!gid) gid = 1;
  ContactRecord c = group_record(gid, name);
  if (engine_->profile_send(CONTROL_PROFILE_GROUP, &c, nullptr, 0) != 0) return 0;
  // Members are added only after the group profile was sent; a count of 0 skips this step.
  if (count && addGroupMembers(gid, members, count) != 0) return 0;
  return gid;
}

int CZalvio::renameGroup(uint32_t groupid, const char *name) {
  if (!groupid || empty_text(name)) return -1;
  ContactRecord c = group_record(groupid, name);
  return engine_->profile_send(CONTROL_PROFILE_GROUP, &c, nullptr, 0);
}

static int change_members(IZalvio *engine, uint32_t gid, const char **members, int count,
                          bool removal) {
  // Adding and removing both need a non-zero group, a positive count and a member array; removal
  // differs only by PROFILE_REMOVAL in the profile flags.
  if (!gid || count <= 0 || !members) return -1;
  ContactRecord c = group_record(gid, nullptr);
  if (removal) c.profile.flags = PROFILE_REMOVAL;
  return engine->profile_send(CONTROL_MEMBERS, &c, members, count);
}

int CZalvio::addGroupMembers(uint32_t groupid, const char **members, int count) {
  return change_members(engine_, groupid, members, count, false);
}

int CZalvio::removeGroupMembers(uint32_t groupid, const char **members, int count) {
  return change_members(engine_, groupid, members, count, true);
}

int CZalvio::leaveGroup(uint32_t groupid) {
  if (!groupid) return -1;
  ContactRecord c = group_record(groupid, nullptr);
  // Leaving is a nameless group profile send with only the top bit of cursor_c set (1 << 63).
  c.profile.cursor_c = 1ull << LEAVE_BIT_SHIFT;
  return engine_->profile_send(CONTROL_PROFILE_GROUP, &c, nullptr, 0);
}

// Member rows reach the facade through on_group_member, on the thread that
// asked when the list is stored here: collected for that thread alone.
namespace {
struct MemberList {
  uint32_t gid;
  std::string text;
  int count;
};
// Points at the caller's stack list only while getGroupMembers waits on db_get_members; rows on
// other threads or at other times see null and are ignored.
thread_local MemberList *t_members = nullptr;
}  // namespace

int CZalvio::on_group_member(uint32_t gid, const char *address, int, uint32_t) {
  if (t_members && gid == t_members->gid && address && *address) {
    t_members->text += address;
    t_members->text += '\n';
    t_members->count++;
  }
  return 0;
}

int CZalvio::getGroupMembers(uint32_t groupid, char *out, int cap) {
  if (!groupid || !out || cap <= 0) return -1;
  out[0] = 0;
  MemberList list{groupid, std::string(), 0};
  t_members = &list;
  int r = engine_->db_get_members(groupid, 0, GROUP_LIST_MAX);
  // Cleared before any return, so no later callback writes into the finished stack frame.
  t_members = nullptr;
  if (r < 0) return -1;
  // An empty list is an answer only for a group marked CONTACT_FLAG_GONE; any other group with no
  // members gives -1.
  if (list.count == 0 && !(engine_->db_get_group_flags(groupid) & CONTACT_FLAG_GONE)) return -1;
  snprintf(out, (size_t)cap, "%s", list.text.c_str());
  return list.count;
}

int CZalvio::setProfileName(const char *name) {
  if (empty_text(name)) return -1;
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.flags = CONTACT_FLAG_SELF;
  c.profile.text8 = {(const uint8_t *)name, (uint32_t)strlen(name)};
  return engine_->db_set_contact(&c);
}

int CZalvio::getProfileName(const char *peer, uint32_t groupid, char *out, int cap) {
  if (!out || cap <= 0) return -1;
  out[0] = 0;
  bool self = !groupid && empty_text(peer);
  int n = -1;
  // Server 1 is tried first, then server 0, stopping at the first record with a non-empty name;
  // with neither, -1 is returned and out stays empty.
  for (int server = 1; server >= 0 && n < 0; server--) {
    ContactRecord *c = engine_->db_get_contact(groupid ? nullptr : peer, groupid, self, server);
    if (!c) continue;
    const ProfileBytes &name = c->profile.text8;
    // n is snprintf's full length, which can exceed cap-1 when the name was cut.
    if (name.p && name.len) n = snprintf(out, (size_t)cap, "%.*s", (int)name.len, (const char *)name.p);
    free(c);
  }
  return n;
}
