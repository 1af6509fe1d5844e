// File transfer: uploads a message's file to the storage endpoint and learns
// its URL from the JSON answer, or downloads a received file's URL into the
// local path chosen for it, reporting progress and completion to the engine.
//
// Transfers run on the HTTP workers (http.h), any number at once, at most
// one per message (or per id and source for other files such as profile
// pictures). The engine keeps one FileTransfers table and gives it a host,
// which stores outcomes and tells the application.
//
// Lifetimes and locking. One mutex (mu_) guards both maps, the path index,
// the active count and every record's flags. A record lives from create()
// until the completion callback of its request, which alone frees it (or
// cancel()/start() for a record never handed to a worker). It is marked
// queued, under the lock, before it goes to the workers, so cancel() never
// frees a record a worker may hold. Host callbacks run without the lock.
//
// The access token goes only to the storage endpoint: uploads go to the
// configured endpoint, and a download carries the form with the token only
// when its URL has the endpoint's scheme, host and port; any other URL gets
// a plain GET. (Redirects: http.h never sends a body or credentials to
// another origin, nor from https to http.)
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "http/http.h"

// Ops of a transfer record; FT_OP_RUNNING is returned when one is under way.
enum : int { FT_OP_UPLOAD = 1, FT_OP_DOWNLOAD = 2, FT_OP_RUNNING = 3 };
// Transfer modes a message bundle carries.
enum : int { FT_MODE_NONE = 0, FT_MODE_UPLOAD = 1, FT_MODE_DOWNLOAD = 2, FT_MODE_PROGRESS = 3 };
enum : uint32_t {
  FT_FILEFLAG_NO_AUTO = 0x1,       // not downloaded automatically
  FT_FILEFLAG_FORM = 0x4,          // download with the form (and the token)
  FT_LOCAL_NO_PROGRESS = 0x4000,   // only the start and the end are reported
};
enum : size_t {
  FT_TAG_MAX = 63,       // a file tag's bytes, without the terminator
  FT_FORM_MAX = 1023,    // the form parameters' bytes
  FT_REPLY_MAX = 2047,   // an upload answer's bytes (the JSON reader needs one more)
};
enum : uint32_t {
  FT_CONNECT_MS = 15000,
  FT_HEADER_MS = 30000,
  FT_READ_MS = 30000,
  FT_TOTAL_MIN_MS = 90000,
  FT_TOTAL_MAX_MS = 300000,
  FT_ATTEMPTS = 10,
};

// What the engine does with a transfer's outcome.
class FileTransferHost {
 public:
  virtual ~FileTransferHost() {}
  // A message file (source 0) ended: percent 100 (url set for uploads, tag
  // for downloads the server named) or -1.
  virtual void transfer_done(uint64_t id, int percent, const char *url, const char *tag,
                             const char *path) = 0;
  // A running transfer's progress (0 at the start, then 1..99).
  virtual void transfer_progress(uint64_t id, uint32_t source, int percent, const char *url) = 0;
  // A stored message file the server named `tag`: its absolute path. 0, or -1 when none.
  virtual int find_file_by_tag(const char *tag, std::string *path) { (void)tag; (void)path; return -1; }
  // Asked by start() for a message without a record: create it (create()). 0 or -1.
  virtual int prepare_transfer(uint64_t id) { (void)id; return -1; }
};

// The endpoint and the identity the form carries.
struct FileTransferConfig {
  std::string storage_url;  // the storage endpoint ("https://host:port/api/api.php")
  std::string upload_url;   // overrides it for uploads when set
  std::string upload_auth;  // overrides the token in "auth" when set
  std::string token;
  uint32_t uid = 0;
  std::string sender;       // the user's own address
  std::string temp_dir;     // downloads' temporary files
};

struct FileTransfer;

class FileTransfers {
 public:
  explicit FileTransfers(FileTransferHost *host);
  // Cancels every transfer and waits (up to 10 s) for their completions.
  ~FileTransfers();
  FileTransfers(const FileTransfers &) = delete;
  FileTransfers &operator=(const FileTransfers &) = delete;

  void configure(const FileTransferConfig &c);

  // Registers a transfer: op FT_OP_UPLOAD (path to upload) or FT_OP_DOWNLOAD
  // (url into path). An existing record for the id, or for the same path,
  // gives its op back (FT_OP_RUNNING once started). -1 for a bad op.
  int create(uint64_t id, uint32_t source, int op, const char *path, const char *url,
             const char *name, uint32_t fileSize, uint32_t fileFlags, uint32_t localFlags);
  // Starts a registered transfer; 0 when started or nothing to start, -1 on failure.
  int start(uint64_t id, uint32_t source, const char *url, const char *postData);
  // 0, or -1 without a record.
  int cancel(uint64_t id, uint32_t source);
  // The single reporting path (also used by the request callbacks).
  int progress(uint64_t id, uint32_t source, int percent, const char *url);
  int active();
  // Whether a running or registered transfer writes or reads `path`.
  bool path_in_use(const char *path);
  // The record's op and last percent; -1 without a record.
  int state(uint64_t id, uint32_t source, int *op, int *lastPercent);
  // Waits until no transfer is active; false on timeout.
  bool wait_idle(int timeout_ms);

  // Request callbacks (the record is the request's userData).
  static int on_progress(HttpRequest *r, int state, int percent, const char *data, int length);
  static int on_headers(HttpRequest *r, int error, const HttpResponseInfo *info);
  static void on_complete(HttpRequest *r);

 private:
  FileTransferHost *host_;
  std::mutex mu_;
  std::condition_variable idle_;
  FileTransferConfig config_;                      // mu_
  std::map<uint64_t, FileTransfer *> messages_;    // mu_; source 0, by message id
  std::map<uint64_t, FileTransfer *> others_;      // mu_; by id | source << 56
  std::map<std::string, uint64_t> paths_;          // mu_; path -> message id
  int active_ = 0;                                 // mu_

  FileTransfer *find_locked(uint64_t id, uint32_t source);
  void unlist_locked(FileTransfer *t);
  int report(FileTransfer *t, uint64_t id, uint32_t source, int percent, const char *url);
  int fill_request_locked(FileTransfer *t, const char *url, const char *postData);
};

// The mode of a bundle's file: FT_MODE_UPLOAD for a local file without a
// URL, FT_MODE_DOWNLOAD for a URL whose file is missing or short (creating
// its directories when make_dirs), else FT_MODE_NONE.
int file_transfer_mode(const char *path, const char *url, uint32_t fileSize, uint32_t fileFlags,
                       uint16_t fileType, bool make_dirs);
// The total timeout of a file's transfer: a minute per MiB, within 90..300 s.
uint32_t file_transfer_timeout(uint32_t fileSize);
// An upload's answer: 1 with *url set when "result" is non-zero and "url"
// is not empty, else 0.
int file_transfer_reply(const char *reply, std::string *url);
// The file name of a Content-Disposition value as a tag: leading quotes
// removed, up to the next quote, at most FT_TAG_MAX bytes.
std::string file_transfer_tag(const char *fileName);
// The form parameters, URL-encoded, in the endpoint's order.
std::string file_transfer_form(bool upload, uint64_t key, uint32_t source,
                               const FileTransferConfig &c, uint32_t fileSize, const char *name);
