// Reads arbitrary bytes as the service reads a presence subscription's
// payload. Whatever it keeps must be within its limits, and a request that
// reads well, written back as a client writes it, must read the same.
#include <cstdint>
#include <string>
#include <vector>

#include "codec/tlv.h"
#include "service/presence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65535) return 0;
  PresenceRequest req;
  bool ok = presence_request_read(data, (uint32_t)size, &req);
  if (req.duration_s > PRESENCE_DURATION_MAX_S) __builtin_trap();
  for (const std::string &a : req.addresses)
    if (a.empty() || a.size() >= 256) __builtin_trap();
  if (!ok) return 0;

  std::vector<uint8_t> buf(size + 64 + req.addresses.size() * 8);
  TlvBuffer t;
  tlv_init(&t, buf.data(), (uint32_t)buf.size());
  for (const std::string &a : req.addresses)
    if (t.put_bytes(4, a.data(), (uint32_t)a.size())) __builtin_trap();
  if (t.put_u32(PRESENCE_ITEM_DURATION, req.duration_s) ||
      t.put_u32(PRESENCE_ITEM_SUBSCRIBE, req.subscribe ? 1 : 0))
    __builtin_trap();
  PresenceRequest again;
  if (!presence_request_read(buf.data(), t.pos, &again)) __builtin_trap();
  if (again.addresses != req.addresses || again.duration_s != req.duration_s ||
      again.subscribe != req.subscribe)
    __builtin_trap();
  return 0;
}
