/*
 * Checks the store's schema pass on open. A new file must get the current tables, columns and
 * indexes. Files of versions 3, 4, 15, 17, 18 and 19 are built with raw SQL or by altering a
 * fixture store, and opening them must upgrade them to DB_SCHEMA_VERSION and rewrite their data. A
 * file newer than the build must stay untouched, and resets must keep the live layout. dump and
 * columns turn a file into text, so comparing two opens shows that a second schema pass changes
 * nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/zalviodb.h"
#include "store_helper.h"
#include "support/capture.h"

// Everything a schema pass could change, as text.
static std::string dump(sqlite3 *db) {
  // Covers the schema text from sqlite_master, message status and flags, and whole rows of the
  // other tables, so a pass that alters any of them changes the string; the uid setting is left
  // out.
  return sql_rows(db, "select type, name, tbl_name, sql from sqlite_master order by name") +
         sql_rows(db, "select * from settings where name != 'uid' order by name") +
         sql_rows(db, "select mid, status, flag from messages order by mid") +
         sql_rows(db, "select * from contacts order by address") +
         sql_rows(db, "select * from synced order by address") +
         sql_rows(db, "select * from mstatus order by id, uid") +
         sql_rows(db, "select * from members order by id");
}

static std::string columns(sqlite3 *db, const std::string &table) {
  std::string r = sql_rows(db, "select name from pragma_table_info('" + table + "')");
  // Turns the one-name-per-line output into one line, which leaves a trailing space the expected
  // strings repeat.
  for (char &ch : r)
    if (ch == '\n') ch = ' ';
  return r;
}

// Newline-terminated like sql_rows output, so it compares directly with a name query over
// sqlite_master.
static const char *const TABLES =
    "blocked\ncontacts\nfiles\nmembers\nmessages\nmstatus\nrefused\nsettings\nsynced\n";

// Opens `file` with a fresh store object, as an application start would.
struct Reopened {
  FakeHost host;
  ZalvioDB db{&host};
  // The paths are set before createDB because the schema pass may move picture files under the
  // data root. The fixed clock differs from the fixture's clock, so a reopen that rewrote initts
  // or another timestamp would show up in dump.
  explicit Reopened(const std::string &file, const std::string &root) {
    paths_set(&host.paths, root.c_str(), nullptr);
    host.now = 1700000000000ull;
    db.createDB(file.c_str());
  }
};

TEST(Schema, NewFile) {
  StoreFixture s;
  sqlite3 *h = s.db.handle();
  EXPECT_EQ(sql_rows(h, "select name from sqlite_master where type='table' and name not like "
                        "'sqlite_%' order by name"),
            TABLES);
  // Counting only indexes with SQL text leaves out the automatic ones SQLite makes for primary
  // keys and unique columns, which have null sql.
  EXPECT_EQ(sql_int(h, "select count(1) from sqlite_master where type='index' and sql is not null"),
            33);  // 25 of the creation list, the 4 sparse, the 3 read indexes and the outbox's
  EXPECT_EQ(columns(h, "messages"),
            "mid gid channel type sender ts message thumbnail filepath url status expiry flag rts "
            "mts uflags ages ager agerd tid ud sens ftg refid gmc ");
  EXPECT_EQ(columns(h, "mstatus"), "id uid dts rts ");
  EXPECT_EQ(columns(h, "refused"), "mid ts ");
  EXPECT_EQ(s.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);
  // initts is the host clock at creation, here 1800000000000 - 86400000.
  EXPECT_EQ(s.db.getKeyInt("initts", 0), s.host.now);

  // The same store re-runs createTable 5000 ms later, and then a second store opens the file with
  // another clock; an equal dump means neither run rewrites rows, indexes or initts.
  std::string before = dump(h);
  s.host.now += 5000;
  s.db.createTable();
  Reopened again(s.file, s.dir.file("root"));
  EXPECT_EQ(dump(again.db.handle()), before);
}

// A version-4 file: messages and contacts before the retention, thread,
// file-tag, url and group-count columns; old flag bits in both.
static const char V4_FILE[] =
    "create table messages (mid text primary key, gid integer, channel integer, type integer, "
    "sender text, ts integer, message blob, thumbnail blob, filepath text, status integer, expiry "
    "integer, flag integer, rts integer, mts integer, uflags integer);"
    "create table contacts (uid integer, gid integer, address text, lp blob, p blob, ts integer, "
    "lastseen integer, lastactivity integer, flag integer, prts integer);"
    "create table synced (id integer primary key autoincrement, address text unique, f integer);"
    "create table settings (name text primary key, val text);"
    "create table mstatus (id integer, uid integer, dts integer, rts integer, status integer);"
    "create table members (id integer primary key autoincrement, gid integer, address text, type "
    "integer);"
    "insert into settings values ('dbschema', '4');"
    "insert into messages (mid, gid, sender, ts, status, flag) values "
    " ('1', 0, 'alice', 1000, 19, 65537),"      // bit 16 (and bit 0)
    " ('2', 0, 'alice', 2000, 20, 4194304),"    // retired status, bit 22
    " ('3', 0, 'alice', 3000, 2, 2097152 | 131072);"  // bits 21, 17
    "insert into contacts (uid, gid, address, flag) values "
    " (7, 0, 'bob', 4096 | 8192 | 65536 | 262144),"  // bits 12, 13, 16, 18
    " (8, 0, 'me', 4096 | 16),"                        // self: not queued
    " (9, 0, 'carol', 1);"
    "insert into members (gid, address, type) values (5, 'alice', 1);";

// Runs the same version-4 file twice, once without and once with a mfm setting; only the first
// gets its message flag bits moved.
TEST(Schema, UpgradeFromVersion4) {
  struct Case {
    bool mfm_done;
    const char *flags;
  } cases[] = {
      {false, "1|19|1|288230376151711745\n2|19|0|144115188075856000\n3|2|0|1729382256910270464\n"},
      {true, "1|19|0|65537\n2|19|0|4194432\n3|2|0|2228224\n"},
  };
  // Each case uses its own directory so the two files never share state.
  for (const Case &c : cases) {
    TempDir dir;
    std::string file = dir.file("v4.db");
    make_file(file, std::string(V4_FILE) +
                        (c.mfm_done ? "insert into settings values ('mfm', 'ok');" : ""));
    Reopened r(file, dir.file("root"));
    // Without mfm, row 1's flag 65537 becomes 2^58 + 1 and row 3's bits 17 and 21 become bits 59
    // and 60 (1729382256910270464). With mfm, both flags stay as they were. In both cases row 2's
    // status 20 becomes 19 and its flag gains 128.
    sqlite3 *h = r.db.handle();
    // mid | status | moved-to-bit-58? | flag
    EXPECT_EQ(sql_rows(h, "select mid, status, (flag & 288230376151711744) != 0, flag from "
                          "messages order by mid"),
              c.flags);
    EXPECT_EQ(r.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);
    // mfm reads ok after either case, which keeps the flag move from running again on the next
    // open.
    EXPECT_EQ(sql_text(h, "select val from settings where name='mfm'"), "ok");
    // Upgraded columns come at the end, so url and gmc follow refid here, while a new file has url
    // after filepath.
    EXPECT_EQ(columns(h, "messages"),
              "mid gid channel type sender ts message thumbnail filepath status expiry flag rts "
              "mts uflags ages ager agerd tid ud sens ftg refid url gmc ");
    EXPECT_EQ(columns(h, "contacts"),
              "uid gid address lp p ts lastseen lastactivity flag prts cts oets ep udts gmc gmts ");
    EXPECT_EQ(columns(h, "synced"), "id address f u ");
    EXPECT_EQ(columns(h, "settings"), "name val vb ");
    EXPECT_EQ(sql_int(h, "select count(1) from sqlite_master where type='index' and sql is not null"),
              33);
    // Sync bits 12, 13 and 16 of bob's contact flags moved into the queue.
    EXPECT_EQ(sql_rows(h, "select address, f, u from synced"), "bob|7|0\n");
    EXPECT_EQ(sql_rows(h, "select address, flag from contacts order by uid"),
              "bob|0\nme|16\ncarol|1\n");
    EXPECT_EQ(sql_rows(h, "select gid, address from members"), "5|alice\n");

    // A second open of the upgraded file must leave the dump unchanged; this shows that the stored
    // mfm and dbschema stop every step from running twice.
    std::string before = dump(h);
    Reopened again(file, dir.file("root"));
    EXPECT_EQ(dump(again.db.handle()), before);
  }
}

// Version 15 kept a status column in mstatus, with a unique index over (id, uid, status).
TEST(Schema, UpgradeFromVersion15) {
  TempDir dir;
  std::string file = dir.file("v15.db");
  make_file(file,
            "create table messages (mid text primary key, gid integer, channel integer, type "
            "integer, sender text, ts integer, message blob, thumbnail blob, filepath text, url "
            "text, status integer, expiry integer, flag integer, rts integer, mts integer, uflags "
            "integer, ages integer, ager integer, agerd integer, tid integer, ud integer, sens "
            "integer, ftg text, refid integer);"
            "create table contacts (uid integer, gid integer, address text, lp blob, p blob, ep "
            "blob, ts integer, lastseen integer, lastactivity integer, flag integer, prts integer, "
            "cts integer, oets integer, udts integer);"
            "create table settings (name text primary key, val text, vb blob);"
            "create table mstatus (id integer, uid integer, dts integer, rts integer, status "
            "integer);"
            "create unique index iduid on mstatus (id, uid, status);"
            "insert into settings (name, val) values ('dbschema', '15'), ('initts', '77');"
            "insert into mstatus values (10, 7, 100, 0, 2), (10, 7, 200, 300, 3), (10, 8, 1, 2, "
            "3), (11, 7, 5, 6, 3);");
  Reopened r(file, dir.file("root"));
  sqlite3 *h = r.db.handle();
  // The two (10, 7) rows collapse into one, and the row with dts 100 is the one kept. The status
  // column is dropped, and the other pairs keep their dts and rts.
  EXPECT_EQ(sql_rows(h, "select * from mstatus order by id, uid"), "10|7|100|0\n10|8|1|2\n11|7|5|6\n");
  EXPECT_EQ(columns(h, "mstatus"), "id uid dts rts ");
  EXPECT_EQ(sql_text(h, "select sql from sqlite_master where name='iduid'"),
            "CREATE UNIQUE INDEX iduid on mstatus (id, uid)");
  EXPECT_EQ(columns(h, "contacts"),
            "uid gid address lp p ep ts lastseen lastactivity flag prts cts oets udts gmc gmts ");
  EXPECT_NE(columns(h, "messages").find(" refid gmc "), std::string::npos);
  // Indexed although the first run of the creation list came before the column.
  EXPECT_EQ(sql_text(h, "select tbl_name from sqlite_master where name='mgmc'"), "messages");
  EXPECT_EQ(sql_rows(h, "select name from sqlite_master where type='table' and name not like "
                        "'sqlite_%' order by name"),
            TABLES);
  EXPECT_EQ(r.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);
  // The upgrade keeps the stored initts 77 and does not take the host clock.
  EXPECT_EQ(r.db.getKeyInt("initts", 0), 77u);
}

// Version 3 stored names, photos and thumbnail blobs in contacts. Opening such a file must drop
// those rows and the members, queue the addresses and move picture files into the new naming.
TEST(Schema, OldContactsLayoutIsMigrated) {
  TempDir dir;
  std::string root = dir.file("root");
  Paths paths;
  paths_set(&paths, root.c_str(), nullptr);
  std::string profiles = paths_profiles(&paths), tn = paths_tn(&paths);
  // One-byte files let the checks below tell a moved file from a blob written out from the
  // database.
  ASSERT_EQ(file_write((profiles + "/dave.jpg").c_str(), "P", 1, 0644), 0);
  ASSERT_EQ(file_write((tn + "/dave.jpg").c_str(), "T", 1, 0644), 0);
  ASSERT_EQ(file_write(dir.file("outside.jpg").c_str(), "O", 1, 0644), 0);

  // Version 3, before the url column: an index of the creation list fails
  // on this messages table, and the list must still create the rest.
  std::string file = dir.file("old.db");
  make_file(file,
            "create table messages (mid text primary key, gid integer, channel integer, type "
            "integer, sender text, ts integer, message blob, thumbnail blob, filepath text, "
            "status integer, expiry integer, flag integer, rts integer, mts integer, uflags "
            "integer);"
            "create table contacts (name text, gid integer, address text, status integer, "
            "thumbnail blob, photo text, other text, ts integer, lastseen integer, flag integer);"
            "create table settings (name text primary key, val text);"
            "create table members (id integer primary key autoincrement, gid integer, address "
            "text, type integer);"
            "insert into settings values ('dbschema', '3');"
            "insert into members (gid, address, type) values (9, 'dave', 1);"
            "insert into contacts values "
            " ('Dave', 0, 'dave', 1, x'ffd8', 'dave.jpg', '', 1, 1, 0),"
            " ('Group', 9, 'ignored', 0, x'0a0b', null, '', 0, 0, 0),"
            " ('Me', 0, 'me', 0, x'0102', null, '', 0, 0, 16),"
            " ('Eve', 0, 'eve', 0, null, '../outside.jpg', '', 0, 0, 0);");
  // The root given here is the same one the picture files were written under.
  Reopened r(file, root);
  sqlite3 *h = r.db.handle();
  EXPECT_EQ(sql_rows(h, "select name from sqlite_master where type='table' and name not like "
                        "'sqlite_%' order by name"),
            TABLES);
  EXPECT_EQ(columns(h, "contacts"),
            "uid gid address lp p ep ts lastseen lastactivity flag prts cts oets udts gmc gmts ");
  // The contacts and members tables are emptied instead of converted. The addresses dave, eve and
  // me are queued with f=3, and the group row (gid 9, address ignored) gets no queue row.
  EXPECT_EQ(sql_int(h, "select count(1) from contacts"), 0);
  EXPECT_EQ(sql_int(h, "select count(1) from members"), 0);
  EXPECT_EQ(sql_rows(h, "select address, f, u from synced order by address"),
            "dave|3|0\neve|3|0\nme|3|0\n");
  // iurl exists, so a failing index in the creation list did not stop the indexes after it.
  EXPECT_EQ(sql_text(h, "select tbl_name from sqlite_master where name='iurl'"), "messages");
  EXPECT_EQ(r.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);

  // A size of -1 is what the checks expect for an absent file.
  struct File {
    std::string path;
    int64_t size;
  } files[] = {
      {profiles + "/adave.jpg", 1},      // moved picture
      {tn + "/adave_tn.jpg", 1},         // the old thumbnail file wins over the blob
      {tn + "/g9_tn.jpg", 2},            // a group's thumbnail blob
      {tn + "/self_tn.jpg", 2},          // the self contact
      {profiles + "/dave.jpg", -1},      // moved away
      {tn + "/dave.jpg", -1},
      {dir.file("outside.jpg"), 1},      // never reached through a stored name
      {profiles + "/aeve.jpg", -1},
  };
  // eve's stored photo name '../outside.jpg' is not followed: outside.jpg keeps its one byte and
  // no aeve.jpg appears.
  for (const File &f : files) EXPECT_EQ(file_size(f.path.c_str()), f.size) << f.path;
}

// Files of the two versions before: a 17 gains the outbox index; both lose
// the prefix indexes and keep the sparse columns' indexes for the rows that
// fill them; the read statements still find their indexes.
TEST(Schema, UpgradeFromVersions17And18) {
  // Each version starts from a new fixture store, which is rewound to look like that version.
  for (const char *version : {"17", "18"}) {
    SCOPED_TRACE(version);
    StoreFixture s;
    // Replaces the current partial indexes with plain ones, adds the igid and istatus indexes, and
    // inserts a row that fills url and rts.
    ASSERT_EQ(s.db.executeSQL(
                  "drop index iurl; drop index iftg; drop index iretain; drop index mgmc;"
                  "create index igid on messages (gid); create index istatus on messages (status);"
                  "create index iurl on messages (url); create index iftg on messages (ftg);"
                  "create index iretain on messages (rts); create index mgmc on messages (gmc);"
                  "insert into messages (mid, gid, sender, ts, status, url, rts) values ('5', 0, "
                  "'bob', 1, 18, 'https://x/', 9)"),
              1);
    // Only the version-17 file lacks ipending, so the upgrade from 17 has to create it.
    if (strcmp(version, "17") == 0) s.db.executeSQL("drop index ipending");
    s.db.setKey("dbschema", version);
    Reopened again(s.file, s.dir.file("root"));
    sqlite3 *h = again.db.handle();
    // igid and istatus are gone. The four sparse indexes are rebuilt with their where clauses, and
    // ipending is present for both versions.
    EXPECT_EQ(sql_rows(h, "select name, sql from sqlite_master where name in ('ipending', 'igid', "
                          "'istatus', 'iurl', 'iftg', 'iretain', 'mgmc') order by name"),
              "iftg|CREATE INDEX iftg on messages (ftg) where ftg is not null\n"
              "ipending|CREATE INDEX ipending on messages (status, ts, mid)\n"
              "iretain|CREATE INDEX iretain on messages (rts) where rts > 0\n"
              "iurl|CREATE INDEX iurl on messages (url) where url is not null\n"
              "mgmc|CREATE INDEX mgmc on messages (gmc) where gmc > 0\n");
    EXPECT_EQ(sql_int(h, "select count(1) from sqlite_master where type='index' and sql is not null"),
              33);
    EXPECT_EQ(again.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);
    // The url lookup finds the row stored with mid '5'.
    EXPECT_EQ(again.db.getIdByUrl("https://x/"), 5u);
    for (const char *sql : {"select mid from messages where url='https://x/' order by ts desc limit 1",
                            "select filepath from messages where ftg='t'",
                            "delete from messages where rts > 0 and status!=0 and rts < 10",
                            "select gmc from messages where gmc > 0"}) {
      // No SCAN in the plan means each statement is served by an index. A partial index is used
      // only when the query's condition implies the index's where clause, as url='…' implies url
      // is not null.
      std::string plan = sql_rows(h, std::string("explain query plan ") + sql);
      EXPECT_EQ(plan.find("SCAN"), std::string::npos) << sql << "\n" << plan;
    }
  }
}

// A file of the version before gains the table of refused ids, and
// nothing else changes.
TEST(Schema, UpgradeFromVersion19) {
  // Starts from a current store holding one message row.
  StoreFixture s;
  ASSERT_EQ(s.db.executeSQL("insert into messages (mid, gid, sender, ts, status) values ('5', 0, "
                            "'bob', 1, 18)"),
            1);
  std::string current = dump(s.db.handle());
  // Dropping refused and setting the version back to 19 makes a file of the version before.
  ASSERT_GE(s.db.executeSQL("drop table refused"), 0);
  s.db.setKey("dbschema", "19");
  Reopened again(s.file, s.dir.file("root"));
  // Equal to the dump taken before the drop, so refused is recreated with the same SQL text and no
  // other row or index changes.
  EXPECT_EQ(dump(again.db.handle()), current);
  EXPECT_EQ(again.db.rememberRefused(7ull << 32 | 9), 1);
  EXPECT_TRUE(again.db.wasRefused(7ull << 32 | 9));
  // The key is the whole 64-bit id: 7<<32|9 is remembered, and 9 alone, which differs in its high
  // half, is not.
  EXPECT_FALSE(again.db.wasRefused(9));
}

// Schema 21 is above the 20 this build knows. Opening it must print a notice and leave the file's
// tables, settings and rows as they are.
TEST(Schema, NewerFileIsLeftAlone) {
  TempDir dir;
  std::string file = dir.file("new.db");
  make_file(file,
            "create table settings (name text primary key, val text, vb blob);"
            "create table messages (mid text primary key, sender text, status integer, flag "
            "integer);"
            "insert into settings (name, val) values ('dbschema', '21'), ('mfm', '');"
            "insert into messages values ('1', 'a', 20, 65536);");
  // Created before the store opens, so the capture includes the open's output.
  StdoutCapture out;
  Reopened r(file, dir.file("root"));
  EXPECT_TRUE(out.contains("DB schema 21 is newer than 20")) << out.text();
  sqlite3 *h = r.db.handle();
  EXPECT_EQ(r.db.getKeyInt("dbschema", 0), 21u);
  // Status 20 and flag 65536 survive, and mfm stays empty, so none of the legacy rewrites ran.
  EXPECT_EQ(sql_rows(h, "select * from messages"), "1|a|20|65536\n");
  EXPECT_EQ(sql_rows(h, "select name from sqlite_master where type='table' order by name"),
            "messages\nsettings\n");
}

// Resets empty data by group while keeping the current schema and the settings that record it.
TEST(Schema, ResetKeepsTheLiveLayout) {
  StoreFixture s;
  sqlite3 *h = s.db.handle();
  // Bits 16 and 12 are current meanings now; a re-run legacy step would move
  // or clear them.
  ASSERT_EQ(s.db.executeSQL(
                "insert into messages (mid, gid, sender, ts, status, flag) values ('1', 0, 'a', "
                "1, 19, 65536);"
                "insert into contacts (uid, gid, address, flag) values (7, 0, 'bob', 4096);"
                "insert into synced (address, f, u) values ('bob', 1, 0);"
                "insert into members (gid, address, type) values (5, 'bob', 1);"
                "insert into mstatus values (1, 7, 1, 1);"),
            1);
  // g_data is a setting the settings reset must remove; the clock is moved so the reset's new
  // initts can be told from the old one.
  s.db.setKey("g_data", "config");
  s.host.now += 1000;

  // Afterwards only dbschema, a new initts at the current clock, mfm=ok and the host's uid 42
  // remain. Flags 65536 and 4096 and the member row are untouched, so no upgrade step ran again.
  ASSERT_EQ(s.db.resetDatabase(DB_RESET_SETTINGS), 0);
  EXPECT_EQ(sql_rows(h, "select name, val from settings order by name"),
            "dbschema|20\ninitts|" + std::to_string(s.host.now) + "\nmfm|ok\nuid|42\n");
  EXPECT_EQ(sql_rows(h, "select flag from messages"), "65536\n");
  EXPECT_EQ(sql_rows(h, "select flag from contacts"), "4096\n");
  EXPECT_EQ(sql_int(h, "select count(1) from members"), 1);

  // Clearing messages also clears mstatus and members, but leaves contacts alone.
  ASSERT_EQ(s.db.resetDatabase(DB_RESET_MESSAGES), 0);
  EXPECT_EQ(sql_int(h, "select (select count(1) from messages) + (select count(1) from mstatus) "
                       "+ (select count(1) from members)"),
            0);
  EXPECT_EQ(sql_int(h, "select count(1) from contacts"), 1);
  ASSERT_EQ(s.db.resetDatabase(DB_RESET_CONTACTS), 0);
  // Clearing contacts also clears the synced queue, and the schema version stays current.
  EXPECT_EQ(sql_int(h, "select (select count(1) from contacts) + (select count(1) from synced)"), 0);
  EXPECT_EQ(s.db.getKeyInt("dbschema", 0), (uint64_t)DB_SCHEMA_VERSION);

  // This store never opened a file, and its reset returns -1.
  ZalvioDB closed(&s.host);
  EXPECT_EQ(closed.resetDatabase(7), -1);
}
