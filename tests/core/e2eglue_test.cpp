// Where the engine hands received records to the end-to-end module: what a
// linked device leaves alone, and typing that arrives before the keys. The
// module's state for the sender shows whether a record reached it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/api.h"
#include "e2e/e2e.h"
#include "support/engine_access.h"
#include "support/tempdir.h"

namespace {

class LinkedEngine : public CAPI {
 public:
  explicit LinkedEngine(const char *dir) : CAPI(dir, 100000) {}
  uint32_t get_primary_uid() override { return primary; }
  uint32_t primary = 0;
};

struct Case {
  uint32_t primary, touid;
  uint16_t channel;
  uint64_t flags;
  int state;          // the sender's state afterwards (0: the module never saw it)
  bool emptied;
};

TEST(E2eGlue, LinkedDeviceAndTypingReachTheModuleOnlyWhereTheyShould) {
  TempDir dir;
  LinkedEngine e(dir.path().c_str());
  ASSERT_EQ(e.e2e_set_level(1, 0), 1);
  const uint64_t HANDED = 0x20, SEALED = 0xA0;
  const Case cases[] = {
      // A linked device: what was addressed to another of the account's ids
      // is not decrypted (and never shown as text).
      {7, 9, 0, SEALED, E2E_STATE_NONE, true},
      {7, 7, 0, SEALED, E2E_STATE_OFF, true},   // the primary's: the module tries
      {7, 0, 0, SEALED, E2E_STATE_OFF, true},   // no recipient named
      {0, 9, 0, SEALED, E2E_STATE_OFF, true},   // not a linked device
      // Plain typing or activity from a peer without keys moves nothing; plain
      // chat does.
      {0, 0, 129, HANDED, E2E_STATE_NONE, false},
      {0, 0, 0, HANDED | 0x104, E2E_STATE_NONE, false},  // typing or online: activity
      {0, 0, 0, HANDED, E2E_STATE_OFF, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    std::string peer = "u" + std::to_string(500 + n++);
    e.primary = c.primary;
    MessageParams p;
    memset(&p, 0, sizeof p);
    p.id = 1ull << 32 | 5;
    p.touid = c.touid;
    p.channel = c.channel;
    p.flags = c.flags;
    p.status = MSG_STATUS_UNREAD;
    const uint8_t body[] = "not for this device, thirty-two+";
    const uint8_t *payload = body;
    uint32_t len = sizeof body - 1;
    ASSERT_EQ(EngineTestAccess{e}.message_decrypt(&p, peer.c_str(), &payload, &len), 0);
    EXPECT_EQ(e.e2e_get_status(peer.c_str()), c.state) << peer;
    EXPECT_EQ(len == 0, c.emptied) << peer;
  }
}

}  // namespace
