// Phone numbers as people type them, turned into international digits so
// that two ways of writing one number compare equal: "+91 98765-43210",
// "098765 43210" typed in India and "0091 9876543210" all become
// "919876543210". Also the country calling code a number starts with.
//
// Input is ASCII text from the user's address book: anything else makes a
// number invalid, never a longer output.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  PHONE_DIGITS_MAX = 16,      // digits phone_digits writes
  PHONE_NATIONAL_MAX = 15,    // digits a number may have
  PHONE_NORMALIZED_CAP = 24,  // enough for any calling code, the digits and a terminator
};

// Writes at most PHONE_DIGITS_MAX digits of `number` (after the
// international prefix when `strip_prefix`) and a terminator into `out`
// (capacity `cap`, at least 1). Other characters are skipped. Returns the
// count of digits written, or -1 without a number or buffer.
int phone_digits(const char *number, bool strip_prefix, char *out, size_t cap);

// The international prefix removed: every leading "+", then leading "0"s,
// then "11" when zeros came before it ("0011" goes whole, "01" keeps its 1).
const char *phone_strip_prefix(const char *number);

// The calling code an international number starts with: 1 and 7 are one
// digit, the codes of phone_two_digit_code two, every other code three.
// 0 for no number, -1 for one of at most 3 characters.
int phone_country_code(const char *number);

// True for a two-digit country calling code.
bool phone_two_digit_code(uint32_t code);

// International digits of `number` into `out` (capacity `cap`). A number
// written internationally (a "+", two leading zeros, more than 10 digits)
// keeps its digits: 0. A national one gets the calling code `cc`, or when
// `cc` is 0 the code of `mcc`, in front: 1 (without a code its digits stay
// as they are). An invalid number leaves `out` empty: -1.
int phone_normalize(const char *number, int cc, uint32_t mcc, char *out, size_t cap);
