// The synced queue's statements. See syncqueue.h. Every value is bound:
// addresses come from peers and the server.
#include "app/syncqueue.h"

#include <sqlite3.h>

#include "app/sqlite3_manager.h"
#include "util/logs.h"

int sync_queue(Sqlite3Manager *db, const std::vector<std::string> &addresses, uint32_t f,
               uint32_t mask, bool move, int u) {
  // The two statements differ only in the id they give a row that is already there. With `move`,
  // any conflict sets id to max(id)+1, which puts the row after every other row. Otherwise the iif
  // keeps the old id when the merged value equals the stored f, so requeueing an unchanged address
  // does not send it again. Both merge the same way: bits inside `mask` come from the new f, bits
  // outside it stay. Example: mask 0xFFFF4003, stored 0x00024005, new 0x00030001 gives 0x00030001
  // | 0x00000004 = 0x00030005.
  const char *sql =
      move ? "insert into synced (address, f, u) values (?, ?, ?) on conflict(address) do update "
             "set id=(select ifnull(max(id),0)+1 from synced), f=((excluded.f&?) | (f&~?)), u=excluded.u"
           : "insert into synced (address, f, u) values (?, ?, ?) on conflict(address) do update "
             "set id=iif(f=((excluded.f&?) | (f&~?)), id, (select ifnull(max(id),0)+1 from synced)), "
             "f=((excluded.f&?) | (f&~?)), u=excluded.u";
  // The total of what execArgs reports for each address.
  int changed = 0;
  // A savepoint: the caller may be inside a transaction of its own.
  db->executeSQL("savepoint sync_queue");
  for (const std::string &a : addresses) {
    if (a.empty()) continue;
    // Placeholders are bound in statement order: address, f and u, then mask once for each place
    // it appears. The merge expression occurs twice in the non-move form (inside the iif and in
    // the set), so that form binds mask four times.
    int n = move ? db->execArgs(sql, {db_text(a.c_str()), db_int(f), db_int(u), db_int(mask),
                                      db_int(mask)})
                 : db->execArgs(sql, {db_text(a.c_str()), db_int(f), db_int(u), db_int(mask),
                                      db_int(mask), db_int(mask), db_int(mask)});
    // A failing address undoes the rows already written for this call, so the list is queued whole
    // or not at all. The release then ends the savepoint.
    if (n < 0) {
      db->executeSQL("rollback to sync_queue");
      db->executeSQL("release sync_queue");
      return -1;
    }
    changed += n;
  }
  db->executeSQL("release sync_queue");
  return changed;
}

uint32_t sync_reset_contact(Sqlite3Manager *db, const char *address, uint32_t f, uint32_t version,
                            bool resync, uint64_t cursor) {
  LOGD("resetContactToSync: sf %u v %u resync %d", f, version, resync);
  // Packs the low 16 bits of `f` with the version in the high 16. Example: f 0x12345 and version 3
  // give 0x2345 | 0x30000 = 0x32345.
  uint32_t value = (f & SYNC_F_FLAGS) | version << SYNC_VERSION_SHIFT;
  int64_t stored = 0, u = 0;
  // A row counts as present only when the query returns 1.
  bool present = db->queryInt64("select f from synced where address=?", {db_text(address)}, 0,
                                &stored) == 1;
  if (present) db->queryInt64("select u from synced where address=?", {db_text(address)}, 0, &u);
  // A missing row, or one whose local change is still unsent, takes the server's value whole: the
  // mask 0xFFFFFFFF replaces every bit, and u 0 clears the unsent mark.
  if (!present || u) {
    LOGD("resetContactToSync: adding");
    sync_queue(db, {address}, value, 0xFFFFFFFF, false, 0);
    return f & SYNC_F_FLAGS;
  }
  LOGD("resetContactToSync: flags %u f %u v %d resync %d", (uint32_t)stored, f, (int)version,
       resync);
  // Same value already stored: nothing is written.
  if ((uint32_t)stored == value) return value & SYNC_F_FLAGS;
  if (resync) {
    // With resync the row is moved behind every other row and keeps its own f, so the next batch
    // after cursor B carries this device's value again.
    db->execArgs("update synced set id=(select max(id)+1 from synced) where address=?",
                 {db_text(address)});
    return (uint32_t)stored & SYNC_F_FLAGS;
  }
  // Only a row the server already had (id at or below `cursor`) takes the new value. A row changed
  // after the cursor keeps its own. The server's flags are returned whether or not the update
  // matched the row.
  db->execArgs("update synced set f=? where address=? and id <= ?",
               {db_int(value), db_text(address), db_int((int64_t)cursor)});
  return value & SYNC_F_FLAGS;
}

int sync_next_batch(Sqlite3Manager *db, uint64_t cursor, int limit,
                    std::vector<std::string> *addresses, uint32_t *flags, uint64_t *last_id) {
  // The outputs are reset first, so an empty queue or a failed prepare leaves them empty and zero.
  addresses->clear();
  *flags = 0;
  *last_id = 0;
  sqlite3_stmt *st = nullptr;
  if (!db->handle() ||
      sqlite3_prepare_v2(db->handle(),
                         "select id, address, f, u from synced where id > ? order by id asc limit ?",
                         -1, &st, nullptr) != SQLITE_OK) {
    LOGD("getContact: failed");
    return -1;
  }
  sqlite3_bind_int64(st, 1, (sqlite3_int64)cursor);
  sqlite3_bind_int(st, 2, limit);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *a = sqlite3_column_text(st, 1);
    uint32_t f = (uint32_t)sqlite3_column_int64(st, 2);
    // A row that is still unsent gets SYNC_F_UNSENT added to its flags. A sent row and an unsent
    // row with the same stored f therefore fall into different batches.
    if (sqlite3_column_int64(st, 3)) f |= SYNC_F_UNSENT;
    // The batch ends at the first row whose flags differ from the first row's. Example: rows with
    // flags 1, 1, 3 give two addresses, and `*last_id` is the second row's id.
    if (!addresses->empty() && f != *flags) break;
    *flags = f;
    *last_id = (uint64_t)sqlite3_column_int64(st, 0);
    // A null address column is taken as an empty string, so the count still matches the rows read.
    addresses->push_back(a ? (const char *)a : "");
  }
  sqlite3_finalize(st);
  return (int)addresses->size();
}

int sync_addresses_with(Sqlite3Manager *db, uint32_t bits, std::vector<std::string> *out) {
  out->clear();
  sqlite3_stmt *st = nullptr;
  if (!db->handle() ||
      sqlite3_prepare_v2(db->handle(), "select address from synced where (f & ?) != 0 order by id",
                         -1, &st, nullptr) != SQLITE_OK)
    return -1;
  sqlite3_bind_int64(st, 1, (sqlite3_int64)bits);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char *a = sqlite3_column_text(st, 0);
    // Null and empty addresses are skipped, so the count can be smaller than the number of
    // matching rows.
    if (a && *a) out->push_back((const char *)a);
  }
  sqlite3_finalize(st);
  return (int)out->size();
}
