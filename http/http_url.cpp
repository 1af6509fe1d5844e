// Request URL checks; see http_url.h.
#include "http/http_url.h"

#include <strings.h>

#include <cstring>

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX-decodes text[0..len) into *out, at most `max` bytes. A "%" without two
// hex digits stays as it is. False when the result is too long or would
// hold a control byte.
static bool percent_decode(const char *text, size_t len, size_t max, std::string *out) {
  out->clear();
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    // i + 2 < len makes sure both hex digits lie inside the text.
    if (c == '%' && i + 2 < len && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      c = (unsigned char)(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2]));
      i += 2;
    }
    if (c < 0x20 || c == 0x7f) return false;
    out->push_back((char)c);
    if (out->size() > max) return false;
  }
  return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends the path, escaping white space as %XX (lower-case hex) and
// refusing any other control byte.
static bool append_path(const char *p, size_t len, std::string *out) {
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)p[i];
    if (c == ' ' || c == '\t') {
      out->push_back('%');
      out->push_back(hex[c >> 4]);
      out->push_back(hex[c & 15]);
    } else if (c < 0x20 || c == 0x7f) {
      return false;
    } else {
      out->push_back((char)c);
    }
  }
  return true;
}

static bool valid_host_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '[' || c == ']' || c == ':' || c == '%';
}

// *url is reset first, so a failure leaves defaults. strnlen reads at most HTTP_URL_MAX + 1 bytes.
// The scheme is matched in any case, stored lower case and sets the default port.
int http_url_parse(const char *text, HttpUrl *url) {
  *url = HttpUrl();
  if (!text) return HTTP_URL_MALFORMED;
  while (is_blank(*text)) text++;
  size_t len = strnlen(text, HTTP_URL_MAX + 1);
  if (len > HTTP_URL_MAX) return HTTP_URL_MALFORMED;
  while (len > 0 && is_blank(text[len - 1])) len--;
  const char *end = text + len;

  const char *p;
  if (len >= 8 && strncasecmp(text, "https://", 8) == 0) {
    url->scheme = "https";
    url->tls = true;
    url->port = 443;
    p = text + 8;
  } else if (len >= 7 && strncasecmp(text, "http://", 7) == 0) {
    url->scheme = "http";
    url->port = 80;
    p = text + 7;
  } else {
    return HTTP_URL_BAD_SCHEME;
  }

  // The authority ends at the first "/", "?" or "#".
  const char *auth_end = p;
  while (auth_end < end && *auth_end != '/' && *auth_end != '?' && *auth_end != '#') auth_end++;

  // user[:password]@ — the last "@" of the authority ends it.
  const char *host = p;
  // The last '@' wins and the first ':' before it splits the user from the password. For example,
  // "u:p@ss@host" gives user "u", password "p@ss" and host "host".
  for (const char *q = p; q < auth_end; q++)
    if (*q == '@') host = q + 1;
  if (host != p) {
    const char *at = host - 1;
    const char *colon = (const char *)memchr(p, ':', (size_t)(at - p));
    const char *user_end = colon ? colon : at;
    if (!percent_decode(p, (size_t)(user_end - p), HTTP_URL_USER_MAX, &url->user))
      return HTTP_URL_MALFORMED;
    if (colon && !percent_decode(colon + 1, (size_t)(at - colon - 1), HTTP_URL_PASSWORD_MAX, &url->password))
      return HTTP_URL_MALFORMED;
  }

  // An empty host, or one that starts with '.' or ':', is refused.
  if (host >= auth_end || *host == '.' || *host == ':') return HTTP_URL_MALFORMED;
  const char *host_end;
  // A bracketed literal keeps its brackets and "[]" is refused. After the ']' only ':' or the end
  // of the authority is accepted (checked below).
  if (*host == '[') {
    const char *close = (const char *)memchr(host, ']', (size_t)(auth_end - host));
    if (!close || close == host + 1) return HTTP_URL_MALFORMED;
    host_end = close + 1;
  } else {
    host_end = host;
    while (host_end < auth_end && *host_end != ':') host_end++;
  }
  if (host_end - host > HTTP_URL_HOST_MAX) return HTTP_URL_MALFORMED;
  for (const char *q = host; q < host_end; q++)
    if (!valid_host_char((unsigned char)*q)) return HTTP_URL_MALFORMED;
  url->host.assign(host, (size_t)(host_end - host));

  // The bound is checked after each digit: ":99999" fails at the fifth digit, and ":0" or an empty
  // ":" is refused. ":8080" gives 8080 with port_given set.
  if (host_end < auth_end) {
    if (*host_end != ':') return HTTP_URL_MALFORMED;
    const char *digits = host_end + 1;
    if (digits == auth_end) return HTTP_URL_BAD_PORT;
    uint32_t port = 0;
    for (const char *q = digits; q < auth_end; q++) {
      if (*q < '0' || *q > '9') return HTTP_URL_BAD_PORT;
      port = port * 10 + (uint32_t)(*q - '0');
      if (port > 65535) return HTTP_URL_BAD_PORT;
    }
    if (port == 0) return HTTP_URL_BAD_PORT;
    url->port = (uint16_t)port;
    url->port_given = true;
  }

  // The fragment never leaves the client.
  const char *path_end = (const char *)memchr(auth_end, '#', (size_t)(end - auth_end));
  if (!path_end) path_end = end;
  if (auth_end == path_end || *auth_end != '/') url->path = "/";
  if (!append_path(auth_end, (size_t)(path_end - auth_end), &url->path)) return HTTP_URL_MALFORMED;
  return 0;
}

// The port appears only when the URL gave one, and user and password are never included.
std::string http_url_text(const HttpUrl &url) {
  std::string s = url.scheme + "://" + url.host;
  if (url.port_given) s += ":" + std::to_string(url.port);
  return s + url.path;
}

std::string http_url_resolve(const HttpUrl &base, const char *location) {
  while (is_blank(*location)) location++;
  const char *colon = strchr(location, ':');
  const char *slash = strchr(location, '/');
  if (colon && (!slash || colon < slash)) return location;  // has a scheme of its own
  std::string origin = base.scheme + "://" + base.host;
  if (base.port_given) origin += ":" + std::to_string(base.port);
  if (location[0] == '/' && location[1] == '/') return base.scheme + ":" + location;
  if (location[0] == '/') return origin + location;
  std::string dir = base.path.substr(0, base.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (location[0] == '?') return origin + base.path.substr(0, base.path.find('?')) + location;
  return origin + dir + location;
}

// Ports are compared as numbers, so an explicit ":443" matches the https default. Hosts are
// compared ignoring case.
bool http_url_same_origin(const HttpUrl &from, const HttpUrl &to) {
  return from.scheme == to.scheme && from.port == to.port && strcasecmp(from.host.c_str(), to.host.c_str()) == 0;
}
