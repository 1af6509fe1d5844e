#include "http/linkurl.h"

#include <gtest/gtest.h>

#include <string>

TEST(LinkUrl, Canonical) {
  struct Case {
    const char *in;
    bool strip_fragment;
    const char *out;  // null: refused
  } cases[] = {
      {"https://h/a?utm_source=x&id=5&fbclid=y", false, "https://h/a?id=5"},
      {"https://h/a?fbclid=y", false, "https://h/a"},
      {"https://h/a?FBCLID=y&UTM_Medium=z", false, "https://h/a"},
      {"https://h/a?id=5&xfbclid=1", false, "https://h/a?id=5&xfbclid=1"},  // only whole names
      {"https://h/a?x=1", false, "https://h/a?x=1"},
      {"https://h/a?ab", false, "https://h/a"},  // two characters are no query
      {"https://w/r?u=https%3A%2F%2Fh%2Fp&x=1", false, "https://h/p"},
      {"https://w/r?u=HTTP%3a%2f%2fh%2Fp%3Fq%3D1", false, "http://h/p?q=1"},
      {"https://h/a/#top", true, "https://h/a"},
      {"https://h/a/#top", false, "https://h/a/#top"},
      {"https://h///", true, "https://h"},
      {"ftp://h/a", false, nullptr},
      {"h/a", false, nullptr},
  };
  for (const auto &c : cases) {
    std::string out;
    bool ok = link_canonical(c.in, c.strip_fragment, &out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    if (ok && c.out) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(LinkUrl, StripTrackingOfAFullUrlKeepsTheQuestionMark) {
  std::string url = "https://h/a?fbclid=y";
  EXPECT_EQ(link_strip_tracking(&url), 1);
  EXPECT_EQ(url, "https://h/a?");
  std::string none = "https://h/a";
  EXPECT_EQ(link_strip_tracking(&none), 0);
  std::string query = "gclid=1&a=2&utm_term=3";
  EXPECT_EQ(link_strip_tracking(&query), 2);
  EXPECT_EQ(query, "a=2");
}

TEST(LinkUrl, FindAndReplace) {
  struct Case {
    const char *text;
    const char *link;  // null: none
  } cases[] = {
      {"look at http://a/x and https://b/y", "https://b/y"},
      {"see http://a/x", "http://a/x"},
      {"https://a/p#frag then more", "https://a/p"},
      {"ends with https://a/p#frag", "https://a/p#frag"},
      {"line\nhttps://a/p\nnext", "https://a/p"},
      {"no link here, not even http:/ or www.a", nullptr},
  };
  for (const auto &c : cases) {
    LinkSpan span;
    std::string text = c.text;
    bool found = link_find(text, &span);
    EXPECT_EQ(found, c.link != nullptr) << c.text;
    if (found && c.link) {
      EXPECT_EQ(text.substr(span.offset, span.length), c.link) << c.text;
    }
  }
  EXPECT_EQ(link_replace_canonical("see https://h/a?id=55&gclid=9 now"), "see https://h/a?id=55 now");
  EXPECT_EQ(link_percent_decode("a%20b+c%zz%4"), "a b c%zz%4");
}
