// The end-to-end peer records in the contacts table (column ep): the engine
// hands a record over whenever it changed and reads it back when it first
// meets the peer. A peer without a contact row gets a bare one; an empty
// record (a reset) removes the stored one.
#include <cstdlib>
#include <cstring>

#include "app/app.h"

int DBApp::e2e_store_peer(uint32_t uid, const char *address, const uint8_t *record, uint32_t len) {
  if (!address || !*address) return -1;
  if (!record || len == 0)  // the peer was reset: nothing to load next time
    return db.execArgs("update contacts set ep=null where address=? and gid=0", {db_text(address)});
  int64_t n = 0;
  db.queryInt64("select count(1) from contacts where address=? and gid=0", {db_text(address)}, 0, &n);
  if (n == 0 &&
      db.execArgs("insert into contacts (uid, address, gid, flag, udts) values (?, ?, 0, 0, 0)",
                  {db_int(uid), db_text(address)}) != 0)
    return -1;
  return db.execArgs("update contacts set ep=? where address=? and gid=0",
                     {db_blob(record, len), db_text(address)});
}

int DBApp::e2e_load_peer(const char *address, uint8_t **record, uint32_t *len) {
  if (!address || !record || !len) return -1;
  *record = nullptr;
  *len = 0;
  DbBuffer out = {nullptr, 0, 0, false};
  if (db.getBlobValue("select ep from contacts where address=? and gid=0 and ep is not null",
                      address, 0, &out) != 0 || out.len == 0) {
    if (out.owned) free(out.data);
    return -1;
  }
  *record = out.data;  // malloc'd; the caller frees it
  *len = out.len;
  return 0;
}
