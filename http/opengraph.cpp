// Open Graph and HTML title extraction on the gumbo parser. See opengraph.h.
#include "http/opengraph.h"

#include <gumbo.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "http/http_url.h"
#include "http/utf8.h"

namespace {

// How a matched meta value is stored: TEXT is cleaned and cut to OG_TEXT_MAX, URL goes through
// clean_url, NUMBER through parse_number.
enum class Kind { TEXT, URL, NUMBER };

// One meta key the preview keeps, and where its value goes.
struct MetaKey {
  const char *name;
  Kind kind;
  // In each table entry exactly one of text and number is set, matching kind: number for NUMBER,
  // text for the other two kinds.
  std::string OgInfo::*text;
  int32_t OgInfo::*number;
};

// Keys are compared without case, so "OG:Title" fills title. The plain "title" and "description"
// keys fill their own fields, so finish_record can prefer the Open Graph values.
const MetaKey kMetaKeys[] = {
    {"og:title", Kind::TEXT, &OgInfo::title, nullptr},
    {"og:description", Kind::TEXT, &OgInfo::description, nullptr},
    {"og:url", Kind::URL, &OgInfo::url, nullptr},
    {"og:site_name", Kind::TEXT, &OgInfo::site_name, nullptr},
    {"og:type", Kind::TEXT, &OgInfo::type, nullptr},
    {"og:image", Kind::URL, &OgInfo::image, nullptr},
    {"og:image:width", Kind::NUMBER, nullptr, &OgInfo::image_width},
    {"og:image:height", Kind::NUMBER, nullptr, &OgInfo::image_height},
    {"og:video:url", Kind::URL, &OgInfo::video_url, nullptr},
    {"og:video:width", Kind::NUMBER, nullptr, &OgInfo::video_width},
    {"og:video:height", Kind::NUMBER, nullptr, &OgInfo::video_height},
    {"og:video:duration", Kind::NUMBER, nullptr, &OgInfo::video_duration},
    {"al:android:url", Kind::URL, &OgInfo::android_url, nullptr},
    {"al:ios:url", Kind::URL, &OgInfo::ios_url, nullptr},
    {"al:web:url", Kind::URL, &OgInfo::web_url, nullptr},
    {"title", Kind::TEXT, &OgInfo::meta_title, nullptr},
    {"description", Kind::TEXT, &OgInfo::meta_description, nullptr},
};

// State shared by one walk. in_body turns true at the <body> element and stays true, which shuts
// out every later <meta> and <title>. images_done stops the picture search after the first
// non-logo picture.
struct Walk {
  OgInfo *og;
  std::string page_url;
  HttpUrl base;
  bool has_base = false;
  bool in_body = false;
  bool images_done = false;
};

}  // namespace

// Copies into a buffer because utf8_sanitize rewrites in place and returns the new length.
// utf8_cut then gives a byte count of at most max that never splits a character.
std::string og_clean_text(const std::string &text, uint32_t max) {
  std::vector<char> buf(text.begin(), text.end());
  uint32_t len = utf8_sanitize(buf.data(), (uint32_t)buf.size());
  return std::string(buf.data(), utf8_cut(buf.data(), len, max));
}

// A URL as the page gives it, made absolute; "" when unusable.
static std::string clean_url(const Walk &w, const char *value) {
  while (*value == ' ' || *value == '\t' || *value == '\n' || *value == '\r') value++;
  // Cutting at OG_URL_MAX + 1 leaves an over-long URL longer than the limit, so the check below
  // drops it instead of keeping a truncated address.
  std::string v = og_clean_text(value, OG_URL_MAX + 1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\n' || v.back() == '\r')) v.pop_back();
  if (v.empty() || v.size() > OG_URL_MAX) return "";
  if (strncasecmp(v.c_str(), "http://", 7) == 0 || strncasecmp(v.c_str(), "https://", 8) == 0) return v;
  // With no ':' find gives npos and the value is resolved. A ':' before the first '/', or with no
  // '/', as in "mailto:x", is another scheme and is dropped. "/a:b" still resolves.
  if (!w.has_base || v.find(':') < v.find('/')) return "";  // another scheme, or nothing to resolve against
  std::string resolved = http_url_resolve(w.base, v.c_str());
  // Resolution can lengthen the URL, so the limit is checked again.
  return resolved.size() <= OG_URL_MAX ? resolved : "";
}

// Zero stands for absent. Text that does not start with a number, negatives and values past
// INT32_MAX all give 0, and trailing text is ignored, so "640px" gives 640.
static int32_t parse_number(const char *value) {
  errno = 0;
  char *end = nullptr;
  long n = strtol(value, &end, 10);
  if (end == value || errno != 0 || n < 0 || n > INT32_MAX) return 0;
  return (int32_t)n;
}

static const char *attribute(const GumboElement &e, const char *name) {
  const GumboAttribute *a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

// The first value of a key wins: a text once it is non-empty, a number once it is non-zero. A URL
// that cleans to "" or a number that parses to 0 leaves the field open for a later element with
// the same key.
static void take_meta(Walk *w, const GumboElement &e) {
  const char *key = attribute(e, "property");
  // An empty property also falls back to name.
  if (!key || !*key) key = attribute(e, "name");
  const char *content = attribute(e, "content");
  if (!key || !content) return;
  for (const MetaKey &k : kMetaKeys) {
    if (strcasecmp(k.name, key) != 0) continue;
    if (k.kind == Kind::NUMBER) {
      if (w->og->*k.number == 0) w->og->*k.number = parse_number(content);
    } else if ((w->og->*k.text).empty()) {
      w->og->*k.text = k.kind == Kind::URL ? clean_url(*w, content) : og_clean_text(content, OG_TEXT_MAX);
    }
    // Names in the table are distinct, so the first match is the only one.
    return;
  }
}

// Called only for body <img> elements while no og:image is known. The checks run on the raw src:
// it must contain "https:" somewhere, must not contain "base64", and must be at most
// OG_IMG_SRC_MAX bytes.
static void take_image(Walk *w, const GumboElement &e) {
  const char *src = attribute(e, "src");
  if (!src || strlen(src) > OG_IMG_SRC_MAX || strstr(src, "base64") || !strstr(src, "https:")) return;
  std::string url = clean_url(*w, src);
  if (url.empty()) return;
  // A logo does not end the search. Only the first logo is kept, and a later ordinary picture
  // still becomes body_image.
  if (strstr(src, "logo")) {
    if (w->og->logo.empty()) w->og->logo = url;
    return;
  }
  w->og->body_image = url;
  w->images_done = true;
}

// The text of a <title>, its white space runs made one blank and trimmed.
static std::string title_text(const GumboElement &e) {
  std::string raw;
  for (unsigned i = 0; i < e.children.length; i++) {
    const GumboNode *c = (const GumboNode *)e.children.data[i];
    if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) raw += c->v.text.text;
  }
  std::string out;
  for (char ch : raw) {
    bool space = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f';
    if (!space) {
      out += ch;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return og_clean_text(out, OG_TEXT_MAX);
}

// Visits elements in document order without recursion (the tree may be
// deep).
static void walk_tree(Walk *w, const GumboNode *root) {
  // Children are pushed last to first, so the first child is popped next. This gives a pre-order
  // walk in document order, which is why head <meta> elements are seen before any body <img>.
  std::vector<const GumboNode *> stack{root};
  while (!stack.empty()) {
    const GumboNode *n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT) continue;
    const GumboVector *children;
    if (n->type == GUMBO_NODE_ELEMENT) {
      const GumboElement &e = n->v.element;
      if (e.tag == GUMBO_TAG_BODY) w->in_body = true;
      if (e.tag == GUMBO_TAG_META && !w->in_body) take_meta(w, e);
      // Only the first <title> is taken.
      if (e.tag == GUMBO_TAG_TITLE && !w->in_body && w->og->html_title.empty()) w->og->html_title = title_text(e);
      if (e.tag == GUMBO_TAG_IMG && w->in_body && !w->images_done && w->og->image.empty()) take_image(w, e);
      children = &e.children;
    } else {
      children = &n->v.document.children;
    }
    for (unsigned i = children->length; i-- > 0;) stack.push_back((const GumboNode *)children->data[i]);
  }
}

// Returns the offset of the (OG_MARKUP_MAX + 1)-th start tag, so the parse sees exactly
// OG_MARKUP_MAX of them. A page with fewer is parsed whole.
size_t og_parse_length(const char *page, size_t len) {
  size_t starts = 0;
  for (size_t i = 0; i < len; i++) {
    if (og_is_start_tag(page, len, i) && ++starts > OG_MARKUP_MAX) return i;
  }
  return len;
}

void og_extract(const char *page, size_t len, const std::string &page_url, OgInfo *og) {
  *og = OgInfo();
  Walk w;
  w.og = og;
  // Without a parsable page URL, has_base stays false and clean_url drops every relative URL.
  w.has_base = !page_url.empty() && http_url_parse(page_url.c_str(), &w.base) == 0;
  GumboOutput *out = gumbo_parse_with_options(&kGumboDefaultOptions, page, og_parse_length(page, len));
  // On parse failure *og stays as reset above.
  if (!out) return;
  walk_tree(&w, out->document);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
}
