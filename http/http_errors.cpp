// Error tables; see http_errors.h.
#include "http/http_errors.h"

#include <curl/curl.h>

#include <cerrno>

// One row of kStatusTable: a real HTTP status or one of the client's pseudo-statuses, the
// HTTP_ERR_* code it sets, and its reason text.
struct StatusRow {
  int status;
  // 0 marks a status that is not a failure, such as 200, 206 or 304; 203 and 305 count as
  // HTTP_ERR_PROXY.
  int error;
  const char *text;
};

// Each status appears exactly once, so the grouping by error code only aids reading and does not
// change which row a lookup finds.
static const StatusRow kStatusTable[] = {
    {100, 0, "Continue"}, {101, 0, "Switching Protocols"}, {200, 0, "OK"}, {201, 0, "Created"},
    {202, 0, "Accepted"}, {204, 0, "No Content"}, {205, 0, "Reset Content"}, {206, 0, "Partial Content"},
    {304, 0, "Not Modified"},
    {203, HTTP_ERR_PROXY, "Non-Authoritative Information"}, {305, HTTP_ERR_PROXY, "Use Proxy"},
    {300, HTTP_ERR_REDIRECT, "Multiple Choices"}, {301, HTTP_ERR_REDIRECT, "Moved Permanently"},
    {302, HTTP_ERR_REDIRECT, "Moved Temporarily"}, {303, HTTP_ERR_REDIRECT, "See Other"},
    {307, HTTP_ERR_REDIRECT, "Temporary Redirect"}, {308, HTTP_ERR_REDIRECT, "Permanent Redirect"},
    {400, HTTP_ERR_PROTOCOL, "Bad Request"}, {405, HTTP_ERR_PROTOCOL, "Method Not Allowed"},
    {406, HTTP_ERR_PROTOCOL, "Not Acceptable"}, {411, HTTP_ERR_PROTOCOL, "Length Required"},
    {413, HTTP_ERR_PROTOCOL, "Request Entity Too Large"}, {414, HTTP_ERR_PROTOCOL, "Request-URI Too Large"},
    {415, HTTP_ERR_PROTOCOL, "Unsupported Media Type"}, {501, HTTP_ERR_PROTOCOL, "Not Implemented"},
    {505, HTTP_ERR_PROTOCOL, "HTTP Version not supported"}, {912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {401, HTTP_ERR_DENIED, "Unauthorized"}, {402, HTTP_ERR_DENIED, "Payment Required"},
    {403, HTTP_ERR_DENIED, "Forbidden"}, {407, HTTP_ERR_DENIED, "Proxy Authentication Required"},
    {404, HTTP_ERR_NOT_FOUND, "Not Found"}, {410, HTTP_ERR_NOT_FOUND, "Gone"},
    {416, HTTP_ERR_NOT_FOUND, "Requested Range Not Satisfiable"},
    {408, HTTP_ERR_TIMEOUT, "Request Time-out"}, {504, HTTP_ERR_TIMEOUT, "Gateway Time-out"},
    {409, HTTP_ERR_CONFLICT, "Conflict"},
    {412, HTTP_ERR_SERVER, "Precondition Failed"}, {417, HTTP_ERR_SERVER, "Expectation Failed"},
    {500, HTTP_ERR_SERVER, "Internal Server Error"}, {502, HTTP_ERR_SERVER, "Bad Gateway"},
    {503, HTTP_ERR_UNAVAILABLE, "Service Unavailable"},
    {901, HTTP_ERR_BAD_URL, "Malformed URL"}, {902, HTTP_ERR_BAD_URL, "Invalid URL scheme"},
    {903, HTTP_ERR_BAD_URL, "Invalid server port"}, {910, HTTP_ERR_FILE, "File access error"},
    {911, HTTP_ERR_TLS, "SSL error"}, {998, HTTP_ERR_CANCELED, "Canceled"},
    {999, HTTP_ERR_UNKNOWN, "Unknown HTTP error"},
};

// Scans the table in order. For example, 404 gives {HTTP_ERR_NOT_FOUND, "Not Found"}, 206 gives
// {0, "Partial Content"} and an unlisted 418 gives {0, null}. A zero error therefore comes with
// text for known success statuses and with null for unknown ones.
HttpError http_status_error(int status) {
  for (const StatusRow &r : kStatusTable)
    if (r.status == status) return {r.error, r.text};
  return {0, nullptr};
}

// Maps a system error number from file or socket work to an application error, with several
// numbers sharing one code.
HttpError http_errno_error(int err) {
  switch (err) {
    case 0: return {HTTP_ERR_NONE, nullptr};
    case EPERM: case EROFS: return {HTTP_ERR_DENIED, "Permission denied"};
    case ENOENT: case EISDIR: return {HTTP_ERR_NOT_FOUND, "No such file or directory"};
    case EAGAIN: case EBUSY: return {HTTP_ERR_UNAVAILABLE, "Resource busy"};
    case ENOMEM: return {HTTP_ERR_NO_MEMORY, "Out of memory"};
    // EACCES counts as a file access failure, not as HTTP_ERR_DENIED like EPERM and EROFS.
    case EACCES: case ENFILE: case EMFILE: return {HTTP_ERR_FILE, "File access error"};
    case EEXIST: return {HTTP_ERR_CONFLICT, "File exists"};
    case ENOSPC: return {HTTP_ERR_NO_SPACE, "No space left on device"};
    case EADDRINUSE: case EADDRNOTAVAIL: case ENETDOWN: case ENETUNREACH: case ENETRESET:
    case EHOSTUNREACH: return {HTTP_ERR_NETWORK, "Network unreachable"};
    case ECONNABORTED: case ECONNRESET: return {HTTP_ERR_RESET, "Connection reset"};
    case ETIMEDOUT: return {HTTP_ERR_TIMEOUT, "Timed out"};
    // The text is null here, so a refused connection yields {HTTP_ERR_REFUSED, null}, matching the
    // transfer table's CURLE_COULDNT_CONNECT row.
    case ECONNREFUSED: case EHOSTDOWN: return {HTTP_ERR_REFUSED, nullptr};
    // Every number not listed above, including negative ones, falls to HTTP_ERR_UNKNOWN with a
    // text.
    default: return {HTTP_ERR_UNKNOWN, "Unknown error"};
  }
}

// Results the client's own callbacks cause (aborts, write refusals) never
// reach this table: the callback records its reason first.
struct TransferRow {
  int code;
  // The status this result reports. It is a pseudo-status such as 911 for TLS failures, or 401 for
  // login and authentication failures. It is 0 when the result says nothing about a status, e.g.
  // resolve, timeout and reset failures.
  int status;
  int error;
  const char *text;
};

// Looked up linearly by CURLcode. Codes not listed here are reported as 999 by
// http_transfer_error.
static const TransferRow kTransferTable[] = {
    // Schemes are checked before the library sees a URL: from it, this
    // means an answer that is not HTTP at all.
    {CURLE_UNSUPPORTED_PROTOCOL, 912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {CURLE_URL_MALFORMAT, 901, HTTP_ERR_BAD_URL, "Malformed URL"},
    {CURLE_COULDNT_RESOLVE_HOST, 0, HTTP_ERR_NETWORK, "Could not resolve host"},
    {CURLE_COULDNT_RESOLVE_PROXY, 0, HTTP_ERR_NETWORK, "Could not resolve proxy"},
    {CURLE_COULDNT_CONNECT, 0, HTTP_ERR_REFUSED, nullptr},
    {CURLE_OPERATION_TIMEDOUT, 0, HTTP_ERR_TIMEOUT, "timeout"},
    {CURLE_SSL_CONNECT_ERROR, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_PEER_FAILED_VERIFICATION, 911, HTTP_ERR_TLS, "SSL error: certificate not trusted"},
    {CURLE_SSL_CACERT_BADFILE, 911, HTTP_ERR_TLS, "SSL error: CA file"},
    {CURLE_SSL_CERTPROBLEM, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_SSL_CIPHER, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_SSL_ENGINE_INITFAILED, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_SSL_SHUTDOWN_FAILED, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_USE_SSL_FAILED, 911, HTTP_ERR_TLS, "SSL error"},
    {CURLE_SEND_ERROR, 0, HTTP_ERR_RESET, "Connection reset"},
    {CURLE_RECV_ERROR, 0, HTTP_ERR_RESET, "Connection reset"},
    {CURLE_GOT_NOTHING, 0, HTTP_ERR_RESET, "Empty reply from server"},
    {CURLE_PARTIAL_FILE, 912, HTTP_ERR_RESET, "Connection closed before the end of the body"},
    {CURLE_WEIRD_SERVER_REPLY, 912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {CURLE_HTTP2, 912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {CURLE_BAD_CONTENT_ENCODING, 912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {CURLE_RANGE_ERROR, 912, HTTP_ERR_PROTOCOL, "Protocol error"},
    {CURLE_FILESIZE_EXCEEDED, 912, HTTP_ERR_PROTOCOL, "Response too large"},
    {CURLE_TOO_MANY_REDIRECTS, 0, HTTP_ERR_REDIRECT, "Too many redirects"},
    {CURLE_LOGIN_DENIED, 401, HTTP_ERR_DENIED, "Unauthorized"},
    {CURLE_AUTH_ERROR, 401, HTTP_ERR_DENIED, "Unauthorized"},
    {CURLE_READ_ERROR, 910, HTTP_ERR_FILE, "File access error"},
    {CURLE_WRITE_ERROR, 910, HTTP_ERR_FILE, "File access error"},
    {CURLE_OUT_OF_MEMORY, 0, HTTP_ERR_NO_MEMORY, "Out of memory"},
    {CURLE_ABORTED_BY_CALLBACK, 998, HTTP_ERR_CANCELED, "Canceled"},
};

// Example: CURLE_PEER_FAILED_VERIFICATION gives {911, {HTTP_ERR_TLS, "SSL error: certificate not
// trusted"}}. CURLE_OPERATION_TIMEDOUT gives {0, {HTTP_ERR_TIMEOUT, "timeout"}}.
HttpFailure http_transfer_error(int curl_code) {
  // Success is answered before the scan because the table has no CURLE_OK row; without this check
  // success would be reported as 999.
  if (curl_code == CURLE_OK) return {0, {HTTP_ERR_NONE, nullptr}};
  for (const TransferRow &r : kTransferTable)
    if (r.code == curl_code) return {r.status, {r.error, r.text}};
  // An unlisted code becomes pseudo-status 999 with HTTP_ERR_UNKNOWN and "Unknown HTTP error".
  // This is the same error and text that kStatusTable gives for status 999.
  return {999, {HTTP_ERR_UNKNOWN, "Unknown HTTP error"}};
}
