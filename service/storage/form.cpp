// Form bodies of the storage endpoint. See form.h.
#include "service/storage/form.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>

namespace {

// Each refill asks the reader for up to this much, and the loop in Stream::want stops once the
// bytes it needs are there.
const size_t kReadChunk = 256 * 1024;
// A part whose header block grows past this many bytes without its closing blank line makes the
// whole form malformed.
const size_t kPartHeadersMax = 8192;

// Accepts hex digits in either case and gives -1 for anything else, which makes url_decode refuse
// the escape.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' becomes a space and %XX becomes the byte it encodes. A '%' without two hex digits after it
// fails: for "%2", i + 2 = 2 is not below the size 2. On failure *out holds only the part decoded
// so far.
bool url_decode(const std::string &in, std::string *out) {
  out->clear();
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = hex_digit(in[i + 1]), l = hex_digit(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(char(h * 16 + l));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The value of `key="..."` (or key=token) in a header's parameters.
std::string header_param(const std::string &h, const char *key) {
  std::string k = std::string(key) + "=";
  size_t p = 0;
  while ((p = h.find(k, p)) != std::string::npos) {
    // A match counts only at the start or after ';' or a space. So searching 'form-data;
    // filename="a"; name="f"' for name skips the hit inside filename= and returns f.
    bool at_start = p == 0 || h[p - 1] == ';' || h[p - 1] == ' ';
    p += k.size();
    if (!at_start) continue;
    // A quoted value runs to the next quote and is empty when no quote closes it. An unquoted
    // value runs to the next ';' or to the end.
    if (p < h.size() && h[p] == '"') {
      size_t e = h.find('"', p + 1);
      return e == std::string::npos ? std::string() : h.substr(p + 1, e - p - 1);
    }
    size_t e = h.find(';', p);
    return h.substr(p, e == std::string::npos ? std::string::npos : e - p);
  }
  return std::string();
}

// The buffered body: the search works on buf_[pos_..].
class Stream {
 public:
  // Keeps a reference to the reader, so the reader must outlive the stream.
  explicit Stream(const BodyReader &r) : read_(r) {}
  // Makes at least `n` bytes available; false at the end of the body.
  bool want(size_t n) {
    // This loops because a read may return fewer bytes than are still needed.
    while (buf_.size() - pos_ < n) {
      // Consumed bytes are dropped before the buffer grows, so it holds only the unconsumed tail
      // plus new reads.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      long got = read_(&buf_[old], kReadChunk);
      // The buffer shrinks back to what was actually read, so a failed read adds nothing.
      buf_.resize(old + (got > 0 ? size_t(got) : 0));
      // broken_ lets callers tell a dropped connection (-1) from a plain end of body (0).
      if (got < 0) broken_ = true;
      if (got <= 0) return false;
    }
    return true;
  }
  const char *data() const { return buf_.data() + pos_; }
  size_t size() const { return buf_.size() - pos_; }
  void skip(size_t n) { pos_ += n; }
  bool broken() const { return broken_; }

 private:
  const BodyReader &read_;
  std::string buf_;
  size_t pos_ = 0;
  bool broken_ = false;
};

const char *find(const char *hay, size_t n, const std::string &needle) {
  // This is a byte search rather than a string search, because part data may contain NUL bytes. It
  // returns null when the needle is absent.
  return static_cast<const char *>(memmem(hay, n, needle.data(), needle.size()));
}

// Passes the part's bytes up to the next delimiter to `sink`, and leaves
// the stream at the delimiter.
template <typename Sink>
FormResult copy_part(Stream &s, const std::string &delim, Sink sink) {
  for (;;) {
    const char *hit = find(s.data(), s.size(), delim);
    if (hit) {
      // Everything before the hit is part data. The stream is left at the CRLF that starts the
      // delimiter.
      size_t n = size_t(hit - s.data());
      FormResult r = sink(s.data(), n);
      s.skip(n);
      return r;
    }
    // Everything but a possible start of the delimiter is part data.
    if (s.size() > delim.size()) {
      // The last delim.size() bytes are held back. With "\r\n--b" (5 bytes) and 12 buffered bytes
      // and no hit, 7 go to the sink and 5 wait for more data.
      size_t n = s.size() - delim.size();
      FormResult r = sink(s.data(), n);
      if (r != FORM_OK) return r;
      s.skip(n);
    }
    // Asking for one byte more than is buffered makes each pass progress. If the body ends before
    // a delimiter the form is malformed; a dropped connection gives FORM_IO.
    if (!s.want(s.size() + 1)) return s.broken() ? FORM_IO : FORM_MALFORMED;
  }
}

}  // namespace

std::string multipart_boundary(const std::string &ct) {
  // The 19-character media type is compared without regard to case. Any other type gives an empty
  // boundary, which callers read as not multipart.
  if (strncasecmp(ct.c_str(), "multipart/form-data", 19) != 0) return std::string();
  return header_param(ct, "boundary");
}

bool parse_urlencoded(const std::string &body, std::map<std::string, std::string> *out) {
  size_t p = 0;
  // The <= means an empty body, or one ending in '&', still yields a final empty piece, and that
  // piece is skipped. "a=1&b=x%20y" gives a="1" and b="x y".
  while (p <= body.size()) {
    size_t amp = body.find('&', p);
    std::string piece = body.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string k, v;
      // A piece without '=' becomes a key with an empty value. A repeated key keeps its last
      // value.
      if (!url_decode(piece.substr(0, eq), &k)) return false;
      if (eq != std::string::npos && !url_decode(piece.substr(eq + 1), &v)) return false;
      (*out)[k] = v;
    }
    if (amp == std::string::npos) break;
    p = amp + 1;
  }
  return true;
}

FormResult read_multipart(const BodyReader &read, const std::string &boundary, int file_fd,
                          uint64_t max_file, MultipartForm *out) {
  // An empty boundary cannot be searched for, and the 200-byte cap bounds the size of the
  // delimiter.
  if (boundary.empty() || boundary.size() > 200) return FORM_MALFORMED;
  Stream s(read);
  // The body opens with --boundary directly. Every later delimiter starts with CRLF, and that CRLF
  // belongs to the delimiter, not to the data of the part before it.
  const std::string first = "--" + boundary;
  const std::string delim = "\r\n--" + boundary;
  if (!s.want(first.size() + 2)) return s.broken() ? FORM_IO : FORM_MALFORMED;
  if (memcmp(s.data(), first.data(), first.size()) != 0) return FORM_MALFORMED;
  s.skip(first.size());
  bool have_file = false;
  for (;;) {
    if (!s.want(2)) return FORM_MALFORMED;
    // After a delimiter, "--" ends the form and CRLF starts another part. Any epilogue is left for
    // the caller to drain.
    if (memcmp(s.data(), "--", 2) == 0) return FORM_OK;  // the closing delimiter
    if (memcmp(s.data(), "\r\n", 2) != 0) return FORM_MALFORMED;
    s.skip(2);
    // Part headers, up to an empty line.
    const char *end = nullptr;
    while (!(end = find(s.data(), s.size(), "\r\n\r\n"))) {
      if (s.size() > kPartHeadersMax || !s.want(s.size() + 1)) return FORM_MALFORMED;
    }
    std::string headers(s.data(), size_t(end - s.data()));
    // Steps over the headers and the blank line, so the stream starts at the part's data.
    s.skip(headers.size() + 4);
    std::string disposition;
    size_t p = 0;
    while (p < headers.size()) {
      size_t e = headers.find("\r\n", p);
      std::string line = headers.substr(p, e == std::string::npos ? std::string::npos : e - p);
      // Only Content-Disposition is used, and its name is matched without regard to case. Other
      // part headers are ignored.
      if (strncasecmp(line.c_str(), "content-disposition:", 20) == 0) disposition = line.substr(20);
      if (e == std::string::npos) break;
      p = e + 2;
    }
    std::string name = header_param(disposition, "name");
    // A part counts as the file whenever its disposition contains filename=, even with an empty
    // value.
    bool is_file = disposition.find("filename=") != std::string::npos;
    FormResult r;
    if (is_file) {
      // A second file part, or any file part when the caller gave no descriptor, refuses the whole
      // form.
      if (have_file || file_fd < 0) return FORM_MALFORMED;
      have_file = true;
      out->file_field = name;
      out->file_name = header_param(disposition, "filename");
      r = copy_part(s, delim, [&](const char *d, size_t n) {
        // The size is counted before writing, so the bytes that would cross max_file never reach
        // the file.
        out->file_size += n;
        if (out->file_size > max_file) return FORM_TOO_LARGE;
        while (n > 0) {
          ssize_t w = write(file_fd, d, n);
          if (w <= 0) return FORM_IO;
          d += w;
          n -= size_t(w);
        }
        return FORM_OK;
      });
    } else {
      // This checks the number of distinct names stored so far, because a repeated name overwrites
      // its earlier value.
      if (out->fields.size() >= FORM_FIELDS_MAX) return FORM_MALFORMED;
      std::string value;
      r = copy_part(s, delim, [&](const char *d, size_t n) {
        if (value.size() + n > FORM_FIELD_MAX) return FORM_MALFORMED;
        value.append(d, n);
        return FORM_OK;
      });
      out->fields[name] = value;
    }
    if (r != FORM_OK) return r;
    // Steps over the delimiter so the check at the top of the loop sees "--" or CRLF.
    s.skip(delim.size());
  }
}
