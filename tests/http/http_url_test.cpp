// URL checks before a request leaves: scheme, host, port, credentials and
// the escaping of what would otherwise break the request line.
#include "http/http_url.h"

#include <gtest/gtest.h>

TEST(HttpUrl, RefusesWhatIsNotAnHttpUrl) {
  struct Case {
    const char *url;
    int result;
  } cases[] = {
      {"ftp://x", HTTP_URL_BAD_SCHEME},
      {"file:///etc/passwd", HTTP_URL_BAD_SCHEME},
      {"gopher://h/", HTTP_URL_BAD_SCHEME},
      {"", HTTP_URL_BAD_SCHEME},
      {"http:///x", HTTP_URL_MALFORMED},
      {"http://.h/", HTTP_URL_MALFORMED},
      {"http://", HTTP_URL_MALFORMED},
      {"http://h:8a/", HTTP_URL_BAD_PORT},
      {"http://h:/", HTTP_URL_BAD_PORT},
      {"http://h:65536/", HTTP_URL_BAD_PORT},
      {"http://h:0/", HTTP_URL_BAD_PORT},
      {"http://h/a\r\nX-Injected: 1", HTTP_URL_MALFORMED},
      {"http://h\r\n/", HTTP_URL_MALFORMED},
      {"http://u%0d%0aX:p@h/", HTTP_URL_MALFORMED},
      {"http://[::1/", HTTP_URL_MALFORMED},
      {"http://h o/", HTTP_URL_MALFORMED},
  };
  for (const Case &c : cases) {
    HttpUrl u;
    EXPECT_EQ(http_url_parse(c.url, &u), c.result) << c.url;
  }
  HttpUrl u;
  EXPECT_EQ(http_url_parse(nullptr, &u), HTTP_URL_MALFORMED);
  std::string long_host = "http://" + std::string(300, 'a') + "/";
  EXPECT_EQ(http_url_parse(long_host.c_str(), &u), HTTP_URL_MALFORMED);
}

TEST(HttpUrl, TakesApartCredentialsHostPortAndPath) {
  HttpUrl u;
  ASSERT_EQ(http_url_parse("  HTTPS://us%3Aer:p%40ss@Example.org:8443/a b/c?q=1 2#frag  ", &u), 0);
  EXPECT_EQ(u.scheme, "https");
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.user, "us:er");
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.host, "Example.org");
  EXPECT_EQ(u.port, 8443);
  EXPECT_TRUE(u.port_given);
  EXPECT_EQ(u.path, "/a%20b/c?q=1%202");
  // The cleaned URL carries no user part and no fragment.
  EXPECT_EQ(http_url_text(u), "https://Example.org:8443/a%20b/c?q=1%202");

  struct Case {
    const char *url, *host, *path;
    int port;
  } cases[] = {
      {"http://h", "h", "/", 80},
      {"http://h?x=1", "h", "/?x=1", 80},
      {"https://h/", "h", "/", 443},
      {"http://[::1]:81/p", "[::1]", "/p", 81},
      {"http://u@h/", "h", "/", 80},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(http_url_parse(c.url, &u), 0) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
  }
}

TEST(HttpUrl, ResolvesRedirectTargetsAndComparesOrigins) {
  HttpUrl base;
  ASSERT_EQ(http_url_parse("https://h:8443/dir/file?q", &base), 0);
  struct Case {
    const char *location, *resolved;
  } cases[] = {
      {"http://other/x", "http://other/x"},
      {"//other/x", "https://other/x"},
      {"/abs", "https://h:8443/abs"},
      {"rel", "https://h:8443/dir/rel"},
      {"?p=2", "https://h:8443/dir/file?p=2"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const Case &c : cases) EXPECT_EQ(http_url_resolve(base, c.location), c.resolved) << c.location;

  struct Origin {
    const char *to;
    bool same;
  } origins[] = {
      {"https://H:8443/other", true},
      {"http://h:8443/", false},   // downgraded
      {"https://h/", false},       // another port
      {"https://h2:8443/", false},
  };
  for (const Origin &o : origins) {
    HttpUrl to;
    ASSERT_EQ(http_url_parse(o.to, &to), 0);
    EXPECT_EQ(http_url_same_origin(base, to), o.same) << o.to;
  }
}
