// Reads arbitrary bytes as an end-to-end control record and as the two
// stored state records. A control record read whole must re-encode to the
// same items; the state readers must leave sane lengths behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "e2e/control.h"
#include "e2e/e2e.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  ControlRecord r;
  int whole = control_decode(data, (uint32_t)size, &r);
  if (r.identity_len > CTL_KEY_MAX || r.root_key_len > CTL_KEY_MAX ||
      r.root_sig_len > CTL_KEY_MAX || r.dh_key_len > CTL_KEY_MAX)
    __builtin_trap();
  std::vector<uint8_t> out;
  if (whole == 0 && control_encode(r, &out, 1 << 17) == 0) {
    ControlRecord back;
    if (control_decode(out.data(), (uint32_t)out.size(), &back) != 0) __builtin_trap();
    // Integers are read at their width, so re-reading changes nothing.
    if (back.has != r.has || back.flags != r.flags || back.resend != r.resend ||
        back.identity_len != r.identity_len || memcmp(back.identity, r.identity, r.identity_len))
      __builtin_trap();
  }

  E2ePeer p;
  e2e_load_peer_record(&p, data, (uint32_t)size, 1000);
  if (p.identity.len > E2E_KEY_MAX || p.root.own.len > E2E_KEY_MAX || p.dh.secret.len > E2E_KEY_MAX ||
      p.aad.size() > E2E_AAD_MAX || p.tag_length > E2E_MAX_TAG)
    __builtin_trap();
  std::vector<uint8_t> rec;
  e2e_peer_record(&p, &rec);

  static E2eContext *ctx = [] {
    E2eContext *c = new E2eContext;
    e2e_start(c, 1, nullptr, 0);
    return c;
  }();
  e2e_load_context_record(ctx, data, (uint32_t)size);
  if (ctx->ident_private.len > E2E_KEY_MAX || ctx->aad.size() > E2E_AAD_MAX) __builtin_trap();
  return 0;
}
