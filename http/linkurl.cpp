// Finding and cleaning links. See linkurl.h.
#include "http/linkurl.h"

#include <strings.h>

#include <cctype>
#include <cstring>

// Each name includes its '=', so a parameter sent without a value, or a longer name that only
// starts alike, is not matched.
static const char *const kTrackingParameters[] = {
    "fbclid=", "igshid=", "gclid=",      "msclkid=",    "trackid=",
    "tctx=",   "utm_term=", "utm_source=", "utm_medium=", "utm_campaign=",
};

// Query bytes that end a parameter's value.
static bool ends_value(char c) { return c == '&' || c == '#' || c == ' ' || c == '\t' || c == '\n'; }
static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strncasecmp stops at the NUL, so texts shorter than the prefix simply give 0.
int link_is_url(const char *text) {
  if (!text) return 0;
  return strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0;
}

// Returns the first case-insensitive match at or after `from`, or npos when there is none.
static size_t find_nocase(const std::string &s, const char *what, size_t from = 0) {
  size_t n = strlen(what);
  for (size_t i = from; i + n <= s.size(); i++) {
    if (strncasecmp(s.c_str() + i, what, n) == 0) return i;
  }
  return std::string::npos;
}

bool link_find(const std::string &text, LinkSpan *span) {
  size_t start = find_nocase(text, "https://");
  if (start == std::string::npos) start = find_nocase(text, "http://");
  if (start == std::string::npos) return false;
  size_t end = start;
  while (end < text.size() && !is_space(text[end])) end++;
  if (end < text.size()) {
    size_t hash = text.find('#', start);
    if (hash < end) end = hash;
  }
  span->offset = start;
  span->length = end - start;
  return true;
}

// Removes one parameter (name=value) found at `at`; see link_strip_tracking.
static void remove_parameter(std::string *q, size_t at) {
  size_t end = at;
  while (end < q->size() && !ends_value((*q)[end])) end++;
  if (end < q->size() && (*q)[end] == '&') {
    q->erase(at, end + 1 - at);
  } else if (at > 0 && (*q)[at - 1] == '&') {
    q->erase(at - 1, end - at + 1);
  } else {
    q->erase(at, end - at);
  }
}

// For a full URL the search starts at its '?', so a match in the host or path is never removed.
// The check on the byte before a match refuses names that are part of a longer one, such as
// "xfbclid=".
int link_strip_tracking(std::string *query) {
  size_t from = 0;
  if (link_is_url(query->c_str())) {
    from = query->find('?');
    if (from == std::string::npos) return 0;
  }
  int removed = 0;
  for (const char *name : kTrackingParameters) {
    for (size_t at = find_nocase(*query, name, from); at != std::string::npos; at = find_nocase(*query, name, at + 1)) {
      char before = at == 0 ? '&' : (*query)[at - 1];
      if (before == '&' || before == '?' || is_space(before)) {
        remove_parameter(query, at);
        removed++;
        // Only one occurrence per name is removed.
        break;
      }
    }
  }
  return removed;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a+b%21" becomes "a b!", while "%2B" gives a literal '+' because the escape is handled before
// the '+' rule.
std::string link_percent_decode(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += (char)(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c == '+' ? ' ' : c;
    }
  }
  return out;
}

// The embedded link of a wrapped URL's query, or "".
static std::string embedded_link(const std::string &url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  size_t at = find_nocase(url, "https%3A%2F%2F", q);
  if (at == std::string::npos) at = find_nocase(url, "http%3A%2F%2F", q);
  if (at == std::string::npos) return "";
  size_t end = url.find('&', at);
  return link_percent_decode(url.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

bool link_canonical(const std::string &url, bool strip_fragment, std::string *out) {
  if (!link_is_url(url.c_str())) return false;
  std::string u = embedded_link(url);
  if (u.empty() || !link_is_url(u.c_str())) u = url;
  // Only the scheme, up to the first ':', is lower-cased; the case of the host and path is kept.
  for (size_t i = 0; i < u.size() && u[i] != ':'; i++) u[i] = (char)tolower((unsigned char)u[i]);
  std::string fragment;
  size_t hash = u.find('#');
  if (hash != std::string::npos) {
    fragment = u.substr(hash);
    u.erase(hash);
  }
  size_t q = u.find('?');
  if (q != std::string::npos) {
    std::string query = u.substr(q + 1);
    u.erase(q);
    link_strip_tracking(&query);
    // The query survives only with more than two characters: "a=1" stays, "x=" is dropped.
    if (query.size() > 2) u += "?" + query;
  }
  if (strip_fragment) {
    while (u.size() > 8 && u.back() == '/') u.pop_back();
  } else {
    u += fragment;
  }
  *out = u;
  return true;
}

std::string link_replace_canonical(const std::string &text) {
  LinkSpan span;
  std::string canonical;
  // The fragment and trailing slashes are always cut here; when parsing or canonical form fails,
  // the text comes back unchanged.
  if (!link_find(text, &span) || !link_canonical(text.substr(span.offset, span.length), true, &canonical))
    return text;
  return text.substr(0, span.offset) + canonical + text.substr(span.offset + span.length);
}
