// Group operations the user starts, and the group records the server sends
// back about them.
//
// Every change to a group is a request to the server (profile_send: 40
// create, rename or leave; 41 add or remove members; 42 the member list;
// 45 delete). Nothing changes here when it is sent: the server tells every
// member, this device included, with member records (41, stored by
// group_member_record) and group records (46, below), so all devices of
// all members end up with the same list and name.
#include <cstring>
#include <vector>

#include "app/app.h"
#include "app/contactsdb.h"
#include "app/profile.h"
#include "util/logs.h"

enum : uint32_t {
  GROUP_VALUE_DELETED = 11,  // value 128 of a group record
  GROUP_VALUE_LEFT = 1,
};

// Whether an address hides its presence from the user, or blocks it: such
// members are not added (they can still be removed).
bool DBApp::member_hidden(const char *address) {
  int64_t f = db.isOpen() ? db.getSyncFlags(address) : -1;
  return f > 0 && ((uint32_t)f & CONTACT_HIDES_PRESENCE);
}

int DBApp::profile_send(int type, ContactRecord *record, const char **addresses, int count) {
  if (!record || count < 0 || (count && !addresses)) return -1;
  ProfileRecord r = record->profile;
  uint32_t gid = r.gid;
  std::vector<ProfileBytes> extra;
  for (int i = 0; i < count; i++) {
    const char *a = addresses[i];
    if (!a || !*a || strlen(a) > PROFILE_ADDRESS_MAX) continue;
    bool adding = type == CONTROL_MEMBERS && !(r.flags & PROFILE_REMOVAL);
    if (adding && member_hidden(a)) continue;
    extra.push_back({(const uint8_t *)a, (uint32_t)strlen(a)});
  }
  if (type == CONTROL_MEMBERS) {
    if (extra.empty()) return 0;  // nobody left to change
    if (gid && db.isOpen() && (db.getGroupFlags(gid) & CONTACT_FLAG_GONE)) {
      // The user is no longer in the group: what it has is all it gets.
      db.readMembers(gid, 0, CONTACT_MEMBER_MAX, this);
      return -1;
    }
  }
  uint32_t size = profile_encode_size(&r, extra.data(), (uint32_t)extra.size(), true);
  if (size > PROFILE_SEND_MAX + PROFILE_ENCODE_BASE) {
    LOGE("max profile size exceeded: %d", (int)size);
    return -1;
  }
  std::vector<uint8_t> buf(size);
  int len = profile_encode(&r, extra.data(), (uint32_t)extra.size(), true, buf.data(), size);
  if (len < 0 || len > (int)PROFILE_SEND_MAX) {
    LOGE("max profile size exceeded: %d", len);
    return -1;
  }
  return send_control((uint16_t)type, 0, nullptr, gid, buf.data(), (uint32_t)len) == SEND_OK ? 0
                                                                                              : -1;
}

// A record made for another account (its owner set, and not one of the
// user's uids) ends the processing, as a malformed one does.
bool DBApp::profile_for_user(const uint8_t *payload, uint32_t len) {
  ProfileRecord r;
  if (profile_decode(payload, len, &r, nullptr, false) <= 0) return false;
  return !r.owner || own_sender(r.owner);
}

int DBApp::group_record_control(const uint8_t *payload, uint32_t len) {
  ProfileRecord r;
  if (profile_decode(payload, len, &r, nullptr, false) <= 0 || !r.gid ||
      (r.owner && !own_sender(r.owner)))
    return -1;
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile = r;
  c.server = 1;
  if (db.isOpen()) {
    if (r.value128 == GROUP_VALUE_DELETED) {
      db.setContactFlags(nullptr, r.gid, CONTACT_FLAG_REMOVED, 0);
    } else if (r.value128 == GROUP_VALUE_LEFT) {
      db.setContactFlags(nullptr, r.gid, CONTACT_FLAG_LEFT, 0);
    } else {
      c.profile.owner = 0;
      db.saveContact(&c, payload, len, false, true);
    }
    c.flags = db.getGroupFlags(r.gid);
  }
  return app_listener ? app_listener->on_group_record(&c) : 0;
}
