// Protection of one-to-one messages: which messages are protected, the
// per-message keys, and what happens on sending and receiving, including
// key exchange, re-keying and resend requests with their back-off.
//
// The message paths hand a request to e2e_send / e2e_receive with the
// context's mutex held (innermost engine lock), read the results out of the
// request, unlock, and only then send control messages, report a changed
// peer state (on_e2e_status) or save records.
//
// First exchange between A and B, both protecting:
//   1. A's first message goes out plain; in full mode with a hello (flag 0x4).
//   2. B answers with a control message: identity, signed root key, dh key,
//      flag 0x2 and a new session value.
//   3. A stores them and answers with its own identity and keys, flag 0x1
//      and the same session value.
//   4. B stores A's keys; the session is closed. Both ends encrypt.
//
// No downgrade: once a peer's keys were agreed (both of its keys stored),
// nothing sends plaintext to it except an explicit switch-off (the peer's
// flag 0x8000, which drops its keys, or level 0 here); e2e_send refuses
// instead (-1, send code 138).
#pragma once

#include <cstdint>
#include <vector>

#include "e2e/control.h"
#include "e2e/e2e.h"

enum : uint64_t {
  E2E_MSG_HANDED = 0x20,      // the sender gave the message to the module
  E2E_MSG_ENCRYPTED = 0x80,   // the payload is encrypted
  E2E_MSG_LINKED = 0x800,
  E2E_MSG_CARBON = 0x1000,
  E2E_MSG_SYSTEM = 0x400,
  // The control message that carries a record on its own.
  E2E_CONTROL_CHANNEL = 130,
  E2E_CONTROL_TYPE = 528,
  E2E_CONTROL_EXPIRY = 62208000,
  E2E_CONTROL_FLAGS = 0x40000000400ull,
  E2E_SHORT_EXPIRY = 1296000,  // 15 days: below it a short header suffices
  E2E_REQUEST_QUIET_US = 60000000,
};

struct E2eRequest {
  uint64_t id;            // composite on receipt (uid << 32 | id)
  uint64_t age;           // seconds since it was sent (receiving)
  uint32_t expiry;        // seconds
  bool encrypted;         // flag 0x80
  bool transient;         // typing, activity, receipts (channel 129) and other records
                          // never stored: arriving plain, they say nothing of the
                          // peer's protection
  const uint8_t *payload; // replaced by the result (points into the context)
  uint32_t len;
  std::vector<uint8_t> control;  // in: the record that came; out: the one to send
  bool reply;             // out (receiving): `control` travels as its own message
  uint64_t resend;        // out: the peer asked for this message again
};

// Message fields the policy reads.
struct E2eMessage {
  uint64_t flags;
  uint32_t channel;
  uint32_t type;
  bool group;
};

int e2e_should_protect(const E2eContext *ctx, const E2eMessage &m, bool sending);

// 0 encrypted, 1 send unchanged, -1 refuse (send code 138).
int e2e_send(E2eContext *ctx, E2ePeer *p, E2eRequest *r);
// 0 decrypted, -1 not (payload length 0 unless it was never protected).
int e2e_receive(E2eContext *ctx, E2ePeer *p, E2eRequest *r);

// Per-message keys; exposed for the tests and the benchmark.
int e2e_derive_keys(E2eContext *ctx, E2ePeer *p, bool sending, uint64_t id, uint32_t salt,
                    bool need_mac, MessageKeys *out);
// The explicit level-0 answer: protection is off here.
int e2e_build_off(E2eContext *ctx, E2ePeer *p, uint64_t resend, std::vector<uint8_t> *out);
// After a peer's certificate pinned its identity: a forced key exchange
// (identity, root and dh keys, a new session), or, while the own address is
// not known yet, a hello sent anew. Nothing while protection is off. The
// record to send on its own is left in out (empty: none).
void e2e_start_exchange(E2eContext *ctx, E2ePeer *p, std::vector<uint8_t> *out);
