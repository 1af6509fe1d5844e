// The date-time object.
#include "api/datetime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/zalvio.h"
#include "core/izalvio.h"
#include "util/datefields.h"

enum : uint32_t {
  DATE_TEXT_SIZE = 32,
};

static const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only the timestamp is stored; the calendar fields stay zero until getDate or getTime fills them.
ZalvioDateTimeImpl::ZalvioDateTimeImpl(uint64_t ms) {
  timestamp = ms;
  daysAgo = 0;
  year = 0;
  month = day = hour = minute = second = 0;
  dateText = nullptr;
  timeText = nullptr;
}

ZalvioDateTimeImpl::~ZalvioDateTimeImpl() { clear_texts(); }

// The texts are strdup copies owned by the object, so pointers handed out by getDate or getTime
// become invalid here.
void ZalvioDateTimeImpl::clear_texts() {
  free(dateText);
  free(timeText);
  dateText = nullptr;
  timeText = nullptr;
}

static bool month_valid(uint8_t m) { return m >= 1 && m <= 12; }

// Asks the engine for the calendar fields of the timestamp. An undated time
// leaves year and month 0, so the object reads as invalid.
bool ZalvioDateTimeImpl::fill() {
  IZalvio *engine = get_api();
  DateFields f;
  if (!engine || engine->fill_date(timestamp, &f) != 0) return false;
  daysAgo = f.days_ago;
  // Engine years count from 2000: f.year 24 with month 3 gives 2024; an invalid month leaves year
  // 0, which isValid rejects.
  year = month_valid(f.month) ? (uint16_t)(f.year + 2000) : 0;
  month = f.month;
  day = f.day;
  hour = f.hour;
  minute = f.minute;
  second = f.second;
  return true;
}

int ZalvioDateTimeImpl::isValid() { return timestamp != 0 && month_valid(month) && year != 0; }

// Returns 0 for a zero timestamp without asking the engine, otherwise 1 only when fill succeeds;
// either way the cached texts are gone.
int ZalvioDateTimeImpl::setTimestamp(uint64_t ms) {
  clear_texts();
  timestamp = ms;
  year = 0;
  month = day = hour = minute = second = 0;
  daysAgo = 0;
  if (ms == 0) return 0;
  return fill() ? 1 : 0;
}

const char *ZalvioDateTimeImpl::getMonthName() {
  return month_valid(month) ? kMonthNames[month - 1] : nullptr;
}

const char *ZalvioDateTimeImpl::getDate(int monthFirst) {
  if (dateText) return dateText;
  // Year 0 means never filled or undated, so for an undated time fill runs again on every call.
  if (year == 0 && !fill()) return nullptr;
  if (!isValid()) return nullptr;
  char text[DATE_TEXT_SIZE];
  // Gives "Mar 05, 2024" or "05 Mar 2024"; the text is cached, so a later call with the other
  // order returns the first format until setTimestamp clears it.
  if (monthFirst)
    snprintf(text, sizeof text, "%s %02d, %d", getMonthName(), day, year);
  else
    snprintf(text, sizeof text, "%02d %s %d", day, getMonthName(), year);
  dateText = strdup(text);
  return dateText;
}

// An undated time has no time of day either: its zeroed fields would read
// as midnight.
const char *ZalvioDateTimeImpl::getTime(int withSeconds) {
  if (timeText) return timeText;
  if (year == 0 && !fill()) return nullptr;
  if (!isValid() || hour > 23 || minute > 59 || second > 59) return nullptr;
  char text[DATE_TEXT_SIZE];
  if (withSeconds)
    snprintf(text, sizeof text, "%02d:%02d:%02d", hour, minute, second);
  else
    snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  timeText = strdup(text);
  return timeText;
}
