// The storage endpoint's requests. See storage.h.
#include "service/storage/storage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "service/storage/form.h"
#include "service/storage/ice.h"
#include "service/tls.h"

namespace {

// A request head that grows past this many bytes without its blank line ends the connection.
const size_t kHeaderMax = 16384;
// Download buffer size; each pread fetches at most this much.
const size_t kSendChunk = 256 * 1024;
// File ids and token keys are 32 lower-case hex digits, which encode 16 bytes.
const size_t kIdHexLen = 32;
// Added to max_file when vetting an upload's Content-Length before any body is read.
// read_multipart enforces the exact file limit while streaming.
const uint64_t kFormSlack = 64 * 1024;  // multipart framing and text fields

// One parsed request head. The body stays on the connection and is read through Conn::read_body.
struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
  uint64_t content_length = 0;
  // Callers must pass lower-case names, and an absent header reads as empty.
  std::string get(const char *name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One TLS connection, serving requests one after another on its own thread. storage_serve creates
// and frees the SSL handle around it.
class Conn {
 public:
  Conn(const StorageServer *s, SSL *ssl) : server_(s), ssl_(ssl) {}
  // Serves requests until the connection should close.
  void serve();

 private:
  const StorageServer *server_;
  SSL *ssl_;
  // Holds bytes read past a head, which may be the start of the body or of the next request.
  // read_body serves these before reading the socket.
  std::string in_;          // received bytes not yet consumed
  uint64_t body_left_ = 0;  // body bytes of the current request still unread
  // Set when the client asked to close, a write failed or a body was left unread. serve stops
  // after the current request.
  bool close_ = false;

  bool read_head(Request *r);
  long read_body(char *buf, size_t cap);
  bool drain_body();
  bool send_all(const char *d, size_t n);
  void reply(int status, const char *reason, const std::string &body,
             const char *type = "application/json");
  void handle(const Request &r);
  void upload(const Request &r);
  void download(const Request &r, const std::string &id, const std::string &token);
  bool read_form(const Request &r, std::map<std::string, std::string> *form);
  void ice(const Request &r);
};

std::string lower(std::string s) {
  for (char &c : s) c = char(tolower((unsigned char)c));
  return s;
}

// Trims spaces and tabs only; an all-blank string gives an empty result.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string json_escape(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o;
}

// Letters, digits and -_.~ are kept; every other byte becomes %XX in upper-case hex, so a space
// gives %20.
std::string url_escape(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string o;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      o += char(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

// A stored name: the last path component, without quotes or controls.
std::string safe_name(const std::string &name) {
  // Both separators are honoured, so "C:\dir\a.txt" gives "a.txt".
  size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string o;
  for (unsigned char c : base)
    if (c >= 0x20 && c != '"' && c != 0x7f) o += char(c);
  // Empty or dot-only names fall back to "file". The 200-byte cap fits the 256-byte fgets in
  // download.
  if (o.empty() || o == "." || o == "..") o = "file";
  return o.substr(0, 200);
}

// Reads 16 bytes from /dev/urandom and returns them as 32 lower-case hex digits. It returns an
// empty string when the device cannot be read, and upload then answers "no room".
std::string random_id() {
  unsigned char b[kIdHexLen / 2];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read(fd, b, sizeof b) == ssize_t(sizeof b);
  if (fd >= 0) close(fd);
  if (!ok) return std::string();
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  return id;
}

// Accepts exactly the form random_id produces, so a target such as ../x is answered 404 without
// any open.
bool is_id(const std::string &id) {
  if (id.size() != kIdHexLen) return false;
  for (char c : id)
    if (!isxdigit((unsigned char)c) || isupper((unsigned char)c)) return false;
  return true;
}

// "bytes=A-" or "bytes=A-B" against a file of `size`; false when absent or
// malformed (the whole file then), *bad when it lies past the end.
bool parse_range(const std::string &h, uint64_t size, uint64_t *from, uint64_t *to, bool *bad) {
  *bad = false;
  // Only a single range with a start is honoured. "bytes=-5", lists with commas and unparsable
  // bounds return false, and the whole file is sent.
  if (strncasecmp(h.c_str(), "bytes=", 6) != 0) return false;
  std::string bounds = h.substr(6);
  size_t dash = bounds.find('-');
  if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) return false;
  char *end = nullptr;
  unsigned long long a = strtoull(bounds.c_str(), &end, 10);
  // The start's digits must end exactly at the dash.
  if (end != bounds.c_str() + dash) return false;
  // An open end means through the last byte.
  unsigned long long b = size ? size - 1 : 0;
  if (dash + 1 < bounds.size()) {
    b = strtoull(bounds.c_str() + dash + 1, &end, 10);
    // A trailing non-digit, or an end before the start, makes the header ignored. An end past the
    // file is clamped: bytes=0-499 on 100 bytes gives 0-99.
    if (*end || b < a) return false;
    if (b >= size) b = size - 1;
  }
  // A start at or past the size cannot be satisfied (416): bytes=200- on 100 bytes, or any start
  // on an empty file.
  if (a >= size) {
    *bad = true;
    return false;
  }
  *from = a;
  *to = b;
  return true;
}

}  // namespace

uint32_t storage_token_uid(const std::string &db_path, const std::string &token) {
  // Only the first 32 characters are used, read as 16 byte pairs and matched against the
  // registry's blob key.
  if (token.size() < kIdHexLen) return 0;
  unsigned char key[kIdHexLen / 2];
  for (size_t i = 0; i < sizeof key; i++) {
    unsigned v;
    // Both characters are tested first because %2x alone would also take a sign or leading space.
    if (!isxdigit((unsigned char)token[2 * i]) || !isxdigit((unsigned char)token[2 * i + 1]) ||
        sscanf(token.c_str() + 2 * i, "%2x", &v) != 1)
      return 0;
    key[i] = (unsigned char)v;
  }
  sqlite3 *db = nullptr;
  // The database is opened read-only on each call, so revocations made elsewhere take effect at
  // once. A failed open can still leave a handle, hence the close.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return 0;
  }
  // Waits up to 5 s for a writer's lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt *st = nullptr;
  uint32_t uid = 0;
  if (sqlite3_prepare_v2(db, "select uid, revoked from tokens where key = ?", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_blob(st, 1, key, sizeof key, SQLITE_STATIC);
    // No row, a revoked row or any failure leaves uid 0, which callers read as an invalid token.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 1) == 0)
      uid = uint32_t(sqlite3_column_int64(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return uid;
}

int storage_token_valid(const std::string &db_path, const std::string &token) {
  return storage_token_uid(db_path, token) != 0;
}

bool Conn::send_all(const char *d, size_t n) {
  while (n > 0) {
    // Each write is capped at 1 GiB to fit SSL_write's int length, and partial writes continue the
    // loop.
    int w = SSL_write(ssl_, d, int(std::min(n, size_t(1) << 30)));
    if (w <= 0) return false;
    d += w;
    n -= size_t(w);
  }
  return true;
}

bool Conn::read_head(Request *r) {
  size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    // This is checked before each read, so the buffer can exceed kHeaderMax by one read before the
    // head is refused.
    if (in_.size() > kHeaderMax) return false;
    char buf[16384];
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, size_t(n));
  }
  std::string head = in_.substr(0, end);
  // Bytes after the blank line stay in in_.
  in_.erase(0, end + 4);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  // The request line needs two separate spaces, for method, target and version; s1 == s2 means
  // there was only one.
  if (s1 == std::string::npos || s2 == s1) return false;
  r->method = line.substr(0, s1);
  r->target = line.substr(s1 + 1, s2 - s1 - 1);
  size_t p = eol == std::string::npos ? head.size() : eol + 2;
  while (p < head.size()) {
    size_t e = head.find("\r\n", p);
    std::string h = head.substr(p, e == std::string::npos ? std::string::npos : e - p);
    size_t colon = h.find(':');
    // Names are trimmed and lower-cased, and values trimmed. A repeated header keeps its last
    // value, and lines without ':' are ignored.
    if (colon != std::string::npos) r->headers[lower(trim(h.substr(0, colon)))] = trim(h.substr(colon + 1));
    if (e == std::string::npos) break;
    p = e + 2;
  }
  // A chunked request ends the connection without any reply.
  if (!r->get("transfer-encoding").empty()) return false;  // bodies come with a length
  std::string cl = r->get("content-length");
  // A missing Content-Length means an empty body.
  r->content_length = cl.empty() ? 0 : strtoull(cl.c_str(), nullptr, 10);
  body_left_ = r->content_length;
  if (lower(r->get("connection")) == "close") close_ = true;
  return true;
}

long Conn::read_body(char *buf, size_t cap) {
  if (body_left_ == 0) return 0;
  // Never reads past the current body, so a pipelined next request stays in in_ or on the socket.
  cap = size_t(std::min<uint64_t>(cap, body_left_));
  if (!in_.empty()) {
    size_t n = std::min(cap, in_.size());
    memcpy(buf, in_.data(), n);
    in_.erase(0, n);
    body_left_ -= n;
    return long(n);
  }
  int n = SSL_read(ssl_, buf, int(std::min(cap, size_t(1) << 30)));
  // A closed connection and an error both count as broken, since the promised body did not arrive.
  if (n <= 0) return -1;
  body_left_ -= uint64_t(n);
  return n;
}

bool Conn::drain_body() {
  char buf[16384];
  long n;
  while ((n = read_body(buf, sizeof buf)) > 0) {
  }
  // True only when the whole body was consumed.
  return n == 0;
}

void Conn::reply(int status, const char *reason, const std::string &body, const char *type) {
  if (body_left_ > 0) close_ = true;  // the rest of the body is not read
  char head[512];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s\r\n", status,
                   reason, type, body.size(), close_ ? "Connection: close\r\n" : "");
  // A failed write closes the connection after this request.
  if (!send_all(head, size_t(n)) || !send_all(body.data(), body.size())) close_ = true;
}

void Conn::upload(const Request &r) {
  const StorageOptions &o = server_->options();
  // Refused on the declared length alone, with the body unread, so reply closes the connection.
  if (r.content_length > o.max_file + kFormSlack) {
    reply(413, "Payload Too Large", "{\"result\":0,\"error\":\"file too large\"}");
    return;
  }
  std::string boundary = multipart_boundary(r.get("content-type"));
  if (boundary.empty()) {
    reply(400, "Bad Request", "{\"result\":0,\"error\":\"not a multipart form\"}");
    return;
  }
  // Sent only when the client asked for it and after the cheap checks, so a refused upload costs
  // no body. 25 is the length of that status text.
  if (lower(r.get("expect")) == "100-continue" && !send_all("HTTP/1.1 100 Continue\r\n\r\n", 25)) {
    close_ = true;
    return;
  }
  std::string dir = server_->files_dir();
  std::string tmp = dir + "/upload-XXXXXX";
  // The temporary file is created in the files directory so that rename moves it into place within
  // one file system.
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    reply(500, "Internal Server Error", "{\"result\":0,\"error\":\"no room\"}");
    return;
  }
  MultipartForm form;
  FormResult fr = read_multipart([this](char *b, size_t c) { return read_body(b, c); }, boundary,
                                 fd, o.max_file, &form);
  close(fd);
  // The epilogue after the closing delimiter must be consumed too, or the next request would start
  // inside it.
  if (fr == FORM_OK && !drain_body()) fr = FORM_IO;
  const char *error = nullptr;
  int status = 200;
  // The token and op arrive as form fields, so they are checked only after the file is on disk.
  // Every refusal removes the temporary file.
  if (fr == FORM_TOO_LARGE) {
    status = 413, error = "file too large";
  } else if (fr == FORM_IO) {
    close_ = true;
    unlink(tmp.c_str());
    return;
  } else if (fr != FORM_OK || form.file_field.empty()) {
    status = 400, error = "malformed form";
  } else if (!storage_token_valid(o.data_dir + "/service.db", form.fields["auth"])) {
    status = 403, error = "bad token";
  } else if (form.fields["op"] != "upload") {
    status = 400, error = "unknown op";
  }
  std::string id = error ? std::string() : random_id();
  // If an id cannot be drawn or the rename fails, the answer is "no room".
  if (!error && (id.empty() || rename(tmp.c_str(), (dir + "/" + id).c_str()) != 0))
    status = 500, error = "no room";
  if (error) {
    unlink(tmp.c_str());
    reply(status, status == 413 ? "Payload Too Large" : status == 403 ? "Forbidden" : "Bad Request",
          std::string("{\"result\":0,\"error\":\"") + error + "\"}");
    return;
  }
  // A form field named filename takes precedence over the file part's own filename.
  std::string name = safe_name(!form.fields["filename"].empty() ? form.fields["filename"] : form.file_name);
  // A .name file next to the data keeps the display name. If it cannot be written, download falls
  // back to "file".
  FILE *f = fopen((dir + "/" + id + ".name").c_str(), "w");
  if (f) {
    fputs(name.c_str(), f);
    fclose(f);
  }
  // The URL ends with the escaped name, but handle reads only the id segment.
  std::string url = server_->base_url() + "/files/" + id + "/" + url_escape(name);
  reply(200, "OK",
        "{\"result\":1,\"url\":\"" + json_escape(url) + "\",\"size\":" +
            std::to_string(form.file_size) + ",\"name\":\"" + json_escape(name) + "\"}");
}

void Conn::download(const Request &r, const std::string &id, const std::string &token) {
  const StorageOptions &o = server_->options();
  // A missing token gives 401 and an unknown or revoked one 403, both before the id is looked at.
  if (token.empty()) {
    reply(401, "Unauthorized", "{\"result\":0,\"error\":\"no token\"}");
    return;
  }
  if (!storage_token_valid(o.data_dir + "/service.db", token)) {
    reply(403, "Forbidden", "{\"result\":0,\"error\":\"bad token\"}");
    return;
  }
  std::string path = server_->files_dir() + "/" + id;
  int fd = is_id(id) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    reply(404, "Not Found", "{\"result\":0,\"error\":\"no such file\"}");
    return;
  }
  std::string name = "file";
  if (FILE *f = fopen((path + ".name").c_str(), "r")) {
    char b[256];
    if (fgets(b, sizeof b, f)) name = b;
    fclose(f);
  }
  // For an empty file, from and to stay 0 and len becomes 0, so no bytes are sent.
  uint64_t size = uint64_t(st.st_size), from = 0, to = size ? size - 1 : 0;
  bool bad = false;
  // bytes=10- on 100 bytes gives 206 with Content-Length 90 and Content-Range bytes 10-99/100.
  bool ranged = parse_range(r.get("range"), size, &from, &to, &bad);
  if (bad) {
    close(fd);
    reply(416, "Range Not Satisfiable", "", "text/plain");
    return;
  }
  uint64_t len = size ? to - from + 1 : 0;
  char head[768];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %s\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: %llu\r\nAccept-Ranges: bytes\r\n"
                   "Content-Disposition: attachment; filename=\"%s\"\r\n",
                   ranged ? "206 Partial Content" : "200 OK", (unsigned long long)len,
                   name.c_str());
  // snprintf returns the length it wanted, so the min keeps h inside the buffer.
  std::string h(head, size_t(std::min<int>(n, sizeof head - 1)));
  if (ranged) {
    snprintf(head, sizeof head, "Content-Range: bytes %llu-%llu/%llu\r\n", (unsigned long long)from,
             (unsigned long long)to, (unsigned long long)size);
    h += head;
  }
  if (close_) h += "Connection: close\r\n";
  h += "\r\n";
  bool ok = send_all(h.data(), h.size());
  // HEAD gets the same headers without a body.
  if (ok && r.method != "HEAD") {
    std::string buf(kSendChunk, '\0');
    uint64_t pos = from, left = len;
    while (ok && left > 0) {
      ssize_t got = pread(fd, &buf[0], size_t(std::min<uint64_t>(left, kSendChunk)), off_t(pos));
      // A file that proves shorter ends the loop. The left-over count then marks the reply as
      // failed and the connection closes, since the promised length was not sent.
      if (got <= 0) break;
      ok = send_all(buf.data(), size_t(got));
      pos += uint64_t(got);
      left -= uint64_t(got);
    }
    if (left > 0) ok = false;
  }
  close(fd);
  if (!ok) close_ = true;
}

// Reads a URL-encoded form body; false when it was answered or the
// connection is lost.
bool Conn::read_form(const Request &r, std::map<std::string, std::string> *form) {
  // Forms above 16384 bytes, four field maxima, are refused without being read.
  if (r.content_length > FORM_FIELD_MAX * 4) {
    reply(413, "Payload Too Large", "{\"result\":0,\"error\":\"form too large\"}");
    return false;
  }
  std::string body;
  char buf[4096];
  long n;
  while ((n = read_body(buf, sizeof buf)) > 0) body.append(buf, size_t(n));
  // A broken body ends the connection without a reply.
  if (n < 0) {
    close_ = true;
    return false;
  }
  if (!parse_urlencoded(body, form)) {
    reply(400, "Bad Request", "{\"result\":0,\"error\":\"malformed form\"}");
    return false;
  }
  return true;
}

void Conn::ice(const Request &r) {
  std::map<std::string, std::string> form;
  if (!read_form(r, &form)) return;
  const StorageOptions &o = server_->options();
  // The lookup runs even for deliberate failures, so the logged uid still shows who asked.
  uint32_t uid = storage_token_uid(o.data_dir + "/service.db", form["key"]);
  IceReply a;
  // The first --ice-fail requests, counted across all connections, get 503.
  if (server_->take_ice_failure()) {
    a.status = 503, a.reason = "Service Unavailable";
    a.body = "{\"result\":0,\"error\":\"failing on purpose\"}";
  } else {
    a = ice_reply(form, uid, server_->url_host(), uint32_t(time(nullptr)));
  }
  // One line per request (the uid the key belongs to, 0 for none), so that
  // a test or a demo sees who asked and what they got.
  printf("ice u%u: %d\n", uid, a.status);
  fflush(stdout);
  reply(a.status, a.reason, a.body);
}

void Conn::handle(const Request &r) {
  // Routing ignores the query string.
  std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/api/api.php" && r.method == "POST") {
    upload(r);
    return;
  }
  if (path == ICE_PATH && r.method == "POST") {
    ice(r);
    return;
  }
  if (path.compare(0, 7, "/files/") == 0) {
    // The id is the segment after /files/, and a trailing /name, as in the upload's URL, is
    // ignored.
    std::string id = path.substr(7, path.find('/', 7) == std::string::npos ? std::string::npos
                                                                               : path.find('/', 7) - 7);
    std::string token;
    // POST carries the token as the form field auth; GET and HEAD carry it as a Bearer
    // authorization header.
    if (r.method == "POST") {
      std::map<std::string, std::string> form;
      if (!read_form(r, &form)) return;
      token = form["auth"];
    } else if (r.method == "GET" || r.method == "HEAD") {
      std::string a = r.get("authorization");
      if (strncasecmp(a.c_str(), "Bearer ", 7) == 0) token = trim(a.substr(7));
    } else {
      reply(405, "Method Not Allowed", "{\"result\":0}");
      return;
    }
    download(r, id, token);
    return;
  }
  reply(404, "Not Found", "{\"result\":0,\"error\":\"no such endpoint\"}");
}

void Conn::serve() {
  while (!close_) {
    Request r;
    if (!read_head(&r)) return;
    handle(r);
    // Unread body bytes are skipped so the next head starts at the right byte. A broken body ends
    // the connection.
    if (!close_ && body_left_ > 0 && !drain_body()) return;
  }
}

// Runs on its own thread for each accepted socket. It owns fd and the SSL handle and frees both
// whatever the handshake's outcome.
void storage_serve(const StorageServer *server, int fd) {
  int one = 1;
  // Small replies go out without waiting on Nagle's algorithm.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL *ssl = SSL_new(server->context());
  if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
    Conn c(server, ssl);
    c.serve();
    // Shutdown is sent only after a completed handshake.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

StorageServer::~StorageServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

bool StorageServer::take_ice_failure() const {
  uint32_t n = ice_failed_.load();
  // Compare-and-swap: each successful increment grants one failure, so with --ice-fail 2 exactly
  // two calls return true, even when they race. A failed exchange reloads n, and the loop rechecks
  // the limit.
  while (n < opt_.ice_fail)
    if (ice_failed_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

std::string StorageServer::url_host() const {
  // A colon marks an IPv6 literal, which a URL needs in brackets.
  bool v6 = opt_.listen_host.find(':') != std::string::npos;
  return v6 ? "[" + opt_.listen_host + "]" : opt_.listen_host;
}

std::string StorageServer::base_url() const {
  // Uses the bound port, so it is valid only after open.
  return "https://" + url_host() + ":" + std::to_string(port_);
}

int StorageServer::open() {
  bool created = false;
  // Any failure here leaves the server unopened.
  if (tls_prepare_files(opt_.data_dir, &created) != 0) return -1;
  ctx_ = tls_server_context(opt_.data_dir);
  if (!ctx_) return -1;
  SSL_CTX_clear_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);  // bulk transfers keep theirs
  // The result is ignored because the directory usually exists already; a missing one shows up
  // later as upload's 500.
  mkdir(files_dir().c_str(), 0700);
  bool v6 = opt_.listen_host.find(':') != std::string::npos;
  // An IPv6 socket when the host contains a colon, the same test as url_host.
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return -1;
  int one = 1;
  // Lets a restart bind the port while old connections still linger.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (v6) {
    sockaddr_in6 *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(opt_.listen_port);
    if (inet_pton(AF_INET6, opt_.listen_host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    sockaddr_in *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(opt_.listen_port);
    if (inet_pton(AF_INET, opt_.listen_host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(listen_fd_, 64) != 0)
    return -1;
  len = sizeof ss;
  // Reads back the bound address, so a port of 0 resolves to the one the kernel chose.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return 0;
}

void StorageServer::run() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Other accept errors wait 10 ms rather than spin.
      if (errno == EINTR) continue;
      usleep(10000);
      continue;
    }
    // Threads reach the server only through const methods; take_ice_failure changes its atomic
    // counter.
    std::thread(storage_serve, this, fd).detach();
  }
}
