// Country calling codes of mobile country codes (MCC), as the SIM reports
// them: a phone number typed without its country takes the calling code of
// the network the device is on.
#pragma once

#include <cstdint>

enum : uint32_t {
  MCC_FIRST = 202,
  MCC_LAST = 750,
};

// The calling code of `mcc`, or 0. The values some platforms report for "no
// network" (0, 999, 2922, 2970) give 0 quietly; an MCC in the table without
// a code, or outside it, gives 0 and is logged.
uint32_t mcc2countrycode(uint32_t mcc);
