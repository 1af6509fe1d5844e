/*
 * Checks the UTF-8 helpers: utf8_is_valid against a table of well-formed and malformed sequences,
 * utf8_sanitize, which blanks control bytes in place and cuts the text at its first bad sequence,
 * and utf8_cut, which shortens text to a byte limit without splitting a character.
 */
#include "http/utf8.h"

#include <gtest/gtest.h>

#include <string>

// Tab, newline and return pass, but other control bytes and DEL do not. Overlong forms,
// surrogates, code points above U+10FFFF, five-byte leads and 0xFF all fail. Checking stops at a
// zero byte or at the given length, so bytes past either are never judged.
TEST(Utf8, ValidityTable) {
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t len;  // 0: the default limit
    int expected;
  } cases[] = {
      {"ascii", "hello, world", 0, 1},
      {"tab, newline, return", "a\tb\nc\r", 0, 1},
      {"empty", "", 0, 1},
      {"two bytes", "caf\xc3\xa9", 0, 1},
      {"three bytes", "\xe2\x82\xac", 0, 1},
      {"four bytes", "\xf0\x9f\x98\x80", 0, 1},
      {"highest code point", "\xf4\x8f\xbf\xbf", 0, 1},
      {"zero byte ends the text", std::string("ok\0\x01", 4), 4, 1},
      {"length stops before a bad byte", "ab\x01", 2, 1},
      {"control byte", "a\x01", 0, 0},
      {"delete", "a\x7f", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"overlong two bytes", "\xc0\xaf", 0, 0},
      {"overlong two bytes C1", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 0},
      {"overlong four bytes", "\xf0\x80\x80\xaf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", 0, 0},
      {"lead 0xFF", "\xff", 0, 0},
      {"bad continuation", "\xc3\x28", 0, 0},
      {"sequence cut by the length", "\xe2\x82\xac", 2, 0},
      {"sequence cut by the end", "\xe2\x82", 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(utf8_is_valid(c.bytes.c_str(), c.len), c.expected) << c.what;
  // A null pointer is invalid even with length 0, while an empty string is valid.
  EXPECT_EQ(utf8_is_valid(nullptr, 0), 0);
}

TEST(Utf8, SanitizeReplacesControlsAndCutsAtTheFirstBadSequence) {
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  } cases[] = {
      {"valid text stays", "caf\xc3\xa9 \xf0\x9f\x98\x80\t\n", "caf\xc3\xa9 \xf0\x9f\x98\x80\t\n"},
      {"controls and delete become blanks", "a\x01" "b\x7f" "c", "a b c"},
      {"stray continuation cuts", "ab\x80" "cd", "ab"},
      {"overlong form cuts", "x\xc0\xaf" "y", "x"},
      {"surrogate cuts", "x\xed\xa0\x80", "x"},
      {"sequence cut by the end", "ok\xe2\x82", "ok"},
  };
  for (const Case &c : cases) {
    std::string buf = c.in;
    // The returned length marks where the kept text ends, so only that prefix of buf is compared.
    uint32_t n = utf8_sanitize(&buf[0], (uint32_t)buf.size());
    EXPECT_EQ(buf.substr(0, n), c.out) << c.what;
    EXPECT_EQ(utf8_is_valid(buf.data(), n), 1) << c.what;
  }
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string text = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 2 + 2 + 3 + 4 bytes
  // Each entry is the longest prefix within max bytes that ends on a character boundary. The
  // characters take bytes 0, 1, 2-3, 4-6 and 7-10, so max 6 gives 4 and max 12 gives all 11.
  const uint32_t expected[] = {0, 1, 2, 2, 4, 4, 4, 7, 7, 7, 7, 11, 11};
  for (uint32_t max = 0; max <= 12; max++)
    EXPECT_EQ(utf8_cut(text.data(), (uint32_t)text.size(), max), expected[max]) << max;
}
