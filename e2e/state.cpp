// The context and peer state records (see e2e.h): TLV sequences, integers
// compact, each key as a group of items.
//
// Context record:  5 version (2), 3 identity id, 8 password digest,
//                  15 extra authenticated data, then the private and the
//                  public identity key groups.
// Peer record:     5 version, 3 identity id, 12 allowed ciphers, 13 ciphers
//                  announced, 18 flags (0x1 hello sent), 14 tag length,
//                  11 announced cipher, 16 state, 8 password digest, 15 aad,
//                  9 pending resend, 17 session value; the identity group;
//                  then for the root set and the dh set: own, peer's,
//                  previous and secret groups, 6 and 7 the set's announced
//                  and used key ids.
// Key group:       20 kind, 21 id, 22 created, 23 last used, 24 expiry,
//                  25 uses, 26 maximum uses (each only when non-zero),
//                  27 key bytes and 28 name (always); when read, 29 and 30
//                  set the common name and user id texts.
// Items 14, 16, 17, 8, 15, 27 and 28 are always written; other integers
// only when non-zero. A buffer is sized from the content, so a record is
// either whole or not made at all.
#include <cstring>

#include "codec/tlv.h"
#include "e2e/e2e.h"

enum : uint32_t {
  ST_SESSION_VALUE = 17,
  ST_STATE = 16,
  ST_FLAGS = 18,
  ST_ALLOWED = 12,
  ST_ANNOUNCED_CIPHERS = 13,
  ST_TAG_LENGTH = 14,
  ST_PEER_CIPHER = 11,
  ST_PASSWORD = 8,
  ST_AAD = 15,
  ST_RESEND = 9,
  ST_VERSION = 5,
  ST_IDENTITY_ID = 3,
  ST_SET_ANNOUNCED = 6,
  ST_SET_USED = 7,
  KR_KIND = 20,
  KR_ID = 21,
  KR_CREATED = 22,
  KR_LAST_USED = 23,
  KR_EXPIRY = 24,
  KR_USES = 25,
  KR_MAX_USES = 26,
  KR_BYTES = 27,
  KR_NAME = 28,
  KR_COMMON_NAME = 29,
  KR_USER_ID = 30,
  ST_FLAG_HELLO_SENT = 0x1,
  ST_ITEM_ROOM = 16,  // header plus an 8-byte integer, generously
};

static uint32_t group_room(const KeyRecord &k) {
  return 8 * ST_ITEM_ROOM + k.len + (uint32_t)strnlen(k.name, E2E_TEXT_MAX);
}

// A record that never held a key (kind 0) is left out: its always-written
// items 27 and 28 would otherwise land in the group read before it.
static int put_group(TlvBuffer *t, const KeyRecord &k) {
  if (k.kind == KEY_NONE) return 0;
  int bad = t->put_u32(KR_KIND, k.kind);
  if (k.id) bad |= t->put_u64(KR_ID, k.id);
  if (k.created) bad |= t->put_u64(KR_CREATED, k.created);
  if (k.last_used) bad |= t->put_u64(KR_LAST_USED, k.last_used);
  if (k.expiry) bad |= t->put_u64(KR_EXPIRY, k.expiry);
  if (k.uses) bad |= t->put_u32(KR_USES, k.uses);
  if (k.max_uses) bad |= t->put_u32(KR_MAX_USES, k.max_uses);
  bad |= t->put_bytes(KR_BYTES, k.bytes, k.len);
  bad |= t->put_bytes(KR_NAME, k.name, (uint32_t)strnlen(k.name, E2E_TEXT_MAX - 1));
  return bad ? -1 : 0;
}

static void set_text(char *to, const uint8_t *v, uint32_t len) {
  if (len >= E2E_TEXT_MAX) len = E2E_TEXT_MAX - 1;
  memcpy(to, v, len);
  to[len] = 0;
}

// Applies one item of a key group to k; false when the item is not one.
static bool read_group_item(KeyRecord *k, uint32_t type, const uint8_t *v, uint32_t len) {
  switch (type) {
    case KR_ID: k->id = tlv_uint(v, len, 8); return true;
    case KR_CREATED: k->created = tlv_uint(v, len, 8); return true;
    case KR_LAST_USED: k->last_used = tlv_uint(v, len, 8); return true;
    case KR_EXPIRY: k->expiry = tlv_uint(v, len, 8); return true;
    case KR_USES: k->uses = (uint32_t)tlv_uint(v, len, 4); return true;
    case KR_MAX_USES: k->max_uses = (uint32_t)tlv_uint(v, len, 4); return true;
    case KR_BYTES:
      if (len > E2E_KEY_MAX) return true;  // never stored that long: ignored
      memcpy(k->bytes, v, len);
      k->len = (uint16_t)len;
      return true;
    case KR_NAME: set_text(k->name, v, len); return true;
    case KR_COMMON_NAME: set_text(k->common_name, v, len); return true;
    case KR_USER_ID: set_text(k->user_id, v, len); return true;
    default: return false;
  }
}

static int finish(TlvBuffer *t, std::vector<uint8_t> *out, int bad) {
  if (bad) {
    out->clear();
    return -1;
  }
  out->resize(t->pos);
  return 0;
}

int e2e_context_record(const E2eContext *ctx, std::vector<uint8_t> *out) {
  out->clear();
  if (ctx->ident_private.len == 0) return 0;
  out->resize(4 * ST_ITEM_ROOM + ctx->aad.size() + E2E_PASSWORD_SIZE +
              group_room(ctx->ident_private) + group_room(ctx->ident_public));
  TlvBuffer t;
  tlv_init(&t, out->data(), (uint32_t)out->size());
  int bad = t.put_u32(ST_VERSION, E2E_VERSION);
  if (ctx->identity_id) bad |= t.put_u32(ST_IDENTITY_ID, ctx->identity_id);
  bad |= t.put_bytes(ST_PASSWORD, ctx->password, ctx->password_len);
  bad |= t.put_bytes(ST_AAD, ctx->aad.data(), (uint32_t)ctx->aad.size());
  bad |= put_group(&t, ctx->ident_private);
  bad |= put_group(&t, ctx->ident_public);
  return finish(&t, out, bad);
}

int e2e_load_context_record(E2eContext *ctx, const uint8_t *rec, uint32_t len) {
  TlvBuffer t;
  tlv_init(&t, rec, len);
  uint32_t type, n;
  const uint8_t *v;
  KeyRecord scratch, *cur = &scratch;
  memset(&scratch, 0, sizeof scratch);
  while (t.get(&type, &n, &v) == 0) {
    if (type == KR_KIND) {
      uint8_t kind = (uint8_t)tlv_uint(v, n, 1);
      cur = kind == KEY_IDENT_PRIVATE ? &ctx->ident_private
            : kind == KEY_IDENT_PUBLIC ? &ctx->ident_public : &scratch;
      key_clear(cur);
      cur->kind = kind;
    } else if (read_group_item(cur, type, v, n)) {
    } else if (type == ST_VERSION) {
      ctx->version = (uint16_t)tlv_uint(v, n, 4);
    } else if (type == ST_IDENTITY_ID) {
      ctx->identity_id = (uint32_t)tlv_uint(v, n, 4);
    } else if (type == ST_PASSWORD) {
      ctx->password_len = n == E2E_PASSWORD_SIZE ? (uint8_t)n : 0;
      if (ctx->password_len) memcpy(ctx->password, v, n);
    } else if (type == ST_AAD) {
      ctx->aad.assign(v, v + (n > E2E_AAD_MAX ? E2E_AAD_MAX : n));
    }
  }
  OPENSSL_cleanse(&scratch, sizeof scratch);
  return t.pos == t.cap ? 0 : -1;
}

int e2e_peer_record(const E2ePeer *p, std::vector<uint8_t> *out) {
  out->clear();
  if (p->identity.len == 0) return 0;
  const KeySet *sets[] = {&p->root, &p->dh};
  uint32_t room = 16 * ST_ITEM_ROOM + (uint32_t)p->aad.size() + E2E_PASSWORD_SIZE +
                  group_room(p->identity);
  for (const KeySet *s : sets)
    room += 2 * ST_ITEM_ROOM + group_room(s->own) + group_room(s->peer) + group_room(s->prev) +
            group_room(s->secret);
  out->resize(room);
  TlvBuffer t;
  tlv_init(&t, out->data(), room);
  int bad = 0;
  if (p->version) bad |= t.put_u16(ST_VERSION, p->version);
  if (p->identity_id) bad |= t.put_u32(ST_IDENTITY_ID, p->identity_id);
  if (p->allowed) bad |= t.put_u32(ST_ALLOWED, p->allowed);
  if (p->allowed_announced) bad |= t.put_u32(ST_ANNOUNCED_CIPHERS, p->allowed_announced);
  if (p->hello_sent) bad |= t.put_u32(ST_FLAGS, ST_FLAG_HELLO_SENT);
  bad |= t.put_u32(ST_TAG_LENGTH, p->tag_length);
  if (p->peer_cipher) bad |= t.put_u32(ST_PEER_CIPHER, p->peer_cipher);
  bad |= t.put_u32(ST_STATE, p->state);
  bad |= t.put_bytes(ST_PASSWORD, p->password, p->password_len);
  bad |= t.put_bytes(ST_AAD, p->aad.data(), (uint32_t)p->aad.size());
  if (p->resend) bad |= t.put_u64(ST_RESEND, p->resend);
  bad |= t.put_u32(ST_SESSION_VALUE, p->session_value);
  bad |= put_group(&t, p->identity);
  for (const KeySet *s : sets) {
    bad |= put_group(&t, s->own);
    bad |= put_group(&t, s->peer);
    bad |= put_group(&t, s->prev);
    bad |= put_group(&t, s->secret);
    if (s->announced) bad |= t.put_u64(ST_SET_ANNOUNCED, s->announced);
    if (s->peer_used) bad |= t.put_u64(ST_SET_USED, s->peer_used);
  }
  return finish(&t, out, bad);
}

static KeyRecord *peer_record_of(E2ePeer *p, uint8_t kind, KeySet **set) {
  switch (kind) {
    case KEY_IDENT_PUBLIC:
    case KEY_IDENT_CERT: return &p->identity;
    case KEY_ROOT_OWN: *set = &p->root; return &p->root.own;
    case KEY_ROOT_PEER: *set = &p->root; return &p->root.peer;
    case KEY_ROOT_PREV: *set = &p->root; return &p->root.prev;
    case KEY_ROOT_SECRET: *set = &p->root; return &p->root.secret;
    case KEY_DH_OWN: *set = &p->dh; return &p->dh.own;
    case KEY_DH_PEER: *set = &p->dh; return &p->dh.peer;
    case KEY_DH_PREV: *set = &p->dh; return &p->dh.prev;
    case KEY_DH_SECRET: *set = &p->dh; return &p->dh.secret;
    default: return nullptr;
  }
}

int e2e_load_peer_record(E2ePeer *p, const uint8_t *rec, uint32_t len, uint64_t now) {
  TlvBuffer t;
  tlv_init(&t, rec, len);
  uint32_t type, n;
  const uint8_t *v;
  KeyRecord scratch, *cur = &scratch;
  memset(&scratch, 0, sizeof scratch);
  KeySet *set = nullptr;  // the set of the last key group read
  while (t.get(&type, &n, &v) == 0) {
    if (type == KR_KIND) {
      uint8_t kind = (uint8_t)tlv_uint(v, n, 1);
      cur = peer_record_of(p, kind, &set);
      if (!cur) cur = &scratch;
      key_clear(cur);
      cur->kind = kind;
      continue;
    }
    if (read_group_item(cur, type, v, n)) continue;
    switch (type) {
      case ST_VERSION: p->version = (uint16_t)tlv_uint(v, n, 2); break;
      case ST_IDENTITY_ID: p->identity_id = (uint32_t)tlv_uint(v, n, 4); break;
      case ST_ALLOWED: p->allowed = (uint32_t)tlv_uint(v, n, 4); break;
      case ST_ANNOUNCED_CIPHERS: p->allowed_announced = (uint32_t)tlv_uint(v, n, 4); break;
      case ST_FLAGS: p->hello_sent = (tlv_uint(v, n, 4) & ST_FLAG_HELLO_SENT) != 0; break;
      case ST_TAG_LENGTH: p->tag_length = (uint8_t)tlv_uint(v, n, 1); break;
      case ST_PEER_CIPHER: p->peer_cipher = (uint32_t)tlv_uint(v, n, 4); break;
      case ST_STATE: p->state = (uint8_t)tlv_uint(v, n, 1); break;
      case ST_PASSWORD:
        p->password_len = n == E2E_PASSWORD_SIZE ? (uint8_t)n : 0;
        if (p->password_len) memcpy(p->password, v, n);
        break;
      case ST_AAD: p->aad.assign(v, v + (n > E2E_AAD_MAX ? E2E_AAD_MAX : n)); break;
      case ST_RESEND: p->resend = tlv_uint(v, n, 8); break;
      case ST_SESSION_VALUE: p->session_value = (uint32_t)tlv_uint(v, n, 4); break;
      case ST_SET_ANNOUNCED: if (set) set->announced = tlv_uint(v, n, 8); break;
      case ST_SET_USED: if (set) set->peer_used = tlv_uint(v, n, 8); break;
      default: break;
    }
  }
  OPENSSL_cleanse(&scratch, sizeof scratch);
  if (p->tag_length & 3 || p->tag_length > E2E_MAX_TAG) p->tag_length = 0;
  if (p->identity.expiry && p->identity.expiry < now) {
    char address[E2E_ADDRESS_MAX];
    memcpy(address, p->address, sizeof address);
    peer_clear(p);
    memcpy(p->address, address, sizeof address);
  }
  return t.pos == t.cap ? 0 : -1;
}
