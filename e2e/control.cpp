// The control record's one encoder and one decoder (see control.h).
#include "e2e/control.h"

#include <cstring>

#include "codec/tlv.h"

// Zeroes the presence bits and every length along with the values.
void control_clear(ControlRecord *r) { memset(r, 0, sizeof *r); }

// The writing order and, for integers, the reading width.
struct ItemLayout {
  uint32_t type;
  // Handed to tlv_uint when reading this item.
  uint32_t width;  // integer width; 0 for bytes
};
// The table order is the writing order; the decoder searches it for widths, and types absent from
// it are skipped on read.
static const ItemLayout ORDER[] = {
    {CTL_VERSION, 2},      {CTL_IDENTITY_ID, 4}, {CTL_SESSION_ID, 4}, {CTL_RESEND, 8},
    {CTL_CIPHERS, 4},      {CTL_TAG, 1},         {CTL_FLAGS, 4},      {CTL_SESSION_VALUE, 4},
    {CTL_IDENTITY, 0},     {CTL_ROOT_KEY, 0},    {CTL_ROOT_SIG, 0},   {CTL_ROOT_ID, 8},
    {CTL_DH_KEY, 0},       {CTL_DH_ID, 8},       {CTL_SALT, 4},       {CTL_DH_USED, 4},
    {CTL_ROOT_USED, 8},    {CTL_CIPHER, 2},
};

// Each lookup returns null for other types, so the encoder tries key, then 64-bit, then 32-bit
// fields, then the tag.
static uint64_t *wide_field(ControlRecord *r, uint32_t type) {
  switch (type) {
    case CTL_RESEND: return &r->resend;
    case CTL_ROOT_ID: return &r->root_id;
    case CTL_DH_ID: return &r->dh_id;
    case CTL_DH_USED: return &r->dh_used;
    case CTL_ROOT_USED: return &r->root_used;
    default: return nullptr;
  }
}

static uint32_t *narrow_field(ControlRecord *r, uint32_t type) {
  switch (type) {
    case CTL_VERSION: return &r->version;
    case CTL_IDENTITY_ID: return &r->identity_id;
    case CTL_SESSION_ID: return &r->session_id;
    case CTL_CIPHERS: return &r->ciphers;
    case CTL_FLAGS: return &r->flags;
    case CTL_SESSION_VALUE: return &r->session_value;
    case CTL_SALT: return &r->salt;
    case CTL_CIPHER: return &r->cipher;
    default: return nullptr;
  }
}

static uint8_t *key_field(ControlRecord *r, uint32_t type, uint32_t **len) {
  switch (type) {
    case CTL_IDENTITY: *len = &r->identity_len; return r->identity;
    case CTL_ROOT_KEY: *len = &r->root_key_len; return r->root_key;
    case CTL_ROOT_SIG: *len = &r->root_sig_len; return r->root_sig;
    case CTL_DH_KEY: *len = &r->dh_key_len; return r->dh_key;
    default: return nullptr;
  }
}

int control_encode(const ControlRecord &in, std::vector<uint8_t> *out, uint32_t max) {
  ControlRecord &r = const_cast<ControlRecord &>(in);  // the field lookups only read here
  // Written on the stack, then copied at its size: most records are a short
  // header of a few bytes.
  uint8_t buf[CTL_RECORD_MAX];
  // The stack buffer bounds every record, whatever max the caller passes.
  if (max > sizeof buf) max = sizeof buf;
  TlvBuffer t;
  tlv_init(&t, buf, max);
  // Failures are ORed, so one failed put anywhere empties the output, even though later puts still
  // run.
  int bad = 0;
  for (const ItemLayout &s : ORDER) {
    if (!r.present(s.type)) continue;
    uint32_t *len;
    if (uint8_t *key = key_field(&r, s.type, &len)) {
      bad |= t.put_bytes(s.type, key, *len);
    } else if (uint64_t *w = wide_field(&r, s.type)) {
      bad |= t.put_u64(s.type, *w);
    } else if (uint32_t *n = narrow_field(&r, s.type)) {
      bad |= t.put_u32(s.type, *n);
    } else if (s.type == CTL_TAG) {
      bad |= t.put_u32(s.type, r.tag);
    }
  }
  if (bad) {
    out->clear();
    return -1;
  }
  // Only the t.pos bytes actually written are copied.
  out->assign(buf, buf + t.pos);
  return 0;
}

int control_decode(const uint8_t *data, uint32_t len, ControlRecord *r) {
  control_clear(r);
  TlvBuffer t;
  tlv_init(&t, data, len);
  uint32_t type, n;
  const uint8_t *v;
  while (t.get(&type, &n, &v) == 0) {
    const ItemLayout *layout = nullptr;
    for (const ItemLayout &s : ORDER)
      if (s.type == type) layout = &s;
    if (!layout) continue;  // unknown items are skipped
    uint32_t *key_len;
    if (uint8_t *key = key_field(r, type, &key_len)) {
      // An over-long key ends decoding with -1; the items read before it stay in r.
      if (n > CTL_KEY_MAX) return -1;
      memcpy(key, v, n);
      *key_len = n;
    } else if (uint64_t *w = wide_field(r, type)) {
      *w = tlv_uint(v, n, layout->width);
    } else if (uint32_t *x = narrow_field(r, type)) {
      *x = (uint32_t)tlv_uint(v, n, layout->width);
    } else if (type == CTL_TAG) {
      // Only the low byte of the value is kept.
      r->tag = (uint8_t)tlv_uint(v, n, 1);
    }
    // The highest item type, 24, fits the 32-bit presence mask.
    r->set(type);
  }
  // The loop also stops on a malformed item, so only an input read to its last byte returns 0.
  return t.pos == t.cap ? 0 : -1;
}
