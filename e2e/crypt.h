// The cipher table and the one routine that encrypts or decrypts a message
// payload with the keys derived for it.
//
// Cipher table, fixed, in order of preference; a cipher is usable when the
// crypto library knows its name:
//   bit 0x01  aes-256-gcm         authenticated
//   bit 0x02  chacha20-poly1305   authenticated
//   bit 0x20  aes-256-cbc         HMAC-SHA256 appended (MAC key below)
//   bit 0x40  ChaCha20            HMAC-SHA256 appended
// The default allowed set is the authenticated pair: the MAC key of the
// other two is derived from public values, so anyone can forge it; they are
// used only when the application allows them explicitly.
//
// IV: the derivation yields 16 bytes; each cipher takes its own default IV
// length from the front of them: 12 for AES-256-GCM and ChaCha20-Poly1305,
// 16 for AES-256-CBC and ChaCha20 (32-bit little-endian counter, then the
// 96-bit nonce).
//
// Output layout: ciphertext, then the tag (authenticated ciphers) or the
// truncated HMAC over the ciphertext (the others, when a MAC key is given).
// Tag length: the setting (0, 4, 8, 12, 16), or by size when it is 0:
// encrypting, 4 up to 252 bytes of data + aad, 8 up to 4088, else 16;
// decrypting, 4 up to 256 bytes of data (tag included) + aad, 8 up to 4096,
// else 16.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  E2E_CIPHER_AES256GCM = 0x01,
  E2E_CIPHER_CHACHAPOLY = 0x02,
  E2E_CIPHER_AES256CBC = 0x20,
  E2E_CIPHER_CHACHA20 = 0x40,
  E2E_CIPHERS_AUTHENTICATED = E2E_CIPHER_AES256GCM | E2E_CIPHER_CHACHAPOLY,
  E2E_CIPHER_COUNT = 4,
  E2E_CRYPT_OVERHEAD = 32,  // CBC padding plus the longest tag
  E2E_MAX_TAG = 16,
  E2E_IV_SIZE = 16,
  E2E_MAC_KEY_SIZE = 32,    // hexadecimal characters of an MD5
};

struct CipherEntry {
  uint32_t bit;
  const char *name;
  bool authenticated;
};
extern const CipherEntry E2E_CIPHERS[E2E_CIPHER_COUNT];

// Keys for one message (derived, never stored).
struct MessageKeys {
  uint8_t key[32];
  uint8_t iv[E2E_IV_SIZE];
  char mac_key[E2E_MAC_KEY_SIZE + 1];  // empty when the cipher authenticates
  const EVP_CIPHER *cipher;            // null: the helper's selected cipher
};

// Which ciphers exist here, which the application allows, which is chosen,
// and one cipher context per table cipher and direction, set up once and
// re-keyed for every message (a new context and a cipher lookup per message
// cost more than the cipher itself on a short payload). Owned by the
// end-to-end context and guarded by its lock, kept contexts included.
class CipherHelper {
 public:
  CipherHelper();
  ~CipherHelper();
  CipherHelper(const CipherHelper &) = delete;
  CipherHelper &operator=(const CipherHelper &) = delete;

  uint32_t supported() const { return supported_; }
  uint32_t allowed() const { return allowed_; }
  // allowed = bits & supported; returns it.
  uint32_t set_allowed(uint32_t bits);
  // The first table cipher in bits & allowed becomes the default; its bit,
  // or 0 (default unchanged) when there is none.
  uint32_t select(uint32_t bits);
  uint32_t selected() const { return selected_; }
  // The table bit equal to bits & allowed, or 0.
  uint32_t find_exact(uint32_t bits) const;
  // The first table bit in bits & allowed, or 0.
  uint32_t find_any(uint32_t bits) const;
  const EVP_CIPHER *cipher(uint32_t bit) const;
  // The kept context of one of the table's ciphers in one direction, with
  // the cipher set and no key; null for a cipher from elsewhere.
  EVP_CIPHER_CTX *context(const EVP_CIPHER *cipher, bool encrypt) const;

 private:
  EVP_CIPHER *ciphers_[E2E_CIPHER_COUNT];  // fetched once; null where unknown
  mutable EVP_CIPHER_CTX *contexts_[E2E_CIPHER_COUNT][2];  // [cipher][encrypt], made on first use
  uint32_t supported_;
  uint32_t allowed_;
  uint32_t selected_;
};

bool crypt_is_authenticated(const EVP_CIPHER *cipher);

// The tag length `setting` gives for `size` bytes (data + aad).
uint32_t crypt_tag_length(int setting, uint32_t size, bool encrypt);

// Encrypts or decrypts `len` bytes into out, which must hold
// len + E2E_CRYPT_OVERHEAD bytes. Returns the output length or -1.
int crypt(const CipherHelper *helper, const MessageKeys &keys, const uint8_t *data, uint32_t len,
          int tag_setting, const uint8_t *aad, uint32_t aad_len, uint8_t *out, bool encrypt);
