/*
 * Runs the read-session API against a real store. The Reader fixture saves messages through the
 * database, opens sessions in a ReadSessionList and reads pages into a Collector, which copies out
 * every delivered row. FakeReadHost stands in for the host. It keeps SessionCounters per
 * conversation, keyed by group id or peer, and logs receipt, presence and control-send calls so
 * tests can check their order. Most tests check both the rows delivered and the status each row is
 * left with, read back from the messages table by SQL. Later tests trace statements to check query
 * plans, run the schema upgrade, and close a session from inside its own page.
 */
#include "app/readdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store_helper.h"
#include "support/capture.h"

namespace {

// One delivered row, copied out of the parameters and buffers passed to on_message so it stays
// usable after the call returns; `session` comes from aux32, which the tests compare with the
// session id.
struct Delivered {
  uint64_t id;
  uint16_t status;
  uint16_t channel;
  uint32_t gid;
  uint64_t flags;
  uint64_t when;
  uint32_t agesent;
  uint8_t origin;
  uint32_t session;
  void *listener;
  std::string peer;
  std::string text;
};

// The delivery target: keeps every row; returns -1 for the row numbered
// `stop_at` (1-based) of the current read.
struct Collector : INotify {
  // Rows pile up across reads unless cleared; Reader::page clears them, but direct calls to
  // read_session_read do not.
  std::vector<Delivered> rows;
  // With 0 the listener never stops, since rows.size() is at least 1 after the push; with 1 it
  // stops on the first row of the read.
  int stop_at = 0;
  int on_message(MessageParams *p, const char *peer, const uint8_t *payload,
                 uint32_t len) override {
    // The row is stored before the stop check, so the row the listener stops on is still recorded;
    // a null peer becomes "", and the payload is copied by length so embedded zero bytes survive.
    rows.push_back({p->id, p->status, p->channel, p->groupid, p->flags, p->when, p->agesent,
                    p->origin, p->aux32, p->listener, peer ? peer : "",
                    std::string((const char *)payload, len)});
    return (int)rows.size() == stop_at ? -1 : 0;
  }
  // Ids in delivery order, the form the expected vectors below are written in.
  std::vector<uint64_t> ids() const {
    std::vector<uint64_t> r;
    for (const Delivered &d : rows) r.push_back(d.id);
    return r;
  }
};

struct FakeReadHost : ReadHost {
  // operator[] creates zeroed counters on first lookup, so read_counters never returns null;
  // std::map nodes do not move, so a pointer or reference handed out stays valid.
  std::map<std::string, SessionCounters> counters;
  // Every notification, in call order, formatted with the same key as the counters.
  std::vector<std::string> calls;
  bool sync_enabled = true;
  int send_result = 0;
  std::vector<MessageParams> sent;
  std::vector<std::string> sent_to;

  // A nonzero gid gives "g7"; otherwise the key is "p" plus the peer, e.g. "palice". A group
  // session and a person session therefore never share counters, even for the same address.
  static std::string key(uint32_t gid, const char *peer) {
    return gid ? "g" + std::to_string(gid) : std::string("p") + (peer ? peer : "");
  }
  SessionCounters *read_counters(uint32_t gid, const char *peer) override {
    return &counters[key(gid, peer)];
  }
  void read_receipt_owed(uint32_t gid, const char *peer) override {
    calls.push_back("receipt " + key(gid, peer));
  }
  void read_presence_reset(const char *peer) override { calls.push_back(std::string("reset ") + peer); }
  void read_presence_query(const char *peer) override { calls.push_back(std::string("query ") + peer); }
  bool read_sync_enabled() override { return sync_enabled; }
  // Each control send is recorded before send_result is returned, so a test can make the send fail
  // and still see what was sent.
  int read_send_control(MessageParams *p, const char *peer, const uint8_t *, uint32_t) override {
    sent.push_back(*p);
    sent_to.push_back(peer ? peer : "(none)");
    return send_result;
  }
};

// db and host come from StoreFixture; host2 is the read host passed to every session call.
struct Reader : StoreFixture {
  // Base classes are built before members, so db already exists when its handle is taken here.
  sqlite3 *h = db.handle();
  FakeReadHost host2;
  ReadSessionList list;
  Collector out;
  // Pre-incremented in add, so the first id is 1001 and a later add always gets a larger id.
  uint64_t next_id = 1000;
  Reader() { read_sessions_init(&list); }
  ~Reader() { read_sessions_destroy(&list); }

  // Parameters are zeroed so unset fields are 0; the expiry of 3600 is the one the outbox tests
  // measure against, where a row at now - 3601000 counts as expired.
  uint64_t add(const char *peer, uint32_t gid, uint16_t status, uint64_t ts,
               const std::string &text = "hi", uint16_t channel = 0) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = ++next_id;
    p.groupid = gid;
    p.status = status;
    p.when = ts;
    p.channel = channel;
    p.expiry = 3600;
    db.saveMessage(&p, peer, (const uint8_t *)text.data(), (uint32_t)text.size());
    return p.id;
  }
  // Session id 0 asks for a new session; the result is the new id or -1. Passing an existing id to
  // read_session_create pauses, resumes or closes that session instead.
  int open(uint32_t flags, const char *peer, uint32_t gid = 0, const char *search = nullptr,
           uint64_t tid = 0, INotify *listener = nullptr) {
    return read_session_create(&list, &db, &host2, 0, flags, tid, peer, gid, search, listener);
  }
  // Reads one page into a fresh collection.
  int page(int id, int count) {
    out.rows.clear();
    return read_session_read(&list, &db, &host2, &out, (uint32_t)id, count);
  }
  // Reads the stored status, not the delivered one, to see what a read wrote back.
  int status(uint64_t id) {
    return (int)sql_int(h, "select status from messages where mid='" + std::to_string(id) + "'");
  }
};

// Half-open range [from, to).
std::vector<uint64_t> slice(const std::vector<uint64_t> &v, size_t from, size_t to) {
  return std::vector<uint64_t>(v.begin() + from, v.begin() + to);
}

}  // namespace

// Backward pages of 10 over 25 messages, five of them in each millisecond
// so that page boundaries fall inside a millisecond; other conversations
// (the same address inside a group among them) never leak in.
TEST(ReadSession, BackwardPagesKeepRowsSharingAMillisecond) {
  Reader r;
  // i / 5 puts five consecutive rows in each timestamp: i = 0..4 at T, 5..9 at T + 10, up to
  // 20..24 at T + 40.
  uint64_t T = r.host.now - 100000;
  std::vector<uint64_t> alice;  // oldest first
  for (int i = 0; i < 25; i++) {
    // Bob's row and alice's group-7 row share every timestamp with alice's own row, so only the
    // conversation filter keeps them out.
    alice.push_back(r.add("alice", 0, MSG_STATUS_RECEIVED_READ, T + (i / 5) * 10));
    r.add("bob", 0, MSG_STATUS_RECEIVED_READ, T + (i / 5) * 10);
    r.add("alice", 7, MSG_STATUS_RECEIVED_READ, T + (i / 5) * 10);
  }
  int id = r.open(0, "alice");
  ASSERT_GT(id, 0);

  std::vector<uint64_t> seen;
  // Expected row count of each page and the flags its last row must carry.
  const struct {
    int rows;
    uint64_t last_flags;
  } pages[] = {{10, READ_FLAG_LAST}, {10, READ_FLAG_LAST}, {5, READ_FLAG_LAST | READ_FLAG_END}};
  for (const auto &pg : pages) {
    ASSERT_EQ(r.page(id, 10), pg.rows);
    EXPECT_EQ(r.out.rows.back().flags & 0x4800000, pg.last_flags);
    // Only the last row of a page carries flags; every earlier row has none.
    for (size_t i = 0; i + 1 < r.out.rows.size(); i++) EXPECT_EQ(r.out.rows[i].flags, 0u);
    for (const Delivered &d : r.out.rows) {
      EXPECT_EQ(d.peer, "alice");
      EXPECT_EQ(d.gid, 0u);
      EXPECT_EQ(d.origin, ORIGIN_SESSION_READ);
      EXPECT_EQ(d.session, (uint32_t)id);
      // T + 40 is the newest timestamp stored.
      EXPECT_LE(d.when, T + 40);
    }
    for (uint64_t x : r.out.ids()) seen.push_back(x);
  }
  // Newest first, each exactly once.
  std::vector<uint64_t> sorted = seen;
  // alice is in ascending id order, so equality after sorting proves every row arrived exactly
  // once.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, alice);
  for (size_t i = 1; i < seen.size(); i++)
    EXPECT_GE(r.db.getMessageTime(seen[i - 1]), r.db.getMessageTime(seen[i]));

  // Exhausted: no row, and the cursor is back at the newest.
  EXPECT_EQ(r.page(id, 10), 0);
  // After the empty read the session starts over at the newest row, so this page repeats the first
  // ten seen.
  ASSERT_EQ(r.page(id, 10), 10);
  EXPECT_EQ(r.out.ids(), slice(seen, 0, 10));
}

TEST(ReadSession, ForwardReadStopsAtItsStart) {
  Reader r;
  uint64_t T = r.host.now;
  std::vector<uint64_t> old;
  // Five rows in the past, T - 5000 to T - 4996.
  for (int i = 0; i < 5; i++) old.push_back(r.add("alice", 0, MSG_STATUS_SENT, T - 5000 + i));
  // A forward session stops at its start, so this row is never delivered although it is stored.
  r.add("alice", 0, MSG_STATUS_SENT, T + 5);  // stored with a time ahead of now
  int id = r.open(READ_FORWARD, "alice");
  ASSERT_EQ(r.page(id, 3), 3);
  EXPECT_EQ(r.out.ids(), slice(old, 0, 3));
  // The clock moves and two rows arrive after the session opened at T; both are later than T, so
  // neither is read.
  r.host.now = T + 100;
  r.add("alice", 0, MSG_STATUS_SENT, T + 1);
  r.add("alice", 0, MSG_STATUS_SENT, T + 50);
  ASSERT_EQ(r.page(id, 3), 2);
  EXPECT_EQ(r.out.ids(), slice(old, 3, 5));
  // Every bit of the mask is set on the last row of this final page.
  EXPECT_EQ(r.out.rows.back().flags & 0x4800000, (uint64_t)0x4800000);
}

// Which rows a page selects, by flags, thread and search text.
TEST(ReadSession, Filters) {
  Reader r;
  uint64_t T = r.host.now - 10000;
  // The text holds %, _, a quote, a backslash and invalid UTF-8 bytes, so each search case below
  // can check that character is matched literally.
  uint64_t sent = r.add("alice", 0, MSG_STATUS_SENT, T + 1, "hello 100% _x_ o'k \\ \xff\xfe");
  // "1000" is there so that "1_00" would match it if the underscore acted as a single-character
  // wildcard; that case expects 0 rows.
  uint64_t unread = r.add("alice", 0, MSG_STATUS_UNREAD, T + 2, "plain 1000 words");
  uint64_t missed = r.add("alice", 0, MSG_STATUS_CALL_MISSED, T + 3);
  uint64_t in_call = r.add("alice", 0, MSG_STATUS_CALL_INCOMING, T + 4);
  uint64_t out_call = r.add("alice", 0, MSG_STATUS_CALL_OUTGOING, T + 5);
  // A channel of 64 keeps this row out of every case's expected ids.
  uint64_t high_channel = r.add("alice", 0, MSG_STATUS_SENT, T + 6, "x", 64);
  (void)high_channel;
  // The file path makes `sent` the only row READ_FILES selects.
  r.db.executeSQL(("update messages set filepath='/data/file.jpg' where mid='" +
                   std::to_string(sent) + "'").c_str());
  r.db.executeSQL(("update messages set tid=9 where mid='" + std::to_string(unread) + "'").c_str());

  const struct {
    const char *name;
    uint32_t flags;
    uint64_t tid;
    const char *search;
    int rv;
    std::vector<uint64_t> ids;  // newest first
  } cases[] = {
      {"default hides call records", 0, 0, nullptr, 2, {unread, sent}},
      {"unread only", READ_INCLUDE_UNREAD, 0, nullptr, 1, {unread}},
      {"include without a kind", READ_INCLUDE, 0, nullptr, -1, {}},
      {"missed calls shown", READ_MISSED_CALLS, 0, nullptr, 3, {missed, unread, sent}},
      {"every call", READ_MISSED_CALLS | READ_INCOMING_CALLS | READ_OUTGOING_CALLS, 0, nullptr, 5,
       {out_call, in_call, missed, unread, sent}},
      {"only outgoing calls", READ_INCLUDE | READ_OUTGOING_CALLS, 0, nullptr, 1, {out_call}},
      {"files", READ_FILES, 0, nullptr, 1, {sent}},
      {"thread", 0, 9, nullptr, 1, {unread}},
      {"percent is literal", 0, 0, "100%", 1, {sent}},
      {"underscore is literal", 0, 0, "_x_", 1, {sent}},
      {"underscore does not match a digit", 0, 0, "1_00", 0, {}},
      {"quote", 0, 0, "o'k", 1, {sent}},
      {"backslash", 0, 0, "\\", 1, {sent}},
      {"invalid utf-8", 0, 0, "\xff\xfe", 1, {sent}},
      {"injection attempt", 0, 0, "%' or 1=1 --", 0, {}},
  };
  for (const auto &c : cases) {
    // Cases without search text deliver this row and mark it read, so its status is rewritten
    // before each case to give every case the same starting state.
    r.db.executeSQL(("update messages set status=18 where mid='" + std::to_string(unread) + "'").c_str());
    int id = r.open(c.flags, "alice", 0, c.search, c.tid);
    EXPECT_EQ(r.page(id, 10), c.rv) << c.name;
    EXPECT_EQ(r.out.ids(), c.ids) << c.name;
    // Each case gets its own session, closed before the next opens.
    read_session_close(&r.list, (uint32_t)id);
  }
  // Reading with a search text marks nothing read.
  EXPECT_EQ(r.status(unread), MSG_STATUS_UNREAD);
  // Without search text the same read delivers unread and sent, and marks unread read.
  int id = r.open(0, "alice");
  EXPECT_EQ(r.page(id, 10), 2);
  EXPECT_EQ(r.status(unread), MSG_STATUS_RECEIVED_READ);
}

// Only the unread rows a page delivered become read: an older unread row
// beyond the page stays unread, and a row of another conversation that
// falls between them in time is untouched.
TEST(ReadSession, PageMarksOnlyDeliveredRowsRead) {
  Reader r;
  uint64_t T = r.host.now - 10000;
  // Newest first, alice's own rows are b (T+6), the sent row (T+5), a (T+4) and older (T+1), so a
  // page of 3 stops before older.
  uint64_t older = r.add("alice", 0, MSG_STATUS_UNREAD, T + 1);
  uint64_t bob = r.add("bob", 0, MSG_STATUS_UNREAD, T + 2);
  uint64_t group = r.add("alice", 7, MSG_STATUS_UNREAD, T + 3);
  uint64_t a = r.add("alice", 0, MSG_STATUS_UNREAD, T + 4);
  r.add("alice", 0, MSG_STATUS_SENT, T + 5);
  uint64_t b = r.add("alice", 0, MSG_STATUS_UNREAD, T + 6);
  int id = r.open(0, "alice");
  ASSERT_EQ(r.page(id, 3), 3);
  // rows[0] is b, delivered with the status it had before the page marked it read.
  EXPECT_EQ(r.out.rows[0].status, MSG_STATUS_UNREAD);  // delivered as it was stored
  EXPECT_EQ(r.status(a), MSG_STATUS_RECEIVED_READ);
  EXPECT_EQ(r.status(b), MSG_STATUS_RECEIVED_READ);
  EXPECT_EQ(r.status(older), MSG_STATUS_UNREAD);
  EXPECT_EQ(r.status(bob), MSG_STATUS_UNREAD);
  EXPECT_EQ(r.status(group), MSG_STATUS_UNREAD);

  // A listener stop leaves the kept row unread and first on the next page.
  int id2 = r.open(0, nullptr, 7);
  r.add("carol", 7, MSG_STATUS_UNREAD, T + 7);
  uint64_t newest = r.add("dave", 7, MSG_STATUS_UNREAD, T + 8);
  r.out.stop_at = 1;
  // The count includes the row the listener stopped on.
  EXPECT_EQ(r.page(id2, 10), 1);
  EXPECT_EQ(r.out.ids(), std::vector<uint64_t>{newest});
  // The stopped-on row is marked read, and the next page starts after it.
  EXPECT_EQ(r.status(newest), MSG_STATUS_RECEIVED_READ);
  EXPECT_EQ(sql_int(r.h, "select count(1) from messages where gid=7 and status=18"), 2);
  r.out.stop_at = 0;
  // The next page delivers carol's row, then group, the two gid 7 rows still left.
  ASSERT_EQ(r.page(id2, 10), 2);
  EXPECT_EQ(r.out.rows.back().id, group);
}

TEST(ReadSession, RowConversion) {
  Reader r;
  r.host.now = 1900000000000ull;  // past the old fixed limit of 1.8e12
  uint64_t N = r.host.now;
  // Older than the clock, so it is delivered with its stored time unchanged.
  uint64_t fine = r.add("alice", 0, MSG_STATUS_SENT, 1850000000000ull);
  // More than 86400000 ahead of now: delivered with `when` replaced by now, and logged. `soon`,
  // only 1000 ahead, keeps its time.
  uint64_t ahead = r.add("alice", 0, MSG_STATUS_SENT, N + 86400000ull + 1);
  uint64_t soon = r.add("alice", 0, MSG_STATUS_SENT, N + 1000);  // ahead, but not bad
  // An outbox row this old is delivered as expired, and its stored status changes too; kept_out,
  // one unit newer and flagged DB_FLAG_NO_EXPIRY, stays in the outbox.
  uint64_t expired = r.add("alice", 0, MSG_STATUS_OUTBOX, N - 3601000);
  uint64_t kept_out = r.add("alice", 0, MSG_STATUS_OUTBOX, N - 3601000 + 1);
  r.db.setMessageFlags(kept_out, DB_FLAG_NO_EXPIRY, 0);
  // An unread row kept 10 s after reading and 100 s after receipt; a read
  // row without deadline keeps its stored value.
  uint64_t unread = r.add("alice", 0, MSG_STATUS_UNREAD, N - 5000);
  // agerd and rts give the unread row a deadline, so its delivered agesent (6) is computed instead
  // of the stored 77; `plain` has none and keeps 77.
  r.db.executeSQL(("update messages set agerd=10, ages=77, rts=" + std::to_string(N + 100000) +
                   " where mid='" + std::to_string(unread) + "'").c_str());
  uint64_t plain = r.add("alice", 0, MSG_STATUS_RECEIVED_READ, N - 6000);
  r.db.executeSQL(("update messages set ages=77 where mid='" + std::to_string(plain) + "'").c_str());

  int id = r.open(0, "alice");
  StdoutCapture log;
  // The newest stored row is `ahead`, so a page of one delivers it first.
  ASSERT_EQ(r.page(id, 1), 1);
  EXPECT_EQ(r.out.rows[0].id, ahead);
  EXPECT_EQ(r.out.rows[0].when, N);
  // The cursor kept the stored time of `ahead`, not the replaced one.
  ASSERT_EQ(r.page(id, 1), 1);
  // Had the cursor kept the replaced time N, the seek after it would skip `soon` at N + 1000.
  EXPECT_EQ(r.out.rows[0].id, soon);
  EXPECT_EQ(r.out.rows[0].when, N + 1000);
  // The rest: fine, expired, kept_out, unread and plain.
  ASSERT_EQ(r.page(id, 10), 5);
  EXPECT_TRUE(log.contains("*** BUG *** DB read `when` is corrupted: " + std::to_string(N + 86400001)));
  std::map<uint64_t, Delivered> by_id;
  for (const Delivered &d : r.out.rows) by_id[d.id] = d;
  EXPECT_EQ(by_id[expired].status, MSG_STATUS_EXPIRED);
  EXPECT_EQ(r.status(expired), MSG_STATUS_EXPIRED);
  EXPECT_EQ(by_id[kept_out].status, MSG_STATUS_OUTBOX);
  EXPECT_EQ(r.status(kept_out), MSG_STATUS_OUTBOX);
  EXPECT_EQ(by_id[fine].when, 1850000000000ull);
  EXPECT_EQ(by_id[unread].agesent, 6u);  // read deadline N + 5000
  EXPECT_EQ(by_id[plain].agesent, 77u);
}

// The conversation list: latest row of each conversation, one row each,
// unread counts in `channel`.
TEST(ReadSession, Summary) {
  Reader r;
  uint64_t T = r.host.now - 100000;
  r.add("alice", 0, MSG_STATUS_UNREAD, T + 1);
  uint64_t alice_last = r.add("alice", 0, MSG_STATUS_UNREAD, T + 20);
  // Newer than alice_last, but a call record is neither the row shown nor counted as unread.
  r.add("alice", 0, MSG_STATUS_CALL_INCOMING, T + 30);  // not the one shown
  r.add("alice", 0, MSG_STATUS_SENT, T + 35, "x", 64);  // not an ordinary channel
  // Stored with empty text; the summary delivers a single blank instead.
  uint64_t bob_last = r.add("bob", 0, MSG_STATUS_SENT, T + 20, "");
  r.add("carol", 7, MSG_STATUS_UNREAD, T + 2);
  r.add("carol", 7, MSG_STATUS_UNREAD, T + 3);
  uint64_t g7_last = r.add("dave", 7, MSG_STATUS_UNREAD, T + 10);
  uint64_t g8_last = r.add("carol", 8, MSG_STATUS_RECEIVED_READ, T + 5);
  r.add("erin", 0, MSG_STATUS_RECEIVED_READ, T + 3);
  // Same time as g7_last, so both rows tie on timestamp in the summary order.
  uint64_t erin_last = r.add("erin", 0, MSG_STATUS_RECEIVED_READ, T + 10);  // same ms as g7

  int id = r.open(READ_SUMMARY, nullptr);
  // A count of 0 delivers every conversation here: five, one row each.
  ASSERT_EQ(r.page(id, 0), 5);
  std::map<uint64_t, Delivered> by_id;
  for (const Delivered &d : r.out.rows) {
    EXPECT_EQ(d.origin, ORIGIN_SUMMARY_READ);
    by_id[d.id] = d;
  }
  ASSERT_EQ(by_id.size(), 5u);
  // alice's two unread rows; the call record and the channel-64 row do not count.
  EXPECT_EQ(by_id[alice_last].channel, 2);
  EXPECT_EQ(by_id[bob_last].channel, 0);
  EXPECT_EQ(by_id[bob_last].text, " ");  // no text: a blank
  // carol's two unread rows plus dave's one; the group is one conversation.
  EXPECT_EQ(by_id[g7_last].channel, 3);  // the group's, not only dave's
  EXPECT_EQ(by_id[g8_last].channel, 0);
  EXPECT_EQ(by_id[erin_last].channel, 0);
  // A summary does not mark anything read.
  EXPECT_EQ(r.status(alice_last), MSG_STATUS_UNREAD);

  // In pages of 2: every conversation once, newest first.
  int id2 = r.open(READ_SUMMARY, nullptr);
  std::vector<uint64_t> seen;
  for (int i = 0; i < 3; i++) {
    r.page(id2, 2);
    for (uint64_t x : r.out.ids()) seen.push_back(x);
  }
  ASSERT_EQ(seen.size(), 5u);
  // alice_last and bob_last share T + 20, so either may come first.
  EXPECT_TRUE(seen[0] == alice_last || seen[0] == bob_last);
  // Three pages of 2 return 2, 2 and 1 rows; a set of size 5 proves no conversation repeats across
  // pages.
  EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()).size(), 5u);
  for (size_t i = 1; i < seen.size(); i++)
    EXPECT_GE(r.db.getMessageTime(seen[i - 1]), r.db.getMessageTime(seen[i]));

  // Per thread: one row per conversation and thread.
  r.db.executeSQL(("update messages set tid=5 where mid='" + std::to_string(alice_last) + "'").c_str());
  // With threads, alice splits into thread 5 (alice_last) and thread 0 (her older unread row),
  // giving 6 rows.
  int id3 = r.open(READ_SUMMARY | READ_SUMMARY_THREADS, nullptr);
  EXPECT_EQ(r.page(id3, 0), 6);
  // A thread id limits the summary to that thread; the unread count of 1 covers only alice_last.
  int id4 = r.open(READ_SUMMARY, nullptr, 0, nullptr, 5);
  ASSERT_EQ(r.page(id4, 0), 1);
  EXPECT_EQ(r.out.rows[0].id, alice_last);
  EXPECT_EQ(r.out.rows[0].channel, 1);
}

TEST(ReadSession, SessionsAndCounters) {
  Reader r;
  Collector app_a, app_b;
  r.add("alice", 0, MSG_STATUS_UNREAD, r.host.now - 10);
  // A reference into the map, which stays valid while sessions update these counters.
  SessionCounters &c = r.host2.counters["palice"];

  // A plain session raises only `open`.
  int plain = r.open(0, "alice", 0, nullptr, 0, &app_a);
  EXPECT_EQ(c.open, 1u);
  EXPECT_EQ(c.receipts, 0u);
  int ra = r.open(READ_RECEIPTS, "alice", 0, nullptr, 0, &app_a);
  int rb = r.open(READ_RECEIPTS | READ_NO_PRESENCE, "alice", 0, nullptr, 0, &app_b);
  EXPECT_EQ(c.open, 3u);
  EXPECT_EQ(c.receipts, 2u);
  EXPECT_EQ(c.active, 2u);
  // A second receipts session of the same listener pauses the first.
  int ra2 = r.open(READ_RECEIPTS, "alice", 0, nullptr, 0, &app_a);
  EXPECT_EQ(c.active, 2u);
  EXPECT_EQ(c.receipts, 3u);
  // Searching or summary sessions are not counted.
  r.open(READ_RECEIPTS, "alice", 0, "x");
  r.open(READ_SUMMARY, nullptr);
  EXPECT_EQ(c.open, 4u);

  // Pause and resume through the create operation.
  EXPECT_EQ(read_session_create(&r.list, &r.db, &r.host2, rb, 0, 0, "alice", 0, nullptr, &app_b), rb);
  EXPECT_EQ(c.active, 1u);
  r.host2.calls.clear();
  // Resuming with READ_RECEIPTS makes the session active again and owes the conversation exactly
  // one receipt.
  EXPECT_EQ(read_session_create(&r.list, &r.db, &r.host2, rb, READ_RECEIPTS, 0, "alice", 0, nullptr,
                                &app_b),
            rb);
  EXPECT_EQ(c.active, 2u);
  EXPECT_EQ(r.host2.calls, std::vector<std::string>{"receipt palice"});
  EXPECT_EQ(sql_int(r.h, "select count(1) from messages where status=18"), 0);

  // Presence: reset on open, queried unless asked not to.
  r.host2.calls.clear();
  // Each open logs a receipt, then a presence reset, then a query. READ_NO_PRESENCE drops only the
  // query, and a group session logs just its receipt.
  r.open(0, "bob");
  r.open(READ_NO_PRESENCE, "carol");
  r.open(0, nullptr, 7);
  EXPECT_EQ(r.host2.calls,
            (std::vector<std::string>{"receipt pbob", "reset bob", "query bob", "receipt pcarol",
                                      "reset carol", "receipt g7"}));

  // Closing: counters come back down and never below zero; ids are gone.
  EXPECT_EQ(read_session_create(&r.list, &r.db, &r.host2, ra, READ_CLOSE, 0, nullptr, 0, nullptr,
                                nullptr),
            0);
  EXPECT_EQ(read_session_close(&r.list, ra2), 0);
  EXPECT_EQ(read_session_close(&r.list, rb), 0);
  EXPECT_EQ(read_session_close(&r.list, plain), 0);
  EXPECT_EQ(c.open, 0u);
  EXPECT_EQ(c.receipts, 0u);
  EXPECT_EQ(c.active, 0u);
  // Every operation on a closed id fails with -1.
  for (int gone : {ra, ra2, rb, plain}) {
    EXPECT_EQ(read_session_close(&r.list, gone), -1);
    EXPECT_EQ(r.page(gone, 10), -1);
    EXPECT_EQ(read_session_count(&r.list, &r.db, gone, READ_COUNT_ALL), -1);
    EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, gone, 10), -1);
  }
  // An id never issued fails the same way.
  EXPECT_EQ(r.page(12345, 10), -1);

  // Delivered rows carry the session's listener; every id is distinct.
  int s1 = r.open(0, "alice", 0, nullptr, 0, &app_b);
  ASSERT_EQ(r.page(s1, 1), 1);
  // The session's listener pointer is passed along on every delivered row.
  EXPECT_EQ(r.out.rows[0].listener, &app_b);
  EXPECT_NE(s1, ra);

  // This store was never opened with createDB, so creating a session on it fails.
  ZalvioDB closed(&r.host);
  EXPECT_EQ(read_session_create(&r.list, &closed, &r.host2, 0, 0, 0, "alice", 0, nullptr, nullptr), -1);
}

TEST(ReadSession, Counts) {
  Reader r;
  uint64_t T = r.host.now - 1000;
  // alice's person conversation, excluding the group row and the channel-64 row, has four rows;
  // the search session sees only this one.
  r.add("alice", 0, MSG_STATUS_UNREAD, T, "needle 50%");
  r.add("alice", 0, MSG_STATUS_RECEIVED_READ, T + 1);
  r.add("alice", 0, MSG_STATUS_SENT, T + 2);
  r.add("alice", 0, 131, T + 3);
  r.add("alice", 0, MSG_STATUS_SENT, T + 4, "x", 64);  // channels above 63 are not counted
  r.add("alice", 7, MSG_STATUS_UNREAD, T + 5);         // alice inside a group
  r.add("bob", 7, MSG_STATUS_SENT, T + 6);
  int id = r.open(0, "alice");
  int group = r.open(0, nullptr, 7);
  int search = r.open(0, "alice", 0, "50%");
  const struct {
    int session;
    int selector;
    int count;
  } cases[] = {
      {id, READ_COUNT_ALL, 4},      {id, MSG_STATUS_UNREAD, 1}, {id, READ_COUNT_OUTGOING, 2},
      {id, READ_COUNT_INCOMING, 2}, {id, READ_COUNT_FAILED, 1}, {group, READ_COUNT_ALL, 2},
      {group, MSG_STATUS_SENT, 1},  {search, READ_COUNT_ALL, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read_session_count(&r.list, &r.db, c.session, c.selector), c.count)
        << c.session << " " << c.selector;
  // With gid 0, the count is filtered by peer.
  EXPECT_EQ(read_count_conversation(&r.db, 0, "alice", 0, READ_COUNT_ALL), 4);
  // A nonzero gid counts the whole group, bob's row included, and ignores the peer.
  EXPECT_EQ(read_count_conversation(&r.db, 7, "alice", 0, READ_COUNT_ALL), 2);  // gid wins
  // The quote is part of the peer value, so nothing matches.
  EXPECT_EQ(read_count_conversation(&r.db, 0, "alice'--", 0, READ_COUNT_ALL), 0);
}

TEST(ReadSession, PendingRead) {
  Reader r;
  uint64_t N = r.host.now;
  uint64_t a = r.add("alice", 0, MSG_STATUS_OUTBOX, N - 2000);
  uint64_t b = r.add("bob", 0, MSG_STATUS_OUTBOX, N - 1000);
  // Past the expiry, so it is neither counted nor delivered.
  r.add("carol", 0, MSG_STATUS_OUTBOX, N - 3601000);  // expired
  uint64_t d = r.add("dave", 0, MSG_STATUS_OUTBOX, N - 500);
  // The flagged row is also left out of both the count and the read.
  r.db.setMessageFlags(d, DB_FLAG_NO_EXPIRY, 0);
  r.add("erin", 0, MSG_STATUS_SENT, N - 100);
  EXPECT_EQ(r.db.countPendingMessages(), 2);
  StdoutCapture log;
  EXPECT_EQ(read_pending(&r.db, &r.out), 2);
  EXPECT_TRUE(log.contains("Read pending"));
  // Oldest first: a, then b.
  EXPECT_EQ(r.out.ids(), (std::vector<uint64_t>{a, b}));
  EXPECT_EQ(r.out.rows[0].origin, ORIGIN_OUTBOX_RESEND);
  // The last row of the read carries READ_FLAG_LAST.
  EXPECT_EQ(r.out.rows[1].flags & READ_FLAG_LAST, (uint64_t)READ_FLAG_LAST);
}

TEST(ReadSession, SyncFromServer) {
  Reader r;
  uint64_t T = r.host.now - 100000;
  r.add("alice", 0, MSG_STATUS_SENT, T + 1234);
  r.add("alice", 0, MSG_STATUS_SENT, T + 5000);
  r.add("alice", 7, MSG_STATUS_SENT, T - 9000);  // another conversation
  r.add("bob", 0, MSG_STATUS_SENT, T + 9999);

  uint64_t mid = 0;
  // false gives the conversation's oldest time and that row's id in mid; true gives its newest.
  EXPECT_EQ(r.db.conversationTimeBound(0, "alice", false, &mid), T + 1234);
  EXPECT_EQ(r.db.conversationTimeBound(0, "alice", true, nullptr), T + 5000);
  EXPECT_EQ(r.db.conversationTimeBound(7, nullptr, true, nullptr), T - 9000);
  // With gid 0 and no peer, the result is bob's T + 9999, the newest row added.
  EXPECT_EQ(r.db.conversationTimeBound(0, nullptr, true, nullptr), T + 9999);
  // An empty conversation gives 0, and mid, set by the first call, is reset to 0.
  EXPECT_EQ(r.db.conversationTimeBound(0, "nobody", true, &mid), 0u);
  EXPECT_EQ(mid, 0u);

  int id = r.open(0, "alice");
  // The second call sends nothing while the first request is outstanding.
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, id, 20), 1);
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, id, 20), 0);  // outstanding
  ASSERT_EQ(r.host2.sent.size(), 1u);
  const MessageParams &p = r.host2.sent[0];
  EXPECT_EQ(p.type, READ_SYNC_TYPE_CONVERSATION);
  EXPECT_EQ(p.syncid, (uint64_t)id);
  EXPECT_EQ(p.syncext, 20);
  EXPECT_EQ(p.groupid, 0u);
  // Integer division of the oldest time: (T + 1234) / 1000.
  EXPECT_EQ(p.syncref, (T + 1234) / 1000);
  EXPECT_EQ(r.host2.sent_to[0], "alice");

  // A batch that says more may follow lets the session ask again; one
  // that says nothing more exists keeps the mark.
  EXPECT_EQ(read_session_sync_done(&r.list, id, 5, READ_FLAG_LAST), 1);
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, id, 20), 1);
  EXPECT_EQ(read_session_sync_done(&r.list, id, 5, READ_FLAG_LAST | READ_FLAG_END), 1);
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, id, 20), 0);
  // An unknown id returns 0.
  EXPECT_EQ(read_session_sync_done(&r.list, 777, 5, 0), 0);

  int summary = r.open(READ_SUMMARY, nullptr);
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, summary, 100), 1);
  EXPECT_EQ(r.host2.sent.back().type, READ_SYNC_TYPE_SUMMARY);
  EXPECT_EQ(r.host2.sent.back().syncref, (T + 9999) / 1000);
  // A summary sync goes to "1", and its syncref comes from the newest row of the table.
  EXPECT_EQ(r.host2.sent_to.back(), "1");

  // No history on the server, or a failed send: nothing stays outstanding.
  int other = r.open(0, "bob");
  r.host2.sync_enabled = false;
  // With sync disabled nothing is sent or left outstanding, so after the failed send the next call
  // sends again.
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, other, 20), 0);
  r.host2.sync_enabled = true;
  r.host2.send_result = -1;
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, other, 20), -1);
  r.host2.send_result = 0;
  EXPECT_EQ(read_session_sync(&r.list, &r.db, &r.host2, other, 20), 1);
}

// The main reads, as the reader runs them, are index seeks: never a pass
// over the table, and a page never sorts.
static int trace_statement(unsigned, void *ctx, void *p, void *) {
  // Bound values are substituted into the text, so the statement can be rerun as literal SQL under
  // EXPLAIN QUERY PLAN; the copy is freed with sqlite3_free.
  char *sql = sqlite3_expanded_sql((sqlite3_stmt *)p);
  if (sql) ((std::vector<std::string> *)ctx)->push_back(sql);
  sqlite3_free(sql);
  return 0;
}

TEST(ReadSession, QueryPlansUseTheReadIndexes) {
  Reader r;
  uint64_t T = r.host.now - 1000;
  r.add("alice", 0, MSG_STATUS_UNREAD, T);
  r.add("bob", 7, MSG_STATUS_UNREAD, T + 1);
  std::vector<std::string> ran;
  // Every statement the connection runs from here on is appended to ran.
  sqlite3_trace_v2(r.h, SQLITE_TRACE_STMT, trace_statement, &ran);
  // Finds the most recent statement with this prefix and returns its plan, or a marker string that
  // fails every find check and names the prefix.
  auto last_plan = [&](const char *prefix) {
    for (auto it = ran.rbegin(); it != ran.rend(); ++it)
      if (it->compare(0, strlen(prefix), prefix) == 0)
        return sql_rows(r.h, "explain query plan " + *it);
    return std::string("no statement ") + prefix;
  };
  int person = r.open(0, "alice");
  r.page(person, 1);
  // The second page has a cursor, so its statement carries the (ts,mid) row-value bound.
  r.page(person, 1);  // with a cursor
  std::string page = last_plan("select mid");
  EXPECT_NE(page.find("USING INDEX imconv (gid=? AND sender=? AND (ts,mid)<(?,?))"),
            std::string::npos) << page;
  int group = r.open(0, nullptr, 7);
  r.page(group, 1);
  r.page(group, 1);
  std::string group_page = last_plan("select mid");
  EXPECT_NE(group_page.find("USING INDEX imgroup (gid=? AND (ts,mid)<(?,?))"), std::string::npos)
      << group_page;
  for (const std::string &plan : {page, group_page}) {
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
  read_count_conversation(&r.db, 0, "alice", 0, MSG_STATUS_UNREAD);
  std::string unread = last_plan("select count(1)");
  EXPECT_NE(unread.find("USING INDEX imunread (gid=? AND status=? AND sender=?)"),
            std::string::npos) << unread;
  int summary = r.open(READ_SUMMARY, nullptr);
  r.page(summary, 0);
  std::string list = last_plan("with recursive");
  EXPECT_NE(list.find("imconv (gid=? AND sender>?)"), std::string::npos) << list;
  EXPECT_NE(list.find("imunread (gid=? AND status=? AND sender=?)"), std::string::npos) << list;
  EXPECT_EQ(list.find("SCAN messages"), std::string::npos) << list;
  EXPECT_EQ(list.find("SCAN a"), std::string::npos) << list;
  EXPECT_EQ(list.find("SCAN b"), std::string::npos) << list;
  // The outbox walk seeks past its cursor instead of sorting every waiting row.
  Collector sink;
  // The walk starts past this cursor rather than at the first waiting row.
  PendingCursor at = {true, T, 1};
  read_pending(&r.db, &sink, &at);
  std::string outbox = last_plan("select mid");
  EXPECT_NE(outbox.find("USING INDEX ipending (status=? AND (ts,mid)>(?,?))"), std::string::npos)
      << outbox;
  EXPECT_EQ(outbox.find("TEMP B-TREE"), std::string::npos) << outbox;
  // Tracing stops here, so statements run later, including in teardown after ran is gone, never
  // reach the callback.
  sqlite3_trace_v2(r.h, 0, nullptr, nullptr);
}

// An old file gets the read indexes from the upgrade step.
TEST(ReadSession, UpgradeAddsReadIndexes) {
  StoreFixture s;
  // Dropping the read indexes and setting the schema key to 16 makes the file look older.
  s.db.executeSQL("drop index imconv; drop index imgroup; drop index imunread");
  s.db.setKey("dbschema", "16");
  FakeHost host;
  ZalvioDB again(&host);
  // Reopening the file runs the upgrade step, which must rebuild all three indexes.
  ASSERT_EQ(again.createDB(s.file.c_str()), 0);
  EXPECT_EQ(sql_rows(again.handle(),
                     "select name from sqlite_master where name in ('imconv', 'imgroup', "
                     "'imunread') order by name"),
            "imconv\nimgroup\nimunread\n");
  // The schema key is raised to the current version.
  EXPECT_EQ(again.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);
}

// A session closed while one of its pages is being delivered (here by the
// listener itself; in the application by another thread) stays usable
// until that page ends, and is gone afterwards.
TEST(ReadSession, SummaryKeepsAConversationWhoseNewestRowIsAhead) {
  Reader r;
  uint64_t now = r.host.now;
  uint64_t alice_shown = r.add("alice", 0, MSG_STATUS_UNREAD, now - 5000);
  // Rows 60000 ahead of the clock are skipped, yet their conversation still appears through its
  // newest row that is not ahead.
  r.add("alice", 0, MSG_STATUS_UNREAD, now + 60000);  // synchronised, ahead of this clock
  uint64_t bob_last = r.add("bob", 0, MSG_STATUS_SENT, now - 1000);
  uint64_t group_shown = r.add("carol", 9, MSG_STATUS_UNREAD, now - 2000);
  r.add("carol", 9, MSG_STATUS_UNREAD, now + 60000);
  for (uint32_t flags : {0u, (uint32_t)READ_SUMMARY_THREADS}) {
    SCOPED_TRACE(flags);
    int id = r.open(READ_SUMMARY | flags, nullptr);
    // Three conversations, ordered bob, carol's group, alice, with both flag settings.
    ASSERT_EQ(r.page(id, 10), 3);
    std::vector<uint64_t> ids = r.out.ids();
    EXPECT_EQ(ids, (std::vector<uint64_t>{bob_last, group_shown, alice_shown}));
  }
}

TEST(ReadSession, CloseDuringRead) {
  // On the first row, the listener tries a nested read of its own session, then closes that
  // session, then records the row.
  struct Closer : Collector {
    ReadSessionList *list = nullptr;
    ZalvioDB *db = nullptr;
    ReadHost *host = nullptr;
    int on_message(MessageParams *p, const char *peer, const uint8_t *payload,
                   uint32_t len) override {
      if (rows.empty()) {
        // Reading the same session again from inside its page is refused.
        EXPECT_EQ(read_session_read(list, db, host, this, p->aux32, 10), -1);
        EXPECT_EQ(read_session_close(list, p->aux32), 0);
      }
      return Collector::on_message(p, peer, payload, len);
    }
  } closer;
  Reader r;
  closer.list = &r.list;
  closer.db = &r.db;
  closer.host = &r.host2;
  for (int i = 0; i < 5; i++) r.add("alice", 0, MSG_STATUS_UNREAD, r.host.now - 100 + i);
  int id = r.open(READ_RECEIPTS, "alice");
  // The page ends with the row during which its session closed: the
  // listener may be gone with it.
  EXPECT_EQ(read_session_read(&r.list, &r.db, &r.host2, &closer, id, 3), 1);
  EXPECT_EQ(closer.rows.size(), 1u);
  EXPECT_EQ(r.page(id, 3), -1);
  // Closing from inside the page brings the conversation's counters back to zero.
  EXPECT_EQ(r.host2.counters["palice"].open, 0u);
  EXPECT_EQ(sql_int(r.h, "select count(1) from messages where status=19"), 1);
}
