// The calendar fields of a timestamp in local time.
#include "util/datefields.h"

#include <cstring>
#include <ctime>

enum : uint32_t {
  SECONDS_PER_DAY = 86400,
};

// Local midnight at the start of the day of `t`.
static time_t local_midnight(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return t;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // midnight may lie on the other side of a DST change
  return mktime(&tm);
}

int date_fields_fill(uint64_t ms, uint64_t now_ms, DateFields *out) {
  memset(out, 0, sizeof *out);
  if (ms < DATE_FIRST_VALID_MS) return 0;
  time_t t = (time_t)(ms / 1000);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return -1;
  time_t midnight = local_midnight((time_t)(now_ms / 1000));
  if (t < midnight) {
    uint64_t days = (uint64_t)(midnight - t) / SECONDS_PER_DAY + 1;
    out->days_ago = days > UINT16_MAX ? UINT16_MAX : (uint16_t)days;
  }
  out->second = (uint8_t)tm.tm_sec;
  out->minute = (uint8_t)tm.tm_min;
  out->hour = (uint8_t)tm.tm_hour;
  out->day = (uint8_t)tm.tm_mday;
  out->month = (uint8_t)(tm.tm_mon + 1);
  out->year = (uint8_t)(tm.tm_year + 1900 - 2000);
  return 0;
}
