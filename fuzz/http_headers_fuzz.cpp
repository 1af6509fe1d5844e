// Response header interpretation on arbitrary lines: every line of the
// input goes through http_header_line, the whole input through the
// Content-Range reader, and the resulting headers through the body checks.
// What is accepted must be consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/http_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = (const char *)data;
  int64_t start, length, total;
  if (http_parse_content_range(text, size, &start, &length, &total) == 0) {
    if (start < 0 || length < 0) abort();
    if (total >= 0 && length > 0 && total < start + length) abort();
  }
  HttpHeaders h;
  const char *p = text, *end = text + size;
  while (p < end) {
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    const char *line_end = nl ? nl : end;
    http_header_line(&h, p, (size_t)(line_end - p));
    p = nl ? nl + 1 : end;
  }
  if (h.content_type.size() > HTTP_HEADER_TEXT_MAX || h.location.size() > HTTP_LOCATION_MAX) abort();
  int64_t body = http_body_length(h);
  if (body < -1) abort();
  for (int64_t asked : {(int64_t)0, (int64_t)100}) {
    if (http_body_check(h, asked, true) == 0 && h.status == 206 && asked > 0 && h.range_start > asked) abort();
  }
  return 0;
}
