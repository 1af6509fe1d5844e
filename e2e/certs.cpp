// Certificates of identities (see certs.h).
#include "e2e/certs.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/logs.h"
#include "util/time.h"

// Validation compares the subject CN against this text exactly, and saving writes it.
static const char CERT_CN[] = "zalvio";
// Microseconds per second, used to put certificate second counts on the clock_now_us scale.
static const uint64_t US = 1000000;

// Reads only the first entry of that nid, converted to UTF-8 whatever its ASN.1 string type. A
// missing or unconvertible entry yields an empty string, which validate treats as absent.
static std::string entry_text(X509_NAME *name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return std::string();
  ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char *utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return std::string();
  std::string out((const char *)utf8, (size_t)n);
  OPENSSL_free(utf8);
  return out;
}

// The UID matches the address ignoring case; a leading "+" of the UID is
// skipped when the address has none.
static bool uid_matches(const std::string &uid, const char *address) {
  const char *u = uid.c_str();
  // UID "+123" matches address "123", but UID "123" does not match address "+123": only the UID's
  // plus is skipped.
  if (u[0] == '+' && address[0] != '+') u++;
  return strcasecmp(u, address) == 0;
}

struct CertTexts {
  std::string cn, org, uid;
};

// The checks, in order; each failure is logged. 0 or -1.
static int validate(X509 *cert, const char *address, EVP_PKEY *priv, bool private_required,
                    CertTexts *texts) {
  // The texts are filled before any check, so callers get them even when a later check fails.
  X509_NAME *subject = X509_get_subject_name(cert);
  texts->cn = entry_text(subject, NID_commonName);
  texts->org = entry_text(subject, NID_organizationName);
  texts->uid = entry_text(subject, NID_userId);
  const char *fn = "e2e_validate_cert";
  if (texts->cn.empty() || texts->org.empty() || texts->uid.empty())
    return log_line(LOG_ALWAYS, 'E', fn, "cert should have all CN/ORG/UID"), -1;
  if (texts->cn != CERT_CN) return log_line(LOG_ALWAYS, 'E', fn, "cert CN MUST be CN=zalvio"), -1;
  if (!uid_matches(texts->uid, address))
    return log_line(LOG_ALWAYS, 'E', fn, "cert UID not matching user address: UID %s address %s",
                    texts->uid.c_str(), address), -1;
  // The key is owned by the certificate and is not freed here.
  EVP_PKEY *pub = X509_get0_pubkey(cert);
  // Both bounds; UTCTime years below 50 are 20xx.
  if (!pub || X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0 ||
      X509_cmp_current_time(X509_get0_notBefore(cert)) > 0)
    return log_line(LOG_ALWAYS, 'E', fn, "cert does not have public key or expired"), -1;
  if (private_required && (!priv || X509_check_private_key(cert, priv) != 1))
    return log_line(LOG_ALWAYS, 'E', fn, "cert does not have private key"), -1;
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_ED25519)
    return log_line(LOG_ALWAYS, 'E', fn, "cert key(s) are not NID_ED25519"), -1;
  // The certificate must be self-signed: this proves only that the holder of its own key made it.
  if (X509_verify(cert, pub) != 1)
    return log_line(LOG_ALWAYS, 'E', fn, "cert signature is not its own key's"), -1;
  return 0;
}

// Seconds left until the certificate ends (0 when it has).
static uint64_t remaining_s(X509 *cert) {
  int days = 0, secs = 0;
  // A null start means the current time. The day and second parts share a sign, so 2 days and 10 s
  // give 172810, and a past end gives 0.
  if (!ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert))) return 0;
  int64_t left = (int64_t)days * 86400 + secs;
  return left > 0 ? (uint64_t)left : 0;
}

static void keep_texts(KeyRecord *k, const CertTexts &t) {
  // snprintf cuts each text to the record's field size and always terminates it.
  snprintf(k->name, sizeof k->name, "%s", t.org.c_str());
  snprintf(k->common_name, sizeof k->common_name, "%s", t.cn.c_str());
  snprintf(k->user_id, sizeof k->user_id, "%s", t.uid.c_str());
}

static X509 *read_cert(const char *path, EVP_PKEY **priv) {
  FILE *f = fopen(path, "r");
  if (!f) return nullptr;
  // The file holds the certificate and, for the own identity, the key as well. Rewinding lets the
  // key be found wherever it sits in the file, and it is read only when a certificate parsed.
  X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  if (cert && priv) {
    rewind(f);
    *priv = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    if (!*priv)
      log_line(LOG_ALWAYS, 'E', "pem_load_private_key", "unable to parse private key in: %s", path);
  }
  fclose(f);
  return cert;
}

int e2e_load_own_certificate(E2eContext *ctx, const char *path) {
  EVP_PKEY *priv = nullptr;
  X509 *cert = read_cert(path, &priv);
  CertTexts texts;
  int rc = -1;
  uint8_t raw_priv[E2E_KEY_MAX], raw_pub[E2E_KEY_MAX];
  size_t n_priv = 0, n_pub = 0;
  // Private key required: it must match the certificate's public key or nothing is loaded.
  if (cert && validate(cert, ctx->address, priv, true, &texts) == 0) {
    n_priv = ctx->ed.export_raw(0, priv, raw_priv, sizeof raw_priv);
    n_pub = ctx->ed.export_raw(1, priv, raw_pub, sizeof raw_pub);
    // Both raw halves must be exactly E2E_KEY_SIZE; otherwise rc stays -1 and the identity is
    // untouched.
    if (n_priv != E2E_KEY_SIZE || n_pub != E2E_KEY_SIZE)
      log_line(LOG_ALWAYS, 'E', "e2e_load_key_if_different", "e2e_load_key_if_different: unable to load key - type %d",
               EVP_PKEY_get_base_id(priv));
    else
      rc = 0;
  }
  // The same private key returns 0 without replacing anything: ctx->changed and the expiry stay as
  // they were.
  bool same = rc == 0 && ctx->ident_private.len == n_priv &&
              memcmp(ctx->ident_private.bytes, raw_priv, n_priv) == 0;
  if (rc == 0 && !same) {
    uint64_t now = clock_now_us();
    key_clear(&ctx->ident_private);
    key_clear(&ctx->ident_public);
    memcpy(ctx->ident_private.bytes, raw_priv, n_priv);
    memcpy(ctx->ident_public.bytes, raw_pub, n_pub);
    ctx->ident_private.len = ctx->ident_public.len = E2E_KEY_SIZE;
    ctx->ident_private.kind = KEY_IDENT_PRIVATE;
    ctx->ident_public.kind = KEY_IDENT_PUBLIC;
    ctx->ident_private.created = ctx->ident_public.created = now;
    // 10 days left on the certificate gives an expiry of now + 864000 * US.
    ctx->ident_private.expiry = ctx->ident_public.expiry = now + remaining_s(cert) * US;
    ctx->ident_private.object = ctx->ed.load_raw(0, raw_priv, n_priv);
    keep_texts(&ctx->ident_public, texts);
    keep_texts(&ctx->ident_private, texts);
    ctx->changed = true;
    log_line(LOG_E2E, 'D', "e2e_load_certificate", "loaded ctx public key");
  }
  // The stack copy of the private key is wiped on every path; the OpenSSL frees accept nulls from
  // the failure paths.
  OPENSSL_cleanse(raw_priv, sizeof raw_priv);
  EVP_PKEY_free(priv);
  X509_free(cert);
  return rc;
}

int e2e_load_peer_certificate(E2eContext *ctx, E2ePeer *p, const char *path) {
  (void)ctx;
  X509 *cert = read_cert(path, nullptr);
  CertTexts texts;
  // No private key is read or required for a peer.
  if (!cert || validate(cert, p->address, nullptr, false, &texts) != 0) {
    X509_free(cert);
    return -1;
  }
  uint8_t raw[E2E_KEY_MAX];
  size_t n = 0;
  EVP_PKEY *pub = X509_get0_pubkey(cert);
  // The assignment inside the call sets the in-out length before OpenSSL fills it.
  if (EVP_PKEY_get_raw_public_key(pub, raw, &(n = sizeof raw)) != 1 || n != E2E_KEY_SIZE) {
    X509_free(cert);
    return -1;
  }
  uint64_t now = clock_now_us();
  if (p->identity.len != n || memcmp(p->identity.bytes, raw, n) != 0) {
    // Only a key that replaces an earlier one moves the peer to E2E_STATE_CHANGED; a first pin
    // does not.
    bool had = p->identity.len != 0;
    key_clear(&p->identity);
    memcpy(p->identity.bytes, raw, n);
    p->identity.len = (uint16_t)n;
    if (had) e2e_set_state(p, E2E_STATE_CHANGED);
    log_line(LOG_E2E, 'D', "e2e_load_certificate", "loaded ep public key");
  }
  // Kind, times and texts are refreshed even when the key bytes were already the same.
  p->identity.kind = KEY_IDENT_CERT;
  p->identity.created = now;
  p->identity.expiry = now + remaining_s(cert) * US;
  keep_texts(&p->identity, texts);
  p->mismatch = false;
  p->changed = true;
  X509_free(cert);
  return 0;
}

static bool add_entry(X509_NAME *name, int nid, const char *text) {
  // Length -1 means NUL-terminated text; loc -1 and set 0 append each entry as its own RDN.
  return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, (const unsigned char *)text, -1, -1,
                                    0) == 1;
}

int e2e_save_certificate(E2eContext *ctx, const char *name, const char *path) {
  // Both identity halves must be present.
  if (ctx->ident_public.len != E2E_KEY_SIZE || ctx->ident_private.len != E2E_KEY_SIZE) return -1;
  EVP_PKEY *priv = ctx->ed.load_raw(0, ctx->ident_private.bytes, ctx->ident_private.len);
  EVP_PKEY *pub = ctx->ed.load_raw(1, ctx->ident_public.bytes, ctx->ident_public.len);
  X509 *cert = X509_new();
  bool ok = priv && pub && cert;
  if (ok) {
    uint8_t serial[16];
    ok = RAND_bytes(serial, sizeof serial) == 1;
    // Clearing the top bit keeps the DER-encoded serial positive.
    serial[0] &= 0x7F;  // a positive number
    BIGNUM *bn = ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr;
    // Version value 2 means X.509 v3.
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) && X509_set_version(cert, 2);
    BN_free(bn);
  }
  uint64_t now = clock_now_us();
  // Three years, or less when the identity ends sooner: an identity ending in 30 days gives
  // 2592000 s. An identity already past its expiry gets the full three years.
  long valid = E2E_CERT_VALIDITY_S;
  if (ctx->ident_public.expiry > now) {
    uint64_t left = (ctx->ident_public.expiry - now) / US;
    if (left < (uint64_t)valid) valid = (long)left;
  }
  char description[E2E_TEXT_MAX + 64];
  snprintf(description, sizeof description, "%s end-to-end encryption certificate", name);
  // The issuer is set to the subject, making the certificate self-signed; Ed25519 signing takes no
  // separate digest, hence the null.
  X509_NAME *subject = X509_get_subject_name(cert);
  // OU is left out: an empty entry cannot be written.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
       X509_gmtime_adj(X509_getm_notAfter(cert), valid) &&
       add_entry(subject, NID_commonName, CERT_CN) && add_entry(subject, NID_organizationName, name) &&
       add_entry(subject, NID_userId, ctx->address) &&
       add_entry(subject, NID_description, description) && X509_set_issuer_name(cert, subject) &&
       X509_set_pubkey(cert, pub) && X509_sign(cert, priv, nullptr) > 0;
  int rc = ok ? 0 : -1;
  if (ok) {
    std::string tmp = std::string(path) + ".tmp";
    // The data reaches disk before the rename, so path only ever holds a complete certificate; on
    // failure the temporary is removed and any earlier file stays.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
      if (fd >= 0) close(fd);
      // -2 only when the temporary cannot be opened; write and rename failures give -1.
      rc = -2;
    } else {
      bool written = PEM_write_X509(f, cert) == 1;
      written = fflush(f) == 0 && fsync(fileno(f)) == 0 && written;
      fclose(f);
      if (!written || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        rc = -1;
      }
    }
  }
  X509_free(cert);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
  return rc;
}
