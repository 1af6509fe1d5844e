// One connection: frames, pings, acknowledgements and the inner loop that
// serves a logged-in connection.
#include "core/api.h"
#include "core/engine_shared.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdarg>
#include <new>
#include <string>
#include <strings.h>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hosts.h"
#include "core/loginapi.h"
#include "codec/tlv.h"
#include "util/paths.h"
#include "util/allocpool.h"
#include "util/crc.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/string.h"
#include "util/threads.h"
#include "util/time.h"

// ---- one connection: frames, pings, acknowledgements -----------------------

enum : uint64_t {
  // The rest of a split header and the whole body share one deadline, counted from the moment the
  // first header bytes arrive.
  BODY_DEADLINE_MS = 5000,
  // Used as the wait when send_pending reports that nothing is scheduled.
  IDLE_WAIT_US = 28800000000ull,  // 8 hours when nothing is scheduled
  // Lower bound on each pass's wait in main_loop, and the wait returned after a failed ping.
  MIN_PASS_US = 10000,
  ACK_TIMEOUT_CAP_US = 60000000,
  // The largest bundle acknowledgement parameter taken as a pacing delay in milliseconds; larger
  // values are ignored.
  PACING_MAX_MS = 29999,
};

// Returns -1 when encoding or any send fails; on success stamps last_send_us, which the
// acknowledgement timeout is measured from, and pushes the next ping back.
int CAPI::send_frame(uint8_t code, uint8_t op, uint32_t param, const void *body, uint32_t len) {
  uint8_t header[FRAME_HEADER_SIZE];
  FrameHeader h = {code, op, len, param};
  if (frame_encode(header, h) != 0) return -1;
  // Header and body leave in one write, so they share a TLS record.
  uint8_t small[FRAME_HEADER_SIZE + 256];
  if (len <= 256) {
    memcpy(small, header, FRAME_HEADER_SIZE);
    if (len) memcpy(small + FRAME_HEADER_SIZE, body, len);
    if (conn_send(small, FRAME_HEADER_SIZE + len) < 0) return -1;
  } else if (conn_send(header, FRAME_HEADER_SIZE) < 0 || conn_send(body, len) < 0) {
    return -1;
  }
  last_send_us = clock_now_us();
  frame_sent();
  return 0;
}

void CAPI::frame_sent() {
  uint64_t i = ping_interval_s;
  // The next ping falls between 1 and 1.5 intervals ahead, e.g. a 30 s interval passes bounds of
  // 30000000 and 45000000 us; an interval of 0 or 1 leaves the schedule untouched.
  if (i > 1) next_ping_us = clock_now_us() + random_delay(i * 1000000, i * 1500000);
}

// Returns the frame's full size, 0 when the wait ends with nothing while the socket stays open, -1
// on failure, or whatever else wait_event returns; last_op stays 0 unless a whole frame arrived.
int CAPI::read_frame(int64_t timeout_us) {
  errno = 0;
  last_op = 0;
  if (sock.load() < 0) return -1;
  int w = wait_event(sock.load(), timeout_us);
  if (w != 1) return w;

  uint8_t head[FRAME_HEADER_SIZE];
  // Rounds a sub-millisecond timeout up to 1 ms so the receive still polls.
  int timeout_ms = (int)(timeout_us / 1000);
  if (timeout_ms < 1) timeout_ms = 1;
  int n = conn_recv(head, FRAME_HEADER_SIZE, timeout_ms);
  if (n == 0) return sock.load() >= 0 ? 0 : -1;
  if (n < 0) return -1;
  // The rest of a split header arrives within the body's deadline.
  uint64_t deadline = clock_now_us() / 1000 + BODY_DEADLINE_MS;
  while (n < (int)FRAME_HEADER_SIZE) {
    uint64_t now = clock_now_us() / 1000;
    if (now >= deadline) return -1;
    int r = conn_recv(head + n, FRAME_HEADER_SIZE - n, (int)(deadline - now));
    if (r < 0) return -1;
    n += r;
  }
  FrameHeader h;
  frame_decode(head, &h);
  // The buffer only grows, and always keeps 8 bytes past the body.
  if (h.length + 8 > recv_cap) {
    uint8_t *grown = (uint8_t *)realloc(recv_buf, h.length + 8);
    if (!grown) return -1;
    recv_buf = grown;
    recv_cap = h.length + 8;
  }
  uint32_t got = 0;
  while (got < h.length) {
    uint64_t now = clock_now_us() / 1000;
    if (now >= deadline) {
      LOGE("frame body stalled: %u of %u bytes", got, h.length);
      return -1;
    }
    int r = conn_recv(recv_buf + got, h.length - got, (int)(deadline - now));
    if (r < 0) return -1;
    got += (uint32_t)r;
  }
  last_header = h;
  last_op = h.op;
  // A complete frame shows the link works, so the network-change flag and the fast ping retry are
  // cleared.
  net.network_changed = false;
  last_frame_us = clock_now_us();
  fast_retry = 0;
  // A holdoff op with parameter 0 gets a value from random_range31(30, 181), stored in last_header
  // too so main_loop acts on the same value.
  if ((h.op == OP_HOLDOFF_81 || h.op == OP_HOLDOFF_85 || h.op == OP_HOLDOFF_86) && h.param == 0) {
    h.param = random_range31(30, 181);
    last_header.param = h.param;
  }
  is_authfail(h.code, h.op, h.param, recv_buf, h.length);
  return (int)(FRAME_HEADER_SIZE + h.length);
}

// Response timeout plus the login's extra delay, capped at 60 s: e.g. 20 s plus 50 s gives 60 s,
// not 70 s.
uint64_t CAPI::ack_timeout_us() const {
  uint64_t t = response_timeout_us + (uint64_t)login.extra_ack_delay_s * 1000000;
  return t > ACK_TIMEOUT_CAP_US ? ACK_TIMEOUT_CAP_US : t;
}

uint64_t CAPI::ping_step() {
  uint64_t now = clock_now_us();
  uint64_t interval = (uint64_t)ping_interval_s * 1000000;
  // With no retry, requested ping or owed acknowledgement, and the ping not yet due, it only
  // reports the time left, halved within 60 s of the last foreground so the loop checks back
  // sooner; an interval of 0 means no pings (0).
  if (fast_retry == 0 && !ping_requested && ack_owed == 0) {
    if (interval == 0) return 0;
    if (now < next_ping_us) {
      uint64_t left = next_ping_us - now;
      bool recent = last_foreground_us && now - last_foreground_us < 60000000;
      return recent ? left / 2 : left;
    }
  }
  ping_requested = false;
  pending_acks |= PENDING_PING;
  if (fast_retry == 0) fast_retry = 1;
  // The ping carries the owed acknowledgement as its parameter; op 0 marks foreground, 1
  // background.
  uint32_t owed = ack_owed;
  ack_owed = 0;
  if (send_frame(FRAME_PING, foreground ? 0 : 1, owed, nullptr, 0) != 0) {
    ack_owed = owed;  // still owed: the next login request carries it
    close_socket();
    pending_acks = 0;
    return MIN_PASS_US;
  }
  if (interval == 0) return 0;
  now = clock_now_us();
  // At least 1, so a passed due time is never read as "no pings".
  return next_ping_us > now ? next_ping_us - now : 1;
}

// On a stop: the peer's "delivered" should not wait for our next login.
void CAPI::send_owed_ack() {
  if (!ack_owed || sock.load() < 0) return;
  uint32_t owed = ack_owed;
  ack_owed = 0;
  if (send_frame(FRAME_PING, foreground ? 0 : 1, owed, nullptr, 0) != 0) ack_owed = owed;
}

uint64_t CAPI::send_pending(bool first_pass) {
  uint64_t now = clock_now_us();
  // During a holdoff nothing is sent until it ends.
  if (holdoff_active(now)) return settings.holdoff_until_us - now;
  // After the first pass, server pacing and the batch delay hold back bundles unless an
  // acknowledgement is owed or a call is active.
  if (!first_pass && !ack_owed && !call_active()) {
    if (now < pacing_until_us) return pacing_until_us - now;
    if (now < last_bundle_us + batch_delay_us) return last_bundle_us + batch_delay_us - now;
  }
  // A new bundle is built only while none awaits its acknowledgement.
  if (!(pending_acks & PENDING_BUNDLE)) {
    bool sent = false;
    build_bundle(&sent);
    if (sent) last_bundle_us = clock_now_us();
  }
  if (!pending_acks) return ping_step();
  now = clock_now_us();
  uint64_t due = last_send_us + ack_timeout_us();
  // While acknowledgements are pending, waits until they are overdue, at least 1 ms: sent 5 s ago
  // with a 20 s timeout gives 15 s.
  return due > now + 1000 ? due - now : 1000;
}

void CAPI::handle_ack(const FrameHeader &h) {
  if (h.code == FRAME_BUNDLE && h.param >= 1 && h.param <= PACING_MAX_MS)
    pacing_until_us = clock_now_us() + (uint64_t)h.param * 1000;
  // Any acknowledgement drops the extra delay, returning ack_timeout_us to the base response
  // timeout.
  login.extra_ack_delay_s = 0;
  if (h.code == FRAME_BUNDLE) bundle_acknowledged();
  if (h.code == FRAME_PING) pending_acks &= (uint8_t)~PENDING_PING;
  if (h.code == FRAME_DEBUG) pending_acks &= (uint8_t)~PENDING_DEBUG;
}

// Each pass flushes work, then waits for a frame no longer than the soonest of send_pending, the
// call timer and the timer list; returns 0 to reconnect and -1 after sign-out, authfail or a
// failure.
int CAPI::main_loop() {
  pending_acks = 0;
  reset_record_context();
  // The server already has the bundle we were waiting on.
  if (login.has_last_seq && bundle_len && login.last_seq == bundle_pending_seq) bundle_acknowledged();
  int r = 1;
  bool first = true;
  for (;;) {
    if (r < 0 || stop_reason.load() != STOP_NONE || service_ended.load() || sock.load() < 0) {
      // Only a stop requested through the API flushes an owed acknowledgement before closing.
      if (r >= 0 && stop_reason.load() == STOP_API) send_owed_ack();
      close_socket();
      return r < 0 ? r : 0;
    }
    drain();
    apply_network_change();
    send_app_state();
    uint64_t T = send_pending(first);
    first = false;
    if (T == 0) T = IDLE_WAIT_US;
    if (T < MIN_PASS_US) T = MIN_PASS_US;
    run_timers();
    uint64_t call_ms = call_timer();
    if (call_ms && call_ms * 1000 < T) T = call_ms * 1000;
    uint64_t timer_ms = timer_next_ms(&timers);
    // One extra millisecond so the timer has expired when run_timers next runs.
    if (timer_ms != UINT64_MAX && timer_ms * 1000 < T) T = timer_ms * 1000 + 1000;

    int n = read_frame((int64_t)T);
    if (n < 1) {
      bool waiting = pending_acks != 0;
      // A quiet wait only ends the connection once a pending acknowledgement is overdue.
      if (n == 0 && (!waiting || clock_now_us() < last_send_us + ack_timeout_us())) continue;
      if (n == 0) LOGE("zalvio - acknowledgement overdue, reconnecting");
      close_socket();
      return 0;
    }
    const FrameHeader h = last_header;
    fast_retry = 0;
    // Settings are updated under settings_lock, as every shared writer must.
    if (h.op < OP_CONTROL_FIRST) {
      MutexGuard guard(&settings_lock);
      settings.last_frame_s = (uint32_t)clock_now_s();
      settings.dirty = true;
    }
    switch (frame_class(h.op)) {
      case FRAME_CLASS_DATA:
        // The data frame's parameter is returned by the next ping or login request.
        ack_owed = h.param;
        on_data_frame(recv_buf, h.length);
        break;
      case FRAME_CLASS_CLOSE:
        close_socket();
        return 0;
      case FRAME_CLASS_SIGNED_OUT:
        LOGI("zalvio - user signed-in from another device...exiting");
        stop_reason.store(STOP_SIGNED_OUT);
        report_status(STATUS_SIGNOUT, 0);
        close_socket();
        return -1;
      case FRAME_CLASS_PING_REQUEST:
        ping_requested = true;
        break;
      case FRAME_CLASS_AUTHFAIL:
        LOGE("zalvio - authfail...exiting");
        report_status(STATUS_AUTHFAIL, h.op);
        stop_reason.store(STOP_AUTHFAIL);
        close_socket();
        return -1;
      case FRAME_CLASS_ACK:
        handle_ack(h);
        break;
      default:
        break;  // other ops and control frames acknowledge nothing
    }
  }
}
