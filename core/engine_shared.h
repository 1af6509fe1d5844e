// What the engine's source files share beside CAPI itself: the marks of
// work owed on the connection and the test for the user's own ids.
#pragma once

#include <cstdint>

#include "core/api.h"

enum : uint8_t {
  PENDING_BUNDLE = 0x1,
  PENDING_PING = 0x2,
  PENDING_DEBUG = 0x4,
};

inline bool is_own(const CAPI *e, uint32_t who) {
  return who && (who == e->uid || who == e->settings.primary_uid);
}
