// Classifying what a preview fetched: content types and picture headers.
#include "http/mime.h"

#include <gtest/gtest.h>

#include <string>


// Each row gives a Content-Type text and the code, major, minor and type string it should yield.
// Parameters after ';' and letter case drop out, and a '+' or '.' suffix is cut from the stored
// type, as the svg and vendor rows expect. An unknown major keeps its text, and "nonsense", with
// no slash, returns -1 and an empty type.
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
  // mime_charset takes the charset from a header value or from a meta tag alike, drops the quotes
  // and lowers its case; a text without one gives an empty string.
  EXPECT_EQ(mime_charset("text/html; Charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(mime_charset("<meta charset=windows-1252>"), "windows-1252");
  EXPECT_EQ(mime_charset("text/html"), "");
}
