// Response line interpretation; see http_headers.h.
#include "http/http_headers.h"

#include <strings.h>

#include <cstring>
#include <ctime>

static bool is_space(char c) { return c == ' ' || c == '\t'; }

// Reads decimal digits at *p (up to end) into *out; false on no digit or
// overflow beyond 2^62.
static bool read_decimal(const char **p, const char *end, int64_t *out) {
  const char *s = *p;
  int64_t v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    if (v > (INT64_C(1) << 62) / 10) return false;
    v = v * 10 + (*s - '0');
    s++;
  }
  if (s == *p) return false;
  *p = s;
  *out = v;
  return true;
}

// Accepts "HTTP", an optional "/" with a version made of digits and dots, one space, then exactly
// three digits. Example: "HTTP/1.1 206 Partial" gives 206 and "HTTP/2 200" gives 200.
int http_parse_status_line(const char *line, size_t len) {
  if (len < 4 || memcmp(line, "HTTP", 4) != 0) return -1;
  const char *p = line + 4, *end = line + len;
  // The version is optional, so "HTTP 200" is also read as a status line.
  if (p < end && *p == '/') {
    p++;
    while (p < end && ((*p >= '0' && *p <= '9') || *p == '.')) p++;
  }
  if (p >= end || *p != ' ') return -1;
  p++;
  if (end - p < 3) return -1;
  int status = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return -1;
    status = status * 10 + (p[i] - '0');
  }
  // A fourth digit is refused: "HTTP/1.1 2000" gives -1, because p[3] is '0' and not a space, a CR
  // or the end.
  if (end - p > 3 && p[3] != ' ' && p[3] != '\r') return -1;
  return status;
}

int http_parse_content_range(const char *value, size_t len, int64_t *start, int64_t *length,
                             int64_t *total) {
  const char *p = value, *end = value + len;
  while (p < end && is_space(*p)) p++;
  if (end - p < 6 || strncasecmp(p, "bytes ", 6) != 0) return -1;
  p += 6;
  while (p < end && is_space(*p)) p++;
  int64_t first = 0, last = -1, size = -1;
  if (p < end && *p == '*') {
    p++;
  } else {
    if (!read_decimal(&p, end, &first) || p >= end || *p != '-') return -1;
    p++;
    if (!read_decimal(&p, end, &last) || last < first) return -1;
  }
  if (p >= end || *p != '/') return -1;
  p++;
  if (p < end && *p == '*') {
    // With "*" as the range, last stays -1, so a "*" total here would leave nothing known.
    if (last < 0) return -1;  // "*/*" says nothing
    p++;
  } else if (!read_decimal(&p, end, &size)) {
    return -1;
  }
  while (p < end && is_space(*p)) p++;
  if (p != end) return -1;
  // The total must exceed the last byte's index: "bytes 0-99/99" is refused, because 99 <= 99.
  if (size >= 0 && last >= 0 && size <= last) return -1;
  *start = last < 0 ? 0 : first;
  *length = last < 0 ? 0 : last - first + 1;
  *total = size;
  return 0;
}

// Replaces any earlier value, so a repeated header keeps its last occurrence, cut to
// HTTP_HEADER_TEXT_MAX bytes.
static void keep_text(std::string *out, const char *v, size_t n) {
  if (n > HTTP_HEADER_TEXT_MAX) n = HTTP_HEADER_TEXT_MAX;
  out->assign(v, n);
}

// Digits only, else the header is ignored.
static void keep_length(int64_t *out, const char *v, const char *end) {
  int64_t n;
  const char *p = v;
  if (!read_decimal(&p, end, &n)) return;
  while (p < end && is_space(*p)) p++;
  if (p == end) *out = n;
}

// This is a plain case-insensitive substring search: the token need not stand alone between
// commas.
static bool has_token(const char *v, size_t n, const char *token) {
  size_t t = strlen(token);
  for (size_t i = 0; i + t <= n; i++)
    if (strncasecmp(v + i, token, t) == 0) return true;
  return false;
}

// Bits are OR-ed into what is already set, so several Cache-Control lines add up. Only the first
// "max-age=" is looked at. For example, "public, max-age=600" sets HTTP_CACHE_MAX_AGE and max_age
// = 600.
static void parse_cache_control(HttpHeaders *h, const char *v, const char *end) {
  size_t n = (size_t)(end - v);
  if (has_token(v, n, "no-cache")) h->cache_control |= HTTP_CACHE_NO_CACHE;
  if (has_token(v, n, "no-store")) h->cache_control |= HTTP_CACHE_NO_STORE;
  if (has_token(v, n, "must-revalidate")) h->cache_control |= HTTP_CACHE_MUST_REVALIDATE;
  for (size_t i = 0; i + 8 <= n; i++) {
    if (strncasecmp(v + i, "max-age=", 8) != 0) continue;
    const char *p = v + i + 8;
    int64_t age;
    if (read_decimal(&p, end, &age)) {
      h->cache_control |= HTTP_CACHE_MAX_AGE;
      h->max_age = age;
    }
    break;
  }
}

// Takes the first "filename=". A quoted value runs to the next quote or the end; an unquoted one
// stops at ';' or a blank. `attachment; filename="a b.pdf"` yields "a b.pdf". When there is no
// match, filename is untouched.
static void parse_disposition(HttpHeaders *h, const char *v, const char *end) {
  size_t n = (size_t)(end - v);
  for (size_t i = 0; i + 9 <= n; i++) {
    if (strncasecmp(v + i, "filename=", 9) != 0) continue;
    const char *p = v + i + 9;
    bool quoted = p < end && *p == '"';
    if (quoted) p++;
    const char *q = p;
    while (q < end && (quoted ? *q != '"' : (*q != ';' && !is_space(*q)))) q++;
    keep_text(&h->filename, p, (size_t)(q - p));
    return;
  }
}

// "%a, %d %b %Y %H:%M:%S GMT" (or "UTC"), read without the locale.
static int64_t parse_http_date(const char *v, const char *end) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char buf[64];
  size_t n = (size_t)(end - v);
  // sscanf needs a NUL-terminated copy, so values of 64 bytes or more are refused and give 0, the
  // same as an absent date.
  if (n >= sizeof buf) return 0;
  memcpy(buf, v, n);
  buf[n] = 0;
  char wday[4], mon[4], zone[4];
  int day, year, hh, mm, ss;
  if (sscanf(buf, "%3s, %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &hh, &mm, &ss, zone) != 8)
    return 0;
  if (strcmp(zone, "GMT") != 0 && strcmp(zone, "UTC") != 0) return 0;
  const char *m = strstr(months, mon);
  // The month is found by its offset in the months string: "Mar" sits at 6, and 6 / 3 gives tm_mon
  // 2. The offset % 3 test refuses a match that spans two names, such as "anF" at offset 1.
  if (!m || strlen(mon) != 3 || (m - months) % 3 != 0) return 0;
  if (day < 1 || day > 31 || year < 1970 || year > 9999 || hh > 23 || mm > 59 || ss > 60 || hh < 0 ||
      mm < 0 || ss < 0)
    return 0;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = (int)((m - months) / 3);
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, so the result does not depend on the local zone.
  return (int64_t)timegm(&tm);
}

// A status line is tested first and clears every field. Headers of an earlier response on the same
// handle, such as an interim or redirect answer, therefore never mix into the next one. The value
// is trimmed of blanks at both ends before it is dispatched.
void http_header_line(HttpHeaders *h, const char *line, size_t len) {
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
  int status = http_parse_status_line(line, len);
  if (status >= 0) {
    *h = HttpHeaders();
    h->status = status;
    return;
  }
  const char *colon = (const char *)memchr(line, ':', len);
  if (!colon) return;
  size_t name_len = (size_t)(colon - line);
  const char *v = colon + 1, *end = line + len;
  while (v < end && is_space(*v)) v++;
  while (end > v && is_space(end[-1])) end--;
  size_t n = (size_t)(end - v);
  // The lengths must match, so a name such as "Content-Length-X" does not count as
  // "Content-Length". Blanks before the colon make a name match nothing.
  auto is = [&](const char *name) { return strlen(name) == name_len && strncasecmp(line, name, name_len) == 0; };

  if (is("Content-Length")) {
    keep_length(&h->content_length, v, end);
  } else if (is("Content-Size")) {
    keep_length(&h->content_size, v, end);
  } else if (is("Content-Type")) {
    keep_text(&h->content_type, v, n);
  } else if (is("Content-Encoding")) {
    keep_text(&h->content_encoding, v, n);
  } else if (is("Content-Range")) {
    int64_t s, l, t;
    // The range fields change only when the whole value parses; otherwise earlier values remain.
    if (http_parse_content_range(v, n, &s, &l, &t) == 0) {
      h->range_start = s;
      h->range_length = l;
      h->range_total = t;
    }
  } else if (is("Content-Disposition")) {
    parse_disposition(h, v, end);
  } else if (is("Cache-Control")) {
    parse_cache_control(h, v, end);
  } else if (is("Last-Modified")) {
    // Overwrites even on failure, leaving 0.
    h->last_modified = parse_http_date(v, end);
  } else if (is("ETag")) {
    keep_text(&h->etag, v, n);
  } else if (is("Location")) {
    // A longer target is dropped whole: a cut URL would lead elsewhere.
    if (n <= HTTP_LOCATION_MAX) h->location.assign(v, n);
  } else if (is("Transfer-Encoding")) {
    // Only the exact value "chunked" counts: "gzip, chunked" gives false, and each
    // Transfer-Encoding line overwrites the last.
    h->chunked = n == 7 && strncasecmp(v, "chunked", 7) == 0;
  }
}

int64_t http_body_length(const HttpHeaders &h) {
  if (h.status == 204 || h.status == 304) return 0;
  if (h.content_length >= 0) return h.content_length;
  if (h.range_length > 0) return h.range_length;
  return -1;
}

// Example: a request from 1000, open-ended, answered with "bytes 1000-1999/2000" and
// Content-Length 1000, gives end 2000, equal to the total, so the result is 0. A total of 5000
// fails as open-ended, and a start of 1500 fails because it lies past 1000.
int http_body_check(const HttpHeaders &h, int64_t requested_start, bool open_ended) {
  if (h.status != 206) return 0;
  // Without a usable range, a 206 passes only when no offset was asked for.
  if (h.range_start < 0 || h.range_length <= 0) return requested_start > 0 ? HTTP_PROTOCOL_ERROR : 0;
  if (h.content_length >= 0 && h.content_length != h.range_length) return HTTP_PROTOCOL_ERROR;
  int64_t end = h.range_start + h.range_length;
  if (h.range_total >= 0 && (h.range_total < end || (open_ended && h.range_total != end)))
    return HTTP_PROTOCOL_ERROR;
  if (h.range_start > requested_start) return HTTP_PROTOCOL_ERROR;
  return 0;
}
