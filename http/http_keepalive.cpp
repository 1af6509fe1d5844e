// Shared connection cache; see http_keepalive.h.
#include "http/http_keepalive.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include "util/logs.h"

// One mutex per kind of shared data, so name lookups never wait on the
// connection cache.
static pthread_mutex_t g_share_locks[CURL_LOCK_DATA_LAST];
static CURLSH *g_share = nullptr;  // written once under g_init_once
static pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

static void share_lock(CURL *, curl_lock_data data, curl_lock_access, void *) {
  pthread_mutex_lock(&g_share_locks[data]);
}

static void share_unlock(CURL *, curl_lock_data data, void *) { pthread_mutex_unlock(&g_share_locks[data]); }

static void install_pipe_handler() {
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) return;
  LOGC("no pipe handler installed - installing");
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
}

static void keepalive_init_once() {
  install_pipe_handler();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    LOGE("transfer library init failed");
    return;
  }
  for (pthread_mutex_t &m : g_share_locks) pthread_mutex_init(&m, nullptr);
  CURLSH *share = curl_share_init();
  if (!share) return;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  g_share = share;
}

int http_keepalive_init() {
  pthread_once(&g_init_once, keepalive_init_once);
  return g_share ? 0 : -1;
}

void http_keepalive_attach(CURL *easy, uint32_t keepalive_s, bool reuse) {
  http_keepalive_init();
  if (g_share) curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, (long)(keepalive_s ? keepalive_s : HTTP_KEEPALIVE_DEFAULT_S));
  // The library's default keeps 5 idle connections for everything; four
  // workers and the previews on several hosts need more.
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, (long)HTTP_KEEPALIVE_IDLE_MAX);
  if (!reuse) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
}
