// EngineTestAccess: the tests' one way into CAPI's private state, for what
// no operation or listener reports (the queue's contents, the owed
// acknowledgement, the connection's socket) and for setting up a connected
// engine without a service. Every test that reaches into the engine goes
// through here, so a change of a field's owner shows in one place.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/api.h"

struct EngineTestAccess {
  CAPI &e;

  // the connection and the loop (engine thread while it runs)
  std::atomic<int> &sock() { return e.sock; }
  std::atomic<bool> &logged_in() { return e.logged_in; }
  std::atomic<bool> &running() { return e.running; }
  bool thread_started() const { return e.thread_started; }
  LoginState &login() { return e.login; }
  uint32_t &ack_owed() { return e.ack_owed; }
  uint8_t &pending_acks() { return e.pending_acks; }
  uint64_t &batch_delay_us() { return e.batch_delay_us; }
  uint64_t &response_timeout_us() { return e.response_timeout_us; }
  uint32_t default_expiry_s() const { return e.default_expiry_s.load(); }

  // the outgoing queue (queue_lock)
  pthread_mutex_t *queue_lock() { return &e.queue_lock; }
  CircularBuffer &queue() { return e.queue; }
  uint32_t queue_size() const { return e.queue_size; }
  uint32_t bundle_len() const { return e.bundle_len; }

  // settings (settings_lock)
  pthread_mutex_t *settings_lock() { return &e.settings_lock; }
  EngineSettings &settings() { return e.settings; }

  // configuration
  const ListenerTable &listeners() const { return e.listeners; }
  uint32_t api_version() const { return e.api_version; }
  uint32_t protocol_version() const { return e.protocol_version; }
  const char *app_name() const { return e.app_name; }
  const char *versions_text() const { return e.versions_text; }
  uint64_t serial() const { return e.serial; }
  uint32_t device_class() const { return e.device_class; }

  // the login request
  void put_identity_items(TlvBuffer *t) { e.put_identity_items(t); }
  int send_loginrequest(uint32_t param, const uint8_t *proof, int redirects, int counter) {
    return e.send_loginrequest(param, proof, redirects, counter);
  }
  void read_login_response(const uint8_t *body, uint32_t len) { e.read_login_response(body, len); }

  // steps of the engine thread, driven by the test's own thread
  uint64_t send_pending(bool first_pass) { return e.send_pending(first_pass); }
  uint64_t ping_step() { return e.ping_step(); }
  void handle_ack(const FrameHeader &h) { e.handle_ack(h); }
  void bundle_acknowledged() { e.bundle_acknowledged(); }
  int message_decrypt(MessageParams *p, const char *address, const uint8_t **payload, uint32_t *len) {
    return e.message_decrypt(p, address, payload, len);
  }
  void report_account_notice() { e.report_account_notice(); }
  void report_status(int status, uint32_t detail) { e.report_status(status, detail); }
  INotify *default_listener() const { return e.default_listener(); }
  int wake() { return e.wake(); }
  int set_timer(uint64_t delay_ms, TimerEntry *t, uint8_t kind, uint8_t subkind) {
    return e.set_timer(delay_ms, t, kind, subkind);
  }

  // the peer and group tables
  PeerEntry *get_peer(const char *address, bool create) { return e.get_peer(address, create); }
  PeerEntry *get_peer_by_uid(uint32_t uid) { return e.get_peer_by_uid(uid); }
  uint32_t peer_uid(const PeerEntry *peer) { return e.peer_uid(peer); }
  GroupEntry *get_group(uint32_t gid, bool create) { return e.get_group(gid, create); }
};
