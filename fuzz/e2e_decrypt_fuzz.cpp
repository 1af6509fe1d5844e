// Hands arbitrary bytes to the receive path of a peer whose keys are agreed:
// the first bytes pick a control record length, the rest is the encrypted
// payload. Nothing may crash, and what is not decrypted is never handed on
// as text (payload length 0). Also hands the bytes in as a control message
// on its own (channel 130, type 528), as the engine would.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "e2e/protect.h"

struct Pair {
  E2eContext a, b;
  E2ePeer b_at_a, a_at_b;
};

static void exchange(Pair *p, E2eContext *from, E2ePeer *fp, E2eContext *to, E2ePeer *tp,
                     const std::string &text) {
  E2eRequest r{};
  r.id = 42;
  r.expiry = 86400 * 30;
  r.payload = (const uint8_t *)text.data();
  r.len = (uint32_t)text.size();
  int rc = e2e_send(from, fp, &r);
  E2eRequest in{};
  in.id = 42;
  in.encrypted = rc == 0;
  in.payload = r.payload;
  in.len = r.len;
  in.control = r.control;
  // Replies go back and forth until the exchange settles.
  bool forward = true;
  for (int i = 0; i < 6; i++) {
    E2eContext *c = forward ? to : from;
    E2ePeer *pe = forward ? tp : fp;
    e2e_receive(c, pe, &in);
    if (!in.reply || in.control.empty()) break;
    std::vector<uint8_t> ctl = in.control;
    in = E2eRequest{};
    in.control = ctl;
    forward = !forward;
  }
  (void)p;
}

static Pair *setup() {
  Pair *p = new Pair;
  strcpy(p->a.address, "a@x");
  strcpy(p->b.address, "b@x");
  strcpy(p->b_at_a.address, "b@x");
  strcpy(p->a_at_b.address, "a@x");
  e2e_start(&p->a, 1, nullptr, 0);
  e2e_start(&p->b, 1, nullptr, 0);
  exchange(p, &p->a, &p->b_at_a, &p->b, &p->a_at_b, "hello");
  if (!e2e_is_active_state(p->a_at_b.state) && p->a_at_b.root.peer.len == 0) __builtin_trap();
  return p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  static Pair *pair = setup();
  uint32_t ctl_len = data[0] | (data[1] & 0x3) << 8;
  data += 2;
  size -= 2;
  if (ctl_len > size) ctl_len = (uint32_t)size;

  // A fresh copy of b's view of a each time, so inputs do not pile up state.
  std::vector<uint8_t> saved;
  e2e_peer_record(&pair->a_at_b, &saved);
  E2ePeer peer;
  strcpy(peer.address, "a@x");
  e2e_load_peer_record(&peer, saved.data(), (uint32_t)saved.size(), 0);

  E2eRequest in{};
  in.id = 7;
  in.encrypted = true;
  in.control.assign(data, data + ctl_len);
  in.payload = data + ctl_len;
  in.len = (uint32_t)(size - ctl_len);
  int rc = e2e_receive(&pair->b, &peer, &in);
  if (rc != 0 && in.len != 0) __builtin_trap();
  if (rc == 0 && in.len && (in.payload < pair->b.dec.data() ||
                            in.payload + in.len > pair->b.dec.data() + pair->b.dec.size()))
    __builtin_trap();

  E2eRequest alone{};
  alone.id = 8;
  alone.control.assign(data, data + size);
  e2e_receive(&pair->b, &peer, &alone);
  return 0;
}
