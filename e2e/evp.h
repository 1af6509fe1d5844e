// Key pairs, signatures, key agreement and digests of the end-to-end module,
// on OpenSSL 3's EVP interface.
//
// `KeyGen` is the narrow key interface the module works through; `EvpKey`
// implements it for one algorithm (X25519 for key agreement, Ed25519 for
// identities and signatures). Keys cross the module's boundary only as raw
// bytes: 32 for X25519 and Ed25519 keys, 64 for Ed25519 signatures. Key
// objects (EVP_PKEY) are owned by whoever asked for them and are released
// with free_key().
//
// Every operation returns its result as a value: a length (0 on failure)
// for outputs, 0 / -1 for checks. Nothing here logs secrets.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

enum : int {
  EVP_KEY_X25519 = 1,
  EVP_KEY_ED25519 = 2,
  EVP_KEY_ED448 = 3,
};

enum : uint32_t {
  E2E_KEY_SIZE = 32,         // raw X25519 / Ed25519 key
  E2E_SIGNATURE_SIZE = 64,   // Ed25519 signature
  E2E_SHA256_SIZE = 32,
  E2E_MD5_SIZE = 16,
};

class KeyGen {
 public:
  virtual ~KeyGen() = default;
  virtual EVP_PKEY *generate() = 0;
  virtual EVP_PKEY *load_raw(int is_public, const uint8_t *bytes, size_t len) = 0;
  virtual size_t export_raw(int is_public, EVP_PKEY *key, uint8_t *out, size_t max) = 0;
  virtual size_t derive(EVP_PKEY *key, EVP_PKEY *peer_key, uint8_t *out, size_t max) = 0;
  virtual size_t derive_raw(EVP_PKEY *key, const uint8_t *peer_raw, size_t len, uint8_t *out,
                            size_t max) = 0;
  virtual void free_key(EVP_PKEY *key) = 0;
  // Returns the signature length, -1 on failure.
  virtual int sign(EVP_PKEY *key, const uint8_t *data, size_t len, uint8_t *sig, size_t max) = 0;
  // 0 valid, -1 invalid, -2 / -3 the verification could not be set up.
  virtual int verify(EVP_PKEY *key, const uint8_t *data, size_t len, const uint8_t *sig,
                     size_t siglen) = 0;
  virtual int verify_raw(const uint8_t *public_raw, size_t len, const uint8_t *data,
                         size_t datalen, const uint8_t *sig, size_t siglen) = 0;
};

class EvpKey : public KeyGen {
 public:
  explicit EvpKey(int type = EVP_KEY_X25519);
  ~EvpKey() override;
  EvpKey(const EvpKey &) = delete;
  EvpKey &operator=(const EvpKey &) = delete;

  EVP_PKEY *generate() override;
  EVP_PKEY *load_raw(int is_public, const uint8_t *bytes, size_t len) override;
  size_t export_raw(int is_public, EVP_PKEY *key, uint8_t *out, size_t max) override;
  size_t derive(EVP_PKEY *key, EVP_PKEY *peer_key, uint8_t *out, size_t max) override;
  size_t derive_raw(EVP_PKEY *key, const uint8_t *peer_raw, size_t len, uint8_t *out,
                    size_t max) override;
  void free_key(EVP_PKEY *key) override;
  int sign(EVP_PKEY *key, const uint8_t *data, size_t len, uint8_t *sig, size_t max) override;
  int verify(EVP_PKEY *key, const uint8_t *data, size_t len, const uint8_t *sig,
             size_t siglen) override;
  int verify_raw(const uint8_t *public_raw, size_t len, const uint8_t *data, size_t datalen,
                 const uint8_t *sig, size_t siglen) override;

  int pkey_id() const { return id_; }

 private:
  int id_;               // EVP_PKEY_X25519 / ED25519 / ED448; fixed at construction
  EVP_PKEY_CTX *keygen_; // key-generation context; used by generate() only
};

// Digests into a caller buffer; return the digest length, 0 on failure.
// The parts are hashed one after another, as if concatenated.
struct ByteSpan {
  const void *data;
  size_t len;
};
size_t e2e_sha256(const ByteSpan *parts, size_t count, uint8_t out[E2E_SHA256_SIZE]);
size_t e2e_md5(const ByteSpan *parts, size_t count, uint8_t out[E2E_MD5_SIZE]);
size_t e2e_hmac_sha256(const void *key, size_t key_len, const void *data, size_t len,
                       uint8_t out[E2E_SHA256_SIZE]);

// Lowercase hexadecimal of `len` bytes into out (2 * len + 1 bytes).
void e2e_hex(const uint8_t *bytes, size_t len, char *out);

// Compares in time independent of where the bytes differ.
bool e2e_equal(const void *a, const void *b, size_t len);
