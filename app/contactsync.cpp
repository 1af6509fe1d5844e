// The user's contact list across its devices. A device that changes the
// list tells the service (type 37: the whole list or a part of it, as
// profile records with an address, its sync flags and their version; type
// 36: one address's new flags); the service keeps the list and passes it
// to the user's other devices, which merge it into their synced queue and
// synchronise. Only the user's own uids may send either (the own-uid gate
// of on_system_message).
//
// A list larger than one record allows is split across several records,
// never cut.
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/contactsdb.h"
#include "app/profile.h"
#include "app/syncqueue.h"
#include "util/logs.h"
#include "util/mutex.h"

enum : uint32_t {
  LINKED_MARK_LISTED = 0x4000000,  // the address is on the user's list (contact flag 0x1000)
  LINKED_MARK_OTHER = 0x8000000,
  LINKED_MARK_ADD_BITS = 0x8000,   // merge bits the queued value lacks
  CONTACT_FLAG_LISTED = 0x1000,
  SYNC_BLOCKING_BITS = 0x4C,
};

int DBApp::merge_linked_contact(const ProfileRecord &r, uint32_t flags) {
  if (!r.address.len || r.address.len >= PROFILE_ADDRESS_MAX ||
      memchr(r.address.p, '/', r.address.len))
    return 0;
  std::string address((const char *)r.address.p, r.address.len);
  if (r.uid) db.addUser(r.uid, address.c_str());
  if (flags & LINKED_MARK_LISTED) db.setAddressFlags(address.c_str(), CONTACT_FLAG_LISTED, 0);
  uint32_t bits = flags & SYNC_F_FLAGS & ~SYNC_F_UNSENT;
  int64_t stored = db.getSyncFlags(address.c_str());
  uint32_t had = stored < 0 ? 0 : (uint32_t)stored & SYNC_F_FLAGS;
  bool blocking = ((had ^ bits) & SYNC_BLOCKING_BITS) != 0;
  bool lacking = (flags & LINKED_MARK_ADD_BITS) && (bits & ~had);
  if (stored >= 0 && !blocking && !lacking) return 0;
  // The blocking bits are the record's; other bits are added to ours.
  uint32_t value = had | bits;
  value = (value & ~SYNC_BLOCKING_BITS) | (bits & SYNC_BLOCKING_BITS);
  sync_queue(&db, {address}, value | r.version << SYNC_VERSION_SHIFT, 0xFFFFFFFF, blocking, 0);
  return 1;
}

int DBApp::contact_list_control(uint16_t type, const uint8_t *payload, uint32_t len) {
  if (!db.isOpen()) return 0;
  int changed = 0;
  bool cleared = false;
  uint32_t at = 0;
  while (at < len) {
    ProfileRecord r;
    int n = profile_decode(payload + at, len - at, &r, nullptr, false);
    if (n <= 0) break;  // what came before stays merged
    at += (uint32_t)n;
    if (r.owner && !own_sender(r.owner)) break;
    if (r.flags & PROFILE_IGNORE) continue;
    if (type == CONTROL_CONTACT_FLAGS) {
      changed += contact_flags_record(r);
      continue;
    }
    if (r.uid && own_sender(r.uid)) continue;
    if ((r.sync_flags & LINKED_MARK_LISTED) && !cleared) {
      db.clearFlagEverywhere(CONTACT_FLAG_LISTED);  // the list sets it again
      cleared = true;
    }
    changed += merge_linked_contact(r, r.sync_flags & ~(LINKED_MARK_OTHER));
  }
  if (changed) blocks_.clear();  // the filter reads the new flags
  if (changed) {
    SyncGuard guard(this);
    sync_load_locked();
    sync_.pending = true;
    sync_save_locked();
  }
  if (changed) start_profile_sync(false, false, 0);
  return 0;
}

// Type 36: an address's new flags. A profile its owner deleted goes with
// the messages exchanged with that person.
int DBApp::contact_flags_record(const ProfileRecord &r) {
  if (!r.address.len || r.address.len >= PROFILE_ADDRESS_MAX ||
      memchr(r.address.p, '/', r.address.len))
    return 0;
  std::string address((const char *)r.address.p, r.address.len);
  uint32_t f = r.sync_flags & SYNC_F_FLAGS;
  int64_t stored = db.getSyncFlags(address.c_str());
  if (stored >= 0 && (uint32_t)stored == (f | r.version << SYNC_VERSION_SHIFT)) return 0;
  sync_queue(&db, {address}, f | r.version << SYNC_VERSION_SHIFT, 0xFFFFFFFF,
             (f & CONTACT_SYNC_DELETED) != 0, 0);
  uint32_t had = stored < 0 ? 0 : (uint32_t)stored & SYNC_F_FLAGS;
  if ((had ^ f) & SYNC_BLOCKING_BITS)
    send_blocking_notice(address.c_str(), f & SYNC_BLOCKING_BITS, 0, 0);
  if (f & CONTACT_SYNC_DELETED) {
    db.deleteMessages(-1, -1, address.c_str(), 0, -1, 0);
    db.clearProfile(address.c_str(), 0, 1);
    db.clearProfile(address.c_str(), 0, 2);
  }
  return 1;
}

enum : uint32_t {
  LINKED_COUNT_MASK = 0xFFF,  // aux64: how many addresses the request lists
  LINKED_LOOP_MAX = 3,        // devices echoing each other's requests stop here
  LINKED_ADDRESSES_MAX = 1024,
};

void DBApp::sync_linked_contact(const MessageParams &p, const uint8_t *payload, uint32_t len) {
  if (!db.isOpen() || !payload) return;
  std::vector<ProfileBytes> items(LINKED_ADDRESSES_MAX);
  ProfileAddressList list = {items.data(), (uint32_t)items.size(), 0, 0};
  ProfileRecord r;
  if (profile_decode(payload, len, &r, &list, false) <= 0) return;
  if (r.address_count != (p.aux64 & LINKED_COUNT_MASK) || list.count != r.address_count) {
    LOGE("*** BUG *** count not matching");
    return;
  }
  if (r.loop > LINKED_LOOP_MAX) {
    LOGE("*** BUG *** sync_linked_contact: profile sync loop, aborting");
    return;
  }
  if (r.flags & PROFILE_GROUP_SYNC) return;
  int changed = 0;
  for (uint32_t i = 0; i < list.count; i++) {
    ProfileRecord one = r;
    one.uid = 0;
    one.address = items[i];
    changed += merge_linked_contact(one, r.sync_flags);
  }
  if (changed) start_profile_sync(false, false, r.loop + 1);
}

// Sends the user's list to its other devices through the service: the
// addresses with their sync flags, in as many type-37 records as it takes
// (or type-36 ones, one address's new flags).
int DBApp::sync_send_contacts(const char **addresses, const uint32_t *flags, int count,
                              uint16_t type) {
  if (count < 0 || (count && (!addresses || !flags))) return -1;
  std::vector<uint8_t> payload, buf(PROFILE_ENCODE_BASE + PROFILE_ADDRESS_MAX);
  int sent = 0;
  auto flush = [&]() {
    if (payload.empty()) return true;
    bool ok = send_control(type, 0, nullptr, 0, payload.data(),
                           (uint32_t)payload.size()) == SEND_OK;
    sent += ok;
    payload.clear();
    return ok;
  };
  for (int i = 0; i < count; i++) {
    const char *a = addresses[i];
    if (!a || !*a || strlen(a) >= PROFILE_ADDRESS_MAX) continue;
    ProfileRecord r;
    memset(&r, 0, sizeof r);
    r.address = {(const uint8_t *)a, (uint32_t)strlen(a)};
    r.address_count = 1;
    r.sync_flags = flags[i];
    int n = profile_encode(&r, nullptr, 0, false, buf.data(), (uint32_t)buf.size());
    if (n < 0) return -1;
    if (payload.size() + (size_t)n > PROFILE_SEND_MAX && !flush()) return -1;
    payload.insert(payload.end(), buf.begin(), buf.begin() + n);
  }
  if (!flush()) return -1;
  return sent;
}
