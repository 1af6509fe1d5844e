// Receipts of sent messages: see receipts.h.
#include "app/receipts.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/contactsdb.h"
#include "app/zalviodb.h"
#include "core/notify.h"
#include "util/logs.h"

static const uint64_t DAY_MS = 24ull * 3600 * 1000;

static bool empty(const char *s) { return s == nullptr || *s == 0; }

// The time column of a receipt kind; never a value from outside.
static const char *time_column(int status) { return status == RECEIPT_READ ? "rts" : "dts"; }

// The first column of every row, at most `limit` rows.
static std::vector<int64_t> query_ids(ZalvioDB *db, const char *sql, DbArgs args, int limit) {
  std::vector<int64_t> out;
  sqlite3_stmt *st = db->checkout(sql);
  if (st == nullptr) {
    LOGD("SQL Error: %s", sql);
    return out;
  }
  if (db_bind(st, args) == SQLITE_OK)
    while ((int)out.size() < limit && sqlite3_step(st) == SQLITE_ROW)
      out.push_back(sqlite3_column_int64(st, 0));
  db->checkin(st);
  return out;
}

bool receipt_matches(ZalvioDB *db, uint64_t id, const ReceiptSource &from) {
  if (!db->isOpen() || !id || id > 0xFFFFFFFFull || !from.uid) return false;
  int64_t gid = -1;
  if (db->queryInt64("select gid from messages where mid=? and status between ? and ? and channel=0",
                     {db_mid(id), db_int(MSG_STATUS_SENT), db_int(MSG_STATUS_READ)}, 0, &gid) != 1)
    return false;
  if ((uint32_t)gid != from.gid) return false;
  if (!from.gid) {
    // One-to-one: the receipt must come from the peer the message went to.
    int64_t hit = 0;
    return !empty(from.address) &&
           db->queryInt64("select 1 from messages where mid=? and gid=0 and sender=?",
                          {db_mid(id), db_text(from.address)}, 0, &hit) == 1;
  }
  // A group: a member, when the member list is known; otherwise the
  // service, which relays to a group only what its members send, decided.
  if (db->countMembers(from.gid) <= 0) return true;
  int64_t hit = 0;
  return !empty(from.address) &&
         db->queryInt64("select 1 from members where gid=? and address=? and type < ?",
                        {db_int(from.gid), db_text(from.address), db_int(MEMBER_MARK_FETCHED)}, 0,
                        &hit) == 1;
}

// The member count a group message's receipts are compared with: its own
// count when known, else the group's count in force when it was sent, else
// the count of the nearest earlier message, else the group's current count.
static int64_t group_threshold(ZalvioDB *db, uint32_t gid, uint64_t id) {
  int64_t gmc = 0, ts = 0;
  if (db->queryInt64("select ifnull(gmc, 0) from messages where mid=? and gid=?",
                     {db_mid(id), db_int(gid)}, 0, &gmc) != 1)
    gmc = 0;
  if (gmc > 0) return gmc;
  db->queryInt64("select ts from messages where mid=? and gid=?", {db_mid(id), db_int(gid)}, 0, &ts);
  if (ts > 0 &&
      db->queryInt64("select gmc from contacts where gid=? and gmts > 0 and gmts <= ? and gmc > 0",
                     {db_int(gid), db_int(ts)}, 0, &gmc) == 1 && gmc > 0)
    return gmc;
  if (ts > 0 &&
      db->queryInt64("select gmc from messages where gid=? and ts <= ? and gmc > 0 "
                     "order by ts desc limit 1",
                     {db_int(gid), db_int(ts)}, 0, &gmc) == 1 && gmc > 0)
    return gmc;
  if (db->queryInt64("select gmc from contacts where gid=? and gmts > 0 limit 1", {db_int(gid)}, 0,
                     &gmc) == 1 && gmc > 0)
    return gmc;
  return 0;
}

int receipt_add(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t member, int status,
                uint64_t time) {
  if (status != RECEIPT_DELIVERED && status != RECEIPT_READ) return RECEIPT_COMPLETE;
  if (!db->isOpen() || !id) return RECEIPT_REJECTED;
  // The first time of each kind wins.
  int changed = status == RECEIPT_DELIVERED
                    ? db->execArgs("insert into mstatus (id, uid, dts, rts) values (?, ?, ?, 0) "
                                   "on conflict do update set dts=iif(dts > 0, dts, excluded.dts)",
                                   {db_u64(id), db_int(member), db_u64(time)})
                    : db->execArgs("insert into mstatus (id, uid, dts, rts) values (?, ?, 0, ?) "
                                   "on conflict do update set rts=iif(rts > 0, rts, excluded.rts)",
                                   {db_u64(id), db_int(member), db_u64(time)});
  if (!gid) return RECEIPT_COMPLETE;
  if (changed <= 0) return RECEIPT_REJECTED;
  std::string sql = std::string("select count(1) from mstatus where id=? and uid > 0 and ") +
                    time_column(status) + " > 0";
  int64_t count = 0;
  if (db->queryInt64(sql.c_str(), {db_u64(id)}, 0, &count) != 1 || count <= 0)
    return RECEIPT_REJECTED;
  int64_t threshold = group_threshold(db, gid, id);
  LOGD("rrdebug mid %u %s count: %d gmc %d", (unsigned)id, time_column(status), (int)count,
       (int)threshold);
  if (threshold <= 0) return RECEIPT_REJECTED;
  return count < threshold ? RECEIPT_PARTIAL : RECEIPT_COMPLETE;
}

uint64_t receipt_add_older(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t member, int status,
                           uint64_t time) {
  if (!db->isOpen() || !gid) return 0;
  int64_t ts = 0;
  if (db->queryInt64("select ts from messages where mid=? and gid=?", {db_mid(id), db_int(gid)}, 0,
                     &ts) != 1)
    return 0;
  // The user's own group messages are kept without a sender, and only
  // those still sent or delivered are looked at: the seek goes by (gid,
  // status, sender) and sorts just them, never the group's whole week
  // (the unary + keeps the planner off the time index).
  std::string sql =
      std::string(
          "select mid from messages where gid=? and status in (?, ?) and sender='' and +ts <= ? and +ts > ? and mid != ? and channel=0 and not exists "
          "(select 1 from mstatus s where s.id=messages.mid and s.uid=? and s.") +
      time_column(status) + " > 0) order by ts desc limit ?";
  std::vector<int64_t> older =
      query_ids(db, sql.c_str(),
                {db_int(gid), db_int(MSG_STATUS_SENT),
                 db_int(status == RECEIPT_READ ? MSG_STATUS_DELIVERED : MSG_STATUS_SENT), db_int(ts), db_int(ts - (int64_t)(RECEIPT_OLDER_DAYS * DAY_MS)),
                 db_mid(id), db_int(member), db_int(RECEIPT_OLDER_LIMIT)},
                RECEIPT_OLDER_LIMIT);
  for (int64_t mid : older) {
    LOGD("mid=%u", (unsigned)mid);
    if (receipt_add(db, gid, (uint64_t)mid, member, status, time) == RECEIPT_COMPLETE)
      return (uint64_t)mid;
  }
  return 0;
}

uint64_t receipt_newest_sent(ZalvioDB *db, uint32_t gid, uint64_t time) {
  int64_t mid = 0;
  if (!db->isOpen() || !gid) return 0;
  if (db->queryInt64("select mid from messages where gid=? and status between ? and ? and "
                     "channel=0 and ts <= ? order by ts desc limit 1",
                     {db_int(gid), db_int(MSG_STATUS_SENT), db_int(MSG_STATUS_DELIVERED),
                      db_u64(time)},
                     0, &mid) != 1)
    return 0;
  return mid > 0 && mid <= 0xFFFFFFFFll ? (uint64_t)mid : 0;
}

int receipt_set_group_count(ZalvioDB *db, uint32_t gid, uint64_t id, uint32_t count,
                            uint64_t time) {
  if (!db->isOpen()) return -1;
  int64_t stored_gid = 0, ts = 0;
  bool stored = db->queryInt64("select gid, ts from messages where mid=?", {db_mid(id)}, 0,
                               &stored_gid) == 1;
  if (!gid && stored) gid = (uint32_t)stored_gid;
  if (!gid || !count) return -1;
  // A count for another group's message is not this one's.
  if (stored && (uint32_t)stored_gid != gid) return -1;
  LOGD("gid=%u mid %u count %u", gid, (unsigned)id, count);
  if (stored && db->queryInt64("select ts from messages where mid=?", {db_mid(id)}, 0, &ts) == 1 &&
      ts > 0) {
    db->execArgs("update messages set gmc=? where mid=?", {db_int(count), db_mid(id)});
    time = (uint64_t)ts;
  }
  if (time <= 1000) return stored ? 0 : -1;
  // The group's count applies from just before the message; an older
  // message's count never moves it back.
  db->execArgs("update contacts set gmc=?, gmts=? where gid=? and ifnull(gmts, 0) <= ?",
               {db_int(count), db_u64(time - 1000), db_int(gid), db_u64(time - 1000)});
  return 0;
}

uint64_t receipt_time(ZalvioDB *db, uint64_t id, const char *address, int read) {
  if (!db->isOpen() || !id || id > 0xFFFFFFFFull || empty(address)) return 0;
  uint32_t member = 0, udts = 0;
  if (db->getUid(address, &member, &udts) != 1 || !member) return 0;
  std::string sql = std::string("select ") + time_column(read ? RECEIPT_READ : RECEIPT_DELIVERED) +
                    " from mstatus where id=? and uid=?";
  int64_t t = 0;
  db->queryInt64(sql.c_str(), {db_u64(id), db_int(member)}, 0, &t);
  if (t > 0 || !read) return t > 0 ? (uint64_t)t : 0;
  // Read later messages of the same conversation mean this one was read
  // too: the earliest such read by this member.
  int64_t gid = 0, ts = 0;
  char sender[512];
  if (db->queryInt64("select gid from messages where mid=?", {db_mid(id)}, 0, &gid) != 1 ||
      db->queryInt64("select ts from messages where mid=?", {db_mid(id)}, 0, &ts) != 1 ||
      db->queryText("select ifnull(sender, '') from messages where mid=?", {db_mid(id)}, 0, sender,
                    sizeof sender) < 0)
    return 0;
  if (db->queryInt64("select s.rts from messages m join mstatus s on s.id=m.mid and s.uid=? and "
                     "s.rts > 0 where m.gid=? and m.sender=? and m.channel=0 and m.ts >= ? "
                     "order by m.ts asc limit 1",
                     {db_int(member), db_int(gid), db_text(sender), db_int(ts)}, 0, &t) != 1)
    return 0;
  return t > 0 ? (uint64_t)t : 0;
}

int receipt_history(ZalvioDB *db, uint64_t id, INotify *listener) {
  if (!db->isOpen() || !listener || id > 0xFFFFFFFFull) return -1;
  static const char SQL[] =
      "select (select address from contacts c where c.uid=s.uid and c.address is not null "
      "limit 1), dts, rts from mstatus s where id=? and uid > 0";
  sqlite3_stmt *st = db->checkout(SQL);
  if (st == nullptr) {
    LOGE("SQL error: %s", SQL);
    return -1;
  }
  int rows = 0;
  if (db_bind(st, {db_u64(id)}) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char *address = (const char *)sqlite3_column_text(st, 0);
      if (!address) continue;
      std::string copy(address);
      uint64_t dts = (uint64_t)sqlite3_column_int64(st, 1);
      uint64_t rts = (uint64_t)sqlite3_column_int64(st, 2);
      listener->on_receipt_history(id, copy.c_str(), dts, rts);
      rows++;
    }
  }
  db->checkin(st);
  listener->on_receipt_history(id, nullptr, 0, 0);
  return rows;
}
