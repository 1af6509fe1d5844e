// Transport: socket helpers, the connect estimate, the reachability probe,
// and the engine's connect (host choice, resolution cache, port walk, TLS).
#include "core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/api.h"
#include "core/hosts.h"
#include "core/openssl.h"
#include "util/crc64.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/random.h"
#include "util/time.h"

// PROBE_INTERVAL_S allows check_wellknowndestinations to run at most once an hour. RESOLVE_STALE_S
// is the age of a cached resolution after which a failed connect runs that probe. The ATTEMPT_*
// values space out the attempts in connect_address.
enum : uint64_t {
  PROBE_INTERVAL_S = 3600,
  PROBE_TIMEOUT_MS = 10000,
  PROBE_PORT = 443,
  PROBE_TRIES = 3,
  RESOLVE_STALE_S = 3600,
  ATTEMPT_SHORT_US = 4000000,   // a quick failure waits until 5 s passed
  ATTEMPT_SPACING_US = 5000000,
  ATTEMPT_REFUSED_US = 17000000,
  CHANGE_WINDOW_S = 15,
  CHANGE_RECENT_S = 5,
  TLS_DEADLINE_MIN_MS = 10000,
  TLS_WAIT_MIN_MS = 3000,
  TLS_PIECE = 16384,
};

// fill_default_ports uses the TLS list when tls_on and the plain list otherwise, and in some port
// settings it skips the first entry of either list.
static const uint16_t kTlsPorts[] = {443, 8443, 5223};
static const uint16_t kPlainPorts[] = {80, 5222, 5228, 513};

// ---- socket helpers -------------------------------------------------------

static int set_blocking(int sock, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes; if they cannot be read the
  // result is -1, otherwise it is fcntl's result.
  int fl = fcntl(sock, F_GETFL, 0);
  if (fl < 0) return -1;
  return fcntl(sock, F_SETFL, blocking ? fl & ~O_NONBLOCK : fl | O_NONBLOCK);
}

// Turns connect errno values into the NET_* codes that callers tell apart. connect_address treats
// refused and unreachable as an answer from the path. Every other error gives plain -1.
static int connect_error_result(int err) {
  if (err == ECONNREFUSED) return NET_REFUSED;
  if (err == ENETUNREACH) return NET_UNREACHABLE;
  if (err == ECONNABORTED) return NET_ABORTED;
  return -1;
}

int create_tcp_socket(const struct addrinfo *entry, uint16_t port, bool bind_local, int timeout_ms,
                      int syn_retries) {
  if (!entry || !entry->ai_addr) return -1;
  if (bind_local) {
    LOGC("Bind to be implemented for ipv6 version");
    return -1;
  }
  struct sockaddr_storage addr;
  // The address is copied into local storage so the port can be set without touching the caller's
  // addrinfo; only IPv4 and IPv6 families get past the check below.
  memcpy(&addr, entry->ai_addr, entry->ai_addrlen);
  if (addr.ss_family == AF_INET)
    ((struct sockaddr_in *)&addr)->sin_port = htons(port);
  else if (addr.ss_family == AF_INET6)
    ((struct sockaddr_in6 *)&addr)->sin6_port = htons(port);
  else
    return -1;

  int sock = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  // With no timeout, connect blocks and follows the system's own timing.
  if (timeout_ms <= 0) {
    if (connect(sock, (struct sockaddr *)&addr, entry->ai_addrlen) == 0) return sock;
    int err = errno;
    close(sock);
    return connect_error_result(err);
  }

  int syn = syn_retries;
  // When no SYN retry count is given and the timeout is above 20 s, the count comes from the
  // timeout: 30000 ms gives 6, 60000 ms gives 7 and 100000 ms gives 8. A timeout of 20 s or less
  // keeps the system default.
  if (syn <= 0 && timeout_ms > 20000) syn = timeout_ms > 90000 ? 8 : timeout_ms > 45000 ? 7 : 6;
  if (syn > 0) setsockopt(sock, IPPROTO_TCP, TCP_SYNCNT, &syn, sizeof syn);
  // The connect is non-blocking so that poll can bound it by timeout_ms; EINPROGRESS means the
  // handshake is still under way.
  set_blocking(sock, false);
  int err = 0;
  if (connect(sock, (struct sockaddr *)&addr, entry->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      struct pollfd p = {sock, POLLOUT, 0};
      // Writability only means the handshake has ended, so SO_ERROR is read to tell success (0)
      // from failure; a poll timeout is turned into ETIMEDOUT.
      int r = poll(&p, 1, timeout_ms);
      if (r <= 0) {
        err = r == 0 ? ETIMEDOUT : errno;
      } else {
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err != 0) {
    close(sock);
    // errno is set again after close so that callers such as connect_address can read the connect
    // error.
    errno = err;
    return connect_error_result(err);
  }
  // The socket is handed back in blocking mode; reads with a timeout use poll and MSG_DONTWAIT
  // instead.
  set_blocking(sock, true);
  return sock;
}

// Tries each resolved address in order and keeps the first socket that connects. A failed
// resolution, or a failure on every address, gives -1, so callers cannot tell refused from
// unreachable.
int connect_host(const char *host, uint16_t port, bool bind_local, int timeout_ms) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (!host || getaddrinfo(host, nullptr, &hints, &list) != 0) return -1;
  int sock = -1;
  for (struct addrinfo *a = list; a && sock < 0; a = a->ai_next)
    sock = create_tcp_socket(a, port, bind_local, timeout_ms, 0);
  freeaddrinfo(list);
  return sock < 0 ? -1 : sock;
}

// Returns the number of bytes read, or 0 for nothing yet (timeout, EINTR, or EAGAIN with a
// timeout), or -1 for an error. An orderly close by the peer, where recv returns 0, is also -1, so
// callers treat it as a lost connection.
int socket_read(int sock, void *buf, int size, int timeout_ms) {
  if (timeout_ms > 0) {
    int pending = 0;
    // When bytes are already waiting, FIONREAD lets the read skip the poll.
    if (ioctl(sock, FIONREAD, &pending) != 0 || pending <= 0) {
      struct pollfd p = {sock, POLLIN, 0};
      int r = poll(&p, 1, timeout_ms);
      if (r < 0) return errno == EINTR ? 0 : -1;
      if (r == 0) return 0;
    }
  }
  // With a timeout the read must not block once poll has reported data; without one it blocks
  // until data arrives or the peer closes.
  ssize_t n = recv(sock, buf, (size_t)size, timeout_ms > 0 ? MSG_DONTWAIT : 0);
  if (n > 0) return (int)n;
  if (n == 0) return -1;
  if (errno == EINTR) return 0;
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && timeout_ms > 0) return 0;
  return -1;
}

// Turns keepalive on, then sets each timer only when its value is positive and leaves the system
// default otherwise. The first option that fails returns -1, and options already set stay set.
int socket_keepalive(int sock, int idle_s, int interval_s, int count) {
  int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    LOGE("setsockopt SO_KEEPALIVE failed (%s)", strerror(errno));
    return -1;
  }
  if (idle_s > 0 && setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) {
    LOGE("setsockopt TCP_KEEPIDLE failed");
    return -1;
  }
  if (interval_s > 0 &&
      setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0) {
    LOGE("setsockopt TCP_KEEPINTVL failed");
    return -1;
  }
  if (count > 0 && setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    LOGE("setsockopt TCP_KEEPCNT failed");
    return -1;
  }
  return 0;
}

// Picks the IPv4 address of an interface that is up and not loopback. The result is 0 when that
// interface has a nonzero hardware address, 1 when only interfaces without one were found, and -1
// when none was found or on error. Only the first eight interfaces are examined.
int scan_interfaces(uint32_t *address) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct ifreq reqs[8];
  struct ifconf conf;
  conf.ifc_len = sizeof reqs;
  conf.ifc_req = reqs;
  if (ioctl(sock, SIOCGIFCONF, &conf) != 0) {
    close(sock);
    return -1;
  }
  int count = conf.ifc_len / (int)sizeof(struct ifreq);
  int result = -1;
  bool seen_running = false;
  for (int i = 0; i < count; i++) {
    struct ifreq r = reqs[i];
    uint32_t ip = ntohl(((struct sockaddr_in *)&r.ifr_addr)->sin_addr.s_addr);
    // Unassigned addresses and the loopback address are skipped before the flags are fetched.
    if (ip == 0 || ip == 0x7F000001) continue;
    if (ioctl(sock, SIOCGIFFLAGS, &r) != 0) continue;
    if (!(r.ifr_flags & IFF_UP) || (r.ifr_flags & IFF_LOOPBACK)) continue;
    bool running = r.ifr_flags & IFF_RUNNING;
    // Once a running interface has been seen, later ones that are up but not running are ignored.
    // A later pick with a hardware address replaces any earlier pick; one without a hardware
    // address replaces only a pick that also lacked one.
    if (seen_running && !running) continue;
    if (running) seen_running = true;
    // SIOCGIFFLAGS wrote into the request's union, so the request is copied again before the
    // hardware-address query.
    r = reqs[i];
    bool hw = false;
    if (ioctl(sock, SIOCGIFHWADDR, &r) == 0)
      for (int b = 0; b < 6; b++) hw = hw || r.ifr_hwaddr.sa_data[b] != 0;
    if (hw) {
      *address = ip;
      result = 0;
    } else if (result != 0) {
      *address = ip;
      result = 1;
    }
  }
  close(sock);
  return result;
}

// Time in seconds of the last probe; 0 means it has never run, so the first call always probes.
static std::atomic<uint64_t> g_last_probe_s{0};

int check_wellknowndestinations() {
  uint64_t now = clock_now_s();
  uint64_t last = g_last_probe_s.load();
  if (last && now - last < PROBE_INTERVAL_S) return 0;
  // The time is stored before probing, so a failed run is not repeated within the interval either.
  g_last_probe_s.store(now);
  static const HostName probes[] = {HOST_PROBE_1, HOST_PROBE_2, HOST_PROBE_3, HOST_PROBE_4,
                                    HOST_PROBE_5};
  int n = (int)(sizeof probes / sizeof probes[0]);
  // Starts at a random probe host and tries up to three hosts in a row, wrapping around the list.
  // The first successful TCP connect to the probe port means the network works.
  int at = (int)random_below31((uint32_t)n);
  for (int i = 0; i < (int)PROBE_TRIES; i++, at = (at + 1) % n) {
    struct addrinfo hints, *list = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A failed resolution ends the probe at once with -1, without trying the remaining hosts.
    if (getaddrinfo(host_get(probes[at]), nullptr, &hints, &list) != 0) return -1;
    int sock = create_tcp_socket(list, PROBE_PORT, false, PROBE_TIMEOUT_MS, 0);
    freeaddrinfo(list);
    if (sock >= 0) {
      close(sock);
      return 0;
    }
  }
  LOGE("total network failure - no destination was reachable (even tried non-zalvio destinations)");
  return -1;
}

// ---- connect estimate -----------------------------------------------------

uint64_t connect_estimate_read(uint64_t stored, uint64_t since_change_s, bool foreground) {
  // Within 15 s of a network change the stored estimate is cut: to a quarter in the first 5 s, to
  // half after that, and never below the foreground or background floor. For example, a stored 8 s
  // estimate 3 s after a change becomes 2 s when that is above the floor. A zero result falls back
  // to ESTIMATE_DEFAULT_US.
  uint64_t b = stored;
  if (since_change_s <= CHANGE_WINDOW_S) {
    uint64_t d = since_change_s <= CHANGE_RECENT_S ? b / 4 : b / 2;
    uint64_t floor = foreground ? ESTIMATE_FLOOR_FOREGROUND_US : ESTIMATE_FLOOR_BACKGROUND_US;
    if (d < floor)
      b = floor;
    else if (b == 0 || b >= d)
      b = d;
  }
  return b ? b : ESTIMATE_DEFAULT_US;
}

// On success, the new measurement counts a quarter against three quarters of the old value, and a
// measurement over ten times the old one is counted as four times it. On failure the estimate
// becomes 1.5 times the old value when the attempt took longer, and otherwise stays. For example,
// stored 2 s and a success in 6 s gives (6+6)/4 = 3 s, and a failure after 5 s also gives 3 s.
// When nothing is stored, the measurement is used as it is; the result is then clamped.
uint64_t connect_estimate_update(uint64_t stored, uint64_t a, bool success) {
  uint64_t c = stored;
  if (c) {
    if (success)
      a = ((a > 10 * c ? 4 * c : a) + 3 * c) / 4;
    else
      a = c < a ? c + c / 2 : c;
  }
  if (a < ESTIMATE_MIN_US) a = ESTIMATE_MIN_US;
  if (a > ESTIMATE_MAX_US) a = ESTIMATE_MAX_US;
  return a;
}

// The address is in host byte order, and its top 8, 12 or 16 bits are compared against the 10/8,
// 172.16/12, 192.168/16, 169.254/16 and 127/8 ranges.
bool is_private_ipv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
         (a >> 16) == (169u << 8 | 254) || (a >> 24) == 127;
}

void net_state_init(NetState *n) {
  // Every field is zeroed, so no resolution list is held; certificate verification is then turned
  // on by default.
  memset((void *)n, 0, sizeof *n);
  n->verify = true;
}

void net_forget_resolution(NetState *n) {
  // Clearing the list, its count and the rotation index makes the next connect_server resolve
  // again.
  if (n->resolved) freeaddrinfo(n->resolved);
  n->resolved = nullptr;
  n->resolved_count = 0;
  n->last_entry = 0;
}

// ---- the engine's connection ----------------------------------------------

uint64_t CAPI::connect_timeout_ms() {
  // The estimate is kept per class, LAN against every other network type. When no network change
  // was recorded, the time since a change is unbounded and the estimate is not cut. The result is
  // milliseconds plus a fixed margin.
  int cls = network_type == NETWORK_LAN ? 0 : 1;
  uint64_t now = clock_now_us();
  uint64_t since = net.last_change_us ? (now - net.last_change_us) / 1000000 : UINT64_MAX;
  return connect_estimate_read(settings.connect_estimate[cls], since, foreground) / 1000 +
         CONNECT_TIMEOUT_EXTRA_MS;
}

// Splits "host:port", "[ipv6]:port" or a bare IPv6 literal, leaving the port at 0 when none is
// given. For example, "a.b:8443" gives "a.b" and 8443, and "::1" gives "::1" with port 0. An empty
// host, a host that does not fit in cap, anything after ']' other than a port, and a port outside
// 1..65535 or followed by extra characters all return -1.
int net_split_server(const char *text, char *host, size_t cap, uint16_t *port) {
  if (!text || !host || cap == 0 || !port) return -1;
  *port = 0;
  const char *start = text, *end = text + strlen(text), *port_text = nullptr;
  if (*text == '[') {
    const char *close = strchr(text, ']');
    if (!close || close == text + 1) return -1;
    start = text + 1;
    if (close[1] == ':') port_text = close + 2;
    else if (close[1]) return -1;
    end = close;
  } else {
    const char *colon = strchr(text, ':');
    // One colon separates the port; more make a bare IPv6 literal.
    if (colon && !strchr(colon + 1, ':')) {
      port_text = colon + 1;
      end = colon;
    }
  }
  if (port_text) {
    char *stop = nullptr;
    unsigned long p = strtoul(port_text, &stop, 10);
    if (!*port_text || !stop || *stop || p == 0 || p > 65535) return -1;
    *port = (uint16_t)p;
  }
  size_t len = (size_t)(end - start);
  if (len == 0 || len >= cap) return -1;
  memcpy(host, start, len);
  host[len] = 0;
  return 0;
}

bool net_host_allowed(const char *host) {
  // Accepts a name with a dot or a colon, or exactly "localhost", so a single-label name is
  // refused before any lookup.
  return host && (strchr(host, '.') || strchr(host, ':') || strcmp(host, "localhost") == 0);
}

void CAPI::pause_us(uint64_t us) {
  // Returns early once a stop is requested; otherwise it waits the full us microseconds.
  uint64_t end = clock_now_us() + us;
  for (;;) {
    if (stop_reason.load() != STOP_NONE) return;
    uint64_t now = clock_now_us();
    if (now >= end) return;
    int s = sock.load();
    // Only the wake-up pair is watched here: the server socket is closed.
    if (s < 0) {
      wait_event(0, (int64_t)(end - now));
      drain();
    } else {
      // While a socket is open, the wait sleeps in slices of at most 100 ms so that a stop request
      // is seen soon.
      usleep((useconds_t)((end - now) > 100000 ? 100000 : end - now));
    }
  }
}

// The 64-bit identity of a server: its IPv4 address, or the last 8 bytes
// of its IPv6 address.
static uint64_t server_identity_of(const struct addrinfo *entry) {
  if (entry->ai_family == AF_INET)
    return ntohl(((const struct sockaddr_in *)entry->ai_addr)->sin_addr.s_addr);
  // Every entry that is not IPv4 is read as IPv6.
  uint64_t v = 0;
  const uint8_t *b = ((const struct sockaddr_in6 *)entry->ai_addr)->sin6_addr.s6_addr + 8;
  for (int i = 0; i < 8; i++) v = v << 8 | b[i];
  return v;
}

void CAPI::fill_default_ports() {
  // An explicit port replaces the whole list. Otherwise the first port is dropped when
  // port_setting is 2, or outside cloud mode unless port_setting is 1. With TLS and port_setting
  // 0, cloud mode gives 443, 8443, 5223 and on-premise gives 8443, 5223.
  port_count = 0;
  if (net.explicit_port) {
    ports[port_count++] = net.explicit_port;
    return;
  }
  const uint16_t *list = tls_on ? kTlsPorts : kPlainPorts;
  int n = tls_on ? 3 : 4;
  bool skip_first = net.port_setting == 2 || (!net.cloud_mode && net.port_setting != 1);
  for (int i = skip_first ? 1 : 0; i < n; i++) ports[port_count++] = list[i];
}

int CAPI::connect_address(const struct addrinfo *entry, const char *host) {
  // Walks the ports starting at net.port_index with one attempt per port. It returns 0 with the
  // socket stored in sock, or -1.
  for (int tried = 0; tried < port_count; tried++) {
    if (stop_reason.load() != STOP_NONE) return -1;
    int cls = network_type == NETWORK_LAN ? 0 : 1;
    uint16_t port = ports[net.port_index % port_count];
    uint64_t started = clock_now_us();
    int s = create_tcp_socket(entry, port, false, (int)connect_timeout_ms(), 0);
    // errno is saved right after the connect, before the clock reads and the estimate update that
    // follow.
    int err = errno;
    uint64_t elapsed = clock_now_us() - started;
    {
      MutexGuard guard(&settings_lock);
      // Every attempt, whether it succeeds or fails, feeds its duration into the connect estimate
      // of its class, under settings_lock.
      settings.connect_estimate[cls] =
          connect_estimate_update(settings.connect_estimate[cls], elapsed, s >= 0);
    }
    bool refused = s == NET_REFUSED || s == NET_UNREACHABLE;
    if (s >= 0) {
      // Frames are written whole; a small one must not wait for the
      // acknowledgement of the previous one.
      int on = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      attempt_reached_server = true;
      uint64_t identity = server_identity_of(entry);
      // When the server identity differs from the saved one, this server's failure count is reset
      // and the settings are marked for saving.
      if (identity != settings.server_identity) {
        server_failures = 0;
        settings.server_identity = identity;
        settings.dirty = true;
      }
      net.server_identity = identity;
      net.connect_time_us = elapsed;
      sock.store(s);
      // If TLS fails to start, the socket is closed, so the check below sees -1 and the walk moves
      // on to the next port.
      if (tls_on && tls_start(host) != 0) close_socket();
      if (sock.load() >= 0) {
        no_network = false;
        // Reaching a server clears the saved count of redirect attempts and saves the settings.
        if (settings.redirect_attempts) {
          settings.redirect_attempts = 0;
          save_settings();
        }
        // A stop requested during the connect closes the new connection instead of handing it on.
        if (stop_reason.load() != STOP_NONE) {
          close_socket();
          return -1;
        }
        return 0;
      }
    } else if (!refused && net.resolved_at_s && clock_now_s() - net.resolved_at_s > RESOLVE_STALE_S) {
      if (check_wellknowndestinations() != 0) {
        net_forget_resolution(&net);
        return -1;
      }
    }
    if (refused) attempt_reached_server = true;
    // Quick failures are spaced out: one that ended within 4 s waits until 5 s have passed since
    // its start, so a failure after 1 s pauses for 4 s.
    if (elapsed <= ATTEMPT_SHORT_US && !refused) pause_us(ATTEMPT_SPACING_US - elapsed);
    // A refusal within 17 s ends the walk but first advances the port, so the next connect begins
    // with the following port; net records the refusal for connect_server.
    if (elapsed <= ATTEMPT_REFUSED_US && refused) {
      net.refused = true;
      net.connect_errno = s == NET_REFUSED ? ECONNREFUSED : ENETUNREACH;
      net.port_index = (net.port_index + 1) % port_count;
      (void)err;
      return -1;
    }
    net.port_index = (net.port_index + 1) % port_count;
  }
  return -1;
}

// Chooses the host: an active redirect, or the alternate or normal server depending on option bit
// 0x8. It resets the port and resolution state when the host changes, resolves once, then tries
// each address starting from the last one that worked.
int CAPI::connect_server() {
  close_socket();
  net.tls_established = false;
  net.refused = false;
  net.connect_errno = 0;
  net.cloud_mode = true;

  const char *host;
  uint32_t fixed_ipv4 = 0;
  uint64_t now_s = clock_now_s();
  if (redirect_active(now_s)) {
    host = login.redirect.host;
    fixed_ipv4 = login.redirect.ipv4;
    // Redirect modes 10 and 11 leave cloud mode, so the ports come from the redirect.
    net.cloud_mode = !(login.redirect.mode == 10 || login.redirect.mode == 11);
  } else {
    host = (options & 0x8) ? alt_host : server_host;
  }
  // A new host, or an empty port list, resets the state. The login ticket is dropped and the next
  // login is marked first on this server only when a previous host was set, so the first connect
  // after start keeps a loaded ticket.
  if (strcmp(host, net.previous_host) != 0 || port_count == 0) {
    if (net.previous_host[0]) {
      login.ticket_loaded = false;
      login.ticket_len = 0;
      login.first_on_server = true;
    }
    net_forget_resolution(&net);
    server_failures = 0;
    snprintf(net.previous_host, sizeof net.previous_host, "%s", host);
    if (net.cloud_mode) {
      fill_default_ports();
    } else {
      // Redirect ports are copied up to PORTS_MAX; when the redirect has none, the default list is
      // used.
      port_count = 0;
      for (int i = 0; i < login.redirect.port_count && i < (int)PORTS_MAX; i++)
        ports[port_count++] = login.redirect.ports[i];
      if (port_count == 0) fill_default_ports();
    }
    net.port_index = 0;
  }
  if (!net_host_allowed(host)) return -1;

  if (!net.resolved) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A redirect with an IPv4 address skips name lookup: the address, kept in network byte order,
    // is formatted and then parsed numerically.
    if (fixed_ipv4) {
      hints.ai_family = AF_INET;
      hints.ai_flags = AI_NUMERICHOST;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &fixed_ipv4, text, sizeof text);
      if (getaddrinfo(text, nullptr, &hints, &net.resolved) != 0) net.resolved = nullptr;
    } else if (getaddrinfo(host, nullptr, &hints, &net.resolved) != 0) {
      net.resolved = nullptr;
    }
    if (!net.resolved) {
      LOGE("unable to resolve %s", host);
      return -1;
    }
    net.resolved_count = 0;
    for (struct addrinfo *a = net.resolved; a; a = a->ai_next) net.resolved_count++;
    net.resolved_at_s = now_s;
    net.last_entry = 0;
  }
  // Holdoff is checked after resolution, so a held-off call can still fill the cache but makes no
  // connection.
  if (holdoff_active(clock_now_us())) return -1;

  for (int i = 0; i < net.resolved_count; i++) {
    // Rotation starts at the entry that last connected, so a working address is tried first; each
    // index is reached by walking the list from its head.
    int index = (net.last_entry + i) % net.resolved_count;
    struct addrinfo *entry = net.resolved;
    for (int k = 0; k < index; k++) entry = entry->ai_next;
    if (connect_address(entry, host) == 0) {
      net.last_entry = index;
      return 0;
    }
    // A refusal or a stop ends the address loop; any other failure moves on to the next address.
    if (net.refused || stop_reason.load() != STOP_NONE) break;
  }
  // Every failure drops the resolution, so the next call resolves again.
  net_forget_resolution(&net);
  if (!net.cloud_mode) LOGE("zalvio: unable to connect to app on-premise server: %s", host);
  return -1;
}

// What a saved TLS session is bound to: the server's address, the host
// name it was verified for, the trust configured and whether certificates
// are checked at all. Resumption skips the certificate check, so a session
// is resumed only under the same binding it was made under.
static uint64_t session_binding(uint64_t server_identity, const char *host, bool verify) {
  // The CRC covers the identity, the trust digest and the verify flag, and is then continued over
  // the bytes of the host name.
  uint64_t parts[3] = {server_identity, ssl_trust_digest(), verify ? 1u : 0u};
  uint64_t crc = crc64_ecma(parts, sizeof parts);
  return crc64_ecma(host, strlen(host), crc);
}

int CAPI::tls_start(const char *host) {
  // The TLS client is created once and registers this object, so that new sessions reach
  // on_new_session.
  if (!net.ssl) {
    net.ssl = SslFactory::create_client();
    if (!net.ssl) return -1;
    net.ssl->set_listener(this);
  }
  SSL_SESSION *resume = nullptr;
  {
    MutexGuard guard(&settings_lock);
    // A saved session is offered only when both its binding and its serial match the current ones.
    if (settings.tls_session.len &&
        settings.tls_server == session_binding(net.server_identity, net.previous_host, net.verify) &&
        settings.tls_serial == serial) {
      const unsigned char *p = settings.tls_session.data;
      // d2i advances p; if decoding fails, resume stays null and a full handshake is made.
      resume = d2i_SSL_SESSION(nullptr, &p, settings.tls_session.len);
    }
  }
  // Timeouts scale with the measured TCP connect time: the whole handshake gets 20 times it and
  // each wait 5 times it, with floors of 10 s and 3 s. A 900 ms connect gives 18 s and 4.5 s,
  // while a 100 ms connect gives the floors.
  uint64_t ms = net.connect_time_us / 1000;
  int deadline = (int)(20 * ms > TLS_DEADLINE_MIN_MS ? 20 * ms : TLS_DEADLINE_MIN_MS);
  int per_wait = (int)(5 * ms > TLS_WAIT_MIN_MS ? 5 * ms : TLS_WAIT_MIN_MS);
  net.ssl->set_timeouts(deadline, per_wait);
  int r = net.ssl->start(sock.load(), host, net.verify, 0, resume);
  if (resume) SSL_SESSION_free(resume);
  if (r != 0) return -1;
  net.tls_established = true;
  return 0;
}

void CAPI::on_new_session(SSL_SESSION *session) {
  // Serializes in two calls, the first to learn the length and the second into the buffer. The
  // binding, time and serial are updated only when the bytes were stored.
  int len = i2d_SSL_SESSION(session, nullptr);
  if (len <= 0) return;
  uint8_t *bytes = (uint8_t *)malloc((size_t)len);
  if (!bytes) return;
  uint8_t *p = bytes;
  i2d_SSL_SESSION(session, &p);
  if (settings_set_bytes(settings_context(), &settings.tls_session, bytes, (uint32_t)len) == 0) {
    MutexGuard guard(&settings_lock);
    settings.tls_saved_s = (uint32_t)clock_now_s();
    settings.tls_serial = serial;
    settings.tls_server = session_binding(net.server_identity, net.previous_host, net.verify);
  }
  free(bytes);
}

// A plain send must complete in one call or it returns -1. Over TLS the data is written in pieces
// of at most 16 KB, and a short write returns -1; success returns len.
int CAPI::conn_send(const void *buf, uint32_t len) {
  int s = sock.load();
  if (s < 0) return -1;
  if (!net.tls_established) {
    ssize_t n = send(s, buf, len, MSG_NOSIGNAL);
    return n == (ssize_t)len ? (int)n : -1;
  }
  uint32_t done = 0;
  while (done < len) {
    uint32_t piece = len - done > TLS_PIECE ? (uint32_t)TLS_PIECE : len - done;
    int n = net.ssl->write((const uint8_t *)buf + done, (int)piece);
    if (n <= 0) return -1;
    done += (uint32_t)n;
    if ((uint32_t)n < piece) break;
  }
  return done == len ? (int)len : -1;
}

int CAPI::conn_recv(void *buf, uint32_t len, int timeout_ms) {
  int s = sock.load();
  if (s < 0) return -1;
  // Returns whatever the TLS layer or socket_read returns, including 0 when nothing arrived within
  // the timeout.
  if (net.tls_established) return net.ssl->read(buf, (int)len, timeout_ms);
  return socket_read(s, buf, (int)len, timeout_ms);
}

// Any thread: while the engine runs, the change is left for the engine
// thread (apply_network_change), which owns the loop state it touches.
int CAPI::set_network(int type, const char *ip, int value) {
  // Without a user, or while stopped, only the type is kept and ip and value are ignored;
  // otherwise the request is published through atomics.
  if (uid == 0 || !running.load()) {
    network_type = (uint8_t)type;
    return 0;
  }
  uint32_t addr = 0;
  struct in_addr in;
  // A missing or unparsable IP is sent as 0.
  if (ip && inet_pton(AF_INET, ip, &in) == 1) addr = ntohl(in.s_addr);
  network_request_type.store(type);
  network_request_ip.store(addr);
  network_request_value.store(value);
  // The flag is stored after the three values, so the engine thread reads them once its exchange
  // sees it set.
  network_request.store(true);
  wake_if_running();
  return 0;
}

void CAPI::apply_network_change() {
  // exchange clears the flag, so one wake-up applies the values most recently stored; requests
  // made before that are replaced.
  if (!network_request.exchange(false)) return;
  int type = network_request_type.load();
  uint32_t addr = network_request_ip.load();
  int value = network_request_value.load();
  // Losing the network sets no_network and zeroes next_ping_us, and all other fields keep their
  // values.
  if (type == NETWORK_NONE) {
    no_network = true;
    next_ping_us = 0;
  } else {
    // A change of network type resets this server's failure count.
    if (type != network_type) server_failures = 0;
    no_network = false;
    // A private address forces the LAN type, so the LAN connect estimate is used.
    if (addr && is_private_ipv4(addr) && type != NETWORK_LAN) type = NETWORK_LAN;
    net.local_ip = addr;
    net.network_value = (uint32_t)value;
    network_type = (uint8_t)type;
    net.network_changed = true;
    // connect_estimate_read uses this time to cut the estimate in the first seconds after the
    // change.
    net.last_change_us = clock_now_us();
  }
}

int CAPI::set_trusted_ca(const char *pem_file) { return ssl_add_trusted_ca(pem_file); }

int CAPI::set_tls_verify(int on) {
  // Only later handshakes are affected, and since the flag is part of the session binding,
  // sessions saved under the other setting are not resumed.
  net.verify = on != 0;
  if (!on) LOGE("TLS certificate verification turned off: for development only");
  return 0;
}
