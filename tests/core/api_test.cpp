// The engine object: token decoding, listeners, versions, lifecycle.
#include "core/api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/status_recorder.h"
#include "support/token_helper.h"
#include "support/capture.h"
#include "support/engine_access.h"
#include "util/time.h"

namespace {

// Builds a token from known values and decodes it. Every field must read back unchanged, including
// identity3, which is only present because with_identity3 is set. key_text must equal the spec's
// key string, while key[] holds the decoded bytes; for the default key the first byte is 0x00 and
// the last is 0xff.
TEST(Token, DecodesEveryField) {
  TokenSpec s;
  s.uid = 0xDEADBEEF;
  s.options = 8;
  s.serial = 0x1234567890;
  s.app_id = 4242;
  s.identity3 = 99;
  s.with_identity3 = true;
  AccessToken t;
  ASSERT_EQ(token_decode(make_token(s).c_str(), &t), 0);
  EXPECT_EQ(t.uid, 0xDEADBEEFu);
  EXPECT_EQ(t.options, 8u);
  EXPECT_EQ(t.serial, 0x1234567890ull);
  EXPECT_EQ(t.app_id, 4242u);
  EXPECT_EQ(t.identity3, 99u);
  EXPECT_STREQ(t.key_text, s.key.c_str());
  EXPECT_EQ(t.key[0], 0x00);
  EXPECT_EQ(t.key[15], 0xff);
}

// Every row must make token_decode return -1: a token that is too short, a uid wider than 32 bits,
// non-hex text in the key or in a field, and a token cut off inside the uid field. A null token
// pointer is checked separately after the loop.
TEST(Token, MalformedTokensAreRefused) {
  TokenSpec wide;
  wide.k = 3;  // 12-digit halves: a uid of 2^40 does not fit 32 bits
  std::string too_wide = wide.key + std::string(std::stoi("5", nullptr, 16) / 2, 'a');
  too_wide = make_token(wide);
  too_wide.replace(32 + 3, 25, token_field(1ull << 40, 3));

  // Position 5 falls inside the key text, so writing 'z' there makes the key non-hex while the
  // length stays valid.
  std::string bad_key = make_token(TokenSpec());
  bad_key[5] = 'z';
  std::string bad_digit = make_token(TokenSpec());
  bad_digit[36] = 'x';  // inside the uid field

  struct Case {
    const char *name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"38 characters", std::string(38, '1')},
      {"uid wider than 32 bits", too_wide},
      {"non-hex key", bad_key},
      {"non-hex digit in a field", bad_digit},
      {"cut inside the uid field", make_token(TokenSpec()).substr(0, 40)},
  };
  for (const Case &c : cases) {
    AccessToken t;
    // The row name is streamed into the failure message so a failing row can be identified.
    EXPECT_EQ(token_decode(c.token.c_str(), &t), -1) << c.name;
  }
  AccessToken t;
  EXPECT_EQ(token_decode(nullptr, &t), -1);
}

// Besides returning -1, the decoder prints the refused token's length to stdout; StdoutCapture
// collects that output for the check.
TEST(Token, ShortTokenLogsItsLength) {
  StdoutCapture out;
  AccessToken t;
  EXPECT_EQ(token_decode(std::string(38, '1').c_str(), &t), -1);
  EXPECT_TRUE(out.contains("Bad access token: 38"));
}

// Records every status the engine reports.
using Recorder = StatusRecorder;

// The two version queries report different numbers. Both are pinned so that a change to either one
// shows up here.
TEST(Engine, InterfaceVersions) {
  EXPECT_EQ(query_zalvio_interface_version(), 4);
  EXPECT_EQ(ZalvioInterfaceVersion(), 3);
}

// 0 and 63999 are both below the 64000 minimum, so each becomes 64000 + 4096 = 68096. 100000 is
// above the minimum and becomes 104096. The stored size and the queue's real capacity must both
// match.
TEST(Engine, QueueSizeIsRaisedToTheMinimum) {
  struct Case {
    uint32_t requested, expected;
  } cases[] = {{0, 64000 + 4096}, {63999, 64000 + 4096}, {100000, 100000 + 4096}};
  for (const Case &c : cases) {
    CAPI engine("", c.requested);
    EXPECT_EQ(EngineTestAccess{engine}.queue_size(), c.expected) << c.requested;
    EXPECT_EQ(EngineTestAccess{engine}.queue().capacity(), c.expected) << c.requested;
  }
}

// Both sizes lie close to 2^32: 0xFFFFFFF9 rounded up to a multiple of 8 passes 2^32.
// set_queue_size must return -1 and keep the size it had before.
TEST(Engine, QueueSizesThatWouldWrapAreRefused) {
  CAPI engine("", 0);
  uint32_t before = EngineTestAccess{engine}.queue_size();
  for (uint32_t bytes : {0xFFFFFFFFu, 0xFFFFFFF9u}) {
    EXPECT_EQ(engine.set_queue_size(bytes), -1) << bytes;
    EXPECT_EQ(EngineTestAccess{engine}.queue_size(), before) << bytes;
  }
  // Unlike the constructor, this path adds no 4096. 64001 is stored as 64008, which is 64001
  // rounded up to a multiple of 8.
  EXPECT_EQ(engine.set_queue_size(64001), 0);
  EXPECT_EQ(EngineTestAccess{engine}.queue_size(), 64008u);
}

// register_listener refuses ids 200 and 128, while register_listener_internal accepts 200;
// high_high then records 200.
TEST(Engine, ListenerRegistration) {
  CAPI engine("", 0);
  Recorder a, b;
  EXPECT_EQ(engine.register_listener(200, &a, 0), -1);
  EXPECT_EQ(engine.register_listener(128, &a, 0), -1);
  EXPECT_EQ(engine.register_listener_internal(200, &a, 0), 0);
  EXPECT_EQ(EngineTestAccess{engine}.listeners().high_high, 200);

  // Until a default listener is registered (third argument 1), an unregistered id has no listener.
  // After that, listener_for falls back to the default until id 5 gets its own listener, and
  // high_low records 5.
  EXPECT_EQ(engine.listener_for(5), nullptr);
  EXPECT_EQ(engine.register_listener(0, &a, 1), 0);
  EXPECT_EQ(engine.listener_for(5), &a);  // falls back to the default
  EXPECT_EQ(engine.register_listener(5, &b, 0), 0);
  EXPECT_EQ(engine.listener_for(5), &b);
  EXPECT_EQ(EngineTestAccess{engine}.listeners().high_low, 5);

  // The default listener cannot be removed while it is the default.
  EXPECT_EQ(engine.register_listener(0, nullptr, 1), -1);
  EXPECT_EQ(EngineTestAccess{engine}.default_listener(), &a);
}

// Listener a is both the default and id 3's listener, yet it receives the status only once; b,
// registered on id 9, also gets exactly one copy.
TEST(Engine, StatusReachesEachListenerOnce) {
  CAPI engine("", 0);
  Recorder a, b;
  engine.register_listener(0, &a, 1);
  engine.register_listener(3, &a, 0);
  engine.register_listener(9, &b, 0);
  EngineTestAccess{engine}.report_status(STATUS_CONNECTING, 0);
  EXPECT_EQ(a.seen(), std::vector<int>({STATUS_CONNECTING}));
  EXPECT_EQ(b.seen(), std::vector<int>({STATUS_CONNECTING}));
  EXPECT_EQ(engine.connection_status(), STATUS_CONNECTING);
  EngineTestAccess{engine}.report_status(STATUS_SENT, 0);  // reported, not kept
  EXPECT_EQ(engine.connection_status(), STATUS_CONNECTING);
}

// "2.3.4" becomes 2030400, which is 2*1000000 + 3*10000 + 4*100. The protocol number 2010000 reads
// as 2.1.0 in the text. The app name is stored lowercased.
TEST(Engine, VersionsText) {
  CAPI engine("", 0);
  engine.versions(3, "cpp", "MyApp", "2.3.4", nullptr);
  EngineTestAccess in{engine};
  EXPECT_EQ(in.api_version(), 2030400u);
  EXPECT_EQ(in.protocol_version(), 2010000u);
  EXPECT_STREQ(in.app_name(), "myapp");
  EXPECT_STREQ(in.versions_text(), "zalvio versions: api: 2.3.4 protocol: 2.1.0 os: unknown app: myapp");
}

// The uid and app id come from the token, and the token's serial is stored unchanged.
TEST(Engine, CredentialsStoreIdentity) {
  CAPI engine("", 0);
  TokenSpec s;
  s.uid = 1001;
  s.app_id = 7;
  ASSERT_EQ(engine.set_credentials(make_token(s).c_str()), 0);
  EXPECT_EQ(engine.get_uid(), 1001u);
  EXPECT_EQ(engine.get_app_id(), 7u);
  EXPECT_EQ(EngineTestAccess{engine}.serial(), s.serial);

  // A serial of at most 1023 is refused and clears the user id.
  s.serial = 1023;
  StdoutCapture out;
  EXPECT_EQ(engine.set_credentials(make_token(s).c_str()), -1);
  EXPECT_TRUE(out.contains("bad token"));
  // The refused token does not leave the earlier uid 1001 in place: the uid drops to 0.
  EXPECT_EQ(engine.get_uid(), 0u);
}

// Three separate refusals. With no default listener, start logs and never launches its thread.
// With a listener but no token, start reports STATUS_AUTHFAIL to that listener. With a serial that
// set_credentials accepts, start still refuses and asks for a token update.
TEST(Engine, StartRefusals) {
  Recorder rec;
  {
    CAPI engine("", 0);
    StdoutCapture out;
    EXPECT_EQ(engine.start(), -1);  // no default listener
    EXPECT_TRUE(out.contains("*** BUG *** default notify NULL - can't start"));
    EXPECT_FALSE(EngineTestAccess{engine}.thread_started());
  }
  {
    CAPI engine("", 0);
    engine.register_listener(0, &rec, 1);
    EXPECT_EQ(engine.start(), -1);  // no token
    EXPECT_EQ(rec.seen().back(), STATUS_AUTHFAIL);
  }
  {
    CAPI engine("", 0);
    engine.register_listener(0, &rec, 1);
    TokenSpec s;
    s.serial = 3823239;  // accepted by set_credentials, refused by start
    ASSERT_EQ(engine.set_credentials(make_token(s).c_str()), 0);
    StdoutCapture out;
    EXPECT_EQ(engine.start(), -1);
    EXPECT_TRUE(out.contains("Please update the token (reason 1)"));
  }
}

// The server is port 1 on the loopback address, and the test expects the first attempt to be
// reported as STATUS_CONNECTFAILED.
TEST(Engine, StartsRetriesAndStopsPromptly) {
  CAPI engine("", 0);
  engine.set_server("127.0.0.1:1");
  Recorder rec;
  engine.register_listener(0, &rec, 1);
  ASSERT_EQ(engine.set_credentials(make_token(TokenSpec()).c_str()), 0);

  engine.stop();  // before start: only sets the reason, which start clears
  ASSERT_EQ(engine.start(), 0);
  EXPECT_EQ(engine.start(), 0);  // already running
  ASSERT_TRUE(rec.wait_for(STATUS_CONNECTFAILED));

  // The clock starts just before stop. Stop, the STOPPED status and wait must all finish within
  // 500 ms, even though the engine is between retries at that moment.
  auto t0 = std::chrono::steady_clock::now();
  engine.stop();
  ASSERT_TRUE(rec.wait_for(STATUS_STOPPED, 1, 1000));
  engine.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  std::vector<int> seen = rec.seen();
  // Only the first two statuses and the last one are pinned; any statuses in between are not
  // checked.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], STATUS_CONNECTING);
  EXPECT_EQ(seen[1], STATUS_CONNECTFAILED);
  EXPECT_EQ(seen.back(), STATUS_STOPPED);

  // A stopped engine starts again, and a stop right after start is not lost.
  rec.clear();
  ASSERT_EQ(engine.start(), 0);
  engine.stop();
  ASSERT_TRUE(rec.wait_for(STATUS_STOPPED, 1, 1000));
  engine.wait();
}

// retry_gap_us returns how many microseconds remain before the next attempt may start. Normal
// attempts are 2 s apart, so 0.5 s after the previous one leaves 1500000. A nonzero fast value
// shortens the spacing to 1 s. A last time of 0 means there was no previous attempt, which gives
// 0.
TEST(RetryTiming, AttemptsAreAtLeastTwoSecondsApart) {
  struct Case {
    uint64_t now, last;
    int fast;
    uint64_t expected;
  } cases[] = {
      {10000000, 0, 0, 0},              // first attempt
      {10500000, 10000000, 0, 1500000}, // 0.5 s after the previous one
      {12000000, 10000000, 0, 0},
      {10500000, 10000000, 2, 1000000}, // fast retry: 1 s apart
      {11000000, 10000000, 1, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(retry_gap_us(RetryClock{c.now, c.last, c.fast}), c.expected) << c.now << " " << c.fast;
}

// The delay is 3 s per failure, clamped to between 5 s and 15 s, minus the time since the
// persisted attempt. For example, 3 failures give 9 s; with the attempt 5 s ago, 4 s remain; with
// it 100 s ago, nothing remains. Zero failures give 0 with no clamp.
TEST(RetryTiming, RestartBackoffFromPersistedFailures) {
  const uint64_t now = 1000ull * 1000000;
  struct Case {
    uint32_t failures, last_attempt_s;
    uint64_t expected;
  } cases[] = {
      {0, 999, 0},
      {1, 1000, 5000000},   // at least 5 s
      {3, 1000, 9000000},   // 3 s per failure
      {10, 1000, 15000000}, // at most 15 s
      {3, 995, 4000000},    // counted from the persisted attempt
      {3, 900, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(restart_backoff_us(c.failures, c.last_attempt_s, now), c.expected) << c.failures;
}

}  // namespace

namespace {

// The token carries no third identity value, so get_identity3 returns the uid. local_id reduces a
// 64-bit id whose top 32 bits equal the own uid to its low 32 bits. It gives 0 when the top bits
// belong to another uid, and keeps ids that already fit in 32 bits.
TEST(EngineOps, IdentityQueriesAndIds) {
  CAPI engine("", 0);
  TokenSpec s;
  s.uid = 500;
  ASSERT_EQ(engine.set_credentials(make_token(s).c_str()), 0);
  EXPECT_EQ(engine.get_identity3(), 500u);  // no third value: the own uid
  EXPECT_STREQ(engine.get_app_name(), "zalvio");
  EXPECT_EQ(engine.is_own_uid(500), 1);
  EXPECT_EQ(engine.is_own_uid(501), 0);
  struct Case {
    uint64_t id, expected;
  } cases[] = {
      {7, 7},                          // 32-bit ids stay
      {(500ull << 32) | 9, 9},         // own 64-bit id becomes local
      {(501ull << 32) | 9, 0},         // someone else's
      {0xFFFFFFFFull, 0xFFFFFFFFull},
  };
  for (const Case &c : cases) EXPECT_EQ(engine.local_id(c.id), c.expected) << c.id;
}

// extract_digits keeps only the digits and stops after 16 of them, which leaves room in the
// 17-byte buffer for the terminator; 20 input digits yield the first 16.
TEST(EngineOps, Utilities) {
  CAPI engine("", 0);
  char digits[17];
  EXPECT_EQ(engine.extract_digits("+1 (555) 010-9999", 0, digits), 11);
  EXPECT_STREQ(digits, "15550109999");
  EXPECT_EQ(engine.extract_digits("12345678901234567890", 0, digits), 16);
  EXPECT_STREQ(digits, "1234567890123456");

  char url[512];
  // With an empty key the result is a tile path. With a key it is a static-map request carrying
  // the coordinates with six decimals and then the key. A 10-byte buffer cannot hold the URL, so
  // the call returns -1.
  ASSERT_GT(engine.map_image_url(3, "", url, sizeof url, 0.0, 0.0), 0);
  EXPECT_TRUE(std::string(url).find("/3/4/4.png") != std::string::npos) << url;
  ASSERT_GT(engine.map_image_url(12, "K", url, sizeof url, 48.5, 2.25), 0);
  EXPECT_TRUE(std::string(url).find("/maps/api/staticmap?zoom=12&size=800x600") != std::string::npos);
  EXPECT_TRUE(std::string(url).find("%7C48.500000,2.250000&key=K") != std::string::npos) << url;
  EXPECT_EQ(engine.map_image_url(12, "K", url, 10, 48.5, 2.25), -1);  // does not fit

  char phone[32] = "x";
  // The country code 1 is prefixed to the digits. A non-digit makes the call return -1 and empties
  // the output, replacing the "x" placed there beforehand.
  EXPECT_EQ(engine.format_phone("555", 1, 0, phone, sizeof phone), 1);
  EXPECT_STREQ(phone, "1555");
  EXPECT_EQ(engine.format_phone("55a5", 1, 0, phone, sizeof phone), -1);
  EXPECT_STREQ(phone, "");

  uint8_t items[] = {0x63, 1, 2, 3, 0x00, 0x41, 9, 9};
  const uint8_t *v = nullptr;
  // tlv_find_item returns the value length, 3, for type 3 and sets v.
  EXPECT_EQ(engine.tlv_find_item(items, sizeof items, 3, &v), 3);
  EXPECT_EQ(engine.tlv_find_item(items, sizeof items, 1, &v), 0);  // type 0 ends the search
}

TEST(EngineOps, DeviceClassAndApplicationLayerDefaults) {
  CAPI engine("", 0);
  struct Case {
    int type;
    uint32_t cls;
  } cases[] = {{3, 1}, {5, 1}, {7, 1}, {8, 1}, {4, 0}, {32, 0}, {33, 2}};
  for (const Case &c : cases) {
    // Types 3, 5, 7 and 8 map to class 1, types 4 and 32 to class 0, and type 33 to class 2.
    engine.set_device_type(c.type);
    EXPECT_EQ(EngineTestAccess{engine}.device_class(), c.cls) << c.type;
  }
  // Without the application layer these answer "not available".
  EXPECT_EQ(engine.open_database("x"), -1);
  EXPECT_EQ(engine.save_local_message(nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(engine.db_get_int_value("k", 5), 0u);
  EXPECT_EQ(engine.check_policy(nullptr, nullptr), 1);
  EXPECT_EQ(engine.get_login_value(), 0u);
  // With no application layer, the server time falls back to the local wall clock in whole
  // seconds.
  EXPECT_EQ(engine.server_time_s(), (uint32_t)(wall_ms() / 1000));
}

}  // namespace
