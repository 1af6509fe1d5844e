// The public facade: creation, the data directory, the notification
// mapping, the listener hand-over, argument mapping onto the engine and
// bad input at the public boundary.
#include "api/zalvio.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_engine_helper.h"
#include "include/zalvio_call.h"
#include "support/tempdir.h"

// ---- creation ---------------------------------------------------------------

static std::atomic<int> g_engines_made{0};
// The queue size the factory was last called with, checked against the size the buffer argument
// should map to.
static std::atomic<uint32_t> g_queue_asked{0};

// Counts engine creations; the delay holds the first caller inside creation so the second must
// wait for it rather than build its own engine.
static IZalvio *slow_counting_engine(const char *path, uint32_t queue_size) {
  g_engines_made++;
  g_queue_asked = queue_size;
  usleep(20000);  // keeps the second caller waiting on a half-built facade
  return query_zalvio_base(path, queue_size);
}

// Runs in a fresh process: two threads race to create the facade. Exit 0
// when both got the same, fully set-up object over one engine created with
// `expected_queue` bytes.
static void race_for_facade(int buffer_size, uint32_t expected_queue) {
  // The result is computed inside the inner block so TempDir's destructor runs before `exit`,
  // which skips destructors of locals.
  bool ok;
  {
    TempDir home;
    setenv("HOME", home.path().c_str(), 1);
    zalvio_set_engine_factory(slow_counting_engine);
    std::atomic<int> ready{0};
    Zalvio *got[2] = {nullptr, nullptr};
    std::string base[2];
    uint64_t message_id[2] = {0, 0};
    auto create = [&](int i) {
      ready++;
      // Spins until both threads have started, so both call ZalvioInstance at nearly the same
      // moment.
      while (ready.load() < 2) {
      }
      got[i] = ZalvioInstance(buffer_size);
      base[i] = got[i]->getBasePath();
      ZalvioMessage *m = ZalvioMessageInstance("a", 0);  // needs the engine published too
      message_id[i] = m->id;
      delete m;
    };
    std::thread a(create, 0), b(create, 1);
    a.join();
    b.join();
    std::string dir = home.path() + "/.zalvio";
    // One shared object, one engine, the expected queue size, the HOME-based path and a usable
    // message from both threads.
    ok = got[0] && got[0] == got[1] && g_engines_made == 1 && g_queue_asked == expected_queue &&
         base[0] == dir && base[1] == dir && message_id[0] && message_id[1];
  }
  exit(ok ? 0 : 1);
}

TEST(FacadeCreation, TwoThreadsGetOneFullySetUpFacadeOverOneEngine) {
  // The threadsafe style runs each death-test statement in a fresh process, so each race meets a
  // facade not yet created.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process per statement
  // A buffer size of 0 is expected to give a 128000-byte queue, 1000 a 64000-byte one.
  EXPECT_EXIT(race_for_facade(0, 128000), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(race_for_facade(1000, 64000), testing::ExitedWithCode(0), "");
}

TEST(FacadeCreation, DataDirectoryRule) {
  uid_t me = getuid();
  struct passwd *pw = getpwuid(me);
  ASSERT_NE(pw, nullptr);
  std::string own_home = std::string(pw->pw_dir) + "/.zalvio";
  // A uid expected to have no password entry; its case runs only when getpwuid confirms that.
  const uid_t nobody_known = 0x7ffffff0;
  // Too long for the FACADE_DATA_DIR_SIZE buffer, so the rule falls back to /var/tmp/.zalvio.
  std::string long_home(1100, 'h');

  struct Case {
    const char *home;
    uid_t uid;
    std::string expected;
  } cases[] = {
      {"/srv/app", me, "/srv/app/.zalvio"},
      {nullptr, me, own_home},       // HOME unset: the password entry
      {"", me, own_home},            // an empty HOME counts as unset
      {long_home.c_str(), me, "/var/tmp/.zalvio"},
  };
  char out[FACADE_DATA_DIR_SIZE];
  for (const Case &c : cases) {
    // The return value is the length of the path written, checked against the expected string's
    // size.
    int n = zalvio_data_directory(c.home, c.uid, out, sizeof out);
    EXPECT_EQ(std::string(out), c.expected) << (c.home ? c.home : "(null)");
    EXPECT_EQ(n, (int)c.expected.size());
  }
  if (getpwuid(nobody_known) == nullptr) {
    zalvio_data_directory(nullptr, nobody_known, out, sizeof out);
    EXPECT_STREQ(out, "/var/tmp/.zalvio");
  }
}

// ---- fixture over the process's facade -------------------------------------

class Facade : public testing::Test {
 protected:
  // The facade is shared by the whole process, so the fake engine's recorded calls are cleared;
  // `sink` is the interface the engine notifies the facade through.
  void SetUp() override {
    z = test_facade();
    engine().clear();
    sink = engine().sink;
    ASSERT_NE(sink, nullptr);
  }
  // Clears the listener so a listener on this test's stack is not called after the test ends.
  void TearDown() override { z->setListener(nullptr); }

  // A zeroed record with a fixed time; status 18 is what the notification cases expect the
  // listener to hear back.
  static MessageParams record(uint64_t id, uint64_t flags = 0, uint16_t status = 18) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = id;
    p.flags = flags;
    p.status = status;
    p.when = 1700000000000ull;
    return p;
  }

  Zalvio *z = nullptr;
  INotify *sink = nullptr;
};

TEST_F(Facade, DefaultDataDirectoryIsUnderHome) {
  std::string base = z->getBasePath();
  EXPECT_EQ(base, std::string(getenv("HOME")) + "/.zalvio");
  EXPECT_NE(std::string(z->getImagePath(1)).find(base + "/Images/Sent/"), std::string::npos);
  EXPECT_EQ(ZalvioInstance(5), z);
  EXPECT_EQ(ZalvioPythonInstance(0, "1.0"), z);
}

// ---- notification mapping ---------------------------------------------------

static const uint64_t BIT43 = 1ull << 43, BIT59 = 1ull << 59;

TEST_F(Facade, NotificationsBecomeListenerCallbacks) {
  RecordingListener l;
  z->setListener(&l);
  MessageParams p = record(77);
  p.groupid = 9;
  struct Case {
    const char *what;
    std::function<void()> fire;
    const char *kind;  // null: nothing heard
    int status;
  } cases[] = {
      {"plain message", [&] { sink->on_message(&p, "bob", (const uint8_t *)"abc", 3); }, "message", 18},
      {"status", [&] { sink->on_message_status(&p, "bob", 1); }, "status", 18},
      {"update (bit 43)",
       [&] {
         MessageParams u = record(78, BIT43);
         sink->on_message_bundle(&u, "bob", nullptr);
       },
       "update", 18},
      {"online", [&] { sink->on_status(STATUS_ONLINE, 0, 0, 0); }, "connection", 1},
      {"bundle acknowledged (11) hidden", [&] { sink->on_status(STATUS_SENT, 0, 0, 0); }, nullptr, 0},
      {"account notice", [&] { sink->on_status(STATUS_ACCOUNT_NOTICE, 7, 0, 0); }, "connection", 20},
      {"typing", [&] { sink->on_activity(&p, "bob", 3, 0); }, "presence", 3},
      {"e2e", [&] { sink->on_e2e_status("bob", 2); }, "e2e", 2},
  };
  // Counts the callbacks heard before and after each notification; a case with a null kind must
  // add none.
  for (const Case &c : cases) {
    size_t before = l.heard().size();
    c.fire();
    auto heard = l.heard();
    if (!c.kind) {
      EXPECT_EQ(heard.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(heard.size(), before + 1) << c.what;
    EXPECT_EQ(heard.back().kind, c.kind) << c.what;
    EXPECT_EQ(heard.back().status, c.status) << c.what;
  }
  auto heard = l.heard();
  EXPECT_EQ(heard[0].text, "abc");
  EXPECT_EQ(heard[0].peer, "bob");
  EXPECT_EQ(heard[0].groupid, 9u);
  // Index 5 is the typing case: the acknowledged status adds no entry, so the heard list is
  // message, status, update, online, notice, presence.
  EXPECT_EQ(heard[5].groupid, 9u);  // the presence carries the record's group
  // With no handler for it, a thumbnail request answers -1.
  EXPECT_EQ(sink->on_thumbnail_request(1, "/x", nullptr), -1);
}

// Records what the engine had been asked when the callback ran, and
// releases the lent message (which must not free it).
class DownloadWatcher : public RecordingListener {
 public:
  // Records how many transfers the engine had been asked for at delivery time; 1 proves the
  // download started before the callback.
  int onMessage(ZalvioMessage &m) override {
    transfers_at_callback = engine().transfers.size();
    m.release();
    EXPECT_STREQ(m.peer, "bob");
    return RecordingListener::onMessage(m);
  }
  size_t transfers_at_callback = 99;
};

TEST_F(Facade, DownloadStartsBeforeDeliveryUnlessUpdateOrFailed) {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.transfer_mode = 2;

  MessageParams p = record(31, MSG_FLAG_RICH);
  // Without a listener the bundle is dropped and no download is asked for.
  sink->on_message_bundle(&p, "bob", &b);  // no listener: ignored
  EXPECT_TRUE(engine().transfers.empty());

  DownloadWatcher l;
  z->setListener(&l);
  sink->on_message_bundle(&p, "bob", &b);
  ASSERT_EQ(engine().transfers.size(), 1u);
  EXPECT_EQ(engine().transfers[0], 31u);
  EXPECT_EQ(l.transfers_at_callback, 1u);

  // A record with bit 43 (update) or bit 59 starts no download even with a transfer mode set, but
  // is still delivered, as an update or a message.
  for (uint64_t flag : {BIT43, BIT59}) {
    MessageParams q = record(32, MSG_FLAG_RICH | flag);
    b.transfer_mode = 1;
    sink->on_message_bundle(&q, "bob", &b);
  }
  EXPECT_EQ(engine().transfers.size(), 1u);
  auto heard = l.heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[1].kind, "update");
  EXPECT_EQ(heard[2].kind, "message");
}

class ThrowingListener : public RecordingListener {
 public:
  // Records the message, then throws, to show the facade catches what a listener throws.
  int onMessage(ZalvioMessage &m) override {
    RecordingListener::onMessage(m);
    throw std::runtime_error("application bug");
  }
  int onConnectionStatus(int) override { throw 42; }
};

// Both messages are heard although each callback throws, so the first exception did not stop
// delivery.
TEST_F(Facade, ListenerExceptionsStopAtTheFacade) {
  ThrowingListener l;
  z->setListener(&l);
  MessageParams p = record(5);
  EXPECT_NO_THROW(sink->on_message(&p, "bob", (const uint8_t *)"x", 1));
  EXPECT_NO_THROW(sink->on_message(&p, "bob", (const uint8_t *)"y", 1));
  EXPECT_EQ(l.heard().size(), 2u);
  EXPECT_NO_THROW(sink->on_status(STATUS_OFFLINE, 0, 0, 0));
  // A refused start reports on the caller's thread: it must come back too.
  EXPECT_EQ(z->start(), -1);
}

// ---- listener hand-over -----------------------------------------------------

// Blocks in onMessage until released.
class BlockingListener : public RecordingListener {
 public:
  // Signals that the callback has begun, then holds it until the test sets `released`.
  int onMessage(ZalvioMessage &m) override {
    std::unique_lock<std::mutex> guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
    return RecordingListener::onMessage(m);
  }
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, released = false;
};

TEST_F(Facade, SetListenerWaitsForCallbacksOfTheOldListener) {
  BlockingListener old_listener;
  RecordingListener next;
  z->setListener(&old_listener);
  MessageParams p = record(6);
  // Runs the callback on another thread so the test thread can try to replace the listener while
  // it is blocked.
  std::thread engine_thread([&] { sink->on_message(&p, "bob", (const uint8_t *)"x", 1); });
  {
    std::unique_lock<std::mutex> guard(old_listener.lock);
    old_listener.changed.wait(guard, [&] { return old_listener.entered; });
  }
  std::atomic<bool> returned{false};
  std::thread app_thread([&] {
    z->setListener(&next);
    returned = true;
  });
  // setListener must still be waiting here, since the old listener's callback has not returned.
  usleep(50000);  // a window in which setListener must not return
  EXPECT_FALSE(returned.load());
  {
    std::lock_guard<std::mutex> guard(old_listener.lock);
    old_listener.released = true;
    old_listener.changed.notify_all();
  }
  app_thread.join();
  engine_thread.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(old_listener.heard().size(), 1u);
  // After the hand-over, notifications reach the new listener only.
  sink->on_message(&p, "bob", (const uint8_t *)"x", 1);
  EXPECT_EQ(next.heard().size(), 1u);
}

// Swaps the facade's listener from inside its own callback.
class SwappingListener : public RecordingListener {
 public:
  // Replaces the listener from inside its own callback; the facade must not wait for this callback
  // to finish.
  int onMessage(ZalvioMessage &m) override {
    test_facade()->setListener(next);
    return RecordingListener::onMessage(m);
  }
  ZalvioListener *next = nullptr;
};

TEST_F(Facade, SetListenerFromInsideACallbackDoesNotWait) {
  SwappingListener first;
  RecordingListener second;
  first.next = &second;
  z->setListener(&first);
  MessageParams p = record(7);
  // If setListener waited for running callbacks here, it would wait for itself.
  sink->on_message(&p, "bob", (const uint8_t *)"x", 1);  // would deadlock if it waited
  sink->on_message(&p, "bob", (const uint8_t *)"x", 1);
  EXPECT_EQ(first.heard().size(), 1u);
  EXPECT_EQ(second.heard().size(), 1u);
}

// ---- argument mapping -------------------------------------------------------

TEST_F(Facade, DeleteFamilyMapsOntoOneEngineOperation) {
  const uint64_t ids[2] = {11, 12};
  // Each public delete call must reach the engine as a single delete with these ids and
  // tombstone/remote flags.
  struct Case {
    const char *what;
    std::function<int()> call;
    std::vector<uint64_t> ids;
    int tombstone, remote;
  } cases[] = {
      {"wipeMessages", [&] { return z->wipeMessages(ids, 2, 1); }, {11, 12}, 1, 1},
      {"removeMessage", [&] { return z->removeMessage(7, 1); }, {7}, 0, 1},
      {"wipeMessage", [&] { return z->wipeMessage(7); }, {7}, 1, 0},
      {"deleteMessages", [&] { return z->deleteMessages(ids, 2, 1); }, {11, 12}, 0, 1},
      {"deleteMessage(id, remote)", [&] { return z->deleteMessage(7, 1); }, {7}, 0, 1},
      {"deleteMessage(id)", [&] { return z->deleteMessage(7); }, {7}, 0, 0},
  };
  for (const Case &c : cases) {
    engine().deletes.clear();
    EXPECT_EQ(c.call(), 0) << c.what;
    ASSERT_EQ(engine().deletes.size(), 1u) << c.what;
    EXPECT_EQ(engine().deletes[0].ids, c.ids) << c.what;
    EXPECT_EQ(engine().deletes[0].tombstone, c.tombstone) << c.what;
    EXPECT_EQ(engine().deletes[0].remote, c.remote) << c.what;
  }
}

TEST_F(Facade, DeleteConversationTakesSeconds) {
  // The facade converts seconds to milliseconds: 1700000000 becomes 1700000000000, while 0 stays
  // 0.
  EXPECT_EQ(z->deleteConversation("bob", 0, 1700000000u), 0);
  EXPECT_EQ(z->deleteConversation(nullptr, 5, 0), 0);
  ASSERT_EQ(engine().conversation_deletes.size(), 2u);
  EXPECT_EQ(engine().conversation_deletes[0].id, 0u);
  EXPECT_EQ(engine().conversation_deletes[0].peer, "bob");
  EXPECT_EQ(engine().conversation_deletes[0].until, 1700000000000ull);
  EXPECT_EQ(engine().conversation_deletes[1].gid, 5u);
  EXPECT_EQ(engine().conversation_deletes[1].until, 0u);
}

TEST_F(Facade, SetDatabaseReportsWhetherTheStoreOpened) {
  // A failed open is reported as -1; the second call, with a nonzero reset argument, resets before
  // opening.
  engine().open_result = -1;
  EXPECT_EQ(z->setDatabase("store.db", 0), -1);
  engine().open_result = 0;
  EXPECT_EQ(z->setDatabase("store.db", 3), 0);
  EXPECT_EQ(engine().resets, std::vector<uint32_t>{3});  // reset before the open
  EXPECT_EQ(engine().opened, (std::vector<std::string>{"store.db", "store.db"}));
  // With 0, no reset is asked for, so the reset list keeps its single entry.
  EXPECT_EQ(z->resetDatabase(0), 0);
  EXPECT_EQ(engine().resets.size(), 1u);
}

TEST_F(Facade, SmallForwarders) {
  // Only the low 32 bits reach the engine: (5 << 32) | 9 is resent as 9.
  EXPECT_EQ(z->resendMessage((5ull << 32) | 9), 0);
  EXPECT_EQ(engine().resent, std::vector<uint64_t>{9});  // the own, 32-bit id

  EXPECT_EQ(z->setDeleteWindow(60), 60);
  EXPECT_EQ(z->getDeleteWindow(), 60);
  // setRemoteActions is expected to return 60, the delete window set above, while the mask 3 goes
  // to the engine.
  EXPECT_EQ(z->setRemoteActions(3), 60);
  EXPECT_EQ(engine().edit_mask, 3);

  EXPECT_EQ(z->sendActivity("bob", 0, 3, 1, 5000), 0);
  ASSERT_EQ(engine().activities.size(), 1u);
  EXPECT_EQ(engine().activities[0].peer, "bob");
  EXPECT_EQ(engine().activities[0].type, 3);
  EXPECT_EQ(engine().activities[0].interval, 5000);

  EXPECT_EQ(z->setKey("colour", "blue"), 0);
  // getKey returns a heap copy the caller frees with free; an absent key gives null.
  char *v = z->getKey("colour");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "blue");
  free(v);
  EXPECT_EQ(z->getKey("absent"), nullptr);

  int x;
  // identity returns the pointer it was given.
  EXPECT_EQ(z->identity(&x), &x);
}

TEST_F(Facade, NewMessagePropertiesIsNewMessage) {
  ZalvioMessage *a = z->newMessage("alice");
  ZalvioMessage *b = z->newMessageProperties("alice");
  ZalvioMessage *g = z->newMessageProperties(4u);
  EXPECT_STREQ(a->peer, b->peer);
  EXPECT_EQ(a->flags, b->flags);
  EXPECT_EQ(a->expiry, b->expiry);
  EXPECT_EQ(a->localflags, b->localflags);
  // The two calls give the same defaults but each message gets its own id.
  EXPECT_NE(a->id, b->id);
  // A message for a group has no peer, only the group id.
  EXPECT_EQ(g->peer, nullptr);
  EXPECT_EQ(g->groupid, 4u);
  delete a;
  delete b;
  // The group message is released rather than deleted.
  g->release();
}

TEST_F(Facade, EndToEndLevelFollowsEnable) {
  ZalvioEndToEndEncryption *e = z->getEndToEndEncryption();
  ASSERT_NE(e, nullptr);
  // While disabled, the level is kept and 0 returned; enabling applies the kept 7, then 9 is
  // applied, and disabling sends 0, giving the expected list.
  EXPECT_EQ(e->setLevel(7), 0);  // disabled: kept, not applied
  EXPECT_TRUE(engine().e2e_levels.empty());
  e->enable(1);
  EXPECT_EQ(e->setLevel(9), 9);
  e->enable(0);
  std::vector<std::pair<int, int>> expected = {{7, 0}, {9, 0}, {0, 0}};
  EXPECT_EQ(engine().e2e_levels, expected);
}

// ---- bad input at the public boundary ---------------------------------------

TEST_F(Facade, NullAndEmptyTextsFailCleanly) {
  const uint64_t ids[1] = {1};
  struct Case {
    const char *call;
    std::function<int()> run;
    int expected;
  } cases[] = {
      {"setPath(null)", [&] { return z->setPath(nullptr); }, -1},
      {"setPath(\"\")", [&] { return z->setPath(""); }, -1},
      {"setDatabase(null)", [&] { return z->setDatabase(nullptr, 1); }, -1},
      {"setDatabase(\"\")", [&] { return z->setDatabase("", 0); }, -1},
      {"backupDatabase(null)", [&] { return z->backupDatabase(nullptr); }, -1},
      {"restoreDatabase(\"\")", [&] { return z->restoreDatabase(""); }, -1},
      {"setAccessToken(null)", [&] { return z->setAccessToken(nullptr); }, -1},
      {"setAccessToken(\"\")", [&] { return z->setAccessToken(""); }, -1},
      {"setAccessToken(short)", [&] { return z->setAccessToken("abc"); }, -1},
      {"setUploadUrl(null)", [&] { return z->setUploadUrl(nullptr, nullptr); }, -1},
      {"setUploadUrl(ftp)", [&] { return z->setUploadUrl("ftp://h/", ""); }, -1},
      {"setKey(null, v)", [&] { return z->setKey(nullptr, "v"); }, -1},
      {"setKey(k, null)", [&] { return z->setKey("k", nullptr); }, -1},
      {"getKey(null)", [&] { return z->getKey(nullptr) ? 0 : -1; }, -1},
      {"getKey(\"\")", [&] { return z->getKey("") ? 0 : -1; }, -1},
      {"deleteKey(null)", [&] { return z->deleteKey(nullptr); }, -1},
      {"deleteConversation(null, 0)", [&] { return z->deleteConversation(nullptr, 0, 0); }, -1},
      {"deleteConversation(\"\", 0)", [&] { return z->deleteConversation("", 0, 5); }, -1},
      {"sendActivity(null, 0)", [&] { return z->sendActivity(nullptr, 0, 3, 0, 0); }, -1},
      {"wipeMessages(null)", [&] { return z->wipeMessages(nullptr, 3, 0); }, -1},
      {"deleteMessages(count 0)", [&] { return z->deleteMessages(ids, 0, 0); }, -1},
      {"setBufferSize(0)", [&] { return z->setBufferSize(0, 0); }, -1},
      {"setBufferSize(-5)", [&] { return z->setBufferSize(-5, 0); }, -1},
      {"setAppName(null)", [&] { z->setAppName(nullptr); return 0; }, 0},
      {"newMessage(null, 0)", [&] { ZalvioMessage *m = z->newMessage(nullptr, 0u); int r = m->isSameConversation("a", 0); delete m; return r; }, 0},
      {"ZalvioIsUTF8(null)", [&] { return ZalvioIsUTF8(nullptr, 4); }, 0},
      {"getPeerName(null)", [&] { return z->getEndToEndEncryption()->getPeerName(nullptr) ? 0 : -1; }, -1},
      {"getFingerprint(null)", [&] { char *f = z->getEndToEndEncryption()->getFingerprint(nullptr); int r = f && !*f ? 0 : -1; free(f); return r; }, 0},
  };
  // The data directory is captured to check that no refused call changed it.
  std::string base = z->getBasePath();
  for (const Case &c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;
  // Nothing refused reached the store, and the data directory stayed.
  EXPECT_TRUE(engine().opened.empty());
  EXPECT_TRUE(engine().conversation_deletes.empty());
  EXPECT_TRUE(engine().deletes.empty());
  EXPECT_TRUE(engine().activities.empty());
  EXPECT_EQ(std::string(z->getBasePath()), base);
}

// ---- calls ------------------------------------------------------------------

TEST_F(Facade, CallStatusesReachTheCallListener) {
  struct Calls : ZalvioCallListener {
    std::vector<std::pair<uint32_t, std::string>> seen;
    // Keeps each status with its peer, a null peer recorded as empty.
    void onCallStatus(uint32_t, uint32_t status, const char *peer) override {
      seen.emplace_back(status, peer ? peer : "");
    }
  } l;
  ASSERT_EQ(0, ZalvioCallSetListener(&l));
  sink->on_call(5, 77, 1, "u1001", 0, 0, 0, 0, 0);
  // The 0x40000000 bit marks a proxy media operation, which the call listener must not hear.
  sink->on_call(0, 77, 1, nullptr, 0, 0x40000000, 0, 0, 0);  // a proxy media operation, not a status
  sink->on_call(5, 77, 64, nullptr, 0, 0, 0, 0, 0);
  ASSERT_EQ(0, ZalvioCallSetListener(nullptr));
  // With the listener cleared, status 65 is not heard, so only 1 and 64 are seen.
  sink->on_call(5, 77, 65, nullptr, 0, 0, 0, 0, 0);
  EXPECT_EQ((std::vector<std::pair<uint32_t, std::string>>{{1, "u1001"}, {64, ""}}), l.seen);
  EXPECT_EQ(-1, ZalvioCallStart("", 0));
  // An empty or null peer refuses a call start.
  EXPECT_EQ(-1, ZalvioCallStart(nullptr, 0));
}

// ---- a received rich message ---------------------------------------------------

// Keeps the rich fields of the last message heard.
class RichListener : public RecordingListener {
 public:
  int onMessage(ZalvioMessage &m) override {
    // Null texts become "-", so a missing field is visible in the joined string.
    auto text = [](const char *s) { return std::string(s ? s : "-"); };
    fields = text(m.getMessage()) + "|" + text(m.getTitle()) + "|" + text(m.getSubtitle()) + "|" +
             text(m.getFile()->url) + "|" +
             std::string((const char *)m.getFile()->thumbnail, m.getFile()->thumbnailLength);
    // A data length of 0 shows the encoded payload itself is not handed out as data.
    data_length = m.getData()->length;
    return RecordingListener::onMessage(m);
  }
  std::string fields;
  uint32_t data_length = 99;
};

TEST_F(Facade, AReceivedRichMessageShowsItsFieldsNotItsPayload) {
  RichListener l;
  z->setListener(&l);
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.message = "look at https://example.test/menu";
  b.title = "Lunch menu";
  b.subtitle = "Soup & salad";
  b.fileurl = "https://example.test/menu";
  b.thumbnail = (const uint8_t *)"JPEG";
  b.thumbnail_len = 4;
  b.lat = b.lon = RICH_NO_COORDINATE;
  uint8_t *payload = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(rich_encode(&b, &payload, &len), 0);
  MessageParams p = record(90, MSG_FLAG_RICH);
  sink->on_message(&p, "bob", payload, len);
  EXPECT_EQ(l.fields, "look at https://example.test/menu|Lunch menu|Soup & salad|https://example.test/menu|JPEG");
  EXPECT_EQ(l.data_length, 0u);

  // A payload that does not decode shows no fields (and reads nothing past its end).
  MessageParams bad = record(91, MSG_FLAG_RICH);
  // Half the payload does not decode: every text field reads "-" and the thumbnail is empty.
  sink->on_message(&bad, "bob", payload, len / 2);
  EXPECT_EQ(l.fields, "-|-|-|-|");
  free(payload);
}
