// Image formats recognised from their first bytes, and the picture size read
// from the header alone.
//
// Every picture the library decodes comes from outside: a file a peer sent,
// a page's preview image, an application's buffer. A few hundred bytes of a
// PNG or JPEG can claim a picture of a billion pixels, and the decoder would
// allocate it before reading a single row. So the size is read here first,
// from the PNG IHDR chunk, the JPEG start-of-frame segment or the GIF
// logical screen, and anything over the limits below is refused before the
// decoder sees it. The input is treated as hostile: every read is bounded
// by the given length.
#pragma once

#include <cstddef>
#include <cstdint>

// Image types, as the first bytes tell them.
enum : int {
  IMAGE_UNKNOWN = 0,
  IMAGE_JPEG = 1,  // "JFIF" or "Exif" at offset 6 (any case), or an FF D8 FF start
  IMAGE_PNG = 2,   // 89 'P' 'N' 'G' 0D 0A 1A 0A
  IMAGE_BMP = 3,   // "BM"
  IMAGE_WEBP = 4,  // "RIFF", 4 bytes, "WEBP"
  IMAGE_TIFF = 5,  // "MM" or "II"
  IMAGE_GIF = 6,   // "GIF87a" or "GIF89a"
};

// The largest picture the library will decode.
enum : uint32_t {
  IMAGE_MAX_SIDE = 16384,
  IMAGE_MAX_PIXELS = 40000000,
};

// Results of image_header_size.
enum : int {
  IMAGE_HDR_OK = 0,
  IMAGE_HDR_UNSUPPORTED = -1,  // not JPEG, PNG or GIF
  IMAGE_HDR_TRUNCATED = -2,    // the size is not within the bytes given
  IMAGE_HDR_BAD_SIZE = -3,     // a side of 0
  IMAGE_HDR_TOO_LARGE = -4,    // over IMAGE_MAX_SIDE or IMAGE_MAX_PIXELS
};

// The type of the picture starting at `data` (IMAGE_*; IMAGE_UNKNOWN when
// too short or not recognised).
int image_type(const uint8_t *data, size_t len);

// Reads the picture's width and height from its header and checks them
// against the limits. IMAGE_HDR_OK with *width and *height set, else one of
// the IMAGE_HDR_* errors (the sizes are then set when they were read).
int image_header_size(const uint8_t *data, size_t len, uint32_t *width, uint32_t *height);

// IMAGE_HDR_OK when a picture of this size may be decoded, else
// IMAGE_HDR_BAD_SIZE or IMAGE_HDR_TOO_LARGE.
int image_size_allowed(uint32_t width, uint32_t height);

// Text of an IMAGE_HDR_* result, for log lines.
const char *image_header_error(int result);
