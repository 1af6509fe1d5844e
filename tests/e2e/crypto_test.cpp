// The primitives against the published vectors: X25519 (RFC 7748), Ed25519
// (RFC 8032 set), ChaCha20-Poly1305 (RFC 7539 / 8439 set), AES-256-GCM (NIST
// CAVS, including FAIL cases and short tags), HMAC-SHA256 (RFC 4231); then
// crypt() with the module's IV and tag rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "e2e/crypt.h"
#include "e2e/evp.h"
#include "vectors_helper.h"

// Expands to a bare if statement, so it has to stand as a statement of its own at the top of a
// test body; a test that uses it is skipped, not failed, when vectors_dir() is empty.
#define NEED_VECTORS() \
  if (vectors_dir().empty()) GTEST_SKIP() << "python3-cryptography-vectors not installed"

TEST(E2eVectors, X25519Rfc7748) {
  NEED_VECTORS();
  EvpKey x(EVP_KEY_X25519);
  auto vs = read_vectors("asymmetric/X25519/rfc7748.txt");
  // The file must yield at least two vectors, so a missing or empty file fails here instead of
  // passing with no checks run.
  ASSERT_GE(vs.size(), 2u);
  for (const Vector &v : vs) {
    Bytes scalar = v.bytes("INPUT_SCALAR"), u = v.bytes("INPUT_U");
    EVP_PKEY *k = x.load_raw(0, scalar.data(), scalar.size());
    ASSERT_NE(k, nullptr);
    // The buffer is larger than the 32-byte output, and n comes from derive_raw, so a result of
    // the wrong length fails the comparison too.
    uint8_t out[64];
    size_t n = x.derive_raw(k, u.data(), u.size(), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), v.bytes("OUTPUT_U")) << v.fields.at("COUNT");
    x.free_key(k);
  }
}

TEST(E2eVectors, X25519RefusesLowOrderAndShortOutput) {
  EvpKey x(EVP_KEY_X25519);
  EVP_PKEY *a = x.generate(), *b = x.generate();
  ASSERT_TRUE(a && b);
  uint8_t zero[32] = {0}, out[32], out2[32], pub[32];
  // derive_raw signals refusal with a zero length rather than a negative value, so callers must
  // test for 0; an all-zero peer point is refused.
  EXPECT_EQ(x.derive_raw(a, zero, 32, out, sizeof out), 0u);  // all-zero peer key
  // A 31-byte buffer is refused outright rather than filled with a shortened secret.
  EXPECT_EQ(x.derive(a, b, out, 31), 0u);                     // no room
  ASSERT_EQ(x.export_raw(1, b, pub, sizeof pub), 32u);
  EXPECT_EQ(x.derive(a, b, out, 32), 32u);
  EXPECT_EQ(x.derive_raw(a, pub, 32, out2, 32), 32u);
  // Deriving from the key object and from its exported public bytes must give the same 32 bytes.
  EXPECT_EQ(memcmp(out, out2, 32), 0);
  x.free_key(a);
  x.free_key(b);
}

TEST(E2eVectors, Ed25519SignAndVerify) {
  NEED_VECTORS();
  std::ifstream in(vectors_dir() + "/asymmetric/Ed25519/sign.input");
  EvpKey ed(EVP_KEY_ED25519);
  std::string line;
  int count = 0;
  while (std::getline(in, line) && count < 128) {
    // secret ‖ public : public : message : signature ‖ message :
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, ':')) f.push_back(part);
    if (f.size() < 4) continue;
    // The first field is the secret followed by the public key and the fourth is the signature
    // followed by the message, so only the first 64 hex digits (32 bytes) and 128 hex digits (64
    // bytes) are kept.
    Bytes sk = from_hex(f[0].substr(0, 64)), pk = from_hex(f[1]), msg = from_hex(f[2]);
    Bytes sig = from_hex(f[3].substr(0, 128));
    EVP_PKEY *k = ed.load_raw(0, sk.data(), sk.size());
    ASSERT_NE(k, nullptr);
    uint8_t out[64], pub[32];
    ASSERT_EQ(ed.export_raw(1, k, pub, sizeof pub), 32u);
    EXPECT_EQ(Bytes(pub, pub + 32), pk);
    ASSERT_EQ(ed.sign(k, msg.data(), msg.size(), out, sizeof out), 64);
    EXPECT_EQ(Bytes(out, out + 64), sig) << count;
    EXPECT_EQ(ed.verify_raw(pk.data(), pk.size(), msg.data(), msg.size(), sig.data(), 64), 0);
    // The flipped bit moves with count: 0 flips bit 0 of byte 0, 9 flips bit 1 of byte 9, 70 flips
    // bit 6 of byte 6.
    sig[count % 64] ^= (uint8_t)(1u << (count % 8));  // one flipped bit
    EXPECT_EQ(ed.verify_raw(pk.data(), pk.size(), msg.data(), msg.size(), sig.data(), 64), -1);
    ed.free_key(k);
    count++;
  }
  EXPECT_EQ(count, 128);
  // Missing inputs give -2, kept apart from the -1 of a signature that does not verify.
  EXPECT_EQ(ed.verify_raw(nullptr, 0, nullptr, 0, nullptr, 0), -2);
}

// Runs crypt as the module does: a zeroed MessageKeys takes the 32-byte key and the IV at the
// start of the 16-byte IV area, and the tag is appended to the ciphertext with its length passed
// explicitly. Returns crypt's result and fills pt only when it is not negative.
static int aead_run(const char *name, const Bytes &key, const Bytes &iv, const Bytes &aad,
                    const Bytes &ct, const Bytes &tag, Bytes *pt) {
  // The module's own path: the 16-byte IV area, the cipher takes its length.
  MessageKeys k;
  memset(&k, 0, sizeof k);
  memcpy(k.key, key.data(), 32);
  memcpy(k.iv, iv.data(), iv.size());
  k.cipher = EVP_get_cipherbyname(name);
  Bytes in = ct;
  in.insert(in.end(), tag.begin(), tag.end());
  Bytes out(in.size() + E2E_CRYPT_OVERHEAD);
  int n = crypt(nullptr, k, in.data(), (uint32_t)in.size(), (int)tag.size(), aad.data(),
                (uint32_t)aad.size(), out.data(), false);
  if (n >= 0) pt->assign(out.begin(), out.begin() + n);
  return n;
}

TEST(E2eVectors, AesGcmNistDecryptIncludingFailAndShortTags) {
  NEED_VECTORS();
  auto vs = read_vectors("ciphers/AES/GCM/gcmDecrypt256.rsp");
  int ok = 0, failed = 0, short_tags = 0;
  for (const Vector &v : vs) {
    // The module's IV is 12 bytes and its tags 4, 8, 12 or 16.
    if (v.section.at("IVlen") != "96") continue;
    Bytes tag = v.bytes("Tag");
    // Keeps only tags that are a whole multiple of 4 bytes: a 15-byte tag goes (15 % 4 = 3), while
    // 4, 8, 12 and 16 stay.
    if (tag.size() % 4 || tag.size() < 4) continue;
    Bytes ct = v.bytes("CT");
    if (ct.empty() && tag.size() < 16) continue;  // crypt wants data beyond the tag
    Bytes pt;
    int n = aead_run("aes-256-gcm", v.bytes("Key"), v.bytes("IV"), v.bytes("AAD"), ct, tag, &pt);
    // NIST FAIL entries carry a tag that does not match, and crypt must answer -1 for them.
    if (v.fail) {
      EXPECT_EQ(n, -1) << v.fields.at("Count");
      failed++;
    } else {
      EXPECT_EQ(pt, v.bytes("PT")) << v.fields.at("Count");
      ok++;
    }
    if (tag.size() < 16) short_tags++;
  }
  // These lower bounds make sure the filters above have not thrown away almost every vector.
  EXPECT_GT(ok, 100);
  EXPECT_GT(failed, 50);
  EXPECT_GT(short_tags, 100);
}

TEST(E2eVectors, AesGcmNistEncryptWithSixteenByteIvArea) {
  NEED_VECTORS();
  auto vs = read_vectors("ciphers/AES/GCM/gcmEncryptExtIV256.rsp");
  int checked = 0;
  for (const Vector &v : vs) {
    if (v.section.at("IVlen") != "96" || v.section.at("Taglen") != "128") continue;
    MessageKeys k;
    memset(&k, 0, sizeof k);
    Bytes key = v.bytes("Key"), iv = v.bytes("IV"), pt = v.bytes("PT"), aad = v.bytes("AAD");
    memcpy(k.key, key.data(), 32);
    memcpy(k.iv, iv.data(), 12);
    // If crypt fed these four 0xA5 bytes to GCM, the output would no longer match the vector.
    memset(k.iv + 12, 0xA5, 4);  // bytes 12-15 of the derived IV are not used by GCM
    k.cipher = EVP_get_cipherbyname("aes-256-gcm");
    Bytes out(pt.size() + E2E_CRYPT_OVERHEAD);
    int n = crypt(nullptr, k, pt.data(), (uint32_t)pt.size(), 16, aad.data(), (uint32_t)aad.size(),
                  out.data(), true);
    Bytes want = v.bytes("CT"), tag = v.bytes("Tag");
    want.insert(want.end(), tag.begin(), tag.end());
    // The output is the ciphertext followed by the 16-byte tag, so its length must equal CT plus
    // Tag.
    ASSERT_EQ(n, (int)want.size()) << v.fields.at("Count");
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want) << v.fields.at("Count");
    checked++;
  }
  EXPECT_GT(checked, 50);
}

TEST(E2eVectors, ChaCha20Poly1305) {
  NEED_VECTORS();
  auto vs = read_vectors("ciphers/ChaCha20Poly1305/openssl.txt");
  int checked = 0;
  for (const Vector &v : vs) {
    Bytes iv = v.bytes("IV"), tag = v.bytes("Tag"), ct = v.bytes("Ciphertext");
    if (iv.size() != 12 || tag.size() != 16 || ct.empty()) continue;
    Bytes pt;
    int n = aead_run("chacha20-poly1305", v.bytes("Key"), iv, v.bytes("AAD"), ct, tag, &pt);
    // A Result field marks a vector that is meant to fail decryption.
    bool bad = v.has("Result");
    if (bad) {
      EXPECT_EQ(n, -1) << v.fields.at("COUNT");
    } else {
      EXPECT_EQ(pt, v.bytes("Plaintext")) << v.fields.at("COUNT");
      // And back: our encryption with the 16-byte IV area yields the vector.
      MessageKeys k;
      memset(&k, 0, sizeof k);
      Bytes key = v.bytes("Key"), aad = v.bytes("AAD");
      memcpy(k.key, key.data(), 32);
      memcpy(k.iv, iv.data(), 12);
      // As with GCM, the 0x5A filler in bytes 12-15 must not change the output.
      memset(k.iv + 12, 0x5A, 4);
      k.cipher = EVP_get_cipherbyname("chacha20-poly1305");
      Bytes out(pt.size() + E2E_CRYPT_OVERHEAD);
      n = crypt(nullptr, k, pt.data(), (uint32_t)pt.size(), 16, aad.data(), (uint32_t)aad.size(),
                out.data(), true);
      Bytes want = ct;
      want.insert(want.end(), tag.begin(), tag.end());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), want);
    }
    checked++;
  }
  EXPECT_GE(checked, 3);
}

TEST(E2eVectors, HmacSha256Rfc4231) {
  NEED_VECTORS();
  auto vs = read_vectors("HMAC/rfc-4231-sha256.txt");
  ASSERT_GE(vs.size(), 5u);
  for (const Vector &v : vs) {
    Bytes key = v.bytes("Key"), msg = v.bytes("Msg");
    uint8_t out[32];
    ASSERT_EQ(e2e_hmac_sha256(key.data(), key.size(), msg.data(), msg.size(), out), 32u);
    EXPECT_EQ(Bytes(out, out + 32), v.bytes("MD"));
  }
}

TEST(E2eCrypt, TagLengthBySize) {
  // Setting 0 chooses the tag from the size. When encrypting, the plaintext size counts: up to 252
  // gives 4, up to 4088 gives 8, beyond that 16. When decrypting, the size includes the tag, so
  // the limits move to 256 (252 + 4) and 4096 (4088 + 8). A nonzero setting is used as given, so
  // 12 stays 12 even for 5000 bytes.
  struct { int setting; uint32_t size; bool encrypt; uint32_t tag; } cases[] = {
      {0, 0, true, 4},      {0, 252, true, 4},    {0, 253, true, 8},   {0, 4088, true, 8},
      {0, 4089, true, 16},  {0, 256, false, 4},   {0, 257, false, 8},  {0, 4096, false, 8},
      {0, 4097, false, 16}, {12, 5000, true, 12}, {4, 1, false, 4},
  };
  for (auto &c : cases)
    EXPECT_EQ(crypt_tag_length(c.setting, c.size, c.encrypt), c.tag) << c.size;
}

// Fixed key bytes 0..31 and IV bytes 0xF0..0xFF keep every run repeatable; a MAC key is set only
// when mac is true.
static MessageKeys keys_for(uint32_t bit, const CipherHelper &h, bool mac) {
  MessageKeys k;
  memset(&k, 0, sizeof k);
  for (int i = 0; i < 32; i++) k.key[i] = (uint8_t)i;
  for (int i = 0; i < 16; i++) k.iv[i] = (uint8_t)(0xF0 + i);
  if (mac) memcpy(k.mac_key, "0123456789abcdef0123456789abcdef", 32);
  k.cipher = h.cipher(bit);
  return k;
}

// Round trip of every table cipher with the automatic tag, and one flipped
// bit anywhere in the output must fail (with a MAC key for the two
// unauthenticated ciphers).
TEST(E2eCrypt, EveryCipherRoundTripsAndRejectsAFlippedBit) {
  CipherHelper h;
  ASSERT_EQ(h.supported() & E2E_CIPHERS_AUTHENTICATED, E2E_CIPHERS_AUTHENTICATED);
  const uint8_t aad[] = "extra";
  for (const CipherEntry &e : E2E_CIPHERS) {
    if (!(h.supported() & e.bit)) continue;
    // 252 and 253 sit on the first size boundary, so both automatic tag sizes are exercised.
    for (uint32_t len : {1u, 16u, 252u, 253u, 1024u, 5000u}) {
      MessageKeys k = keys_for(e.bit, h, !e.authenticated);
      Bytes pt(len);
      for (uint32_t i = 0; i < len; i++) pt[i] = (uint8_t)(i * 7);
      // back gets twice the overhead, so it stays large enough whatever crypt writes while
      // decrypting.
      Bytes ct(len + E2E_CRYPT_OVERHEAD), back(len + 2 * E2E_CRYPT_OVERHEAD);
      int n = crypt(&h, k, pt.data(), len, 16, aad, 5, ct.data(), true);
      ASSERT_GT(n, (int)len) << e.name;
      int m = crypt(&h, k, ct.data(), (uint32_t)n, 16, aad, 5, back.data(), false);
      ASSERT_EQ(m, (int)len) << e.name << " " << len;
      EXPECT_EQ(Bytes(back.begin(), back.begin() + m), pt);
      // The flipped byte sits at (len*3) % n; for len 16 and a 32-byte output that is index 16,
      // the first byte after the plaintext-sized part.
      ct[(len * 3) % n] ^= 0x10;
      EXPECT_EQ(crypt(&h, k, ct.data(), (uint32_t)n, 16, aad, 5, back.data(), false), -1)
          << e.name << " " << len;
    }
  }
}

TEST(E2eCrypt, AutomaticTagFollowsPayloadSize) {
  CipherHelper h;
  MessageKeys k = keys_for(E2E_CIPHER_AES256GCM, h, false);
  Bytes pt(253), ct(253 + E2E_CRYPT_OVERHEAD), back(253 + E2E_CRYPT_OVERHEAD);
  // 252 bytes take a 4-byte tag (256 out) and 253 bytes take 8 (261 out).
  EXPECT_EQ(crypt(&h, k, pt.data(), 252, 0, nullptr, 0, ct.data(), true), 252 + 4);
  EXPECT_EQ(crypt(&h, k, pt.data(), 253, 0, nullptr, 0, ct.data(), true), 253 + 8);
  // Decrypting 261 bytes: 261 is above 256 and not above 4096, so the tag is 8 and 253 bytes come
  // back.
  EXPECT_EQ(crypt(&h, k, ct.data(), 261, 0, nullptr, 0, back.data(), false), 253);
  // Not more data than the tag: refused before any cipher runs.
  EXPECT_EQ(crypt(&h, k, ct.data(), 4, 0, nullptr, 0, back.data(), false), -1);
  EXPECT_EQ(crypt(&h, k, ct.data(), 20, 17, nullptr, 0, back.data(), false), -1);
}

TEST(E2eCrypt, CipherSelectionHonoursTheAllowedSet) {
  CipherHelper h;
  EXPECT_EQ(h.allowed(), E2E_CIPHERS_AUTHENTICATED);  // opt-in for the others
  EXPECT_EQ(h.selected(), E2E_CIPHER_AES256GCM);
  // CBC is not allowed by default, so from CBC|ChaCha only ChaCha can be found.
  EXPECT_EQ(h.find_any(E2E_CIPHER_AES256CBC | E2E_CIPHER_CHACHAPOLY), E2E_CIPHER_CHACHAPOLY);
  EXPECT_EQ(h.find_exact(E2E_CIPHER_AES256CBC), 0u);
  EXPECT_EQ(h.find_exact(E2E_CIPHER_CHACHAPOLY | E2E_CIPHER_AES256CBC), E2E_CIPHER_CHACHAPOLY);
  h.set_allowed(0xFF);
  EXPECT_EQ(h.allowed(), h.supported());
  EXPECT_EQ(h.select(E2E_CIPHER_AES256CBC), E2E_CIPHER_AES256CBC);
  EXPECT_EQ(h.select(0x80), 0u);
  EXPECT_EQ(h.selected(), E2E_CIPHER_AES256CBC);
}
