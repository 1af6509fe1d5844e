// Emoticons to emoji.
#include <gtest/gtest.h>

#include <string>

#include "util/emoji.h"

namespace {

const std::string kSlight = "\xF0\x9F\x99\x82";  // U+1F642
const std::string kWink = "\xF0\x9F\x98\x89";    // U+1F609
const std::string kSmiley = "\xF0\x9F\x98\x83";  // U+1F603
const std::string kHeart = "\xE2\x9D\xA4";       // U+2764
const std::string kCool = "\xF0\x9F\x98\x8E";    // U+1F60E

std::string convert(const std::string &in, size_t cap = EMOJI_OUT_CAPACITY) {
  std::string out(cap, '\xAA');
  int n = emoticons_to_emoji(in.c_str(), &out[0], cap);
  EXPECT_GE(n, 0);
  EXPECT_EQ(out[size_t(n)], '\0');
  return out.substr(0, size_t(n));
}

TEST(Emoji, Conversions) {
  struct Case { std::string in, out; } cases[] = {
    {":)", kSlight},
    {":-)", kSlight},
    {"hi :-D", "hi " + kSmiley},
    {"<3", kHeart},
    {":):)", kSlight + kSlight},                       // a start character follows
    {":)x", ":)x"},                                     // a letter follows
    {":) x", kSlight + " x"},
    {"wow;)", "wow" + kWink},                           // what comes before is not examined
    {"no:)", "no" + kSlight},
    {"8)", kCool},
    {"(8)", "(" + kCool},
    {"O)", "O)"},                                       // capital O starts no row
    {"(ALSO)", "(ALSO)"},
    {": )", ": )"},
    {":-", ":-"},
    {":\t)", ":\t)"},                                   // only the blank is a blank
    {"#)", "#)"},                                       // '#' has no row
    {":)#", kSlight + "#"},                             // ...but counts as a follower
    {"caf\xC3\xA9 :)", "caf\xC3\xA9 " + kSlight},
  };
  for (const Case &c : cases) EXPECT_EQ(convert(c.in), c.out) << c.in;
}

// A word or a number ending in "o" or "8" before a parenthesis is not a
// face, and a link keeps every character up to the next blank.
TEST(Emoji, WordsNumbersAndLinksStay) {
  struct Case { std::string in, out; } cases[] = {
    {"(also)", "(also)"},
    {"_(2008)", "_(2008)"},
    {"(o)", "(" + kWink},
    {"see http://a.b/x:(y,:) ok :)", "see http://a.b/x:(y,:) ok " + kSlight},
    {"HTTPS://a.b/;) :p", "HTTPS://a.b/;) \xF0\x9F\x98\x9B"},
    {"a://b", "a://b"},
  };
  for (const Case &c : cases) EXPECT_EQ(convert(c.in), c.out) << c.in;
}

TEST(Emoji, Capacity) {
  std::string faces;
  for (int i = 0; i < 127; i++) faces += ":)";
  std::string all;
  for (int i = 0; i < 127; i++) all += kSlight;
  EXPECT_EQ(convert(faces), all);  // 508 bytes fit 520
  // A small output stops at cap - 8 bytes and stays terminated.
  std::string cut = convert(faces, 20);
  EXPECT_EQ(cut, kSlight + kSlight + kSlight);
  EXPECT_EQ(convert("abc", 8), "");
  char one[1];
  EXPECT_EQ(emoticons_to_emoji("abc", one, 1), 0);
  EXPECT_EQ(emoticons_to_emoji("abc", nullptr, 10), -1);
}

}  // namespace
