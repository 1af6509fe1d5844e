// Interpretation of response lines: status, ranges and lengths, and the
// checks that keep a resumed download from being corrupted.
#include "http/http_headers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "http/http_errors.h"

static HttpHeaders read_lines(std::initializer_list<const char *> lines) {
  HttpHeaders h;
  for (const char *l : lines) http_header_line(&h, l, strlen(l));
  return h;
}

TEST(HttpHeaders, StatusLines) {
  struct Case {
    const char *line;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 404 Not Found", 404}, {"HTTP 302", 302},
      {"HTTP/2 206 x", 206},        {"HTTP/1.1 20", -1},             {"HTTP/1.1 2000 x", -1},
      {"HTXP/1.1 200 OK", -1},      {"HTTP/1.1 2x0 OK", -1},         {"", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(http_parse_status_line(c.line, strlen(c.line)), c.status) << c.line;
}

TEST(HttpHeaders, ContentRange) {
  struct Case {
    const char *value;
    int rc;
    int64_t start, length, total;
  } cases[] = {
      {"bytes 100-199/1000", 0, 100, 100, 1000},
      {"bytes 100-199/*", 0, 100, 100, -1},
      {"bytes */1000", 0, 0, 0, 1000},
      {"BYTES 0-0/1", 0, 0, 1, 1},
      {"bytes 199-100/1000", -1, 0, 0, 0},   // last before first
      {"bytes 0-199/199", -1, 0, 0, 0},      // total not above last
      {"bytes */*", -1, 0, 0, 0},
      {"bytes 1-2", -1, 0, 0, 0},
      {"items 0-1/2", -1, 0, 0, 0},
      {"bytes 0-99999999999999999999/1", -1, 0, 0, 0},  // overflow
      {"bytes 0-1/2 junk", -1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    int64_t s = -7, l = -7, t = -7;
    int rc = http_parse_content_range(c.value, strlen(c.value), &s, &l, &t);
    EXPECT_EQ(rc, c.rc) << c.value;
    if (rc == 0) {
      EXPECT_EQ(s, c.start) << c.value;
      EXPECT_EQ(l, c.length) << c.value;
      EXPECT_EQ(t, c.total) << c.value;
    }
  }
}

TEST(HttpHeaders, KeepsSummaryFieldsAndIgnoresMalformedOnes) {
  HttpHeaders h = read_lines({"HTTP/1.1 200 OK\r\n", "content-length: 42\r\n", "Content-Size: 12x\r\n",
                              "Content-Type:  text/html; charset=utf-8 \r\n",
                              "Content-Disposition: attachment; filename=\"a b.txt\"\r\n",
                              "Cache-Control: no-cache, max-age=60\r\n", "ETag: \"v1\"\r\n",
                              "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                              "Transfer-Encoding: Chunked\r\n"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.content_length, 42);
  EXPECT_EQ(h.content_size, -1);
  EXPECT_EQ(h.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(h.filename, "a b.txt");
  EXPECT_EQ(h.cache_control, HTTP_CACHE_NO_CACHE | HTTP_CACHE_MAX_AGE);
  EXPECT_EQ(h.max_age, 60);
  EXPECT_EQ(h.etag, "\"v1\"");
  EXPECT_EQ(h.last_modified, 784111777);
  EXPECT_TRUE(h.chunked);
  // A new status line starts a new response.
  h = read_lines({"HTTP/1.1 302 Found", "Location: /x", "HTTP/1.1 200 OK"});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.location, "");
  EXPECT_EQ(read_lines({"HTTP/1.1 200 OK", "Content-Length: -5"}).content_length, -1);
}

TEST(HttpHeaders, BodyCheckRefusesRangesThatWouldCorruptAResume) {
  struct Case {
    std::initializer_list<const char *> lines;
    int64_t requested;
    bool open_ended;
    int rc;
  } cases[] = {
      {{"HTTP/1.1 206 P", "Content-Length: 10", "Content-Range: bytes 0-19/20"}, 0, true, HTTP_PROTOCOL_ERROR},
      {{"HTTP/1.1 206 P", "Content-Length: 20", "Content-Range: bytes 0-19/20"}, 0, true, 0},
      {{"HTTP/1.1 206 P", "Content-Range: bytes 100-199/*"}, 100, true, 0},
      {{"HTTP/1.1 206 P", "Content-Range: bytes 150-199/200"}, 100, true, HTTP_PROTOCOL_ERROR},
      {{"HTTP/1.1 206 P", "Content-Range: bytes 50-199/200"}, 100, true, 0},  // overlap is rewritten
      {{"HTTP/1.1 206 P", "Content-Range: bytes 100-149/200"}, 100, true, HTTP_PROTOCOL_ERROR},
      {{"HTTP/1.1 206 P", "Content-Range: bytes 100-149/200"}, 100, false, 0},
      {{"HTTP/1.1 206 P"}, 100, true, HTTP_PROTOCOL_ERROR},  // no range to place the bytes
      {{"HTTP/1.1 206 P", "Content-Range: bytes */200"}, 100, true, HTTP_PROTOCOL_ERROR},
      {{"HTTP/1.1 200 OK", "Content-Length: 5"}, 100, true, 0},  // a full body: starts over
  };
  for (const Case &c : cases) {
    HttpHeaders h = read_lines(c.lines);
    EXPECT_EQ(http_body_check(h, c.requested, c.open_ended), c.rc) << *(c.lines.begin() + (c.lines.size() - 1));
  }
  EXPECT_EQ(http_body_length(read_lines({"HTTP/1.1 206 P", "Content-Range: bytes 100-199/*"})), 100);
  EXPECT_EQ(http_body_length(read_lines({"HTTP/1.1 204 N", "Content-Length: 9"})), 0);
  EXPECT_EQ(http_body_length(read_lines({"HTTP/1.1 200 OK"})), -1);
}

TEST(HttpErrors, TablesNameTheCodesApplicationsSee) {
  struct Case {
    int status, error;
  } cases[] = {{200, 0}, {304, 0}, {302, HTTP_ERR_REDIRECT}, {401, HTTP_ERR_DENIED}, {404, HTTP_ERR_NOT_FOUND},
               {416, HTTP_ERR_NOT_FOUND}, {503, HTTP_ERR_UNAVAILABLE}, {504, HTTP_ERR_TIMEOUT},
               {902, HTTP_ERR_BAD_URL}, {912, HTTP_ERR_PROTOCOL}, {998, HTTP_ERR_CANCELED}, {299, 0}};
  for (const Case &c : cases) EXPECT_EQ(http_status_error(c.status).error, c.error) << c.status;
  EXPECT_STREQ(http_status_error(902).text, "Invalid URL scheme");
  EXPECT_EQ(http_errno_error(ENOSPC).error, HTTP_ERR_NO_SPACE);
  EXPECT_EQ(http_errno_error(ECONNREFUSED).error, HTTP_ERR_REFUSED);
  EXPECT_EQ(http_errno_error(ECONNREFUSED).text, nullptr);
  EXPECT_EQ(http_errno_error(EDOM).error, HTTP_ERR_UNKNOWN);
  EXPECT_EQ(http_transfer_error(0).error.error, 0);
  EXPECT_EQ(http_transfer_error(60 /* peer certificate */).status, 911);
  EXPECT_EQ(http_transfer_error(9999).error.error, HTTP_ERR_UNKNOWN);
}
