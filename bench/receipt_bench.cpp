// Read receipts applied to the store as the engine applies them (the
// receipt checked against its conversation, recorded, counted against the
// member count, and extended to the member's earlier messages while
// partial): 10,000 receipts, every member of a group of 100 reading each of
// 100 messages the user sent, on a store that also holds 50,000 other
// messages. One iteration is the whole 10,000, in one transaction per
// message's receipts as a received bundle would bring them; the figure is
// receipts per second (items_per_second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/contactsdb.h"
#include "app/receipts.h"
#include "app/zalviodb.h"
#include "support/capture.h"
#include "support/tempdir.h"

namespace {

enum { MEMBERS = 100, SENT = 100, OTHER = 50000, GID = 77 };

struct Host : DbHost {
  uint64_t now = 1800000000000ull;
  uint64_t db_now_ms() override { return now; }
  uint32_t db_uid() override { return 42; }
  Paths *db_paths() override { return nullptr; }
};

std::string member(int i) { return "m" + std::to_string(1000 + i); }

// A fresh store: the group and its members, the user's messages to it, and
// other traffic.
void fill(ZalvioDB *db, uint64_t t0) {
  db->executeSQL("begin");
  for (int i = 0; i < MEMBERS; i++) {
    db->addUser(1000 + i, member(i).c_str());
    db->setMember(GID, member(i).c_str(), -1, MEMBER_STORE);
  }
  char body[80];
  memset(body, 'x', sizeof body);
  for (int i = 0; i < OTHER; i++) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = (uint64_t)(2000 + i % 500) << 32 | (uint64_t)(i + 1);
    p.status = MSG_STATUS_RECEIVED_READ;
    p.groupid = i % 3 == 0 ? GID : 0;
    p.when = t0 - 3600000 + i;
    p.expiry = 2592000;
    db->saveMessage(&p, ("p" + std::to_string(i % 500)).c_str(), (const uint8_t *)body, sizeof body);
  }
  for (int i = 0; i < SENT; i++) {
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = (uint64_t)(900000 + i);
    p.status = MSG_STATUS_DELIVERED;
    p.groupid = GID;
    p.when = t0 + (uint64_t)i * 1000;
    p.expiry = 2592000;
    db->saveMessage(&p, "", (const uint8_t *)body, sizeof body);
    receipt_set_group_count(db, GID, p.id, MEMBERS, 0);
  }
  db->executeSQL("commit");
}

struct Store {
  TempDir dir;
  Host host;
  ZalvioDB db{&host};
  uint64_t t0 = host.now - 600000;
  Store() {
    db.createDB(dir.file("receipts.db").c_str());
    fill(&db, t0);
  }
};

void BM_GroupReadReceipts(benchmark::State &state) {
  QuietStdout quiet;
  int64_t receipts = 0;
  std::unique_ptr<Store> s;
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    s.reset(new Store);
    ZalvioDB &db = s->db;
    int completed = 0;
    state.ResumeTiming();
    for (int m = 0; m < SENT; m++) {
      uint64_t id = (uint64_t)(900000 + m);
      db.executeSQL("begin");
      for (int k = 0; k < MEMBERS; k++) {
        ReceiptSource from = {GID, (uint32_t)(1000 + k), nullptr};
        std::string address = member(k);
        from.address = address.c_str();
        uint64_t when = s->t0 + (uint64_t)m * 1000 + 500 + k;
        if (!receipt_matches(&db, id, from)) continue;
        int r = receipt_add(&db, GID, id, from.uid, RECEIPT_READ, when);
        if (r == RECEIPT_PARTIAL) {
          if (receipt_add_older(&db, GID, id, from.uid, RECEIPT_READ, when)) completed++;
        } else if (r == RECEIPT_COMPLETE) {
          db.updateStatus(id, MSG_STATUS_READ, nullptr, GID, when);
          completed++;
        }
        receipts++;
      }
      db.executeSQL("commit");
    }
    if (completed != SENT) state.SkipWithError("not every message completed once");
  }
  state.SetItemsProcessed(receipts);
}
BENCHMARK(BM_GroupReadReceipts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
