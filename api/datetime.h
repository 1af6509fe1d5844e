// The date-time object: turns a message time into calendar fields and
// display texts.
//
// The calendar fields come from the engine's date operation (fill_date),
// reached through get_api, so that every date the library shows (message
// objects here, delivered records in the application layer) is computed
// the same way (util/datefields.h).
#pragma once

#include <cstdint>

#include "include/zalvio_datetime.h"

class ZalvioDateTimeImpl : public ZalvioDateTime {
 public:
  explicit ZalvioDateTimeImpl(uint64_t ms);
  ~ZalvioDateTimeImpl() override;

  int isValid() override;
  int setTimestamp(uint64_t ms) override;
  const char *getMonthName() override;
  const char *getDate(int monthFirst) override;
  const char *getTime(int withSeconds) override;

 private:
  bool fill();
  void clear_texts();
};
