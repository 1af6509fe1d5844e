// The `synced` queue: addresses whose profile change still has to reach the
// server, or whose profile must be fetched from it. A row is (id, address,
// f, u): f holds the address's sync flags (bits 0-15) and the version the
// server gave them (bits 16-31); u is 1 while this device's change has not
// been sent; id is the queue position, moved to the end whenever the row
// changes, so "the rows after cursor B" are exactly what the server has not
// seen yet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Sqlite3Manager;

enum : uint32_t {
  SYNC_F_UNSENT = 0x8000,       // a row's flags in a request: u is set
  SYNC_F_FLAGS = 0xFFFF,
  SYNC_VERSION_SHIFT = 16,
  SYNC_QUEUE_MASK = 0xFFFF4003, // what an application queueing replaces
  SYNC_REQUEST_LIMIT = 100,     // addresses in one request
};

// Queues addresses (empty ones skipped) with `f`, replacing the bits of
// `mask` in rows already there. A row moves to the end when `move` is set,
// otherwise only when its value changes. Rows changed, or -1.
int sync_queue(Sqlite3Manager *db, const std::vector<std::string> &addresses, uint32_t f,
               uint32_t mask, bool move, int u);

// Merges what the server says about an address into its row: a missing or
// unsent row is (re)queued with f | version << 16; otherwise a different
// value is taken (rows up to `cursor` only) or, with `resync`, the row is
// moved to the end keeping its own value so that it is sent again.
// Returns the low 16 bits of the value that holds.
uint32_t sync_reset_contact(Sqlite3Manager *db, const char *address, uint32_t f, uint32_t version,
                            bool resync, uint64_t cursor);

// The next rows to send: up to `limit` rows after `cursor`, the first fixing
// the flags and the rest taken while their flags are equal (one request
// carries one set of flags). Fills `addresses`, `*flags` (with
// SYNC_F_UNSENT for unsent rows) and `*last_id`; the count, or -1.
int sync_next_batch(Sqlite3Manager *db, uint64_t cursor, int limit,
                    std::vector<std::string> *addresses, uint32_t *flags, uint64_t *last_id);

// The addresses whose flags hold any of `bits`, in queue order: a flag
// another device set is here whether or not the address has a profile row.
// Their number, or -1.
int sync_addresses_with(Sqlite3Manager *db, uint32_t bits, std::vector<std::string> *out);
