// Emoticon conversion. See emoji.h.
#include "util/emoji.h"

#include <cstring>
#include <strings.h>

namespace {

// One row per emoticon: lookup compares the start character exactly and lowers only the mouth, so
// ":D" and ":d" find the same row.
struct Emoticon {
  char start;  // as written
  char mouth;  // lower case
  const char *utf8;
};

// Searched front to back, and the first match wins. A start character with no row here, such as
// '#', makes match_at return null, and the character is copied unchanged.
const Emoticon kEmoticons[] = {
  {':', '(', "\xF0\x9F\x99\x81"}, {':', '[', "\xF0\x9F\x99\x81"},
  {':', ')', "\xF0\x9F\x99\x82"}, {':', ']', "\xF0\x9F\x99\x82"},
  {':', '/', "\xF0\x9F\x98\x95"}, {':', 'd', "\xF0\x9F\x98\x83"},
  {':', 'o', "\xF0\x9F\x98\xAE"}, {':', 'p', "\xF0\x9F\x98\x9B"},
  {':', '|', "\xF0\x9F\x98\x90"}, {';', '(', "\xF0\x9F\x98\xA2"},
  {';', ')', "\xF0\x9F\x98\x89"}, {';', '*', "\xF0\x9F\x98\x98"},
  {';', 'p', "\xF0\x9F\x98\x9C"}, {'8', ')', "\xF0\x9F\x98\x8E"},
  {'o', ')', "\xF0\x9F\x98\x89"}, {'=', ')', "\xF0\x9F\x98\x8A"},
  {'^', '^', "\xF0\x9F\x98\x8A"}, {'<', '3', "\xE2\x9D\xA4"},
};

// Room kept free at the end of the output: the longest emoji and the terminator.
const size_t kTailRoom = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool is_start(char c) { return c && strchr("#8:;<=^o", lower(c)) != nullptr; }

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool ends_emoticon(char c) {
  return c == 0 || c == ' ' || c == '.' || c == '\'' || c == '"' || c == ',' || is_start(c);
}

bool link_starts(const char *p) {
  return strncasecmp(p, "http://", 7) == 0 || strncasecmp(p, "https://", 8) == 0;
}

const char *lookup(char start, char mouth) {
  for (const Emoticon &e : kEmoticons)
    if (e.start == start && e.mouth == lower(mouth)) return e.utf8;
  return nullptr;
}

// The emoji for the emoticon at text[i] and the index of its follower, or null.
const char *match_at(const char *text, size_t i, size_t *follower) {
  char c = text[i];
  if (!is_start(c)) return nullptr;
  // Only the byte just before is checked. At the very start of the text, an 'o' or '8' is always
  // accepted as an eye.
  if ((lower(c) == 'o' || c == '8') && i > 0 && is_alnum(text[i - 1])) return nullptr;
  size_t m = i + 1;
  if (text[m] == 0 || text[m] == ' ') return nullptr;
  if (text[m] == '-') {
    m++;
    if (text[m] == 0 || text[m] == ' ') return nullptr;
  }
  // text[m] is not the terminator here, so reading one byte past it stays inside the string. For
  // ":-)", m is 2 and f is the terminator, giving follower 3.
  char f = text[m + 1];
  if (!ends_emoticon(f)) return nullptr;
  if (c == ':' && text[m] == '/' && f == '/') return nullptr;  // "://"
  *follower = m + 1;
  return lookup(c, text[m]);
}

}  // namespace

int emoticons_to_emoji(const char *text, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  size_t n = 0;
  if (text && cap > kTailRoom) {
    bool in_link = false;
    size_t i = 0;
    // While n < cap - 8, one step adds at most 4 bytes, which is the longest table entry. So n
    // ends at cap - 5 at most, and the terminator always fits.
    while (text[i] && n < cap - kTailRoom) {
      // A link is recognised anywhere, even inside a word. Once inside one, every byte is copied
      // as is up to a blank, which is copied too and ends the link.
      if (!in_link && link_starts(text + i)) in_link = true;
      if (in_link) {
        if (text[i] == ' ') in_link = false;
        out[n++] = text[i++];
        continue;
      }
      size_t next = 0;
      const char *emoji = match_at(text, i, &next);
      if (emoji) {
        size_t len = strlen(emoji);
        memcpy(out + n, emoji, len);
        n += len;
        i = next;
      } else {
        out[n++] = text[i++];
      }
    }
  }
  out[n] = 0;
  return int(n);
}
