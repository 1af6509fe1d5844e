// The end-to-end context and peer records: the user's identity, the two key
// chains kept per peer ("root", signed by the identity, and "dh"), their
// shared secrets, key lifetimes by protection level, fingerprints, and the
// state records that persist all of it.
//
// One E2eContext belongs to the engine. One E2ePeer lives in every peer
// entry. Every entry point into the module takes the context's mutex, which
// is innermost in the engine's lock order (call, then queue, then e2e);
// nothing under it calls back into the engine or a listener. Callers copy
// out what they need (control records, the state) before unlocking.
//
// Times are engine clock microseconds; key ids are 32-bit random values kept
// in 64-bit fields; keys and identities are 32 raw bytes and root key
// signatures 64.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "e2e/crypt.h"
#include "e2e/evp.h"

enum KeyKind : uint8_t {
  KEY_NONE = 0,
  KEY_IDENT_PRIVATE = 1,
  KEY_IDENT_PUBLIC = 2,  // own public identity; for a peer: learnt from a control record
  KEY_IDENT_CERT = 3,    // a peer's identity taken from a certificate
  KEY_ROOT_OWN = 4,
  KEY_ROOT_PEER = 5,
  KEY_ROOT_PREV = 6,
  KEY_ROOT_SECRET = 7,
  KEY_DH_OWN = 10,
  KEY_DH_PEER = 11,
  KEY_DH_PREV = 12,
  KEY_DH_SECRET = 13,
};

enum E2eState : uint8_t {
  E2E_STATE_NONE = 0,
  E2E_STATE_ACTIVE = 1,
  E2E_STATE_OFF = 2,
  E2E_STATE_CHANGED = 3,      // active, the peer's identity changed
  E2E_STATE_FAILED = 128,
  E2E_STATE_IDENTITY = 129,   // signature or identity check failed
  E2E_STATE_REUSED = 130,     // the peer sent the same key again
};

enum : uint32_t {
  E2E_KEY_MAX = 128,      // stored key bytes
  E2E_TEXT_MAX = 128,     // certificate texts, terminator included
  E2E_ADDRESS_MAX = 256,
  E2E_PASSWORD_SIZE = 32,
  E2E_AAD_MAX = 256,
  E2E_FINGERPRINT_HEX = 32,
  E2E_VERSION = 2,
};

struct KeyRecord {
  uint8_t kind;
  uint64_t id;
  uint64_t created;    // µs
  uint64_t last_used;  // µs, 0 = never
  uint64_t expiry;     // µs, 0 = none
  uint32_t uses;
  uint32_t max_uses;   // 0 = unlimited
  uint16_t len;
  uint8_t bytes[E2E_KEY_MAX];
  EVP_PKEY *object;    // cached key object, never persisted
  char name[E2E_TEXT_MAX];         // certificate O
  char common_name[E2E_TEXT_MAX];  // certificate CN
  char user_id[E2E_TEXT_MAX];      // certificate UID
};

struct KeySet {
  KeyRecord own;      // kind 4 / 10
  KeyRecord peer;     // kind 5 / 11; its id is the peer's key id
  KeyRecord prev;     // kind 6 / 12
  KeyRecord secret;   // kind 7 / 13; id = own id << 32 | peer id
  uint64_t announced; // id of the peer's key last announced to the peer
  uint64_t peer_used; // id of the own key the peer last said it used
};

struct KeyLimits {
  uint32_t min_uses, max_uses;
  uint32_t min_secs, max_secs;
};

struct E2ePeer {
  KeyRecord identity;  // kind 2 or 3
  KeySet root, dh;
  uint16_t version;          // the peer's item 3, 0 until seen
  uint32_t identity_id;      // the peer's, as last seen
  uint32_t session_id;
  uint32_t allowed;          // ciphers the peer allows
  uint32_t allowed_announced;// own allowed bits last announced to the peer
  uint32_t peer_cipher;      // cipher the peer announced
  uint32_t cipher_announced; // cipher last announced to the peer (item 9 marker)
  uint8_t tag_length;        // the peer's setting
  uint8_t password[E2E_PASSWORD_SIZE];
  uint8_t password_len;      // 0 or 32
  std::vector<uint8_t> aad;
  uint64_t resend;           // pending resend request
  uint64_t last_key_request; // µs
  uint32_t session_value;
  uint8_t sessions;          // since the last quiet hour
  bool hello_sent;
  bool peer_password;        // the peer's last flags had 0x10 (not persisted)
  uint8_t state;
  uint8_t entry_state;       // state when the current operation began
  bool mismatch;             // identity differs from the certificate's
  bool changed;              // to be saved
  char address[E2E_ADDRESS_MAX];

  E2ePeer();
  ~E2ePeer();
  E2ePeer(const E2ePeer &) = delete;
  E2ePeer &operator=(const E2ePeer &) = delete;
};

struct E2eContext {
  std::mutex lock;  // innermost engine lock; guards everything below and every E2ePeer

  EvpKey ed{EVP_KEY_ED25519};
  EvpKey x{EVP_KEY_X25519};
  CipherHelper ciphers;
  KeyRecord ident_private;  // kind 1
  KeyRecord ident_public;   // kind 2
  uint32_t identity_id;
  uint32_t session_id;      // new at every start
  char address[E2E_ADDRESS_MAX];
  uint16_t version;
  KeyLimits dh_limits, root_limits;
  uint8_t password[E2E_PASSWORD_SIZE];
  uint8_t password_len;
  std::vector<uint8_t> aad;
  int level;
  uint8_t tag_length;
  bool initialised;
  bool changed;
  std::vector<uint8_t> enc, dec;  // work buffers, one per direction

  E2eContext();
  ~E2eContext();
  E2eContext(const E2eContext &) = delete;
  E2eContext &operator=(const E2eContext &) = delete;
};

// ---- records and keys -------------------------------------------------------

void key_clear(KeyRecord *k);  // frees the object, zeroes the record
void key_copy(KeyRecord *to, const KeyRecord &from);  // without the object
void peer_clear(E2ePeer *p);   // keeps the address

// ---- configuration (callers hold ctx->lock) -------------------------------

// Starts the context once: identity from the saved context record, or a new
// one. Returns 0, -1 when the crypto library failed.
int e2e_start(E2eContext *ctx, int level, const uint8_t *saved, uint32_t saved_len);
// Applies a level's key lifetimes; returns the effective level.
int e2e_apply_level(E2eContext *ctx, int level);
int e2e_set_ciphers(E2eContext *ctx, uint32_t allowed, uint32_t preferred);
int e2e_set_tag_length(E2eContext *ctx, int n);
void e2e_set_key_lifetime(E2eContext *ctx, int root, int min_uses, int max_uses, int min_secs,
                          int max_secs);
// Per peer when p is set, else the context's. Null or empty clears.
void e2e_set_aad(E2eContext *ctx, E2ePeer *p, const void *data, uint32_t len);
void e2e_set_password(E2eContext *ctx, E2ePeer *p, const void *data, uint32_t len);
bool e2e_is_active_state(uint8_t state);
// Marks a key-agreement, identity or decryption failure in the log.
void e2e_critical();

// ---- key chains -------------------------------------------------------------

// A new own key for the root (signed) or dh set. 0, or -1.
int e2e_new_key(E2eContext *ctx, E2ePeer *p, bool root);
// Whether the own key of a set should be replaced.
bool e2e_needs_rotation(const KeyRecord &own, const KeyRecord &peer, uint64_t now);
// The peer's new key of a set; `sig` only for the root set. 0, or -1.
int e2e_set_peer_key(E2eContext *ctx, E2ePeer *p, bool root, uint64_t id, const uint8_t *key,
                     uint32_t len, const uint8_t *sig, uint32_t siglen);
// Makes sure the set's secret is the one of own key `own_id` and the peer's
// current key. 0, or -1.
int e2e_update_secret(E2eContext *ctx, E2ePeer *p, bool root, uint64_t own_id);
// The peer's identity as received. 0, or -1.
int e2e_set_peer_identity(E2eContext *ctx, E2ePeer *p, const uint8_t *key, uint32_t len);
// Moves the peer to `state`; marks the record changed when it differs.
void e2e_set_state(E2ePeer *p, uint8_t state);
// The root key signature's message: raw key ‖ signer address ‖ verifier address.
std::vector<uint8_t> e2e_signed_bytes(const uint8_t *key, uint32_t len, const char *signer,
                                      const char *verifier);

// ---- fingerprints -----------------------------------------------------------

// 32 hexadecimal characters and a terminator into out; 32, or -1 when keys
// are missing.
int e2e_fingerprint(const E2eContext *ctx, const E2ePeer *p, int mode, char out[33]);
// Display form; an input shorter than 32 characters gives "". Returns the
// length written.
int e2e_format_fingerprint(const char *hex, int long_form, char *out);

// ---- state records ----------------------------------------------------------

enum : uint32_t {
  E2E_CONTEXT_RECORD_MAX = 512,
  E2E_PEER_RECORD_MAX = 1024,
};
// The context record; empty while the identity private key is missing.
// 0 with the bytes, -1 when it could not be encoded (nothing to save then).
int e2e_context_record(const E2eContext *ctx, std::vector<uint8_t> *out);
int e2e_load_context_record(E2eContext *ctx, const uint8_t *rec, uint32_t len);
// The peer record; empty while the peer's identity is unknown. 0, or -1.
int e2e_peer_record(const E2ePeer *p, std::vector<uint8_t> *out);
// Reads a peer record into a cleared peer (its address kept); a record whose
// identity expired is cleared again. 0, or -1 on malformed data.
int e2e_load_peer_record(E2ePeer *p, const uint8_t *rec, uint32_t len, uint64_t now);
