// The application layer's rules without a server: what is stored, what
// reaches the application, and how.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/token_helper.h"
#include "support/capture.h"
#include "support/engine_access.h"
#include "support/tempdir.h"
#include "util/time.h"

namespace {

// Listener that copies every callback's arguments into public vectors so a test can inspect what
// reached the application. Each callback returns 0.
class Recorder : public INotify {
 public:
  // The params struct is copied by value. The payload is copied with its explicit length, so a
  // payload without a terminator or with zero bytes is kept whole.
  int on_message(MessageParams *p, const char *, const uint8_t *payload, uint32_t len) override {
    messages.push_back(*p);
    texts.emplace_back((const char *)payload, len);
    return 0;
  }
  // A null peer is recorded as an empty string, so `peers` stays aligned index by index with
  // `statuses`.
  int on_message_status(MessageParams *p, const char *peer, int) override {
    statuses.push_back(*p);
    peers.push_back(peer ? peer : "");
    return 0;
  }
  int on_status(int status, uint32_t, uint32_t, uint32_t) override {
    connection.push_back(status);
    return 0;
  }
  // Each member is recorded as "address/type". A call with a null address is recorded as "end",
  // which the member test expects as the last entry.
  int on_group_member(uint32_t, const char *address, int type, uint32_t) override {
    members.push_back(address ? std::string(address) + "/" + std::to_string(type) : "end");
    return 0;
  }
  std::vector<std::string> members;
  std::vector<MessageParams> messages, statuses;
  std::vector<std::string> texts, peers;
  std::vector<int> connection;
};

// Each test gets a fresh temporary directory, an engine on it, and a recorder. `dir` is declared
// before `app` because `app`'s initializer reads `dir.path()`, and members are built in
// declaration order.
class DBAppTest : public ::testing::Test {
 protected:
  // The listener is registered before credentials and the database, so deliveries caused by
  // opening the database already reach `rec`. The fixture user is uid 500.
  void SetUp() override {
    app.register_listener(0, &rec, 1);
    TokenSpec t;
    t.uid = 500;
    ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
    ASSERT_EQ(app.open_database("test.db"), 0);
  }
  // An incoming message as the core hands it over.
  MessageParams incoming(uint32_t id, uint64_t when, const char *peer = "alice") {
    // Zeroing first leaves every unset field at 0, including flags, agesent, agerecv and groupid.
    MessageParams p;
    memset(&p, 0, sizeof p);
    // The sender uid 77 goes in the high 32 bits and the test's id in the low 32. For example, id
    // 1 gives 77 × 4294967296 + 1 = 330712481793.
    p.id = (77ull << 32) | id;
    p.uid = 77;
    p.status = MSG_STATUS_UNREAD;
    p.when = when;
    p.expiry = 3600;
    p.usermsg = 1;
    p.realtime = 1;
    (void)peer;
    return p;
  }
  // A message of an earlier run still in the outbox, to dave.
  void earlier_outbox_row() {
    // The row is written straight through the database layer, not through `message`, so it sits in
    // the outbox as a pending row the engine never queued.
    MessageParams old;
    memset(&old, 0, sizeof old);
    old.id = 1;
    old.when = wall_ms();
    old.expiry = 3600;
    ASSERT_EQ(app.db.saveMessage(&old, "dave", (const uint8_t *)"old", 3), 0);
  }
  // Another engine on the same data directory as user `uid`, with its
  // database `db_name` open unless null.
  std::unique_ptr<DBApp> another(uint32_t uid, Recorder *listener, const char *db_name) {
    // The engine is built on the fixture's directory so it finds the same database files as `app`.
    std::unique_ptr<DBApp> e(new DBApp(dir.path().c_str(), 0));
    e->register_listener(0, listener, 1);
    TokenSpec t;
    t.uid = uid;
    // EXPECT rather than ASSERT is used here, because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_EQ(e->set_credentials(make_token(t).c_str()), 0);
    if (db_name) {
      EXPECT_EQ(e->open_database(db_name), 0);
    }
    return e;
  }
  // A new message to dave is held for the outbox behind the waiting row,
  // not queued ahead of it.
  static void expect_held_behind(DBApp &e) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 2;
    p.expiry = UINT32_MAX;
    // The send is accepted, yet nothing enters the engine's queue, and the pending count becomes
    // 2: the earlier row plus this one.
    EXPECT_EQ(e.message(&p, "dave", (const uint8_t *)"new", 3), SEND_OK);
    EXPECT_EQ(EngineTestAccess{e}.queue().used(), 0u);
    EXPECT_EQ(e.db_count_pending_messages(), 2);
  }
  // `where` is spliced into the SQL text, so callers pass a complete condition such as "1=1".
  int64_t rows(const std::string &where) {
    return app.db.getInt64Value(("select count(*) from messages where " + where).c_str(), 0, -1);
  }
  std::string text_of(uint64_t id) {
    // The buffer is zeroed, so a missing row reads back as an empty string.
    char buf[256] = {};
    app.db.getValue(("select message from messages where mid=" + std::to_string(id)).c_str(), 0, buf,
                    sizeof buf, nullptr);
    return buf;
  }

  TempDir dir;
  DBApp app{dir.path().c_str(), 0};
  Recorder rec;
};

// The same id arrives twice. Only the first call may add a row or reach the listener.
TEST_F(DBAppTest, IncomingMessageIsStoredOnceAndDelivered) {
  MessageParams p = incoming(1, wall_ms());
  ASSERT_EQ(app.on_message(&p, "alice", (const uint8_t *)"hi", 2), 0);
  MessageParams again = incoming(1, wall_ms());
  ASSERT_EQ(app.on_message(&again, "alice", (const uint8_t *)"hi", 2), 0);
  EXPECT_EQ(rows("sender='alice' and status=18"), 1);
  ASSERT_EQ(rec.messages.size(), 1u);  // the duplicate is neither stored nor shown
  EXPECT_EQ(rec.texts[0], "hi");
}

TEST_F(DBAppTest, MessageOlderThanItsLifetimeIsDropped) {
  // The message was sent 15 s ago and its agesent is 10. The test expects no row and no delivery.
  MessageParams p = incoming(2, wall_ms() - 15000);
  p.agesent = 10;
  ASSERT_EQ(app.on_message(&p, "alice", (const uint8_t *)"late", 4), 0);
  EXPECT_EQ(rows("1=1"), 0);
  EXPECT_TRUE(rec.messages.empty());
}

// Every case arrives as sent 60 s ago. `left` is what the listener sees in agesent. In the first
// case, 100 s less the 60 s held gives 40. In the last, 70 − 60 = 10.
TEST_F(DBAppTest, AMessageThatWaitedOfflineOutlivesTheNextSweep) {
  // Held by the service for 60 s; each age leaves it 30 s or more.
  struct Case {
    uint32_t agesent, agerecv;
    uint32_t left;  // the lifetime the application is told
  } cases[] = {{100, 0, 40}, {0, 30, 30}, {100, 45, 40}, {70, 50, 10}};
  uint32_t id = 20;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.agesent << "/" << c.agerecv);
    MessageParams p = incoming(++id, wall_ms() - 60000);
    p.agesent = c.agesent;
    p.agerecv = c.agerecv;
    ASSERT_EQ(app.on_message(&p, "alice", (const uint8_t *)"late", 4), 0);
    // The sweep runs right after each arrival. The row must survive it, with its stored `rts` more
    // than 5 s ahead of now.
    app.db.deleteRetained();
    std::string mid = std::to_string(p.id);
    EXPECT_EQ(rows("mid=" + mid), 1);
    EXPECT_EQ(rows("mid=" + mid + " and rts > " + std::to_string(wall_ms() + 5000)), 1);
    ASSERT_FALSE(rec.messages.empty());
    // A tolerance of 2 absorbs the clock moving between the arrival and the check.
    EXPECT_NEAR(rec.messages.back().agesent, c.left, 2);
  }
}

TEST_F(DBAppTest, UnreadMessageIsStoredAsReadWhileItsConversationIsOpen) {
  // The read session is opened on alice's conversation only, so bob's message below is unaffected
  // by it.
  int session = app.db_create_read_session(0, 0, 0, "alice", 0, nullptr, nullptr);
  ASSERT_GT(session, 0);
  MessageParams p = incoming(3, wall_ms());
  ASSERT_EQ(app.on_message(&p, "alice", (const uint8_t *)"seen", 4), 0);
  EXPECT_EQ(rows("status=19"), 1);
  ASSERT_EQ(rec.messages.size(), 1u);
  EXPECT_EQ(rec.messages[0].status, MSG_STATUS_UNREAD);  // delivered as it came

  MessageParams other = incoming(4, wall_ms(), "bob");
  // Bob's conversation has no open session, so his row keeps the status it arrived with.
  ASSERT_EQ(app.on_message(&other, "bob", (const uint8_t *)"unseen", 6), 0);
  EXPECT_EQ(rows("sender='bob' and status=18"), 1);
}

TEST_F(DBAppTest, EditsWithinTheWindowReplaceTheText) {
  // The original is 40 minutes old. An edit is judged by its own `when` against the original's.
  uint64_t t0 = wall_ms() - 40 * 60000;
  MessageParams original = incoming(5, t0);
  ASSERT_EQ(app.on_message(&original, "alice", (const uint8_t *)"first", 5), 0);
  struct Case {
    uint64_t when;
    const char *text;
    const char *stored;
  } cases[] = {
      {t0 + 31 * 60000, "too late", "first"},  // window 1800 s
      {t0 + 10 * 60000, "edited", "edited"},
  };
  for (const Case &c : cases) {
    // The edit reuses low id 5 with the ID32 flag set. The test expects it to address the stored
    // message whose full id is `original.id`.
    MessageParams edit = incoming(5, c.when);
    edit.flags |= MSG_FLAG_ID32;
    ASSERT_EQ(app.on_message(&edit, "alice", (const uint8_t *)c.text, (uint32_t)strlen(c.text)), 0);
    EXPECT_EQ(text_of(original.id), c.stored) << c.text;
  }
}

TEST_F(DBAppTest, StatusReportWithoutPeerIsResolvedThroughRecentSends) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 99;
  p.groupid = 0;
  p.flags = MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_DELIVERY_RECEIPT;
  p.expiry = UINT32_MAX;
  // The result of this send is not checked. It exists only to record that id 99 went to carol.
  app.message(&p, "carol", (const uint8_t *)"x", 1);

  MessageParams report;
  memset(&report, 0, sizeof report);
  report.id = 99;
  report.status = MSG_STATUS_DELIVERED;
  // The report names id 99 with a null peer. The listener must still be told "carol", recovered
  // from the earlier send.
  ASSERT_EQ(app.on_message_status(&report, nullptr, 1), 0);
  ASSERT_FALSE(rec.statuses.empty());
  EXPECT_EQ(rec.peers.back(), "carol");
}

TEST_F(DBAppTest, BundleAcknowledgedStatusIsNotForwarded) {
  // STATUS_SENT is swallowed, while STATUS_CONNECTING is passed on, so the vector holds only the
  // latter.
  app.on_status(STATUS_SENT, 0, 0, 0);
  app.on_status(STATUS_CONNECTING, 0, 0, 0);
  EXPECT_EQ(rec.connection, std::vector<int>({STATUS_CONNECTING}));
}

TEST_F(DBAppTest, RichPayloadThatDoesNotDecodeIsDropped) {
  StdoutCapture out;
  MessageParams p = incoming(6, wall_ms());
  p.flags |= MSG_FLAG_RICH;
  const uint8_t garbage[] = {0xE7, 0xFF, 0x10};
  // The listener gets nothing for these bytes. Instead a log line appears whose `len 3` equals the
  // payload size.
  ASSERT_EQ(app.on_message(&p, "alice", garbage, sizeof garbage), 0);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_TRUE(out.contains("rich decode failed: o 0 s 18 len 3"));
  // The next message still flows.
  MessageParams next = incoming(7, wall_ms());
  // A failed decode must leave the engine able to deliver the following message normally.
  ASSERT_EQ(app.on_message(&next, "alice", (const uint8_t *)"ok", 2), 0);
  EXPECT_EQ(rec.messages.size(), 1u);
}

TEST_F(DBAppTest, SendsWaitBehindTheOutboxInOrder) {
  // A message from an earlier run still in the outbox.
  earlier_outbox_row();
  {
    Recorder r2;
    // A second engine as the same user on the same file sees the waiting row as pending before any
    // new send. The block ends its lifetime before the fixture's engine is torn down.
    std::unique_ptr<DBApp> engine = another(500, &r2, "test.db");
    DBApp &again = *engine;
    EXPECT_EQ(again.db_count_pending_messages(), 1);
    expect_held_behind(again);
  }
}

TEST_F(DBAppTest, ASecondUserOfTheEngineGetsTheirOwnStore) {
  // User 500 received one message and has one waiting in the outbox.
  MessageParams in = incoming(1, wall_ms());
  ASSERT_EQ(app.on_message(&in, "alice", (const uint8_t *)"for 500", 7), 0);
  MessageParams out;
  memset(&out, 0, sizeof out);
  out.id = 2;
  out.expiry = UINT32_MAX;
  // User 500 now has two rows: the received message and this outgoing one, of which only the
  // latter is pending.
  ASSERT_EQ(app.message(&out, "bob", (const uint8_t *)"from 500", 8), SEND_OK);
  ASSERT_EQ(app.db_count_pending_messages(), 1);
  std::string first = app.db.activePath();

  TokenSpec t;
  t.uid = 600;
  // Switching credentials and reopening the same name must open a different file. The path for uid
  // 600 contains "test-600.db".
  ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
  ASSERT_EQ(app.open_database("test.db"), 0);
  EXPECT_NE(app.db.activePath(), first);
  EXPECT_NE(std::string(app.db.activePath()).find("test-600.db"), std::string::npos);
  EXPECT_EQ(rows("1=1"), 0);  // nothing of 500's to read
  EXPECT_EQ(app.db_count_pending_messages(), 0);
  EXPECT_EQ(EngineTestAccess{app}.queue().used(), 0u);  // nor to send as 600

  // User 500 back: the store is as it was, its settings still its own.
  t.uid = 500;
  ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
  ASSERT_EQ(app.open_database("test.db"), 0);
  EXPECT_EQ(app.db.activePath(), first);
  EXPECT_EQ(rows("1=1"), 2);
  EXPECT_EQ(app.db_count_pending_messages(), 1);
  EXPECT_EQ(app.open_database(nullptr), -1);
}

TEST_F(DBAppTest, AHeldSendIsStoredOrReportedAsFailed) {
  earlier_outbox_row();
  // With the earlier row waiting, every send in the cases below is held rather than queued.
  app.restart_outbox();  // the row waits: sends are held behind it
  struct Case {
    uint64_t flags;
    bool store_fails;
    int result;
  } cases[] = {
      {0, false, SEND_OK},                   // held, given an id, stored
      {MSG_FLAG_LOCAL_ONLY, false, SEND_OK},
      {0, true, SEND_FULL},                  // held, not stored: not a success
      {MSG_FLAG_LOCAL_ONLY, true, SEND_FULL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.flags << " " << c.store_fails);
    if (c.store_fails) {
      // The trigger stays once created, so every later case also fails to store. The failing cases
      // therefore come after the succeeding ones.
      ASSERT_GE(app.db.executeSQL("create trigger if not exists refuse before insert on messages "
                                  "begin select raise(abort, 'refused'); end"), 0);
    }
    MessageParams p;
    memset(&p, 0, sizeof p);  // id 0: the application leaves it to the engine
    p.expiry = UINT32_MAX;
    p.flags = c.flags;
    EXPECT_EQ(app.message(&p, "dave", (const uint8_t *)"new", 3), c.result);
    // An id is assigned even when storing fails, so the zero id is replaced in every case.
    EXPECT_NE(p.id, 0u);
    EXPECT_EQ(rows("mid=" + std::to_string(p.id)), c.store_fails ? 0 : 1);
  }
  EXPECT_EQ(EngineTestAccess{app}.queue().used(), 0u);
}

// Rows of the messages table in a database file, read without the engine.
int64_t messages_in(const std::string &file) {
  sqlite3 *db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST_F(DBAppTest, AnotherUsersDatabaseIsMovedAsideNotWiped) {
  for (uint32_t i = 1; i <= 3; i++) {
    MessageParams in = incoming(i, wall_ms());
    ASSERT_EQ(app.on_message(&in, "alice", (const uint8_t *)"for 500", 7), 0);
  }
  std::string theirs = app.db.activePath();
  std::string folder = theirs.substr(0, theirs.rfind('/'));
  std::string mine = folder + "/test-600.db";
  // The backup writes user 500's three rows to the file name uid 600 will use.
  ASSERT_EQ(app.db_backup_restore(mine.c_str(), 1), 0);  // 500's data where 600's belongs

  Recorder r2;
  // No database is opened yet, so the open below is the one that meets the foreign file.
  std::unique_ptr<DBApp> engine = another(600, &r2, nullptr);
  DBApp &other = *engine;
  StdoutCapture log;
  ASSERT_EQ(other.open_database("test.db"), 0);
  // uid 600 gets a fresh, empty database at the expected path. The foreign file is renamed beside
  // it with a "user-500" suffix, then 8 digits and 6 digits.
  EXPECT_EQ(other.db.activePath(), mine);
  EXPECT_EQ(other.db.getInt64Value("select count(*) from messages", 0, -1), 0);
  // Named for its owner and the time it was moved.
  std::vector<std::string> aside;
  DIR *d = opendir(folder.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d))
    if (std::regex_match(e->d_name, std::regex(R"(test-600\.db\.user-500-\d{8}-\d{6})")))
      aside.push_back(e->d_name);
  closedir(d);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(messages_in(folder + "/" + aside[0]), 3);
  EXPECT_TRUE(log.contains("belongs to uid 500, not 600: moved to"));
  // The rename touched only the copy. The owner's file still holds its three rows.
  EXPECT_EQ(messages_in(theirs), 3);  // the owner's own file untouched
}

TEST_F(DBAppTest, AfterACleanCloseTheFileAloneHoldsEverything) {
  // Ended by stop and wait (an application that never destroys the
  // engine), and by destruction.
  for (bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed);
    std::string file;
    {
      DBApp user(dir.path().c_str(), 0);
      TokenSpec t;
      t.uid = destroyed ? 701 : 700;
      ASSERT_EQ(user.set_credentials(make_token(t).c_str()), 0);
      ASSERT_EQ(user.open_database("copy.db"), 0);
      file = user.db.activePath();
      for (uint32_t i = 1; i <= 19; i++) {
        MessageParams in = incoming(i, wall_ms());
        ASSERT_EQ(user.on_message(&in, "alice", (const uint8_t *)"kept", 4), 0);
      }
      if (!destroyed) {
        // After stop and wait, the main file copied alone must already hold all 19 rows.
        user.stop();
        user.wait();
        // What a user copies by hand: the main file, without its journal.
        std::string copy = dir.file("copied.db");
        std::ifstream from(file, std::ios::binary);
        // The temporary ofstream is flushed and closed at the end of this statement, before
        // `messages_in` reads the copy.
        std::ofstream(copy, std::ios::binary) << from.rdbuf();
        EXPECT_EQ(messages_in(copy), 19);
      }
    }
    struct stat st;
    if (destroyed) {
      // After destruction, the write-ahead log must be absent (stat fails) or empty.
      EXPECT_TRUE(stat((file + "-wal").c_str(), &st) != 0 || st.st_size == 0);
    }
  }
}

// What the facade does with a read session's rows: each goes to the
// listener the row carries.
class SessionRouter : public INotify {
 public:
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override {
    INotify *own = static_cast<INotify *>(p->listener);
    return own ? own->on_message(p, peer, payload, len) : 0;
  }
};

// A session's own listener, on the heap as the facade's session object is;
// it may close and free its session from inside a delivery.
class SessionListener final : public INotify {
 public:
  // `heard` belongs to the test, so it outlives a listener that deletes itself.
  SessionListener(DBApp *app, int *heard, int answer_at, bool close_at_first)
      : app_(app), heard_(heard), answer_at_(answer_at), close_(close_at_first) {}
  int on_message(MessageParams *p, const char *, const uint8_t *, uint32_t) override {
    // The count is taken before anything else, so the closing case still records its one row.
    int n = ++*heard_;
    if (close_) {
      // Closes the session whose id arrives in `aux32`, then frees this object. Nothing after
      // `delete this` touches a member.
      app_->db_create_read_session((uint32_t)p->aux32, READ_CLOSE, 0, nullptr, 0, nullptr, nullptr);
      delete this;
      return 0;
    }
    // Answers -1 at row `answer_at` and 0 otherwise. An `answer_at` of 0 never matches, because
    // counting starts at 1.
    return n == answer_at_ ? -1 : 0;
  }

 private:
  DBApp *app_;
  int *heard_;
  int answer_at_;
  bool close_;
};

TEST_F(DBAppTest, AReadSessionsListenerEndsThePage) {
  for (uint32_t i = 1; i <= 5; i++) {
    // Adding i to `when` gives the five rows distinct times.
    MessageParams in = incoming(i, wall_ms() + i);
    ASSERT_EQ(app.on_message(&in, "alice", (const uint8_t *)"row", 3), 0);
  }
  SessionRouter router;
  // The router is registered in slot 0, so session rows reach each session's own listener through
  // it.
  app.register_listener(0, &router, 1);
  struct Case {
    bool close;  // the listener closes and frees its session at the first row
    int answer_at;
    int heard;
  } cases[] = {{true, 0, 1}, {false, 2, 2}, {false, 0, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.close << " " << c.answer_at);
    int heard = 0;
    SessionListener *l = new SessionListener(&app, &heard, c.answer_at, c.close);
    int id = app.db_create_read_session(0, 0, 0, "alice", 0, nullptr, static_cast<INotify *>(l));
    ASSERT_GT(id, 0);
    app.db_read_messages((uint32_t)id, 10);
    EXPECT_EQ(heard, c.heard);
    if (!c.close) {
      // The test closes the session and frees the listener itself only when the listener did not.
      app.db_create_read_session((uint32_t)id, READ_CLOSE, 0, nullptr, 0, nullptr, nullptr);
      delete l;
    }
  }
}

TEST_F(DBAppTest, ARestoredOutboxIsTheOneThatLeaves) {
  // A backup holding one message still to send.
  earlier_outbox_row();
  std::string backup = dir.file("backup.db");
  // A second argument of 1 writes the backup. A second argument of 0, below, restores from it.
  ASSERT_EQ(app.db_backup_restore(backup.c_str(), 1), 0);

  Recorder r2;
  // The same user with a different, empty database, so nothing is pending before the restore.
  std::unique_ptr<DBApp> engine = another(500, &r2, "other.db");  // the same user's, empty
  DBApp &again = *engine;
  ASSERT_EQ(again.db_count_pending_messages(), 0);
  ASSERT_EQ(again.db_backup_restore(backup.c_str(), 0), 0);
  // After the restore the backup's row counts as pending and holds new sends behind it.
  EXPECT_EQ(again.db_count_pending_messages(), 1);
  // A new send waits behind the restored row instead of going ahead of it.
  expect_held_behind(again);
}

TEST_F(DBAppTest, AnAddressWithBlanksAtItsEndsIsRefusedNotStored) {
  // Each address has a blank at one end. Every one must be refused with SEND_BAD_ARGS.
  for (const char *peer : {"dave ", " dave", "dave\t", "dave\n"}) {
    SCOPED_TRACE(peer);
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 40;
    p.expiry = UINT32_MAX;
    EXPECT_EQ(app.message(&p, peer, (const uint8_t *)"hi", 2), SEND_BAD_ARGS);
  }
  EXPECT_EQ(rows("1=1"), 0);
  EXPECT_EQ(EngineTestAccess{app}.queue().used(), 0u);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 41;
  p.expiry = UINT32_MAX;
  // A blank inside the address is accepted, and the row's sender column holds the address as
  // given.
  EXPECT_EQ(app.message(&p, "da ve", (const uint8_t *)"hi", 2), SEND_OK);  // inside is the peer's own
  EXPECT_EQ(rows("sender='da ve'"), 1);
}

TEST(DBAppRunning, ADatabaseOpenedWhileRunningLeavesTheSettingsAlone) {
  TempDir dir;
  Recorder rec;
  DBApp app(dir.path().c_str(), 0);
  app.register_listener(0, &rec, 1);
  TokenSpec t;
  t.uid = 800;
  ASSERT_EQ(app.set_credentials(make_token(t).c_str()), 0);
  // Port 1 on localhost has no listener, so the engine keeps retrying while it runs.
  ASSERT_EQ(app.set_server("127.0.0.1:1"), 0);  // nobody there: it runs, retrying
  ASSERT_EQ(app.start(), 0);
  ASSERT_TRUE(EngineTestAccess{app}.running().load());
  // A database opened while the engine runs must not have settings written under SETTINGS_KEY.
  ASSERT_EQ(app.open_database("late.db"), 0);
  uint8_t *blob = nullptr;
  uint32_t len = 0;
  app.db.getKeyBinary(SETTINGS_KEY, &blob, &len);
  EXPECT_EQ(blob, nullptr) << "settings loaded and saved under the running engine";
  // `free` of a null pointer does nothing, and any blob that was returned is released.
  free(blob);
  // A second open while running is refused, and the active file stays late-800.db.
  EXPECT_EQ(app.open_database("other.db"), -1);  // not swapped under the engine
  EXPECT_NE(std::string(app.db.activePath()).find("late-800.db"), std::string::npos);
  // Stopping and waiting before the scope ends lets the engine finish before `dir` and `rec` are
  // destroyed.
  app.stop();
  app.wait();
}

TEST_F(DBAppTest, ResetLogsItsMask) {
  StdoutCapture out;
  // Mask 1 is passed, and the same number appears in the log line.
  EXPECT_EQ(app.reset_database(1), 0);
  EXPECT_TRUE(out.contains("resetting database: 1"));
}

TEST_F(DBAppTest, MemberMarkerRowsStayInTheStore) {
  app.db.setMember(7, "alice", 0, MEMBER_STORE);
  app.db.setMember(7, "bob", 1, MEMBER_STORE);
  // Both markers are set 60 s in the past. Per the comment below, the member list is then served
  // from the store.
  uint32_t now_s = (uint32_t)(wall_ms() / 1000);
  app.db.setMarker(7, MEMBER_MARK_VALUE, 5);
  app.db.setMarker(7, MEMBER_MARK_FULL, now_s - 60);
  app.db.setMarker(7, MEMBER_MARK_FETCHED, now_s - 60);  // fresh: served from the store
  ASSERT_GE(app.db_get_members(7, 0, 50), 2);
  // Each stored member arrives as "address/type", followed by one null-address call recorded as
  // "end".
  EXPECT_EQ(rec.members, (std::vector<std::string>{"alice/0", "bob/1", "end"}));
}

TEST_F(DBAppTest, StatusReportsFindTheirConversationAndActOnTheGroup) {
  // Saves a row directly as already sent one second ago, with no engine involvement.
  auto sent = [&](uint64_t id, uint32_t gid, const char *peer) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.groupid = gid;
    p.status = MSG_STATUS_SENT;
    p.when = wall_ms() - 1000;
    p.expiry = 3600;
    ASSERT_EQ(app.db.saveMessage(&p, peer, (const uint8_t *)"x", 1), 0);
  };
  // Reports a status for `id` with a null peer, so the engine must find the conversation itself.
  auto report = [&](uint64_t id, uint16_t status, uint32_t gid) {
    MessageParams r;
    memset(&r, 0, sizeof r);
    r.id = id;
    r.status = status;
    r.groupid = gid;
    r.when = wall_ms();
    app.on_message_status(&r, nullptr, 1);
  };
  // A read report naming neither peer nor group.
  sent(60, 0, "dave");
  report(60, MSG_STATUS_READ, 0);
  // The read report changes the row for id 60 and names dave to the listener, though it carried
  // neither peer nor group.
  EXPECT_EQ(rows("mid=60 and status=3"), 1);
  ASSERT_FALSE(rec.peers.empty());
  EXPECT_EQ(rec.peers.back(), "dave");

  LoginState &login = EngineTestAccess{app}.login();
  // The engine's own address is set to "me" so the group reports below can find the user's member
  // row.
  snprintf(login.own_address, sizeof login.own_address, "me");
  ASSERT_GE(app.db.executeSQL("insert into contacts (address, gid, flag) values ('', 7, 0), ('', 8, 0)"), 0);
  uint32_t now_s = (uint32_t)(wall_ms() / 1000);
  for (uint32_t gid : {7u, 8u}) {
    app.db.setMember(gid, "me", 0, MEMBER_STORE);
    app.db.setMember(gid, "erin", 0, MEMBER_STORE);
    // Both groups start with members "me" and "erin" and a fetched marker of now.
    app.db.setMarker(gid, MEMBER_MARK_FETCHED, now_s);
  }
  ASSERT_NE(EngineTestAccess{app}.get_group(7, true), nullptr);
  ASSERT_NE(EngineTestAccess{app}.get_group(8, true), nullptr);
  sent(61, 7, "");
  report(61, MSG_STATUS_GROUP_LEFT, 7);  // the user is no longer in group 7
  sent(62, 8, "");
  report(62, MSG_STATUS_UNKNOWN_PEER, 8);  // group 8 failed otherwise
  // Only group 7, the one left, gets the 0x2000 bit in the store and CONTACT_FLAG_LEFT in memory.
  EXPECT_NE(app.db.getGroupFlags(7) & 0x2000, 0u);
  EXPECT_EQ(app.db.getGroupFlags(8) & 0x2000, 0u);
  EXPECT_EQ(EngineTestAccess{app}.get_group(7, false)->flags & CONTACT_FLAG_LEFT, (uint32_t)CONTACT_FLAG_LEFT);
  EXPECT_EQ(EngineTestAccess{app}.get_group(8, false)->flags & CONTACT_FLAG_LEFT, 0u);
  // Both reports reset the fetched marker to 0. Only the left group loses its "me" member row.
  for (uint32_t gid : {7u, 8u}) EXPECT_EQ(app.db.getMarker(gid, MEMBER_MARK_FETCHED), 0u) << gid;
  EXPECT_EQ(app.db.getInt64Value("select count(*) from members where gid=7 and address='me'", 0, -1), 0);
  EXPECT_EQ(app.db.getInt64Value("select count(*) from members where gid=8 and address='me'", 0, -1), 1);
}

TEST_F(DBAppTest, AStoredMessageIsForwardedWithItsBody) {
  MessageParams in = incoming(9, wall_ms());
  ASSERT_EQ(app.on_message(&in, "alice", (const uint8_t *)"worth passing on", 16), 0);
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 70;
  p.expiry = UINT32_MAX;
  // Forwarding copies the stored body under the new id 70, addressed to bob.
  EXPECT_EQ(app.forward_message(&p, "bob", in.id, 1), SEND_OK);
  EXPECT_EQ(text_of(70), "worth passing on");
  // The forwarded row carries the 64 bit in its flag column.
  EXPECT_EQ(rows("mid=70 and sender='bob' and (flag & 64) != 0"), 1);
  EXPECT_EQ(app.db_count_pending_messages(), 1);  // it leaves like any send
  memset(&p, 0, sizeof p);
  p.id = 71;
  p.expiry = UINT32_MAX;
  // An id with no stored row gives -1 and stores nothing under the new id.
  EXPECT_EQ(app.forward_message(&p, "bob", 12345, 1), -1);  // nothing stored under that id
  EXPECT_EQ(rows("mid=71"), 0);
}

TEST_F(DBAppTest, LocalOnlyMessagesNeverLeave) {
  MessageParams p;
  memset(&p, 0, sizeof p);
  p.id = 3;
  p.expiry = UINT32_MAX;
  p.flags = MSG_FLAG_LOCAL_ONLY;
  // A local-only send is stored but never queued, and it is not counted as pending.
  EXPECT_EQ(app.message(&p, "erin", (const uint8_t *)"note", 4), SEND_OK);
  EXPECT_EQ(EngineTestAccess{app}.queue().used(), 0u);
  EXPECT_EQ(rows("mid=3"), 1);
  EXPECT_EQ(app.db_count_pending_messages(), 0);  // the outbox skips it
}

// What a conversation reads back, in the reader's order.
std::string read_back(DBApp &app, const char *where) {
  char buf[512] = {};
  std::string sql = std::string("select group_concat(message, ',') from (select message from messages "
                                "where ") + where + " order by ts, mid)";
  app.db.getValue(sql.c_str(), 0, buf, sizeof buf, nullptr);
  return buf;
}

TEST_F(DBAppTest, RowsOfOneMillisecondReadBackInTheOrderTheyCame) {
  // One bundle: its records share a millisecond, and their ids sort
  // another way. One clearly older message among them keeps its time.
  uint64_t t = wall_ms() - 60000;
  struct Arrival {
    uint32_t id;
    uint64_t when;
    const char *text;
  } bundle[] = {{900, t, "a"}, {30, t, "b"}, {7000, t, "c"}, {1, t, "d"}, {5, t - 5000, "older"}};
  for (const Arrival &m : bundle) {
    MessageParams p = incoming(m.id, m.when);
    ASSERT_EQ(app.on_message(&p, "alice", (const uint8_t *)m.text, (uint32_t)strlen(m.text)), 0);
  }
  EXPECT_EQ(read_back(app, "sender='alice'"), "older,a,b,c,d");
  // Another conversation at the same millisecond keeps its own time.
  MessageParams other = incoming(2, t, "bob");
  ASSERT_EQ(app.on_message(&other, "bob", (const uint8_t *)"x", 1), 0);
  // Bob's row at the same millisecond keeps ts exactly t.
  EXPECT_EQ(rows("sender='bob' and ts=" + std::to_string(t)), 1);

  // A burst of sends in one millisecond.
  for (uint32_t id : {70u, 8u, 600u}) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.when = t;
    p.expiry = UINT32_MAX;
    std::string text = std::to_string(id);
    ASSERT_EQ(app.message(&p, "carol", (const uint8_t *)text.data(), (uint32_t)text.size()), SEND_OK);
  }
  // The ids 70, 8 and 600 sort as 8, 70, 600, so the expected order is arrival order, not id
  // order.
  EXPECT_EQ(read_back(app, "sender='carol'"), "70,8,600");
}

TEST_F(DBAppTest, AttachmentFileNames) {
  char name[512];
  // Type 1 with "jpg" yields an img- name. The file is created, so the next name in that
  // millisecond differs.
  int n = app.auto_file_name(1, "jpg", false, name, sizeof name);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_search(name, std::regex(R"(/img-\d{6}-\d{6}-\d{3}\.jpg$)"))) << name;
  struct stat st;
  EXPECT_EQ(stat(name, &st), 0);  // created, so a second name differs

  struct Case {
    int type;
    const char *ext;
    const char *expect;
  } cases[] = {
      {4, "pdf", R"(/doc-\d{6}-\d{6}-\d{3}(-\d+)?\.pdf$)"},
      {2, "../../etc", R"(/vid-\d{6}-\d{6}-\d{3}(-\d+)?\.bin$)"},
      {3, "toolongext", R"(/aud-\d{6}-\d{6}-\d{3}(-\d+)?\.bin$)"},
  };
  for (const Case &c : cases) {
    ASSERT_GT(app.auto_file_name(c.type, c.ext, true, name, sizeof name), 0);
    EXPECT_TRUE(std::regex_search(name, std::regex(c.expect))) << name;
  }
  // The same millisecond twice: the second name gets a suffix.
  char a[512], b[512];
  int ok = 0;
  // Two consecutive calls may or may not land in one millisecond, so up to 50 pairs are tried
  // until the second name carries "-1".
  for (int i = 0; i < 50 && !ok; i++) {
    app.auto_file_name(4, "txt", true, a, sizeof a);
    app.auto_file_name(4, "txt", true, b, sizeof b);
    ok = std::string(b).find("-1.txt") != std::string::npos;
  }
  EXPECT_TRUE(ok);
  // A 10-byte buffer cannot hold the name, so the call returns -1.
  EXPECT_EQ(app.auto_file_name(1, "jpg", false, name, 10), -1);  // does not fit
}

}  // namespace
