// Contacts and groups: the contacts and members statements of ZalvioDB and
// the operations built on them. See contactsdb.h.
#include "app/contactsdb.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/paths.h"
#include "app/profile.h"
#include "util/logs.h"

// A null pointer and a zero-length string both count as absent, so every check below treats an
// address of "" the same as no address.
static bool empty(const char *s) { return s == nullptr || *s == 0; }

// Whole seconds from the store's millisecond clock, truncated; callers narrow it to 32 bits for
// the udts column.
static uint64_t now_seconds(ZalvioDB *db) { return db->nowMs() / 1000; }

// ===========================================================================
// uid and address mapping
// ===========================================================================

int ZalvioDB::getUid(const char *address, uint32_t *uid, uint32_t *udts) {
  *uid = 0;
  *udts = 0;
  // The outputs are zeroed before any check, so every failure leaves uid and udts at 0. The result
  // is -1 without a database or address (or on a prepare failure), 0 when no person row holds the
  // address, and 1 when one does, even if that row's uid is 0.
  if (db == nullptr || empty(address)) return -1;
  static const char SQL[] = "select uid, udts from contacts where address=? and gid=0";
  LOGD("getUid: %s", SQL);
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, SQL, -1, &st, nullptr) != SQLITE_OK) {
    LOGD("getUid failed: %s", SQL);
    return -1;
  }
  db_bind(st, {db_text(address)});
  int rv = 0;
  // Only the first matching row is read.
  if (sqlite3_step(st) == SQLITE_ROW) {
    *uid = (uint32_t)sqlite3_column_int64(st, 0);
    *udts = (uint32_t)sqlite3_column_int64(st, 1);
    rv = 1;
  }
  sqlite3_finalize(st);
  return rv;
}

// Returns a strdup'd copy that the caller must free, or nullptr. udts is written only when an
// address is found, and stays 0 otherwise.
char *ZalvioDB::getAddress(uint32_t uid, uint32_t *udts) {
  *udts = 0;
  if (db == nullptr || uid == 0) return nullptr;
  static const char SQL[] = "select udts, address from contacts where uid=? and gid=0";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, SQL, -1, &st, nullptr) != SQLITE_OK) {
    LOGD("getAddress failed: %s", SQL);
    return nullptr;
  }
  db_bind(st, {db_int(uid)});
  char *address = nullptr;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const char *a = (const char *)sqlite3_column_text(st, 1);
    // A person row whose address column is null or empty counts as not found.
    if (!empty(a)) {
      *udts = (uint32_t)sqlite3_column_int64(st, 0);
      address = strdup(a);
    }
  }
  sqlite3_finalize(st);
  return address;
}

// The pair's two rows: the one holding the address, and another one
// holding the uid. The address row wins; the other loses the stale uid.
int ZalvioDB::addUser(uint32_t uid, const char *address) {
  // Three cases. If a person row holds the address, it takes the uid and a fresh udts, and any
  // other person row drops that uid. Otherwise, rows holding the uid take the address. Otherwise a
  // new person row is inserted with flag 0. Example: A has uid 5 and address y, B has uid 0 and
  // address x. addUser(5, x) sets A's uid to 0 and gives B uid 5.
  if (db == nullptr || uid == 0 || empty(address)) return -1;
  uint32_t now = (uint32_t)now_seconds(this);
  int64_t row_uid = 0;
  // found is negative on a query error and 1 when the address row exists.
  int found = queryInt64("select uid from contacts where address=? and gid=0", {db_text(address)},
                         0, &row_uid);
  if (found < 0) {
    LOGD("getIntValue SQL Error: %s", "select uid, address, udts from contacts");
    return -1;
  }
  if (found == 1) {
    // Another person row holding this uid is stale now.
    execArgs("update contacts set uid=0 where uid=? and gid=0 and address!=?",
             {db_int(uid), db_text(address)});
    return execArgs("update contacts set uid=?, udts=? where address=? and gid=0",
                    {db_int(uid), db_int(now), db_text(address)});
  }
  int64_t n = 0;
  queryInt64("select count(1) from contacts where uid=? and gid=0", {db_int(uid)}, 0, &n);
  // Every person row with this uid is updated, not just one.
  if (n > 0)
    return execArgs("update contacts set address=?, udts=? where uid=? and gid=0",
                    {db_text(address), db_int(now), db_int(uid)});
  // "or ignore" leaves a conflicting existing row untouched instead of failing the call.
  return execArgs(
      "insert or ignore into contacts (uid, address, gid, flag, udts) VALUES (?, ?, 0, 0, ?)",
      {db_int(uid), db_text(address), db_int(now)});
}

// udts 0 makes contact_user_info report the mapping as stale. With no address, every person row is
// reset.
int ZalvioDB::resetUidTimestamps(const char *address) {
  LOGD("resetUidTimestamps: (%s)", address ? address : "");
  if (empty(address)) return execArgs("update contacts set udts=0 where gid=0", {});
  return execArgs("update contacts set udts=0 where address=? and gid=0", {db_text(address)});
}

// uid 0 does nothing and returns 0. Rows already holding the uid, and rows flagged self that have
// no uid yet, get the uid and the self flag.
int ZalvioDB::markSelf(uint32_t uid) {
  if (uid == 0) return 0;
  return execArgs(
      "update contacts set uid=?, flag=flag|? where uid=? or ((flag&?)=? and uid=0)",
      {db_int(uid), db_int(CONTACT_FLAG_SELF), db_int(uid), db_int(CONTACT_FLAG_SELF),
       db_int(CONTACT_FLAG_SELF)});
}

// ===========================================================================
// Contact rows
// ===========================================================================

// The row a record is stored into: found by gid, by address, or (a person
// without address) by uid.
struct StoredContact {
  // Filled by find_contact for saveContact: rowid targets the update and uid fills a record that
  // has none.
  int64_t rowid;
  uint32_t uid;
  // Read so saveContact can carry the keep bits over.
  uint32_t flags;
  // Kept as the revision on a local save.
  uint32_t prts;
  // The address's synced.f, or 0 for a group or when no synced row exists.
  uint32_t sync_flags;
};

// Lookup order: by gid, else by address, else by uid. Returns -1 on a prepare failure, 0 when no
// row matches, and 1 with `out` filled. saveContact rejects a group record that also has a uid or
// address, so these keys never compete.
static int find_contact(ZalvioDB *db, const ContactRecord *c, const std::string &address,
                        StoredContact *out) {
  const ProfileRecord &p = c->profile;
  const char *sql;
  std::vector<DbArg> args;
  if (p.gid) {
    // The synced table is keyed by address, so a group row selects a constant 0 for its sync
    // flags.
    sql = "select rowid, uid, flag, prts, 0 from contacts where gid=?";
    args = {db_int(p.gid)};
  } else if (!address.empty()) {
    // The left join keeps a person row that has no synced entry, and ifnull turns its flags into
    // 0.
    sql = "select c.rowid, c.uid, c.flag, c.prts, ifnull(s.f, 0) from contacts c left join "
          "synced s on s.address=c.address where c.address=? and c.gid=0";
    args = {db_text(address.c_str())};
  } else {
    sql = "select c.rowid, c.uid, c.flag, c.prts, ifnull(s.f, 0) from contacts c left join "
          "synced s on s.address=c.address where c.uid=? and c.gid=0";
    args = {db_int(p.uid)};
  }
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db->handle(), sql, -1, &st, nullptr) != SQLITE_OK) {
    LOGD("sqlite prepare error: %s", sql);
    return -1;
  }
  db_bind(st, args.data(), args.size());
  int rv = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    out->rowid = sqlite3_column_int64(st, 0);
    out->uid = (uint32_t)sqlite3_column_int64(st, 1);
    out->flags = (uint32_t)sqlite3_column_int64(st, 2);
    out->prts = (uint32_t)sqlite3_column_int64(st, 3);
    out->sync_flags = (uint32_t)sqlite3_column_int64(st, 4);
    rv = 1;
  }
  sqlite3_finalize(st);
  return rv;
}

int ZalvioDB::saveContact(ContactRecord *c, const uint8_t *blob, uint32_t len, bool no_new_row,
                          bool merge_group_flags) {
  if (c == nullptr) {
    LOGE("*** BUG *** NULL contact");
    return -1;
  }
  ProfileRecord &p = c->profile;
  // ProfileBytes carry an explicit length and no terminator, so the string is built from pointer
  // and length.
  std::string address((const char *)(p.address.p ? p.address.p : (const uint8_t *)""),
                      p.address.p ? p.address.len : 0);
  if (p.uid == 0 && p.gid == 0 && address.empty()) {
    LOGD("saveContact: no uid, gid or address");
    return -1;
  }
  if (p.gid && (p.uid || !address.empty())) return -1;
  // The address is later bound through c_str(), so an embedded NUL would silently cut it short.
  // Such an address is refused here instead.
  if (address.size() > PROFILE_ADDRESS_MAX || memchr(address.data(), 0, address.size()))
    return -1;
  if (db == nullptr || len > INT32_MAX) return -1;
  // The not-stored flag is cleared before the write, whatever its outcome.
  c->flags &= ~CONTACT_NOT_STORED;

  StoredContact row = {0, 0, 0, 0, 0};
  int found = find_contact(this, c, address, &row);
  if (found < 0) return -1;
  // A server profile goes into column p and a local one into lp. The other column is never touched
  // by this save.
  const char *column = c->server ? "p" : "lp";
  // Bits in `keep` come from the stored row; every other bit comes from the record. Groups merged
  // with merge_group_flags use their own mask.
  uint32_t keep = p.gid && merge_group_flags ? CONTACT_PROFILE_KEEP_GROUP : CONTACT_PROFILE_KEEP;
  uint32_t flags = c->flags;
  uint32_t prts = c->prts;
  std::string sql;
  // An empty blob is stored as NULL, which readContact counts as "no profile in this column".
  std::vector<DbArg> args = {db_text(address.c_str()), len ? db_blob(blob, len) : db_null()};
  if (found == 0) {
    // Without a matching row, no_new_row makes the call a 0-change no-op.
    if (no_new_row) return 0;
    // On a new row the server flag says which column was filled.
    flags = c->server ? flags | CONTACT_FLAG_SERVER : flags & ~CONTACT_FLAG_SERVER;
    sql = std::string("insert into contacts (address, ") + column +
          ", uid, gid, prts, flag, ts, lastseen, lastactivity) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0)";
    args.insert(args.end(), {db_int(p.uid), db_int(p.gid), db_int(prts), db_int(flags),
                             db_u64(c->ts), db_u64(c->lastseen)});
  } else {
    // A record without uid inherits the stored one, so an update never blanks it.
    if (p.uid == 0) p.uid = row.uid;
    // Example: if keep holds bit K, the row has K set, and the record has K clear, the result has
    // K set. Bits outside keep follow the record.
    flags = (flags & ~keep) | (row.flags & keep);
    if (c->server) {
      flags |= CONTACT_FLAG_SERVER;
    } else {
      // A local save keeps the server's revision. It also clears the server and local flags;
      // readContact recomputes both from which columns hold data.
      prts = row.prts;
      flags &= ~(CONTACT_FLAG_SERVER | CONTACT_FLAG_LOCAL);
    }
    // Only the row found; a record without address keeps the row's.
    sql = std::string("update contacts set address=ifnull(nullif(?, ''), address), ") + column +
          "=?, uid=?, prts=?, flag=?, ts=?, lastseen=? where rowid=?";
    args.insert(args.end(), {db_int(p.uid), db_int(prts), db_int(flags), db_u64(c->ts),
                             db_u64(c->lastseen), db_int(row.rowid)});
  }
  LOGD("SQL: %s", sql.c_str());
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    LOGE("sqlite prepare error: %s", sql.c_str());
    return -1;
  }
  // A uid names one person: another row still holding it is stale.
  if (p.gid == 0 && p.uid)
    execArgs("update contacts set uid=0 where uid=? and gid=0 and rowid!=?",
             {db_int(p.uid), db_int(row.rowid)});
  int rc = db_bind(st, args.data(), args.size());
  // A bind failure skips the step, so rc is not SQLITE_DONE and the result becomes -1.
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  // On success, the number of rows the insert or update changed.
  int rv = rc == SQLITE_DONE ? sqlite3_changes(db) : -1;
  if (rv < 0) LOGE("sql error in insert: %s (%s)", sql.c_str(), sqlite3_errstr(rc));
  // The record leaves with the merged flags and revision. Its sync flags are those read with the
  // row, or 0 for a new row.
  c->flags = flags;
  c->prts = prts;
  c->sync_flags = row.sync_flags;
  LOGD("save contact3: rv %d %x %x", rv, flags, row.flags);
  return rv;
}

// The self case looks up the user's uid with no gid filter. A gid selects the group row and an
// address selects the person row; with none of these there is no lookup. Only the first match is
// used.
ContactRecord *ZalvioDB::getContact(const char *address, uint32_t gid, bool self, bool server) {
  if (db == nullptr) return nullptr;
  std::string sql = std::string("select ") + (server ? "p" : "lp") +
                    ", uid, ts, lastseen, flag, prts from contacts  ";
  DbArg key;
  if (self) {
    sql += "where uid=? ";
    key = db_int(userUid());
  } else if (gid) {
    sql += "where gid=? ";
    key = db_int(gid);
  } else if (!empty(address)) {
    sql += "where gid=0 and address=? ";
    key = db_text(address);
  } else {
    return nullptr;
  }
  sql += "limit 1";
  LOGD("getContact: %s", sql.c_str());
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    LOGD("getContact: failed");
    return nullptr;
  }
  db_bind(st, {key});
  ContactRecord *c = nullptr;
  if (sqlite3_step(st) == SQLITE_ROW) {
    uint32_t len = (uint32_t)sqlite3_column_bytes(st, 0);
    const void *blob = sqlite3_column_blob(st, 0);
    // The record and a copy of the blob share one calloc'd block, with a zeroed byte after the
    // blob. The profile is decoded from that copy, and callers release everything with a single
    // free().
    c = (ContactRecord *)calloc(1, sizeof *c + len + 1);
    if (c) {
      uint8_t *copy = (uint8_t *)(c + 1);
      if (len) memcpy(copy, blob, len);
      if (len) profile_decode(copy, len, &c->profile, nullptr, true);
      // The decoded profile wins; the row's uid and the requested gid fill in only what it lacks.
      if (c->profile.uid == 0) c->profile.uid = (uint32_t)sqlite3_column_int64(st, 1);
      if (c->profile.gid == 0) c->profile.gid = gid;
      c->ts = (uint64_t)sqlite3_column_int64(st, 2);
      c->lastseen = (uint64_t)sqlite3_column_int64(st, 3);
      c->flags = (uint32_t)sqlite3_column_int64(st, 4);
      c->prts = (uint32_t)sqlite3_column_int64(st, 5);
      c->server = server;
    }
  }
  sqlite3_finalize(st);
  return c;
}

// The six profile parts a read merges, with their field-mask bits.
static const struct {
  // The field-mask bit that marks the part as present.
  uint32_t bit;
  ProfileBytes ProfileRecord::*field;
} MERGED_PARTS[] = {
    {PROFILE_FIELD_TEXT8, &ProfileRecord::text8},     {PROFILE_FIELD_TEXT9, &ProfileRecord::text9},
    {PROFILE_FIELD_TEXT10, &ProfileRecord::text10},   {PROFILE_FIELD_PICTURE, &ProfileRecord::picture},
    {PROFILE_FIELD_TEXT20, &ProfileRecord::text20},   {PROFILE_FIELD_THUMBNAIL, &ProfileRecord::thumbnail},
};

// Server values, each replaced by the local one when there is one and
// either the local profile has priority or the server has none.
static void merge_profiles(ProfileRecord *out, const ProfileRecord &local, bool local_priority) {
  // Only pointer and length are copied, so the merged profile points into the local profile's
  // bytes and lives no longer than they do. Example: local text8 of 5 bytes and server text8 of 0
  // bytes means local is taken. Server text8 of 3 bytes without local priority means server is
  // kept.
  for (const auto &part : MERGED_PARTS) {
    const ProfileBytes &l = local.*part.field;
    ProfileBytes &s = out->*part.field;
    if (l.len && (local_priority || s.len == 0)) {
      s = l;
      out->fields |= part.bit;
    }
  }
  LOGD("local prio %d tn %u", local_priority ? 1 : 0, out->thumbnail.len);
}

// Column positions of readContact's select, in order; the two must change together.
enum {
  RC_ADDRESS, RC_GID, RC_UID, RC_LP, RC_P, RC_EP, RC_TS, RC_LASTSEEN, RC_UDTS, RC_FLAG, RC_GMC,
  RC_MAXTS, RC_SYNC,
};

static ProfileBytes column_bytes(sqlite3_stmt *st, int col) {
  return {(const uint8_t *)sqlite3_column_blob(st, col), (uint32_t)sqlite3_column_bytes(st, col)};
}

// One row of readContact into `c`; false when the row is not shown.
static bool merged_contact(sqlite3_stmt *st, uint32_t own_uid, uint32_t extra, ContactRecord *c) {
  // The record is zeroed on every call, including for rows that are then skipped. Rows are skipped
  // when gid is 1 to 31, when neither profile column has data, or for a person whose sync flags
  // say deleted unless its flags carry the read mark.
  memset(c, 0, sizeof *c);
  uint32_t gid = (uint32_t)sqlite3_column_int64(st, RC_GID);
  ProfileBytes lp = column_bytes(st, RC_LP), p = column_bytes(st, RC_P);
  if ((gid >= 1 && gid <= 31) || (lp.len == 0 && p.len == 0)) return false;
  uint32_t uid = (uint32_t)sqlite3_column_int64(st, RC_UID);
  uint32_t flags = (uint32_t)sqlite3_column_int64(st, RC_FLAG);
  // The user's own row reports the self flag alone; every other row loses the self flag whatever
  // is stored.
  flags = uid && uid == own_uid ? CONTACT_FLAG_SELF : flags & ~CONTACT_FLAG_SELF;
  if (lp.len) flags |= CONTACT_FLAG_LOCAL;
  // The server flag survives only when both a server and a local profile are present.
  if (p.len == 0 || lp.len == 0) flags &= ~CONTACT_FLAG_SERVER;
  flags |= extra;
  c->ts = (uint64_t)sqlite3_column_int64(st, RC_TS);
  if (gid == 0) {
    uint64_t newest = (uint64_t)sqlite3_column_int64(st, RC_MAXTS);
    // A person's timestamp is raised to its newest counted message, the maxts column.
    if (newest > c->ts) c->ts = newest;
    c->sync_flags = (uint32_t)sqlite3_column_int64(st, RC_SYNC);
    if ((c->sync_flags & CONTACT_SYNC_DELETED) && !(flags & CONTACT_FLAG_READ_MARK)) return false;
    // The read mark only lets a deleted contact through and is never reported.
    flags &= ~CONTACT_FLAG_READ_MARK;
  }
  ProfileRecord local;
  memset(&local, 0, sizeof local);
  if (p.len) profile_decode(p.p, p.len, &c->profile, nullptr, true);
  if (lp.len) profile_decode(lp.p, lp.len, &local, nullptr, true);
  if (p.len == 0) c->profile = local;
  else merge_profiles(&c->profile, local, !(flags & CONTACT_FLAG_DELETED));
  c->profile.gid = gid;
  if (uid) c->profile.uid = uid;
  // The address and the e2e key below point into the row's column memory, valid only until the
  // next step or finalize.
  if (c->profile.address.len == 0 && gid == 0) c->profile.address = column_bytes(st, RC_ADDRESS);
  c->flags = flags;
  c->server = p.len != 0;
  c->prts = c->profile.revision;
  c->lastseen = (uint64_t)sqlite3_column_int64(st, RC_LASTSEEN);
  c->udts = (uint64_t)sqlite3_column_int64(st, RC_UDTS);
  // A group the user is gone from reports no members.
  c->member_count = (flags & CONTACT_FLAG_GONE) ? 0 : (uint32_t)sqlite3_column_int64(st, RC_GMC);
  c->e2e_key = column_bytes(st, RC_EP);
  return true;
}

// Calls the listener once per shown row in descending maxts order: all rows, one group, or one
// person. It returns 0 even when the listener stops early with a negative value or a step fails.
// It returns -1 only without database or listener, or on a prepare failure.
int ZalvioDB::readContact(const char *address, uint32_t gid, int limit, uint32_t extra_flags,
                          INotify *listener) {
  if (db == nullptr || listener == nullptr) return -1;
  // The newest incoming message of each contact: of the group for a group
  // row, of the one-to-one conversation for a person.
  std::string sql =
      "select a.address, a.gid, a.uid, a.lp, a.p, a.ep, a.ts, a.lastseen, a.udts, a.flag, "
      "a.gmc, ifnull(case when a.gid > 0 then (select ts from messages m where m.gid=a.gid and "
      "(m.status=18 or m.status=19) order by ts desc limit 1) else (select ts from messages m "
      "where m.gid=0 and m.sender=a.address and (m.status=18 or m.status=19) order by ts desc "
      "limit 1) end, 0) maxts, ifnull(s.f, 0) from contacts a left join synced s on "
      "s.address=a.address ";
  std::vector<DbArg> args;
  if (gid) {
    sql += "where a.gid=? ";
    args.push_back(db_int(gid));
  } else if (!empty(address)) {
    sql += "where a.gid=0 and a.address=? ";
    args.push_back(db_text(address));
  }
  sql += "order by maxts desc ";
  // A limit of 0 or less reads every row.
  if (limit > 0) {
    sql += "limit ?";
    args.push_back(db_int(limit));
  }
  LOGD("readContact: %s", sql.c_str());
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    LOGD("readContact: failed: %s (%s) (%s)", sqlite3_errmsg(db), sql.c_str(),
         address ? address : "");
    return -1;
  }
  db_bind(st, args.data(), args.size());
  uint32_t own = userUid();
  // One record is reused for every row, so the listener must copy anything it keeps past its call.
  ContactRecord c;
  while (sqlite3_step(st) == SQLITE_ROW) {
    if (!merged_contact(st, own, extra_flags, &c)) continue;
    if (listener->on_profile(&c) < 0) break;
  }
  sqlite3_finalize(st);
  return 0;
}

int ZalvioDB::setLastSeen(const char *address, uint32_t gid, uint64_t when) {
  // Without gid, every row holding the address is updated.
  if (gid) return execArgs("update contacts set lastseen=? where gid=?", {db_u64(when), db_int(gid)});
  if (empty(address)) return -1;
  return execArgs("update contacts set lastseen=? where address=?", {db_u64(when), db_text(address)});
}

uint64_t ZalvioDB::getLastSeen(const char *address) {
  int64_t v = 0;
  // 0 for an empty address or when nothing is read.
  if (empty(address)) return 0;
  queryInt64("select lastseen from contacts where address=?", {db_text(address)}, 0, &v);
  return (uint64_t)v;
}

// 0 when no group row exists, and so indistinguishable from a group with no flags.
uint32_t ZalvioDB::getGroupFlags(uint32_t gid) {
  int64_t v = 0;
  queryInt64("select flag from contacts where gid=?", {db_int(gid)}, 0, &v);
  return (uint32_t)v;
}

// The row count when the query answers, otherwise the query's own result. Without gid, a null
// address is counted as "" and every row with the address counts, groups included.
int ZalvioDB::contactExists(const char *address, uint32_t gid) {
  int64_t n = 0;
  int rv = gid ? queryInt64("select count(gid) from contacts where gid=?", {db_int(gid)}, 0, &n)
               : queryInt64("select count(uid) from contacts where address=?",
                            {db_text(address ? address : "")}, 0, &n);
  return rv == 1 ? (int)n : rv;
}

uint32_t ZalvioDB::maxGroupId() {
  int64_t v = 0;
  queryInt64("select max(gid) from contacts where gid > 0", {}, 0, &v);
  return (uint32_t)v;
}

// The highest profile revision among groups, or among persons.
uint32_t ZalvioDB::maxRevision(bool groups) {
  int64_t v = 0;
  queryInt64(groups ? "select max(prts) from contacts where gid > 0"
                    : "select max(prts) from contacts where gid=0",
             {}, 0, &v);
  return (uint32_t)v;
}

// Matches the first row holding the uid, with no gid filter. Returns 1 with both outputs set, 0
// when absent, and -1 on error; both outputs are 0 unless 1.
int ZalvioDB::getRevisionAndFlags(uint32_t uid, uint32_t *prts, uint32_t *flags) {
  *prts = *flags = 0;
  if (db == nullptr) return -1;
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, "select prts, flag from contacts where uid=?", -1, &st, nullptr) !=
      SQLITE_OK)
    return -1;
  db_bind(st, {db_int(uid)});
  int rv = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    *prts = (uint32_t)sqlite3_column_int64(st, 0);
    *flags = (uint32_t)sqlite3_column_int64(st, 1);
    rv = 1;
  }
  sqlite3_finalize(st);
  return rv;
}

uint64_t ZalvioDB::getOnlineValidity(const char *address, uint64_t def) {
  int64_t v = 0;
  // Anything other than exactly one read value falls back to `def`.
  if (empty(address) ||
      queryInt64("select oets from contacts where address=?", {db_text(address)}, 0, &v) != 1)
    return def;
  return (uint64_t)v;
}

int ZalvioDB::setOnlineValidity(const char *address, uint64_t until) {
  if (empty(address)) return -1;
  return execArgs("update contacts set oets=? where address=?", {db_u64(until), db_text(address)});
}

// The clear is applied before the set, so a bit in both ends up set. With a gid, the address is
// bound as empty text, so only the group row is meant.
int ZalvioDB::setContactFlags(const char *address, uint32_t gid, uint32_t set, uint32_t clear) {
  if (gid == 0 && empty(address)) return -1;
  return execArgs("update contacts set flag=(flag&~?)|? where address=? and gid=?",
                  {db_int(clear), db_int(set), db_text(gid ? "" : address), db_int(gid)});
}

// Every row with the address, of any gid.
int ZalvioDB::setAddressFlags(const char *address, uint32_t set, uint32_t clear) {
  if (empty(address)) return -1;
  return execArgs("update contacts set flag=(flag&~?)|? where address=?",
                  {db_int(clear), db_int(set), db_text(address)});
}

// flag >= bit only narrows the scan. For non-negative flags, any row with the bit set is at least
// that large; for example with bit 0x40, a flag of 0x20 is skipped and 0x60 is cleared to 0x20.
int ZalvioDB::clearFlagEverywhere(uint32_t bit) {
  return execArgs("update contacts set flag=(flag&~?) where flag >= ? and (flag&?) > 0",
                  {db_int(bit), db_int(bit), db_int(bit)});
}

// what 1 drops the local profile and leaves the flags alone. what 2 drops the server profile and
// its flag. 3 or more deletes the row. Anything else is -1.
int ZalvioDB::clearProfile(const char *address, uint32_t gid, int what) {
  if (gid == 0 && empty(address)) return -1;
  const char *where = gid ? " where gid=?" : " where address=?";
  DbArg key = gid ? db_int(gid) : db_text(address);
  if (what >= 3) return execArgs((std::string("delete from contacts") + where).c_str(), {key});
  if (what != 1 && what != 2) return -1;
  std::string sql = std::string("update contacts set ") + (what == 1 ? "lp" : "p") +
                    "=null, flag=flag&~?" + where;
  return execArgs(sql.c_str(), {db_int(what == 1 ? 0u : (uint32_t)CONTACT_FLAG_SERVER), key});
}

int ZalvioDB::set_e2e(uint32_t uid, const char *address, const uint8_t *key, uint32_t len) {
  if (db == nullptr || empty(address) || key == nullptr || len > INT32_MAX) return -1;
  // Any row with the address, of any gid, leads to an update. A count of 0 or a failed count leads
  // to inserting a person row with flag 0.
  int exists = contactExists(address, 0);
  const char *sql = exists > 0 ? "update contacts set ep=? where address=? and gid=0"
                               : "insert into contacts (ep, address, gid, uid, flag) "
                                 "values(?, ?, 0, ?, 0)";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    LOGE("db_set_e2e: prepare failed");
    return -1;
  }
  int rc = exists > 0 ? db_bind(st, {db_blob(key, len), db_text(address)})
                      : db_bind(st, {db_blob(key, len), db_text(address), db_int(uid)});
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    LOGE("sql error in update: %s (%s)", sql, sqlite3_errstr(rc));
    return -1;
  }
  // The number of rows the statement changed.
  return sqlite3_changes(db);
}

int ZalvioDB::getE2eKey(const char *address, DbBuffer *out) {
  if (empty(address)) return -1;
  return getBlobValue("select ep from contacts where address=?", address, 0, out);
}

// ===========================================================================
// Members
// ===========================================================================

int ZalvioDB::setMember(uint32_t gid, const char *address, int type, int action) {
  // REMOVE_ALL deletes every row of the group, markers included. A negative type adds a plain
  // member only if absent, leaving an existing row's type unchanged.
  if (db == nullptr) return -1;
  if (action == MEMBER_REMOVE_ALL)
    return execArgs("delete from members where gid=?", {db_int(gid)});
  if (empty(address)) return -1;
  if (action == MEMBER_REMOVE)
    return execArgs("delete from members where gid=? and address=?", {db_int(gid), db_text(address)});
  if (type < 0)
    return execArgs("insert or ignore into members (gid, address, type) values (?, ?, 0)",
                    {db_int(gid), db_text(address)});
  // Marker rows are replaced, never duplicated.
  if (type >= MEMBER_MARK_FETCHED && type <= MEMBER_MARK_FULL)
    execArgs("delete from members where gid=? and type=?", {db_int(gid), db_int(type)});
  return execArgs(
      "insert or replace into members (gid, address, type) values (?, ?, ?) on conflict do "
      "update set type=excluded.type",
      {db_int(gid), db_text(address), db_int(type)});
}

int ZalvioDB::setMarker(uint32_t gid, int type, uint32_t number) {
  // The largest 32-bit value has 10 decimal digits, so 16 bytes always fit.
  char text[16];
  snprintf(text, sizeof text, "%u", number);
  return setMember(gid, text, type, MEMBER_STORE);
}

// 0 when the marker is absent or unreadable, so a marker never set reads as 0.
uint32_t ZalvioDB::getMarker(uint32_t gid, int type) {
  char text[64];
  if (queryText("select address from members where gid=? and type=?", {db_int(gid), db_int(type)},
                0, text, sizeof text) != 1)
    return 0;
  return (uint32_t)strtoul(text, nullptr, 10);
}

int ZalvioDB::countMembers(uint32_t gid) {
  int64_t n = 0;
  // Excludes the marker rows by type.
  return queryInt64("select count(1) from members where gid=? and type < ?",
                    {db_int(gid), db_int(MEMBER_MARK_FETCHED)}, 0, &n) == 1
             ? (int)n
             : -1;
}

// Pages by id from `first`, ascending. MEMBER_FIRST is set only on the first row's callback. A
// final callback with a null address closes the list, still flagged first when no row was read.
// Returns the rows passed on, counting one whose callback stopped the loop.
int ZalvioDB::readMembers(uint32_t gid, uint32_t first, int limit, INotify *listener) {
  if (db == nullptr || listener == nullptr) return -1;
  static const char SQL[] =
      "select address, type, id from members where gid=? and id >= ? order by id asc limit ?";
  sqlite3_stmt *st = nullptr;
  if (sqlite3_prepare_v2(db, SQL, -1, &st, nullptr) != SQLITE_OK) {
    LOGD("readMembers: failed: %s", SQL);
    return -1;
  }
  db_bind(st, {db_int(gid), db_int(first), db_int(limit)});
  uint32_t flags = MEMBER_LIST_FLAGS;
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char *address = (const char *)sqlite3_column_text(st, 0);
    int type = sqlite3_column_int(st, 1);
    rows++;
    int rv = listener->on_group_member(gid, address ? address : "", type, flags);
    flags &= ~MEMBER_FIRST;
    if (rv < 0) break;
  }
  sqlite3_finalize(st);
  listener->on_group_member(gid, nullptr, 0, flags);
  return rows;
}

// ===========================================================================
// Operations
// ===========================================================================

int contact_user_info(ZalvioDB *db, ContactHost *host, uint32_t uid, const char *address,
                      UserInfo *out) {
  // Both uid and address: stores the mapping and returns 1 when it changed. A newly mapped address
  // that had no sync flags is queued for sync when the host allows it. One key only: looks up the
  // other and returns 1 or 0. Neither: marks every mapping stale.
  memset(out, 0, sizeof *out);
  if (db == nullptr || !db->isOpen()) return -1;
  if (uid && !empty(address)) {
    bool queued = db->getSyncFlags(address) >= 0;
    int changed = db->addUser(uid, address);
    if (changed > 0 && !queued && host->contact_auto_sync())
      db->queueSynced(address, CONTACT_SYNC_AUTO, CONTACT_SYNC_QUEUE_MASK);
    // The address string handed out through `out` comes from getAddress, and the caller must free
    // it.
    return changed > 0 ? 1 : changed;
  }
  uint32_t now = (uint32_t)(db->nowMs() / 1000);
  int found = 0;
  if (uid) {
    out->uid = uid;
    out->address = db->getAddress(uid, &out->udts);
    found = out->address != nullptr;
  } else if (!empty(address)) {
    found = db->getUid(address, &out->uid, &out->udts);
    // A row whose uid is still 0 counts as not found.
    if (found == 1 && out->uid == 0) found = 0;
  } else {
    return db->resetUidTimestamps(nullptr) < 0 ? -1 : 1;
  }
  // Unsigned arithmetic: with now 10000, udts 9000 and a refresh of 600 seconds, 1000 > 600 means
  // stale. A udts ahead of the clock wraps to a huge difference and is stale too.
  out->stale = out->udts == 0 || now - out->udts > CONTACT_UID_REFRESH_S;
  return found;
}

void contact_mark_self(ContactRecord *c, uint32_t own_uid) {
  // Only a person row whose uid equals a nonzero own uid is self.
  if (c->profile.gid == 0 && own_uid && c->profile.uid == own_uid) c->flags |= CONTACT_FLAG_SELF;
  else c->flags &= ~CONTACT_FLAG_SELF;
}

static bool same_bytes(const ProfileBytes &a, const ProfileBytes &b) {
  // Two empty parts are equal whatever their pointers.
  return a.len == b.len && (a.len == 0 || memcmp(a.p, b.p, a.len) == 0);
}

// Whether the profile about to be sent differs from the one the server
// last gave us.
static bool differs_from_stored(ZalvioDB *db, const ProfileRecord &p, const char *address) {
  // The comparison is against the stored server copy: the user's own row for a person (looked up
  // by uid, so no address is needed) or the group row. Having no stored copy counts as a
  // difference.
  ContactRecord *stored = db->getContact(address, p.gid, p.gid == 0, true);
  if (stored == nullptr) return true;
  const ProfileRecord &s = stored->profile;
  bool differ = s.value48 != p.value48 ||
                (p.gid && s.settings[67 - PROFILE_SETTING_FIRST] !=
                              p.settings[67 - PROFILE_SETTING_FIRST]) ||
                !same_bytes(s.address, p.address) || !same_bytes(s.thumbnail, p.thumbnail) ||
                // The texts and the picture are the profile itself: a new
                // name alone must reach the server too.
                !same_bytes(s.text8, p.text8) || !same_bytes(s.text9, p.text9) ||
                !same_bytes(s.text10, p.text10) || !same_bytes(s.picture, p.picture) ||
                !same_bytes(s.text20, p.text20) || !same_bytes(s.extra258, p.extra258) ||
                !same_bytes(s.extra259, p.extra259) || !same_bytes(s.blob80, p.blob80);
  // One free releases the record and its profile bytes, since getContact allocates them together.
  free(stored);
  return differ;
}

// Parts whose mask bit is clear are emptied, so the encoder sees them as absent.
static void clear_unselected(ProfileRecord *p) {
  for (const auto &part : MERGED_PARTS)
    if (!(p->fields & part.bit)) p->*part.field = {nullptr, 0};
}

// Sends the profile to the server, or stores it locally. Self profiles, unless value48 is 8, and
// groups with bit 0 of setting 67 are sent; all other profiles are saved as the local profile.
// Marks from the sync flags are taken out before anything else and only forwarded with a blocking
// notice.
int set_contact(ZalvioDB *db, ContactHost *host, ContactRecord *c, INotify *app) {
  if (db == nullptr || !db->isOpen() || c == nullptr) return -1;
  ProfileRecord &p = c->profile;
  uint32_t marks = c->sync_flags & CONTACT_SYNC_MARKS;
  c->sync_flags &= ~CONTACT_SYNC_MARKS;
  uint32_t own = host->contact_uid();
  bool self = (c->flags & CONTACT_FLAG_SELF) || (p.uid && p.uid == own);
  std::string own_address;
  if (self) {
    // A self profile needs the user's uid and must not carry a gid.
    if (own == 0) return -1;
    if (p.gid) {
      LOGE("error: groupid set in self profile");
      return -1;
    }
    p.uid = own;
    const char *a = host->contact_address();
    own_address = a ? a : "";
  }
  // Self and group profiles carry no address: the self profile is found by uid and a group by gid.
  if (self || p.gid) p.address = {nullptr, 0};
  std::string address((const char *)(p.address.p ? p.address.p : (const uint8_t *)""),
                      p.address.p ? p.address.len : 0);
  if (!self && p.gid == 0 && address.empty() && p.uid == 0) return -1;

  bool to_server = (self && p.value48 != 8) ||
                   (p.gid && (p.settings[67 - PROFILE_SETTING_FIRST] & 1));
  uint8_t *thumb_file = nullptr;
  if (to_server) {
    // Every part is selected except the deliver bit.
    p.fields = ~(uint32_t)PROFILE_FIELD_DELIVER;
    char path[4096];
    size_t n = 0;
    // With no thumbnail given, one is read from the profile picture file. The file buffer is kept
    // until the end of the call, because p.thumbnail points into it.
    if (p.thumbnail.len == 0 && db->dbPaths() &&
        paths_profile_picture(db->dbPaths(), nullptr, -1, p.gid, self, true, false, path,
                              sizeof path) > 0 &&
        file_read(path, &thumb_file, &n) == 0 && n <= UINT32_MAX)
      p.thumbnail = {thumb_file, (uint32_t)n};
  } else {
    // Thumbnails are never stored locally.
    p.thumbnail = {nullptr, 0};
  }
  if (c->flags & CONTACT_FLAG_REMOVED) {
    p.fields = 0;
    // A removed contact is encoded with no parts and setting 68 set to 4.
    p.settings[68 - PROFILE_SETTING_FIRST] = 4;
  }
  clear_unselected(&p);
  // The encoder is asked for the size first, so the buffer always fits; encoded profiles over
  // PROFILE_SEND_MAX are refused.
  std::vector<uint8_t> buf(profile_encode_size(&p, nullptr, 0, true));
  int len = profile_encode(&p, nullptr, 0, true, buf.data(), (uint32_t)buf.size());
  int rv = 0;
  if (len < 0 || len > (int)PROFILE_SEND_MAX) {
    rv = -1;
  } else if (to_server) {
    // Before sending, the locally held profile of the user or group is dropped.
    db->clearProfile(self ? own_address.c_str() : address.c_str(), p.gid, 1);
    // The comparison runs before contact_profile_sent, and the control message is sent only when
    // something differs.
    bool differ = differs_from_stored(db, p, nullptr);
    host->contact_profile_sent(p.gid);
    if (differ)
      host->contact_send_control(p.gid ? CONTROL_PROFILE_GROUP : CONTROL_PROFILE_SELF, nullptr,
                                 p.gid, buf.data(), (uint32_t)len);
    // Only the bits in 0x23 are copied from the record to the stored row.
    if (p.gid) db->setContactFlags(nullptr, p.gid, c->flags & 0x23, 0x23);
    else if (!own_address.empty()) db->setContactFlags(own_address.c_str(), 0, c->flags & 0x23, 0x23);
  } else {
    // The returned length excludes the thumbnail, which is never stored locally.
    len = profile_remove_thumbnail(buf.data(), (uint32_t)len);
    // The sync flags before the change, read so the blocking bits can be compared; -1 for a group
    // or when none are stored.
    int64_t before = p.gid ? -1 : db->getSyncFlags(address.c_str());
    // Low 16 bits of the record's sync flags, with the profile version above them. Example: sync
    // flags 0x00120044 and version 3 give 0x30044.
    uint32_t f = (c->sync_flags & 0xFFFF) | p.version << 16;
    c->server = 0;
    int saved = db->saveContact(c, buf.data(), (uint32_t)len, false, true);
    if (saved < 0) rv = -1;
    if (p.gid == 0 && !address.empty()) {
      db->queueSynced(address.c_str(), f, 0xFFFFFFFF);
      host->contact_sync_start(false);
      if (p.uid != host->contact_server_uid()) {
        host->contact_peer_flags(address.c_str(), f, c->flags);
        // No earlier sync flags count as no blocking bits. A blocking notice goes out when the
        // bits changed or when marks were handed in.
        uint32_t old_bits = before < 0 ? 0 : (uint32_t)before & CONTACT_BLOCKING_BITS;
        if ((f & CONTACT_BLOCKING_BITS) != old_bits || marks)
          host->contact_blocking_notice(address.c_str(), f & CONTACT_BLOCKING_BITS, marks);
        if (f & CONTACT_HIDES_PRESENCE) host->contact_presence_reset(address.c_str());
      }
    }
    // With the deliver bit, the saved contact is read back through readContact and passed to the
    // application.
    if (saved >= 0 && (p.fields & PROFILE_FIELD_DELIVER) && app)
      db->readContact(p.gid ? nullptr : address.c_str(), p.gid, 0, 0, app);
  }
  free(thumb_file);
  return rv;
}

// Which of the listed members are of the privileged classes: the counts
// word holds how many lead the list as class 1 (low half) and how many
// follow them as class 2 (high half).
static int member_type(uint32_t counts, uint32_t i) {
  // Example: counts 0x00020003 means n1 3 and n2 2. Members 0 to 2 are class 1, 3 and 4 are class
  // 2, and 5 on are plain.
  uint32_t n1 = counts & 0xFFFF, n2 = counts >> 16;
  if (i < n1) return MEMBER_CLASS1;
  if (i < n1 + n2) return MEMBER_CLASS2;
  return MEMBER_PLAIN;
}

int group_member_record(ZalvioDB *db, ContactHost *host, INotify *listener, uint64_t when_ms,
                        const uint8_t *payload, uint32_t len) {
  if (db == nullptr || !db->isOpen()) return -1;
  // The decoder fills at most CONTACT_MEMBER_MAX addresses.
  std::vector<ProfileBytes> items(CONTACT_MEMBER_MAX);
  ProfileAddressList list = {items.data(), CONTACT_MEMBER_MAX, 0, 0};
  ProfileRecord r;
  if (profile_decode(payload, len, &r, &list, false) <= 0 || r.gid == 0) return -1;
  uint32_t gid = r.gid;
  uint32_t when = (uint32_t)(when_ms / 1000);
  bool removal = (r.flags & PROFILE_REMOVAL) != 0;
  // A full list needs both bits; on it, the stored members are replaced and the fetch time becomes
  // fresh.
  bool full = (r.flags & (PROFILE_MORE | PROFILE_FULL_LIST)) == (PROFILE_MORE | PROFILE_FULL_LIST);
  if (r.flags & 0x43) host->contact_group_refresh(gid);
  // A removal older than the last full list is already reflected in it and is ignored.
  if (removal && when < db->getMarker(gid, MEMBER_MARK_FULL)) return 0;

  // Resetting the fetch marker to 0 first makes get_members ask the server again after a partial
  // update. Only a full list sets it to `when` + 1.
  db->setMarker(gid, MEMBER_MARK_FETCHED, 0);
  if (full) {
    // Every row of the group goes, markers included, which is why the markers are written again
    // after this.
    db->setMember(gid, nullptr, 0, MEMBER_REMOVE_ALL);
    db->setMarker(gid, MEMBER_MARK_FULL, when);
    db->setMarker(gid, MEMBER_MARK_FETCHED, when + 1);
    if (r.value48) db->setMarker(gid, MEMBER_MARK_VALUE, r.value48);
  }
  const char *own = host->contact_address();
  uint32_t flags = MEMBER_FIRST;
  for (uint32_t i = 0; i < list.count; i++) {
    std::string address((const char *)list.items[i].p, list.items[i].len);
    // Skipped entries still advance i, so the class ranges count them.
    if (address.empty() || memchr(address.data(), 0, address.size())) continue;
    int type = member_type(r.value60, i);
    // The user's own entry: a removal marks the group as left, and any other entry clears the gone
    // flag.
    if (own && address == own) {
      if (removal) {
        db->setContactFlags(nullptr, gid, CONTACT_FLAG_LEFT, 0);
        host->contact_group_flags(gid, CONTACT_FLAG_LEFT, 0);
      } else {
        db->setContactFlags(nullptr, gid, 0, CONTACT_FLAG_GONE);
        host->contact_group_flags(gid, 0, CONTACT_FLAG_GONE);
      }
    }
    if (removal) db->setMember(gid, address.c_str(), 0, MEMBER_REMOVE);
    else db->setMember(gid, address.c_str(), type, MEMBER_STORE);
    if (listener) listener->on_group_member(gid, address.c_str(), type, flags);
    // Only the first member's callback carries MEMBER_FIRST; a null-address callback ends the
    // list.
    flags = 0;
  }
  if (listener) listener->on_group_member(gid, nullptr, 0, 0);
  return 0;
}

int get_members(ZalvioDB *db, ContactHost *host, uint32_t gid, uint32_t first, int limit,
                INotify *listener) {
  if (db == nullptr || !db->isOpen() || gid == 0) return -1;
  uint32_t fetched = db->getMarker(gid, MEMBER_MARK_FETCHED);
  uint64_t now = now_seconds(db);
  // Fresh means a fetch marker that is nonzero, not in the future and younger than
  // CONTACT_MEMBERS_FRESH_S, with at least one non-marker member stored.
  bool fresh = fetched && now >= fetched && now - fetched < CONTACT_MEMBERS_FRESH_S &&
               db->countMembers(gid) > 0;
  // A group the user is gone from is never asked of the server again; only its stored list is
  // read.
  if ((db->getGroupFlags(gid) & CONTACT_FLAG_GONE) || fresh)
    return db->readMembers(gid, first, limit, listener);
  // The request carries only the gid and the stored value14 and value48. The call returns 0
  // without calling the listener.
  ProfileRecord r;
  memset(&r, 0, sizeof r);
  r.gid = gid;
  ContactRecord *stored = db->getContact(nullptr, gid, false, true);
  if (stored) {
    r.value14 = stored->profile.value14;
    r.value48 = stored->profile.value48;
    free(stored);
  }
  uint8_t buf[PROFILE_ENCODE_BASE];
  int len = profile_encode(&r, nullptr, 0, false, buf, sizeof buf);
  if (len < 0) return -1;
  host->contact_send_control(CONTROL_MEMBERS_REQUEST, nullptr, gid, buf, (uint32_t)len);
  return 0;
}
