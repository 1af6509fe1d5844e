// Phone number normalisation. See phoneutils.h.
#include "util/phoneutils.h"

#include <cstdio>
#include <cstring>

#include "util/mcc.h"

// Scanned linearly by phone_two_digit_code; phone_country_code checks the first two digits against
// this table after ruling out 1 and 7.
static const uint8_t TWO_DIGIT_CODES[] = {20, 27, 30, 31, 32, 33, 34, 36, 39, 40, 41, 43, 44, 45, 46,
                                          47, 48, 49, 51, 52, 53, 54, 55, 56, 57, 58, 60, 61, 62, 63,
                                          64, 65, 66, 81, 82, 84, 86, 90, 91, 92, 93, 94, 95, 98};

// Countries whose national numbers are short: a longer number starting
// with one of these is already international.
static const char *const SHORT_NUMBER_PREFIXES[] = {"220", "297", "354", "47",  "54",  "592",
                                                    "597", "64",  "65",  "673", "960", "961"};

enum : uint32_t {
  NATIONAL_DIGITS_MAX = 10,  // more is international
  SHORT_PREFIX_MIN = 9,      // more, with a short-number prefix, is international
  INTL_AFTER_11_MIN = 10,    // characters after "0011" that make it a prefix
};

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A code above 255 can never match, because every table entry fits in a byte.
bool phone_two_digit_code(uint32_t code) {
  for (uint8_t c : TWO_DIGIT_CODES)
    if (c == code) return true;
  return false;
}

const char *phone_strip_prefix(const char *number) {
  const char *p = number;
  while (*p == '+') p++;
  const char *zeros = p;
  while (*p == '0') p++;
  // "1" is only tested after '1', so p[1] is never read past the terminator. Examples: "+0011 44"
  // leaves " 44", "011234" leaves "234", and "01234" leaves "1234".
  if (p > zeros && p[0] == '1' && p[1] == '1') p += 2;
  return p;
}

int phone_digits(const char *number, bool strip_prefix, char *out, size_t cap) {
  if (!number || !out || cap == 0) return -1;
  const char *p = strip_prefix ? phone_strip_prefix(number) : number;
  size_t n = 0;
  // The loop stops at cap - 1 digits at most, so the terminator always fits. Characters that are
  // not digits are dropped silently.
  for (; *p && n < PHONE_DIGITS_MAX && n + 1 < cap; p++)
    if (is_digit(*p)) out[n++] = *p;
  out[n] = 0;
  return (int)n;
}

int phone_country_code(const char *number) {
  if (!number) return 0;
  if (strlen(number) <= 3) return -1;
  uint32_t n = 0;
  // Up to four leading digits are read, and printing n gives their count without leading zeros.
  // For "4420…", n is 4420 and d12 is 44, which is in the table, so the result is 44. For "3531…",
  // 35 is not in the table, so the last digit is dropped and the result is 353. A leading
  // non-digit makes n 0, so the result is 0.
  for (int i = 0; i < 4 && is_digit(number[i]); i++) n = n * 10 + (uint32_t)(number[i] - '0');
  char text[8];
  int digits = snprintf(text, sizeof text, "%u", n);
  uint32_t d1 = (uint32_t)(text[0] - '0');
  if (d1 == 1 || d1 == 7) return (int)d1;
  if (digits >= 2) {
    uint32_t d12 = d1 * 10 + (uint32_t)(text[1] - '0');
    if (phone_two_digit_code(d12)) return (int)d12;
  }
  if (digits < 3) return 0;
  return (int)(n / (digits == 4 ? 10 : 1));
}

static bool starts_with_short_prefix(const char *digits) {
  for (const char *prefix : SHORT_NUMBER_PREFIXES)
    if (strncmp(digits, prefix, strlen(prefix)) == 0) return true;
  return false;
}

int phone_normalize(const char *number, int cc, uint32_t mcc, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = 0;
  if (!number) return -1;
  const char *p = number;
  bool plus = false;
  // A '?' marks a number as international in the same way as '+'.
  while (*p == ' ' || *p == '+' || *p == '?') {
    if (*p != ' ') plus = true;
    p++;
  }
  uint32_t zeros = 0;
  while (*p == '0') {
    zeros++;
    p++;
  }
  // The length counted after "11" includes separators. "0011" followed by a short number is read
  // as a national number.
  if (zeros && p[0] == '1' && p[1] == '1' && strlen(p + 2) > INTL_AFTER_11_MIN) {
    p += 2;
    plus = true;
  }

  char digits[PHONE_NATIONAL_MAX + 1];
  uint32_t n = 0;
  for (; *p; p++) {
    char c = *p;
    if (c == '(' || c == ')' || c == ' ' || c == '-' || c == '.') continue;
    // The buffer holds PHONE_NATIONAL_MAX digits plus a terminator, so one more digit is rejected.
    if (!is_digit(c) || n == PHONE_NATIONAL_MAX) return -1;  // a "+" inside, a letter, too long
    digits[n++] = c;
  }
  digits[n] = 0;
  if (n == 0) return -1;

  int code = cc ? cc : (int)mcc2countrycode(mcc);
  bool international = plus || zeros > 1 || n > NATIONAL_DIGITS_MAX;
  // Without a local code the short-number countries are recognised by
  // their prefix; with one, a long national number stays national.
  if (!international && code < 1 && n > SHORT_PREFIX_MIN && starts_with_short_prefix(digits))
    international = true;
  int written;
  int result;
  if (international || code < 1) {
    written = snprintf(out, cap, "%s", digits);
    result = international ? 0 : 1;
  } else {
    // For "098765 43210" with cc 91, one zero is skipped and ten digits remain, so the number is
    // national and the result is "919876543210" with return value 1.
    written = snprintf(out, cap, "%d%s", code, digits);
    result = 1;
  }
  // On truncation the output is cleared, so a caller never sees a partial number.
  if (written < 0 || (size_t)written >= cap) {
    out[0] = 0;
    return -1;
  }
  return result;
}
