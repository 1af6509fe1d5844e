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

PeerEntry *CAPI::bind_peer(uint32_t peer_uid, const char *address) {
  uint32_t now_s = (uint32_t)clock_now_s();
  INotify *dl = default_listener();
  PeerEntry *peer = peer_uid ? (PeerEntry *)peers_by_uid.get(peer_uid) : nullptr;
  if (peer && (!address || strcmp(peer->address, address) == 0)) {
    if (now_s - peer->lookup_s > PEER_REFRESH_S) {
      peer->lookup_s = now_s;
      if (dl) dl->on_user_info(peer_uid, peer->address, nullptr);
    }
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
  if (peer_uid && peer->uid != peer_uid) {
    peer->uid = peer_uid;
    peer->lookup_s = now_s;
    peers_by_uid.put(peer_uid, peer);
    if ((int64_t)peer_uid != settings.server_uid && dl) dl->on_user_info(peer_uid, address, nullptr);
  } else if (created && !peer_uid && dl) {
    dl->on_user_info(0, address, peer);
    if (peer->uid) {
      peer->lookup_s = now_s;
      peers_by_uid.put(peer->uid, peer);
    }
  }
  return peer;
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
  if (peer) peer->lookup_s = 0;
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
