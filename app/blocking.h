// Blocking: who the user blocks, who blocks the user, and the filter every
// message passes on its way out and in.
//
// The user's decisions about a peer are bits of the address's sync flags
// (synced.f, shared with the server and the user's other devices); the
// peer's decisions about the user are contact flags (contacts.flag),
// learnt from the blocking notices (control type 518) the peer sends. Both
// are cached here per address and read from the store again after
// BLOCK_FLAGS_REFRESH_MS, so a change another device made reaches this one.
//
// What a record is filtered by depends on its kind: calls (channel 128) by
// the call bits, messages and receipts (channels 0-61, 129) and the
// control records of types above 199 by the message bits (a blocked
// peer's deletion notices are no more honoured than its messages; its
// blocking notice, 518, always passes), group messages on receipt by the
// group bit. Other channels and control records are never filtered.
//
// A message refused on arrival is remembered by its composed id (table
// refused): the service keeps it in the conversation's history, and a
// synchronisation of that history must not store it, not even after the
// peer is let through again.
//
// The contact policy (0 none, 1 to 3) lets a message pass only when the
// peer's sync flags hold the bit the policy names.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class IZalvio;

enum : uint32_t {
  BLOCK_MESSAGES = 0x4,           // synced.f: the user blocks the peer's messages
  BLOCK_CALLS = 0x8,              // ... its calls
  BLOCK_GROUP_MESSAGES = 0x20,    // ... its messages in groups
  BLOCK_PROFILE_HIDDEN = 0x40,    // ... and hides the user's profile from it
  BLOCK_NOTICE_BITS = 0x4C,       // what a blocking notice carries
  BLOCKED_BY_PEER_MESSAGES = 0x40000,  // contacts.flag: the peer blocks the user's messages
  BLOCKED_BY_PEER_CALLS = 0x80000,     // ... the user's calls
  BLOCKED_BY_PEER_BITS = 0xC0000,
  BLOCK_MARK_KEEP_PEER_BITS = 0x1000000,   // notice: the blocked-by-peer marks stay as they are
  BLOCK_MARK_PROFILE_DELETED = 0x2000000,  // notice: the peer deleted its profile
  BLOCK_PROFILE_MASK_BIT = 0x1000,         // delete mask: profile-deletion notices honoured
  BLOCK_FLAGS_REFRESH_MS = 900000,
  BLOCK_CONTROL_TYPE_FILTERED = 199,       // control records above this are filtered
  BLOCK_CHANNEL_LAST_FILTERED = 61,        // channels 0 to this (and 129) carry messages
  POLICY_NONE = 0,
  POLICY_MAX = 3,
};

enum : uint16_t { CONTROL_BLOCK_NOTICE = 518 };

// check_blocked's answer.
enum : int { BLOCK_PASS = 0, BLOCK_BY_USER = 1, BLOCK_BY_PEER = 2 };

struct BlockFlags {
  uint32_t sync;     // low 16 bits of synced.f
  uint32_t contact;  // contacts.flag
};

// The bits that govern a record: the user's and the peer's; both 0 when
// the record is not filtered.
struct BlockKind {
  uint32_t user_bit;
  uint32_t peer_bit;
};

BlockKind block_kind(uint16_t channel, bool control, uint16_t type, bool group, bool receiving);

// BLOCK_BY_USER when the user blocks this kind, else BLOCK_BY_PEER when the
// peer is marked as blocking it, else BLOCK_PASS.
int block_verdict(BlockKind kind, BlockFlags flags);

// The sync flag the policy asks of a peer (0: none asked).
uint32_t policy_bit(uint32_t policy);

// The per-address cache of blocking flags; any thread.
class BlockTable {
 public:
  BlockTable() = default;
  BlockTable(const BlockTable &) = delete;
  BlockTable &operator=(const BlockTable &) = delete;

  // The cached flags, unless missing or older than the refresh time.
  bool get(const std::string &address, uint64_t now_ms, BlockFlags *out);
  void put(const std::string &address, BlockFlags flags, uint64_t now_ms);
  // Changes cached contact flags (nothing when the address is not cached).
  void update_contact(const std::string &address, uint32_t set, uint32_t clear);
  void clear();

  std::atomic<uint32_t> policy{POLICY_NONE};  // from the synchronisation state

 private:
  struct Entry {
    BlockFlags flags;
    uint64_t read_ms;
  };
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<std::string, Entry> entries_;  // lock_
};

// What an application does, through the engine interface: blocks (or lets
// through again) the peer's messages and calls, as a contact change that
// keeps the local profile; 0 or -1 (no peer, the user's own address, no
// database).
int set_peer_blocked(IZalvio *engine, const char *peer, bool block);
// The address's sync flags (with their version), as stored whether or not
// the address has a profile row; 0 when none are stored; -1 without a
// database (or for an engine without the application layer's store).
int64_t peer_sync_flags(IZalvio *engine, const char *peer);
// The addresses whose messages the user blocks, read from their sync
// flags (a block made on another device counts); their number, or -1.
int blocked_peers(IZalvio *engine, std::vector<std::string> *out);
