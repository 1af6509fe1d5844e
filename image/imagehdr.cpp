// Image type sniffing and header sizes. See imagehdr.h.
#include "image/imagehdr.h"

#include <cstring>

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// PNG: signature, then the IHDR chunk (length, "IHDR", width, height; big endian).
enum : size_t { PNG_IHDR_TYPE = 12, PNG_WIDTH = 16, PNG_HEIGHT = 20, PNG_HEADER_LEN = 24 };
// GIF: "GIF87a"/"GIF89a", then the logical screen's width and height (little endian).
enum : size_t { GIF_WIDTH = 6, GIF_HEIGHT = 8, GIF_HEADER_LEN = 10 };

// JPEG markers the size search needs.
enum : uint8_t {
  JPEG_SOI = 0xd8,
  JPEG_EOI = 0xd9,
  JPEG_SOS = 0xda,
  JPEG_TEM = 0x01,
  JPEG_RST0 = 0xd0,
  JPEG_RST7 = 0xd7,
  JPEG_DHT = 0xc4,
  JPEG_JPG = 0xc8,
  JPEG_DAC = 0xcc,
};

// Reads a big-endian 16-bit value, used for JPEG segment lengths and frame sides. Callers must
// first check that two bytes remain.
uint32_t be16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
// Reads the little-endian 16-bit value of the GIF logical screen, where the low byte comes first:
// the bytes 0x40 0x01 give 320.
uint32_t le16(const uint8_t *p) { return (uint32_t(p[1]) << 8) | p[0]; }
uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Compares n bytes with both sides folded to lower case, so "JFIF", "jfif" and "Jfif" at offset 6
// all match. p must hold n readable bytes.
bool same_letters(const uint8_t *p, const char *word, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c >= 'A' && c <= 'Z') c = uint8_t(c - 'A' + 'a');
    uint8_t w = uint8_t(word[i]);
    if (w >= 'A' && w <= 'Z') w = uint8_t(w - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

// Start-of-frame markers lie in the 0xc0..0xcf range. DHT, JPG and DAC share that range but carry
// no frame size, so they are excluded.
bool is_sof(uint8_t m) {
  return m >= 0xc0 && m <= 0xcf && m != JPEG_DHT && m != JPEG_JPG && m != JPEG_DAC;
}

// Walks the JPEG segments up to the first start-of-frame.
int jpeg_size(const uint8_t *d, size_t len, uint32_t *w, uint32_t *h) {
  // Only a buffer that opens with the SOI marker is walked. Sniffed JPEGs that matched on the APP
  // text alone end here as unsupported.
  if (len < 2 || d[0] != 0xff || d[1] != JPEG_SOI) return IMAGE_HDR_UNSUPPORTED;
  size_t i = 2;
  for (;;) {
    while (i < len && d[i] != 0xff) i++;  // stray bytes between segments
    while (i < len && d[i] == 0xff) i++;  // fill bytes
    // Running out of bytes while looking for the next marker means the frame header is not within
    // the given length.
    if (i >= len) return IMAGE_HDR_TRUNCATED;
    uint8_t m = d[i++];
    // These markers stand alone with no length field, so the walk goes straight on to the next
    // marker.
    if (m == JPEG_TEM || (m >= JPEG_RST0 && m <= JPEG_RST7) || m == JPEG_SOI) continue;
    if (m == JPEG_EOI || m == JPEG_SOS) return IMAGE_HDR_TRUNCATED;  // no frame before the scan
    // Every other segment has a two-byte big-endian length. That length counts its own two bytes
    // but not the marker, so a length below 2 cannot be well formed.
    if (len - i < 2) return IMAGE_HDR_TRUNCATED;
    uint32_t seglen = be16(d + i);
    if (seglen < 2) return IMAGE_HDR_TRUNCATED;
    if (is_sof(m)) {
      // length, precision, height, width
      if (seglen < 7 || len - i < 7) return IMAGE_HDR_TRUNCATED;
      *h = be16(d + i + 3);
      *w = be16(d + i + 5);
      return IMAGE_HDR_OK;
    }
    // Before the skip, the segment is checked against the bytes that remain, so i never passes
    // len. A segment that ends exactly at len leaves i == len, and the next pass reports
    // TRUNCATED.
    if (len - i < seglen) return IMAGE_HDR_TRUNCATED;
    i += seglen;
  }
}

}  // namespace

int image_type(const uint8_t *d, size_t len) {
  if (!d) return IMAGE_UNKNOWN;
  // The APP0/APP1 identifier sits at offset 6, after the two marker pairs and the segment length.
  // The leading bytes are not checked by this test.
  if (len >= 10 && (same_letters(d + 6, "jfif", 4) || same_letters(d + 6, "exif", 4)))
    return IMAGE_JPEG;
  if (len >= 8 && memcmp(d, kPngSignature, 8) == 0) return IMAGE_PNG;
  if (len >= 12 && memcmp(d, "RIFF", 4) == 0 && memcmp(d + 8, "WEBP", 4) == 0) return IMAGE_WEBP;
  if (len >= 6 && (memcmp(d, "GIF87a", 6) == 0 || memcmp(d, "GIF89a", 6) == 0)) return IMAGE_GIF;
  // A JPEG without an APP0 or APP1 segment still starts with SOI and a marker.
  if (len >= 3 && d[0] == 0xff && d[1] == JPEG_SOI && d[2] == 0xff) return IMAGE_JPEG;
  if (len >= 2 && memcmp(d, "BM", 2) == 0) return IMAGE_BMP;
  // BMP, WebP and TIFF are recognised, but image_header_size has no size reader for them, so they
  // end as IMAGE_HDR_UNSUPPORTED.
  if (len >= 2 && (memcmp(d, "MM", 2) == 0 || memcmp(d, "II", 2) == 0)) return IMAGE_TIFF;
  return IMAGE_UNKNOWN;
}

int image_size_allowed(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0) return IMAGE_HDR_BAD_SIZE;
  if (w > IMAGE_MAX_SIDE || h > IMAGE_MAX_SIDE) return IMAGE_HDR_TOO_LARGE;
  // Both sides can pass the side limit and still be refused by this check: 16384 x 4000 =
  // 65,536,000 pixels, which is above IMAGE_MAX_PIXELS.
  if (uint64_t(w) * h > IMAGE_MAX_PIXELS) return IMAGE_HDR_TOO_LARGE;
  return IMAGE_HDR_OK;
}

int image_header_size(const uint8_t *d, size_t len, uint32_t *width, uint32_t *height) {
  uint32_t w = 0, h = 0;
  int r;
  // Each branch sets r and, when it reads them, w and h. A failed read leaves the sizes at 0.
  switch (image_type(d, len)) {
    case IMAGE_PNG:
      if (len < PNG_HEADER_LEN) {
        r = IMAGE_HDR_TRUNCATED;
      } else if (memcmp(d + PNG_IHDR_TYPE, "IHDR", 4) != 0) {
        r = IMAGE_HDR_UNSUPPORTED;
      } else {
        w = be32(d + PNG_WIDTH);
        h = be32(d + PNG_HEIGHT);
        r = IMAGE_HDR_OK;
      }
      break;
    case IMAGE_GIF:
      if (len < GIF_HEADER_LEN) {
        r = IMAGE_HDR_TRUNCATED;
      } else {
        w = le16(d + GIF_WIDTH);
        h = le16(d + GIF_HEIGHT);
        r = IMAGE_HDR_OK;
      }
      break;
    case IMAGE_JPEG:
      r = jpeg_size(d, len, &w, &h);
      break;
    default:
      r = IMAGE_HDR_UNSUPPORTED;
  }
  if (width) *width = w;
  if (height) *height = h;
  // Only a size that was actually read is checked against the limits. Any read error is returned
  // as it is, after the out sizes have been written.
  return r == IMAGE_HDR_OK ? image_size_allowed(w, h) : r;
}

// Returns static strings that the caller must not free. A value outside the IMAGE_HDR_* set gives
// "unknown".
const char *image_header_error(int r) {
  switch (r) {
    case IMAGE_HDR_OK: return "ok";
    case IMAGE_HDR_UNSUPPORTED: return "unsupported format";
    case IMAGE_HDR_TRUNCATED: return "truncated header";
    case IMAGE_HDR_BAD_SIZE: return "bad len";
    case IMAGE_HDR_TOO_LARGE: return "picture too large";
  }
  return "unknown";
}
