// Two users exchanging protected messages through an in-memory wire: the
// key exchange, re-keying, the no-downgrade rule, resend requests and the
// failure paths; control records checked as bytes where the layout matters.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "codec/tlv.h"
#include "e2e/certs.h"
#include "e2e/protect.h"
#include "support/tempdir.h"
#include "util/time.h"

typedef std::vector<uint8_t> Bytes;

struct Wire {
  uint64_t id;
  uint32_t expiry;
  bool encrypted;
  Bytes payload;
  Bytes control;
};

struct User {
  E2eContext ctx;
  E2ePeer peer;  // the other user
  std::vector<std::string> got;
  std::vector<uint64_t> resends;
  User(const char *self, const char *other, int level = 1) {
    strcpy(ctx.address, self);
    strcpy(peer.address, other);
    e2e_start(&ctx, level, nullptr, 0);
  }
};

struct Link {
  User a{"alice@example", "bob@example"}, b{"bob@example", "alice@example"};
  uint64_t next_id = 100;

  // Sends text from `from` to `to`; control replies flow back and forth
  // until none is left. Returns the send's result.
  int send(User &from, User &to, const std::string &text, uint32_t expiry = 86400 * 30,
           Wire *seen = nullptr) {
    E2eRequest r{};
    r.id = next_id++;
    r.expiry = expiry;
    r.payload = (const uint8_t *)text.data();
    r.len = (uint32_t)text.size();
    int rc = e2e_send(&from.ctx, &from.peer, &r);
    if (rc < 0) return rc;
    Wire w{r.id, expiry, rc == 0, Bytes(r.payload, r.payload + r.len), r.control};
    if (seen) *seen = w;
    deliver(to, from, w);
    return rc;
  }
  void deliver(User &to, User &from, const Wire &w, int depth = 0) {
    E2eRequest r{};
    r.id = w.id;
    r.encrypted = w.encrypted;
    r.payload = w.payload.data();
    r.len = (uint32_t)w.payload.size();
    r.control = w.control;
    int rc = e2e_receive(&to.ctx, &to.peer, &r);
    if (rc == 0 && r.len) to.got.emplace_back((const char *)r.payload, r.len);
    if (rc != 0 && w.payload.size() && !w.encrypted)
      to.got.emplace_back(w.payload.begin(), w.payload.end());
    if (r.resend) to.resends.push_back(r.resend);
    if (r.reply && !r.control.empty() && depth < 8)
      deliver(from, to, Wire{0, E2E_CONTROL_EXPIRY, false, Bytes(), r.control}, depth + 1);
  }
};

TEST(E2eProtect, FirstExchangeThenEncryptedBothWays) {
  Link l;
  Wire w;
  EXPECT_EQ(l.send(l.a, l.b, "hello bob", 86400 * 30, &w), 1);  // plain, with a hello
  ControlRecord c;
  ASSERT_EQ(control_decode(w.control.data(), (uint32_t)w.control.size(), &c), 0);
  EXPECT_EQ(c.flags, CF_REQUEST);
  EXPECT_EQ(l.b.got.back(), "hello bob");
  EXPECT_TRUE(e2e_is_active_state(l.a.peer.state));
  EXPECT_TRUE(e2e_is_active_state(l.b.peer.state));
  EXPECT_EQ(l.a.peer.session_value, 0u);
  EXPECT_EQ(l.b.peer.session_value, 0u);

  for (int i = 0; i < 40; i++) {
    std::string text = "secret " + std::to_string(i);
    ASSERT_EQ(l.send(i % 2 ? l.b : l.a, i % 2 ? l.a : l.b, text, 86400 * 30, &w), 0) << i;
    EXPECT_TRUE(std::search(w.payload.begin(), w.payload.end(), text.begin(), text.end()) ==
                w.payload.end());
    EXPECT_EQ((i % 2 ? l.a : l.b).got.back(), text);
  }
  char fa[33], fb[33];
  ASSERT_EQ(e2e_fingerprint(&l.a.ctx, &l.a.peer, 0, fa), 32);
  ASSERT_EQ(e2e_fingerprint(&l.b.ctx, &l.b.peer, 0, fb), 32);
  EXPECT_STREQ(fa, fb);
}

TEST(E2eProtect, ShortHeaderBelowFifteenDaysFullRecordAtFifteen) {
  Link l;
  l.send(l.a, l.b, "x");
  Wire w;
  ASSERT_EQ(l.send(l.a, l.b, "short", E2E_SHORT_EXPIRY - 1, &w), 0);
  ControlRecord c;
  ASSERT_EQ(control_decode(w.control.data(), (uint32_t)w.control.size(), &c), 0);
  uint32_t header_items = (1u << CTL_SALT) | (1u << CTL_DH_USED) | (1u << CTL_ROOT_USED) |
                          (1u << CTL_CIPHER);
  EXPECT_EQ(c.has, header_items);  // every short header names keys and cipher
  EXPECT_LE(w.control.size(), (size_t)CTL_SHORT_MAX);
  ASSERT_EQ(l.send(l.a, l.b, "short", 0xFFFFFFFFu, &w), 0);  // all-ones expiry: short
  ASSERT_EQ(control_decode(w.control.data(), (uint32_t)w.control.size(), &c), 0);
  EXPECT_EQ(c.has, header_items);
  ASSERT_EQ(l.send(l.a, l.b, "full", E2E_SHORT_EXPIRY, &w), 0);
  ASSERT_EQ(control_decode(w.control.data(), (uint32_t)w.control.size(), &c), 0);
  EXPECT_EQ(c.has, header_items);  // the short headers forgot what was named
  ASSERT_EQ(l.send(l.a, l.b, "full", E2E_SHORT_EXPIRY, &w), 0);
  ASSERT_EQ(control_decode(w.control.data(), (uint32_t)w.control.size(), &c), 0);
  EXPECT_EQ(c.has, 1u << CTL_SALT);  // ids and cipher announced already
  EXPECT_EQ(l.b.got.back(), "full");
}

TEST(E2eProtect, KeysRotateAtHighLevelsAndMessagesStillArrive) {
  Link l;
  e2e_apply_level(&l.a.ctx, 75);  // dh: 1-2 uses
  e2e_apply_level(&l.b.ctx, 75);
  l.send(l.a, l.b, "x");
  uint64_t first = l.a.peer.dh.own.id;
  for (int i = 0; i < 12; i++) {
    std::string t = "m" + std::to_string(i);
    ASSERT_EQ(l.send(i % 3 ? l.a : l.b, i % 3 ? l.b : l.a, t), 0) << i;
    EXPECT_EQ((i % 3 ? l.b : l.a).got.back(), t);
  }
  EXPECT_NE(l.a.peer.dh.own.id, first);
}

TEST(E2eProtect, NoDowngradeOnceKeysAreAgreed) {
  Link l;
  l.send(l.a, l.b, "x");
  ASSERT_TRUE(e2e_is_active_state(l.a.peer.state));
  // No cipher in common any more (an unauthenticated item 21 could say so).
  l.a.peer.allowed = 0;
  EXPECT_EQ(l.send(l.a, l.b, "must not leak"), -1);
  EXPECT_EQ(l.a.peer.state, E2E_STATE_FAILED);
  // Still refused after the failure moved the state.
  EXPECT_EQ(l.send(l.a, l.b, "must not leak"), -1);
  // A plain message from the peer does not reopen plaintext either.
  l.a.peer.allowed = E2E_CIPHERS_AUTHENTICATED;
  e2e_set_state(&l.a.peer, E2E_STATE_OFF);
  EXPECT_EQ(l.send(l.a, l.b, "still sealed"), 0);
  // The explicit opt-outs: level 0 here, or the peer's flag 0x8000.
  e2e_apply_level(&l.a.ctx, 0);
  EXPECT_EQ(l.send(l.a, l.b, "plain now"), 1);
  e2e_apply_level(&l.a.ctx, 1);
  Bytes off;
  ASSERT_EQ(e2e_build_off(&l.b.ctx, &l.b.peer, 0, &off), 0);
  l.deliver(l.a, l.b, Wire{0, E2E_CONTROL_EXPIRY, false, Bytes(), off});
  EXPECT_EQ(l.a.peer.state, E2E_STATE_OFF);
  EXPECT_EQ(l.send(l.a, l.b, "plain again"), 1);
}

TEST(E2eProtect, UndecryptableMessagesAreEmptiedAndAskedAgainOnce) {
  Link l;
  l.send(l.a, l.b, "x");
  std::string text = "hello";
  E2eRequest r{};
  r.id = 555;
  r.expiry = 86400 * 30;
  r.payload = (const uint8_t *)text.data();
  r.len = 5;
  ASSERT_EQ(e2e_send(&l.a.ctx, &l.a.peer, &r), 0);
  Bytes ct(r.payload, r.payload + r.len);
  ct[0] ^= 1;
  l.b.peer.last_key_request = 0;  // long ago
  for (uint64_t id : {555u, 556u}) {
    E2eRequest in{};
    in.id = id;
    in.encrypted = true;
    in.payload = ct.data();
    in.len = (uint32_t)ct.size();
    in.control = r.control;
    EXPECT_EQ(e2e_receive(&l.b.ctx, &l.b.peer, &in), -1);
    EXPECT_EQ(in.len, 0u);  // never shown as text
    EXPECT_EQ(l.b.peer.state, E2E_STATE_FAILED);
    if (id == 555) {
      ControlRecord c;
      ASSERT_TRUE(in.reply);
      ASSERT_EQ(control_decode(in.control.data(), (uint32_t)in.control.size(), &c), 0);
      EXPECT_EQ(c.resend, 555u);
      EXPECT_TRUE(c.flags & CF_NEW_SESSION);
    } else {
      EXPECT_FALSE(in.reply);  // within the back-off window
    }
  }
  EXPECT_EQ(l.b.peer.resend, 555u);
}

TEST(E2eProtect, ResendRequestIsReportedToTheSender) {
  Link l;
  l.send(l.a, l.b, "x");
  ASSERT_EQ(l.send(l.a, l.b, "y"), 0);  // a's secrets are derived now
  l.b.peer.resend = 0;
  l.b.peer.last_key_request = 0;
  Wire w;
  l.a.peer.dh.secret.bytes[0] ^= 1;  // a's secret is wrong: b cannot decrypt
  ASSERT_EQ(l.send(l.a, l.b, "lost", 86400 * 30, &w), 0);
  ASSERT_FALSE(l.a.resends.empty());
  EXPECT_EQ(l.a.resends.back(), w.id);
  // After the new session, the resend gets through.
  ASSERT_EQ(l.send(l.a, l.b, "lost again"), 0);
  EXPECT_EQ(l.b.got.back(), "lost again");
}

TEST(E2eProtect, DifferentPasswordsFailWithoutRequestStorm) {
  Link l;
  e2e_set_password(&l.a.ctx, nullptr, "one", 3);
  e2e_set_password(&l.b.ctx, nullptr, "two", 3);
  l.send(l.a, l.b, "x");
  Wire w;
  ASSERT_EQ(l.send(l.a, l.b, "pw", 86400 * 30, &w), 0);
  EXPECT_NE(l.b.got.back(), "pw");
  // Same password on both sides: through.
  e2e_set_password(&l.b.ctx, nullptr, "one", 3);
  ASSERT_EQ(l.send(l.a, l.b, "pw2"), 0);
  EXPECT_EQ(l.b.got.back(), "pw2");
}

TEST(E2eProtect, MessageIdZeroUsesSaltSquared) {
  Link l;
  l.send(l.a, l.b, "x");
  MessageKeys k1, k2;
  ASSERT_EQ(e2e_derive_keys(&l.a.ctx, &l.a.peer, true, 0, 3, true, &k1), 0);
  ASSERT_EQ(e2e_derive_keys(&l.a.ctx, &l.a.peer, true, 9, 3, true, &k2), 0);
  EXPECT_EQ(memcmp(k1.key, k2.key, 32), 0);       // c = 3 × 3 = 9 either way
  EXPECT_STREQ(k1.mac_key, k2.mac_key);
  ASSERT_EQ(e2e_derive_keys(&l.b.ctx, &l.b.peer, false, 9, 3, true, &k1), 0);
  EXPECT_EQ(memcmp(k1.key, k2.key, 32), 0);       // the receiver derives the same
  EXPECT_EQ(memcmp(k1.iv, k2.iv, 16), 0);
}

TEST(E2eProtect, LevelZeroAnswersOffAndEmptiesEncrypted) {
  Link l;
  l.send(l.a, l.b, "x");
  e2e_apply_level(&l.b.ctx, 0);
  Wire w;
  ASSERT_EQ(l.send(l.a, l.b, "sealed", 86400 * 30, &w), 0);
  EXPECT_EQ(l.b.got.back(), "x");  // nothing new shown
  EXPECT_EQ(l.a.peer.state, E2E_STATE_OFF);  // b's off answer reached a
  EXPECT_EQ(l.send(l.a, l.b, "plain"), 1);
  EXPECT_EQ(l.b.got.back(), "plain");
}

// Typing or a receipt sent before the sender had keys: the peer is neither
// switched off nor asked for keys a second time, whether or not this side
// holds the peer's keys already (the exchange may be half way); a plain
// chat message still is.
TEST(E2eProtect, PlainTypingOrReceiptChangesNothing) {
  const std::string typing = "typing";
  for (bool agreed : {false, true}) {
    for (bool transient : {true, false}) {
      Link l;
      if (agreed) l.send(l.a, l.b, "x");
      l.b.peer.last_key_request = 0;  // long ago: nothing holds a request back
      uint8_t before = l.b.peer.state;
      uint32_t session = l.b.peer.session_value;
      E2eRequest r{};
      r.id = 7;
      r.transient = transient;
      r.payload = (const uint8_t *)typing.data();
      r.len = (uint32_t)typing.size();
      EXPECT_EQ(e2e_receive(&l.b.ctx, &l.b.peer, &r), -1);
      EXPECT_EQ(r.len, typing.size());  // plain stays as it came
      EXPECT_EQ(l.b.peer.state, transient ? before : (uint8_t)E2E_STATE_OFF) << agreed << transient;
      EXPECT_EQ(r.reply, !transient) << agreed << transient;
      EXPECT_EQ(l.b.peer.session_value != session, !transient) << agreed << transient;
    }
  }
}

// Pinning a peer's certificate opens a forced exchange at once: the record
// carries the identity, both keys and a new session, and the peer's answer
// completes it.
TEST(E2eProtect, LoadedCertificateStartsTheKeyExchange) {
  TempDir dir;
  std::string file = dir.file("bob.pem");
  Link l;
  ASSERT_EQ(e2e_save_certificate(&l.b.ctx, "Bob", file.c_str()), 0);
  ASSERT_EQ(e2e_load_peer_certificate(&l.a.ctx, &l.a.peer, file.c_str()), 0);
  Bytes rec;
  e2e_start_exchange(&l.a.ctx, &l.a.peer, &rec);
  ControlRecord c;
  ASSERT_EQ(control_decode(rec.data(), (uint32_t)rec.size(), &c), 0);
  EXPECT_TRUE(c.present(CTL_IDENTITY) && c.present(CTL_ROOT_ID) && c.present(CTL_DH_ID));
  EXPECT_TRUE(c.flags & CF_NEW_SESSION);
  EXPECT_TRUE(c.present(CTL_SESSION_VALUE));
  l.deliver(l.b, l.a, Wire{0, E2E_CONTROL_EXPIRY, false, Bytes(), rec});
  EXPECT_EQ(l.a.peer.session_value, 0u);  // acknowledged
  EXPECT_EQ(l.a.peer.identity.kind, KEY_IDENT_CERT);
  EXPECT_EQ(l.send(l.a, l.b, "first, sealed"), 0);
  EXPECT_EQ(l.b.got.back(), "first, sealed");

  // Before the login named the own address: a hello again. Protection off:
  // nothing.
  Link m;
  m.a.ctx.address[0] = 0;
  m.a.peer.hello_sent = true;
  e2e_start_exchange(&m.a.ctx, &m.a.peer, &rec);
  ASSERT_EQ(control_decode(rec.data(), (uint32_t)rec.size(), &c), 0);
  EXPECT_EQ(c.flags, CF_REQUEST);
  e2e_apply_level(&m.b.ctx, 0);
  e2e_start_exchange(&m.b.ctx, &m.b.peer, &rec);
  EXPECT_TRUE(rec.empty());
}

TEST(E2eProtect, Policy) {
  E2eContext c;
  c.level = 1;
  struct { uint64_t flags; uint32_t channel, type; bool group, sending; int want; } cases[] = {
      {0, 0, 0, false, true, 1},          {0, 0, 0, true, true, 0},
      {0x80, 0, 0, true, false, 1},       {0x1000, 0, 0, false, true, 0},
      {0x400, 130, 528, false, true, 0},  {0x400, 0, 199, false, true, 0},
      {0, 128, 0, false, true, 1},        {0, 64, 0, false, true, 0},
      {0, 0, 0, false, false, 0},         {0x20, 0, 0, false, false, 1},
  };
  for (auto &t : cases)
    EXPECT_EQ(e2e_should_protect(&c, E2eMessage{t.flags, t.channel, t.type, t.group}, t.sending),
              t.want)
        << t.flags << " " << t.channel;
  c.level = 0;
  EXPECT_EQ(e2e_should_protect(&c, E2eMessage{0, 0, 0, false}, true), 0);
}

// The control record's bytes: items in order, integers compact.
TEST(E2eControl, HelloBytesAndDecoderLimits) {
  ControlRecord r;
  control_clear(&r);
  r.set(CTL_FLAGS);
  r.flags = CF_REQUEST;
  r.set(CTL_VERSION);
  r.version = 2;
  r.set(CTL_TAG);
  r.tag = 0;
  r.set(CTL_IDENTITY_ID);
  r.identity_id = 0x0102;
  Bytes out;
  ASSERT_EQ(control_encode(r, &out, CTL_RECORD_MAX), 0);
  // 3 = 2; 20 = 0x0102; 22 = 0; 5 = 4
  Bytes want = {0x23, 0x02, 0x54, 0x02, 0x01, 0x36, 0x00, 0x25, 0x04};
  EXPECT_EQ(out, want);
  ControlRecord back;
  ASSERT_EQ(control_decode(out.data(), (uint32_t)out.size(), &back), 0);
  EXPECT_EQ(back.has, r.has);
  EXPECT_EQ(back.identity_id, 0x0102u);

  // An oversized key ends the record; what came before stays.
  Bytes big(200, 7);
  Bytes rec = {0x23, 0x02};
  uint8_t item[256];
  int n = tlv_add(item, sizeof item, CTL_IDENTITY, (uint32_t)big.size(), big.data(), false);
  rec.insert(rec.end(), item, item + n);
  EXPECT_EQ(control_decode(rec.data(), (uint32_t)rec.size(), &back), -1);
  EXPECT_TRUE(back.present(CTL_VERSION));
  EXPECT_FALSE(back.present(CTL_IDENTITY));
  // Truncated item: stops, nothing read beyond.
  Bytes cut = {0x23, 0x02, 0x54, 0x02};
  EXPECT_EQ(control_decode(cut.data(), (uint32_t)cut.size(), &back), -1);
  EXPECT_TRUE(back.present(CTL_VERSION));
  // Too small a buffer: nothing.
  EXPECT_EQ(control_encode(r, &out, 4), -1);
  EXPECT_TRUE(out.empty());
}

TEST(E2eControl, TagLengthOnlyFromTheAllowedValues) {
  Link l;
  for (uint8_t tag : {0, 4, 8, 12, 16, 5, 20, 255}) {
    l.a.peer.tag_length = 8;
    ControlRecord r;
    control_clear(&r);
    r.set(CTL_TAG);
    r.tag = tag;
    Bytes rec;
    control_encode(r, &rec, CTL_RECORD_MAX);
    l.deliver(l.a, l.b, Wire{0, E2E_CONTROL_EXPIRY, false, Bytes(), rec});
    EXPECT_EQ(l.a.peer.tag_length, (tag % 4 == 0 && tag <= 16) ? tag : 8) << (int)tag;
  }
}
