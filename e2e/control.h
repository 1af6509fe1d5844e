// The control record of the end-to-end module: what one end tells the other
// about its keys, key ids, ciphers and settings. It travels either inside a
// data message (item 18 of the record) or on its own as a control message
// (channel 130, type 528).
//
// A TLV sequence, integers compact, items always in this order:
//    3  protocol version (2)          24  session value
//   20  sender's identity id          10  sender's identity public key
//   23  sender's session id           11  new root public key
//    4  resend request (message id)   12  its signature (64 bytes)
//   21  ciphers the sender allows     13  the new root key's id
//   22  sender's tag-length setting   14  new dh public key
//    5  control flags                 15  the new dh key's id
//                                      6  per-message salt
//                                      7  receiver's dh key id used
//                                      8  receiver's root key id used
//                                      9  cipher bit used
// The reader takes items in any order but the writer never varies it; a
// malformed item ends the record as its end would.
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  CTL_VERSION = 3,
  CTL_RESEND = 4,
  CTL_FLAGS = 5,
  CTL_SALT = 6,
  CTL_DH_USED = 7,
  CTL_ROOT_USED = 8,
  CTL_CIPHER = 9,
  CTL_IDENTITY = 10,
  CTL_ROOT_KEY = 11,
  CTL_ROOT_SIG = 12,
  CTL_ROOT_ID = 13,
  CTL_DH_KEY = 14,
  CTL_DH_ID = 15,
  CTL_IDENTITY_ID = 20,
  CTL_CIPHERS = 21,
  CTL_TAG = 22,
  CTL_SESSION_ID = 23,
  CTL_SESSION_VALUE = 24,

  CF_ACK = 0x1,          // answers a new session
  CF_NEW_SESSION = 0x2,  // item 24 carries the new session value
  CF_REQUEST = 0x4,      // please send keys
  CF_PASSWORD = 0x10,    // the sender has a password in effect
  CF_OFF = 0x8000,       // protection is off at the sender

  CTL_RECORD_MAX = 1024,
  CTL_SHORT_MAX = 64,
  CTL_KEY_MAX = 128,
};

// One decoded record. `has` holds bit (1 << item) for every item present;
// key bytes are copied, so the record outlives its input.
struct ControlRecord {
  uint32_t has;
  uint32_t version, identity_id, session_id, ciphers, flags, session_value, salt, cipher;
  uint8_t tag;
  uint64_t resend, root_id, dh_id, dh_used, root_used;
  uint8_t identity[CTL_KEY_MAX], root_key[CTL_KEY_MAX], root_sig[CTL_KEY_MAX],
      dh_key[CTL_KEY_MAX];
  uint32_t identity_len, root_key_len, root_sig_len, dh_key_len;

  bool present(uint32_t item) const { return (has >> item) & 1; }
  void set(uint32_t item) { has |= 1u << item; }
};

void control_clear(ControlRecord *r);
// Writes the present items in the record's order; 0, or -1 when it does not
// fit in `max` bytes, at most CTL_RECORD_MAX (out is then empty). Every
// record fits in CTL_RECORD_MAX: its items are bounded.
int control_encode(const ControlRecord &r, std::vector<uint8_t> *out, uint32_t max);
// Reads items until the end or the first malformed or oversized item.
// Returns 0 when the whole input was read, -1 when it stopped early (the
// items before stay in r).
int control_decode(const uint8_t *data, uint32_t len, ControlRecord *r);
