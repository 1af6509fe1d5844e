// Emoticon conversion on arbitrary text: every output stays terminated
// within its capacity, whatever the capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/emoji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t cap = 1 + data[0] % 64;
  if (data[0] & 0x80) cap = EMOJI_OUT_CAPACITY;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  char *out = static_cast<char *>(malloc(cap));
  int n = emoticons_to_emoji(text.c_str(), out, cap);
  if (n < 0 || size_t(n) >= cap || out[n] != 0) abort();
  free(out);
  return 0;
}
