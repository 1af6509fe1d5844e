// What a web page says about itself, for a link preview: its Open Graph
// properties ("og:title", "og:image", ...), its app links ("al:..."), the
// plain meta title and description, the <title> element, and the first
// pictures of its body.
//
// The page is parsed by an HTML5 parser (gumbo), so attribute order,
// quoting, comments, scripts and character references are read the way
// browsers read them. On top of the parse these rules hold:
// - only <meta> elements of the head count; the key is the "property"
//   attribute, else "name"; the value is "content"; the first value of
//   each key wins;
// - texts are made valid UTF-8 (utf8_sanitize) after everything else, then
//   cut to OG_TEXT_MAX bytes on a character boundary; they are never
//   percent-decoded ("Disney+ Hotstar" stays as it is);
// - URLs longer than OG_URL_MAX are dropped rather than cut, and relative
//   ones are resolved against the page's URL;
// - the body is searched for pictures only when the head gave no og:image:
//   the "src" of <img> elements, https only, no "base64" data, at most
//   OG_IMG_SRC_MAX bytes; one naming a "logo" is the logo, the first other
//   one ends the search.
//
// The page is hostile input. Only its first OG_MARKUP_MAX start tags ("<"
// and a letter) are parsed, since they bound the depth of the tree: the
// parser frees its tree recursively, and its time grows with the square
// of the depth (16384 nested elements take seconds, 4096 a tenth of one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum : uint32_t {
  OG_TEXT_MAX = 1023,
  OG_URL_MAX = 2048,
  OG_IMG_SRC_MAX = 255,
  OG_MARKUP_MAX = 4096,
};

struct OgInfo {
  // Open Graph texts and numbers.
  std::string title, description, url, site_name, type, image, video_url;
  int32_t image_width = 0, image_height = 0;
  int32_t video_width = 0, video_height = 0, video_duration = 0;
  // App links.
  std::string android_url, ios_url, web_url;
  // Plain HTML.
  std::string meta_title, meta_description;  // <meta name="title|description">
  std::string html_title;                    // <title>, white space collapsed
  std::string logo, body_image;              // from <img src> in the body
};

// Parses page[0..len) (UTF-8) and fills *og. `page_url` (may be empty)
// resolves relative URLs.
void og_extract(const char *page, size_t len, const std::string &page_url, OgInfo *og);

// Whether page[i] starts a tag that may open an element.
inline bool og_is_start_tag(const char *page, size_t len, size_t i) {
  return page[i] == '<' && i + 1 < len && ((page[i + 1] | 0x20) >= 'a' && (page[i + 1] | 0x20) <= 'z');
}

// The bytes of page[0..len) the extraction reads: the page up to its
// OG_MARKUP_MAX-th start tag.
size_t og_parse_length(const char *page, size_t len);

// A fetched text made displayable: sanitized, then cut to `max` bytes on a
// character boundary.
std::string og_clean_text(const std::string &text, uint32_t max);
