// crypt() and the cipher helper (see crypt.h).
#include "e2e/crypt.h"

#include <cstdio>
#include <cstring>

#include "e2e/evp.h"
#include "util/logs.h"

const CipherEntry E2E_CIPHERS[E2E_CIPHER_COUNT] = {
    {E2E_CIPHER_AES256GCM, "aes-256-gcm", true},
    {E2E_CIPHER_CHACHAPOLY, "chacha20-poly1305", true},
    {E2E_CIPHER_AES256CBC, "aes-256-cbc", false},
    {E2E_CIPHER_CHACHA20, "ChaCha20", false},
};

// The ciphers are fetched from the provider once: a cipher found by name
// alone is fetched again at every initialisation.
CipherHelper::CipherHelper() : contexts_(), supported_(0), allowed_(0), selected_(0) {
  for (uint32_t i = 0; i < E2E_CIPHER_COUNT; i++) {
    ciphers_[i] = EVP_CIPHER_fetch(nullptr, E2E_CIPHERS[i].name, nullptr);
    if (ciphers_[i]) supported_ |= E2E_CIPHERS[i].bit;
  }
  allowed_ = supported_ & E2E_CIPHERS_AUTHENTICATED;
  select(allowed_);
}

CipherHelper::~CipherHelper() {
  for (uint32_t i = 0; i < E2E_CIPHER_COUNT; i++) {
    EVP_CIPHER_CTX_free(contexts_[i][0]);
    EVP_CIPHER_CTX_free(contexts_[i][1]);
    EVP_CIPHER_free(ciphers_[i]);
  }
}

EVP_CIPHER_CTX *CipherHelper::context(const EVP_CIPHER *cipher, bool encrypt) const {
  for (uint32_t i = 0; i < E2E_CIPHER_COUNT; i++) {
    if (!cipher || ciphers_[i] != cipher) continue;
    EVP_CIPHER_CTX *&c = contexts_[i][encrypt ? 1 : 0];
    if (!c) {
      c = EVP_CIPHER_CTX_new();
      if (c && EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(c);
        c = nullptr;
      }
    }
    return c;
  }
  return nullptr;
}

uint32_t CipherHelper::set_allowed(uint32_t bits) {
  allowed_ = bits & supported_;
  return allowed_;
}

uint32_t CipherHelper::select(uint32_t bits) {
  uint32_t bit = find_any(bits);
  if (bit) selected_ = bit;
  return bit;
}

uint32_t CipherHelper::find_exact(uint32_t bits) const {
  uint32_t want = bits & allowed_;
  for (const CipherEntry &e : E2E_CIPHERS)
    if (e.bit == want) return e.bit;
  return 0;
}

uint32_t CipherHelper::find_any(uint32_t bits) const {
  for (const CipherEntry &e : E2E_CIPHERS)
    if (e.bit & bits & allowed_) return e.bit;
  return 0;
}

const EVP_CIPHER *CipherHelper::cipher(uint32_t bit) const {
  for (uint32_t i = 0; i < E2E_CIPHER_COUNT; i++)
    if (E2E_CIPHERS[i].bit == bit) return ciphers_[i];
  return nullptr;
}

// Only the two AEAD ciphers of the table count as authenticated. The stitched
// AES-256-CBC-HMAC-SHA256 of the crypto library is a TLS record cipher (it
// wants TLS record headers as its aad and exists only on some processors);
// it is not offered.
bool crypt_is_authenticated(const EVP_CIPHER *cipher) {
  if (!cipher) return false;
  int nid = EVP_CIPHER_get_nid(cipher);
  return nid == NID_aes_256_gcm || nid == NID_chacha20_poly1305;
}

uint32_t crypt_tag_length(int setting, uint32_t size, bool encrypt) {
  if (setting > 0) return (uint32_t)setting;
  // Inclusive bounds; decryption counts the tag in, so its bounds sit one
  // tag higher.
  if (size <= (encrypt ? 252u : 256u)) return 4;
  if (size <= (encrypt ? 4088u : 4096u)) return 8;
  return 16;
}

// A kept context stays with its helper: the next message's key and IV set
// it up afresh.
static int cipher_error(const char *what, EVP_CIPHER_CTX *ctx, bool kept) {
  fprintf(stderr, "%s failed\n", what);
  if (!kept) EVP_CIPHER_CTX_free(ctx);
  return -1;
}

static size_t mac_of(const MessageKeys &keys, const uint8_t *data, uint32_t len,
                     uint8_t out[E2E_SHA256_SIZE]) {
  return e2e_hmac_sha256(keys.mac_key, E2E_MAC_KEY_SIZE, data, len, out);
}

int crypt(const CipherHelper *helper, const MessageKeys &keys, const uint8_t *data, uint32_t len,
          int tag_setting, const uint8_t *aad, uint32_t aad_len, uint8_t *out, bool encrypt) {
  if (tag_setting < 0 || tag_setting > (int)E2E_MAX_TAG) return -1;
  uint32_t tag_len = crypt_tag_length(tag_setting, len + aad_len, encrypt);
  if (!encrypt && len <= tag_len) return -1;
  const EVP_CIPHER *cipher = keys.cipher;
  if (!cipher && helper) cipher = helper->cipher(helper->selected());
  if (!cipher) return -1;
  bool aead = crypt_is_authenticated(cipher);
  bool mac = !aead && keys.mac_key[0] != 0;

  if (!encrypt && (aead || mac)) len -= tag_len;
  if (!encrypt && mac) {
    uint8_t expect[E2E_SHA256_SIZE];
    if (mac_of(keys, data, len, expect) == 0 || !e2e_equal(expect, data + len, tag_len)) {
      log_line(LOG_ALWAYS, 'E', "crypt", "hmac failed");
      return -1;
    }
  }

  EVP_CIPHER_CTX *ctx = helper ? helper->context(cipher, encrypt) : nullptr;
  bool kept = ctx != nullptr;
  if (!kept) ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return -1;
  // A kept context has its cipher: only the key and IV change.
  if (EVP_CipherInit_ex(ctx, kept ? nullptr : cipher, nullptr, keys.key, keys.iv,
                        encrypt ? 1 : 0) != 1)
    return cipher_error("EVP_CipherInit_ex", ctx, kept);
  int n = 0;  // the aad call reports the aad length; it is not output
  if (aead && aad_len && EVP_CipherUpdate(ctx, nullptr, &n, aad, (int)aad_len) != 1)
    return cipher_error("EVP_CipherUpdate", ctx, kept);
  if (aead && !encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, (int)tag_len, (void *)(data + len)) != 1)
    return cipher_error("EVP_CipherInit_ex", ctx, kept);
  int total = 0;
  n = 0;
  if (len && EVP_CipherUpdate(ctx, out, &n, data, (int)len) != 1)
    return cipher_error("EVP_CipherUpdate", ctx, kept);
  total += n;
  if (EVP_CipherFinal_ex(ctx, out + total, &n) != 1) return cipher_error("EVP_CipherFinal_ex", ctx, kept);
  total += n;
  if (encrypt && aead) {
    uint8_t tag[E2E_MAX_TAG];
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, E2E_MAX_TAG, tag) != 1)
      return cipher_error("EVP_CipherFinal_ex", ctx, kept);
    memcpy(out + total, tag, tag_len);
    total += (int)tag_len;
  }
  if (!kept) EVP_CIPHER_CTX_free(ctx);
  if (encrypt && mac) {
    uint8_t m[E2E_SHA256_SIZE];
    if (mac_of(keys, out, (uint32_t)total, m) == 0) return -1;
    memcpy(out + total, m, tag_len);
    total += (int)tag_len;
  }
  return total;
}
