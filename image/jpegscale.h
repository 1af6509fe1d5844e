// JPEG decoding at reduced size: libjpeg-turbo scales by 1/2, 1/4 or 1/8
// inside the inverse DCT, which skips most of the work of a full-size
// decode. The result is handed to libgd as an ordinary true-colour image.
#pragma once

#include <cstddef>
#include <cstdint>

struct gdImageStruct;

// Decodes `data` at the smallest of 1/8, 1/4, 1/2 and 1/1 whose output is
// at least minWidth x minHeight. Null when the data does not decode, or for
// colour spaces this path leaves to libgd (CMYK). Warnings (a truncated scan)
// are ignored, as libgd's own decode does with ignore_warning.
gdImageStruct *jpeg_decode_scaled(const uint8_t *data, size_t len, uint32_t minWidth,
                                  uint32_t minHeight);
