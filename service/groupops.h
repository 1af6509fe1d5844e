// Group operations members send to the service, and the records the
// service answers them with.
//
// A member changes a group with a system record (channel 130, flag 0x400)
// whose payload is one profile record: 40 creates the group or renames it
// (text 8), or with bit 63 of cursor C leaves it; 41 adds the addresses it
// lists, or with record flag 0x4 removes them; 42 asks for the member list;
// 45 deletes the group. The service keeps the groups it relays to (the
// registry of relay.h) and tells every member, on every device, what
// changed:
//   41  member record: gid, flags (0x4 removal; 0x18 the full list), one
//       address per member concerned
//   46  group record: gid, name, value 128 (11: the group was deleted)
// Each answer's profile record carries the recipient's uid as its owner
// (item 18): a client drops records meant for another account.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t {
  GROUP_OP_PROFILE = 40,
  GROUP_OP_MEMBERS = 41,
  GROUP_OP_LIST = 42,
  GROUP_OP_SETTINGS = 44,
  GROUP_OP_DELETE = 45,
  GROUP_RECORD = 46,
};

enum : uint32_t {
  GROUP_REMOVAL = 0x4,
  GROUP_FULL_LIST = 0x18,
  GROUP_DELETED = 11,           // value 128 of a group record
  GROUP_ADDRESSES_MAX = 1024,   // addresses read from one record
};

// The fields of a group operation the service acts on.
struct GroupOp {
  uint32_t gid = 0;
  uint32_t flags = 0;
  uint64_t cursor_c = 0;        // bit 63: leave
  std::string name;             // text 8
  std::vector<std::string> addresses;
};

// True for a system record type this module serves.
bool group_op_type(uint16_t type);

// Reads the first profile record of a payload; false when it is malformed
// or lists more than GROUP_ADDRESSES_MAX addresses (refused whole, never cut).
bool group_op_read(const uint8_t *payload, uint32_t len, GroupOp *out);

// A member record for `owner`.
std::string group_members_payload(uint32_t owner, uint32_t gid, uint32_t flags,
                                  const std::vector<std::string> &addresses);
// A group record for `owner`.
std::string group_record_payload(uint32_t owner, uint32_t gid, const std::string &name,
                                 uint32_t value128);

// Profiles. A user sets its own profile with a system record of type 32 to
// itself (one profile record: texts, picture, ...); the service keeps the
// latest, raises its revision, and sends it as type 32 to every device of
// the user and of everyone sharing a group with it. Type 34 asks for a
// user's profile (item 4 or 5 of the record names whom); the answer, to
// the asking device, is type 32 too.
enum : uint16_t {
  PROFILE_SET = 32,
  PROFILE_REQUEST = 34,
};

// The kept profile of `uid` as a record for `owner`: the user's uid (5),
// address (6) and revision (4) in front of what the user set (its own
// identity items left out).
std::string profile_payload(uint32_t owner, uint32_t uid, const std::string &address,
                            uint32_t revision, const std::string &items);
// The items of a profile record a user sent, without its start and end and
// without the items the service writes itself; false when malformed.
bool profile_items_read(const uint8_t *payload, uint32_t len, std::string *items);
