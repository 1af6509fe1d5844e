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
};
