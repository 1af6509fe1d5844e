// Identities, key chains, settings, fingerprints and the state records.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/e2e.h"
#include "util/time.h"

// Two users who know each other's identity and address.
struct Pair {
  E2eContext a, b;
  // Each side holds the other's identity once the constructor has run, so both begin in the
  // identity state.
  E2ePeer b_at_a, a_at_b;  // b as a knows it, a as b knows it
  Pair() {
    strcpy(a.address, "alice@example");
    strcpy(b.address, "bob@example");
    EXPECT_EQ(e2e_start(&a, 1, nullptr, 0), 0);
    EXPECT_EQ(e2e_start(&b, 1, nullptr, 0), 0);
    strcpy(b_at_a.address, b.address);
    strcpy(a_at_b.address, a.address);
    EXPECT_EQ(e2e_set_peer_identity(&a, &b_at_a, b.ident_public.bytes, 32), 0);
    EXPECT_EQ(e2e_set_peer_identity(&b, &a_at_b, a.ident_public.bytes, 32), 0);
  }
  // a's new root key, signed, as b receives it.
  int send_root_a_to_b(uint8_t flip = 0) {
    // -2 is kept for a's own key failing, apart from the -1 of b refusing the key.
    if (e2e_new_key(&a, &b_at_a, true) != 0) return -2;
    uint8_t pub[32], sig[64];
    EVP_PKEY *k = b_at_a.root.own.object;
    a.x.export_raw(1, k, pub, 32);
    // The signed bytes bind the public key to both addresses, the sender's first, so a signature
    // made for one receiver does not fit another.
    std::vector<uint8_t> msg = e2e_signed_bytes(pub, 32, a.address, b.address);
    a.ed.sign(a.ident_private.object, msg.data(), msg.size(), sig, 64);
    // flip is XORed into the first signature byte; the default 0 leaves the signature intact.
    sig[0] ^= flip;
    return e2e_set_peer_key(&b, &a_at_b, true, b_at_a.root.own.id, pub, 32, sig, 64);
  }
};

TEST(E2eKeys, SettingsAreClamped) {
  E2eContext c;
  // Lengths are cut down to a multiple of 4 (5 to 4, 13 to 12), capped at 16 (20 to 16), and
  // negatives become 0.
  struct { int in, stored; } tags[] = {{5, 4}, {13, 12}, {16, 16}, {20, 16}, {-3, 0}, {0, 0}};
  for (auto &t : tags) {
    EXPECT_EQ(e2e_set_tag_length(&c, t.in), t.stored);
    EXPECT_EQ(c.tag_length, t.stored);
  }
  // These low bounds come back as floors: 2 uses and 10 seconds for both the minimum and the
  // maximum.
  e2e_set_key_lifetime(&c, 0, 1, 1, 5, 3);
  EXPECT_EQ(c.dh_limits.min_uses, 2u);
  EXPECT_EQ(c.dh_limits.max_uses, 2u);
  EXPECT_EQ(c.dh_limits.min_secs, 10u);
  EXPECT_EQ(c.dh_limits.max_secs, 10u);
  // Level 7 is stored as 5, and it sets the DH minimum to 30 uses.
  EXPECT_EQ(e2e_apply_level(&c, 7), 5);
  EXPECT_EQ(c.dh_limits.min_uses, 30u);
  EXPECT_EQ(e2e_apply_level(&c, 75), 75);
  EXPECT_EQ(c.root_limits.max_secs, 31u);
  EXPECT_EQ(e2e_apply_level(&c, 0), 0);
  EXPECT_EQ(e2e_set_ciphers(&c, 0, 0x80), -1);
  EXPECT_EQ(e2e_set_ciphers(&c, E2E_CIPHER_AES256GCM, E2E_CIPHER_CHACHAPOLY), 0);
  EXPECT_EQ(c.ciphers.selected(), E2E_CIPHER_CHACHAPOLY);
}

TEST(E2eKeys, SignedRootKeyAcceptedOnlyWithAValidSignature) {
  Pair p;
  // A bad signature leaves the peer in the identity state and stores no root key.
  EXPECT_EQ(p.send_root_a_to_b(0x01), -1);  // one flipped bit
  EXPECT_EQ(p.a_at_b.state, E2E_STATE_IDENTITY);
  EXPECT_EQ(p.a_at_b.root.peer.len, 0);
  EXPECT_EQ(p.send_root_a_to_b(), 0);
  EXPECT_EQ(p.a_at_b.state, E2E_STATE_ACTIVE);
  // The same key again is refused and reported.
  KeyRecord &k = p.a_at_b.root.peer;
  // An unsigned DH key with id 9 is taken once; the same bytes a second time are refused and the
  // state becomes REUSED.
  EXPECT_EQ(e2e_set_peer_key(&p.b, &p.a_at_b, false, 9, k.bytes, 32, nullptr, 0), 0);
  EXPECT_EQ(e2e_set_peer_key(&p.b, &p.a_at_b, false, 9, k.bytes, 32, nullptr, 0), -1);
  EXPECT_EQ(p.a_at_b.state, E2E_STATE_REUSED);
  // No signature, a short one, or no stored identity: refused.
  uint8_t key[32] = {1};
  // Refused in turn: a root key with no signature, a root key whose signature is only 32 bytes,
  // and a 31-byte key.
  EXPECT_EQ(e2e_set_peer_key(&p.b, &p.a_at_b, true, 1, key, 32, nullptr, 0), -1);
  EXPECT_EQ(e2e_set_peer_key(&p.b, &p.a_at_b, true, 1, key, 32, key, 32), -1);
  EXPECT_EQ(e2e_set_peer_key(&p.b, &p.a_at_b, false, 1, key, 31, nullptr, 0), -1);
}

TEST(E2eKeys, BothEndsDeriveTheSameSecrets) {
  Pair p;
  ASSERT_EQ(p.send_root_a_to_b(), 0);
  ASSERT_EQ(e2e_new_key(&p.b, &p.a_at_b, true), 0);
  uint8_t pub[32];
  p.b.x.export_raw(1, p.a_at_b.root.own.object, pub, 32);
  // b's root key reaches a unsigned here (dh set), to show the agreement.
  ASSERT_EQ(e2e_set_peer_key(&p.a, &p.b_at_a, false, p.a_at_b.root.own.id, pub, 32, nullptr, 0), 0);
  // 0x1234 names no own key, so nothing can be derived and -1 comes back.
  ASSERT_EQ(e2e_update_secret(&p.a, &p.b_at_a, false, 0x1234), -1);  // unknown own key id
  uint64_t a_own = p.b_at_a.root.own.id;
  // a's root own key against b's key (held in a's dh set for this test).
  p.b_at_a.dh.own = p.b_at_a.root.own;
  p.b_at_a.root.own.object = nullptr;
  ASSERT_EQ(e2e_update_secret(&p.a, &p.b_at_a, false, a_own), 0);
  ASSERT_EQ(e2e_update_secret(&p.b, &p.a_at_b, true, p.a_at_b.root.own.id), 0);
  EXPECT_EQ(p.b_at_a.dh.secret.len, 32);
  EXPECT_EQ(memcmp(p.b_at_a.dh.secret.bytes, p.a_at_b.root.secret.bytes, 32), 0);
}

TEST(E2eKeys, IdentityChangesAndOwnKeyAreReported) {
  Pair p;
  E2eContext c;
  strcpy(c.address, "carol@example");
  ASSERT_EQ(e2e_start(&c, 1, nullptr, 0), 0);
  EXPECT_EQ(e2e_set_peer_identity(&p.a, &p.b_at_a, p.b.ident_public.bytes, 32), 0);
  // Setting the same identity again changes nothing, so the state reads NONE.
  EXPECT_EQ(p.b_at_a.state, E2E_STATE_NONE);  // the same identity again
  EXPECT_EQ(e2e_set_peer_identity(&p.a, &p.b_at_a, c.ident_public.bytes, 32), 0);
  EXPECT_EQ(p.b_at_a.state, E2E_STATE_CHANGED);
  // A peer whose identity equals one's own is refused, and the state drops back to IDENTITY.
  EXPECT_EQ(e2e_set_peer_identity(&p.a, &p.b_at_a, p.a.ident_public.bytes, 32), -1);
  EXPECT_EQ(p.b_at_a.state, E2E_STATE_IDENTITY);
  EXPECT_EQ(e2e_set_peer_identity(&p.a, &p.b_at_a, c.ident_public.bytes, 0), -1);
  // A pinned certificate identity refuses another key and marks the mismatch.
  p.b_at_a.identity.kind = KEY_IDENT_CERT;
  EXPECT_EQ(e2e_set_peer_identity(&p.a, &p.b_at_a, p.b.ident_public.bytes, 32), -1);
  EXPECT_TRUE(p.b_at_a.mismatch);
}

TEST(E2eKeys, FingerprintsMatchOnBothSidesAndFormat) {
  Pair p;
  char fa[33], fb[33];
  // Mode 0 gives 32 characters plus the terminator, the same on both sides; mode 1 gives a
  // different string.
  ASSERT_EQ(e2e_fingerprint(&p.a, &p.b_at_a, 0, fa), 32);
  ASSERT_EQ(e2e_fingerprint(&p.b, &p.a_at_b, 0, fb), 32);
  EXPECT_STREQ(fa, fb);
  ASSERT_EQ(e2e_fingerprint(&p.a, &p.b_at_a, 1, fb), 32);
  EXPECT_STRNE(fa, fb);
  E2ePeer unknown;
  EXPECT_EQ(e2e_fingerprint(&p.a, &unknown, 0, fa), -1);

  char out[32];
  // The formatted results pick fixed groups of the 32 hex digits; an input of 31 digits gives an
  // empty string.
  e2e_format_fingerprint("0123456789abcdef0123456789abcdef", 1, out);
  EXPECT_STREQ(out, "4567-89ab-cd23-4567-89ab");
  e2e_format_fingerprint("0123456789abcdef0123456789abcdef", 0, out);
  EXPECT_STREQ(out, "0123-ef01-cdef");
  e2e_format_fingerprint("0123456789abcdef0123456789abcde", 0, out);
  EXPECT_STREQ(out, "");
}

TEST(E2eKeys, RotationRules) {
  KeyRecord own, peer;
  memset(&own, 0, sizeof own);
  memset(&peer, 0, sizeof peer);
  uint64_t now = 1000000000;
  // len 0 means no key yet, so a rotation is due.
  EXPECT_TRUE(e2e_needs_rotation(own, peer, now));  // no key yet
  own.len = 32;
  own.created = now - 10;
  own.expiry = now - 1;
  // Past its expiry but with last_used still 0, the key is kept.
  EXPECT_FALSE(e2e_needs_rotation(own, peer, now));  // never used
  own.last_used = now - 5;
  EXPECT_TRUE(e2e_needs_rotation(own, peer, now));
  own.expiry = now + 100;
  own.max_uses = 2;
  own.uses = 3;
  // With 3 uses over a limit of 2, rotation still waits while peer.created is 0; setting it on the
  // next lines makes rotation due.
  EXPECT_FALSE(e2e_needs_rotation(own, peer, now));  // the peer has not answered
  peer.created = now;
  EXPECT_TRUE(e2e_needs_rotation(own, peer, now));
}

TEST(E2eState, ContextRecordKeepsTheIdentity) {
  E2eContext a;
  ASSERT_EQ(e2e_start(&a, 1, nullptr, 0), 0);
  e2e_set_password(&a, nullptr, "pw", 2);
  e2e_set_aad(&a, nullptr, "aad", 3);
  std::vector<uint8_t> rec;
  ASSERT_EQ(e2e_context_record(&a, &rec), 0);
  ASSERT_FALSE(rec.empty());
  E2eContext b;
  ASSERT_EQ(e2e_start(&b, 1, rec.data(), (uint32_t)rec.size()), 0);
  EXPECT_FALSE(b.changed);
  EXPECT_EQ(b.identity_id, a.identity_id);
  EXPECT_EQ(memcmp(b.ident_public.bytes, a.ident_public.bytes, 32), 0);
  EXPECT_EQ(b.password_len, 32);
  EXPECT_EQ(b.aad, std::vector<uint8_t>({'a', 'a', 'd'}));
  // A damaged record leaves a context that makes a new identity.
  std::vector<uint8_t> cut(rec.begin(), rec.begin() + 10);
  E2eContext c;
  ASSERT_EQ(e2e_start(&c, 1, cut.data(), (uint32_t)cut.size()), 0);
  EXPECT_TRUE(c.changed);
  EXPECT_NE(memcmp(c.ident_public.bytes, a.ident_public.bytes, 32), 0);
  // Nothing to save without an identity.
  E2eContext empty;
  // A context without an identity writes an empty record and still returns 0.
  ASSERT_EQ(e2e_context_record(&empty, &rec), 0);
  EXPECT_TRUE(rec.empty());
}

TEST(E2eState, PeerRecordRoundTripsAndExpiredIdentityIsDropped) {
  Pair p;
  ASSERT_EQ(p.send_root_a_to_b(), 0);
  ASSERT_EQ(e2e_new_key(&p.b, &p.a_at_b, false), 0);
  ASSERT_EQ(e2e_new_key(&p.b, &p.a_at_b, true), 0);
  p.a_at_b.version = 2;
  // The value sets bits in both 32-bit halves, so the record must keep all 64 bits for the bytes
  // to match again.
  p.a_at_b.resend = 0x100000007ull;
  p.a_at_b.root.peer_used = 77;
  p.a_at_b.tag_length = 8;
  std::vector<uint8_t> rec;
  ASSERT_EQ(e2e_peer_record(&p.a_at_b, &rec), 0);
  E2ePeer back;
  strcpy(back.address, "alice@example");
  ASSERT_EQ(e2e_load_peer_record(&back, rec.data(), (uint32_t)rec.size(), clock_now_us()), 0);
  std::vector<uint8_t> again;
  ASSERT_EQ(e2e_peer_record(&back, &again), 0);
  EXPECT_EQ(again, rec);
  EXPECT_EQ(back.root.peer_used, 77u);
  EXPECT_EQ(back.state, E2E_STATE_ACTIVE);
  EXPECT_STREQ(back.address, "alice@example");

  // Every truncation reads without fault; most stop early.
  for (size_t n = 0; n < rec.size(); n++) {
    E2ePeer cut;
    e2e_load_peer_record(&cut, rec.data(), (uint32_t)n, clock_now_us());
  }

  // An expiry of 5 lies long before clock_now_us(), so loading drops the identity and the peer
  // root key but keeps the address.
  p.a_at_b.identity.expiry = 5;
  ASSERT_EQ(e2e_peer_record(&p.a_at_b, &rec), 0);
  E2ePeer expired;
  strcpy(expired.address, "alice@example");
  ASSERT_EQ(e2e_load_peer_record(&expired, rec.data(), (uint32_t)rec.size(), clock_now_us()), 0);
  EXPECT_EQ(expired.identity.len, 0);
  EXPECT_EQ(expired.root.peer.len, 0);
  EXPECT_STREQ(expired.address, "alice@example");

  E2ePeer unknown;
  ASSERT_EQ(e2e_peer_record(&unknown, &rec), 0);
  EXPECT_TRUE(rec.empty());
}
