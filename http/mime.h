// Content types, as a link preview needs them: which kind of resource a
// response is (a page to scan, a picture to show, anything else) and the
// character set a page is written in.
//
// A Content-Type value comes from the network: it is read within its own
// length, and only the first 31 characters of the type are kept.
#pragma once

#include <cstdint>
#include <string>

// Major codes.
enum : uint8_t {
  MIME_UNKNOWN = 0,
  MIME_IMAGE = 1,
  MIME_VIDEO = 2,
  MIME_AUDIO = 3,
  MIME_FONT = 7,
  MIME_TEXT = 8,
  MIME_APPLICATION = 10,
};

// Minor codes; 0 for every type not named here.
enum : uint8_t {
  MIME_MINOR_PNG = 10,
  MIME_MINOR_JPEG = 11,
  MIME_MINOR_HTML = 80,
  MIME_MINOR_PDF = 100,
};

enum { MIME_TYPE_MAX = 31 };

struct MimeType {
  uint8_t major = MIME_UNKNOWN;
  uint8_t minor = 0;
  // "major/minor", lower case, cut at the first character after the "/"
  // that is neither a letter nor a digit (so "; charset=..." and "+xml"
  // are dropped).
  char type[MIME_TYPE_MAX + 1] = {};
};

// Fills *m from a Content-Type value. 0, or -1 when the text has no "/"
// (*m is then unknown).
int mime_from_content_type(const char *text, MimeType *m);

bool mime_is_html(const MimeType &m);

// The charset parameter of a Content-Type value, lower case, or "" when it
// has none. Also reads the content of a <meta http-equiv> tag.
std::string mime_charset(const char *text);
