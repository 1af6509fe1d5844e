// The kind and pixel size of a picture, read from its header alone.
//
// A preview picture comes from any web site. Before it is handed to a
// decoder (which allocates width x height pixels up front), its header is
// read here so that a small file claiming an enormous canvas, a
// decompression bomb, can be refused without decoding a byte of it.
// PNG (IHDR), GIF (logical screen) and JPEG (the first SOFn segment) are
// read; the bytes are hostile and every read is bounded by `len`.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
  PICTURE_UNKNOWN = 0,
  PICTURE_PNG = 1,
  PICTURE_JPEG = 2,
  PICTURE_GIF = 3,
};

struct PictureHeader {
  uint8_t kind = PICTURE_UNKNOWN;
  uint32_t width = 0;
  uint32_t height = 0;
};

// 0 with *h filled, or -1 when the bytes are no picture of a known kind or
// its header is cut short or gives a zero size.
int picture_header_read(const uint8_t *data, size_t len, PictureHeader *h);
