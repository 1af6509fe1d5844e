// EvpKey and the digest helpers on OpenSSL 3 EVP (see evp.h).
#include "e2e/evp.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstring>

#include "util/logs.h"

// Any type other than the two Ed variants, EVP_KEY_X25519 included, maps to X25519.
static int evp_id_for(int type) {
  switch (type) {
    case EVP_KEY_ED25519: return EVP_PKEY_ED25519;
    case EVP_KEY_ED448: return EVP_PKEY_ED448;
    default: return EVP_PKEY_X25519;
  }
}

// The key-generation context is made and initialised once per object. When that fails, keygen_
// stays null, so generate() returns null while the raw-key, agreement and signature calls still
// work, since they use only id_.
EvpKey::EvpKey(int type) : id_(evp_id_for(type)), keygen_(nullptr) {
  keygen_ = EVP_PKEY_CTX_new_id(id_, nullptr);
  if (!keygen_ || EVP_PKEY_keygen_init(keygen_) <= 0) {
    log_line(LOG_ALWAYS, 'E', "EvpKey", "EVP_PKEY_CTX_new_id failed");
    EVP_PKEY_CTX_free(keygen_);
    keygen_ = nullptr;
  }
}

EvpKey::~EvpKey() { EVP_PKEY_CTX_free(keygen_); }

// Each call yields a fresh key pair that the caller owns and must release with free_key().
EVP_PKEY *EvpKey::generate() {
  EVP_PKEY *key = nullptr;
  if (!keygen_ || EVP_PKEY_keygen(keygen_, &key) <= 0) return nullptr;
  return key;
}

EVP_PKEY *EvpKey::load_raw(int is_public, const uint8_t *bytes, size_t len) {
  if (!bytes || len == 0) return nullptr;
  return is_public ? EVP_PKEY_new_raw_public_key(id_, nullptr, bytes, len)
                   : EVP_PKEY_new_raw_private_key(id_, nullptr, bytes, len);
}

// len goes in as the buffer size and comes back as the bytes written; 0 stands for any failure.
size_t EvpKey::export_raw(int is_public, EVP_PKEY *key, uint8_t *out, size_t max) {
  if (!key || !out) return 0;
  size_t len = max;
  int ok = is_public ? EVP_PKEY_get_raw_public_key(key, out, &len)
                     : EVP_PKEY_get_raw_private_key(key, out, &len);
  return ok == 1 ? len : 0;
}

// The first derive call only reports the secret's size; the second writes it, and only after that
// size is checked against max. A new context is made and freed on each call, so nothing of the
// secret's setup outlives it.
size_t EvpKey::derive(EVP_PKEY *key, EVP_PKEY *peer_key, uint8_t *out, size_t max) {
  if (!key || !peer_key || !out) return 0;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t len = 0;
  // OpenSSL refuses a shared secret of all zeros (a low-order peer point),
  // which is what must happen for an all-zero peer key.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer_key) > 0 &&
            EVP_PKEY_derive(ctx, nullptr, &len) > 0 && len <= max &&
            EVP_PKEY_derive(ctx, out, &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  return ok ? len : 0;
}

// The peer key object lives only for this call. A raw key that fails to load gives null, which
// derive() turns into 0.
size_t EvpKey::derive_raw(EVP_PKEY *key, const uint8_t *peer_raw, size_t len, uint8_t *out,
                          size_t max) {
  EVP_PKEY *peer = load_raw(1, peer_raw, len);
  size_t n = derive(key, peer, out, max);
  EVP_PKEY_free(peer);
  return n;
}

void EvpKey::free_key(EVP_PKEY *key) { EVP_PKEY_free(key); }

// No digest is named: Ed25519 signs the message itself in one shot. As in derive(), a sizing call
// comes first, and the signature is written only when it fits max.
int EvpKey::sign(EVP_PKEY *key, const uint8_t *data, size_t len, uint8_t *sig, size_t max) {
  if (!key || !sig) return -1;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  size_t siglen = max;
  bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) > 0 &&
            EVP_DigestSign(md, nullptr, &siglen, data, len) > 0 && siglen <= max &&
            EVP_DigestSign(md, sig, &siglen, data, len) > 0;
  EVP_MD_CTX_free(md);
  return ok ? (int)siglen : -1;
}

// Results: 0 for a valid signature, -1 for an invalid one, -2 when the key, the signature or the
// digest context is missing, -3 when the verification context cannot be initialised.
int EvpKey::verify(EVP_PKEY *key, const uint8_t *data, size_t len, const uint8_t *sig,
                   size_t siglen) {
  if (!key || !sig) return -2;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md) return -2;
  int result;
  if (EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) <= 0)
    result = -3;
  else
    result = EVP_DigestVerify(md, sig, siglen, data, len) == 1 ? 0 : -1;
  EVP_MD_CTX_free(md);
  return result;
}

// A raw public key that does not load also gives -2.
int EvpKey::verify_raw(const uint8_t *public_raw, size_t len, const uint8_t *data,
                       size_t datalen, const uint8_t *sig, size_t siglen) {
  EVP_PKEY *key = load_raw(1, public_raw, len);
  if (!key) return -2;
  int result = verify(key, data, datalen, sig, siglen);
  EVP_PKEY_free(key);
  return result;
}

// Digests are fetched from the provider once and each thread keeps one
// context per digest: a digest named through EVP_sha256() is looked up again
// at every initialisation, and a new context per call is two allocations,
// both more than the hashing of a short buffer costs.
static const EVP_MD *fetched_md(const char *name) {
  // Held for the life of the process.
  return EVP_MD_fetch(nullptr, name, nullptr);
}

namespace {
// Each thread_local instance owns one digest context, and the context is freed when the thread
// ends.
struct DigestContext {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

// The context is initialised again on every call, so one context serves any number of digests one
// after another. A null digest or context, or any failing step, gives 0.
static size_t digest_parts(const EVP_MD *type, EVP_MD_CTX *md, const ByteSpan *parts,
                           size_t count, uint8_t *out) {
  unsigned int len = 0;
  bool ok = type && md && EVP_DigestInit_ex(md, type, nullptr) > 0;
  for (size_t i = 0; ok && i < count; i++)
    ok = EVP_DigestUpdate(md, parts[i].data, parts[i].len) > 0;
  ok = ok && EVP_DigestFinal_ex(md, out, &len) > 0;
  if (!ok) {
    fprintf(stderr, "EVP_Digest failed\n");
    return 0;
  }
  return len;
}

// C++ initialises a function-local static only once, even under concurrent first calls. The
// context is per thread, so concurrent callers never share one.
size_t e2e_sha256(const ByteSpan *parts, size_t count, uint8_t out[E2E_SHA256_SIZE]) {
  static const EVP_MD *sha256 = fetched_md("SHA256");
  thread_local DigestContext work;
  return digest_parts(sha256, work.ctx, parts, count, out);
}

size_t e2e_md5(const ByteSpan *parts, size_t count, uint8_t out[E2E_MD5_SIZE]) {
  static const EVP_MD *md5 = fetched_md("MD5");
  thread_local DigestContext work;
  return digest_parts(md5, work.ctx, parts, count, out);
}

// With an empty key or empty data, a pointer to one zero byte is passed in place of the caller's
// pointer. The length stays 0, so that byte is never hashed.
size_t e2e_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len,
                       uint8_t out[E2E_SHA256_SIZE]) {
  unsigned int n = 0;
  static const uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key_len ? key : &empty, (int)key_len,
            len ? (const uint8_t *)data : &empty, len, out, &n))
    return 0;
  return n;
}

// High nibble first; the byte 0x3c becomes "3c", and the output is terminated after 2 * len
// characters.
void e2e_hex(const uint8_t *bytes, size_t len, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * len] = 0;
}

// A nonzero result means at least one byte differs.
bool e2e_equal(const void *a, const void *b, size_t len) {
  return CRYPTO_memcmp(a, b, len) == 0;
}
