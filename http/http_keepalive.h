// Connection reuse across every HTTP request of the process.
//
// One shared handle of the transfer library holds the open connections,
// the resolved names and the TLS sessions; every request attaches to it, so
// a request on any worker reuses an idle connection to the same host, port
// and TLS mode. Reuse follows the server's word (a "Connection: close" or
// an HTTP/1.0 answer ends it), and a connection idle longer than the
// request's keep-alive seconds (HTTP_KEEPALIVE_DEFAULT_S when it names
// none) is closed instead of reused. The shared handle is created once by
// http_keepalive_init, from the library's load hook, and lives until the
// process ends.
#pragma once

#include <cstdint>

typedef void CURL;

enum : uint32_t {
  HTTP_KEEPALIVE_DEFAULT_S = 30,
  HTTP_KEEPALIVE_IDLE_MAX = 32,  // idle connections kept, all hosts together
};

// Creates the shared handle once (later calls do nothing). Installs a
// SIGPIPE handler that ignores the signal when none is installed, so a
// write to a closed socket fails instead of ending the process. 0 or -1.
int http_keepalive_init();

// Attaches `easy` to the shared connections. `keepalive_s` 0 means the
// default; `reuse` false makes the request open a fresh connection and
// close it after.
void http_keepalive_attach(CURL *easy, uint32_t keepalive_s, bool reuse);
