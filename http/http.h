// The library's HTTP client: file downloads and uploads, page fetches for
// link previews and call-server lists.
//
// A caller fills one HttpRequest and either runs it on its own thread
// (http_request) or hands it to the HTTP workers (http_start), which report
// through the callbacks in the descriptor. The transfer library does the
// wire work; this module adds what the rest of the library relies on:
//
// - Only http and https, checked before every attempt, redirects included;
//   at most maxAttempts attempts. The user and password of the URL, the
//   Cookie, Origin and extra header never follow a redirect to another
//   origin or from https to http, and a body is never re-sent to one.
// - HTTPS is verified (chain and host name) against the system's trust
//   store plus the CAs added with http_add_trusted_ca. HTTP_FLAG_INSECURE
//   switches that off for development, and says so in the log.
// - A download goes to "<downloadPath>.inprogress" and is moved to its
//   final name only when complete (copied and unlinked across file
//   systems). A body cut short fails and keeps the temporary file; with
//   HTTP_FLAG_RESUME the next request asks for the rest and appends, or
//   starts over when the server ignores the range. Percent stays at most
//   99 until the file is in place.
// - Every request is bounded by its connect, header, read (idle) and total
//   timeouts; cancel (or a non-zero callback result) stops it within one
//   progress period.
//
// Callbacks run on the thread running the request. Only `cancel` may be
// written by another thread while a request runs.
#pragma once

#include <cstdint>

// Flag bits of HttpRequest::flags.
enum : uint32_t {
  HTTP_FLAG_HEAD = 0x1,
  HTTP_FLAG_RESUME = 0x4,          // append to an existing temporary file
  HTTP_FLAG_NO_KEEPALIVE = 0x10,
  HTTP_FLAG_NO_CACHE = 0x40,       // sends "Cache-Control: no-cache"
  HTTP_FLAG_PUT = 0x80,            // PUT instead of POST
  HTTP_FLAG_VERBOSE = 0x10000,     // transfer trace on standard error
  HTTP_FLAG_INSECURE = 0x20000,    // no certificate checks (development only)
};

// Progress states.
enum : int {
  HTTP_STATE_SENDING = 1,
  HTTP_STATE_RECEIVING = 3,
  HTTP_STATE_FINISHED = 4,  // failure report: percent is the error code
};

// Defaults applied to zero fields.
enum : uint32_t {
  HTTP_DEFAULT_ATTEMPTS = 5,
  HTTP_DEFAULT_CONNECT_MS = 10000,
  HTTP_DEFAULT_HEADER_MS = 10000,
  HTTP_DEFAULT_READ_MS = 60000,
  HTTP_DEFAULT_PROGRESS_MS = 1000,
  HTTP_MIN_PROGRESS_MS = 100,
  HTTP_BUFFER_MIN = 65536,
  HTTP_BUFFER_MAX = 131072,
};

struct HttpRequest;

// The response summary handed to onHeaders (valid during the call only).
struct HttpResponseInfo {
  uint32_t status;
  uint32_t cacheControl;      // HTTP_CACHE_* bits
  int64_t contentStart;       // first byte of a range answer, else 0
  int64_t contentLength;      // body bytes to come; -1 when unknown
  const char *contentType;    // never null (empty when not sent)
  const char *errorText;      // null unless error is set
  const char *contentEncoding;
  const char *fileName;       // from Content-Disposition
  const char *etag;
  int64_t maxAge;
};

// state HTTP_STATE_SENDING or _RECEIVING: percent done, and when the body
// goes to the callbacks the newly received bytes (every arrival, at most
// the buffer size each; the final 100 carries none). HTTP_STATE_FINISHED: once
// at the end of a failed request, with (error code, error text, length).
// A non-zero result while percent is below 100 cancels the request.
typedef int (*HttpProgressFn)(HttpRequest *r, int state, int percent, const char *data, int length);
// Once, when the final response's headers are in: error 0, or the error the
// status sets. A non-zero result cancels the request.
typedef int (*HttpHeadersFn)(HttpRequest *r, int error, const HttpResponseInfo *info);
// Always, last, after every file and connection is released. The client
// does not touch the descriptor after it, so it may free the descriptor.
typedef void (*HttpCompleteFn)(HttpRequest *r);

// The request descriptor. Texts belong to the caller unless http_start
// copied them. Zero means the default for every number.
struct HttpRequest {
  char *url;
  char *postData;         // non-null makes the method POST
  char *contentType;      // of postData; null: form-urlencoded
  char *extraHeader;      // one complete header line
  char *userAgent;        // null or empty: "zalvio/2.0"
  char *referer;          // "auto": the request's own URL
  char *origin;
  char *cookie;
  char *acceptEncoding;   // null or empty: "identity"
  char *reserved1;
  char *accept;           // null: "*/*"; empty: no Accept header
  char *etag;             // sent as If-None-Match
  int64_t ifModifiedSince;
  int64_t rangeStart;     // > 0: Range from here; also the resume offset
  int64_t rangeEnd;       // < 1: open-ended
  int32_t maxAttempts;    // attempts including redirects
  uint32_t postLength;    // 0: strlen(postData)
  uint32_t bufferSize;
  uint32_t connectTimeout;  // ms
  int32_t headerTimeout;    // ms from sending the request to the headers
  int32_t readTimeout;      // ms without a byte moving
  uint32_t totalTimeout;    // ms; 0: none
  uint32_t progressInterval;  // ms
  char *tlsParameter;     // carried, not interpreted
  char *downloadDirectory;  // where the temporary file goes
  char *downloadPath;     // null: the body goes to onProgress
  char *uploadPath;       // multipart upload of this file
  char *uploadField;      // null: "file"
  char *uploadOffsetField;  // null: "file_offset"
  char *uploadName;       // null: last component of uploadPath
  char *uploadContentType;  // null: "application/octet-stream"
  char *reserved2;
  uint64_t uploadOffset;
  uint64_t uploadSize;    // set by the client
  int downloadFd;         // set by the client
  int uploadFd;           // the caller's open file instead of uploadPath
  uint32_t flags;
  HttpProgressFn onProgress;
  HttpHeadersFn onHeaders;
  HttpCompleteFn onComplete;
  uint32_t keepAliveSeconds;  // 0: the pool's default
  void *userData;
  void *ownedStrings;     // the block http_start copied the texts into
  int32_t callerOwned;    // non-zero: the worker does not free the descriptor
  int32_t cancel;         // any thread, through http_cancel; stops the transfer
  const char *effectiveUrl;  // set before onComplete, valid during it only
  // Additions of this client, after the fields above:
  uint64_t maxBodySize;   // 0: no cap; a longer body fails with error 11
  int32_t status;         // set by the client: the final HTTP status
  int32_t error;          // set by the client: HTTP_ERR_* of a failure
  int64_t bytesDone;      // set by the client before each receiving report:
  int64_t bytesTotal;     //   bytes in the file (or received) and the whole, -1 unknown
};

// Runs the request on the calling thread. 0 on success, negative on
// failure (reported through onProgress in state 4 first). Safe to call
// before http_init.
int http_request(HttpRequest *r);

// Runs the request on the HTTP workers (use_pool) or on a thread of its
// own. With copy_strings every text and the post body are copied into one
// block the descriptor owns. Unless callerOwned is set the descriptor must
// come from malloc/calloc and is freed after onComplete. 0, or -1 when the
// request could not be started (nothing is called then).
int http_start(HttpRequest *r, bool copy_strings, bool use_pool);

// Runs fn(arg) on one of the HTTP workers, for work that makes its own
// requests there (http_request) instead of on the caller's thread. 0, or
// -1 when it could not be queued (fn is not called then).
int http_run_on_worker(void (*fn)(void *), void *arg);

// Creates the HTTP job queue (at most 4 workers, started as jobs arrive)
// and the keep-alive table. Called once from the library's load hook;
// later calls do nothing.
void http_init();

// Stops a running request within one progress period; safe from any
// thread while the request runs.
void http_cancel(HttpRequest *r);

// Trusts the CA certificates of a PEM file for HTTPS, besides the system's.
// 0, or -1 when the file holds no certificate.
int http_add_trusted_ca(const char *pem_file);
