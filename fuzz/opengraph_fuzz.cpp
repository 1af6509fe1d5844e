// Feeds arbitrary bytes to the link-preview extraction (the HTML parser
// and the rules on top of it). Every text that comes out must be valid
// UTF-8 within its cap. (The picture-header reader has image_fuzz.)
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/opengraph.h"
#include "http/utf8.h"

static void check_text(const std::string &s, size_t cap) {
  if (s.size() > cap || !utf8_is_valid(s.data(), (uint32_t)s.size())) __builtin_trap();
  if (memchr(s.data(), 0, s.size())) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 18) return 0;
  char *copy = (char *)malloc(size ? size : 1);  // exact size: reads past the end are caught
  memcpy(copy, data, size);
  OgInfo og;
  og_extract(copy, size, "https://fuzz.test/a/b", &og);
  for (const std::string *t : {&og.title, &og.description, &og.site_name, &og.type, &og.meta_title,
                               &og.meta_description, &og.html_title})
    check_text(*t, OG_TEXT_MAX);
  for (const std::string *u : {&og.url, &og.image, &og.video_url, &og.android_url, &og.ios_url, &og.web_url,
                               &og.logo, &og.body_image})
    check_text(*u, OG_URL_MAX);
  free(copy);
  return 0;
}
