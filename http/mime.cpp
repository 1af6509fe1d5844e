// Content-type classification. See mime.h.
#include "http/mime.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {
struct NamedCode {
  const char *name;
  uint8_t code;
};
}  // namespace

// The major name must match whole, ignoring case; an unknown one leaves the default major.
static const NamedCode kMajors[] = {
    {"image", MIME_IMAGE}, {"video", MIME_VIDEO}, {"audio", MIME_AUDIO},
    {"font", MIME_FONT},   {"text", MIME_TEXT},   {"application", MIME_APPLICATION},
};

struct MinorCode {
  uint8_t major;
  const char *name;
  uint8_t code;
};

// "jpg" maps to the same code as "jpeg".
static const MinorCode kMinors[] = {
    {MIME_IMAGE, "png", MIME_MINOR_PNG},
    {MIME_IMAGE, "jpeg", MIME_MINOR_JPEG},
    {MIME_IMAGE, "jpg", MIME_MINOR_JPEG},
    {MIME_TEXT, "html", MIME_MINOR_HTML},
    {MIME_APPLICATION, "pdf", MIME_MINOR_PDF},
};

// Returns 0 even when the major or minor is unknown. "Text/HTML; charset=utf-8" gives major text,
// minor html and type "text/html". The minor is the alphanumeric run after '/', so "svg+xml" is
// read as "svg". A minor counts only under its own major.
int mime_from_content_type(const char *text, MimeType *m) {
  *m = MimeType();
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') text++;
  const char *slash = strchr(text, '/');
  if (!slash) return -1;
  size_t major_len = (size_t)(slash - text);
  for (const NamedCode &n : kMajors) {
    if (strlen(n.name) == major_len && strncasecmp(n.name, text, major_len) == 0) m->major = n.code;
  }
  const char *minor = slash + 1;
  size_t minor_len = 0;
  while (isalnum((unsigned char)minor[minor_len])) minor_len++;
  for (const MinorCode &c : kMinors) {
    if (c.major == m->major && strlen(c.name) == minor_len && strncasecmp(c.name, minor, minor_len) == 0)
      m->minor = c.code;
  }
  size_t n = 0;
  // The type is lower-cased and cut at MIME_TYPE_MAX characters.
  for (const char *p = text; p < minor + minor_len && n < MIME_TYPE_MAX; p++) m->type[n++] = (char)tolower((unsigned char)*p);
  m->type[n] = 0;
  return 0;
}

bool mime_is_html(const MimeType &m) { return m.major == MIME_TEXT && m.minor == MIME_MINOR_HTML; }

// Takes the first "charset" that is followed by optional spaces and '='. Quotes are skipped, and
// the value is lower-cased and capped at 40 characters: `text/html; charset="UTF-8"` gives
// "utf-8".
std::string mime_charset(const char *text) {
  if (!text) return "";
  for (const char *p = text; *p; p++) {
    if (strncasecmp(p, "charset", 7) != 0) continue;
    const char *v = p + 7;
    while (*v == ' ') v++;
    // A "charset" without '=' keeps the scan going.
    if (*v != '=') continue;
    v++;
    while (*v == ' ' || *v == '"' || *v == '\'') v++;
    std::string out;
    while (*v && (isalnum((unsigned char)*v) || *v == '-' || *v == '_' || *v == '.' || *v == ':') && out.size() < 40)
      out += (char)tolower((unsigned char)*v++);
    return out;
  }
  return "";
}
