// The request bodies the storage endpoint reads: a multipart form carrying
// text fields and one file, streamed to disk as it arrives, and a
// URL-encoded form.
//
// The multipart reader never holds more than one read buffer of the body:
// file bytes go to the file as soon as the boundary search has passed
// them, so an upload of any size costs the same memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// Reads up to `cap` more body bytes into `buf`; returns the count, 0 at the
// end of the body, -1 on a broken connection.
using BodyReader = std::function<long(char *buf, size_t cap)>;

enum : size_t {
  FORM_FIELD_MAX = 4096,   // a text field longer than this is refused
  FORM_FIELDS_MAX = 32,
};

enum FormResult {
  FORM_OK = 0,
  FORM_MALFORMED = -1,
  FORM_TOO_LARGE = -2,    // the file passed max_file bytes
  FORM_IO = -3,           // the connection broke or the file could not be written
};

struct MultipartForm {
  std::map<std::string, std::string> fields;
  std::string file_field;   // the part that carried a filename
  std::string file_name;
  uint64_t file_size = 0;
};

// Reads a multipart body with `boundary`; the file part's bytes go to
// `file_fd`. FORM_TOO_LARGE as soon as the file passes `max_file` bytes.
FormResult read_multipart(const BodyReader &read, const std::string &boundary, int file_fd,
                          uint64_t max_file, MultipartForm *out);

// "a=1&b=x%20y" into fields; false on a malformed escape.
bool parse_urlencoded(const std::string &body, std::map<std::string, std::string> *out);

// The boundary parameter of a multipart Content-Type, empty when absent.
std::string multipart_boundary(const std::string &content_type);
