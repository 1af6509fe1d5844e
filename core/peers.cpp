// The peer and group tables: lookup, creation and binding of addresses to
// user ids.
#include "core/api.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hosts.h"
#include "core/loginapi.h"
#include "codec/tlv.h"
#include "util/paths.h"
#include "util/allocpool.h"
#include "util/crc.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- peers and groups ---------------------------------------------------------

PeerEntry *CAPI::get_peer(const char *address, bool create) {
  if (!address || !*address) return nullptr;
  PeerEntry *peer = (PeerEntry *)peers_by_address.get(address);
  if (peer || !create) return peer;
  MutexGuard guard(&peers_lock);
  peer = (PeerEntry *)peers_by_address.get(address);
  if (peer) return peer;
  peer = (PeerEntry *)allocpool_alloc(pool, sizeof(PeerEntry));
  if (!peer) return nullptr;
  memset(peer, 0, sizeof *peer);
  peer->address = allocpool_strdup(pool, address);
  peers_by_address.put(peer->address, peer);
  return peer;
}

// Any thread. The listener is told outside peers_lock (it reads the store);
// the entry's uid, its refresh time and the uid index change under it.
PeerEntry *CAPI::bind_peer(uint32_t peer_uid, const char *address) {
  uint32_t now_s = (uint32_t)clock_now_s();
  INotify *dl = default_listener();
  PeerEntry *peer = peer_uid ? (PeerEntry *)peers_by_uid.get(peer_uid) : nullptr;
  if (peer && (!address || strcmp(peer->address, address) == 0)) {
    bool stale;
    {
      MutexGuard guard(&peers_lock);
      stale = now_s - peer->lookup_s > PEER_REFRESH_S;
      if (stale) peer->lookup_s = now_s;
    }
    if (stale && dl) dl->on_user_info(peer_uid, peer->address, nullptr);
    return peer;
  }
  if (!address || !*address) return peer;
  peer = (PeerEntry *)peers_by_address.get(address);
  bool created = false;
  if (!peer) {
    peer = get_peer(address, true);
    if (!peer) return nullptr;
    created = true;
    load_peer_state(peer);
  }
  if (peer_uid) {
    bool learnt = set_entry_uid(peer, peer_uid, now_s, true);
    if (learnt && peer_uid != CAPI::get_server_uid() && dl) dl->on_user_info(peer_uid, address, nullptr);
  } else if (created && dl) {
    // The application layer answers into a probe: the entry is already
    // visible to other threads.
    PeerEntry probe;
    memset(&probe, 0, sizeof probe);
    dl->on_user_info(0, address, &probe);
    if (probe.uid) set_entry_uid(peer, probe.uid, now_s, false);
  }
  return peer;
}

// Gives the entry `peer_uid` unless it has that one already (`replace`) or
// any (not `replace`); true when it changed.
bool CAPI::set_entry_uid(PeerEntry *peer, uint32_t peer_uid, uint32_t now_s, bool replace) {
  MutexGuard guard(&peers_lock);
  if (peer->uid == peer_uid || (!replace && peer->uid)) return false;
  peer->uid = peer_uid;
  peer->lookup_s = now_s;
  peers_by_uid.put(peer_uid, peer);
  return true;
}

uint32_t CAPI::peer_uid(const PeerEntry *peer) {
  MutexGuard guard(&peers_lock);
  return peer->uid;
}

uint32_t CAPI::fresh_peer_uid(const char *address) {
  PeerEntry *peer = get_peer(address, false);
  if (!peer) return 0;
  MutexGuard guard(&peers_lock);
  return peer->uid && clock_now_s() - peer->lookup_s <= PEER_UID_FRESH_S ? peer->uid : 0;
}

PeerEntry *CAPI::get_peer_by_uid(uint32_t peer_uid) {
  if (!peer_uid) return nullptr;
  PeerEntry *peer = (PeerEntry *)peers_by_uid.get(peer_uid);
  if (peer) return bind_peer(peer_uid, peer->address);
  INotify *dl = default_listener();
  if (!dl) return nullptr;
  // The application layer fills in the address it knows for this uid.
  PeerEntry probe;
  memset(&probe, 0, sizeof probe);
  probe.uid = peer_uid;
  dl->on_user_info(peer_uid, nullptr, &probe);
  if (!probe.address || !*probe.address) return nullptr;
  return bind_peer(peer_uid, probe.address);
}

int CAPI::set_peer_uid(uint32_t peer_uid, const char *address) {
  PeerEntry *peer = get_peer(address, false);
  if (peer) {
    MutexGuard guard(&peers_lock);
    peer->lookup_s = 0;
  }
  return bind_peer(peer_uid, address) ? 0 : -1;
}

GroupEntry *CAPI::get_group(uint32_t gid, bool create) {
  if (!gid) return nullptr;
  GroupEntry *g;
  {
    // Application threads create entries too (a first send to a group), so
    // even the lookup runs under the lock.
    MutexGuard guard(&peers_lock);
    g = (GroupEntry *)groups.get(gid);
    if (g || !create) return g;
    g = (GroupEntry *)allocpool_alloc(pool, sizeof(GroupEntry));
    if (!g) return nullptr;
    memset(g, 0, sizeof *g);
    g->gid = gid;
    groups.put(gid, g);
  }
  INotify *dl = default_listener();
  if (dl) dl->on_group_created(g);
  return g;
}

int CAPI::mark_group_call(uint32_t gid, uint8_t mark) {
  GroupEntry *g = get_group(gid, true);
  if (!g) return -1;
  MutexGuard guard(&peers_lock);
  int was = g->in_call;
  g->in_call = mark;
  return was;
}
