// Synchronisation requests (type 31) and the cursor record that ends an
// answer.
//
// A client asks with a system record to itself whose payload is a chain of
// profile records: a groups record (record flag 0x1000) and a persons
// record carrying its cursors, the position of its last queued address
// (item 19) and those addresses (item 6). The
// service answers the asking device with type 32: the profiles it keeps of
// the listed people, then a cursor record (flag 0x40) whose item 19 tells
// the client that everything up to that position was taken. A request with
// nothing to answer gets a payload of one byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
  PROFILE_SYNC = 31,
  CONTACT_FLAGS = 36,  // one address's new flags, from one of the user's devices
  CONTACT_LIST = 37,   // the user's contact list, or a part of it
};

enum : uint32_t {
  SYNC_RECORD_CURSORS = 0x40,
  SYNC_RECORD_GROUPS = 0x1000,
  SYNC_ADDRESSES_MAX = 1024,  // addresses read from one request
  SYNC_LIST_PART = 0x4000,    // bytes of one contact list record the service sends
};

struct SyncRequest {
  bool persons = false;       // a persons record was there
  uint64_t sync_id = 0;       // its item 19
  std::vector<std::string> addresses;
};

// Reads a request's chain of records; false when one is malformed or the
// request lists more than SYNC_ADDRESSES_MAX addresses (refused whole).
bool sync_request_read(const uint8_t *payload, uint32_t len, SyncRequest *out);

// Contact lists. A device sends the user's list (37) or one address's new
// flags (36) to itself: a chain of profile records, each with an address
// (item 6). The service keeps the latest record of each address and passes
// the payload on, unchanged, to the user's other devices; a connection's
// first request (31) brings the kept list. A payload with
// more than SYNC_ADDRESSES_MAX records is refused whole.
struct ContactEntry {
  std::string address;
  std::string record;  // the record as the device wrote it
};
bool contact_list_read(const uint8_t *payload, uint32_t len, std::vector<ContactEntry> *out);

// The cursor record for `owner`: everything up to `sync_id` was taken.
std::string sync_cursor_payload(uint32_t owner, uint64_t sync_id);
