// The engine object's life: library load, construction, listeners,
// configuration, start and stop, the engine thread's outer loop, the
// send queue and the saved settings.
#include "core/api.h"

#include <signal.h>
#include <poll.h>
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

static const char kProtocolVersion[] = "2.1.0";
static const char kDefaultApiVersion[] = "2.1.0";

enum : uint64_t {
  WAIT_NO_TIMEOUT = UINT64_MAX,          // wait_event: return at once
  BUG_TIMEOUT_US = 10000,                // replaces a negative timeout
  FAST_RETRY_CAP_US = 2000000,
  NO_NETWORK_WAIT_US = 600000000,
  RECONNECT_FAST_US = 500000,            // SFU mode or an active call
  RECONNECT_MIN_US = 2000000,
  RECONNECT_MAX_US = 3000000,
  FOREGROUND_RECENT_US = 60000000,
  FRAME_STALE_US = 3000000,
  RESTART_BACKOFF_PER_FAILURE_S = 3,
  RESTART_BACKOFF_MIN_S = 5,
  RESTART_BACKOFF_MAX_S = 15,
};

// ---- library load and unload ------------------------------------------

static pthread_once_t g_library_once = PTHREAD_ONCE_INIT;

static void library_init() { random_init(); }

static void library_global_init() { pthread_once(&g_library_once, library_init); }

void (*g_library_unload_hook)() = nullptr;

__attribute__((constructor)) static void library_load() {
  log_write(LOG_ALWAYS, "loading zalvio api - %s\n", host_get(HOST_WEB));
  library_global_init();
}

__attribute__((destructor)) static void library_unload() {
  if (g_library_unload_hook) g_library_unload_hook();
  log_write(LOG_ALWAYS, "stopping zalvio api\n");
}

// ---- retry timing -------------------------------------------------------

uint64_t retry_gap_us(const RetryClock &c) {
  if (c.last_attempt_us == 0 || c.now_us < c.last_attempt_us) return 0;
  uint64_t elapsed = c.now_us - c.last_attempt_us;
  if (c.fast_retry > 0) elapsed *= 2;
  return elapsed < RETRY_MIN_GAP_US ? RETRY_MIN_GAP_US - elapsed : 0;
}

uint64_t restart_backoff_us(uint32_t failures, uint32_t last_attempt_s, uint64_t now_us) {
  if (failures == 0) return 0;
  uint64_t g = (uint64_t)failures * RESTART_BACKOFF_PER_FAILURE_S;
  if (g < RESTART_BACKOFF_MIN_S) g = RESTART_BACKOFF_MIN_S;
  if (g > RESTART_BACKOFF_MAX_S) g = RESTART_BACKOFF_MAX_S;
  uint64_t since_us = now_us - (uint64_t)last_attempt_s * 1000000;
  if ((uint64_t)last_attempt_s * 1000000 > now_us) since_us = 0;
  return since_us < g * 1000000 ? g * 1000000 - since_us : 0;
}

// ---- construction -------------------------------------------------------

CAPI::CAPI(const char *path, uint32_t requested_queue) {
  LOGI("zalvio init - dl %d buf %u", 0, requested_queue);
  library_global_init();
  log_set_mask(0);
  random_seed(clock_now_us());
  pool = allocpool_create(4094, 4096);

  snprintf(server_host, sizeof server_host, "%s", host_get(HOST_SERVER));
  snprintf(alt_host, sizeof alt_host, "%s", host_get(HOST_ALTERNATE));
  paths.platform = platform;
  if (path && *path) paths_set(&paths, path, nullptr);

  listeners.high_low = -1;
  listeners.high_high = -1;
  listeners.default_index = -1;

  queue_size = (requested_queue < QUEUE_MIN_SIZE ? QUEUE_MIN_SIZE : requested_queue) + QUEUE_EXTRA;
  bundle_seq = (uint16_t)random_below(65536);
  recv_cap = RECV_BUFFER_INITIAL;
  recv_buf = (uint8_t *)malloc(recv_cap);
  queue.create(nullptr, queue_size);
  bundle = (uint8_t *)malloc(BUNDLE_BUFFER);

  thread_signals_init();
  device_type = DEFAULT_DEVICE_TYPE;
  ipc_init(&wakeup);

  net_state_init(&net);
  settings_clear(&settings);
  read_fingerprint(paths_root(&paths), &previous);
  uint32_t address;
  int scan = scan_interfaces(&address);
  network_type = scan == 0 ? NETWORK_LAN : scan == 1 ? NETWORK_OTHER : NETWORK_NONE;
  created_us = clock_now_us();
  login.first_on_server = true;
}

CAPI::~CAPI() {
  if (thread_started) {
    stop();
    wait();
  }
  close_socket();
  if (net.ssl) net.ssl->destroy();
  net_forget_resolution(&net);
  ipc_close(&wakeup);
  pending_ticket.release();
  settings_release(&settings);
  free(recv_buf);
  free(bundle);
  free(debug_report);
  allocpool_cleanup(pool);
}

// ---- listeners ----------------------------------------------------------

int CAPI::register_slot(int channel, INotify *listener, int make_default) {
  if (channel < 0 || channel >= (int)LISTENER_SLOTS) return -1;
  if (!listener && make_default && listeners.default_index == channel) return -1;
  listeners.slot[channel] = listener;
  if (listener) {
    listeners.blocks[channel / LISTENER_BLOCK] = 1;
    int &high = channel < (int)CHANNEL_PUBLIC_LIMIT ? listeners.high_low : listeners.high_high;
    if (channel > high) high = channel;
    if (make_default) listeners.default_index = channel;
  }
  return 0;
}

int CAPI::register_listener(int channel, INotify *listener, int make_default) {
  if (channel < 0 || channel >= (int)CHANNEL_PUBLIC_LIMIT) return -1;
  return register_slot(channel, listener, make_default);
}

int CAPI::register_listener_internal(int channel, INotify *listener, int make_default) {
  return register_slot(channel, listener, make_default);
}

INotify *CAPI::default_listener() const {
  int d = listeners.default_index;
  return d >= 0 ? listeners.slot[d] : nullptr;
}

INotify *CAPI::listener_for(int channel) const {
  if (channel >= 0 && channel < (int)LISTENER_SLOTS && listeners.slot[channel])
    return listeners.slot[channel];
  return default_listener();
}

void CAPI::report_status(int status, uint32_t detail) {
  if (status >= 0 && status <= STATUS_STORED_LIMIT) conn_status.store(status);
  if (status == STATUS_ONLINE) {
    Fingerprint now = {uid, app_id, settings.installation_id};
    write_fingerprint(paths_root(&paths), now, &previous);
  }
  // A listener registered on several channels hears each status once.
  INotify *told[LISTENER_SLOTS];
  int ntold = 0;
  for (uint32_t block = 0; block < LISTENER_SLOTS / LISTENER_BLOCK; block++) {
    if (!listeners.blocks[block]) continue;
    for (uint32_t i = block * LISTENER_BLOCK; i < (block + 1) * LISTENER_BLOCK; i++) {
      INotify *l = listeners.slot[i];
      if (!l) continue;
      bool seen = false;
      for (int k = 0; k < ntold && !seen; k++) seen = told[k] == l;
      if (seen) continue;
      told[ntold++] = l;
      l->on_status(status, detail, 0, 0);
    }
  }
}

// ---- configuration ------------------------------------------------------

int CAPI::versions(int platform_code, const char *kind, const char *name, const char *api,
                   const char *os) {
  platform = (uint8_t)platform_code;
  const char *api_text = api && *api ? api : kDefaultApiVersion;
  const char *os_text = os && *os ? os : "unknown";
  api_version = version_number(api_text);
  os_version = version_number(os_text);
  protocol_version = version_number(kProtocolVersion);
  if (kind) sdk_kind = allocpool_strdup(pool, kind);
  if (name) {
    app_name = allocpool_strdup(pool, name);
    for (char *c = app_name; c && *c; c++) *c = (char)tolower((unsigned char)*c);
  }
  snprintf(versions_text, sizeof versions_text, "zalvio versions: api: %s protocol: %s os: %s app: %s",
           api_text, kProtocolVersion, os_text, app_name ? app_name : "");
  return 0;
}

int CAPI::set_cpu(int count, uint64_t descriptor, int flags) {
  cpu_count = count;
  cpu_descriptor = descriptor;
  cpu_flags = flags;
  LOGI("cpu: %d %lx %d", count, (unsigned long)descriptor, flags);
  return 0;
}

// "host" keeps the default port list; "host:port" replaces it by that port.
int CAPI::set_server(const char *host) {
  uint16_t port = 0;
  char name[SERVER_HOST_MAX + 1];
  if (net_split_server(host, name, sizeof name, &port) != 0) return -1;
  snprintf(server_host, sizeof server_host, "%s", name);
  net.explicit_port = port;
  port_count = 0;  // rebuilt at the next connect
  net.previous_host[0] = 0;
  return 0;
}

int CAPI::set_credentials(const char *text) {
  AccessToken t;
  if (token_decode(text, &t) != 0) return -1;
  token = allocpool_strdup(pool, text);
  if (t.options & 1) app_name = nullptr;
  if (t.serial < TOKEN_MIN_SERIAL) {
    LOGE("bad token");
    queue_clear();
    uid = 0;
    return -1;
  }
  options = t.options;
  serial = t.serial;
  memcpy(token_key_text, t.key_text, sizeof token_key_text);
  memcpy(token_key, t.key, sizeof token_key);

  bool changed = (uid && uid != t.uid) || (app_id && app_id != t.app_id);
  if (changed) {
    queue_clear();
    MutexGuard guard(&settings_lock);
    settings_clear(&settings);
    // Nothing of the new user's to save yet: the store's blob is read and
    // its owner checked before anything is written over it.
    settings.dirty = false;
  }
  if (service_ended.load()) {
    if (settings.control_op >= OP_AUTHFAIL_FIRST) {
      report_status(STATUS_AUTHFAIL, 0);
      return 0;
    }
    return -1;
  }
  static const uint8_t zero[16] = {};
  if (memcmp(t.key, zero, sizeof zero) != 0) {
    uid = t.uid;
    identity3 = t.identity3;
    app_id = t.app_id;
  }
  return 0;
}

// ---- lifecycle ----------------------------------------------------------

// Token sanity before a start: 0 when usable, else the reason it is not.
int CAPI::start_refusal() {
  const EngineSettings &s = settings;
  if (serial == 0 || serial <= TOKEN_SANE_SERIAL) return 1;
  // Only the very token the server refused is refused here (token_digest).
  if (s.control_op >= OP_AUTHFAIL_FIRST && s.refused_token && s.refused_token == token_digest(token))
    return 2;
  if (serial < s.login_serial && uid == s.saved_uid) return 3;
  return 0;
}

void *CAPI::thread_entry(void *arg) {
  thread_set_name(pthread_self(), "zalvio-api");
  static_cast<CAPI *>(arg)->main_thread();
  return nullptr;
}

int CAPI::start() {
  {
    MutexGuard guard(&settings_lock);
    if (settings.server_notice.len)
      LOGI("%.*s", (int)settings.server_notice.len, (const char *)settings.server_notice.data);
  }
  if (versions_text[0]) LOGI("%s", versions_text);
  LOGI("starting zalvio");
  if (service_ended.load()) {
    LOGE("zalvio - service ended for this engine, not starting");
    return -1;
  }
  if (!default_listener()) {
    LOGE("*** BUG *** default notify NULL - can't start");
    return -1;
  }
  if (running.load()) {
    if (stop_reason.load() == STOP_NONE) return 0;
    // A stop is under way: the ending thread must be gone before the next
    // one starts, or this start would be lost with it.
    if (thread_started && pthread_equal(thread, pthread_self())) return -1;
    wait();
  }
  if (uid == 0 || app_id == 0) {
    report_status(STATUS_AUTHFAIL, 0);
    return -1;
  }
  if (settings_store()) {
    // Unsaved changes of an earlier run go to the blob before it is read.
    if (settings.dirty) save_settings();
    prepare_settings();
  }
  int reason = start_refusal();
  if (reason > 0) {
    LOGE("Invalid zalvio access token OR account (uid %u). Please update the token (reason %d)",
         settings.saved_uid, reason);
    report_status(STATUS_AUTHFAIL, 0);
    return -1;
  }
  {
    MutexGuard guard(&settings_lock);
    if (settings.refused_serial && serial > settings.refused_serial &&
        settings.forgiven < TOKEN_MAX_FORGIVEN) {
      settings.refused_serial = 0;
      settings.forgiven++;
      settings.dirty = true;
    }
  }
  if (settings.holdoff_until_us > clock_now_us() && settings.control_op >= OP_AUTHFAIL_FIRST) {
    report_status(STATUS_AUTHFAIL, 0);
    return -1;
  }
  if (thread_started) wait();  // reap a thread that ended on its own
  // Cleared here rather than on the new thread, so a stop() right after
  // start() is never lost.
  stop_reason.store(STOP_NONE);
  running.store(true);
  thread = thread_create(thread_entry, this, ENGINE_STACK_SIZE);
  if (!thread) {
    running.store(false);
    LOGE("unable to start the engine thread");
    return -1;
  }
  thread_started = true;
  if (push_at_start) {
    push_at_start = false;
    for (int kind = 0; kind < 2; kind++) register_push_token(kind);
  }
  return 0;
}

int CAPI::stop() {
  stop_reason.store(STOP_API);
  int s = sock.load();
  // A logged-in connection is closed by the engine thread itself, after the
  // acknowledgement it owes; any other phase is cut short here.
  if (s >= 0 && !logged_in.load()) {
    LOGI("zalvio - stop called by API, s: %d", s);
    shutdown(s, SHUT_RDWR);
  }
  // Waking the thread explicitly ends a wait between attempts at once.
  ipc_wake(&wakeup);
  return 0;
}

int CAPI::wait() {
  if (!thread_started) return 0;
  pthread_join(thread, nullptr);
  thread_started = false;
  return 0;
}

int CAPI::is_logged_in() { return logged_in.load() ? 1 : 0; }

int CAPI::connection_status() { return conn_status.load(); }

// ---- engine thread --------------------------------------------------------

int CAPI::wake() { return ipc_wake(&wakeup); }

int CAPI::wake_if_running() {
  if (!running.load() || stop_reason.load() != STOP_NONE || service_ended.load()) return 0;
  return wake();
}

void CAPI::drain() { ipc_drain(&wakeup); }

void CAPI::close_socket() {
  int s = sock.exchange(-1);
  if (net.ssl) net.ssl->close();
  net.tls_established = false;
  if (s >= 0) close(s);
}

int CAPI::wait_event(int fd, int64_t timeout_us) {
  if (fd < 0) return -1;
  if (timeout_us == -1) return 0;  // all ones: do not wait
  if (timeout_us < 0) {
    LOGE("*** BUG *** Timeout is negative: %lld", (long long)timeout_us);
    timeout_us = BUG_TIMEOUT_US;
  }
  int server = sock.load();
  // Bytes already decrypted inside the TLS session never show on the socket.
  if (server >= 0 && net.tls_established && net.ssl->pending() > 0) return 1;
  // ppoll, not select: a descriptor above 1,023 would overflow an fd_set;
  // ppoll keeps the microseconds the pacing and batching waits ask for.
  // A negative descriptor is skipped.
  struct pollfd fds[2] = {{server, POLLIN, 0}, {wakeup.fd[0], POLLIN, 0}};
  struct timespec ts;
  ts.tv_sec = (time_t)(timeout_us / 1000000);
  ts.tv_nsec = (long)(timeout_us % 1000000) * 1000;
  int r = ppoll(fds, 2, &ts, nullptr);
  if (r < 0) return errno == EINTR ? 0 : -1;
  // The pair is never recreated here: application threads may be writing
  // to it at this moment.
  if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
    LOGE("wake-up pair failed (revents 0x%x)", (unsigned)fds[1].revents);
    return -1;
  }
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) return 1;
  return 0;
}

void CAPI::on_timer(void *, int) {}

int CAPI::set_timer(uint64_t delay_ms, TimerEntry *e, uint8_t kind, uint8_t subkind) {
  if (!e) return -1;
  if (delay_ms == 0) {
    timer_remove(&timers, e);
    return 0;
  }
  e->kind = kind;
  e->subkind = subkind;
  timer_add(&timers, e, delay_ms);
  wake_if_running();  // the loop's wait may end before the new entry is due
  return 0;
}

void CAPI::run_timers() {
  uint64_t wait_ms;
  while (TimerEntry *e = timer_pop(&timers, &wait_ms)) {
    if (e->kind == TIMER_KIND_ENGINE) on_timer(e->user, e->subkind);
  }
}

void CAPI::main_thread() {
  if (mutex_lock_timeout(&thread_lock, THREAD_LOCK_TIMEOUT_MS) != 0) {
    LOGE("Unable to acquire thread lock");
    running.store(false);
    return;
  }
  thread_tid.store(log_thread_id());

  if (settings.control_op >= OP_AUTHFAIL_FIRST && settings.refused_token &&
      settings.refused_token == token_digest(token)) {
    LOGE("zalvio - expired token");
    stop_reason.store(STOP_EXPIRED_TOKEN);
    report_status(STATUS_STOPPED, 0);
    thread_tid.store(0);
    running.store(false);
    pthread_mutex_unlock(&thread_lock);
    return;
  }
  if (serial != settings.login_serial) {
    MutexGuard guard(&settings_lock);
    settings.server_time = 0;
    settings.last_login_s = 0;
    server_failures = 0;
    settings.dirty = true;
  }

  running.store(true);
  fast_retry = 0;
  bool first_attempt = true;
  int64_t T = -1;  // the first pass does not wait

  for (;;) {
    if (stop_reason.load() != STOP_NONE || service_ended.load()) break;
    if (fast_retry > 0 && T > (int64_t)FAST_RETRY_CAP_US) T = FAST_RETRY_CAP_US;
    // Call timers keep running while the engine is offline.
    uint64_t call_ms = call_timer();
    if (call_ms && T > (int64_t)(call_ms * 1000)) T = (int64_t)(call_ms * 1000);
    wait_event(0, T);
    drain();
    apply_network_change();
    if (stop_reason.load() != STOP_NONE) {
      LOGI("zalvio api stopped: reason %d (1)", stop_reason.load());
      break;
    }
    uint64_t now = clock_now_us();
    if (settings.holdoff_until_us > now) {
      T = (int64_t)(settings.holdoff_until_us - now);
      continue;
    }
    uint64_t gap = retry_gap_us(RetryClock{now, last_attempt_us, fast_retry});
    if (gap > 0) {
      T = (int64_t)gap;
      continue;
    }
    if (first_attempt) {
      uint64_t backoff = restart_backoff_us(settings.failures, settings.last_attempt_s, now);
      if (backoff > 0) {
        T = (int64_t)backoff;
        continue;
      }
    }
    last_attempt_us = now;
    {
      MutexGuard guard(&settings_lock);
      settings.last_attempt_s = (uint32_t)(now / 1000000);
      settings.dirty = true;
    }
    if (first_attempt) save_settings();
    first_attempt = false;
    if (fast_retry > 0) fast_retry--;

    report_status(STATUS_CONNECTING, 0);
    int64_t R = start_login();
    if (R != 0 && attempt_reached_server) {
      MutexGuard guard(&settings_lock);
      settings.failures++;
      server_failures++;
      settings.dirty = true;
    }
    if (stop_reason.load() != STOP_NONE || service_ended.load() || R < 0) {
      LOGI("zalvio api stopped: reason %d %d (2)", stop_reason.load(), service_ended.load() ? 1 : 0);
      if (R < 0 && last_op == OP_FINAL_REFUSAL) report_status(STATUS_ACCOUNT_NOTICE, 0);
      break;
    }
    if (R == 0) {
      T = serve_connection();
      if (T < 0) break;
    } else {
      if (no_network) {
        report_status(STATUS_NONETWORK, 0);
        T = NO_NETWORK_WAIT_US;
      } else {
        report_status(STATUS_CONNECTFAILED, 0);
        T = R;
      }
    }
  }

  LOGI("zalvio api stopped: reason %d %d (3)", stop_reason.load(), service_ended.load() ? 1 : 0);
  close_socket();
  report_status(STATUS_STOPPED, 0);
  running.store(false);
  stop_reason.store(STOP_NONE);
  thread_tid.store(0);
  logged_in.store(false);
  pthread_mutex_unlock(&thread_lock);
}

// A login answer may carry an account notice (item 39); the login flags
// choose which of the two statuses tells the application.
void CAPI::report_account_notice() {
  if (!login.account_notice) return;
  int status = (settings.login_flags & LOGIN_FLAG_NOTICE2) ? STATUS_ACCOUNT_NOTICE2 : STATUS_ACCOUNT_NOTICE;
  report_status(status, login.account_notice);
}

// Engine thread: tells the service once about a change of the application's
// foreground state, through the presence operation of the layer above.
void CAPI::send_app_state() {
  bool now_foreground = foreground.load();
  if (now_foreground == app_state_sent_foreground) return;
  if (!logged_in.load() || !device_type || presence_mode != 2) return;
  if (send_presence(now_foreground ? 1 : 2) == 0) app_state_sent_foreground = now_foreground;
}

// One logged-in connection: report it, serve it, and pick the wait before
// reconnecting. Returns that wait in microseconds, or -1 to end the thread.
int64_t CAPI::serve_connection() {
  report_status(STATUS_ONLINE, login_detail);
  send_app_state();
  report_account_notice();
  fast_retry = 0;
  int r = main_loop();
  logged_in.store(false);
  conn_status.store(STATUS_NONE);
  report_status(STATUS_OFFLINE, 0);
  drain();
  if (r < 0) return -1;
  if (call_active()) return RECONNECT_FAST_US;
  uint64_t now = clock_now_us();
  bool recent_foreground = last_foreground_us && now - last_foreground_us < FOREGROUND_RECENT_US;
  bool stale = last_frame_us && now - last_frame_us > FRAME_STALE_US;
  if (recent_foreground || pending_acks || stale || last_op == OP_CLOSE) return RECONNECT_MIN_US;
  return (int64_t)random_range31(RECONNECT_MIN_US, RECONNECT_MAX_US);
}

// ---- queue and settings ---------------------------------------------------

void CAPI::queue_clear() {
  MutexGuard guard(&queue_lock);
  queue.reset();
}

SettingsContext CAPI::settings_context() {
  return SettingsContext{&settings, &settings_lock, settings_store(), uid, serial, protocol_version};
}

// The blob is written through the application layer's settings store; an
// engine without one keeps the values in memory (the dirty mark stays).
int CAPI::save_settings() { return settings_save(settings_context()); }

int CAPI::prepare_settings() {
  SettingsContext c = settings_context();
  if (!c.store) return -1;
  int r = settings_prepare(c);
  INotify *dl = default_listener();
  if (!login.own_address[0] && uid && dl) {
    PeerEntry self;
    memset(&self, 0, sizeof self);
    self.uid = uid;
    dl->on_user_info(uid, nullptr, &self);
    if (self.address) snprintf(login.own_address, sizeof login.own_address, "%s", self.address);
  }
  // A redirect kept from an earlier run is read again, not stored anew.
  std::string body;
  {
    MutexGuard guard(&settings_lock);
    if (settings.redirect_body.len && settings.redirect_expiry_s > clock_now_s())
      body.assign((const char *)settings.redirect_body.data, settings.redirect_body.len);
  }
  if (!body.empty()) {
    uint32_t expiry = settings.redirect_expiry_s;
    read_redirect((const uint8_t *)body.data(), (uint32_t)body.size(), 0, false);
    store_redirect_ticket();
    settings.redirect_expiry_s = expiry;
  }
  return r;
}
