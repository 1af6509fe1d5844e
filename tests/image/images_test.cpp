// Pictures: type sniffing, header sizes and the limits, raw pixels, the
// scaling plan, reduced JPEG decodes and message thumbnails.
#include <gd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/richmessage.h"
#include "image/images.h"
#include "support/capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A w x h picture with a gradient and some texture, encoded as `type`.
Bytes make_picture(int type, int w, int h, int quality = 85) {
  // Pixels are written straight into tpixels: red follows x, green follows y and blue follows an
  // x^y pattern, so the picture is not flat. (x * 255) / w stays within 0 to 254 because x < w.
  gdImagePtr im = gdImageCreateTrueColor(w, h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      im->tpixels[y][x] = gdTrueColor((x * 255) / w, (y * 255) / h, ((x ^ y) * 7) & 0xff);
  int size = 0;
  // Any type other than PNG or GIF is encoded as JPEG at the given quality.
  void *p = type == IMAGE_PNG ? gdImagePngPtr(im, &size)
            : type == IMAGE_GIF ? gdImageGifPtr(im, &size)
                                : gdImageJpegPtr(im, &size, quality);
  // gd owns the encoded buffer, so it is copied out and released with gdFree before the image is
  // destroyed.
  Bytes out(static_cast<uint8_t *>(p), static_cast<uint8_t *>(p) + size);
  gdFree(p);
  gdImageDestroy(im);
  return out;
}

// Writes big-endian, as PNG stores sizes; the tests use it to rewrite the IHDR width at byte 16
// and the height at byte 20.
void put_be32(Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24); b[at + 1] = uint8_t(v >> 16); b[at + 2] = uint8_t(v >> 8); b[at + 3] = uint8_t(v);
}

// Offset of the first start-of-frame segment's length field in a JPEG.
size_t jpeg_sof(const Bytes &b) {
  // The search starts past the two-byte start-of-image marker and looks for FF C0, the baseline
  // frame marker. The returned offset points at its length field, so the height is at +3 and the
  // width at +5, two bytes each. A result of 0 means no such segment, which callers assert
  // against.
  for (size_t i = 2; i + 1 < b.size(); i++)
    if (b[i] == 0xff && b[i + 1] == 0xc0) return i + 2;
  return 0;
}

struct Decoded {
  uint32_t w = 0, h = 0;
};
// Decodes at full size with no error report asked for, and frees the image once its sides are
// read.
Decoded size_of(const EncodedImage &e) {
  Decoded d;
  gdImagePtr im = image_decode(e.data, e.length, 0, 0, nullptr);
  d.w = image_width(im);
  d.h = image_height(im);
  image_free(im);
  return d;
}

// Types are told by their first bytes. A GIF needs its full six-byte signature, a RIFF container
// counts only with WEBP inside, and an empty buffer is unknown.
TEST(ImageType, FirstBytes) {
  struct Case { std::string bytes; int type; } cases[] = {
    {"GIF89a\x01\x00\x01\x00", IMAGE_GIF},
    {"GIF87a", IMAGE_GIF},
    {std::string("\x89PNG\r\n\x1a\n", 8), IMAGE_PNG},
    {"RIFF\x10\x20\x30\x40WEBPVP8 ", IMAGE_WEBP},
    {std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11), IMAGE_JPEG},
    {std::string("\xff\xd8\xff\xe1\x00\x10" "eXiF", 10), IMAGE_JPEG},
    {std::string("\xff\xd8\xff\xdb", 4), IMAGE_JPEG},
    {"BM\x00\x00", IMAGE_BMP},
    {"MM\x00*", IMAGE_TIFF},
    {"II*\x00", IMAGE_TIFF},
    {"GIF8", IMAGE_UNKNOWN},
    {"RIFF\x10\x20\x30\x40WAVE", IMAGE_UNKNOWN},
    {"", IMAGE_UNKNOWN},
  };
  // The bytes are printed with a failure so the rows can be told apart.
  for (const Case &c : cases)
    EXPECT_EQ(image_type(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.type)
        << c.bytes;
}

// For each format gd writes here, the header alone gives the encoded 37 by 21.
TEST(ImageHeader, RealPicturesReportTheirSize) {
  for (int type : {IMAGE_JPEG, IMAGE_PNG, IMAGE_GIF}) {
    Bytes b = make_picture(type, 37, 21);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(image_header_size(b.data(), b.size(), &w, &h), IMAGE_HDR_OK) << type;
    EXPECT_EQ(w, 37u);
    EXPECT_EQ(h, 21u);
  }
}

// A small file claiming a huge picture is refused by its header alone, and
// never reaches the decoder.
TEST(ImageHeader, BombsAndEmptySidesAreRefused) {
  // 16384 by 2441 is 39,993,344 pixels and passes. 16385 on one side fails however small the other
  // side is. 7000 by 7000 is 49,000,000 pixels and fails on area alone, since each side is under
  // 16385. A zero side is a bad size.
  struct Case { uint32_t w, h; int result; } cases[] = {
    {16384, 2441, IMAGE_HDR_OK},           // 39.99 MP
    {16385, 10, IMAGE_HDR_TOO_LARGE},      // a side over the limit
    {7000, 7000, IMAGE_HDR_TOO_LARGE},     // 49 MP
    {0, 10, IMAGE_HDR_BAD_SIZE},
    {10, 0, IMAGE_HDR_BAD_SIZE},
  };
  Bytes png = make_picture(IMAGE_PNG, 8, 8);
  Bytes gif = make_picture(IMAGE_GIF, 8, 8);
  Bytes jpg = make_picture(IMAGE_JPEG, 8, 8);
  size_t sof = jpeg_sof(jpg);
  ASSERT_NE(sof, 0u);
  for (const Case &c : cases) {
    // Each row rewrites the same PNG and JPEG buffers, so only the sides change between rounds.
    put_be32(png, 16, c.w);
    put_be32(png, 20, c.h);
    jpg[sof + 3] = uint8_t(c.h >> 8); jpg[sof + 4] = uint8_t(c.h);
    jpg[sof + 5] = uint8_t(c.w >> 8); jpg[sof + 6] = uint8_t(c.w);
    uint32_t w, h;
    EXPECT_EQ(image_header_size(png.data(), png.size(), &w, &h), c.result) << c.w << "x" << c.h;
    EXPECT_EQ(image_header_size(jpg.data(), jpg.size(), &w, &h), c.result) << c.w << "x" << c.h;
    // A GIF stores each side as a 16-bit little-endian number at bytes 6 to 9, so only sizes that
    // fit are tried there; every row here fits.
    if (c.w <= 0xffff && c.h <= 0xffff) {
      gif[6] = uint8_t(c.w); gif[7] = uint8_t(c.w >> 8); gif[8] = uint8_t(c.h); gif[9] = uint8_t(c.h >> 8);
      EXPECT_EQ(image_header_size(gif.data(), gif.size(), &w, &h), c.result);
    }
    // A refused size must stop image_decode before any decoding, with the header's code in err.
    // The JPEG is also given a 64 by 64 minimum, so a reduced decode is refused as well.
    if (c.result != IMAGE_HDR_OK) {
      int err = 0;
      EXPECT_EQ(image_decode(png.data(), png.size(), 0, 0, &err), nullptr);
      EXPECT_EQ(err, c.result);
      EXPECT_EQ(image_decode(jpg.data(), jpg.size(), 64, 64, &err), nullptr);
      EXPECT_EQ(err, c.result);
    }
  }
}

TEST(ImageHeader, TruncatedHeadersAreRefused) {
  Bytes jpg = make_picture(IMAGE_JPEG, 8, 8);
  size_t sof = jpeg_sof(jpg);
  uint32_t w, h;
  // 4 bytes hold only the start marker and the next marker, 11 bytes end within the first
  // segments, and sof + 4 ends before the height's second byte.
  for (size_t cut : {size_t(4), size_t(11), sof + 4})
    EXPECT_EQ(image_header_size(jpg.data(), cut, &w, &h), IMAGE_HDR_TRUNCATED) << cut;
  Bytes png = make_picture(IMAGE_PNG, 8, 8);
  // 20 bytes hold the IHDR width but not the height.
  EXPECT_EQ(image_header_size(png.data(), 20, &w, &h), IMAGE_HDR_TRUNCATED);
  // A scan before any frame header.
  const uint8_t scan_first[] = {0xff, 0xd8, 0xff, 0xda, 0x00, 0x02, 0xff, 0xd9};
  // With no frame header before the scan there is no size to report, and that counts as truncated.
  EXPECT_EQ(image_header_size(scan_first, sizeof scan_first, &w, &h), IMAGE_HDR_TRUNCATED);
  // A body cut short still decodes (the rest is grey), as a partial download would.
  Bytes big = make_picture(IMAGE_JPEG, 256, 256);
  // Three quarters of a 256 by 256 JPEG still gives a picture.
  gdImagePtr im = image_decode(big.data(), big.size() * 3 / 4, 0, 0, nullptr);
  EXPECT_NE(im, nullptr);
  image_free(im);
}

// Raw pixel buffers are refused when they are too short for the picture. 10 by 10 needs 400 bytes
// at four bytes a pixel and 200 at two, so 399 and 199 give null and a log line; a zero height
// gives null too.
TEST(ImageRaw, StrideMustHoldTheRow) {
  std::vector<uint8_t> px(400, 0x80);
  {
    StdoutCapture log;
    EXPECT_EQ(image_create_from_RGBA8888(px.data(), 399, 10, 10), nullptr);
    EXPECT_TRUE(log.contains("*** BUG *** create_image_from_RGBA8888: bad len: 399"));
  }
  {
    StdoutCapture log;
    EXPECT_EQ(image_create_from_RGBA8888(px.data(), 400, 10, 0), nullptr);
    EXPECT_EQ(image_create_from_RGB565(px.data(), 199, 10, 10), nullptr);
    EXPECT_TRUE(log.contains("create_image_from_RGBA565: bad len: 199"));
  }
  // With the full 400 bytes, the last pixel at (9, 9) is filled from the buffer and shows its 0x80
  // grey.
  gdImagePtr im = image_create_from_RGBA8888(px.data(), 400, 10, 10);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageGetTrueColorPixel(im, 9, 9), gdTrueColor(0x80, 0x80, 0x80));
  image_free(im);
}

// Five-bit and four-bit channels at their maximum widen to 255. Four-bit alpha 15 comes out as
// gd's opaque alpha 0.
TEST(ImageRaw, NarrowFormatsWidenToEightBits) {
  const uint8_t red565[] = {0x00, 0xf8};          // 0xf800: full red
  const uint8_t green4444[] = {0x0f, 0x0f};       // 0x0f0f: full green, alpha 15
  gdImagePtr a = image_create_from_RGB565(red565, 2, 1, 1);
  gdImagePtr b = image_create_from_RGBA4444(green4444, 2, 1, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(gdImageGetTrueColorPixel(a, 0, 0), gdTrueColor(255, 0, 0));
  EXPECT_EQ(gdImageGetTrueColorPixel(b, 0, 0), gdTrueColor(0, 255, 0));
  image_free(a);
  image_free(b);
}

// Offsets are measured in the scaled picture before the crop. 800 by 400 fitted to 100 tall is 200
// wide, so a centred 100 crop starts at 50 and an end crop at 100. The panorama's 4:1 is narrowed
// to 1.5, giving 400 by 267 (400 / 1.5 rounded); scaled to 267 tall the picture is about 1067
// wide, and (1067 - 400) / 2 is about 333. A max area of 10000 brings 1000 by 1000 down to 100 by
// 100.
TEST(ImagePlan, SizesAndCrops) {
  struct Case {
    const char *name;
    uint32_t w, h;
    uint16_t tw, th, maxDim;
    float maxRatio;
    int32_t maxArea, align;
    int32_t outW, outH, offX, offY;
  } cases[] = {
    {"longer side to maxDimension", 4000, 3000, 0, 0, 400, 0, 0, 0, 400, 300, 0, 0},
    {"portrait maxDimension", 3000, 4000, 0, 0, 400, 0, 0, 0, 300, 400, 0, 0},
    {"no enlarging", 100, 50, 0, 0, 400, 0, 0, 0, 100, 50, 0, 0},
    {"one target keeps the aspect", 800, 400, 200, 0, 0, 0, 0, 0, 200, 100, 0, 0},
    {"square crop, centred", 800, 400, 100, 100, 0, 0, 0, 0, 100, 100, 50, 0},
    {"square crop, start", 800, 400, 100, 100, 0, 0, 0, 1, 100, 100, 0, 0},
    {"square crop, end", 800, 400, 100, 100, 0, 0, 0, 2, 100, 100, 100, 0},
    {"panorama to ratio 1.5", 4000, 1000, 0, 0, 400, 1.5f, 0, 0, 400, 267, 333, 0},
    {"max area", 1000, 1000, 0, 0, 0, 0, 10000, 0, 100, 100, 0, 0},
  };
  for (const Case &c : cases) {
    ImageEncodeOptions o;
    // Rows leave unused options at 0 and rely on the memset for every field they do not set.
    memset(&o, 0, sizeof o);
    o.width = c.tw; o.height = c.th; o.maxDimension = c.maxDim; o.maxRatio = c.maxRatio;
    o.maxArea = c.maxArea; o.alignment = c.align;
    ImagePlan pl;
    image_plan(c.w, c.h, &o, &pl);
    EXPECT_EQ(pl.outWidth, c.outW) << c.name;
    EXPECT_EQ(pl.outHeight, c.outH) << c.name;
    EXPECT_EQ(pl.offsetX, c.offX) << c.name;
    EXPECT_EQ(pl.offsetY, c.offY) << c.name;
  }
}

// Decoding shrinks a JPEG by 8, 4 or 2 only while both sides stay at or above the minimum asked
// for. 200 by 150 allows 1/8, 201 wide needs 1/4 (400 by 300) and 301 tall needs 1/2. 1000 wide
// gets no reduction, and a 0 by 0 minimum decodes full size.
TEST(ImageDecode, JpegIsReducedOnlyAsFarAsAsked) {
  Bytes jpg = make_picture(IMAGE_JPEG, 1600, 1200);
  struct Case { uint32_t minW, minH, w, h; } cases[] = {
    {0, 0, 1600, 1200}, {200, 150, 200, 150}, {201, 150, 400, 300}, {400, 300, 400, 300},
    {400, 301, 800, 600}, {1000, 10, 1600, 1200},
  };
  for (const Case &c : cases) {
    gdImagePtr im = image_decode(jpg.data(), jpg.size(), c.minW, c.minH, nullptr);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(image_width(im), c.w) << c.minW << "x" << c.minH;
    EXPECT_EQ(image_height(im), c.h);
    image_free(im);
  }
}

TEST(ImageEncode, ByteBudgetLowersTheQuality) {
  Bytes jpg = make_picture(IMAGE_JPEG, 600, 600, 95);
  ImageEncodeOptions o;
  memset(&o, 0, sizeof o);
  o.quality = 95;
  // The encoder allocates data, which is freed with free at the end.
  EncodedImage full = {0, nullptr}, small = {0, nullptr};
  ASSERT_EQ(image_encode_data(jpg.data(), jpg.size(), &o, &full), 0);
  // The budget is a third of the unlimited size. The result fits while keeping its 600 width, so
  // quality was lowered, not the size.
  o.maxBytes = int32_t(full.length / 3);
  ASSERT_EQ(image_encode_data(jpg.data(), jpg.size(), &o, &small), 0);
  EXPECT_LE(small.length, uint32_t(o.maxBytes));
  EXPECT_EQ(size_of(small).w, 600u);
  free(full.data);
  free(small.data);
}

struct ThumbCase {
  const char *name;
  int w, h;
  const char *title, *subtitle, *message;
  uint32_t fileflags;
  uint32_t datalen;
  uint32_t outW, outH;
};

TEST(Thumbnails, SizesFollowShapeAndTexts) {
  ThumbCase cases[] = {
    {"landscape", 1600, 1200, nullptr, nullptr, nullptr, 0, 0, 400, 300},
    {"portrait, ratio 1.3", 600, 1200, nullptr, nullptr, nullptr, 0, 0, 308, 400},
    {"portrait with title and subtitle: 1.1", 600, 1200, "t", "s", nullptr, 0, 0, 364, 400},
    {"portrait with three texts: 1.01", 600, 1200, "t", "s", "m", 0, 0, 396, 400},
    {"portrait shown landscape (bit 6)", 600, 1200, nullptr, nullptr, nullptr, 0x40, 0, 400, 267},
    {"landscape shown portrait (bit 7)", 1200, 600, nullptr, nullptr, nullptr, 0x80, 0, 308, 400},
    {"20000 bytes of text: 200 pixels", 1600, 1200, nullptr, nullptr, nullptr, 0, 20000, 200, 150},
    {"12000 bytes of text: 300 pixels", 1600, 1200, nullptr, nullptr, nullptr, 0, 12000, 300, 225},
  };
  for (const ThumbCase &c : cases) {
    Bytes jpg = make_picture(IMAGE_JPEG, c.w, c.h);
    MessageBundle b;
    // Zeroing leaves every text pointer null unless the row sets it.
    memset(&b, 0, sizeof b);
    b.title = c.title; b.subtitle = c.subtitle; b.message = c.message;
    b.fileflags = c.fileflags;
    b.datalen = c.datalen;
    EncodedImage t = {0, nullptr}, s = {0, nullptr};
    ASSERT_EQ(create_thumbnails_data(jpg.data(), jpg.size(), &t, &s, false, &b), 0) << c.name;
    Decoded d = size_of(t);
    EXPECT_EQ(d.w, c.outW) << c.name;
    EXPECT_EQ(d.h, c.outH) << c.name;
    // The thumbnail may use at most 30000 bytes, or 30464 less datalen when that is smaller: 10464
    // for 20000.
    EXPECT_LE(t.length, uint32_t(std::min(30000, 30464 - int(c.datalen ? c.datalen : 0))));
    Decoded sd = size_of(s);
    EXPECT_LE(std::max(sd.w, sd.h), 200u) << c.name;  // the blurred variant
    // The blurred variant has its own cap of 22000 bytes.
    EXPECT_LE(s.length, 22000u);
    free(t.data);
    free(s.data);
  }
}

TEST(Thumbnails, BudgetFromTheTexts) {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.datalen = 20000;
  ImageEncodeOptions o;
  // With datalen 20000, thumbnail_options leaves 30464 - 20000 = 10464 bytes and caps the side at
  // 200.
  thumbnail_options(4000, 3000, false, false, &b, &o);
  EXPECT_EQ(o.maxBytes, 10464);
  EXPECT_EQ(o.maxDimension, 200);
  b.datalen = 0;
  std::string text(99, 'x');
  b.message = text.c_str();  // 100 with its terminator
  // With both flags set and a 100-byte message, the budget is 22000 bytes at quality 60, without
  // blur.
  thumbnail_options(4000, 3000, true, true, &b, &o);
  EXPECT_EQ(o.maxBytes, 22000);
  EXPECT_EQ(o.quality, 60);
  EXPECT_EQ(o.blur, 0);
}

// A null image fails with a BUG log line. A PNG whose header claims 20000 by 20000 is refused as
// too large, and bytes that are no picture fail too, leaving t.data null.
TEST(Thumbnails, RefusedPicturesAndMissingImage) {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  EncodedImage t = {0, nullptr};
  {
    StdoutCapture log;
    EXPECT_EQ(create_thumbnails(nullptr, &t, nullptr, false, &b), -1);
    EXPECT_TRUE(log.contains("*** BUG *** create_thumbnails: img empty"));
  }
  Bytes png = make_picture(IMAGE_PNG, 8, 8);
  // 20000 on a side is over the 16384 side limit seen in the header tests.
  put_be32(png, 16, 20000);
  put_be32(png, 20, 20000);
  StdoutCapture log;
  EXPECT_EQ(create_thumbnails_data(png.data(), png.size(), &t, nullptr, false, &b), -1);
  EXPECT_TRUE(log.contains("picture too large"));
  const uint8_t junk[] = "not a picture at all";
  EXPECT_EQ(create_thumbnails_data(junk, sizeof junk, &t, nullptr, false, &b), -1);
  EXPECT_EQ(t.data, nullptr);
}

}  // namespace
