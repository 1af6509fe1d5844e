// Certificates: one user saves, the other pins it; the checks that refuse
// a certificate, each with a small change to a good one.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "e2e/certs.h"
#include "support/tempdir.h"

namespace {

struct Users {
  TempDir dir;
  E2eContext a, b;
  E2ePeer a_at_b;
  Users() {
    strcpy(a.address, "+alice@example");
    strcpy(b.address, "bob@example");
    e2e_start(&a, 1, nullptr, 0);
    e2e_start(&b, 1, nullptr, 0);
    strcpy(a_at_b.address, "+alice@example");
  }
  std::string path(const char *name) const { return dir.file(name); }
};

// Rewrites a saved certificate with one change, signed by `key` (a's
// identity unless given).
static void rewrite(const std::string &path, E2eContext &signer, const char *cn, long not_after,
                    bool resign = true) {
  FILE *f = fopen(path.c_str(), "r");
  X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cn) {
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_UTF8, (const unsigned char *)cn, -1, -1, 0);
    X509_NAME_add_entry_by_NID(n, NID_organizationName, MBSTRING_UTF8, (const unsigned char *)"Alice", -1, -1, 0);
    X509_NAME_add_entry_by_NID(n, NID_userId, MBSTRING_UTF8, (const unsigned char *)"+alice@example", -1, -1, 0);
    X509_set_subject_name(c, n);
    X509_set_issuer_name(c, n);
    X509_NAME_free(n);
  }
  if (not_after) X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  if (resign) {
    EVP_PKEY *k = signer.ed.load_raw(0, signer.ident_private.bytes, 32);
    X509_sign(c, k, nullptr);
    EVP_PKEY_free(k);
  }
  f = fopen(path.c_str(), "w");
  PEM_write_X509(f, c);
  fclose(f);
  X509_free(c);
}

TEST(E2eCerts, SavedCertificatePinsThePeerIdentity) {
  Users u;
  std::string file = u.path("alice.pem");
  ASSERT_EQ(e2e_save_certificate(&u.a, "Alice's phone", file.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(e2e_load_peer_certificate(&u.b, &u.a_at_b, file.c_str()), 0);
  EXPECT_EQ(u.a_at_b.identity.kind, KEY_IDENT_CERT);
  EXPECT_EQ(memcmp(u.a_at_b.identity.bytes, u.a.ident_public.bytes, 32), 0);
  EXPECT_STREQ(u.a_at_b.identity.name, "Alice's phone");
  EXPECT_STREQ(u.a_at_b.identity.common_name, "zalvio");
  // The same address without its "+" also matches the certificate.
  E2ePeer plain;
  strcpy(plain.address, "ALICE@example");
  EXPECT_EQ(e2e_load_peer_certificate(&u.b, &plain, file.c_str()), 0);
  // A pinned identity refuses another key over the wire.
  EXPECT_EQ(e2e_set_peer_identity(&u.b, &u.a_at_b, u.b.ident_public.bytes, 32), -1);
  EXPECT_TRUE(u.a_at_b.mismatch);
  // The private key is not in the file.
  FILE *f = fopen(file.c_str(), "r");
  EXPECT_EQ(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), nullptr);
  fclose(f);
  EXPECT_EQ(e2e_save_certificate(&u.a, "x", "/nonexistent/dir/cert.pem"), -2);
}

TEST(E2eCerts, RefusedCertificatesChangeNothing) {
  Users u;
  E2eContext mallory;
  strcpy(mallory.address, "+alice@example");
  e2e_start(&mallory, 1, nullptr, 0);
  struct Case {
    const char *what;
    const char *cn;
    long not_after;
    E2eContext *signer;
  } cases[] = {
      {"CN differs in case", "Zalvio", 0, &u.a},
      {"expired", nullptr, -10, &u.a},
      {"signed by another key", nullptr, 0, &mallory},
  };
  for (const Case &c : cases) {
    std::string file = u.path("c.pem");
    ASSERT_EQ(e2e_save_certificate(&u.a, "Alice", file.c_str()), 0);
    rewrite(file, *c.signer, c.cn, c.not_after);
    E2ePeer p;
    strcpy(p.address, "+alice@example");
    EXPECT_EQ(e2e_load_peer_certificate(&u.b, &p, file.c_str()), -1) << c.what;
    EXPECT_EQ(p.identity.len, 0) << c.what;
  }
  // Another user's address.
  std::string file = u.path("d.pem");
  ASSERT_EQ(e2e_save_certificate(&u.a, "Alice", file.c_str()), 0);
  E2ePeer carol;
  strcpy(carol.address, "carol@example");
  EXPECT_EQ(e2e_load_peer_certificate(&u.b, &carol, file.c_str()), -1);
  EXPECT_EQ(e2e_load_peer_certificate(&u.b, &carol, u.path("missing.pem").c_str()), -1);
}

TEST(E2eCerts, OwnCertificateNeedsItsPrivateKey) {
  Users u;
  std::string file = u.path("own.pem");
  ASSERT_EQ(e2e_save_certificate(&u.a, "Alice", file.c_str()), 0);
  EXPECT_EQ(e2e_load_own_certificate(&u.a, file.c_str()), -1);  // no private key in it
  // With the key appended it loads; the same key changes nothing.
  EVP_PKEY *k = u.a.ed.load_raw(0, u.a.ident_private.bytes, 32);
  FILE *f = fopen(file.c_str(), "a");
  PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  EVP_PKEY_free(k);
  u.a.changed = false;
  EXPECT_EQ(e2e_load_own_certificate(&u.a, file.c_str()), 0);
  EXPECT_FALSE(u.a.changed);
  // Another context of the same user takes the identity over.
  E2eContext other;
  strcpy(other.address, "+alice@example");
  e2e_start(&other, 1, nullptr, 0);
  EXPECT_EQ(e2e_load_own_certificate(&other, file.c_str()), 0);
  EXPECT_TRUE(other.changed);
  EXPECT_EQ(memcmp(other.ident_public.bytes, u.a.ident_public.bytes, 32), 0);
  EXPECT_GT(other.ident_public.expiry, 0u);
}

}  // namespace
