// Synchronisation requests and cursor records. See syncanswer.h.
#include "service/syncanswer.h"

#include "codec/tlv.h"

// Profile record items (the client's profile codec writes the same).
enum : uint32_t {
  ITEM_START = 1,
  ITEM_END = 2,
  ITEM_ADDRESS = 6,
  ITEM_FLAGS = 15,
  ITEM_OWNER = 18,
  ITEM_SYNC_ID = 19,
  ITEM_ADDRESS_MAX = 256,
};

// Clears `out`, then reads each START..END record into locals and merges them into `out` only at
// END, and only for a record without the groups flag; a later START drops a record left unclosed.
// Fails on an unreadable item, an END without START, a record still open at the end, or too many
// addresses. Flags, sync id or address values of the wrong length are skipped, not refused.
bool sync_request_read(const uint8_t *payload, uint32_t len, SyncRequest *out) {
  *out = SyncRequest{};
  TlvBuffer t;
  tlv_init(&t, payload, len);
  uint32_t type, n, flags = 0;
  const uint8_t *v;
  uint64_t sync_id = 0;
  std::vector<std::string> addresses;
  bool open = false;
  while (t.pos < t.cap) {
    if (t.get(&type, &n, &v) != 0) return false;
    switch (type) {
      case ITEM_START:
        open = true;
        flags = 0;
        sync_id = 0;
        addresses.clear();
        break;
      case ITEM_FLAGS:
        if (n <= 4) flags = (uint32_t)tlv_uint(v, n, 4);
        break;
      case ITEM_SYNC_ID:
        if (n <= 8) sync_id = tlv_uint(v, n, 8);
        break;
      case ITEM_ADDRESS:
        // Empty addresses and those over 256 bytes are ignored rather than failing the request.
        if (n == 0 || n > ITEM_ADDRESS_MAX) break;
        // Committed and pending addresses count together, so the 1025th address refuses the whole
        // request before it is stored.
        if (out->addresses.size() + addresses.size() >= SYNC_ADDRESSES_MAX) return false;
        addresses.emplace_back((const char *)v, n);
        break;
      case ITEM_END:
        if (!open) return false;
        open = false;
        if (!(flags & SYNC_RECORD_GROUPS)) {
          out->persons = true;
          // Over several persons records the largest item 19 wins: records with 5 then 3 leave 5.
          if (sync_id > out->sync_id) out->sync_id = sync_id;
          out->addresses.insert(out->addresses.end(), addresses.begin(), addresses.end());
        }
        break;
      default:
        break;
    }
  }
  return !open;
}

// Item 19 is left out when `sync_id` is zero; the string is cut to the bytes the buffer actually
// wrote.
std::string sync_cursor_payload(uint32_t owner, uint64_t sync_id) {
  static const uint8_t ZERO = 0;
  std::string out(64, '\0');
  TlvBuffer t;
  tlv_init(&t, &out[0], (uint32_t)out.size());
  t.put(ITEM_START, 1, &ZERO, false);
  t.put_u32(ITEM_OWNER, owner);
  t.put_u32(ITEM_FLAGS, SYNC_RECORD_CURSORS);
  if (sync_id) t.put_u64(ITEM_SYNC_ID, sync_id);
  t.put(ITEM_END, 1, &ZERO, false);
  out.resize(t.pos);
  return out;
}

bool contact_list_read(const uint8_t *payload, uint32_t len, std::vector<ContactEntry> *out) {
  out->clear();
  TlvBuffer t;
  tlv_init(&t, payload, len);
  uint32_t type, n, start = 0;
  const uint8_t *v;
  std::string address;
  bool open = false;
  while (t.pos < t.cap) {
    // The offset is taken before reading, so `start` points at the START item itself and the kept
    // record spans START through END.
    uint32_t at = t.pos;
    if (t.get(&type, &n, &v) != 0) return false;
    if (type == ITEM_START) {
      open = true;
      start = at;
      address.clear();
    } else if (type == ITEM_ADDRESS && open && address.empty() && n && n <= ITEM_ADDRESS_MAX) {
      address.assign((const char *)v, n);
    } else if (type == ITEM_END) {
      if (!open) return false;
      open = false;
      // A record without an address is skipped, not an error; a payload of only such records still
      // returns false because `out` stays empty.
      if (address.empty()) continue;
      if (out->size() == SYNC_ADDRESSES_MAX) return false;
      out->push_back({address, std::string((const char *)payload + start, t.pos - start)});
    }
  }
  return !open && !out->empty();
}
