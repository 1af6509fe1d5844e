// Reader and writer of the group-call PDU (format in sfupdu.h).
#include "codec/sfupdu.h"

#include <string>

#include "codec/tlv.h"
#include "util/logs.h"

// ---- writer ---------------------------------------------------------------

namespace {

// Writes items into a TlvBuffer and remembers the first failure, so that a
// PDU is either written whole or refused.
struct Writer {
  // The output region that sfu_encode hands over with tlv_init: the bytes reserved at the end of
  // the caller's vector, sized by sfu_capacity.
  TlvBuffer t;
  // Cleared by the first put that fails. After that, every helper below returns without writing,
  // so sfu_encode needs only one check at the end.
  bool ok = true;

  // A marker is an item of length 1 holding a single zero byte. It is used for the start and end
  // of the PDU and for opening and closing each group.
  void marker(uint32_t type) {
    static const uint8_t zero = 0;
    if (ok && t.put(type, 1, &zero, false) != 0) ok = false;
  }
  void u16(uint32_t type, uint32_t v) {
    // A zero value is left out. The reader starts from a reset SfuPdu, so a missing item still
    // reads back as 0. The same holds for u32, u64 and u8.
    if (ok && v && t.put_u16(type, (uint16_t)v) != 0) ok = false;
  }
  void u32(uint32_t type, uint32_t v) {
    if (ok && v && t.put_u32(type, v) != 0) ok = false;
  }
  // Written even when zero. It is used for a participant's target and p11 and for a relay pair's
  // a, whose item 8 is what closes a pair slot on the reader side.
  void u32_always(uint32_t type, uint32_t v) {
    if (ok && t.put_u32(type, v) != 0) ok = false;
  }
  void u64(uint32_t type, uint64_t v) {
    if (ok && v && t.put_u64(type, v) != 0) ok = false;
  }
  void u8(uint32_t type, uint8_t v) {
    if (ok && v && t.put(type, 1, &v, false) != 0) ok = false;
  }
  // With `always` set, an empty value is still written as an item of length 0 with no data
  // pointer. write_load relies on this for l17.
  void bytes(uint32_t type, const SfuText &s, bool always) {
    if (!ok || (!s.len && !always)) return;
    if (t.put(type, s.len, s.len ? s.p : nullptr, false) != 0) ok = false;
  }
  // A text with its terminating zero byte.
  void text(uint32_t type, const SfuText &s) {
    if (!ok || !s.len) return;
    // s.p need not be terminated. The copy provides the zero byte, so "abc" with len 3 is written
    // as 4 bytes ending in 0.
    std::string z(s.p, s.len);
    if (t.put(type, s.len + 1, z.c_str(), false) != 0) ok = false;
  }
};

// Inside this group, item 20 is the field p20 and not a closer, because the participant group
// closes with 30.
void write_participant(Writer *w, const SfuParticipant &r) {
  w->marker(SFU_GROUP_PARTICIPANT);
  w->u32_always(7, r.target);
  w->u32_always(11, r.p11);
  w->u64(17, r.flags);
  w->u32(4, r.uid);
  w->u32(5, r.p5);
  w->u32(6, r.stream);
  w->u32(10, r.p10);
  w->u32(12, r.p12);
  w->u32(9, r.media);
  w->u32(16, r.p16);
  w->u64(14, r.version);
  w->u64(15, r.p15);
  w->u64(3, r.p3);
  w->u64(18, r.p18);
  w->u32(19, r.p19);
  w->u32(20, r.p20);
  w->bytes(8, r.address, false);
  w->bytes(13, r.name, false);
  w->marker(SFU_CLOSE_PARTICIPANT);
}

void write_load(Writer *w, const SfuLoad &l) {
  w->marker(SFU_GROUP_LOAD);
  w->u32(3, l.load_lo);
  w->u32(4, l.load_hi);
  w->u32(5, l.l5);
  w->u32(6, l.l6);
  w->u32(7, l.l7);
  w->u32(8, l.l8);
  w->u32(9, l.subscription_load);
  w->u32(10, l.l10);
  w->u32(11, l.subscription_count);
  w->u32(12, l.publication_count);
  w->u32(13, l.l13);
  w->u32(18, l.platform);
  // Always written, even when empty. So any load group the writer emits has at least one field,
  // and the reader then sets has_load.
  w->bytes(17, l.l17, true);
  w->marker(SFU_CLOSE_OTHER);
}

void write_info(Writer *w, const SfuInfo &i) {
  w->marker(SFU_GROUP_INFO);
  w->u32(7, i.i7);
  w->u32(3, i.i3);
  w->u32(5, i.i5);
  w->u32(6, i.i6);
  w->u32(8, i.i8);
  w->u32(9, i.i9);
  w->u32(10, i.i10);
  w->u32(11, i.i11);
  w->text(12, i.text);
  w->marker(SFU_CLOSE_OTHER);
}

// An SDP group with empty text is left out entirely, even when has_sdp is set. The reader then
// reports has_sdp false.
void write_sdp(Writer *w, const SfuSdp &s) {
  if (!s.sdp.len) return;
  w->marker(SFU_GROUP_SDP);
  w->u16(3, s.sdp_type);
  w->u16(4, s.s4);
  w->text(5, s.sdp);
  // mline and mid belong only to candidates (sdp_type 3). For other types they are not written,
  // even when set.
  if (s.sdp_type == 3) {
    w->u16(6, s.mline);
    w->text(7, s.mid);
  }
  w->marker(SFU_CLOSE_SDP);
}

void write_relay(Writer *w, const SfuRelay &r) {
  w->marker(SFU_GROUP_RELAY);
  w->u32(5, r.group);
  w->u32(3, r.sender);
  w->text(4, r.r_text);
  w->u32(6, r.r6);
  w->u16(10, r.r10);
  w->u16(11, r.r11);
  w->u16(12, r.r12);
  w->u32(13, r.r13);
  w->u32(18, r.r18);
  w->u32(19, r.r19);
  w->u32(7, r.count);
  // At most SFU_PAIRS_MAX pairs are written. Any beyond that are ignored.
  uint32_t n = r.pair_count < SFU_PAIRS_MAX ? r.pair_count : (uint32_t)SFU_PAIRS_MAX;
  for (uint32_t i = 0; i < n; i++) {
    // b is written before a, because the reader's 8 stores the pending pair and starts a new slot.
    // A pair {a=0, b=5} is written as 9=5, 8=0. A pair {a=7, b=0} is written as 8=7 only.
    w->u32(9, r.pairs[i].b);
    w->u32_always(8, r.pairs[i].a);
  }
  w->marker(SFU_CLOSE_OTHER);
}

void write_message(Writer *w, const SfuConfMessage &m) {
  w->marker(SFU_GROUP_MESSAGE);
  w->u32(3, m.m3);
  w->u32(4, m.m_value);
  w->u32(5, m.m_value2);
  w->u8(6, m.m6);
  w->text(10, m.m_text);
  w->marker(SFU_CLOSE_OTHER);
}

// The starting buffer size by PDU type: 512 for the short control types, 2048 for application
// types (100 and up), and 1024 for everything else.
uint32_t base_size(uint16_t type) {
  switch (type) {
    case SFU_JOIN:
    case SFU_LEAVE:
    case SFU_KEEPALIVE:
    case SFU_INFO:
    case SFU_MESSAGE: return SFU_BUFFER_SMALL;
    default: return type >= SFU_APP_FIRST ? SFU_BUFFER_RELAY : SFU_BUFFER_DEFAULT;
  }
}

}  // namespace

// Publisher record: the subscriber bit is cleared, the publisher bit is set, and the mode's
// 0x11000 bits are or-ed in. For example, flags 0x2 with mode 0x1001 gives 0x1001. Subscriber
// record: the publisher and 0x1000 bits are cleared and the subscriber bit is set, so 0x1101
// becomes 0x102.
uint64_t sfu_written_flags(uint64_t flags, uint32_t mode) {
  if (mode & SFU_MODE_PUBLISHER)
    return (flags & ~(uint64_t)SFU_FLAG_SUBSCRIBER) | SFU_FLAG_PUBLISHER | (mode & SFU_MODE_CARRIED);
  return (flags & ~(uint64_t)(SFU_FLAG_PUBLISHER | SFU_FLAG_MODE_1000)) | SFU_FLAG_SUBSCRIBER;
}

// The sum is done in 64 bits so that large text lengths cannot wrap before the cap. For example, a
// join with two participants, each with a 10-byte address and a 5-byte name, gives 512 +
// 2*(160+15) = 862.
uint32_t sfu_capacity(const SfuPdu &pdu) {
  uint64_t n = base_size(pdu.type);
  if (pdu.has_sdp) n += (uint64_t)pdu.sdp.sdp.len + pdu.sdp.mid.len;
  if (pdu.has_message) n += pdu.message.m_text.len;
  if (pdu.has_relay) n += pdu.relay.r_text.len;
  if (pdu.has_info) n += pdu.info.text.len;
  if (pdu.has_load) n += pdu.load.l17.len;
  // Uses the same clamp as sfu_encode, so the size covers exactly the participants that get
  // written.
  uint32_t count = pdu.participant_count < SFU_PARTICIPANTS_MAX ? pdu.participant_count
                                                               : (uint32_t)SFU_PARTICIPANTS_MAX;
  for (uint32_t i = 0; i < count; i++)
    n += SFU_PARTICIPANT_FIXED + (uint64_t)pdu.participants[i].address.len + pdu.participants[i].name.len;
  return n > SFU_PDU_MAX ? (uint32_t)SFU_PDU_MAX : (uint32_t)n;
}

int sfu_encode(const SfuPdu &pdu, std::vector<uint8_t> *out) {
  // The PDU is appended after whatever the vector already holds.
  size_t base = out->size();
  uint32_t cap = sfu_capacity(pdu);
  // The Writer writes straight into the vector's memory. out must not be resized again until
  // writing is done, or the pointer given to tlv_init would be left dangling.
  out->resize(base + cap);
  Writer w;
  tlv_init(&w.t, out->data() + base, cap);
  w.marker(SFU_ITEM_START);
  w.u64(SFU_ITEM_KEY, pdu.key);
  w.u16(SFU_ITEM_TYPE, pdu.type);
  w.u16(SFU_ITEM_SUBTYPE, pdu.subtype);
  w.u64(SFU_ITEM_CONF_VALUE, pdu.conf_value);
  w.u16(SFU_ITEM_ACTIVE, pdu.active);
  w.u16(SFU_ITEM_EXTRA, pdu.extra);
  uint32_t count = pdu.participant_count < SFU_PARTICIPANTS_MAX ? pdu.participant_count
                                                               : (uint32_t)SFU_PARTICIPANTS_MAX;
  for (uint32_t i = 0; i < count; i++) write_participant(&w, pdu.participants[i]);
  if (pdu.has_load) write_load(&w, pdu.load);
  if (pdu.has_info) write_info(&w, pdu.info);
  if (pdu.has_sdp) write_sdp(&w, pdu.sdp);
  if (pdu.has_relay) write_relay(&w, pdu.relay);
  if (pdu.has_message) write_message(&w, pdu.message);
  w.marker(SFU_ITEM_END);
  // Any failed put, including running out of the capped capacity, rolls the vector back to its
  // earlier size, so no partial PDU is ever appended.
  if (!w.ok) {
    out->resize(base);
    return -1;
  }
  // Trims the reserved capacity down to the bytes actually written.
  out->resize(base + w.t.pos);
  return 0;
}

// ---- reader ---------------------------------------------------------------

namespace {

// When `terminated` is set, one trailing zero byte is dropped. So "ab\0" (n=3) gives length 2, and
// "ab" without a zero keeps both bytes. A result of length 0 has a null pointer. The text still
// points into the input buffer.
SfuText text_of(const uint8_t *v, uint32_t n, bool terminated) {
  SfuText s;
  if (terminated && n && v[n - 1] == 0) n--;
  s.p = n ? (const char *)v : nullptr;
  s.len = n;
  return s;
}

// Walks the items of one group up to its closer; `field` takes each item
// and says whether it was one of the group's fields. -1 when the data end
// first or an item is malformed.
template <typename F>
int read_group(TlvBuffer *t, uint32_t closer, F field) {
  // A failed get covers both data ending before the closer and a malformed item. Either one fails
  // the group.
  uint32_t type, n;
  const uint8_t *v;
  for (;;) {
    if (t->get(&type, &n, &v) != 0) return -1;
    // The closer is checked before `field`, so an item whose type equals this group's closer
    // always ends the group.
    if (type == closer) return 0;
    field(type, n, v);
  }
}

// Integers are read at their field width; per the format, a value longer than that width reads as
// 0.
uint32_t u32v(const uint8_t *v, uint32_t n) { return (uint32_t)tlv_uint(v, n, 4); }
uint16_t u16v(const uint8_t *v, uint32_t n) { return (uint16_t)tlv_uint(v, n, 2); }

int read_participant(TlvBuffer *t, SfuParticipant *r) {
  return read_group(t, SFU_CLOSE_PARTICIPANT, [r](uint32_t type, uint32_t n, const uint8_t *v) {
    switch (type) {
      case 7: r->target = u32v(v, n); break;
      case 11: r->p11 = u32v(v, n); break;
      case 17: r->flags = tlv_uint(v, n, 8); break;
      case 4: r->uid = u32v(v, n); break;
      case 5: r->p5 = u32v(v, n); break;
      case 6: r->stream = u32v(v, n); break;
      case 10: r->p10 = u32v(v, n); break;
      case 12: r->p12 = u32v(v, n); break;
      case 9: r->media = u32v(v, n); break;
      case 16: r->p16 = u32v(v, n); break;
      case 14: r->version = tlv_uint(v, n, 8); break;
      case 15: r->p15 = tlv_uint(v, n, 8); break;
      case 3: r->p3 = tlv_uint(v, n, 8); break;
      case 18: r->p18 = tlv_uint(v, n, 8); break;
      case 19: r->p19 = u32v(v, n); break;
      case 20: r->p20 = u32v(v, n); break;
      case 8: r->address = text_of(v, n, false); break;
      case 13: r->name = text_of(v, n, false); break;
      default: break;
    }
  });
}

// `present` is set only when a known load field appears. An empty load group leaves has_load
// false.
int read_load(TlvBuffer *t, SfuLoad *l, bool *present) {
  return read_group(t, SFU_CLOSE_OTHER, [l, present](uint32_t type, uint32_t n, const uint8_t *v) {
    // Each 4-byte field picks its slot here, so the value is converted once after the switch.
    uint32_t *slot = nullptr;
    switch (type) {
      case 3: slot = &l->load_lo; break;
      case 4: slot = &l->load_hi; break;
      case 5: slot = &l->l5; break;
      case 6: slot = &l->l6; break;
      case 7: slot = &l->l7; break;
      case 8: slot = &l->l8; break;
      case 9: slot = &l->subscription_load; break;
      case 10: slot = &l->l10; break;
      case 11: slot = &l->subscription_count; break;
      case 12: slot = &l->publication_count; break;
      case 13: slot = &l->l13; break;
      case 18: slot = &l->platform; break;
      case 17:
        // l17 is kept as raw bytes, with no terminator removed.
        l->l17 = text_of(v, n, false);
        *present = true;
        return;
      default: return;
    }
    *slot = u32v(v, n);
    *present = true;
  });
}

int read_info(TlvBuffer *t, SfuInfo *i) {
  return read_group(t, SFU_CLOSE_OTHER, [i](uint32_t type, uint32_t n, const uint8_t *v) {
    switch (type) {
      case 7: i->i7 = u32v(v, n); break;
      case 3: i->i3 = u32v(v, n); break;
      case 5: i->i5 = u32v(v, n); break;
      case 6: i->i6 = u32v(v, n); break;
      case 8: i->i8 = u32v(v, n); break;
      case 9: i->i9 = u32v(v, n); break;
      case 10: i->i10 = u32v(v, n); break;
      case 11: i->i11 = u32v(v, n); break;
      case 12: i->text = text_of(v, n, true); break;
      default: break;
    }
  });
}

int read_sdp(TlvBuffer *t, SfuSdp *s) {
  return read_group(t, SFU_CLOSE_SDP, [s](uint32_t type, uint32_t n, const uint8_t *v) {
    switch (type) {
      case 3: s->sdp_type = u16v(v, n); break;
      case 4: s->s4 = u16v(v, n); break;
      case 5: s->sdp = text_of(v, n, true); break;
      case 6: s->mline = u16v(v, n); break;
      case 7: s->mid = text_of(v, n, true); break;
      default: break;
    }
  });
}

int read_relay(TlvBuffer *t, SfuRelay *r, uint32_t max_pairs) {
  // pending lives for one relay group only. A second 9 before an 8 overwrites b, and a 9 with no 8
  // before the closer is lost.
  SfuPair pending;  // the slot being filled: a 9 sets b, an 8 sets a and closes it
  return read_group(t, SFU_CLOSE_OTHER, [r, max_pairs, &pending](uint32_t type, uint32_t n,
                                                                 const uint8_t *v) {
    switch (type) {
      case 5: r->group = u32v(v, n); break;
      case 3: r->sender = u32v(v, n); break;
      case 4: r->r_text = text_of(v, n, true); break;
      case 6: r->r6 = u32v(v, n); break;
      case 10: r->r10 = u16v(v, n); break;
      case 11: r->r11 = u16v(v, n); break;
      case 12: r->r12 = u16v(v, n); break;
      case 13: r->r13 = u32v(v, n); break;
      case 18: r->r18 = u32v(v, n); break;
      case 19: r->r19 = u32v(v, n); break;
      case 7: r->count = u32v(v, n); break;
      case 9: pending.b = u32v(v, n); break;
      case 8:
        pending.a = u32v(v, n);
        // The slot index continues from pair_count, so pairs from a repeated relay group are added
        // after the earlier ones. Once max_pairs is reached, further pairs are only counted.
        if (r->pair_count < max_pairs) r->pairs[r->pair_count++] = pending;
        else r->pairs_dropped++;
        // Resets the slot, so the next pair's b is 0 unless a new 9 arrives.
        pending = SfuPair();
        break;
      default: break;
    }
  });
}

int read_message(TlvBuffer *t, SfuConfMessage *m) {
  return read_group(t, SFU_CLOSE_OTHER, [m](uint32_t type, uint32_t n, const uint8_t *v) {
    switch (type) {
      case 3: m->m3 = u32v(v, n); break;
      case 4: m->m_value = u32v(v, n); break;
      case 5: m->m_value2 = u32v(v, n); break;
      case 6: m->m6 = (uint8_t)tlv_uint(v, n, 1); break;
      case 10: m->m_text = text_of(v, n, true); break;
      default: break;
    }
  });
}

}  // namespace

int sfu_decode(const uint8_t *data, uint32_t len, SfuPdu *pdu, uint32_t max_participants,
               uint32_t max_pairs) {
  *pdu = SfuPdu();
  // Caller limits above the array sizes are clamped, so indexing stays inside participants[] and
  // pairs[].
  if (max_participants > SFU_PARTICIPANTS_MAX) max_participants = SFU_PARTICIPANTS_MAX;
  if (max_pairs > SFU_PAIRS_MAX) max_pairs = SFU_PAIRS_MAX;
  // Null or empty input fails without logging.
  if (!data || !len) return -1;
  TlvBuffer t;
  tlv_init(&t, data, len);
  uint32_t type, n;
  const uint8_t *v;
  // The first item must be the start marker. Anything else is refused before any field is read.
  if (t.get(&type, &n, &v) != 0 || type != SFU_ITEM_START) {
    LOGE("SFU PDU without start");
    return -1;
  }
  for (;;) {
    // Data that ends before the end marker fails, even when the fields already read are complete.
    if (t.get(&type, &n, &v) != 0) return -1;
    int r = 0;
    switch (type) {
      case SFU_ITEM_END: return 0;
      case SFU_ITEM_KEY: pdu->key = tlv_uint(v, n, 8); break;
      case SFU_ITEM_TYPE: pdu->type = u16v(v, n); break;
      case SFU_ITEM_SUBTYPE: pdu->subtype = u16v(v, n); break;
      case SFU_ITEM_CONF_VALUE: pdu->conf_value = tlv_uint(v, n, 8); break;
      case SFU_ITEM_ACTIVE: pdu->active = u16v(v, n); break;
      case SFU_ITEM_EXTRA: pdu->extra = u16v(v, n); break;
      case SFU_GROUP_PARTICIPANT:
        if (pdu->participant_count < max_participants) {
          r = read_participant(&t, &pdu->participants[pdu->participant_count]);
          // A slot counts only after its group was read whole. A failed read returns -1 below
          // anyway.
          if (r == 0) pdu->participant_count++;
        } else {
          // An over-limit group is still read up to its closer so that decoding can continue after
          // it. Only the count records it.
          SfuParticipant scratch;
          r = read_participant(&t, &scratch);
          pdu->participants_dropped++;
        }
        break;
      case SFU_GROUP_LOAD: r = read_load(&t, &pdu->load, &pdu->has_load); break;
      case SFU_GROUP_INFO:
        // Set before reading, so an empty info group still marks info as present. The same applies
        // to sdp, relay and message.
        pdu->has_info = true;
        r = read_info(&t, &pdu->info);
        break;
      case SFU_GROUP_SDP:
        pdu->has_sdp = true;
        r = read_sdp(&t, &pdu->sdp);
        break;
      case SFU_GROUP_RELAY:
        pdu->has_relay = true;
        r = read_relay(&t, &pdu->relay, max_pairs);
        break;
      case SFU_GROUP_MESSAGE:
        pdu->has_message = true;
        r = read_message(&t, &pdu->message);
        break;
      default: break;  // unknown items are skipped
    }
    // Any failing group fails the whole decode. Fields read before the failure stay in pdu.
    if (r != 0) return -1;
  }
}
