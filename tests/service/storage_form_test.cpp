// The storage endpoint's form reader: a multipart body read in pieces of
// every size, and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "service/storage/form.h"

namespace {

// Two fields, then one file part. The "auth" value and the file bytes contain "--B" and "--Bx",
// which begin like the boundary "B0" but do not match it, so the parser must keep them as data.
// The body ends with the closing "--B0--".
const char kBody[] =
    "--B0\r\n"
    "Content-Disposition: form-data; name=\"op\"\r\n\r\n"
    "upload\r\n"
    "--B0\r\n"
    "Content-Disposition: form-data; name=\"auth\"\r\n\r\n"
    "tok\r\n--B\r\n"
    "--B0\r\n"
    "Content-Disposition: form-data; name=\"photo\"; filename=\"a.jpg\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "\r\n--B\r\n--Bx\r\nbytes\r\n"
    "--B0--\r\n";

// Holds what parse returns: the reader's result code, the parsed fields, and the bytes that
// read_multipart wrote to the file descriptor.
struct Result {
  FormResult r;
  MultipartForm form;
  std::string file;
};

// The reader returns at most `piece` bytes per call, so delimiters are split across reads. The
// file part is written to a tmpfile through its descriptor and read back afterwards. By default
// max_file is 1 << 20, that is 1 MiB.
Result parse(const std::string &body, size_t piece, uint64_t max_file = 1 << 20) {
  Result out;
  FILE *tmp = tmpfile();
  size_t at = 0;
  BodyReader read = [&](char *buf, size_t cap) -> long {
    // Once `at` reaches body.size(), n is 0 and the reader returns 0, which ends the input.
    size_t n = std::min({cap, piece, body.size() - at});
    memcpy(buf, body.data() + at, n);
    at += n;
    return long(n);
  };
  out.r = read_multipart(read, "B0", fileno(tmp), max_file, &out.form);
  // read_multipart wrote through the raw descriptor, so the stream is flushed and rewound before
  // the bytes are read back with fread.
  fflush(tmp);
  rewind(tmp);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.file.append(buf, n);
  fclose(tmp);
  return out;
}

TEST(StorageForm, FieldsAndFileInAnyPieces) {
  std::string body(kBody, sizeof kBody - 1);
  // A piece size of 1 delivers every delimiter byte on its own, and body.size() delivers the whole
  // body in one read.
  for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), body.size()}) {
    Result res = parse(body, piece);
    ASSERT_EQ(res.r, FORM_OK) << piece;
    EXPECT_EQ(res.form.fields["op"], "upload");
    EXPECT_EQ(res.form.fields["auth"], "tok\r\n--B");  // a near-delimiter is data
    EXPECT_EQ(res.form.file_field, "photo");
    EXPECT_EQ(res.form.file_name, "a.jpg");
    EXPECT_EQ(res.file, "\r\n--B\r\n--Bx\r\nbytes");
    EXPECT_EQ(res.form.file_size, res.file.size());
  }
}

TEST(StorageForm, Refusals) {
  std::string body(kBody, sizeof kBody - 1);
  // The file part holds 18 bytes ("\r\n--B\r\n--Bx\r\nbytes"), which is more than max_file 10.
  EXPECT_EQ(parse(body, 5, 10).r, FORM_TOO_LARGE);
  // Dropping the last 10 bytes removes the 8-byte "--B0--\r\n" and 2 more bytes, so the input ends
  // before any closing delimiter.
  EXPECT_EQ(parse(body.substr(0, body.size() - 10), 5).r, FORM_MALFORMED);  // no closing delimiter
  EXPECT_EQ(parse("--XX\r\n", 5).r, FORM_MALFORMED);                         // another boundary
  std::string two_files = body;
  // The inserted text opens a second part that has a filename, placed ahead of the final
  // "--B0--\r\n"; the whole body must be refused.
  two_files.insert(two_files.size() - 8,
                   "\r\n--B0\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"b\"\r\n\r\nx");
  EXPECT_EQ(parse(two_files, 5).r, FORM_MALFORMED);
  // The field value is one byte over FORM_FIELD_MAX; with 4096-byte pieces the limit is crossed
  // partway through a read.
  std::string long_field = "--B0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                           std::string(FORM_FIELD_MAX + 1, 'x') + "\r\n--B0--\r\n";
  EXPECT_EQ(parse(long_field, 4096).r, FORM_MALFORMED);
}

TEST(StorageForm, UrlEncodedAndBoundary) {
  std::map<std::string, std::string> f;
  // "+" decodes to a space and "%2B" to "+". "empty=" yields an empty value, and "flag" with no
  // "=" is still stored as a key.
  ASSERT_TRUE(parse_urlencoded("op=download&auth=a%2Bb+c&empty=&flag", &f));
  EXPECT_EQ(f["op"], "download");
  EXPECT_EQ(f["auth"], "a+b c");
  EXPECT_EQ(f["empty"], "");
  EXPECT_EQ(f.count("flag"), 1u);
  // A truncated escape and a non-hex escape both make the whole parse fail.
  EXPECT_FALSE(parse_urlencoded("a=%4", &f));
  EXPECT_FALSE(parse_urlencoded("a=%zz", &f));
  // The boundary comes from the parameter with any quotes stripped; a content type other than
  // multipart/form-data yields "".
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----x1"), "----x1");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=\"q q\""), "q q");
  EXPECT_EQ(multipart_boundary("text/plain; boundary=x"), "");
}

}  // namespace
