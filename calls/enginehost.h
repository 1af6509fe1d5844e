// EngineCallHost: the call module's view of the core engine (CallHost over
// CAPI). Records leave through the core's send path directly, so they skip
// the application layer's outbox and are never stored as messages.
#pragma once

#include "calls/call.h"
#include "calls/groupcall.h"
#include "calls/turnprovider.h"
#include "core/api.h"

class EngineCallHost : public CallHost {
 public:
  explicit EngineCallHost(CAPI *engine) : e_(engine) {}
  int call_send(MessageParams *p, const char *peer, const uint8_t *payload, uint32_t len) override;
  void call_store_log(MessageParams *p, const char *peer) override;
  INotify *call_listener() override { return e_->listener_for(0); }
  uint32_t call_own_uid() override { return e_->get_uid(); }
  uint64_t call_now_us() override;
  uint64_t call_wall_ms() override;
  uint32_t call_random() override { return e_->random_id(); }
  uint32_t call_restrictions() override { return e_->call_restrictions(); }
  uint32_t call_max_duration_s() override { return e_->max_call_s(); }
  uint32_t call_login_flags() override;
  uint8_t call_platform() override { return e_->platform_code(); }
  int call_network_type() override { return e_->network_kind(); }
  // The peer table keeps no client build number: every peer counts as an
  // older one (invitations live for the ring timeout, 64 ends at the limit).
  uint32_t call_peer_build(const char *) override { return 0; }
  void call_check_connection() override { e_->wake_if_running(); }
  void call_wake() override { e_->wake_if_running(); }
  int call_blocked(const MessageParams *p, const char *peer, int receiving) override {
    MessageParams q = *p;
    return e_->check_blocked(&q, peer, receiving);
  }
  bool call_online() override { return e_->is_logged_in() != 0; }

 private:
  CAPI *e_;
};

// EngineConfHost: the conference module's view of the core engine. PDUs
// leave through the core's ordinary send path (no local echo: they are
// system records), with the conference group set.
class EngineConfHost : public ConfHost {
 public:
  explicit EngineConfHost(CAPI *engine) : e_(engine) {}
  int conf_send_message(MessageParams *p, const uint8_t *payload, uint32_t len) override {
    return e_->CAPI::message(p, nullptr, payload, len);
  }
  INotify *conf_listener() override { return e_->listener_for(0); }
  uint32_t conf_own_uid() override { return e_->get_uid(); }
  uint32_t conf_random() override { return e_->random_id(); }
  uint64_t conf_now_us() override;
  uint32_t conf_platform() override { return e_->platform_code(); }
  bool conf_sfu_mode() override { return e_->is_sfu_mode() != 0; }
  void conf_learn_peer(uint32_t uid, const char *address) override { e_->bind_peer(uid, address); }
  int conf_group_mark(uint32_t gid, uint32_t active) override;

 private:
  CAPI *e_;
};

// EngineTurnListener: the ICE provider's view of the engine. Servers go to
// the engine's on_ice_server, values to its key-value settings.
class EngineTurnListener : public TurnProviderListener {
 public:
  explicit EngineTurnListener(IZalvio *engine) : e_(engine) {}
  int on_ice_server(int kind, const char *url, const char *username, const char *credential) override {
    return e_->on_ice_server(kind, url, username, credential);
  }
  int save_value(const char *name, const char *value) override { return e_->save_value(name, value); }
  int load_value(const char *name, char **out) override { return e_->load_value(name, out); }

 private:
  IZalvio *e_;
};
