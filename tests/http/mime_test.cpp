// Classifying what a preview fetched: content types and picture headers.
#include "http/mime.h"

#include <gtest/gtest.h>

#include <string>

#include "http/picture_header.h"

TEST(Mime, FromContentType) {
  struct Case {
    const char *text;
    int rc;
    uint8_t major, minor;
    const char *type;
  } cases[] = {
      {"text/html; charset=utf-8", 0, MIME_TEXT, MIME_MINOR_HTML, "text/html"},
      {"Text/HTML", 0, MIME_TEXT, MIME_MINOR_HTML, "text/html"},
      {"image/png", 0, MIME_IMAGE, MIME_MINOR_PNG, "image/png"},
      {"image/jpeg", 0, MIME_IMAGE, MIME_MINOR_JPEG, "image/jpeg"},
      {"image/svg+xml", 0, MIME_IMAGE, 0, "image/svg"},
      {"application/pdf", 0, MIME_APPLICATION, MIME_MINOR_PDF, "application/pdf"},
      {"video/mp4", 0, MIME_VIDEO, 0, "video/mp4"},
      {"x-custom/thing", 0, MIME_UNKNOWN, 0, "x-custom/thing"},
      {"application/vnd.a-very-long-vendor-type-name", 0, MIME_APPLICATION, 0, "application/vnd"},
      {"nonsense", -1, MIME_UNKNOWN, 0, ""},
  };
  for (const auto &c : cases) {
    MimeType m;
    EXPECT_EQ(mime_from_content_type(c.text, &m), c.rc) << c.text;
    EXPECT_EQ(m.major, c.major) << c.text;
    EXPECT_EQ(m.minor, c.minor) << c.text;
    EXPECT_STREQ(m.type, c.type) << c.text;
  }
  EXPECT_EQ(mime_charset("text/html; Charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(mime_charset("<meta charset=windows-1252>"), "windows-1252");
  EXPECT_EQ(mime_charset("text/html"), "");
}

TEST(PictureHeader, KindsSizesAndHostileHeaders) {
  const std::string png_sig = "\x89PNG\r\n\x1a\n";
  std::string png = png_sig + std::string("\0\0\0\x0dIHDR\0\x01\x86\xa0\0\0\0\x02", 16);
  std::string gif = std::string("GIF89a\x40\x01\xf0\x00", 10);
  // SOI, an APP0 segment of 16 bytes, then SOF0 with height 480 and width 640.
  std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10", 6) + std::string(14, 'j') +
                     std::string("\xff\xc0\x00\x11\x08\x01\xe0\x02\x80", 9);
  struct Case {
    const char *what;
    std::string bytes;
    int rc;
    uint8_t kind;
    uint32_t width, height;
  } cases[] = {
      {"png", png, 0, PICTURE_PNG, 100000, 2},
      {"gif", gif, 0, PICTURE_GIF, 320, 240},
      {"jpeg", jpeg, 0, PICTURE_JPEG, 640, 480},
      {"png cut short", png.substr(0, 20), -1, PICTURE_UNKNOWN, 0, 0},
      {"jpeg cut in its frame header", jpeg.substr(0, jpeg.size() - 3), -1, PICTURE_UNKNOWN, 0, 0},
      {"jpeg segment running past the end", std::string("\xff\xd8\xff\xe0\xff\xff", 6), -1, PICTURE_UNKNOWN, 0, 0},
      {"zero width", std::string("GIF87a\0\0\x01\0", 10), -1, PICTURE_UNKNOWN, 0, 0},
      {"text", "<html>", -1, PICTURE_UNKNOWN, 0, 0},
  };
  for (const auto &c : cases) {
    PictureHeader h;
    EXPECT_EQ(picture_header_read((const uint8_t *)c.bytes.data(), c.bytes.size(), &h), c.rc) << c.what;
    EXPECT_EQ(h.kind, c.kind) << c.what;
    EXPECT_EQ(h.width, c.width) << c.what;
    EXPECT_EQ(h.height, c.height) << c.what;
  }
}
