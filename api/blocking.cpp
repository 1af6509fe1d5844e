// Blocking at the public boundary; the work is app/blocking's. See zalvio.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/zalvio.h"
#include "app/blocking.h"

static bool empty_text(const char *s) { return !s || !*s; }

int CZalvio::blockPeer(const char *peer) { return set_peer_blocked(engine_, peer, true); }

int CZalvio::unblockPeer(const char *peer) { return set_peer_blocked(engine_, peer, false); }

// Three outcomes: -1 when the peer is empty or the engine's flag lookup fails (negative),
// otherwise 1 or 0 by the BLOCK_MESSAGES bit alone.
int CZalvio::isBlocked(const char *peer) {
  if (empty_text(peer)) return -1;
  int64_t flags = peer_sync_flags(engine_, peer);
  if (flags < 0) return -1;
  return (flags & BLOCK_MESSAGES) ? 1 : 0;
}

int CZalvio::getBlockedPeers(char *out, int cap) {
  std::vector<std::string> peers;
  if (blocked_peers(engine_, &peers) < 0) return -1;
  std::string text;
  for (const std::string &p : peers) text += p + "\n";
  // The text may be cut to cap-1 bytes, yet the return is the full peer count, so a null out or a
  // zero cap only counts the peers.
  if (out && cap > 0) snprintf(out, (size_t)cap, "%s", text.c_str());
  return (int)peers.size();
}
