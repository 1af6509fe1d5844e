// The storage endpoint's request bodies: a multipart form fed in pieces of
// arbitrary size (the boundary search must hold across reads), and a
// URL-encoded form. The file part goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "service/storage/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 17;
  std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t at = 0;
  BodyReader read = [&](char *buf, size_t cap) -> long {
    size_t n = std::min({cap, piece, body.size() - at});
    memcpy(buf, body.data() + at, n);
    at += n;
    return long(n);
  };
  static int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  MultipartForm form;
  read_multipart(read, "XyZ", devnull, 1 << 20, &form);
  std::map<std::string, std::string> fields;
  parse_urlencoded(body, &fields);
  multipart_boundary(body);
  return 0;
}
