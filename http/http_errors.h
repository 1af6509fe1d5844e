// The client's error codes and the three tables that produce them.
//
// An application sees a request's failure as (error code, text) through
// the progress callback, and the HTTP status through the response summary.
// Those codes come from three places, each with one table here: an HTTP
// status (or one of the client's own pseudo-statuses 901..999), a system
// error number from file work, and a result of the transfer library.
#pragma once

#include <cstdint>

// Error codes an application sees.
enum : int {
  HTTP_ERR_NONE = 0,
  HTTP_ERR_RESET = 1,         // connection aborted or closed too early
  HTTP_ERR_DENIED = 2,        // 401, 403, 407, EPERM
  HTTP_ERR_REFUSED = 3,       // connection refused
  HTTP_ERR_CONFLICT = 4,
  HTTP_ERR_NO_SPACE = 5,
  HTTP_ERR_PROXY = 6,
  HTTP_ERR_NO_MEMORY = 7,
  HTTP_ERR_REDIRECT = 8,      // a redirect that was not followed
  HTTP_ERR_NETWORK = 9,       // unreachable, name not resolved
  HTTP_ERR_PROTOCOL = 11,
  HTTP_ERR_SERVER = 13,
  HTTP_ERR_UNAVAILABLE = 14,
  HTTP_ERR_TIMEOUT = 15,
  HTTP_ERR_NOT_FOUND = 16,
  HTTP_ERR_UNKNOWN = 17,
  HTTP_ERR_BAD_URL = 18,
  HTTP_ERR_FILE = 20,
  HTTP_ERR_TLS = 21,
  HTTP_ERR_CANCELED = 22,
};

// The client's own statuses, reported where no server answered.
enum : int {
  HTTP_STATUS_MALFORMED_URL = 901,
  HTTP_STATUS_BAD_SCHEME = 902,
  HTTP_STATUS_BAD_PORT = 903,
  HTTP_STATUS_FILE_ERROR = 910,
  HTTP_STATUS_TLS_ERROR = 911,
  HTTP_STATUS_PROTOCOL_ERROR = 912,
  HTTP_STATUS_CANCELED = 998,
  HTTP_STATUS_UNKNOWN = 999,
};

struct HttpError {
  int error;         // HTTP_ERR_*
  const char *text;  // null when the table has none
};

// The error a status sets; {0, null} for statuses outside the table.
HttpError http_status_error(int status);

// The error a system error number maps to (ECONNREFUSED has no text).
HttpError http_errno_error(int err);

// The status and error a transfer-library result maps to (a CURLcode).
struct HttpFailure {
  int status;  // 0 when the result says nothing about one
  HttpError error;
};
HttpFailure http_transfer_error(int curl_code);
