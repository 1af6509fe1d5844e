// Multipart upload bodies; see http_form.h.
#include "http/http_form.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/http.h"

// Reads the upload file from uploadOffset on, with pread so the descriptor's
// own position does not matter.
struct UploadSource {
  int fd;
  uint64_t start;  // uploadOffset: where the part's data begins
  uint64_t pos;    // next byte to read
  uint64_t end;    // the file's size
};

static size_t read_upload(char *buf, size_t size, size_t items, void *arg) {
  UploadSource *s = (UploadSource *)arg;
  size_t want = size * items;
  if (s->pos >= s->end) return 0;
  if (want > s->end - s->pos) want = (size_t)(s->end - s->pos);
  ssize_t n;
  do n = pread(s->fd, buf, want, (off_t)s->pos);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return CURL_READFUNC_ABORT;  // the file shrank or failed
  s->pos += (uint64_t)n;
  return (size_t)n;
}

static int seek_upload(void *arg, curl_off_t offset, int origin) {
  UploadSource *s = (UploadSource *)arg;
  if (origin != SEEK_SET || offset < 0 || s->start + (uint64_t)offset > s->end) return CURL_SEEKFUNC_CANTSEEK;
  s->pos = s->start + (uint64_t)offset;
  return CURL_SEEKFUNC_OK;
}

static void free_upload(void *arg) { delete (UploadSource *)arg; }

static bool add_field(curl_mime *form, const std::string &name, const std::string &value) {
  curl_mimepart *part = curl_mime_addpart(form);
  return part && curl_mime_name(part, name.c_str()) == CURLE_OK &&
         curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
}

// Adds the pieces of "a=1&b=2"; false when one has no "=".
static bool add_form_text(curl_mime *form, const char *text) {
  if (!text || !*text) return true;
  const char *p = text;
  for (;;) {
    const char *amp = strchr(p, '&');
    std::string piece = amp ? std::string(p, (size_t)(amp - p)) : std::string(p);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return false;
    if (!add_field(form, piece.substr(0, eq), piece.substr(eq + 1))) return false;
    if (!amp) return true;
    p = amp + 1;
  }
}

static const char *upload_name(const HttpRequest *r) {
  if (r->uploadName && *r->uploadName) return r->uploadName;
  if (r->uploadPath) {
    const char *slash = strrchr(r->uploadPath, '/');
    const char *last = slash ? slash + 1 : r->uploadPath;
    if (*last) return last;
  }
  return "noname";
}

curl_mime *http_form_build(CURL *easy, HttpRequest *r, std::string *error) {
  curl_mime *form = curl_mime_init(easy);
  if (!form) {
    *error = "Out of memory";
    return nullptr;
  }
  if (!add_form_text(form, r->postData)) {
    curl_mime_free(form);
    *error = "bad post data";
    return nullptr;
  }
  if (r->uploadOffset > 0) {
    const char *field = r->uploadOffsetField ? r->uploadOffsetField : "file_offset";
    add_field(form, field, std::to_string(r->uploadOffset));
  }
  // No transfer encoder on the file part: the transfer library runs an
  // encoded part through a 256-byte buffer, which made an upload ~20 times
  // slower than the same form without one. The bytes go as they are.
  curl_mimepart *file = curl_mime_addpart(form);
  UploadSource *src = new UploadSource{r->uploadFd, r->uploadOffset, r->uploadOffset, r->uploadSize};
  uint64_t length = r->uploadSize > r->uploadOffset ? r->uploadSize - r->uploadOffset : 0;
  if (!file || curl_mime_name(file, r->uploadField ? r->uploadField : "file") != CURLE_OK ||
      curl_mime_filename(file, upload_name(r)) != CURLE_OK ||
      curl_mime_type(file, r->uploadContentType ? r->uploadContentType : "application/octet-stream") !=
          CURLE_OK ||
      curl_mime_data_cb(file, (curl_off_t)length, read_upload, seek_upload, free_upload, src) != CURLE_OK) {
    curl_mime_free(form);
    *error = "Out of memory";
    return nullptr;
  }
  return form;
}
