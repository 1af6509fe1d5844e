// e2e_send, e2e_receive and what they share (see protect.h).
#include "e2e/protect.h"

#include <cstring>

#include "util/logs.h"
#include "util/random.h"
#include "util/time.h"

// Microseconds per second, to scale counts of seconds (the age of a message, request windows) to
// the microsecond clock. For example, 3600 * US is one hour.
static const uint64_t US = 1000000;

// Keys of both sets stored: from then on plaintext needs an explicit off.
static bool keys_agreed(const E2ePeer *p) { return p->root.peer.len && p->dh.peer.len; }

// The announcement markers: the peer key ids and the cipher last named to
// the peer. Item 21 (allowed ciphers) keeps its own marker.
static void forget_announced(E2ePeer *p) {
  // Zero matches no non-zero id or cipher, so the next e2e_send names both peer key ids and its
  // cipher in the header again.
  p->root.announced = p->dh.announced = 0;
  p->cipher_announced = 0;
}

// A password counts only at exactly E2E_PASSWORD_SIZE bytes. The peer's own password wins over the
// context one. With neither, the result is null: derivation leaves the password out and
// CF_PASSWORD is not set.
static const uint8_t *password_of(const E2eContext *ctx, const E2ePeer *p) {
  if (p->password_len == E2E_PASSWORD_SIZE) return p->password;
  if (ctx->password_len == E2E_PASSWORD_SIZE) return ctx->password;
  return nullptr;
}

// Both sides must feed the same bytes here for an authenticated cipher to accept the message. The
// peer's data is used unless it is empty, then the context's.
static const std::vector<uint8_t> &aad_of(const E2eContext *ctx, const E2ePeer *p) {
  return p->aad.empty() ? ctx->aad : p->aad;
}

int e2e_should_protect(const E2eContext *ctx, const E2eMessage &m, bool sending) {
  // Checked before the level and group tests, so a received encrypted message is always handled,
  // even when protection is off.
  if (!sending && (m.flags & E2E_MSG_ENCRYPTED)) return 1;
  if (ctx->level == 0 || m.group) return 0;
  if (m.flags & (E2E_MSG_CARBON | E2E_MSG_LINKED)) return 0;
  if ((m.flags & E2E_MSG_SYSTEM) && (m.type == 528 || m.type == 592 || m.type <= 199)) return 0;
  // Tested before the channel > 63 cut, which would otherwise exclude these two channels.
  if (m.channel == 128 || m.channel == 129) return 1;
  if (m.channel > 63) return 0;
  // Past all filters, an outgoing message is protected. An incoming one is protected only when it
  // carries E2E_MSG_HANDED.
  return sending ? 1 : (m.flags & E2E_MSG_HANDED) != 0;
}

// ---- keys for one message ------------------------------------------------------

// The derivation's input: c ‖ root secret ‖ dh secret ‖ salt ‖ password
// ‖ (version > 1) sender identity ‖ receiver identity ‖ sender address ‖
// receiver address. Built on the stack: every part has a bound.
struct DeriveInput {
  // Sized as the sum of the largest parts: counter 4, two secrets, salt 4, password, two
  // identities and two addresses. put copies without checking room, so each part must stay within
  // its bound.
  uint8_t bytes[4 + 2 * E2E_KEY_MAX + 4 + E2E_PASSWORD_SIZE + 2 * E2E_KEY_MAX +
                2 * E2E_ADDRESS_MAX];
  size_t len = 0;
  void put(const void *data, size_t n) {
    memcpy(bytes + len, data, n);
    len += n;
  }
  void put_le32(uint32_t v) {
    // Little-endian, so 0x01020304 is stored as 04 03 02 01.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    put(b, 4);
  }
  void put_key(const KeyRecord &k) { put(k.bytes, k.len); }
  // Copies at most E2E_ADDRESS_MAX bytes and no terminator.
  void put_text(const char *s) { put(s, strnlen(s, E2E_ADDRESS_MAX)); }
};

// The counter of the derivation: the message id's low 32 bits, or salt²
// for a message without id.
static uint32_t key_counter(uint64_t id, uint32_t salt) {
  // Example: id 0x100000005 gives 5. Id 0x100000000 has zero low bits, so salt 3 gives 9, wrapping
  // mod 2^32.
  uint32_t c = (uint32_t)id;
  return c ? c : salt * salt;
}

// Sender and receiver reach the same bytes because `sending` swaps the roles: each side puts the
// sender's identity and address first. The key is SHA-256 of the whole input and the IV is MD5 of
// it without its first byte. For ciphers without authentication, the MAC key is the hex MD5 of the
// counter and the sender's address.
int e2e_derive_keys(E2eContext *ctx, E2ePeer *p, bool sending, uint64_t id, uint32_t salt,
                    bool need_mac, MessageKeys *out) {
  // Counted on every derivation in either direction, before any step can fail.
  p->dh.own.uses++;
  const KeyRecord &own_ident = ctx->ident_public, &peer_ident = p->identity;
  const KeyRecord &s_ident = sending ? own_ident : peer_ident;
  const KeyRecord &r_ident = sending ? peer_ident : own_ident;
  const char *s_addr = sending ? ctx->address : p->address;
  const char *r_addr = sending ? p->address : ctx->address;
  uint32_t c = key_counter(id, salt);

  DeriveInput b;
  b.put_le32(c);
  b.put_key(p->root.secret);
  b.put_key(p->dh.secret);
  b.put_le32(salt);
  if (const uint8_t *pw = password_of(ctx, p)) b.put(pw, E2E_PASSWORD_SIZE);
  if (p->version > 1) {
    b.put_key(s_ident);
    b.put_key(r_ident);
    b.put_text(s_addr);
    b.put_text(r_addr);
  }
  // Zeroed first, so mac_key stays all zero when no MAC is asked for or a hash fails.
  memset(out, 0, sizeof *out);
  ByteSpan all = {b.bytes, b.len}, tail = {b.bytes + 1, b.len - 1};
  bool ok = e2e_sha256(&all, 1, out->key) == E2E_SHA256_SIZE &&
            e2e_md5(&tail, 1, out->iv) == E2E_MD5_SIZE;
  if (ok && need_mac) {
    uint8_t cb[4] = {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)};
    ByteSpan parts[] = {{cb, 4}, {s_addr, strlen(s_addr)}};
    uint8_t digest[E2E_MD5_SIZE];
    ok = e2e_md5(parts, 2, digest) == E2E_MD5_SIZE;
    if (ok) e2e_hex(digest, sizeof digest, out->mac_key);
  }
  // The secrets copied onto the stack are wiped on both success and failure.
  OPENSSL_cleanse(b.bytes, b.len);
  return ok ? 0 : -1;
}

// ---- control records -------------------------------------------------------------

static bool put_key(EvpKey &x, const KeyRecord &k, uint8_t *out, uint32_t *len) {
  // A loaded key object is used as it is. Otherwise a temporary one is built from the raw bytes
  // and freed after export. *len is set even on failure; success needs exactly E2E_KEY_SIZE bytes.
  EVP_PKEY *obj = k.object ? k.object : nullptr;
  EVP_PKEY *loaded = obj ? nullptr : x.load_raw(0, k.bytes, k.len);
  size_t n = x.export_raw(1, obj ? obj : loaded, out, CTL_KEY_MAX);
  EVP_PKEY_free(loaded);
  *len = (uint32_t)n;
  return n == E2E_KEY_SIZE;
}

// The identity and settings that open a record of keys.
static void put_heading(const E2eContext *ctx, ControlRecord *r) {
  // The version always goes in; the identity and session ids only when non-zero.
  r->set(CTL_VERSION);
  r->version = E2E_VERSION;
  if (ctx->identity_id) {
    r->set(CTL_IDENTITY_ID);
    r->identity_id = ctx->identity_id;
  }
  if (ctx->session_id) {
    r->set(CTL_SESSION_ID);
    r->session_id = ctx->session_id;
  }
}

// Parts that build_control must send whatever the rotation checks say.
struct Forced {
  bool identity, root, dh;
};

// A full control record. Returns 0 (r filled), or -1 when a key could not
// be made. `ack_value` (non-zero) is the session value acknowledged.
static int build_control(E2eContext *ctx, E2ePeer *p, Forced f, uint32_t flags,
                         uint64_t resend, uint32_t ack_value, ControlRecord *r) {
  // Decides what to send, makes new keys, then fills the record: heading, resend, off flags,
  // ciphers, tag, flags, session value, identity, signed root key, DH key. Returning -1 after a
  // key was made leaves r partly filled.
  control_clear(r);
  uint64_t now = clock_now_us();
  bool on = ctx->level != 0;
  // A certificate identity newer than the peer's root key we hold forces our identity, a new root
  // key and a new session.
  if (on && p->identity.kind == KEY_IDENT_CERT && p->root.peer.len &&
      p->root.peer.created < p->identity.created) {
    f.identity = f.root = true;
    flags |= CF_NEW_SESSION;
  }
  // The identity is also resent when our root key for this peer is older than our current identity
  // key.
  bool send_ident = f.identity || p->root.own.created < ctx->ident_public.created;
  // Every record carrying the identity also carries a new root key, which is signed below with the
  // identity's private key.
  bool new_root = f.root || send_ident || e2e_needs_rotation(p->root.own, p->root.peer, now);
  bool new_dh = f.dh || e2e_needs_rotation(p->dh.own, p->dh.peer, now);
  // When off, no keys are made. The record holds only the heading, any resend and CF_OFF.
  if (!on) send_ident = new_root = new_dh = false;
  if (new_root && e2e_new_key(ctx, p, true) != 0) return -1;
  if (new_dh && e2e_new_key(ctx, p, false) != 0) return -1;

  if (send_ident || new_root || !on) put_heading(ctx, r);
  if (resend) {
    r->set(CTL_RESEND);
    r->resend = resend;
  }
  if (!on) {
    r->set(CTL_FLAGS);
    r->flags = flags | CF_OFF;
    return 0;
  }
  uint32_t allowed = ctx->ciphers.allowed();
  // allowed_announced is updated here even if a later step returns -1 and the record is never
  // sent.
  if (send_ident || new_root || allowed != p->allowed_announced) {
    r->set(CTL_CIPHERS);
    r->ciphers = allowed;
    p->allowed_announced = allowed;
  }
  if (send_ident || new_root) {
    r->set(CTL_TAG);
    r->tag = ctx->tag_length;
  }
  if (password_of(ctx, p)) flags |= CF_PASSWORD;
  if (flags & CF_NEW_SESSION) {
    // Zero means no session pending, so the value is redrawn until non-zero. sessions saturates at
    // 255. Forgetting the markers makes the next header name keys and cipher afresh.
    do p->session_value = random32(); while (p->session_value == 0);
    if (p->sessions < 255) p->sessions++;
    forget_announced(p);
  }
  if (flags) {
    r->set(CTL_FLAGS);
    r->flags = flags;
  }
  // An acknowledgement echoes the peer's value; otherwise our pending value goes out. It is
  // included only with CF_ACK or CF_NEW_SESSION and when non-zero.
  uint32_t value = ack_value ? ack_value : p->session_value;
  if ((flags & (CF_ACK | CF_NEW_SESSION)) && value) {
    r->set(CTL_SESSION_VALUE);
    r->session_value = value;
  }
  if (send_ident) {
    r->set(CTL_IDENTITY);
    memcpy(r->identity, ctx->ident_public.bytes, ctx->ident_public.len);
    r->identity_len = ctx->ident_public.len;
  }
  if (new_root) {
    if (!put_key(ctx->x, p->root.own, r->root_key, &r->root_key_len)) return -1;
    // The signature covers the exported key and both addresses, our own first. The result must be
    // exactly E2E_SIGNATURE_SIZE bytes.
    std::vector<uint8_t> msg = e2e_signed_bytes(r->root_key, r->root_key_len, ctx->address,
                                                p->address);
    int n = ctx->ed.sign(ctx->ident_private.object, msg.data(), msg.size(), r->root_sig,
                         CTL_KEY_MAX);
    if (n != (int)E2E_SIGNATURE_SIZE) return -1;
    r->root_sig_len = (uint32_t)n;
    r->root_id = p->root.own.id;
    r->set(CTL_ROOT_KEY);
    r->set(CTL_ROOT_SIG);
    r->set(CTL_ROOT_ID);
  }
  if (new_dh) {
    // The DH key travels unsigned, with only its id.
    if (!put_key(ctx->x, p->dh.own, r->dh_key, &r->dh_key_len)) return -1;
    r->dh_id = p->dh.own.id;
    r->set(CTL_DH_KEY);
    r->set(CTL_DH_ID);
  }
  return 0;
}

// Whether a record built while receiving is worth a message of its own.
static bool carries_news(const ControlRecord &r) {
  // Example: has = 1 << CTL_FLAGS with flags = CF_PASSWORD gives false. Any other field or flag
  // gives true.
  return (r.has & ~(1u << CTL_FLAGS)) != 0 || (r.flags & ~CF_PASSWORD) != 0;
}

static int encode_into(const ControlRecord &r, std::vector<uint8_t> *out) {
  return control_encode(r, out, CTL_RECORD_MAX);
}

static void build_hello(E2eContext *ctx, E2ePeer *p, std::vector<uint8_t> *out) {
  // One hello per peer until hello_sent is reset. It is set only after encoding succeeds, so a
  // failed hello is tried again next time.
  if (p->hello_sent) return;
  ControlRecord r;
  control_clear(&r);
  put_heading(ctx, &r);
  r.set(CTL_FLAGS);
  r.flags = CF_REQUEST;
  r.set(CTL_TAG);
  r.tag = ctx->tag_length;
  if (ctx->ciphers.allowed()) {
    r.set(CTL_CIPHERS);
    r.ciphers = ctx->ciphers.allowed();
  }
  if (encode_into(r, out) == 0) {
    p->hello_sent = true;
    p->changed = true;
  }
}

int e2e_build_off(E2eContext *ctx, E2ePeer *p, uint64_t resend, std::vector<uint8_t> *out) {
  ControlRecord r;
  control_clear(&r);
  put_heading(ctx, &r);
  (void)p;
  if (resend) {
    r.set(CTL_RESEND);
    r.resend = resend;
  }
  r.set(CTL_FLAGS);
  r.flags = CF_OFF;
  return encode_into(r, out);
}

// Asks the peer for new keys, with a resend of message `id` (0: none).
static void request_keys(E2eContext *ctx, E2ePeer *p, uint64_t id, bool forced,
                         std::vector<uint8_t> *out) {
  uint64_t now = clock_now_us();
  // More than an hour after the last request, with no session pending, the session count starts
  // over.
  if (now - p->last_key_request > 3600 * US && p->session_value == 0) p->sessions = 0;
  // From 8 sessions on, no keys are made and last_key_request is left as it is.
  if (p->sessions >= 8) {
    // Too many sessions this hour: only the resend goes out.
    ControlRecord r;
    control_clear(&r);
    put_heading(ctx, &r);
    if (id) {
      r.set(CTL_RESEND);
      r.resend = id;
    }
    encode_into(r, out);
    return;
  }
  // Rate limit unless forced. The window is 15 s normally, 60 s while our session value is
  // pending, and 30 s plus random_below(8) when the peer's root key is newer than the last
  // request. Example: a request at t with the 15 s window defers any call before t + 15 s.
  if (!forced && p->last_key_request) {
    uint64_t window = 15;
    if (p->sessions > 7 || p->session_value) window = 60;
    else if (p->last_key_request < p->root.peer.created) window = 30 + random_below(8);
    if (now < p->last_key_request + window * US) {
      // Only the first deferred id is kept as the pending resend.
      if (!p->resend) p->resend = id;
      return;
    }
  }
  uint64_t resend = 0;
  // The record asks for a resend only when none is pending. The pending id is cleared when an
  // acknowledgement arrives.
  if (!p->resend) {
    p->resend = id;
    resend = id;
  }
  // Stamped only while on, so a side that is off is never held back by the window.
  if (ctx->level != 0) p->last_key_request = now;
  ControlRecord r;
  // Forces identity, root and DH, and opens a new session. changed is set even if building fails.
  if (build_control(ctx, p, {true, true, true}, CF_NEW_SESSION, resend, 0, &r) == 0)
    encode_into(r, out);
  p->changed = true;
}

void e2e_start_exchange(E2eContext *ctx, E2ePeer *p, std::vector<uint8_t> *out) {
  // Without our own address, a fresh hello is sent instead of keys. Otherwise a forced request
  // with no resend goes out.
  out->clear();
  if (ctx->level == 0) return;
  if (!ctx->address[0]) {
    p->hello_sent = false;
    build_hello(ctx, p, out);
    return;
  }
  request_keys(ctx, p, 0, true, out);
}

// ---- sending -----------------------------------------------------------------------

static int refuse_or_plain(E2ePeer *p, bool agreed, uint8_t state) {
  // Once keys are agreed, failure refuses the message (-1). Before that, it goes out plain (1).
  e2e_set_state(p, state);
  return agreed ? -1 : 1;
}

// Returns 0 when r->payload is now ciphertext (or only control data when len is 0), 1 to send
// plain, or -1 to refuse. The header names keys and cipher; the full record adds rotations.
int e2e_send(E2eContext *ctx, E2ePeer *p, E2eRequest *r) {
  if (!p) {
    log_line(LOG_ALWAYS, 'E', "e2e_send", "*** BUG *** e2e_send: NULL ep");
    return 1;
  }
  if (p->mismatch) return -1;
  p->entry_state = p->state;
  r->control.clear();
  bool agreed = keys_agreed(p);
  if (!ctx->address[0]) return refuse_or_plain(p, false, E2E_STATE_OFF);
  if (ctx->level == 0 || (p->state == E2E_STATE_OFF && !agreed)) {
    e2e_set_state(p, E2E_STATE_OFF);
    return 1;
  }
  // Compared as signed 32-bit, so an expiry at or above 2^31 counts as short. A message without id
  // is short too. A short message carries only the header, never keys.
  bool short_mode = (int32_t)r->expiry < (int32_t)E2E_SHORT_EXPIRY || r->id == 0;
  if (!agreed) {
    if (!short_mode) build_hello(ctx, p, &r->control);
    return 1;
  }

  ControlRecord head;
  control_clear(&head);
  // A fresh salt per message feeds the derivation, and the counter when the id's low bits are
  // zero.
  uint32_t salt = random32();
  head.set(CTL_SALT);
  head.salt = salt;
  // A key id is named only when it changed since last named, and the marker is updated right away.
  if (p->dh.peer.id != p->dh.announced) {
    head.set(CTL_DH_USED);
    head.dh_used = p->dh.announced = p->dh.peer.id;
  }
  if (p->root.peer.id != p->root.announced) {
    head.set(CTL_ROOT_USED);
    head.root_used = p->root.announced = p->root.peer.id;
  }
  uint32_t selected = ctx->ciphers.selected();
  // The selected cipher is used if the peer allows it, else any cipher the peer allows. With none,
  // allowed_announced is reset so the next record resends our list.
  uint32_t cipher = (selected & p->allowed) ? selected : ctx->ciphers.find_any(p->allowed);
  if (!cipher) {
    p->allowed_announced = 0;
    r->control.clear();
    return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
  }
  if (cipher != p->cipher_announced) {
    head.set(CTL_CIPHER);
    head.cipher = p->cipher_announced = cipher;
  }

  ControlRecord rec;
  if (short_mode) {
    rec = head;
    // A full record is filled by build_control, which clears it, so only the header's fields in
    // `keep` are copied in.
    forget_announced(p);  // every short header names its keys and cipher
  } else {
    if (build_control(ctx, p, {false, false, false}, 0, 0, 0, &rec) != 0)
      return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
    uint32_t keep = (1u << CTL_SALT) | (1u << CTL_DH_USED) | (1u << CTL_ROOT_USED) |
                    (1u << CTL_CIPHER);
    rec.has |= head.has & keep;
    rec.salt = head.salt;
    rec.dh_used = head.dh_used;
    rec.root_used = head.root_used;
    rec.cipher = head.cipher;
  }
  if (encode_into(rec, &r->control) != 0) return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
  // With no payload, only the control bytes go out.
  if (r->len == 0) return 0;

  // The DH secret is refreshed first, then the root secret, each for our current own key id.
  if (e2e_update_secret(ctx, p, false, p->dh.own.id) != 0 ||
      e2e_update_secret(ctx, p, true, p->root.own.id) != 0)
    return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
  const EVP_CIPHER *evp = ctx->ciphers.cipher(cipher);
  MessageKeys keys;
  if (e2e_derive_keys(ctx, p, true, r->id, salt, !crypt_is_authenticated(evp), &keys) != 0)
    return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
  keys.cipher = evp;
  const std::vector<uint8_t> &aad = aad_of(ctx, p);
  // Grown with 2048 spare bytes: len 100 resizes to 2148. The buffer is reused, so r->payload
  // points into ctx->enc only until the next send.
  if (ctx->enc.size() < r->len + E2E_CRYPT_OVERHEAD) ctx->enc.resize(r->len + 2048);
  // p->tag_length is the length the peer announced through CTL_TAG, taken from its
  // ctx->tag_length, which its e2e_receive uses.
  int n = crypt(&ctx->ciphers, keys, r->payload, r->len, p->tag_length, aad.data(),
                (uint32_t)aad.size(), ctx->enc.data(), true);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (n < 0) {
    r->control.clear();
    return refuse_or_plain(p, agreed, E2E_STATE_FAILED);
  }
  r->payload = ctx->enc.data();
  r->len = (uint32_t)n;
  return 0;
}

// ---- receiving ---------------------------------------------------------------------

enum ControlError { CE_NONE, CE_IGNORE, CE_OLD_SESSION, CE_IDENTITY, CE_KEY };

// Applies a received record; 0, or -1 when a reply is attached or it failed.
static int recv_control(E2eContext *ctx, E2ePeer *p, E2eRequest *req, uint64_t sent,
                        const ControlRecord &c) {
  // Version, used ids, cipher and tag are applied before the key checks, so they stick even if a
  // key is later rejected.
  bool on = ctx->level != 0;
  bool root_received = false;
  ControlError err = CE_NONE;
  if (c.present(CTL_VERSION)) p->version = (uint16_t)c.version;
  if (c.present(CTL_DH_USED)) p->dh.peer_used = c.dh_used;
  if (c.present(CTL_ROOT_USED)) p->root.peer_used = c.root_used;
  if (c.present(CTL_CIPHER)) {
    p->peer_cipher = c.cipher;
    // The cipher the peer used joins the allowed set. CTL_CIPHERS, applied after, replaces the set
    // entirely.
    p->allowed |= c.cipher;
  }
  if (c.present(CTL_CIPHERS)) p->allowed = c.ciphers;
  // Only a tag length the cipher can produce; anything else is ignored.
  if (c.present(CTL_TAG) && c.tag <= E2E_MAX_TAG && (c.tag & 3) == 0) p->tag_length = c.tag;
  // Order is identity, root, then DH. Each is tried only without an earlier error, so a rejected
  // identity skips the keys.
  if (on && c.present(CTL_IDENTITY) &&
      e2e_set_peer_identity(ctx, p, c.identity, c.identity_len) != 0)
    err = CE_IDENTITY;
  if (on && !err && c.present(CTL_ROOT_ID)) {
    if (e2e_set_peer_key(ctx, p, true, c.root_id, c.root_key, c.root_key_len, c.root_sig,
                         c.root_sig_len) != 0)
      err = CE_KEY;
    else
      root_received = true;
  }
  if (on && !err && c.present(CTL_DH_ID) &&
      e2e_set_peer_key(ctx, p, false, c.dh_id, c.dh_key, c.dh_key_len, nullptr, 0) != 0)
    err = CE_KEY;
  // Example: with our pending value 500, a new session at 300 is old. An acknowledgement must
  // match our non-zero pending value; a match clears it.
  if (!err && c.present(CTL_SESSION_VALUE)) {
    if (c.flags & CF_NEW_SESSION) {
      if (p->session_value && c.session_value < p->session_value) err = CE_OLD_SESSION;
    } else if (c.flags & CF_ACK) {
      if (!p->session_value || c.session_value != p->session_value) err = CE_IGNORE;
      else p->session_value = 0;
    }
  }
  if (err == CE_IGNORE) return 0;
  // Acknowledges the peer's value without forcing keys, and returns 0 as nothing fails.
  if (err == CE_OLD_SESSION) {
    ControlRecord a;
    if (build_control(ctx, p, {false, false, false}, CF_ACK, 0, c.session_value, &a) == 0 &&
        encode_into(a, &req->control) == 0)
      req->reply = true;
    return 0;
  }
  if (err) {
    // IDENTITY and REUSED states are kept, so the more specific state is not overwritten.
    if (p->state != E2E_STATE_IDENTITY && p->state != E2E_STATE_REUSED)
      e2e_set_state(p, E2E_STATE_FAILED);
    return -1;
  }
  if (c.present(CTL_RESEND)) {
    req->resend = c.resend;
    // The caller resends; the next header names keys and cipher again.
    forget_announced(p);
  }
  if (!c.present(CTL_FLAGS)) return 0;
  p->peer_password = (c.flags & CF_PASSWORD) != 0;
  if (p->state == E2E_STATE_OFF && req->encrypted)
    log_line(LOG_ALWAYS, 'E', "e2e_recv_control",
             "*** BUG *** disabled peer sent encrypted e2e packet");
  // Checked before the level test, so even a side that is off drops the peer's keys.
  if (c.flags & CF_OFF) {
    // An explicit switch-off: the peer's keys are no longer in use.
    key_clear(&p->root.peer);
    key_clear(&p->dh.peer);
    e2e_set_state(p, E2E_STATE_OFF);
    p->changed = true;
    return 0;
  }
  if (!on) return 0;
  if (c.flags & CF_REQUEST) {
    // Answered only when sent at least the quiet period after our last request. A changed identity
    // or session id, or a root key older than that request, clears last_key_request before the
    // forced request.
    if (sent >= p->last_key_request + E2E_REQUEST_QUIET_US) {
      if (c.identity_id != p->identity_id || c.session_id != p->session_id ||
          p->root.peer.created < p->last_key_request)
        p->last_key_request = 0;
      p->identity_id = c.identity_id;
      p->session_id = c.session_id;
      forget_announced(p);
      request_keys(ctx, p, 0, true, &req->control);
      req->reply = !req->control.empty();
      return -1;
    }
  } else if (c.flags & CF_NEW_SESSION) {
    // A new session is answered only when its root key arrived in this same record. The reply is
    // an acknowledgement with all keys forced.
    if (root_received) {
      forget_announced(p);
      p->session_value = 0;
      ControlRecord a;
      if (build_control(ctx, p, {true, true, true}, CF_ACK, 0, c.session_value, &a) == 0 &&
          encode_into(a, &req->control) == 0)
        req->reply = true;
      return -1;
    }
  } else if (c.flags & CF_ACK) {
    // An acknowledgement ends the wait for the pending resend.
    p->resend = 0;
  }
  return 0;
}

static int not_decrypted(E2eRequest *r) {
  r->len = 0;  // ciphertext is never handed on as text
  return -1;
}

static void keys_failed(E2eContext *ctx, E2ePeer *p, E2eRequest *r, uint64_t id) {
  // A reply already attached is kept. Unreplied control bytes are replaced by a key request.
  if (r->control.empty() || !r->reply) {
    r->control.clear();
    request_keys(ctx, p, id, false, &r->control);
    r->reply = !r->control.empty();
  }
}

// Returns 0 with r->payload pointing to plaintext in ctx->dec, or -1 with len 0 when nothing is
// handed on. Any reply goes in r->control with r->reply set.
int e2e_receive(E2eContext *ctx, E2ePeer *p, E2eRequest *r) {
  p->entry_state = p->state;
  uint64_t now = clock_now_us();
  // Age is in seconds and clamped, so an age reaching past the clock gives sent = 0.
  uint64_t sent = now - (r->age * US < now ? r->age * US : now);
  uint8_t before_identity[E2E_KEY_SIZE];
  memcpy(before_identity, p->identity.bytes, E2E_KEY_SIZE);
  bool had_identity = p->identity.len != 0;
  std::vector<uint8_t> came;
  // The incoming bytes are moved out, so r->control can hold the reply.
  came.swap(r->control);
  r->reply = false;
  r->resend = 0;
  uint32_t salt = 0;
  if (!came.empty()) {
    ControlRecord c;
    control_decode(came.data(), (uint32_t)came.size(), &c);
    // This salt is used for the derivation below.
    salt = c.salt;
    recv_control(ctx, p, r, sent, c);
    // A changed identity shows as CHANGED unless the peer is already in IDENTITY.
    if (had_identity && memcmp(before_identity, p->identity.bytes, E2E_KEY_SIZE) != 0 &&
        p->state != E2E_STATE_IDENTITY)
      e2e_set_state(p, E2E_STATE_CHANGED);
  }
  if (r->len == 0) return 0;

  // Encrypted while off: an off record asking for this id's resend is sent back.
  if (r->encrypted && ctx->level == 0) {
    e2e_set_state(p, E2E_STATE_OFF);
    e2e_build_off(ctx, p, r->id, &r->control);
    r->reply = true;
    return not_decrypted(r);
  }
  if (!r->encrypted) {
    // Typing, activity or a receipt the peer sent before it had this side's
    // keys (this side may hold the peer's already) would switch the peer off
    // and open a second exchange beside the one under way. A peer that
    // really stopped protecting shows it with its next plain message.
    if (r->transient) return -1;
    // Ask for keys only when no reply is attached and the quiet period after our last request has
    // passed.
    e2e_set_state(p, E2E_STATE_OFF);
    if (r->control.empty() && ctx->level != 0 &&
        sent >= p->last_key_request + E2E_REQUEST_QUIET_US) {
      request_keys(ctx, p, 0, false, &r->control);
      r->reply = !r->control.empty();
    }
    return -1;
  }
  if (p->mismatch) {
    e2e_set_state(p, E2E_STATE_FAILED);
    return not_decrypted(r);
  }
  auto fail = [&](bool keep_off) {
    // With keep_off, a peer already off stays off rather than FAILED.
    if (!(keep_off && p->state == E2E_STATE_OFF)) e2e_set_state(p, E2E_STATE_FAILED);
    keys_failed(ctx, p, r, r->id);
    return not_decrypted(r);
  };
  // Within the quiet period after our own request, no new request is sent.
  if (!p->identity.len || !keys_agreed(p)) {
    e2e_set_state(p, E2E_STATE_OFF);
    if (p->last_key_request && sent < p->last_key_request + E2E_REQUEST_QUIET_US)
      return not_decrypted(r);
    keys_failed(ctx, p, r, r->id);
    return not_decrypted(r);
  }
  // The cipher the peer named must match exactly; no fallback is tried here.
  uint32_t cipher = ctx->ciphers.find_exact(p->peer_cipher);
  if (!cipher) return fail(false);
  // Secrets are refreshed for the key ids the peer said it used.
  if (e2e_update_secret(ctx, p, false, p->dh.peer_used) != 0 ||
      e2e_update_secret(ctx, p, true, p->root.peer_used) != 0)
    return fail(true);
  const EVP_CIPHER *evp = ctx->ciphers.cipher(cipher);
  MessageKeys keys;
  if (e2e_derive_keys(ctx, p, false, r->id, salt, !crypt_is_authenticated(evp), &keys) != 0)
    return fail(true);
  keys.cipher = evp;
  const std::vector<uint8_t> &aad = aad_of(ctx, p);
  if (ctx->dec.size() < r->len + E2E_CRYPT_OVERHEAD) ctx->dec.resize(r->len + 2048);
  int n = crypt(&ctx->ciphers, keys, r->payload, r->len, ctx->tag_length, aad.data(),
                (uint32_t)aad.size(), ctx->dec.data(), false);
  OPENSSL_cleanse(&keys, sizeof keys);
  if (n < 0) {
    // Keys are requested only when our password presence agrees with the peer's flag, since the
    // password enters the derivation.
    if ((password_of(ctx, p) != nullptr) == p->peer_password) keys_failed(ctx, p, r, r->id);
    if (p->state != E2E_STATE_OFF) e2e_set_state(p, E2E_STATE_FAILED);
    e2e_critical();
    return not_decrypted(r);
  }
  // A CHANGED identity state survives a successful decryption.
  e2e_set_state(p, had_identity && p->state == E2E_STATE_CHANGED ? E2E_STATE_CHANGED
                                                                  : E2E_STATE_ACTIVE);
  r->payload = ctx->dec.data();
  r->len = (uint32_t)n;
  p->last_key_request = 0;
  // A full record may carry rotations; it goes out only when carries_news finds something.
  if (r->control.empty()) {
    ControlRecord a;
    if (build_control(ctx, p, {false, false, false}, 0, 0, 0, &a) == 0 && carries_news(a) &&
        encode_into(a, &r->control) == 0)
      r->reply = true;
  }
  return 0;
}
