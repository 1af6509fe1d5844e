// The storage endpoint's answers as the client reads them: the upload's
// JSON reply and the file name of a download's Content-Disposition.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/filetransfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size < FT_REPLY_MAX ? size : FT_REPLY_MAX);
  std::string url;
  if (file_transfer_reply(text.c_str(), &url) == 1 && url.empty()) abort();
  if (file_transfer_tag(text.c_str()).size() > FT_TAG_MAX) abort();
  return 0;
}
