// The ICE request endpoint's answers: who gets servers, and that what it
// answers is what the client's scanner reads.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "calls/turnprovider.h"
#include "service/storage/ice.h"

namespace {

TEST(StorageIce, OnlyTheKeysOwnUserGetsServers) {
  struct Case {
    const char *what;
    std::map<std::string, std::string> form;
    uint32_t token_uid;  // what the registry says the key is
    int status;
  } cases[] = {
      {"no key", {{"uid", "1002"}}, 1002, 401},
      {"a key the registry does not know", {{"uid", "1002"}, {"key", "k"}}, 0, 403},
      {"another user's key", {{"uid", "1002"}, {"key", "k"}}, 1001, 403},
      {"a uid that is not a number", {{"uid", "1002x"}, {"key", "k"}}, 1002, 403},
      {"the user's own key", {{"uid", "1002"}, {"key", "k"}}, 1002, 200},
      {"no uid: the key's user", {{"key", "k"}}, 1002, 200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    IceReply r = ice_reply(c.form, c.token_uid, "127.0.0.1", 1800000000);
    EXPECT_EQ(r.status, c.status);
    IceAnswer a;
    EXPECT_EQ(ice_answer_parse(r.body.data(), r.body.size(), &a), c.status == 200) << r.body;
  }
}

TEST(StorageIce, AnswerAsTheClientReadsIt) {
  IceReply r = ice_reply({{"uid", "1002"}, {"key", "k"}}, 1002, "[::1]", 1800000000);
  ASSERT_EQ(r.status, 200);
  IceAnswer a;
  ASSERT_TRUE(ice_answer_parse(r.body.data(), r.body.size(), &a)) << r.body;
  EXPECT_EQ(a.lifetime_s, (uint32_t)ICE_LIFETIME_S);
  EXPECT_EQ(a.stun, std::vector<std::string>{"stun:[::1]:3478"});
  EXPECT_EQ(a.turn, (std::vector<std::string>{"turn:[::1]:3478?transport=udp", "turn:[::1]:3478?transport=tcp"}));
  EXPECT_NE(r.body.find("\"turns:[::1]:5349?transport=tcp\""), std::string::npos);
  // The user name says until when and for whom; the credential is bound to it.
  EXPECT_EQ(a.username, "1800086400:1002");
  EXPECT_EQ(a.credential, ice_credential(a.username));
  EXPECT_EQ(a.credential.size(), 28u);  // base64 of an HMAC-SHA1
  EXPECT_NE(ice_credential("1800086400:1001"), a.credential);
}

}  // namespace
