// The stand-in service's storage endpoint: where attachments are uploaded
// to and downloaded from, over HTTPS with the service's own CA.
//
// It runs as its own small program beside zalvio-service, on the same data
// directory: it reads the service's certificate and key and checks access
// tokens against the service's registry (read only), and keeps files under
// DIR/storage. The messaging service is one epoll thread serving small
// frames; a 100 MB upload would stall every connection behind it, so the
// bulk transfers get their own process with one thread per connection.
//
// Requests (every one carries an access token):
//   POST /api/api.php, multipart form: op=upload, auth=TOKEN, mid, source,
//        uid, size, filename, sender, and the file (field "photo").
//        200 {"result":1,"url":"https://H:P/files/ID/NAME","size":N,"name":"NAME"};
//        403 {"result":0,...} for a bad token, 413 over the size limit,
//        400 for a malformed form.
//   POST /files/ID[/NAME], URL-encoded form with auth=TOKEN (op=download):
//   GET|HEAD /files/ID[/NAME] with "Authorization: Bearer TOKEN":
//        the file, with Content-Disposition naming it; "Range: bytes=A-[B]"
//        gives 206 with Content-Range, or 416 past the end. 401 without a
//        token, 403 with a bad one, 404 for an unknown file.
//   POST /ice, URL-encoded form uid=UID&key=TOKEN: the call servers (ice.h).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <string>

struct StorageOptions {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 0;
  std::string data_dir;
  uint64_t max_file = 256ull << 20;  // bytes per upload
  uint32_t ice_fail = 0;             // ICE requests answered 503 before the first good one
};

class StorageServer {
 public:
  explicit StorageServer(const StorageOptions &o) : opt_(o) {}
  ~StorageServer();
  // Prepares the directories, the TLS context and the listening socket.
  int open();
  uint16_t port() const { return port_; }
  // Accepts until stop(); one thread per connection.
  void run();
  void stop() { stopping_ = true; }

  // What a connection thread needs (public for the thread's function).
  const StorageOptions &options() const { return opt_; }
  SSL_CTX *context() const { return ctx_; }
  std::string base_url() const;
  std::string url_host() const;  // the listening host as a URL writes it
  std::string files_dir() const { return opt_.data_dir + "/storage"; }
  // True while the ICE endpoint still owes a failure (--ice-fail).
  bool take_ice_failure() const;

 private:
  StorageOptions opt_;
  SSL_CTX *ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::atomic<uint32_t> ice_failed_{0};  // ICE requests failed on purpose so far
};

// Serves one accepted TCP connection until it closes (runs on its own thread).
void storage_serve(const StorageServer *server, int fd);

// 1 when `token` is a registered, unrevoked access token in the service's
// registry at `db_path`, else 0.
int storage_token_valid(const std::string &db_path, const std::string &token);
// The uid of `token` when it is registered and unrevoked, else 0.
uint32_t storage_token_uid(const std::string &db_path, const std::string &token);
