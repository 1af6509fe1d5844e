// The HTTP client; see http.h for what it guarantees.
//
// One request is one Exchange. The attempt loop is ours rather than the
// transfer library's: each attempt's URL is checked by http_url_parse, and
// a redirect is followed only after deciding what may go with it. Within an
// attempt the library calls three hooks: on_header (every response line),
// on_body (the body bytes; the first call decides what the body is, see
// begin_body) and on_tick (upload progress, then cancel and the timeouts,
// which the wait loop in transfer also looks at). A hook that
// stops the transfer records why in the Exchange first, so the library's
// own result only matters when no hook spoke.
#include "http/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "http/http_errors.h"
#include "http/http_form.h"
#include "http/http_headers.h"
#include "http/http_keepalive.h"
#include "http/http_url.h"
#include "util/jobqueue.h"
#include "util/logs.h"
#include "util/time.h"

enum : uint32_t {
  HTTP_WORKERS_MAX = 4,
  HTTP_HEADERS_MAX = 65536,  // bytes of one response's header block
  HTTP_POLL_MS = 100,        // longest wait before cancel and timeouts are looked at
};

static const char kUserAgent[] = "zalvio/2.0";

// ---- trusted CAs ------------------------------------------------------------

// The application's CAs, kept for the process and released with it.
struct CaList {
  std::vector<X509 *> certs;
  ~CaList() {
    for (X509 *c : certs) X509_free(c);
  }
};
static pthread_mutex_t g_ca_lock = PTHREAD_MUTEX_INITIALIZER;
static CaList g_extra_cas;  // guarded by g_ca_lock

int http_add_trusted_ca(const char *pem_file) {
  FILE *f = pem_file ? fopen(pem_file, "r") : nullptr;
  if (!f) return -1;
  std::vector<X509 *> certs;
  while (X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) certs.push_back(cert);
  fclose(f);
  if (certs.empty()) return -1;
  pthread_mutex_lock(&g_ca_lock);
  g_extra_cas.certs.insert(g_extra_cas.certs.end(), certs.begin(), certs.end());
  pthread_mutex_unlock(&g_ca_lock);
  return 0;
}

// Adds the application's CAs to the store the library built from the
// system's trust store.
static CURLcode add_extra_cas(CURL *, void *ssl_ctx, void *) {
  X509_STORE *store = SSL_CTX_get_cert_store((SSL_CTX *)ssl_ctx);
  pthread_mutex_lock(&g_ca_lock);
  for (X509 *cert : g_extra_cas.certs) X509_STORE_add_cert(store, cert);  // a repeat is harmless
  pthread_mutex_unlock(&g_ca_lock);
  return CURLE_OK;
}

// ---- the exchange -----------------------------------------------------------

struct Exchange {
  HttpRequest *r;
  CURL *easy = nullptr;
  CURLM *multi = nullptr;
  HttpUrl url;
  std::string url_text;
  std::string user, password;    // from the first URL; dropped when a redirect leaves its origin
  bool send_private = true;      // cookie, origin, extra header
  bool has_body = false;         // post data or an upload goes with the request
  char errbuf[CURL_ERROR_SIZE] = {};

  // The response of the current attempt.
  HttpHeaders headers;
  size_t header_bytes = 0;
  bool got_headers = false;  // some response's header block ended
  bool body_started = false;
  bool redirect = false;     // the body was refused to follow a redirect

  // Download target.
  int fd = -1;
  std::string temp_path;
  int64_t requested_start = 0;  // the Range start asked for
  int64_t write_pos = 0;        // where the next byte goes in the file
  int64_t base = 0;             // file bytes before this body
  int64_t expected = -1;        // body bytes announced
  int64_t received = 0;
  size_t buffer_size = HTTP_BUFFER_MIN;  // the transfer buffer: bytes per body call

  // Progress and timing (microseconds of the engine clock).
  int percent = 0;
  int upload_percent = -1;
  uint64_t interval_us = 0;
  uint64_t last_report_us = 0;
  uint64_t request_us = 0;       // the request began: the total timeout counts from here
  uint64_t start_us = 0;         // this attempt began
  uint64_t activity_us = 0;       // last byte moved either way
  curl_off_t last_ulnow = 0;

  // Outcome: set by the hook that stopped the transfer, or after it.
  bool failed = false;
  int status = 0;
  int error = 0;
  std::string error_text;
};

static void fail(Exchange *x, int status, int error, const char *text) {
  if (x->failed) return;  // the first reason stands
  x->failed = true;
  if (status) x->status = status;
  x->error = error;
  x->error_text = text ? text : "";
}

static void fail_status(Exchange *x, int status) {
  HttpError e = http_status_error(status);
  fail(x, status, e.error ? e.error : HTTP_ERR_UNKNOWN, e.text);
}

static void fail_errno(Exchange *x, int err) {
  HttpError e = http_errno_error(err);
  fail(x, HTTP_STATUS_FILE_ERROR, e.error, e.text);
}

static bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Statuses whose body is the answer. 201 and 202 answer uploads.
static bool is_success(int status) {
  return status == 200 || status == 201 || status == 202 || status == 204 || status == 206;
}

static int clamp_percent(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  int64_t p = done >= total ? 100 : done * 100 / total;
  return p >= 100 ? 99 : (int)p;  // 100 only once the result is in place
}

static bool report(Exchange *x, int state, int percent, const char *data, int length) {
  HttpRequest *r = x->r;
  x->last_report_us = clock_now_us();
  if (!r->onProgress) return true;
  int rc = r->onProgress(r, state, percent, data, length);
  if (rc != 0 && percent < 100) {
    fail_status(x, HTTP_STATUS_CANCELED);
    return false;
  }
  return true;
}

static void fill_info(const Exchange *x, HttpResponseInfo *info) {
  const HttpHeaders &h = x->headers;
  info->status = (uint32_t)h.status;
  info->cacheControl = h.cache_control;
  info->contentStart = h.status == 206 && h.range_start > 0 ? h.range_start : 0;
  info->contentLength = x->expected;
  info->contentType = h.content_type.c_str();
  info->errorText = x->failed ? x->error_text.c_str() : nullptr;
  info->contentEncoding = h.content_encoding.c_str();
  info->fileName = h.filename.c_str();
  info->etag = h.etag.c_str();
  info->maxAge = h.max_age;
}

static bool call_on_headers(Exchange *x) {
  HttpRequest *r = x->r;
  if (!r->onHeaders) return true;
  HttpResponseInfo info;
  fill_info(x, &info);
  if (r->onHeaders(r, x->failed ? x->error : 0, &info) != 0) {
    fail_status(x, HTTP_STATUS_CANCELED);
    return false;
  }
  return true;
}

// Positions the download file for a body starting at `start`: a full body
// (the server ignored the range) starts over at 0; a range answer is
// written from its first byte.
static bool position_file(Exchange *x, int64_t start) {
  if (x->fd < 0) return true;
  if (start < x->write_pos && ftruncate(x->fd, start) != 0) {
    fail_errno(x, errno);
    return false;
  }
  x->write_pos = start;
  x->base = start;
  return true;
}

// Decides, at the first body byte or at the end of a bodyless answer, what
// the current response is: false when its body must not be taken.
static bool begin_body(Exchange *x) {
  x->body_started = true;
  const HttpHeaders &h = x->headers;
  HttpRequest *r = x->r;
  if (is_redirect(h.status) && !h.location.empty()) {
    x->redirect = true;  // handled by the attempt loop
    return false;
  }
  if (!is_success(h.status)) return false;  // the status decides after the transfer
  int bad = http_body_check(h, x->requested_start, r->rangeEnd < 1);
  if (bad) {
    fail_status(x, bad);
    return false;
  }
  x->expected = http_body_length(h);
  if (r->maxBodySize && x->expected > (int64_t)r->maxBodySize) {
    fail(x, HTTP_STATUS_PROTOCOL_ERROR, HTTP_ERR_PROTOCOL, "Response too large");
    return false;
  }
  int64_t start = h.status == 206 && h.range_start >= 0 ? h.range_start : 0;
  if (!position_file(x, start)) return false;
  return call_on_headers(x);
}

static bool write_all(Exchange *x, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = pwrite(x->fd, data, len, (off_t)x->write_pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail_errno(x, n < 0 ? errno : ENOSPC);
      return false;
    }
    data += n;
    len -= (size_t)n;
    x->write_pos += n;
  }
  return true;
}

// The cancel mark is written by other threads: read and written atomically.
static bool cancelled(const HttpRequest *r) { return __atomic_load_n(&r->cancel, __ATOMIC_RELAXED) != 0; }

void http_cancel(HttpRequest *r) { __atomic_store_n(&r->cancel, 1, __ATOMIC_RELAXED); }

static size_t on_body(char *data, size_t size, size_t items, void *arg) {
  Exchange *x = (Exchange *)arg;
  HttpRequest *r = x->r;
  size_t len = size * items;
  x->activity_us = clock_now_us();
  if (cancelled(r)) {
    fail_status(x, HTTP_STATUS_CANCELED);
    return 0;
  }
  if (!x->body_started && !begin_body(x)) return 0;
  if (!is_success(x->headers.status)) return 0;
  x->received += (int64_t)len;
  if ((r->maxBodySize && x->received > (int64_t)r->maxBodySize) ||
      (x->expected >= 0 && x->received > x->expected)) {
    fail(x, HTTP_STATUS_PROTOCOL_ERROR, HTTP_ERR_PROTOCOL, "Response too large");
    return 0;
  }
  int percent = x->fd >= 0 ? clamp_percent(x->base + x->received, x->base + x->expected)
                           : clamp_percent(x->received, x->expected);
  r->bytesDone = x->base + x->received;
  r->bytesTotal = x->expected >= 0 ? x->base + x->expected : -1;
  if (x->fd >= 0) {
    if (!write_all(x, data, len)) return 0;
    bool news = percent > x->percent || x->expected < 0;  // without a length, bytes are the news
    if (news && x->activity_us - x->last_report_us >= x->interval_us) {
      x->percent = percent;
      if (!report(x, HTTP_STATE_RECEIVING, percent, nullptr, 0)) return 0;
    }
    return len;
  }
  // Straight from the transfer buffer (up to buffer_size bytes a call):
  // copying into a buffer of our own would cost a tenth of a fast download.
  x->percent = percent;
  return report(x, HTTP_STATE_RECEIVING, percent, data, (int)len) ? len : 0;
}

static size_t on_header(char *line, size_t size, size_t items, void *arg) {
  Exchange *x = (Exchange *)arg;
  size_t len = size * items;
  x->activity_us = clock_now_us();
  if (http_parse_status_line(line, len) >= 0) {
    x->header_bytes = 0;
    x->body_started = false;
  }
  x->header_bytes += len;
  if (x->header_bytes > HTTP_HEADERS_MAX) {
    fail(x, HTTP_STATUS_PROTOCOL_ERROR, HTTP_ERR_PROTOCOL, "Response headers too large");
    return 0;
  }
  if (len <= 2 && (line[0] == '\r' || line[0] == '\n')) {
    if (x->headers.status >= 200) x->got_headers = true;
    return len;
  }
  http_header_line(&x->headers, line, len);
  return len;
}

// Cancel and the timeouts; true when the transfer must stop (the reason is
// recorded). Called from the library's progress hook and between waits.
static bool past_limits(Exchange *x) {
  HttpRequest *r = x->r;
  uint64_t now = clock_now_us();
  if (cancelled(r)) {
    fail_status(x, HTTP_STATUS_CANCELED);
    return true;
  }
  if (r->totalTimeout && now - x->request_us > (uint64_t)r->totalTimeout * 1000) {
    fail(x, 0, HTTP_ERR_TIMEOUT, "total timeout reached");
    return true;
  }
  // Until the headers are in, the wait counts from the last byte sent
  // (the end of the request body); after, from the last byte either way.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return false;  // still connecting: the connect timeout rules
  uint64_t sent = x->start_us + (uint64_t)pretransfer;
  uint64_t since = x->activity_us > sent ? x->activity_us : sent;
  if (!x->got_headers && now - since > (uint64_t)r->headerTimeout * 1000) {
    fail(x, 0, HTTP_ERR_TIMEOUT, "header timeout");
    return true;
  }
  if (x->got_headers && now - since > (uint64_t)r->readTimeout * 1000) {
    fail(x, 0, HTTP_ERR_TIMEOUT, "read timeout");
    return true;
  }
  return false;
}

// The library's progress hook: upload progress, then the limits.
static int on_tick(void *arg, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  Exchange *x = (Exchange *)arg;
  if (ulnow > x->last_ulnow) {
    uint64_t now = clock_now_us();
    x->last_ulnow = ulnow;
    x->activity_us = now;
    int percent = ultotal > 0 ? (int)(ulnow * 100 / ultotal) : 0;
    if (percent > x->upload_percent && (now - x->last_report_us >= x->interval_us || percent == 100)) {
      x->upload_percent = percent;
      if (!report(x, HTTP_STATE_SENDING, percent, nullptr, 0)) return 1;
    }
  }
  return past_limits(x) ? 1 : 0;
}

// Runs one attempt. No wait for the network lasts longer than
// HTTP_POLL_MS, so cancel and the timeouts are seen while nothing arrives.
static CURLcode transfer(Exchange *x) {
  CURLM *m = x->multi;
  if (curl_multi_add_handle(m, x->easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;  // unless the library finishes
  int running = 1;
  while (curl_multi_perform(m, &running) == CURLM_OK && running && !x->failed && !past_limits(x))
    curl_multi_poll(m, nullptr, 0, HTTP_POLL_MS, nullptr);
  int left;
  while (CURLMsg *msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == x->easy) rc = msg->data.result;
  curl_multi_remove_handle(m, x->easy);
  return rc;
}

// ---- request set-up -----------------------------------------------------------

static void apply_defaults(HttpRequest *r) {
  if (r->maxAttempts <= 0) r->maxAttempts = HTTP_DEFAULT_ATTEMPTS;
  if (!r->connectTimeout) r->connectTimeout = HTTP_DEFAULT_CONNECT_MS;
  if (r->headerTimeout <= 0) r->headerTimeout = HTTP_DEFAULT_HEADER_MS;
  if (r->readTimeout <= 0) r->readTimeout = HTTP_DEFAULT_READ_MS;
  if (!r->progressInterval) r->progressInterval = HTTP_DEFAULT_PROGRESS_MS;
  if (r->progressInterval < HTTP_MIN_PROGRESS_MS) r->progressInterval = HTTP_MIN_PROGRESS_MS;
}

static bool has_line_break(const char *s) { return s && strpbrk(s, "\r\n"); }

// "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", without the locale.
static std::string http_date(int64_t when) {
  static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = (time_t)when;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
           months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

static curl_slist *add_header(curl_slist *list, const std::string &line) {
  curl_slist *next = curl_slist_append(list, line.c_str());
  return next ? next : list;
}

// The header lines of one attempt; false when a caller's text would break
// a line.
static bool build_headers(Exchange *x, curl_slist **out) {
  HttpRequest *r = x->r;
  const char *texts[] = {r->contentType, r->extraHeader, r->userAgent, r->referer, r->origin,
                         r->cookie, r->acceptEncoding, r->accept, r->etag};
  for (const char *t : texts)
    if (has_line_break(t)) return false;
  curl_slist *h = nullptr;
  if (r->ifModifiedSince > 0) h = add_header(h, "If-Modified-Since: " + http_date(r->ifModifiedSince));
  if (!r->accept) h = add_header(h, "Accept: */*");
  else if (*r->accept) h = add_header(h, std::string("Accept: ") + r->accept);
  else h = add_header(h, "Accept:");
  if (r->flags & HTTP_FLAG_NO_CACHE) h = add_header(h, "Cache-Control: no-cache");
  if (r->referer && *r->referer)
    h = add_header(h, std::string("Referer: ") + (strcasecmp(r->referer, "auto") == 0 ? x->url_text : r->referer));
  h = add_header(h, std::string("Accept-Encoding: ") +
                        (r->acceptEncoding && *r->acceptEncoding ? r->acceptEncoding : "identity"));
  if (x->send_private && r->origin && *r->origin) h = add_header(h, std::string("Origin: ") + r->origin);
  if (x->send_private && r->cookie && *r->cookie) h = add_header(h, std::string("Cookie: ") + r->cookie);
  if (r->etag && *r->etag)
    h = add_header(h, r->etag[0] == '"' ? std::string("If-None-Match: ") + r->etag
                                        : std::string("If-None-Match: \"") + r->etag + "\"");
  if (x->has_body && !r->uploadPath && r->uploadFd <= 0)
    h = add_header(h, std::string("Content-Type: ") +
                          (r->contentType ? r->contentType : "application/x-www-form-urlencoded"));
  if (x->send_private && r->extraHeader && *r->extraHeader) h = add_header(h, r->extraHeader);
  if (r->flags & HTTP_FLAG_NO_KEEPALIVE) h = add_header(h, "Connection: close");
  h = add_header(h, "Expect:");  // no 100-continue round trip before a body
  *out = h;
  return true;
}

static bool is_upload(const HttpRequest *r) { return r->uploadFd > 0; }

// Sets up the library handle for the current attempt.
static bool setup_attempt(Exchange *x, curl_slist **headers, curl_mime **form) {
  HttpRequest *r = x->r;
  CURL *e = x->easy;
  curl_easy_reset(e);
  x->url_text = http_url_text(x->url);
  curl_easy_setopt(e, CURLOPT_URL, x->url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, (long)r->connectTimeout);
  if (r->totalTimeout) {
    // A backstop for waits no tick sees (name lookup); the tick says why.
    uint64_t spent_ms = (clock_now_us() - x->request_us) / 1000;
    uint64_t left_ms = r->totalTimeout > spent_ms ? r->totalTimeout - spent_ms : 1;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, (long)(left_ms + 1000));
  }
  curl_easy_setopt(e, CURLOPT_USERAGENT, r->userAgent && *r->userAgent ? r->userAgent : kUserAgent);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, (long)x->buffer_size);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_cas);
  if (r->flags & HTTP_FLAG_INSECURE) {
    LOGE("certificate checks are off for %s", x->url.host.c_str());
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (r->flags & HTTP_FLAG_VERBOSE) curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  http_keepalive_attach(e, r->keepAliveSeconds, !(r->flags & HTTP_FLAG_NO_KEEPALIVE));

  if (!x->user.empty() || !x->password.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, x->user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, x->password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, (long)(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
  if (r->rangeStart > 0 || r->rangeEnd > 0) {
    std::string range = std::to_string(r->rangeStart > 0 ? r->rangeStart : 0) + "-";
    if (r->rangeEnd > 0) range += std::to_string(r->rangeEnd);
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by the library
    x->requested_start = r->rangeStart > 0 ? r->rangeStart : 0;
  }

  if (!build_headers(x, headers)) {
    fail(x, 0, HTTP_ERR_BAD_URL, "line break in a header text");
    return false;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, *headers);

  if (r->flags & HTTP_FLAG_HEAD) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (x->has_body && is_upload(r)) {
    std::string why;
    *form = http_form_build(e, r, &why);
    if (!*form) {
      LOGE("%s", why.c_str());
      fail(x, 0, HTTP_ERR_PROTOCOL, why.c_str());
      return false;
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, *form);
  } else if (x->has_body) {
    size_t len = r->postLength ? r->postLength : strlen(r->postData);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)len);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->postData);
  }
  if (x->has_body && (r->flags & HTTP_FLAG_PUT)) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
  return true;
}

// ---- files ------------------------------------------------------------------

static std::string temp_path_for(const HttpRequest *r) {
  if (r->downloadDirectory && *r->downloadDirectory) {
    const char *slash = strrchr(r->downloadPath, '/');
    return std::string(r->downloadDirectory) + "/" + (slash ? slash + 1 : r->downloadPath) + ".inprogress";
  }
  return std::string(r->downloadPath) + ".inprogress";
}

static bool open_download(Exchange *x) {
  HttpRequest *r = x->r;
  bool resume = r->flags & HTTP_FLAG_RESUME;
  // An older file at downloadPath stays until the new one is complete and
  // takes its place (rename replaces it in one step).
  x->temp_path = temp_path_for(r);
  x->fd = open(x->temp_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644);
  if (x->fd < 0) {
    int err = errno;
    LOGE("Unable to open temp download file: %s", x->temp_path.c_str());
    fail_errno(x, err);
    return false;
  }
  r->downloadFd = x->fd;
  if (resume) {
    struct stat st;
    if (fstat(x->fd, &st) != 0) {
      fail_errno(x, errno);
      return false;
    }
    int64_t size = st.st_size;
    if (r->rangeStart <= 0) r->rangeStart = size;
    x->write_pos = r->rangeStart < size ? r->rangeStart : size;
    if (x->write_pos < size && ftruncate(x->fd, x->write_pos) != 0) {
      fail_errno(x, errno);
      return false;
    }
    if (r->rangeStart > x->write_pos) r->rangeStart = x->write_pos;  // no hole in the file
  }
  x->base = x->write_pos;
  return true;
}

// Copies `from` to `to` (across file systems, where rename cannot).
static int copy_file(const char *from, const char *to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[65536];
  ssize_t n;
  int rc = 0;
  while ((n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write(out, buf, (size_t)n) != n) {
      rc = -1;
      break;
    }
  }
  if (close(out) != 0) rc = -1;
  close(in);
  if (rc != 0) unlink(to);
  return rc;
}

// Closes the download file and, when the download succeeded, puts it in
// place.
static void finish_download(Exchange *x) {
  if (x->fd < 0) return;
  HttpRequest *r = x->r;
  if (close(x->fd) != 0 && !x->failed) fail_errno(x, errno);
  x->fd = -1;
  r->downloadFd = -1;
  if (x->failed) return;  // kept for a resume
  if (rename(x->temp_path.c_str(), r->downloadPath) == 0) return;
  int err = errno;
  if (err == EXDEV && copy_file(x->temp_path.c_str(), r->downloadPath) == 0) {
    unlink(x->temp_path.c_str());
    return;
  }
  fail_errno(x, err);
}

// ---- the attempt loop ---------------------------------------------------------

// Moves the exchange to the redirect's target. False when it must not be
// followed (the outcome is recorded).
static bool follow_redirect(Exchange *x) {
  std::string target = http_url_resolve(x->url, x->headers.location.c_str());
  HttpUrl next;
  int bad = http_url_parse(target.c_str(), &next);
  if (bad) {
    LOGE("failed to parse new URL");
    fail_status(x, bad);
    return false;
  }
  LOGM(LOG_HTTP, "%d redirect to %s", x->headers.status, http_url_text(next).c_str());
  bool same = http_url_same_origin(x->url, next);
  int status = x->headers.status;
  bool keeps_body = status == 307 || status == 308;
  if (x->has_body && keeps_body && !same) {
    fail(x, status, HTTP_ERR_REDIRECT, "a request body is not sent to another origin");
    return false;
  }
  if (!keeps_body && x->has_body) x->has_body = false;  // 301, 302, 303: GET the new place
  if (!same) {
    x->send_private = false;
    x->user.clear();
    x->password.clear();
  }
  if (next.has_credentials()) {
    x->user = next.user;
    x->password = next.password;
  }
  x->url = next;
  return true;
}

static void reset_attempt(Exchange *x) {
  x->headers = HttpHeaders();
  x->header_bytes = 0;
  x->got_headers = false;
  x->body_started = false;
  x->redirect = false;
  x->errbuf[0] = 0;
}

// A 416 to a resume: complete when the file already holds every byte.
static bool range_already_complete(const Exchange *x) {
  return x->fd >= 0 && x->requested_start > 0 && x->headers.range_total == x->requested_start;
}

// Runs the attempts; the outcome is in x.
static void run_exchange(Exchange *x) {
  HttpRequest *r = x->r;
  for (int attempt = 1;; attempt++) {
    reset_attempt(x);
    curl_slist *headers = nullptr;
    curl_mime *form = nullptr;
    x->start_us = x->activity_us = clock_now_us();
    CURLcode rc = CURLE_OK;
    if (setup_attempt(x, &headers, &form)) rc = transfer(x);
    curl_slist_free_all(headers);
    curl_mime_free(form);
    if (x->failed) return;

    int status = x->headers.status;
    if (rc != CURLE_OK && !(x->body_started && rc == CURLE_WRITE_ERROR)) {
      if (x->errbuf[0]) LOGE("%s: %s", x->url_text.c_str(), x->errbuf);
      HttpFailure f = http_transfer_error(rc);
      fail(x, f.status, f.error.error, f.error.text);
      return;
    }
    if (is_redirect(status) && !x->headers.location.empty()) {
      if (attempt >= r->maxAttempts) {
        fail_status(x, status);
        return;
      }
      if (!follow_redirect(x)) return;
      continue;
    }
    x->status = status;
    if (status == 416 && range_already_complete(x)) {
      r->bytesDone = r->bytesTotal = x->requested_start;
      x->status = 200;
      x->expected = 0;
      return;
    }
    if (status == 416 && x->fd >= 0) {
      close(x->fd);
      x->fd = -1;
      r->downloadFd = -1;
      unlink(x->temp_path.c_str());
    }
    if (status == 304) return;
    if (!is_success(status)) {
      fail_status(x, status ? status : HTTP_STATUS_PROTOCOL_ERROR);
      call_on_headers(x);
      return;
    }
    if (!x->body_started && !begin_body(x)) return;
    if (x->expected >= 0 && x->received < x->expected && !(r->flags & HTTP_FLAG_HEAD)) {
      fail(x, HTTP_STATUS_PROTOCOL_ERROR, HTTP_ERR_RESET, "Connection closed before the end of the body");
    }
    return;
  }
}

// Each thread keeps one transfer handle between its requests: a fresh
// handle costs allocations and a socket pair on its first transfer. A
// request made from inside another's callback gets a handle of its own.
struct ThreadHandle {
  CURL *easy = nullptr;  // owned by the thread; null while lent out
  CURLM *multi = nullptr;
  ~ThreadHandle() { release(); }
  void release() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    multi = nullptr;
  }
};
static thread_local ThreadHandle t_handle;

static bool take_handles(Exchange *x) {
  x->easy = t_handle.easy ? t_handle.easy : curl_easy_init();
  x->multi = t_handle.multi ? t_handle.multi : curl_multi_init();
  t_handle.easy = nullptr;
  t_handle.multi = nullptr;
  return x->easy && x->multi;
}

static void give_back_handles(Exchange *x) {
  if (!t_handle.easy && !t_handle.multi && x->easy && x->multi) {
    t_handle.easy = x->easy;
    t_handle.multi = x->multi;
    return;
  }
  if (x->multi) curl_multi_cleanup(x->multi);
  if (x->easy) curl_easy_cleanup(x->easy);
}

// Opens the upload file when the request names one. -1 when it cannot.
static int open_upload(HttpRequest *r, bool *opened) {
  *opened = false;
  if (r->uploadFd <= 0 && r->uploadPath) {
    r->uploadFd = open(r->uploadPath, O_RDONLY | O_CLOEXEC);
    if (r->uploadFd < 0) return -1;
    *opened = true;
  }
  if (r->uploadFd > 0) {
    struct stat st;
    if (fstat(r->uploadFd, &st) != 0) return -1;
    r->uploadSize = (uint64_t)st.st_size;
  }
  return 0;
}

int http_request(HttpRequest *r) {
  apply_defaults(r);
  Exchange x;
  x.r = r;
  x.interval_us = (uint64_t)r->progressInterval * 1000;
  x.request_us = clock_now_us();
  uint32_t buffer = r->bufferSize;
  x.buffer_size = buffer < HTTP_BUFFER_MIN ? HTTP_BUFFER_MIN : buffer > HTTP_BUFFER_MAX ? HTTP_BUFFER_MAX : buffer;
  r->status = 0;
  r->error = 0;
  r->bytesDone = 0;
  r->bytesTotal = -1;

  bool opened_upload = false;
  int bad = r->url ? http_url_parse(r->url, &x.url) : HTTP_URL_MALFORMED;
  if (bad) {
    LOGE("bad url: %s", r->url ? r->url : "(null)");
    fail_status(&x, bad);
  } else if (open_upload(r, &opened_upload) != 0) {
    fail_errno(&x, errno);
  } else if (r->downloadPath && r->downloadFd <= 0 && !(r->flags & HTTP_FLAG_HEAD)) {
    open_download(&x);
  }
  x.has_body = r->postData || r->uploadFd > 0;
  x.user = x.url.user;
  x.password = x.url.password;
  x.url_text = http_url_text(x.url);

  if (!x.failed) {
    if (!take_handles(&x)) fail(&x, 0, HTTP_ERR_NO_MEMORY, "Out of memory");
    else run_exchange(&x);
    give_back_handles(&x);
  }

  finish_download(&x);
  if (opened_upload) {
    close(r->uploadFd);
    r->uploadFd = 0;
  }
  if (!x.failed) {
    r->bytesTotal = r->bytesDone;
    report(&x, HTTP_STATE_RECEIVING, 100, nullptr, 0);
  }
  r->status = x.status;
  r->error = x.failed ? x.error : 0;
  if (x.failed) {
    LOGM(LOG_HTTP, "%s: %d %s", x.url_text.c_str(), x.error, x.error_text.c_str());
    if (r->onProgress)
      r->onProgress(r, HTTP_STATE_FINISHED, x.error, x.error_text.c_str(), (int)x.error_text.size());
  }
  bool failed = x.failed;
  if (!r->onComplete) return failed ? -1 : 0;
  // The completion is the last touch of the descriptor: a caller-owned one
  // may be freed by it. (effectiveUrl is valid during the call only.)
  r->effectiveUrl = x.url_text.c_str();
  r->onComplete(r);
  return failed ? -1 : 0;
}

// ---- asynchronous start ---------------------------------------------------------

struct HttpJob {
  ListEntry entry;
  HttpRequest *r;
  void (*fn)(void *);  // other work for the workers, with its argument
  void *arg;
};

static JobQueue *g_queue = nullptr;  // created once by http_init
static pthread_once_t g_init_once = PTHREAD_ONCE_INIT;

static void run_owned(HttpRequest *r) {
  // A caller-owned descriptor may be freed by its own onComplete, so
  // nothing of it is read once the request has run.
  bool caller_owned = r->callerOwned != 0;
  void *strings = r->ownedStrings;
  http_request(r);
  free(strings);
  if (!caller_owned) free(r);
}

static int run_job(void *data) {
  HttpJob *job = (HttpJob *)data;
  HttpRequest *r = job->r;
  void (*fn)(void *) = job->fn;
  void *arg = job->arg;
  free(job);
  if (fn) fn(arg);
  else run_owned(r);
  return 0;
}

static void *run_thread(void *arg) {
  run_owned((HttpRequest *)arg);
  return nullptr;
}

static void init_once() {
  http_keepalive_init();
  g_queue = jobq_create(run_job, HTTP_WORKERS_MAX, 0, false);
}

void http_init() { pthread_once(&g_init_once, init_once); }

int http_run_on_worker(void (*fn)(void *), void *arg) {
  if (!fn) return -1;
  http_init();
  if (!g_queue) return -1;
  HttpJob *job = (HttpJob *)calloc(1, sizeof(HttpJob));
  if (!job) return -1;
  job->fn = fn;
  job->arg = arg;
  job->entry.data = job;
  if (jobq_add(g_queue, &job->entry, false) == 0) return 0;
  free(job);
  return -1;
}

// Copies every text of the descriptor, and the post body with its length,
// into one block the descriptor owns.
static int copy_strings(HttpRequest *r) {
  char **fields[] = {&r->url, &r->contentType, &r->extraHeader, &r->userAgent, &r->referer,
                     &r->origin, &r->cookie, &r->acceptEncoding, &r->reserved1, &r->accept,
                     &r->etag, &r->tlsParameter, &r->downloadDirectory, &r->downloadPath,
                     &r->uploadPath, &r->uploadField, &r->uploadOffsetField, &r->uploadName,
                     &r->uploadContentType, &r->reserved2};
  size_t post_len = r->postData ? (r->postLength ? r->postLength : strlen(r->postData)) : 0;
  size_t total = r->postData ? post_len + 1 : 0;
  for (char **f : fields)
    if (*f) total += strlen(*f) + 1;
  char *block = (char *)malloc(total ? total : 1);
  if (!block) return -1;
  char *p = block;
  for (char **f : fields) {
    if (!*f) continue;
    size_t n = strlen(*f) + 1;
    memcpy(p, *f, n);
    *f = p;
    p += n;
  }
  if (r->postData) {
    memcpy(p, r->postData, post_len);
    p[post_len] = 0;
    r->postData = p;
    r->postLength = (uint32_t)post_len;
  }
  r->ownedStrings = block;
  return 0;
}

int http_start(HttpRequest *r, bool copy, bool use_pool) {
  if (!r) return -1;
  http_init();
  HttpRequest before = *r;
  if (copy && copy_strings(r) != 0) return -1;
  if (use_pool && g_queue) {
    HttpJob *job = (HttpJob *)calloc(1, sizeof(HttpJob));
    if (job) {
      job->r = r;
      job->entry.data = job;
      if (jobq_add(g_queue, &job->entry, false) == 0) return 0;
      free(job);
    }
  } else {
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, run_thread, r);
    pthread_attr_destroy(&attr);
    if (rc == 0) return 0;
  }
  if (copy) {
    free(r->ownedStrings);
    *r = before;  // the caller's texts again
  }
  return -1;
}
