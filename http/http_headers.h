// What the client reads from a response's status line and headers.
//
// The transfer library frames the response; this module interprets the
// lines it hands over: the status, the lengths and the range of the body,
// and the texts an application sees in the response summary. It also
// decides whether the body that follows can be trusted for a download
// (http_body_check): a Content-Length and a Content-Range that disagree, or
// a range that does not start where the client asked, are protocol errors,
// since writing such a body would corrupt the file being resumed.
//
// Every field is bounded and every number is checked for overflow: the
// lines come from the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : int {
  HTTP_PROTOCOL_ERROR = 912,
  HTTP_HEADER_TEXT_MAX = 1024,  // longest kept header text
  HTTP_LOCATION_MAX = 16384,
};

// Cache-Control bits.
enum : uint32_t {
  HTTP_CACHE_NO_CACHE = 0x1,
  HTTP_CACHE_NO_STORE = 0x2,
  HTTP_CACHE_MUST_REVALIDATE = 0x4,
  HTTP_CACHE_MAX_AGE = 0x8,
};

struct HttpHeaders {
  int status = 0;
  int64_t content_length = -1;  // -1: not sent
  int64_t content_size = -1;
  int64_t range_start = -1;     // Content-Range: first byte, -1 when absent
  int64_t range_length = -1;    // last - first + 1; 0 for "bytes */total"
  int64_t range_total = -1;     // -1 for "/*"
  uint32_t cache_control = 0;
  int64_t max_age = 0;
  int64_t last_modified = 0;    // seconds since the epoch, 0 when absent
  bool chunked = false;
  std::string content_type;
  std::string content_encoding;
  std::string filename;         // from Content-Disposition
  std::string etag;
  std::string location;
};

// The status of "HTTP/x.y NNN ...", or -1 when the line is not one.
int http_parse_status_line(const char *line, size_t len);

// Parses "bytes first-last/total", "bytes first-last/*" or "bytes */total".
// Returns 0 and fills the three values, or -1 for any other text, last
// before first, or a total not above last.
int http_parse_content_range(const char *value, size_t len, int64_t *start, int64_t *length,
                             int64_t *total);

// Interprets one header line (without its line end) into *h. A status line
// resets *h for the new response. Unknown or malformed headers are ignored.
void http_header_line(HttpHeaders *h, const char *line, size_t len);

// The body length the headers announce, or -1 when unknown.
int64_t http_body_length(const HttpHeaders &h);

// Checks a 206 answer (anything else passes) to a request whose range
// started at `requested_start` (0 for none) and had no end when
// `open_ended`. Returns 0, or HTTP_PROTOCOL_ERROR when the range is missing
// or unreadable, Content-Length and Content-Range disagree, the range runs
// past its total (or, open-ended, stops short of it), or it starts past
// what was asked: writing such a body would corrupt the file.
int http_body_check(const HttpHeaders &h, int64_t requested_start, bool open_ended);
