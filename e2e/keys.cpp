// The identity, the per-peer key chains and their secrets, levels and the
// other settings of the context, fingerprints (see e2e.h).
#include <algorithm>
#include <cstring>

#include "e2e/e2e.h"
#include "util/logs.h"
#include "util/random.h"
#include "util/time.h"

// Microseconds per second; 300 seconds becomes 300000000 µs.
static const uint64_t US = 1000000;

// ---- records ------------------------------------------------------------------

void key_clear(KeyRecord *k) {
  // The object is freed before the record is wiped, because the wipe clears the only pointer to
  // it. The wipe covers the key bytes and the certificate texts as well.
  if (k->object) EVP_PKEY_free(k->object);
  OPENSSL_cleanse(k, sizeof *k);
  memset(k, 0, sizeof *k);
}

// The object is not shared, so the copy cannot free the source's object on a later key_clear.
void key_copy(KeyRecord *to, const KeyRecord &from) {
  key_clear(to);
  *to = from;
  to->object = nullptr;
}

static void set_clear(KeySet *s) {
  key_clear(&s->own);
  key_clear(&s->peer);
  key_clear(&s->prev);
  key_clear(&s->secret);
  s->announced = 0;
  s->peer_used = 0;
}

// The records are zeroed first because peer_clear calls key_clear, which would free an
// uninitialised object pointer.
E2ePeer::E2ePeer() {
  memset(&identity, 0, sizeof identity);
  memset(&root, 0, sizeof root);
  memset(&dh, 0, sizeof dh);
  address[0] = 0;
  peer_clear(this);
}

E2ePeer::~E2ePeer() { peer_clear(this); }

void peer_clear(E2ePeer *p) {
  key_clear(&p->identity);
  set_clear(&p->root);
  set_clear(&p->dh);
  p->version = 0;
  p->identity_id = p->session_id = 0;
  p->allowed = p->allowed_announced = p->peer_cipher = p->cipher_announced = 0;
  p->tag_length = 0;
  OPENSSL_cleanse(p->password, sizeof p->password);
  p->password_len = 0;
  p->aad.clear();
  p->resend = 0;
  p->last_key_request = 0;
  p->session_value = 0;
  p->sessions = 0;
  p->hello_sent = false;
  p->peer_password = false;
  p->state = p->entry_state = 0;
  p->mismatch = false;
  p->changed = false;
}

// The dh limits match the default level's row. The root chain has no use limit (0), so its keys
// rotate on time only.
E2eContext::E2eContext()
    : identity_id(0), session_id(0), version(0), password_len(0), level(0), tag_length(0),
      initialised(false), changed(false) {
  memset(&ident_private, 0, sizeof ident_private);
  memset(&ident_public, 0, sizeof ident_public);
  address[0] = 0;
  memset(password, 0, sizeof password);
  dh_limits = {30, 60, 300, 900};
  root_limits = {0, 0, 3600, 7200};
}

E2eContext::~E2eContext() {
  key_clear(&ident_private);
  key_clear(&ident_public);
  OPENSSL_cleanse(password, sizeof password);
}

// CHANGED still counts as active: the peer's identity changed but keys remain usable.
bool e2e_is_active_state(uint8_t state) {
  return state == E2E_STATE_ACTIVE || state == E2E_STATE_CHANGED;
}

void e2e_set_state(E2ePeer *p, uint8_t state) {
  if (p->state == state) return;
  p->state = state;
  p->changed = true;
}

void e2e_critical() {
  log_line(LOG_ALWAYS, 'C', "e2e_critical", "====================================================");
}

// ---- levels and settings ---------------------------------------------------------

struct LevelRow {
  int level;
  KeyLimits dh;           // uses and seconds
  uint32_t root_min_secs, root_max_secs;
};

// Columns: level, dh {min uses, max uses, min seconds, max seconds}, root min and max seconds.
static const LevelRow LEVELS[] = {
    {1, {10, 15, 60, 90}, 3600, 7200},      {2, {20, 30, 90, 180}, 7200, 14400},
    {10, {50, 100, 300, 600}, 7200, 36000}, {75, {1, 2, 10, 20}, 30, 31},
    {78, {1, 2, 10, 20}, 60, 90},           {100, {100, 500, 300, 900}, 7200, 72000},
};
static const LevelRow LEVEL_DEFAULT = {5, {30, 60, 300, 900}, 3600, 7200};

// Level 0 changes nothing but the level, and all limits keep their values. An unknown level takes
// the default row, so level 3 is applied and reported as 5.
int e2e_apply_level(E2eContext *ctx, int level) {
  if (level == 0) {
    ctx->level = 0;
    return 0;
  }
  const LevelRow *row = &LEVEL_DEFAULT;
  for (const LevelRow &r : LEVELS)
    if (r.level == level) row = &r;
  ctx->level = row->level;
  ctx->dh_limits = row->dh;
  // The root chain's use limits are not the level's.
  ctx->root_limits.min_secs = row->root_min_secs;
  ctx->root_limits.max_secs = row->root_max_secs;
  return row->level;
}

// The preferred bits are added to the allowed set, so a supported preferred cipher is always
// allowed. For example, allowed 0x20 with preferred 0x02 allows 0x22 (masked by supported) and
// selects 0x02. A preferred set with no usable cipher returns -1 and keeps the earlier choice.
int e2e_set_ciphers(E2eContext *ctx, uint32_t allowed, uint32_t preferred) {
  ctx->ciphers.set_allowed(allowed | preferred);
  return ctx->ciphers.select(preferred) ? 0 : -1;
}

// The setting is rounded down to a multiple of 4, then clamped: 13 gives 12, 20 gives 16, and -5
// becomes -8, then 0.
int e2e_set_tag_length(E2eContext *ctx, int n) {
  n &= ~3;
  if (n > (int)E2E_MAX_TAG) n = E2E_MAX_TAG;
  if (n < 0) n = 0;
  ctx->tag_length = (uint8_t)n;
  return n;
}

// The floors hold for both chains: (0, 1, 5, 3) gives min uses 2, max uses 2, min seconds 10, max
// seconds 10. Only level rows can set values below them.
void e2e_set_key_lifetime(E2eContext *ctx, int root, int min_uses, int max_uses, int min_secs,
                          int max_secs) {
  KeyLimits *l = root ? &ctx->root_limits : &ctx->dh_limits;
  l->min_uses = (uint32_t)std::max(min_uses, 2);
  l->max_uses = (uint32_t)std::max<int>(max_uses, (int)l->min_uses);
  l->min_secs = (uint32_t)std::max(min_secs, 10);
  l->max_secs = (uint32_t)std::max<int>(max_secs, (int)l->min_secs);
}

// Data beyond 256 bytes is dropped. The record is marked changed even when nothing is stored.
void e2e_set_aad(E2eContext *ctx, E2ePeer *p, const void *data, uint32_t len) {
  std::vector<uint8_t> *aad = p ? &p->aad : &ctx->aad;
  len = std::min(len, (uint32_t)E2E_AAD_MAX);
  if (data && len)
    aad->assign((const uint8_t *)data, (const uint8_t *)data + len);
  else
    aad->clear();
  if (p) p->changed = true; else ctx->changed = true;
}

// Only the SHA-256 of the password is kept. The digest is wiped and its length reset first, so a
// failed hash leaves no password at all.
void e2e_set_password(E2eContext *ctx, E2ePeer *p, const void *data, uint32_t len) {
  uint8_t *digest = p ? p->password : ctx->password;
  uint8_t *digest_len = p ? &p->password_len : &ctx->password_len;
  *digest_len = 0;
  OPENSSL_cleanse(digest, E2E_PASSWORD_SIZE);
  if (data && len) {
    ByteSpan part = {data, len};
    if (e2e_sha256(&part, 1, digest) == E2E_PASSWORD_SIZE) *digest_len = E2E_PASSWORD_SIZE;
  }
  if (p) p->changed = true; else ctx->changed = true;
}

// ---- start ---------------------------------------------------------------------

static int new_identity(E2eContext *ctx) {
  // One Ed25519 pair provides both records. Only the private record keeps the key object.
  EVP_PKEY *key = ctx->ed.generate();
  if (!key) return -1;
  key_clear(&ctx->ident_private);
  key_clear(&ctx->ident_public);
  KeyRecord *priv = &ctx->ident_private, *pub = &ctx->ident_public;
  size_t n1 = ctx->ed.export_raw(0, key, priv->bytes, E2E_KEY_MAX);
  size_t n2 = ctx->ed.export_raw(1, key, pub->bytes, E2E_KEY_MAX);
  // Both halves must export as exactly 32 bytes. Otherwise neither record is kept, and the
  // previous identity is gone as well.
  if (n1 != E2E_KEY_SIZE || n2 != E2E_KEY_SIZE) {
    EVP_PKEY_free(key);
    key_clear(priv);
    key_clear(pub);
    return -1;
  }
  // The id is never 0, because e2e_start takes an id of 0 to mean there is no identity.
  do ctx->identity_id = random32(); while (ctx->identity_id == 0);
  uint64_t now = clock_now_us();
  priv->kind = KEY_IDENT_PRIVATE;
  pub->kind = KEY_IDENT_PUBLIC;
  priv->len = pub->len = E2E_KEY_SIZE;
  priv->created = pub->created = now;
  priv->id = pub->id = ctx->identity_id;
  priv->object = key;
  ctx->changed = true;
  log_line(LOG_E2E, 'D', "e2e_start", "new identity %u (keys %u + %u bytes)", ctx->identity_id,
           (unsigned)n2, (unsigned)n1);
  return 0;
}

// The session id is drawn once per context and never reset, while the level is applied on every
// call.
int e2e_start(E2eContext *ctx, int level, const uint8_t *saved, uint32_t saved_len) {
  if (!ctx->initialised) {
    ctx->initialised = true;
    do ctx->session_id = random32(); while (ctx->session_id == 0);
  }
  e2e_apply_level(ctx, level);
  if (saved && saved_len) e2e_load_context_record(ctx, saved, saved_len);
  KeyRecord *priv = &ctx->ident_private, *pub = &ctx->ident_public;
  // A saved identity is kept only if it has an id, both halves are 32 bytes, its private key
  // loads, and it is not past a nonzero expiry. Otherwise a new identity replaces it.
  if (ctx->identity_id && priv->len == E2E_KEY_SIZE && pub->len == E2E_KEY_SIZE) {
    if (!priv->object) priv->object = ctx->ed.load_raw(0, priv->bytes, priv->len);
    bool expired = priv->expiry && priv->expiry < clock_now_us();
    if (priv->object && !expired) return 0;
  }
  return new_identity(ctx);
}

// ---- key chains -------------------------------------------------------------------

std::vector<uint8_t> e2e_signed_bytes(const uint8_t *key, uint32_t len, const char *signer,
                                      const char *verifier) {
  // The parts are joined with no separators or lengths. Verification builds the same bytes with
  // the peer as signer and this context as verifier.
  std::vector<uint8_t> b(key, key + len);
  b.insert(b.end(), signer, signer + strlen(signer));
  b.insert(b.end(), verifier, verifier + strlen(verifier));
  return b;
}

// random_range is called only when hi > lo; an empty or reversed range gives lo.
static uint32_t random_between(uint32_t lo, uint32_t hi) {
  return hi > lo ? random_range(lo, hi) : lo;
}

// Root and dh keys are both X25519 pairs. The root chain differs only in its limits, kinds, and
// the signature checked on the peer's side.
int e2e_new_key(E2eContext *ctx, E2ePeer *p, bool root) {
  KeySet *s = root ? &p->root : &p->dh;
  const KeyLimits &l = root ? ctx->root_limits : ctx->dh_limits;
  EVP_PKEY *key = ctx->x.generate();
  if (!key) return -1;
  KeyRecord fresh;
  memset(&fresh, 0, sizeof fresh);
  if (ctx->x.export_raw(0, key, fresh.bytes, E2E_KEY_MAX) != E2E_KEY_SIZE) {
    EVP_PKEY_free(key);
    return -1;
  }
  fresh.len = E2E_KEY_SIZE;
  fresh.object = key;
  // The id is nonzero and differs from the key it replaces, so the own and prev records never
  // share an id.
  do fresh.id = random32(); while (fresh.id == 0 || fresh.id == s->own.id);
  fresh.created = clock_now_us();
  fresh.kind = root ? KEY_ROOT_OWN : KEY_DH_OWN;
  // With the default dh limits (300 to 900 seconds), the key expires between 5 and 15 minutes
  // after creation. Root keys under default limits get max_uses 0, meaning unlimited.
  fresh.expiry = fresh.created + (uint64_t)random_between(l.min_secs, l.max_secs) * US;
  fresh.max_uses = random_between(l.min_uses, l.max_uses);

  // The old prev record, and its object, is released before the current own key takes its place.
  // The own key's object pointer then lives only in prev, because own is overwritten next.
  key_clear(&s->prev);
  s->prev = s->own;  // the object moves with it
  // With no key before, prev stays an empty record with no kind.
  if (s->prev.len) s->prev.kind = root ? KEY_ROOT_PREV : KEY_DH_PREV;
  s->own = fresh;
  // A new dh key counts as one use of the current root own key.
  if (!root) p->root.own.uses++;
  p->changed = true;
  return 0;
}

bool e2e_needs_rotation(const KeyRecord &own, const KeyRecord &peer, uint64_t now) {
  // A set with no own key always needs one.
  if (own.len == 0) return true;  // nothing to rotate from: a key is due
  // A key never used for a secret is never rotated, however old it is.
  if (own.last_used == 0) return false;
  // uses must exceed max_uses: with max_uses 2, rotation becomes due at the third use.
  bool due = (own.expiry && own.expiry < now) || (own.max_uses && own.uses > own.max_uses);
  // With very few uses allowed, wait for the peer's answer to the last key.
  if (due && own.max_uses >= 1 && own.max_uses <= 3 && peer.created < own.created) return false;
  return due;
}

int e2e_set_peer_key(E2eContext *ctx, E2ePeer *p, bool root, uint64_t id, const uint8_t *key,
                     uint32_t len, const uint8_t *sig, uint32_t siglen) {
  KeySet *s = root ? &p->root : &p->dh;
  if (len != E2E_KEY_SIZE) return -1;
  // The same bytes as the current peer key are refused and move the peer to REUSED. The stored key
  // stays in place.
  if (s->peer.len == len && memcmp(s->peer.bytes, key, len) == 0) {
    log_line(LOG_ALWAYS, 'E', "e2e_set_peer_key", "*** BUG *** peer reusig key");
    e2e_set_state(p, E2E_STATE_REUSED);
    return -1;
  }
  if (root) {
    // Accepted only with a valid signature by the stored identity.
    int verified = -1;
    // A missing signature, one of the wrong size, an unknown peer identity, an invalid signature,
    // and a verification that cannot be set up all fail the same way.
    if (sig && siglen == E2E_SIGNATURE_SIZE && p->identity.len == E2E_KEY_SIZE) {
      std::vector<uint8_t> msg = e2e_signed_bytes(key, len, p->address, ctx->address);
      verified = ctx->ed.verify_raw(p->identity.bytes, p->identity.len, msg.data(), msg.size(),
                                    sig, siglen);
    }
    if (verified != 0) {
      log_line(LOG_ALWAYS, 'E', "e2e_set_peer_key", "root key signature failed: peer \"%s\" own \"%s\"",
               p->address, ctx->address);
      e2e_set_state(p, E2E_STATE_IDENTITY);
      e2e_critical();
      return -1;
    }
  }
  // The peer's previous key is overwritten and not kept, so only the own side has a prev key.
  key_clear(&s->peer);
  memcpy(s->peer.bytes, key, len);
  s->peer.len = (uint16_t)len;
  s->peer.id = id;
  s->peer.created = clock_now_us();
  s->peer.kind = root ? KEY_ROOT_PEER : KEY_DH_PEER;
  // A reused key id must never find the old secret.
  key_clear(&s->secret);
  s->secret.kind = root ? KEY_ROOT_SECRET : KEY_DH_SECRET;
  // Resetting announced means no peer key counts as announced yet.
  s->announced = 0;
  p->changed = true;
  // Any earlier state, CHANGED and failure states included, becomes ACTIVE.
  e2e_set_state(p, E2E_STATE_ACTIVE);
  return 0;
}

int e2e_update_secret(E2eContext *ctx, E2ePeer *p, bool root, uint64_t own_id) {
  KeySet *s = root ? &p->root : &p->dh;
  // Only the low 32 bits of the peer id are used. Own 0x1234 with peer 0xABCD gives
  // 0x000012340000ABCD.
  uint64_t want = (own_id << 32) | (s->peer.id & 0xFFFFFFFFu);
  // The stored secret is reused while it belongs to the same pair of keys. e2e_set_peer_key clears
  // it when the peer's key changes.
  if (s->secret.len && s->secret.id == want) return 0;
  KeyRecord *own = nullptr;
  // The previous own key is searched as well, so messages sent under it can still be decrypted.
  if (s->own.len && s->own.id == own_id) own = &s->own;
  else if (s->prev.len && s->prev.id == own_id) own = &s->prev;
  if (!own || s->peer.len == 0) {
    log_line(LOG_ALWAYS, 'E', "e2e_update_secret", "*** BUG *** sender sent unknown kid: %u",
             (unsigned)own_id);
    e2e_critical();
    return -1;
  }
  // Key objects are never persisted, so after loading a record they are rebuilt from the raw bytes
  // on first use.
  if (!own->object) own->object = ctx->x.load_raw(0, own->bytes, own->len);
  if (!own->object) {
    log_line(LOG_ALWAYS, 'E', "e2e_update_secret", "*** BUG *** dh key null: %u", (unsigned)own_id);
    return -1;
  }
  uint64_t now = clock_now_us();
  // The key counts as used before the agreement runs, so a failed derivation still affects
  // e2e_needs_rotation.
  own->last_used = now;
  uint8_t secret[E2E_KEY_MAX];
  size_t n = ctx->x.derive_raw(own->object, s->peer.bytes, s->peer.len, secret, sizeof secret);
  if (n == 0) {
    log_line(LOG_ALWAYS, 'E', "e2e_update_secret",
             "*** BUG *** dh key agreement failed: klen %u plen %u id %u", (unsigned)own->len,
             (unsigned)s->peer.len, (unsigned)own_id);
    e2e_critical();
    return -1;
  }
  key_clear(&s->secret);
  memcpy(s->secret.bytes, secret, n);
  // The stack copy is wiped once the record holds the secret.
  OPENSSL_cleanse(secret, sizeof secret);
  s->secret.len = (uint16_t)n;
  s->secret.id = want;
  s->secret.created = now;
  s->secret.kind = root ? KEY_ROOT_SECRET : KEY_DH_SECRET;
  p->changed = true;
  return 0;
}

int e2e_set_peer_identity(E2eContext *ctx, E2ePeer *p, const uint8_t *key, uint32_t len) {
  if (len != E2E_KEY_SIZE) {
    e2e_set_state(p, E2E_STATE_IDENTITY);
    return -1;
  }
  p->mismatch = false;
  // Every announcement is reset, so all of them are made again after an identity is received.
  p->root.announced = p->dh.announced = 0;
  p->allowed_announced = p->cipher_announced = 0;
  uint64_t now = clock_now_us();
  bool same = p->identity.len == len && memcmp(p->identity.bytes, key, len) == 0;
  // A certificate identity that has not expired (expiry 0 means none) must match exactly.
  // Otherwise the peer is flagged as a mismatch and rejected. An expired certificate falls through
  // and can be replaced.
  if (p->identity.kind == KEY_IDENT_CERT && (!p->identity.expiry || p->identity.expiry > now)) {
    if (same) return 0;
    p->mismatch = true;
    e2e_set_state(p, E2E_STATE_IDENTITY);
    return -1;
  }
  if (same) return 0;
  // A peer that presents this context's own identity is rejected.
  if (ctx->ident_public.len == len && memcmp(ctx->ident_public.bytes, key, len) == 0) {
    e2e_set_state(p, E2E_STATE_IDENTITY);
    return -1;
  }
  bool had = p->identity.len != 0;
  key_clear(&p->identity);
  memcpy(p->identity.bytes, key, len);
  p->identity.len = (uint16_t)len;
  p->identity.kind = KEY_IDENT_PUBLIC;
  p->identity.created = now;
  // Replacing a known identity moves the peer to CHANGED. A first identity leaves the state
  // unchanged.
  if (had) e2e_set_state(p, E2E_STATE_CHANGED);
  p->changed = true;
  return 0;
}

// ---- fingerprints -------------------------------------------------------------------

int e2e_fingerprint(const E2eContext *ctx, const E2ePeer *p, int mode, char out[33]) {
  out[0] = 0;
  const KeyRecord &own = ctx->ident_public, &peer = p->identity;
  if (own.len != E2E_KEY_SIZE || peer.len != E2E_KEY_SIZE) return -1;
  uint8_t digest[E2E_MD5_SIZE];
  size_t n;
  // A nonzero mode hashes the peer's identity alone. Mode 0 orders the two identities bytewise, so
  // both sides hash the same sequence; each key is followed by its owner's address.
  if (mode) {
    ByteSpan part = {peer.bytes, peer.len};
    n = e2e_md5(&part, 1, digest);
  } else {
    bool own_first = memcmp(own.bytes, peer.bytes, E2E_KEY_SIZE) < 0;
    const KeyRecord &a = own_first ? own : peer, &b = own_first ? peer : own;
    const char *aa = own_first ? ctx->address : p->address;
    const char *ba = own_first ? p->address : ctx->address;
    ByteSpan parts[] = {{a.bytes, a.len}, {aa, strlen(aa)}, {b.bytes, b.len}, {ba, strlen(ba)}};
    n = e2e_md5(parts, 4, digest);
  }
  if (n != E2E_MD5_SIZE) return -1;
  e2e_hex(digest, sizeof digest, out);
  return (int)E2E_FINGERPRINT_HEX;
}

// The output needs 25 bytes in long form and 15 in short form, terminator included. Short form
// takes hex characters 0-3, 14-17 and 28-31, joined as "xxxx-xxxx-xxxx".
int e2e_format_fingerprint(const char *hex, int long_form, char *out) {
  out[0] = 0;
  if (!hex || strnlen(hex, E2E_FINGERPRINT_HEX) < E2E_FINGERPRINT_HEX) return 0;
  // Groups of (first character, count), joined with "-" where marked.
  struct Piece { int from, count; bool dash; };
  static const Piece LONG[] = {{4, 4, false}, {8, 4, true}, {12, 2, true}, {18, 2, false},
                               {20, 4, true}, {24, 4, true}};
  static const Piece SHORT[] = {{0, 4, false}, {14, 4, true}, {28, 4, true}};
  const Piece *pieces = long_form ? LONG : SHORT;
  int count = long_form ? 6 : 3, n = 0;
  for (int i = 0; i < count; i++) {
    if (pieces[i].dash) out[n++] = '-';
    memcpy(out + n, hex + pieces[i].from, pieces[i].count);
    n += pieces[i].count;
  }
  out[n] = 0;
  return n;
}
