// Profiles the server sends (type 32): the user's own, as the server keeps
// it after a change on any of its devices, and those of the people and
// groups the user shares something with. Each record is stored as that
// contact's server profile and the merged contact handed to the
// application (on_profile).
//
// The payload is a chain of profile records; a malformed one ends it (the
// records before it stay stored), and so does one made for another account.
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/contactsdb.h"
#include "app/profile.h"
#include "app/syncqueue.h"
#include "util/logs.h"

enum : uint32_t { PROFILE_NOTHING_LEN = 1 };  // the server's "nothing new"

int DBApp::profile_response(const uint8_t *payload, uint32_t len) {
  if (len <= PROFILE_NOTHING_LEN) {
    sync_nothing_new();
    return 0;
  }
  uint64_t cursor_b_before = sync_state().cursor_b;
  bool more = false, answered = false;
  uint32_t at = 0;
  while (at < len) {
    ProfileRecord r;
    int n = profile_decode(payload + at, len - at, &r, nullptr, false);
    if (n <= 0) return -1;
    const uint8_t *record = payload + at;
    at += (uint32_t)n;
    if (r.owner && !own_sender(r.owner)) break;
    if (r.flags & PROFILE_IGNORE) continue;
    if (r.flags & PROFILE_CURSORS) {
      sync_cursors(r, &more);
      answered = true;
      continue;
    }
    if (!r.gid && !r.uid && !r.address.len) continue;
    if (!r.gid && r.address.len && memchr(r.address.p, '/', r.address.len)) continue;
    if (!r.gid && r.address.len && db.isOpen()) {
      std::string address((const char *)r.address.p, r.address.len);
      sync_reset_contact(&db, address.c_str(), r.sync_flags, r.version, false,
                         sync_state().highest_sent);
    }
    store_server_profile(record, (uint32_t)n, (r.flags & PROFILE_REMOVAL) != 0);
    answered = true;
  }
  if (answered) sync_answered(more, cursor_b_before);
  return 0;
}

// Stores one server profile (its own copy, without the thumbnail, which
// belongs in the picture files) and tells the application.
void DBApp::store_server_profile(const uint8_t *record, uint32_t len, bool removal) {
  if (!db.isOpen()) return;
  std::vector<uint8_t> blob(record, record + len);
  int n = profile_remove_thumbnail(blob.data(), len);
  ContactRecord c;
  memset(&c, 0, sizeof c);
  if (profile_decode(blob.data(), (uint32_t)n, &c.profile, nullptr, false) <= 0) return;
  ProfileRecord &p = c.profile;
  p.owner = 0;
  if (p.gid) {
    p.uid = 0;
    p.address = {nullptr, 0};
  }
  c.server = 1;
  c.prts = p.revision;
  if (removal) c.flags |= CONTACT_FLAG_REMOVED;
  if (db.saveContact(&c, blob.data(), (uint32_t)n, removal, false) < 0) return;
  // A copy of the address: the blob goes before the listener returns.
  std::string address(p.address.p ? (const char *)p.address.p : "", p.address.p ? p.address.len : 0);
  if (app_listener)
    db.readContact(p.gid ? nullptr : address.c_str(), p.gid, 0, CONTACT_FLAG_READ_MARK,
                   app_listener);
}
