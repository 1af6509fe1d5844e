// Client records in, relayed records out: see records.h.
#include "service/records.h"

#include <cstring>

#include "codec/params.h"

// Items a relayed record must not pass through: the destination (replaced
// by the sender's identity), the bundle's own items, and those only the
// service writes (added per delivery, or by the service alone).
static bool replaced_item(uint32_t type) {
  // Dropping the uid and address items here lets relay_items write the sender's identity in their
  // place without a second copy.
  switch (type) {
    case REC_START: case REC_END: case REC_ADDRESS: case REC_UID: case REC_GROUPID:
    case REC_FLAGS: case REC_AGE: case REC_BUNDLE_SEQ: case REC_STOREDMARK: case REC_AUX32:
    case REC_TOUID: case REC_PROFILEVERSION:
      return true;
    default:
      return false;
  }
}

// Decodes only what routing needs. The address points into the bundle body without a copy, so a
// ClientRecord is usable only while that body lives. The id keeps only the low 32 bits of its
// item. Unknown types are ignored here but still travel in `items`.
static void take(ClientRecord *r, uint32_t type, const uint8_t *v, uint32_t n) {
  switch (type) {
    case REC_ID: r->id = (uint32_t)tlv_uint(v, n, 8); break;
    case REC_UID: r->uid = (uint32_t)tlv_uint(v, n, 4); break;
    case REC_GROUPID: r->groupid = (uint32_t)tlv_uint(v, n, 4); break;
    case REC_ADDRESS: r->address = (const char *)v; r->address_len = n; break;
    case REC_FLAGS: r->flags = tlv_uint(v, n, 8); break;
    case REC_EXPIRY:
      r->expiry = (uint32_t)tlv_uint(v, n, 4);
      r->has_expiry = true;
      break;
    case REC_CHANNEL: r->channel = (uint16_t)tlv_uint(v, n, 2); break;
    case REC_TYPE: r->type = (uint16_t)tlv_uint(v, n, 2); break;
    case REC_STATUS:
      r->status = (uint16_t)tlv_uint(v, n, 2);
      r->is_status = true;
      break;
    case REC_PAYLOAD: r->has_payload = true; break;
    case REC_REFID: r->refid = tlv_uint(v, n, 8); break;
    case REC_AGESENT: r->agesent = (uint32_t)tlv_uint(v, n, 4); break;
    case REC_SYNCREF: r->syncref = tlv_uint(v, n, 8); break;
    case REC_SYNCID: r->syncid = tlv_uint(v, n, 8); break;
    case REC_SYNCEXT: r->syncext = (uint16_t)tlv_uint(v, n, 2); break;
    default: break;
  }
}

// Walks the body once after resetting `out`, so `out` may be reused. Items before the first start
// are skipped, except the first bundle sequence. Each start closes the open record and opens a new
// one. An end closes the open record and ends the walk, ignoring anything after it.
void bundle_read(const uint8_t *body, uint32_t len, ClientBundle *out) {
  out->has_seq = false;
  out->seq = 0;
  out->malformed = false;
  out->records.clear();
  TlvBuffer t;
  tlv_init(&t, body, len);
  ClientRecord cur{};
  bool open = false;
  for (;;) {
    // `at` is this item's offset, so a record's items run from just after its start to just before
    // the item that closes it. For example, items beginning at offset 3 and a closing item at 20
    // give items_len 17.
    uint32_t at = t.pos, type, n;
    const uint8_t *v;
    if (t.get(&type, &n, &v) != 0) {
      // At a clean end pos equals cap and the open record is kept. A bad item leaves pos short,
      // marks the bundle malformed and drops the record it cut.
      out->malformed = t.pos != t.cap;
      if (open && !out->malformed) {
        cur.items_len = at - (uint32_t)(cur.items - body);
        out->records.push_back(cur);
      }
      return;
    }
    if (type == REC_START || type == REC_END) {
      if (open) {
        cur.items_len = at - (uint32_t)(cur.items - body);
        out->records.push_back(cur);
      }
      // A start inside a record just closes it and opens the next. An end outside a record returns
      // with nothing added.
      open = type == REC_START;
      if (type == REC_END) return;
      cur = ClientRecord{};
      cur.items = body + t.pos;
      continue;
    }
    if (!open) {
      if (type == REC_BUNDLE_SEQ && !out->has_seq) {
        out->seq = (uint16_t)tlv_uint(v, n, 2);
        out->has_seq = true;
      }
      continue;  // anything else before the first record is ignored
    }
    take(&cur, type, v, n);
  }
}

static bool sync_item(uint32_t type) {
  return type == REC_SYNCREF || type == REC_SYNCID || type == REC_SYNCEXT;
}

// Copies the record's items but those `drop` refuses to `o`, as they came:
// their encoding was checked when the bundle was read.
static void copy_items(const ClientRecord &r, bool (*drop)(uint32_t), TlvBuffer *o) {
  TlvBuffer in;
  tlv_init(&in, r.items, r.items_len);
  for (;;) {
    uint32_t at = in.pos, type, n;
    const uint8_t *v;
    if (in.get(&type, &n, &v) != 0) break;
    if (drop(type)) continue;
    // The size spans header and value as read, so the copy keeps the item's exact encoding.
    uint32_t size = in.pos - at;
    if (o->pos + size > o->cap) break;  // cannot happen: out is items_len + slack
    memcpy(o->buf + o->pos, r.items + at, size);
    o->pos += size;
  }
}

std::string relay_items(const ClientRecord &r, uint32_t sender, const std::string &address,
                        uint32_t groupid, uint32_t touid) {
  // The record's items can only shrink, since some are dropped. The slack and the address cover
  // the identity, group and touid written first.
  std::string out(r.items_len + RELAY_RECORD_SLACK + address.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, &out[0], (uint32_t)out.size());
  // The identity comes before the record's own items, and copy_items drops the destination the
  // client wrote, so the uid and address seen are the sender's.
  o.put_u32(REC_UID, sender);
  if (!address.empty()) o.put_bytes(REC_ADDRESS, address.data(), (uint32_t)address.size());
  if (groupid) o.put_u32(REC_GROUPID, groupid);
  if (touid) o.put_u32_fixed(REC_TOUID, touid);
  copy_items(r, replaced_item, &o);
  out.resize(o.pos);
  return out;
}

std::string linked_sent_items(const ClientRecord &r, uint32_t owner, const std::string &owner_address,
                              uint32_t to, const std::string &to_address) {
  // Builds the inner record first, then wraps it as the payload of a system record to the owner.
  // For a group, the inner record names the owner and the group. Otherwise it names `to` and its
  // address. Its touid is 0, so it has none.
  bool group = r.groupid != 0;
  std::string inner(16 + r.items_len + RELAY_RECORD_SLACK + to_address.size() + owner_address.size(),
                    '\0');
  TlvBuffer i;
  tlv_init(&i, &inner[0], (uint32_t)inner.size());
  i.put_empty(REC_START);
  // Flags go inside only when non-zero.
  if (r.flags) i.put_u64(REC_FLAGS, r.flags);
  std::string side = relay_items(r, group ? owner : to, group ? owner_address : to_address,
                                 r.groupid, 0);
  memcpy(i.buf + i.pos, side.data(), side.size());  // sized for it above
  i.pos += (uint32_t)side.size();
  i.put_empty(REC_END);
  inner.resize(i.pos);

  // The outer buffer adds 64 bytes plus the owner's address to the inner record for the wrapper's
  // own items.
  std::string out(inner.size() + 64 + owner_address.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, &out[0], (uint32_t)out.size());
  o.put_u32(REC_UID, owner);
  if (!owner_address.empty())
    o.put_bytes(REC_ADDRESS, owner_address.data(), (uint32_t)owner_address.size());
  o.put_u32_fixed(REC_TOUID, owner);
  o.put_u16(REC_CHANNEL, CHANNEL_SYSTEM);
  o.put_u16(REC_TYPE, LINKED_SENT_TYPE);
  o.put_bytes(REC_PAYLOAD, inner.data(), (uint32_t)inner.size());
  out.resize(o.pos);
  return out;
}

std::string history_items(const ClientRecord &r) {
  // Only a subset of the items is copied, so items_len is always enough and no slack is needed.
  std::string out(r.items_len, '\0');
  TlvBuffer o;
  tlv_init(&o, (uint8_t *)&out[0], (uint32_t)out.size());
  // The sync items are dropped too, because sync_items writes fresh ones for each answer.
  copy_items(r, [](uint32_t type) { return replaced_item(type) || sync_item(type); }, &o);
  out.resize(o.pos);
  return out;
}

std::string sync_items(const SyncFields &s, const std::string &kept) {
  std::string out(kept.size() + RELAY_RECORD_SLACK + s.address.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, (uint8_t *)&out[0], (uint32_t)out.size());
  o.put_u32(REC_UID, s.uid);
  if (!s.address.empty()) o.put_bytes(REC_ADDRESS, s.address.data(), (uint32_t)s.address.size());
  if (s.groupid) o.put_u32(REC_GROUPID, s.groupid);
  // The end record has status 0 and time 0, so it carries neither status, age nor the time item.
  if (s.status) o.put_u16_fixed(REC_STATUS, s.status);
  if (s.time_ms) o.put_u32(REC_AGE, s.age_s);
  // The client writes 30 right after 29; so does the service.
  o.put_u64(REC_SYNCID, s.syncid);
  o.put_u16(REC_SYNCEXT, s.syncext);
  if (s.time_ms) o.put_u64(REC_SYNCREF, s.time_ms);
  // The end record has no kept items and gets the one-byte payload " " instead.
  if (kept.empty()) {
    o.put_bytes(REC_PAYLOAD, " ", 1);
  } else if (o.pos + kept.size() <= o.cap) {
    memcpy(o.buf + o.pos, kept.data(), kept.size());
    o.pos += (uint32_t)kept.size();
  }
  out.resize(o.pos);
  return out;
}

std::string report_items(const ReportFields &s) {
  // Status is always written first, even when 0. The other items appear only when set. 64 bytes
  // plus the address cover them.
  std::string out(64 + s.address.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, &out[0], (uint32_t)out.size());
  o.put_u16_fixed(REC_STATUS, s.status);
  o.put_u32(REC_ID, s.id);
  if (s.uid) o.put_u32(REC_UID, s.uid);
  if (!s.address.empty()) o.put_bytes(REC_ADDRESS, s.address.data(), (uint32_t)s.address.size());
  if (s.groupid) o.put_u32(REC_GROUPID, s.groupid);
  if (s.channel) o.put_u16(REC_CHANNEL, s.channel);
  if (s.type) o.put_u16(REC_TYPE, s.type);
  out.resize(o.pos);
  return out;
}

// The payload " " makes every such record carry a payload item.
std::string control_items(const ControlFields &c) { return control_items(c, " "); }

std::string control_items(const ControlFields &c, const std::string &payload) {
  std::string out(80 + c.address.size() + payload.size(), '\0');
  TlvBuffer o;
  tlv_init(&o, &out[0], (uint32_t)out.size());
  if (c.uid) o.put_u32(REC_UID, c.uid);
  if (!c.address.empty()) o.put_bytes(REC_ADDRESS, c.address.data(), (uint32_t)c.address.size());
  if (c.groupid) o.put_u32(REC_GROUPID, c.groupid);
  // The channel is always the system channel, whatever the caller passes, and the type is written
  // even when 0.
  o.put_u16(REC_CHANNEL, CHANNEL_SYSTEM);
  o.put_u16(REC_TYPE, c.type);
  if (c.refid) o.put_u64(REC_REFID, c.refid);
  if (c.aux64) o.put_u64(REC_AUX64, c.aux64);
  o.put_bytes(REC_PAYLOAD, payload.data(), (uint32_t)payload.size());
  out.resize(o.pos);
  return out;
}

// Copies encoded items as they are; -1 when they do not fit.
static int put_raw(TlvBuffer *out, const std::string &items) {
  // Written as a subtraction, so a large items size cannot wrap the sum.
  if (items.size() > out->cap - out->pos) return -1;
  memcpy(out->buf + out->pos, items.data(), items.size());
  out->pos += (uint32_t)items.size();
  return 0;
}

int relay_write(TlvBuffer *out, uint64_t flags, const std::string &items, bool stored,
                uint32_t age_s, uint32_t mark) {
  // Either the whole record goes in or nothing does. If any put fails, pos returns to start, and
  // the caller can put the record in the next frame. Example: a stored record with flags 0 gets
  // flags MSG_FLAG_STORED and an age item, and mark 0 writes no stored mark.
  uint32_t start = out->pos;
  if (stored) flags |= MSG_FLAG_STORED;
  // The && chain stops at the first failed put, keeping the order start, flags, age, mark, items.
  bool ok = out->put_empty(REC_START) == 0 && (flags == 0 || out->put_u64(REC_FLAGS, flags) == 0) &&
            (!stored || out->put_u32(REC_AGE, age_s) == 0) &&
            (mark == 0 || out->put_u32_fixed(REC_STOREDMARK, mark) == 0) &&
            put_raw(out, items) == 0;
  if (!ok) out->pos = start;
  return ok ? 0 : -1;
}
