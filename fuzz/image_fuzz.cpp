// Pictures from outside: the header sniffer and the thumbnail path (libgd
// decodes; what is fuzzed is the size check and the plan in front of it).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/richmessage.h"
#include "image/images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint32_t w = 0, h = 0;
  image_type(data, size);
  if (image_header_size(data, size, &w, &h) != IMAGE_HDR_OK) return 0;
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.fileflags = size ? data[size - 1] & 0xc0 : 0;  // the orientation bits
  EncodedImage t = {0, nullptr}, s = {0, nullptr};
  create_thumbnails_data(data, size, &t, &s, false, &b);
  free(t.data);
  free(s.data);
  return 0;
}
