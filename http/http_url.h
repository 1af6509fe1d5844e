// Request URLs, checked and cleaned before the transfer library sees them.
//
// Only http and https are spoken. A URL is taken apart into scheme, user,
// password, host, port and path; the user name and password are %XX-decoded
// and travel separately from the URL, so they can be withheld when a
// redirect leaves the origin. The cleaned URL handed on carries no user
// part, no control characters (a CR or LF could start a header of its own)
// and no bare white space (inner white space is written as %XX).
//
// Input is treated as hostile: every field is bounded, and a failure names
// one of the three URL statuses.
#pragma once

#include <cstdint>
#include <string>

enum : int {
  HTTP_URL_USER_MAX = 128,
  HTTP_URL_PASSWORD_MAX = 256,
  HTTP_URL_HOST_MAX = 255,
  HTTP_URL_MAX = 16384,
};

// Results of http_url_parse: 0 or one of these statuses.
enum : int {
  HTTP_URL_MALFORMED = 901,
  HTTP_URL_BAD_SCHEME = 902,
  HTTP_URL_BAD_PORT = 903,
};

struct HttpUrl {
  std::string scheme;    // "http" or "https", lower case
  std::string user;      // decoded; empty when the URL has none
  std::string password;  // decoded
  std::string host;      // an IPv6 literal keeps its brackets
  uint16_t port = 0;
  bool tls = false;
  bool port_given = false;
  std::string path;      // starts with "/", query included, white space escaped
  bool has_credentials() const { return !user.empty() || !password.empty(); }
};

// Parses `text`. Returns 0, HTTP_URL_MALFORMED, HTTP_URL_BAD_SCHEME or
// HTTP_URL_BAD_PORT.
int http_url_parse(const char *text, HttpUrl *url);

// The URL without its user part: "scheme://host[:port]/path".
std::string http_url_text(const HttpUrl &url);

// Resolves a Location value against the URL it answered: an absolute URL
// is returned as is, "//host/..." takes the scheme, "/path" replaces the
// path, anything else is relative to the current path's directory.
std::string http_url_resolve(const HttpUrl &base, const char *location);

// Whether credentials sent to `from` may also go to `to`: same scheme,
// host (ignoring case) and port. https to http never qualifies.
bool http_url_same_origin(const HttpUrl &from, const HttpUrl &to);
