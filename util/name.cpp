// Short display names. See name.h.
#include "util/name.h"

#include <cstring>

struct Title {
  const char *word;
  const char *written;
};

// Compared without case, first match wins.
static const Title TITLES[] = {
    {"mr", "Mr. "},     {"master", "Mr. "}, {"mister", "Mr. "}, {"mrs", "Mrs. "},
    {"miss", "Ms. "},   {"ms", "Ms. "},     {"dr", "Dr. "},     {"doctor", "Dr. "},
    {"rev", "Rev. "},   {"fr", "Fr. "},     {"md", "Md. "},     {"mohd", "Mohd "},
    {"shri", "Shri "},  {"shree", "Shree "},
};

static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c | 0x20) : c; }

// A word is a title when it is one, or when it is a single letter a title
// starts with ("m" is "Mr."). Longer leading parts are names ("Ma").
static const char *title_of(const char *word, size_t len) {
  for (const Title &t : TITLES) {
    size_t n = strlen(t.word);
    if (len != n && len != 1) continue;
    size_t i = 0;
    while (i < len && lower(word[i]) == t.word[i]) i++;
    if (i == len) return t.written;
  }
  return nullptr;
}

// Output written piece by piece, cut at the capacity; `last` is where the
// latest piece starts, the one whose first letter is capitalised.
struct Out {
  char *p;
  size_t cap;
  size_t len;
  size_t last;
};

static void put(Out *o, const char *s, size_t n) {
  o->last = o->len;
  size_t room = o->cap - 1 - o->len;
  if (n > room) n = room;
  memcpy(o->p + o->len, s, n);
  o->len += n;
  o->p[o->len] = 0;
}

static void append(Out *o, const char *s, size_t n) {
  size_t start = o->len;
  put(o, s, n);
  o->last = start;
}

static int finish(Out *o) {
  char &c = o->p[o->last];
  if (o->last < o->len && c >= 'a' && c <= 'z') c = (char)(c & ~0x20);
  return (int)o->len;
}

static const char *skip_to_letter(const char *s) {
  while (*s && !is_letter(*s)) s++;
  return s;
}

static size_t word_length(const char *s) {
  size_t n = 0;
  while (is_letter(s[n])) n++;
  return n;
}

int name_short(const char *name, char *out, size_t cap) {
  if (!name || !out || cap == 0) return -1;
  Out o = {out, cap, 0, 0};
  out[0] = 0;
  const char *word = skip_to_letter(name);
  if (!*word) return 0;
  size_t len = word_length(word);
  char after = word[len];
  bool comma = false;
  if (after == '.') {
    put(&o, word, len);
    append(&o, ". ", 2);
  } else if (after == ' ') {
    const char *title = title_of(word, len);
    if (!title) {
      if (len >= 2) put(&o, word, len);
      else put(&o, word, strlen(word));
      return finish(&o);
    }
    put(&o, title, strlen(title));
  } else if (after == 0) {
    put(&o, word, len);
    return finish(&o);
  } else {
    comma = after == ',';
  }

  const char *next = skip_to_letter(word + len);
  size_t next_len = word_length(next);
  if (next_len == 0 || (comma && next_len == 1)) {
    o.len = 0;
    put(&o, name, strlen(name));
    return finish(&o);
  }
  append(&o, next, next_len);
  return finish(&o);
}
