// Names, phone numbers and calling codes: tables of input and the form an
// address book shows or compares.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/capture.h"
#include "util/mcc.h"
#include "util/name.h"
#include "util/phoneutils.h"

namespace {

std::string short_name(const char *name, size_t cap = 64) {
  char out[64];
  int n = name_short(name, out, cap);
  EXPECT_EQ(n, (int)strlen(out)) << name;
  return out;
}

TEST(NameShort, Forms) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"mister ab", "Mr. Ab"},
      {"ab cd", "Ab"},
      {"A. bc", "A. Bc"},
      {"Cd, Ab", "Ab"},        // surname first
      {"Cd, A", "Cd, A"},      // a lone initial after the comma: left whole
      {"A bc", "A bc"},        // one letter that is no title: the rest kept
      {"xy", "Xy"},
      {"md ab cd", "Md. Ab"},
      {"m ab", "Mr. Ab"},      // one letter of a title counts
      {"DOCTOR who", "Dr. Who"},
      {"s ab", "Shri Ab"},
      {"Ma Jones", "Ma"},      // a longer leading part of a title is a name
      {"Doc Brown", "Doc"},
      {"  42 ab cd", "Ab"},    // up to the first letter
      {"mr", "Mr"},
      {"dr ", "Dr "},          // a title with nothing after: the name as given
      {"", ""},
      {"123 -", ""},
      {"jean-paul roux", "Paul"},
  };
  for (const Case &c : cases) EXPECT_EQ(short_name(c.in), c.out) << c.in;
}

// Only ASCII a-z is ever changed: UTF-8 bytes (lead bytes included) and
// punctuation are copied as they are.
TEST(NameShort, LeavesOtherBytesAlone) {
  EXPECT_EQ(short_name("\xc3\xa9mile zola"), "Mile");  // the first letter is ASCII 'm'
  EXPECT_EQ(short_name("ab \xc3\xa9lan"), "Ab");
  EXPECT_EQ(short_name("x \xe0\xa4\x85"), "X \xe0\xa4\x85");  // one letter: the rest kept
  EXPECT_EQ(short_name("A. \xe1x"), "A. X");
  std::string whole = short_name("Cd, \xe1");
  EXPECT_EQ(whole, "Cd, \xe1");
}

TEST(NameShort, BoundedOutput) {
  EXPECT_EQ(short_name("mister abcdef", 6), "Mr. A");
  EXPECT_EQ(short_name("abcdef", 1), "");
  char out[4];
  EXPECT_EQ(name_short(nullptr, out, sizeof out), -1);
  EXPECT_EQ(name_short("ab", nullptr, 4), -1);
}

TEST(Phone, Normalize) {
  struct Case {
    const char *in;
    int cc;
    uint32_t mcc;
    int result;
    const char *out;
  } cases[] = {
      {"+91 98765-43210", 0, 0, 0, "919876543210"},
      {"098765 43210", 91, 0, 1, "919876543210"},
      {"0011 44 20 7946 0958", 0, 0, 0, "442079460958"},
      {"020-(7946).0958", 44, 0, 1, "442079460958"},
      {"020 7946 0958", 0, 234, 1, "442079460958"},  // the network's code
      {"020 7946 0958", 0, 0, 1, "2079460958"},      // no code: digits as they are
      {"00 33 1 23 45 67 89", 0, 0, 0, "33123456789"},  // two zeros: international
      {"?33123456789", 0, 0, 0, "33123456789"},
      {"12345678901", 1, 0, 0, "12345678901"},       // more than 10 digits
      {"4791234567", 0, 0, 0, "4791234567"},         // a short-number country, no code known
      {"4791234567", 47, 0, 1, "474791234567"},      // with a local code: national
      {"479123456", 0, 0, 1, "479123456"},           // 9 digits: not taken as international
      {"555", 1, 0, 1, "1555"},
      {"+44 20 +7946", 0, 0, -1, ""},  // a "+" after digits
      {"0+44 20", 0, 0, -1, ""},       // after leading zeros
      {"020 79x6", 44, 0, -1, ""},
      {"1234567890123456", 0, 0, -1, ""},  // 16 digits
      {"123456789012345", 0, 0, 0, "123456789012345"},
      {"", 44, 0, -1, ""},
      {"+", 0, 0, -1, ""},
  };
  for (const Case &c : cases) {
    char out[PHONE_NORMALIZED_CAP] = "junk";
    EXPECT_EQ(phone_normalize(c.in, c.cc, c.mcc, out, sizeof out), c.result) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[5] = "junk";
  EXPECT_EQ(phone_normalize("+441234", 0, 0, small, sizeof small), -1);  // never cut short
  EXPECT_STREQ(small, "");
}

TEST(Phone, DigitsAndPrefix) {
  struct Case {
    const char *in;
    bool strip;
    const char *out;
  } cases[] = {
      {"+44 (20) 7946-0958", false, "442079460958"},
      {"0011 44 20", true, "4420"},
      {"01 415", true, "1415"},    // "01": the 1 stays
      {"011 44 20", true, "4420"},
      {"++0044", true, "44"},
      {"11 44", true, "1144"},     // "11" only after zeros
      {"12345678901234567890", false, "1234567890123456"},
  };
  for (const Case &c : cases) {
    char out[PHONE_DIGITS_MAX + 1];
    EXPECT_EQ(phone_digits(c.in, c.strip, out, sizeof out), (int)strlen(c.out)) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char tiny[3];
  EXPECT_EQ(phone_digits("12345", false, tiny, sizeof tiny), 2);
  EXPECT_STREQ(tiny, "12");
}

TEST(Phone, CountryCode) {
  struct Case {
    const char *in;
    int code;
  } cases[] = {
      {"442079460958", 44}, {"14155550100", 1}, {"8801712345678", 880}, {"79161234567", 7},
      {"4791234567", 47},   {"35312345678", 353}, {"9112", 91},  {"2991", 299},
      {"0044", 44},         {"123", -1},          {"", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(phone_country_code(c.in), c.code) << c.in;
  EXPECT_EQ(phone_country_code(nullptr), 0);
}

// The whole table as given, every MCC of the range, and the quiet and the
// logged misses.
TEST(Mcc, DialingCodes) {
  static const struct {
    uint32_t mcc, code;
  } kTable[] = {
    {202, 30}, {204, 31}, {206, 32}, {208, 33}, {212, 377}, {213, 376}, {214, 34}, {216, 36},
    {218, 387}, {219, 385}, {220, 381}, {222, 39}, {226, 40}, {228, 41}, {230, 420}, {231, 421},
    {232, 43}, {234, 44}, {235, 44}, {238, 45}, {240, 46}, {242, 47}, {244, 358}, {246, 370},
    {247, 371}, {248, 372}, {250, 7}, {255, 380}, {257, 375}, {259, 373}, {260, 48}, {262, 49},
    {266, 350}, {268, 351}, {270, 352}, {272, 353}, {274, 354}, {276, 355}, {278, 356}, {280, 357},
    {282, 995}, {283, 374}, {284, 359}, {286, 90}, {288, 298}, {290, 299}, {292, 378}, {293, 386},
    {294, 389}, {295, 423}, {297, 382}, {302, 1}, {310, 1}, {311, 1}, {312, 1}, {313, 1},
    {314, 1}, {315, 1}, {316, 1}, {330, 1787}, {332, 1340}, {334, 52}, {338, 1876}, {340, 590},
    {342, 1246}, {344, 1268}, {346, 1345}, {348, 1284}, {350, 1441}, {352, 1473}, {354, 1664}, {356, 1869},
    {358, 1758}, {360, 1784}, {362, 599}, {363, 297}, {364, 1242}, {365, 1264}, {366, 1767}, {368, 53},
    {370, 1}, {372, 509}, {374, 1868}, {376, 1649}, {400, 994}, {401, 76}, {402, 975}, {404, 91},
    {405, 91}, {410, 92}, {412, 93}, {413, 94}, {414, 95}, {415, 961}, {416, 962}, {417, 963},
    {418, 964}, {419, 965}, {420, 966}, {421, 967}, {422, 968}, {423, 970}, {424, 971}, {425, 972},
    {426, 973}, {427, 974}, {428, 976}, {429, 977}, {430, 971}, {431, 971}, {432, 98}, {434, 998},
    {436, 992}, {437, 996}, {438, 993}, {440, 81}, {441, 81}, {450, 82}, {452, 84}, {454, 852},
    {455, 853}, {456, 855}, {457, 856}, {460, 86}, {466, 886}, {467, 850}, {470, 880}, {472, 960},
    {502, 60}, {505, 61}, {510, 62}, {514, 670}, {515, 63}, {520, 66}, {525, 65}, {528, 673},
    {530, 64}, {535, 1671}, {536, 674}, {537, 675}, {539, 676}, {540, 677}, {541, 678}, {542, 679},
    {543, 681}, {544, 1684}, {545, 686}, {546, 687}, {547, 689}, {548, 682}, {549, 685}, {550, 691},
    {551, 692}, {552, 680}, {602, 20}, {603, 213}, {604, 212}, {605, 216}, {606, 218}, {607, 220},
    {608, 221}, {609, 222}, {610, 223}, {611, 224}, {612, 225}, {613, 226}, {614, 227}, {615, 228},
    {616, 229}, {617, 230}, {618, 231}, {619, 232}, {620, 233}, {621, 234}, {622, 235}, {623, 236},
    {624, 237}, {625, 238}, {626, 239}, {627, 240}, {628, 241}, {629, 242}, {630, 243}, {631, 244},
    {632, 245}, {633, 248}, {634, 249}, {635, 250}, {636, 251}, {637, 252}, {638, 253}, {639, 254},
    {640, 255}, {641, 256}, {642, 257}, {643, 258}, {645, 260}, {646, 261}, {647, 262}, {648, 263},
    {649, 264}, {650, 265}, {651, 266}, {652, 267}, {653, 268}, {654, 269}, {655, 27}, {657, 291},
    {702, 501}, {704, 502}, {706, 503}, {708, 504}, {710, 505}, {712, 506}, {714, 507}, {716, 51},
    {722, 54}, {724, 55}, {730, 56}, {732, 57}, {734, 58}, {736, 591}, {738, 592}, {740, 593},
    {742, 594}, {744, 595}, {746, 597}, {748, 598}, {750, 500},
  };
  uint32_t expected[MCC_LAST + 1] = {};
  for (const auto &e : kTable) expected[e.mcc] = e.code;
  std::string log;
  {
    StdoutCapture capture;
    for (uint32_t mcc = MCC_FIRST; mcc <= MCC_LAST; mcc++)
      EXPECT_EQ(mcc2countrycode(mcc), expected[mcc]) << mcc;
    log = capture.text();
  }
  EXPECT_NE(log.find("No dialing code for mcc 203"), std::string::npos);
  EXPECT_EQ(log.find("No dialing code for mcc 202"), std::string::npos);

  {
    StdoutCapture quiet;
    for (uint32_t mcc : {0u, 999u, 2922u, 2970u}) EXPECT_EQ(mcc2countrycode(mcc), 0u) << mcc;
    EXPECT_EQ(quiet.text(), "");
  }
  StdoutCapture range;
  EXPECT_EQ(mcc2countrycode(100), 0u);
  EXPECT_EQ(mcc2countrycode(751), 0u);
  log = range.text();
  EXPECT_NE(log.find("*** BUG *** mcc2countrycode: mcc 100 out of range"), std::string::npos);
  EXPECT_NE(log.find("mcc 751 out of range"), std::string::npos);
}

}  // namespace
