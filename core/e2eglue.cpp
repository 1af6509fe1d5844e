// Where the engine meets the end-to-end module: the IZalvio configuration
// operations, the outgoing step of message() and the receive step of
// message_decode (message_decrypt).
//
// Locks: the module's mutex (e2e_ctx->lock) is taken last and released
// before the engine sends a control message, calls a listener or touches
// the settings. Everything the engine needs after a module call (the new
// payload, the control record, the state) is copied out under it.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/api.h"
#include "core/notify.h"
#include "e2e/certs.h"
#include "e2e/protect.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/time.h"

typedef std::lock_guard<std::mutex> E2eGuard;

// Caller holds e2e_ctx->lock.
void CAPI::e2e_ensure_started_locked() {
  E2eContext *ctx = e2e_ctx.get();
  // The own address is the login's; it may arrive after the first call.
  snprintf(ctx->address, sizeof ctx->address, "%s", login.own_address);
  if (ctx->initialised) return;
  std::vector<uint8_t> saved;
  {
    // settings_lock is taken under the e2e lock only here, at the first call,
    // to read the saved identity; no path holds settings_lock and then waits
    // for the e2e lock.
    MutexGuard guard(&settings_lock);
    saved.assign(settings.e2e_identity.data, settings.e2e_identity.data + settings.e2e_identity.len);
  }
  int level = ctx->level;
  e2e_start(ctx, level, saved.data(), (uint32_t)saved.size());
  e2e_apply_level(ctx, level);
}

// Stores the context record in the settings when it changed. A record that
// failed to encode is never stored, so the saved identity stays.
void CAPI::e2e_save_context() {
  std::vector<uint8_t> rec;
  {
    E2eGuard guard(e2e_ctx->lock);
    if (!e2e_ctx->changed) return;
    if (e2e_context_record(e2e_ctx.get(), &rec) != 0 || rec.empty()) return;
    e2e_ctx->changed = false;
  }
  {
    MutexGuard guard(&settings_lock);
    if (settings.e2e_identity.assign(rec.data(), (uint32_t)rec.size()) != 0) return;
    settings.dirty = true;
  }
  save_settings();
}

E2ePeer *CAPI::e2e_peer_locked(PeerEntry *peer) {
  if (!peer) return nullptr;
  if (!peer->e2e) {
    e2e_peers.emplace_back(new E2ePeer);
    peer->e2e = e2e_peers.back().get();
    snprintf(peer->e2e->address, sizeof peer->e2e->address, "%s", peer->address ? peer->address : "");
  }
  return peer->e2e;
}

void CAPI::e2e_prepare_peer(PeerEntry *peer) {
  if (!peer) return;
  {
    E2eGuard guard(e2e_ctx->lock);
    if (peer->e2e) return;
  }
  uint8_t *rec = nullptr;
  uint32_t len = 0;
  bool have = e2e_load_peer(peer->address, &rec, &len) == 0 && rec;
  {
    E2eGuard guard(e2e_ctx->lock);
    if (!peer->e2e) {
      E2ePeer *ep = e2e_peer_locked(peer);
      if (have) e2e_load_peer_record(ep, rec, len, clock_now_us());
      peer->e2e_state = ep->state;
    }
  }
  free(rec);
}

void CAPI::e2e_save_peer(PeerEntry *peer) {
  if (!peer) return;
  std::vector<uint8_t> rec;
  {
    E2eGuard guard(e2e_ctx->lock);
    E2ePeer *ep = peer->e2e;
    if (!ep || !ep->changed) return;
    // An empty record (identity unknown) is not handed over; the mark stays.
    if (e2e_peer_record(ep, &rec) != 0 || rec.empty()) return;
    ep->changed = false;
  }
  if (e2e_store_peer(peer_uid(peer), peer->address, rec.data(), (uint32_t)rec.size()) != 0) {
    E2eGuard guard(e2e_ctx->lock);
    peer->e2e->changed = true;  // tried again after the next change
  }
}

// A control record that travels on its own, as a control message to the
// peer. Called without the module's lock.
static void send_control(CAPI *e, const char *address, const std::vector<uint8_t> &rec) {
  if (rec.empty()) return;
  MessageParams c;
  memset(&c, 0, sizeof c);
  c.id = random_next();
  c.channel = CHANNEL_SYSTEM;
  c.type = E2E_CONTROL_TYPE;
  c.expiry = CONTROL_EXPIRY;
  c.flags = E2E_CONTROL_FLAGS;
  e->message(&c, address, rec.data(), (uint32_t)rec.size());
}

void CAPI::e2e_report(PeerEntry *peer, int channel, int state) {
  if (state < 0 || !peer) return;
  INotify *l = listener_for(channel);
  if (!l) l = default_listener();
  if (l) l->on_e2e_status(peer->address, state);
}

// ---- configuration ---------------------------------------------------------------

int CAPI::e2e_set_level(int level, int option) {
  (void)option;
  int effective;
  {
    E2eGuard guard(e2e_ctx->lock);
    e2e_ensure_started_locked();
    effective = e2e_apply_level(e2e_ctx.get(), level);
  }
  e2e_save_context();
  return effective;
}

// The login request tells the service whether this side protects messages.
bool CAPI::e2e_enabled() {
  E2eGuard guard(e2e_ctx->lock);
  return e2e_ctx->level != 0;
}

int CAPI::e2e_set_ciphers(uint32_t allowed, uint32_t preferred) {
  E2eGuard guard(e2e_ctx->lock);
  return ::e2e_set_ciphers(e2e_ctx.get(), allowed, preferred);
}

int CAPI::e2e_set_tag_length(int n) {
  E2eGuard guard(e2e_ctx->lock);
  return ::e2e_set_tag_length(e2e_ctx.get(), n);
}

// `peer` empty or null (or the own address) means the context.
static bool is_context(const char *peer, const char *own) {
  return !peer || !*peer || strcmp(peer, own) == 0;
}

int CAPI::e2e_set_aad(const char *peer, const void *data, int len) {
  PeerEntry *entry = is_context(peer, login.own_address) ? nullptr : get_peer(peer, true);
  e2e_prepare_peer(entry);
  {
    E2eGuard guard(e2e_ctx->lock);
    e2e_ensure_started_locked();
    ::e2e_set_aad(e2e_ctx.get(), e2e_peer_locked(entry), data, len > 0 ? (uint32_t)len : 0);
  }
  e2e_save_peer(entry);
  e2e_save_context();
  return 0;
}

int CAPI::e2e_set_password(const char *peer, const void *data, int len) {
  PeerEntry *entry = is_context(peer, login.own_address) ? nullptr : get_peer(peer, true);
  e2e_prepare_peer(entry);
  {
    E2eGuard guard(e2e_ctx->lock);
    e2e_ensure_started_locked();
    ::e2e_set_password(e2e_ctx.get(), e2e_peer_locked(entry), data, len > 0 ? (uint32_t)len : 0);
  }
  e2e_save_peer(entry);
  e2e_save_context();
  return 0;
}

int CAPI::e2e_reset_peer(const char *peer) {
  if (!peer || !*peer) return -1;
  PeerEntry *entry = get_peer(peer, true);
  e2e_prepare_peer(entry);
  {
    E2eGuard guard(e2e_ctx->lock);
    if (entry->e2e) {
      peer_clear(entry->e2e);
      entry->e2e->changed = false;
    }
    entry->e2e_state = 0;
  }
  // The stored record goes too, or the keys would come back at the next start.
  e2e_store_peer(peer_uid(entry), entry->address, nullptr, 0);
  return 0;
}

int CAPI::e2e_get_fingerprint(const char *peer, int mode, char *out) {
  if (!out) return -1;
  out[0] = 0;
  PeerEntry *entry = peer && *peer ? get_peer(peer, true) : nullptr;
  e2e_prepare_peer(entry);
  E2eGuard guard(e2e_ctx->lock);
  if (!entry || !entry->e2e) return -1;
  e2e_ensure_started_locked();
  return e2e_fingerprint(e2e_ctx.get(), entry->e2e, mode, out);
}

int CAPI::e2e_get_status(const char *peer) {
  PeerEntry *entry = peer && *peer ? get_peer(peer, true) : nullptr;
  e2e_prepare_peer(entry);
  E2eGuard guard(e2e_ctx->lock);
  return entry && entry->e2e ? entry->e2e->state : 0;
}

int CAPI::e2e_is_active(const char *peer) {
  return e2e_is_active_state((uint8_t)e2e_get_status(peer)) ? 1 : 0;
}

int CAPI::e2e_set_key_lifetime(int root, int min_uses, int max_uses, int min_secs, int max_secs) {
  E2eGuard guard(e2e_ctx->lock);
  ::e2e_set_key_lifetime(e2e_ctx.get(), root, min_uses, max_uses, min_secs, max_secs);
  return 0;
}

int CAPI::e2e_format_fingerprint(const char *hex, int long_form, char *out) {
  if (!out) return -1;
  return ::e2e_format_fingerprint(hex, long_form, out);
}

int CAPI::e2e_load_certificate(const char *peer, const char *path) {
  if (!path) return -1;
  PeerEntry *entry = is_context(peer, login.own_address) ? nullptr : get_peer(peer, true);
  e2e_prepare_peer(entry);
  int rc;
  int state = -1;
  std::vector<uint8_t> exchange;
  {
    E2eGuard guard(e2e_ctx->lock);
    e2e_ensure_started_locked();
    if (!entry) {
      rc = e2e_load_own_certificate(e2e_ctx.get(), path);
    } else {
      E2ePeer *ep = e2e_peer_locked(entry);
      ep->entry_state = ep->state;
      rc = e2e_load_peer_certificate(e2e_ctx.get(), ep, path);
      // The pinned identity is what the keys must be signed with from now
      // on: new keys are asked for at once rather than at the next message.
      if (rc == 0) e2e_start_exchange(e2e_ctx.get(), ep, &exchange);
      entry->e2e_state = ep->state;
      if (ep->state != ep->entry_state) state = ep->state;
    }
  }
  if (entry) {
    send_control(this, entry->address, exchange);
    e2e_report(entry, CHANNEL_MESSAGE, state);
  }
  e2e_save_peer(entry);
  e2e_save_context();
  return rc;
}

int CAPI::e2e_save_certificate(const char *path) {
  if (!path) return -1;
  std::string name = get_app_name();  // "zalvio" unless the service named the application
  int rc;
  {
    E2eGuard guard(e2e_ctx->lock);
    e2e_ensure_started_locked();
    rc = ::e2e_save_certificate(e2e_ctx.get(), name.c_str(), path);
  }
  // An identity made for this certificate must outlive the process, or the
  // peers would pin a key no longer used.
  e2e_save_context();
  return rc;
}

const char *CAPI::e2e_get_peer_info(const char *peer, int which) {
  PeerEntry *entry = peer && *peer ? get_peer(peer, true) : nullptr;
  e2e_prepare_peer(entry);
  E2eGuard guard(e2e_ctx->lock);
  if (!entry || !entry->e2e || entry->e2e->identity.kind != KEY_IDENT_CERT) return nullptr;
  const KeyRecord &k = entry->e2e->identity;
  const char *text = which == 0 ? k.name : which == 1 ? k.common_name : which == 2 ? k.user_id : nullptr;
  if (!text) return nullptr;
  snprintf(e2e_info_text, sizeof e2e_info_text, "%s", text);
  return e2e_info_text;
}

// ---- messages ---------------------------------------------------------------------

// Activity (typing, online) and other records that are never stored: plain,
// they are no sign that the sender stopped protecting.
static const uint64_t NOT_STORED_FLAGS = MSG_FLAG_BROADCAST_SYSTEM | MSG_FLAG_BROADCAST_KIND;

static E2eMessage policy_view(const MessageParams &p) {
  return E2eMessage{p.flags, p.channel, p.type, p.groupid != 0};
}

int CAPI::e2e_protect_send(MessageParams *p, PeerEntry *peer, const uint8_t **payload,
                           uint32_t *len, std::vector<uint8_t> *cipher,
                           std::vector<uint8_t> *envelope, int *state_out) {
  *state_out = -1;
  if (!peer) return 0;
  {
    // Unprotected sends cost one lock and no store read.
    E2eGuard guard(e2e_ctx->lock);
    if (!e2e_should_protect(e2e_ctx.get(), policy_view(*p), true)) return 0;
  }
  e2e_prepare_peer(peer);
  E2eGuard guard(e2e_ctx->lock);
  E2eContext *ctx = e2e_ctx.get();
  if (!e2e_should_protect(ctx, policy_view(*p), true)) return 0;
  e2e_ensure_started_locked();
  E2ePeer *ep = e2e_peer_locked(peer);
  p->flags |= MSG_FLAG_E2E_APPLIES;
  E2eRequest r{};
  r.id = p->id;
  r.expiry = p->expiry;
  r.payload = *payload;
  r.len = *len;
  int rc = e2e_send(ctx, ep, &r);
  peer->e2e_state = ep->state;
  if (ep->state != ep->entry_state) *state_out = ep->state;
  if (rc < 0) return SEND_E2E_FAILED;
  envelope->swap(r.control);
  if (rc == 0) {
    cipher->assign(r.payload, r.payload + r.len);
    *payload = cipher->data();
    *len = (uint32_t)cipher->size();
    p->flags |= MSG_FLAG_E2E_ENCRYPTED;
  }
  return 0;
}

int CAPI::message_decrypt(MessageParams *p, const char *address, const uint8_t **payload,
                          uint32_t *len) {
  bool control = (p->flags & MSG_FLAG_SYSTEM) && p->type == E2E_CONTROL_TYPE &&
                 p->channel == CHANNEL_SYSTEM;
  bool encrypted = (p->flags & MSG_FLAG_E2E_ENCRYPTED) != 0;
  PeerEntry *peer = address && *address ? get_peer(address, true) : nullptr;
  if (!peer || p->groupid) {
    if (encrypted) *len = 0;  // never shown as text
    return 0;
  }
  // A linked device holds no keys for what was addressed to another of the
  // account's ids: such a record stays as it came (emptied if encrypted).
  uint32_t primary = get_primary_uid();
  bool elsewhere = !control && primary && p->touid && p->touid != primary;
  E2eRequest r{};
  int state = -1;
  bool protecting = e2e_enabled();
  if (protecting || control || encrypted) e2e_prepare_peer(peer);
  {
    E2eGuard guard(e2e_ctx->lock);
    E2eContext *ctx = e2e_ctx.get();
    bool handed = control || encrypted ||
                  ((p->flags & MSG_FLAG_E2E_APPLIES) && e2e_should_protect(ctx, policy_view(*p), false));
    if (handed && elsewhere) {
      log_line(LOG_ALWAYS, 'E', "message_decrypt",
               "This version does not support end-to-end encryption with linked deviced");
      if (encrypted) *len = 0;
    } else if (!handed) {
      // A plain message from a peer who was protecting: it no longer does.
      E2ePeer *ep = peer->e2e;
      if (ep && ctx->level && p->channel == CHANNEL_MESSAGE && !p->syncid &&
          p->status == MSG_STATUS_UNREAD && !(p->flags & 0x1c8c) && e2e_is_active_state(ep->state)) {
        e2e_set_state(ep, E2E_STATE_OFF);
        peer->e2e_state = state = E2E_STATE_OFF;
      }
    } else {
      e2e_ensure_started_locked();
      E2ePeer *ep = e2e_peer_locked(peer);
      r.id = p->id;
      uint64_t now = wall_ms();
      r.age = p->when && p->when < now ? (now - p->when) / 1000 : 0;
      r.expiry = p->expiry;
      r.encrypted = encrypted;
      r.transient = p->channel == CHANNEL_TRANSIENT || (p->flags & NOT_STORED_FLAGS);
      if (control) {
        r.control.assign(*payload, *payload + *len);
      } else {
        if (p->envelope_len) r.control.assign(p->envelope, p->envelope + p->envelope_len);
        r.payload = *payload;
        r.len = *len;
      }
      int rc = e2e_receive(ctx, ep, &r);
      peer->e2e_state = ep->state;
      if (ep->state != ep->entry_state) state = ep->state;
      if (control) {
        *len = 0;
      } else if (rc == 0) {
        e2e_plain.assign(r.payload, r.payload + r.len);
        *payload = e2e_plain.data();
        *len = (uint32_t)e2e_plain.size();
        // 0x80 stays: the record says it arrived encrypted (message() clears
        // the engine's bits before anything is sent again).
      } else if (encrypted) {
        *len = 0;
      }
    }
  }
  // Outside the module's lock: answer, resend, report.
  if (r.reply) send_control(this, peer->address, r.control);
  if (r.resend) db_resend_recent(peer->address, r.resend & 0xFFFFFFFFull);
  e2e_report(peer, p->channel, state);
  e2e_save_peer(peer);
  e2e_save_context();
  return 0;
}
