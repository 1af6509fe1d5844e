// EngineCallHost: the call module over the core engine.
#include "calls/enginehost.h"

#include "util/time.h"

// Hands the record to the core's send path directly and returns its result unchanged.
int EngineCallHost::call_send(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) {
  return e_->CAPI::message(p, peer, payload, len);
}

void EngineCallHost::call_store_log(MessageParams *p, const char *peer) {
  // The stored log body is one space byte, never empty. Being static, the byte outlives this call.
  static const uint8_t blank = ' ';
  e_->save_local_message(p, peer, &blank, 1);
}

uint64_t EngineCallHost::call_now_us() { return clock_now_us(); }
uint64_t EngineCallHost::call_wall_ms() { return wall_ms(); }

uint32_t EngineCallHost::call_login_flags() { return e_->login_flags(); }

uint64_t EngineConfHost::conf_now_us() { return clock_now_us(); }

int EngineConfHost::conf_group_mark(uint32_t gid, uint32_t active) {
  // Values above 255 are clamped before narrowing, so an active count of 300 marks 255 rather than
  // wrapping to 44.
  return e_->mark_group_call(gid, (uint8_t)(active > 255 ? 255 : active));
}
