// EngineCallHost: the call module's view of the core engine (CallHost over
// CAPI). Records leave through the core's send path directly, so they skip
// the application layer's outbox and are never stored as messages.
#pragma once

#include "calls/call.h"
#include "core/api.h"

class EngineCallHost : public CallHost {
 public:
  explicit EngineCallHost(CAPI *engine) : e_(engine) {}
  int call_send(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  void call_store_log(MessageParams *p, const char *peer) override;
  INotify *call_listener() override { return e_->listener_for(0); }
  uint32_t call_own_uid() override { return e_->uid; }
  uint64_t call_now_us() override;
  uint64_t call_wall_ms() override;
  uint32_t call_random() override { return e_->random_id(); }
  uint32_t call_restrictions() override { return e_->login.call_restrictions; }
  uint32_t call_max_duration_s() override { return e_->login.max_call_s; }
  uint32_t call_login_flags() override;
  uint8_t call_platform() override { return e_->platform; }
  int call_network_type() override { return e_->network_type; }
  // The peer table keeps no client build number: every peer counts as an
  // older one (invitations live for the ring timeout, 64 ends at the limit).
  uint32_t call_peer_build(const char *) override { return 0; }
  void call_check_connection() override { e_->wake_if_running(); }
  void call_wake() override { e_->wake_if_running(); }

 private:
  CAPI *e_;
};
