// Picture headers. See picture_header.h.
#include "http/picture_header.h"

#include <cstring>

static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

enum : size_t {
  PNG_IHDR_END = 24,  // signature, chunk length and type, width, height
  GIF_SCREEN_END = 10,
};

static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
static uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t le16(const uint8_t *p) { return (uint32_t)p[1] << 8 | p[0]; }

static int read_png(const uint8_t *d, size_t len, PictureHeader *h) {
  if (len < PNG_IHDR_END || memcmp(d + 12, "IHDR", 4) != 0) return -1;
  h->kind = PICTURE_PNG;
  h->width = be32(d + 16);
  h->height = be32(d + 20);
  return 0;
}

static int read_gif(const uint8_t *d, size_t len, PictureHeader *h) {
  if (len < GIF_SCREEN_END) return -1;
  h->kind = PICTURE_GIF;
  h->width = le16(d + 6);
  h->height = le16(d + 8);
  return 0;
}

// Start-of-frame markers carry the size; C4 (Huffman tables), C8
// (reserved) and CC (arithmetic coding) share the range but do not.
static bool is_sof(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments after SOI up to the first frame header.
static int read_jpeg(const uint8_t *d, size_t len, PictureHeader *h) {
  size_t i = 2;
  while (i + 4 <= len) {
    if (d[i] != 0xFF) return -1;
    uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      i++;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {  // no length
      i += 2;
      continue;
    }
    size_t seg = be16(d + i + 2);
    if (seg < 2) return -1;
    if (is_sof(marker)) {
      if (i + 9 > len) return -1;
      h->kind = PICTURE_JPEG;
      h->height = be16(d + i + 5);
      h->width = be16(d + i + 7);
      return 0;
    }
    if (marker == 0xD9 || marker == 0xDA) return -1;  // end, or scan data before any frame
    i += 2 + seg;
  }
  return -1;
}

int picture_header_read(const uint8_t *data, size_t len, PictureHeader *h) {
  *h = PictureHeader();
  int rc = -1;
  if (len >= sizeof kPngSignature && memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
    rc = read_png(data, len, h);
  } else if (len >= 6 && (memcmp(data, "GIF87a", 6) == 0 || memcmp(data, "GIF89a", 6) == 0)) {
    rc = read_gif(data, len, h);
  } else if (len >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    rc = read_jpeg(data, len, h);
  }
  if (rc == 0 && (h->width == 0 || h->height == 0)) rc = -1;
  if (rc != 0) *h = PictureHeader();
  return rc;
}
