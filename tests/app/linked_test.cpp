// Records from the user's other devices, without a server: which records a
// type-14 copy replays and how, that only the user's own uids may send it,
// and group requests too large to send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/contactsdb.h"
#include "support/engine_access.h"
#include "codec/tlv.h"
#include "support/capture.h"
#include "support/tempdir.h"
#include "support/token_helper.h"
#include "util/time.h"

namespace {

class Recorder : public INotify {
 public:
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    seen.push_back(std::string(peer ? peer : "") + " " + std::to_string(p->status) + " " +
                   std::string((const char *)payload, len));
    return 0;
  }
  std::vector<std::string> seen;
};

// One record of a copy's payload, as the sending device wrote it.
struct Sent {
  uint64_t id;
  uint16_t channel;
  uint16_t type;
  uint64_t flags;
  uint32_t expiry;
  std::string to;
  std::string payload;
};

class LinkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.register_listener(0, &rec, 1);
    TokenSpec t;
    t.uid = 500;
    ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
    ASSERT_EQ(app.open_database("test.db"), 0);
  }
  static std::vector<uint8_t> payload(const std::vector<Sent> &records) {
    std::vector<uint8_t> out(4096);
    TlvBuffer t;
    tlv_init(&t, out.data(), (uint32_t)out.size());
    for (const Sent &s : records) {
      MessageParams p;
      memset(&p, 0, sizeof p);
      p.id = s.id;
      p.channel = s.channel;
      p.type = s.type;
      p.flags = s.flags;
      p.expiry = s.expiry;
      RecordExtras x;
      memset(&x, 0, sizeof x);
      x.address = s.to.data();
      x.address_len = (uint32_t)s.to.size();
      x.payload = (const uint8_t *)s.payload.data();
      x.payload_len = (uint32_t)s.payload.size();
      EXPECT_EQ(record_encode(&t, p, x), 0);
    }
    out.resize(t.pos);
    return out;
  }
  // A type-14 copy from `sender` carrying `records`.
  void copy_from(uint32_t sender, const std::vector<Sent> &records) {
    std::vector<uint8_t> body = payload(records);
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.uid = sender;
    p.channel = CHANNEL_SYSTEM;
    p.type = 14;
    p.flags = MSG_FLAG_SYSTEM;
    p.status = MSG_STATUS_UNREAD;
    p.when = wall_ms();
    p.expiry = CONTROL_EXPIRY;
    app.on_message(&p, "u", body.data(), (uint32_t)body.size());
  }
  int64_t rows(const std::string &where) {
    return app.db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }

  TempDir dir;
  DBApp app{dir.path().c_str(), 0};
  Recorder rec;
};

TEST_F(LinkedTest, ACopyReplaysWhatTheOtherDeviceSent) {
  MessageParams old;
  memset(&old, 0, sizeof old);
  old.id = 40;
  old.when = wall_ms() - 1000;
  old.expiry = 3600;
  ASSERT_EQ(app.db.saveMessage(&old, "dave", (const uint8_t *)"old", 3), 0);
  uint8_t ids[8] = {40};

  copy_from(500, {
      {11, CHANNEL_MESSAGE, 0, 0, 3600, "dave", "hello dave"},       // stored as sent, shown
      {12, CHANNEL_MESSAGE, 0, 0, 0, "dave", "no expiry"},           // ignored
      {13, CHANNEL_MESSAGE, 0, MSG_FLAG_BROADCAST_SYSTEM, 3600, "dave", "typing"},  // ignored
      {14, CHANNEL_MESSAGE, 0, MSG_FLAG_E2E_ENCRYPTED, 3600, "dave", "sealed"},     // ignored
      {15, CHANNEL_GROUPCALL, 0, 0, 3600, "dave", "conf"},           // ignored
      {16, CHANNEL_SYSTEM, 27, MSG_FLAG_SYSTEM, 3600, "dave",
       std::string((const char *)ids, sizeof ids)},                  // deletes message 40
      {17, CHANNEL_SYSTEM, 99, MSG_FLAG_SYSTEM, 3600, "dave", " "},  // unknown control: ignored
  });
  EXPECT_EQ(rows("mid=11 and sender='dave' and status=1"), 1);
  EXPECT_EQ(rows("mid in (12, 13, 14, 15, 16, 17)"), 0);
  EXPECT_EQ(rows("mid=40"), 0);
  EXPECT_EQ(rec.seen, std::vector<std::string>{"dave 1 hello dave"});

  // The same copy again stores nothing twice.
  copy_from(500, {{11, CHANNEL_MESSAGE, 0, 0, 3600, "dave", "hello dave"}});
  EXPECT_EQ(rows("mid=11"), 1);

  // A bad deletion list is refused whole.
  StdoutCapture log;
  copy_from(500, {{18, CHANNEL_SYSTEM, 27, MSG_FLAG_SYSTEM, 3600, "dave", "1234567"},
                  {19, CHANNEL_SYSTEM, 27, MSG_FLAG_SYSTEM, 3600, "dave", "123456789"}});
  EXPECT_TRUE(log.contains("*** BUG *** bad len 9"));
  EXPECT_EQ(rows("mid=11"), 0);  // under 8 bytes: the whole conversation went
}

// Records that speak for the user are taken from its own uids only.
TEST_F(LinkedTest, StrangersCannotSpeakForTheUser) {
  copy_from(77, {{11, CHANNEL_MESSAGE, 0, 0, 3600, "dave", "planted"}});
  EXPECT_EQ(rows("1"), 0);
  EXPECT_TRUE(rec.seen.empty());

  for (uint16_t type : {13, 14, 25, 30, 32, 36, 37, 41, 43, 45, 46})
    EXPECT_FALSE(app.linked_record_allowed(type, 77)) << type;
  for (uint16_t type : {14, 32, 41, 46}) EXPECT_TRUE(app.linked_record_allowed(type, 500)) << type;
  EXPECT_TRUE(app.linked_record_allowed(38, 77));  // presence of its sender
}

// A member list too long for one record is refused, never cut.
TEST_F(LinkedTest, OversizedGroupRequestsAreRefused) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; i++) names.push_back("member-address-" + std::to_string(i));
  std::vector<const char *> list;
  for (const std::string &n : names) list.push_back(n.c_str());
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.profile.gid = 9;
  StdoutCapture log;
  EXPECT_EQ(app.profile_send(CONTROL_MEMBERS, &c, list.data(), (int)list.size()), -1);
  EXPECT_TRUE(log.contains("max profile size exceeded"));
  EXPECT_EQ(EngineTestAccess{app}.queue().used(), 0u);
}

}  // namespace
