// The ICE server provider: the answer scan as a table, the provider's
// cache, expiry and failure rules over a scripted fetch and a moving clock,
// then real requests to nginx over verified HTTPS on the HTTP workers.
#include "calls/turnprovider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/http.h"
#include "support/http_peers.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace {

const char kAnswer[] =
    "{\"lifetimeDuration\": 300, \"iceServers\": [{\"urls\": [\"stun:127.0.0.1:3478\"]}, "
    "{\"urls\": [\"turn:127.0.0.1:3478?transport=udp\", \"turn:127.0.0.1:3478?transport=tcp\", "
    "\"turns:127.0.0.1:5349?transport=tcp\"], \"username\": \"1700000000:1001\", "
    "\"credential\": \"c2VjcmV0\"}]}";

TEST(IceAnswer, Scan) {
  IceAnswer a;
  ASSERT_TRUE(ice_answer_parse(kAnswer, strlen(kAnswer), &a));
  EXPECT_TRUE(a.has_lifetime);
  EXPECT_EQ(a.lifetime_s, 300u);
  EXPECT_FALSE(a.has_fetchtime);
  EXPECT_EQ(a.username, "1700000000:1001");
  EXPECT_EQ(a.credential, "c2VjcmV0");
  EXPECT_EQ(a.stun, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(a.turn, (std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp",
                                              "turn:127.0.0.1:3478?transport=tcp"}));  // no turns:

  struct Case {
    const char *what;
    std::string text;
    bool ok;
  } cases[] = {
      {"only turn: is refused", "{\"urls\":\"turn:a\"}", false},
      {"only stun: is refused", "{\"urls\":\"stun:a\"}", false},
      {"empty", "", false},
      {"= and an unquoted fetchtime", "\"stun:a\" \"turn:b\" \"fetchtime\" = 1234\n", true},
      {"a URL without its closing quote runs to the end", "\"stun:a\" \"turn:bbbb", true},
      {"long fields are cut", "\"stun:a\" \"turn:b\" \"username\":\"" + std::string(500, 'u') + "\"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ice_answer_parse(c.text.data(), c.text.size(), &a), c.ok);
  }
  ASSERT_TRUE(ice_answer_parse(cases[3].text.data(), cases[3].text.size(), &a));
  EXPECT_EQ(a.fetchtime, 1234u);
  ASSERT_TRUE(ice_answer_parse(cases[4].text.data(), cases[4].text.size(), &a));
  EXPECT_EQ(a.turn, std::vector<std::string>{"turn:bbbb"});
  ASSERT_TRUE(ice_answer_parse(cases[5].text.data(), cases[5].text.size(), &a));
  EXPECT_EQ(a.username.size(), (size_t)TURN_FIELD_MAX);
}

// The engine's side: servers as "kind url user cred", values in a map
// that outlives a provider, as the settings store outlives a run.
class Store : public TurnProviderListener {
 public:
  int on_ice_server(int kind, const char *url, const char *user, const char *cred) override {
    std::lock_guard<std::mutex> g(lock);
    servers.push_back(std::to_string(kind) + (url ? std::string(" ") + url : "") +
                      (user ? std::string(" ") + user : "") + (cred ? std::string(" ") + cred : ""));
    return 0;
  }
  int save_value(const char *name, const char *value) override {
    std::lock_guard<std::mutex> g(lock);
    if (value) values[name] = value;
    else values.erase(name);
    return 0;
  }
  int load_value(const char *name, char **out) override {
    std::lock_guard<std::mutex> g(lock);
    auto it = values.find(name);
    if (it == values.end()) return -1;
    *out = strdup(it->second.c_str());
    return 0;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    out.swap(servers);
    return out;
  }
  std::mutex lock;
  std::vector<std::string> servers;
  std::map<std::string, std::string> values;
};

// A fetch the test scripts: what each request was, and what it answers.
struct Script {
  std::vector<std::string> requests;  // "url body referer"
  std::string answer = kAnswer;
  bool fail = false;
  TurnFetch fetch() {
    return [this](const std::string &url, const std::string &body, const std::string &referer, std::string *out) {
      requests.push_back(url + " " + body + " " + referer);
      if (fail) return -1;
      *out = answer;
      return 0;
    };
  }
};

const std::vector<std::string> kReported = {
    "1 stun:127.0.0.1:3478",
    "2 turn:127.0.0.1:3478?transport=udp 1700000000:1001 c2VjcmV0",
    "2 turn:127.0.0.1:3478?transport=tcp 1700000000:1001 c2VjcmV0",
    "0",
};

class TurnProviderTest : public ::testing::Test {
 protected:
  Store store;
  Script script;
  uint32_t now = 1800000000;
  std::unique_ptr<TurnProvider> make() {
    std::unique_ptr<TurnProvider> t(new TurnProvider(&store, script.fetch()));
    t->set_clock([this] { return now; });
    EXPECT_EQ(t->turn_add("https://ice.example/req?uid=1001&key=TOKEN", "ignored", "https://web.example", 1001,
                          "0123456789012345678901234567890123456789", 40),
              0);
    return t;
  }
};

TEST_F(TurnProviderTest, Entries) {
  auto t = make();
  EXPECT_EQ(t->turn_add("http://ice.example/req", "q", "", 1, "c", 1), -1);  // never in the clear
  EXPECT_EQ(t->turn_add("", "q", "", 1, "c", 1), -1);
  EXPECT_EQ(t->turn_add(("https://" + std::string(300, 'a')).c_str(), "q", "", 1, "c", 1), -1);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(t->turn_add(("https://ice" + std::to_string(i) + ".example/").c_str(), "q", "", 1, "c", 1), 0);
  EXPECT_EQ(t->turn_add("https://ice9.example/", "q", "", 1, "c", 1), -1);  // a fifth
  EXPECT_EQ(t->turn_count(), 4);
  t->turn_clear();
  EXPECT_EQ(t->turn_count(), 0);
}

TEST_F(TurnProviderTest, FetchCacheAndRestart) {
  auto t = make();
  t->turn_refresh_now();
  // The query after "?" is the body, posted to the part before it.
  ASSERT_EQ(script.requests, std::vector<std::string>{"https://ice.example/req uid=1001&key=TOKEN https://web.example"});
  EXPECT_EQ(store.take(), kReported);
  ASSERT_EQ(store.values.size(), 1u);
  EXPECT_NE(store.values.begin()->second.find("\"fetchtime\":\"1800000000\""), std::string::npos);

  // The same run reuses the answer in memory; a new run the stored one.
  t->turn_refresh_now();
  t.reset();
  now += 299;
  t = make();
  t->turn_refresh_now();
  EXPECT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(store.take(), (std::vector<std::string>{kReported[0], kReported[1], kReported[2], "0",
                                                    kReported[0], kReported[1], kReported[2], "0"}));

  // Past its lifetime it is fetched again.
  now += 2;
  t->turn_refresh_now();
  EXPECT_EQ(script.requests.size(), 2u);
  EXPECT_EQ(store.take(), kReported);
  EXPECT_NE(store.values.begin()->second.find("\"fetchtime\":\"1800000301\""), std::string::npos);
}

TEST_F(TurnProviderTest, DefaultsWhenTheAnswerHasNoCredentials) {
  script.answer = "{\"urls\": [\"stun:s\", \"turn:t\"]}";
  auto t = make();
  t->turn_refresh_now();
  EXPECT_EQ(store.take(), (std::vector<std::string>{"1 stun:s", "2 turn:t 1001 01234567890123456789012345678901", "0"}));
  now += TURN_LIFETIME_DEFAULT_S + 1;  // the default lifetime
  t->turn_refresh_now();
  EXPECT_EQ(script.requests.size(), 2u);
}

TEST_F(TurnProviderTest, FailuresRestAndRecover) {
  auto t = make();
  script.answer = "{\"urls\": [\"turn:t\"]}";  // unusable: counts like a failed request
  t->turn_refresh_now();
  script.answer = kAnswer;
  script.fail = true;
  t->turn_refresh_now();
  t->turn_refresh_now();
  EXPECT_EQ(t->failures(0), 3);
  EXPECT_EQ(store.take(), (std::vector<std::string>{"0", "0", "0"}));  // always the end of the list
  t->turn_refresh_now();
  EXPECT_EQ(script.requests.size(), 3u);  // resting: not asked

  // After the rest it is asked again, and a good answer clears the count.
  script.fail = false;
  now += TURN_RETRY_AFTER_S;
  t->turn_refresh_now();
  EXPECT_EQ(script.requests.size(), 4u);
  EXPECT_EQ(t->failures(0), 0);
  store.take();

  // A later outage is counted from zero again.
  now += 1000;
  script.fail = true;
  t->turn_refresh_now();
  EXPECT_EQ(t->failures(0), 1);
  EXPECT_EQ(store.values.size(), 0u);  // the expired answer was dropped
}

// Real requests: nginx answers a POST to /post/ice.json with the file,
// over HTTPS checked against the test's CA; the refresh runs on the HTTP
// workers.
TEST(TurnProviderHttps, FetchedOnTheWorkersAndRecovering) {
  TempDir dir;
  TestPki pki;
  ASSERT_TRUE(pki.make(dir.path()));
  NginxPeer nginx;
  ASSERT_TRUE(nginx.start(dir, pki));
  ASSERT_EQ(http_add_trusted_ca(pki.ca.c_str()), 0);
  Store store;
  TurnProvider t(&store);
  std::string url = nginx.tls_url("/post/ice.json") + "?uid=1001&key=TOKEN";
  ASSERT_EQ(t.turn_add(url.c_str(), nullptr, "https://web.example", 1001, "credential", 10), 0);

  // Down: one failure, the end of the list all the same.
  ASSERT_EQ(t.turn_refresh(), 0);
  ASSERT_TRUE(t.wait_idle(30000));
  EXPECT_EQ(t.failures(0), 1);
  EXPECT_EQ(store.take(), std::vector<std::string>{"0"});

  // Up again.
  mkdir((nginx.www + "/post").c_str(), 0755);
  write_file(nginx.www + "/post/ice.json", kAnswer);
  ASSERT_EQ(t.turn_refresh(), 0);
  ASSERT_TRUE(t.wait_idle(30000));
  EXPECT_EQ(t.failures(0), 0);
  EXPECT_EQ(store.take(), kReported);
  // nginx writes its log line after it answered: the second may still be
  // on its way when the provider is idle again.
  std::vector<std::string> log;
  EXPECT_TRUE(wait_until([&] { return (log = nginx.log_lines()).size() >= 2; }));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" 200 POST /post/ice.json HTTP"), std::string::npos) << log[1];

  // A server whose certificate is for another name gets no request.
  TlsServer wrong;
  ASSERT_TRUE(wrong.start(pki.wrong_cert, pki.wrong_key));
  std::string answer;
  EXPECT_EQ(turn_fetch_https("https://localhost:" + std::to_string(wrong.port) + "/", "key=TOKEN", "", &answer), -1);
}

}  // namespace
