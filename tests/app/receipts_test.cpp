#include "app/receipts.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "app/contactsdb.h"
#include "core/notify.h"
#include "store_helper.h"

namespace {

const uint32_t GID = 7;
const uint64_t T0 = 1799900000000ull;

// A store with three people (uids 11-13, addresses u11-u13), group 7 and
// the user's messages to them.
struct ReceiptStore : StoreFixture {
  ReceiptStore() {
    for (uint32_t u : {11u, 12u, 13u, 99u}) db.addUser(u, ("u" + std::to_string(u)).c_str());
    exec("insert into contacts (gid, uid, address, gmc, gmts) values (7, 0, null, 0, 0)");
  }
  void exec(const std::string &sql) { ASSERT_GE(db.executeSQL(sql.c_str()), 0) << sql; }
  // A message the user sent (status 1) or received (18).
  void message(uint64_t mid, uint32_t gid, const char *sender, uint64_t ts, int status = 1,
               int gmc = 0) {
    exec("insert into messages (mid, gid, channel, type, sender, ts, status, gmc) values ('" +
         std::to_string(mid) + "', " + std::to_string(gid) + ", 0, 0, '" + sender + "', " +
         std::to_string(ts) + ", " + std::to_string(status) + ", " + std::to_string(gmc) + ")");
  }
  int64_t rts(uint64_t id, uint32_t uid) {
    return sql_int(db.handle(), "select ifnull((select rts from mstatus where id=" +
                                    std::to_string(id) + " and uid=" + std::to_string(uid) +
                                    "), 0)");
  }
};

TEST(Receipts, GroupMessageCompletesAtItsOwnMemberCount) {
  ReceiptStore s;
  s.message(100, GID, "", T0, 1, 3);
  // The group's current count (5) is not the count the message was sent to.
  s.exec("update contacts set gmc=5, gmts=1 where gid=7");
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 11, RECEIPT_READ, T0 + 10), RECEIPT_PARTIAL);
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 12, RECEIPT_READ, T0 + 20), RECEIPT_PARTIAL);
  // A repeat keeps the first time and does not count twice.
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 11, RECEIPT_READ, T0 + 99), RECEIPT_PARTIAL);
  EXPECT_EQ(s.rts(100, 11), (int64_t)(T0 + 10));
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 13, RECEIPT_READ, T0 + 30), RECEIPT_COMPLETE);
  // Delivered is counted apart from read.
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 11, RECEIPT_DELIVERED, T0 + 5), RECEIPT_PARTIAL);
  EXPECT_EQ(s.rts(100, 11), (int64_t)(T0 + 10));
}

TEST(Receipts, ThresholdFallsBackAndRefusesWithoutAnyCount) {
  ReceiptStore s;
  // No count anywhere: stored, but the status must not change.
  s.message(100, GID, "", T0);
  EXPECT_EQ(receipt_add(&s.db, GID, 100, 11, RECEIPT_READ, T0 + 1), RECEIPT_REJECTED);
  EXPECT_EQ(s.rts(100, 11), (int64_t)(T0 + 1));
  // The nearest earlier message's count.
  s.message(101, GID, "", T0 + 100, 1, 1);
  s.message(102, GID, "", T0 + 200);
  EXPECT_EQ(receipt_add(&s.db, GID, 102, 11, RECEIPT_READ, T0 + 300), RECEIPT_COMPLETE);
  // The group's count in force at the message's time.
  s.exec("update contacts set gmc=2, gmts=" + std::to_string(T0 + 250) + " where gid=7");
  s.message(103, GID, "", T0 + 400);
  EXPECT_EQ(receipt_add(&s.db, GID, 103, 11, RECEIPT_READ, T0 + 500), RECEIPT_PARTIAL);
}

TEST(Receipts, MatchOnlyTheConversationOfTheMessage) {
  ReceiptStore s;
  s.message(100, 0, "u11", T0);            // to u11
  s.message(101, GID, "", T0);             // to the group
  s.message(102, 0, "u11", T0, 18);        // received from u11
  s.message(103, 8, "", T0);               // to another group
  struct Case {
    uint64_t id;
    ReceiptSource from;
    bool ok;
  } cases[] = {
      {100, {0, 11, "u11"}, true},
      {100, {0, 99, "u99"}, false},           // a stranger
      {100, {GID, 11, "u11"}, false},         // one-to-one message, group receipt
      {101, {GID, 12, "u12"}, true},          // member list unknown: the service decided
      {101, {0, 12, "u12"}, false},           // group message, one-to-one receipt
      {103, {GID, 12, "u12"}, false},         // another group's message
      {102, {0, 11, "u11"}, false},           // not a message the user sent
      {404, {0, 11, "u11"}, false},           // unknown id
      {100ull | 11ull << 32, {0, 11, "u11"}, false},
      {100, {0, 11, "\"sender\""}, false},    // a value, never a column name
  };
  for (const Case &c : cases)
    EXPECT_EQ(receipt_matches(&s.db, c.id, c.from), c.ok) << c.id << " " << c.from.address;
  // Once the member list is known, only members count.
  s.db.setMember(GID, "u12", -1, MEMBER_STORE);
  EXPECT_TRUE(receipt_matches(&s.db, 101, {GID, 12, "u12"}));
  EXPECT_FALSE(receipt_matches(&s.db, 101, {GID, 13, "u13"}));
}

TEST(Receipts, OlderMessagesOfTheMemberAreRead) {
  ReceiptStore s;
  s.message(100, GID, "", T0 - 8 * 86400000ull, 1, 1);  // beyond the week
  s.message(101, GID, "", T0 - 2000, 1, 2);
  s.message(102, GID, "", T0 - 1000, 1, 1);
  s.message(103, GID, "", T0, 1, 2);
  EXPECT_EQ(receipt_add(&s.db, GID, 103, 11, RECEIPT_READ, T0 + 5), RECEIPT_PARTIAL);
  // 102 needs one reader and is complete first.
  EXPECT_EQ(receipt_add_older(&s.db, GID, 103, 11, RECEIPT_READ, T0 + 5), 102u);
  EXPECT_EQ(s.rts(101, 11), 0);
  EXPECT_EQ(receipt_add_older(&s.db, GID, 103, 11, RECEIPT_READ, T0 + 5), 0u);
  EXPECT_EQ(s.rts(101, 11), (int64_t)(T0 + 5));
  EXPECT_EQ(s.rts(100, 11), 0);
  EXPECT_EQ(receipt_newest_sent(&s.db, GID, T0 - 1), 102u);
}

TEST(Receipts, GroupCountNeverMovesBack) {
  ReceiptStore s;
  s.message(100, GID, "", T0);
  s.message(101, GID, "", T0 - 60000);
  EXPECT_EQ(receipt_set_group_count(&s.db, GID, 100, 3, 0), 0);
  EXPECT_EQ(receipt_set_group_count(&s.db, GID, 101, 9, 0), 0);  // older: its own count only
  EXPECT_EQ(sql_rows(s.db.handle(), "select gmc, gmts from contacts where gid=7"),
            "3|" + std::to_string(T0 - 1000) + "\n");
  EXPECT_EQ(sql_int(s.db.handle(), "select gmc from messages where mid='101'"), 9);
  // Another group's message, or no count: nothing.
  EXPECT_EQ(receipt_set_group_count(&s.db, 8, 100, 4, 0), -1);
  EXPECT_EQ(receipt_set_group_count(&s.db, GID, 100, 0, 0), -1);
  EXPECT_EQ(sql_int(s.db.handle(), "select gmc from messages where mid='100'"), 3);
}

struct History : INotify {
  std::vector<std::string> rows;
  int on_receipt_history(uint64_t, const char *address, uint64_t d, uint64_t r) override {
    rows.push_back(address ? std::string(address) + " " + std::to_string(d) + " " +
                                 std::to_string(r)
                           : "end");
    return 0;
  }
};

TEST(Receipts, TimesAndHistoryArePerMember) {
  ReceiptStore s;
  s.message(100, GID, "", T0, 1, 2);
  s.message(101, GID, "", T0 + 1000, 1, 2);
  receipt_add(&s.db, GID, 100, 11, RECEIPT_DELIVERED, T0 + 1);
  receipt_add(&s.db, GID, 100, 11, RECEIPT_READ, T0 + 2);
  receipt_add(&s.db, GID, 101, 12, RECEIPT_READ, T0 + 3000);
  EXPECT_EQ(receipt_time(&s.db, 100, "u11", 0), T0 + 1);
  EXPECT_EQ(receipt_time(&s.db, 100, "u11", 1), T0 + 2);
  // u12 read a later message: that is when it read this one.
  EXPECT_EQ(receipt_time(&s.db, 100, "u12", 1), T0 + 3000);
  // u13 read nothing: another member's read is not u13's.
  EXPECT_EQ(receipt_time(&s.db, 100, "u13", 1), 0u);
  // A text that names a column in double quotes matches nobody.
  EXPECT_EQ(receipt_time(&s.db, 100, "\"address\"", 1), 0u);
  EXPECT_EQ(receipt_time(&s.db, 100, "", 1), 0u);
  EXPECT_EQ(receipt_time(&s.db, 100ull << 32, "u11", 1), 0u);

  History h;
  EXPECT_EQ(receipt_history(&s.db, 100, &h), 1);
  EXPECT_EQ(receipt_history(&s.db, 101, &h), 1);
  EXPECT_EQ(h.rows, (std::vector<std::string>{"u11 " + std::to_string(T0 + 1) + " " +
                                                  std::to_string(T0 + 2),
                                              "end", "u12 0 " + std::to_string(T0 + 3000), "end"}));
}

}  // namespace

namespace {

int trace_statement(unsigned, void *ctx, void *p, void *) {
  char *sql = sqlite3_expanded_sql((sqlite3_stmt *)p);
  if (sql) ((std::vector<std::string> *)ctx)->push_back(sql);
  sqlite3_free(sql);
  return 0;
}

// Every statement a receipt runs seeks an index: a group's receipts must
// not cost a pass over the messages or the receipts.
TEST(Receipts, QueryPlansAreIndexSeeks) {
  ReceiptStore s;
  for (uint64_t i = 0; i < 20; i++) s.message(100 + i, GID, "", T0 + i * 1000, 1, 3);
  s.message(200, 0, "u11", T0);
  s.db.setMember(GID, "u11", -1, MEMBER_STORE);
  std::vector<std::string> ran;
  sqlite3_trace_v2(s.db.handle(), SQLITE_TRACE_STMT, trace_statement, &ran);
  receipt_matches(&s.db, 110, {GID, 11, "u11"});
  receipt_matches(&s.db, 200, {0, 11, "u11"});
  receipt_add(&s.db, GID, 110, 11, RECEIPT_READ, T0 + 99999);
  receipt_add_older(&s.db, GID, 110, 11, RECEIPT_READ, T0 + 99999);
  receipt_newest_sent(&s.db, GID, T0 + 5000);
  receipt_time(&s.db, 105, "u11", 1);
  receipt_set_group_count(&s.db, GID, 119, 3, 0);
  sqlite3_trace_v2(s.db.handle(), 0, nullptr, nullptr);
  std::set<std::string> seen;
  for (const std::string &sql : ran) {
    if (sql.compare(0, 6, "select") != 0 && sql.compare(0, 6, "insert") != 0 &&
        sql.compare(0, 6, "update") != 0)
      continue;
    if (!seen.insert(sql).second) continue;
    std::string plan = sql_rows(s.db.handle(), "explain query plan " + sql);
    if (getenv("SHOW_PLANS")) printf("%s\n%s\n", sql.c_str(), plan.c_str());
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
    // Extending a read to older messages seeks the user's own messages of
    // the group (kept without a sender; by status too, or already in time
    // order), never the group's whole week.
    bool older = sql.find("status in (") != std::string::npos;
    if (older)
      EXPECT_TRUE(plan.find("imconv (gid=? AND sender=?)") != std::string::npos ||
                  plan.find("imunread (gid=? AND status=? AND sender=?)") != std::string::npos)
          << plan;
    else
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
  }
  EXPECT_GE(seen.size(), 10u);
}

}  // namespace
