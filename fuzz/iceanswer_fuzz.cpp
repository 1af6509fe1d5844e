// Scans arbitrary bytes as an ICE server answer. Whatever it takes must be
// bounded as promised: URLs start with their scheme and stay within the
// URL limit, user names and credentials within theirs.
#include <cstdint>
#include <string>

#include "calls/turnprovider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  IceAnswer a;
  bool ok = ice_answer_parse((const char *)data, size, &a);
  if (!ok) {
    if (!a.stun.empty() || !a.turn.empty()) __builtin_trap();
    return 0;
  }
  for (const std::string &u : a.stun)
    if (u.compare(0, 5, "stun:") != 0 || u.size() > TURN_URL_MAX) __builtin_trap();
  for (const std::string &u : a.turn)
    if (u.compare(0, 5, "turn:") != 0 || u.size() > TURN_URL_MAX) __builtin_trap();
  if (a.username.size() > TURN_FIELD_MAX || a.credential.size() > TURN_FIELD_MAX) __builtin_trap();
  return 0;
}
