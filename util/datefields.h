// Calendar fields of a message time: the one date computation of the
// library. Engines answer their date operation with date_fields_fill, and
// the public date-time object shows what the engine answered, so every date
// the library shows is computed the same way. libc only.
#pragma once

#include <cstdint>

// Calendar fields of a timestamp in local time. All zero for a time the
// engine does not date (up to the end of 2017, UTC).
struct DateFields {
  uint16_t days_ago;  // local midnights between the time and now
  uint8_t year;       // years since 2000
  uint8_t month;      // 1..12
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
};

enum : uint64_t {
  DATE_FIRST_VALID_MS = 1514764800000ull,  // 2018-01-01 00:00:00 UTC
};

// Fills `out` for `ms` as seen at `now_ms`; 0, or -1 when the local time
// cannot be computed (out is zeroed then).
int date_fields_fill(uint64_t ms, uint64_t now_ms, DateFields *out);
