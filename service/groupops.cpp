// Group operation records. See groupops.h.
#include "service/groupops.h"

#include <cstring>

#include "codec/tlv.h"

// Profile record items (the client's profile codec writes the same).
enum : uint32_t {
  ITEM_START = 1,
  ITEM_END = 2,
  ITEM_ADDRESS = 6,
  ITEM_GID = 7,
  ITEM_NAME = 8,
  ITEM_FLAGS = 15,
  ITEM_OWNER = 18,
  ITEM_CURSOR_C = 43,
  ITEM_VALUE128 = 128,
  // Not an item type: the longest address, in bytes, that group_op_read keeps; an address item
  // that is empty or longer than this is skipped without failing the record.
  ITEM_ADDRESS_MAX = 256,
};

// The one-byte zero value written as the body of the start and end items.
static const uint8_t ZERO = 0;

// Type 46 is left out: it is a record the service writes as an answer, not one it reads.
bool group_op_type(uint16_t type) {
  return type == GROUP_OP_PROFILE || type == GROUP_OP_MEMBERS || type == GROUP_OP_LIST ||
         type == GROUP_OP_SETTINGS || type == GROUP_OP_DELETE;
}

// Resetting first means items absent from the record read as zero or empty; a false return can
// still leave fields set from items read before the failure.
bool group_op_read(const uint8_t *payload, uint32_t len, GroupOp *out) {
  *out = GroupOp{};
  TlvBuffer t;
  tlv_init(&t, payload, len);
  uint32_t type, n;
  const uint8_t *v;
  // Running out of bytes before an end item ends the loop and makes the read fail.
  while (t.pos < t.cap) {
    if (t.get(&type, &n, &v) != 0) return false;
    switch (type) {
      case ITEM_END:
        return true;
      case ITEM_GID:
        // An integer item wider than its field is skipped, not cut down; a later duplicate
        // overwrites an earlier value.
        if (n <= 4) out->gid = (uint32_t)tlv_uint(v, n, 4);
        break;
      case ITEM_FLAGS:
        if (n <= 4) out->flags = (uint32_t)tlv_uint(v, n, 4);
        break;
      case ITEM_CURSOR_C:
        if (n <= 8) out->cursor_c = tlv_uint(v, n, 8);
        break;
      case ITEM_NAME:
        // A repeated name item replaces the earlier name.
        out->name.assign((const char *)v, n);
        break;
      case ITEM_ADDRESS:
        if (n == 0 || n > ITEM_ADDRESS_MAX) break;
        // Skipped addresses do not count here, so the 1025th kept address refuses the whole
        // record.
        if (out->addresses.size() == GROUP_ADDRESSES_MAX) return false;
        out->addresses.emplace_back((const char *)v, n);
        break;
      default:
        break;
    }
  }
  return false;  // no end item
}

// Appends the end item and trims the zero-filled buffer down to the bytes actually written.
static std::string finish(TlvBuffer *t, std::string *out) {
  t->put(ITEM_END, 1, &ZERO, false);
  out->resize(t->pos);
  return *out;
}

std::string group_members_payload(uint32_t owner, uint32_t gid, uint32_t flags,
                                  const std::vector<std::string> &addresses) {
  // 64 bytes cover the fixed items, and each address adds its length plus 8 for its item header;
  // for example, three 20-byte addresses give 64 + 3 × 28 = 148.
  size_t size = 64;
  for (const std::string &a : addresses) size += a.size() + 8;
  std::string out(size, '\0');
  TlvBuffer t;
  tlv_init(&t, &out[0], (uint32_t)out.size());
  t.put(ITEM_START, 1, &ZERO, false);
  t.put_u32(ITEM_GID, gid);
  t.put_u32(ITEM_OWNER, owner);
  // A zero flags value is left out; group_op_read reads an absent flags item as 0 anyway.
  if (flags) t.put_u32(ITEM_FLAGS, flags);
  for (const std::string &a : addresses) t.put_bytes(ITEM_ADDRESS, a.data(), (uint32_t)a.size());
  return finish(&t, &out);
}

std::string group_record_payload(uint32_t owner, uint32_t gid, const std::string &name,
                                 uint32_t value128) {
  std::string out(64 + name.size(), '\0');
  TlvBuffer t;
  tlv_init(&t, &out[0], (uint32_t)out.size());
  t.put(ITEM_START, 1, &ZERO, false);
  t.put_u32(ITEM_GID, gid);
  t.put_u32(ITEM_OWNER, owner);
  if (!name.empty()) t.put_bytes(ITEM_NAME, name.data(), (uint32_t)name.size());
  if (value128) t.put_u32(ITEM_VALUE128, value128);
  return finish(&t, &out);
}

enum : uint32_t {
  ITEM_REVISION = 4,
  ITEM_UID = 5,
  // Largest profile payload, in bytes, that profile_items_read accepts.
  PROFILE_ITEMS_MAX = 0x4000,
};

// Items the service writes itself in a profile it hands out.
static bool service_item(uint32_t type) {
  // Dropping these from what a user sends keeps profile_payload's own uid, owner, address and
  // revision the only ones in a profile it hands out.
  return type == ITEM_START || type == ITEM_END || type == ITEM_REVISION || type == ITEM_UID ||
         type == ITEM_ADDRESS || type == ITEM_GID || type == ITEM_OWNER;
}

bool profile_items_read(const uint8_t *payload, uint32_t len, std::string *items) {
  items->clear();
  if (len > PROFILE_ITEMS_MAX) return false;
  TlvBuffer t;
  tlv_init(&t, payload, len);
  uint32_t type, n;
  const uint8_t *v;
  while (t.pos < t.cap) {
    // Taking the position before the read lets the whole encoded item, header and value, be copied
    // unchanged.
    uint32_t at = t.pos;
    if (t.get(&type, &n, &v) != 0) return false;
    // Bytes after the first end item are ignored.
    if (type == ITEM_END) return true;
    if (!service_item(type)) items->append((const char *)payload + at, t.pos - at);
  }
  return false;
}

std::string profile_payload(uint32_t owner, uint32_t uid, const std::string &address,
                            uint32_t revision, const std::string &items) {
  // The kept items are copied already encoded, so they take exactly items.size() bytes.
  std::string out(64 + address.size() + items.size(), '\0');
  TlvBuffer t;
  tlv_init(&t, &out[0], (uint32_t)out.size());
  t.put(ITEM_START, 1, &ZERO, false);
  if (revision) t.put_u32(ITEM_REVISION, revision);
  t.put_u32(ITEM_UID, uid);
  t.put_u32(ITEM_OWNER, owner);
  // The user's items go between the owner and the address, in the order the user sent them.
  memcpy(t.buf + t.pos, items.data(), items.size());  // sized for them above
  t.pos += (uint32_t)items.size();
  if (!address.empty()) t.put_bytes(ITEM_ADDRESS, address.data(), (uint32_t)address.size());
  return finish(&t, &out);
}
