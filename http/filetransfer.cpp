// File transfers on the HTTP workers. See filetransfer.h.
#include "http/filetransfer.h"

#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "http/http_url.h"
#include "util/logs.h"
#include "util/nxjson.h"
#include "util/paths.h"

// One transfer, owned by its table. Source 0 transfers are listed in messages_ by id, with their
// path in paths_; others are listed in others_ by a key made of id and source. A queued transfer
// is freed by on_complete. An unqueued one is freed by cancel, by the destructor or by the report
// that ends it.
struct FileTransfer {
  uint64_t id = 0;
  uint32_t source = 0;
  int op = 0;
  uint32_t contentLength = 0;
  // Holds up to FT_TAG_MAX characters and its zero byte; on_headers fills it from a download's
  // file name.
  char fileTag[FT_TAG_MAX + 1] = {0};
  std::string existingPath;  // an identical stored file found by its tag
  std::string name, path, url;
  std::string target;        // where the request goes
  uint32_t fileSize = 0, fileFlags = 0, localFlags = 0;
  std::string form;
  // An upload's answer, gathered by on_progress and kept zero-terminated; the extra byte holds the
  // terminator when the answer is FT_REPLY_MAX long.
  char reply[FT_REPLY_MAX + 1] = {0};
  uint32_t replyLen = 0;
  HttpRequest request;
  // Stays -1 until the first value between 0 and 100; report uses it to drop repeated values and
  // to hold an upload at 99.
  int32_t lastPercent = -1;
  // Flags, under the table's mutex.
  bool queued = false;     // handed to the workers: only its completion frees it
  bool started = false;    // first progress reported
  bool finished = false;   // 100 or -1 reported: nothing more is reported
  bool succeeded = false;  // a failure of the request is not reported (copy instead)
  bool listed = false;     // in a map
  FileTransfers *owner = nullptr;
};

namespace {

enum : uint32_t { FT_SOURCE_SHIFT = 56 };
enum : uint16_t { FILETYPE_IMAGE = 1, FILETYPE_VIDEO = 2, FILETYPE_AUDIO = 3, FILETYPE_ALBUM = 10 };
const char kUploadField[] = "photo";

// The source goes into the top byte: id 5 with source 2 gives 0x0200000000000005.
uint64_t other_key(uint64_t id, uint32_t source) { return id | (uint64_t(source) << FT_SOURCE_SHIFT); }

// Writes key=value, with '&' before every pair but the first. Letters, digits and - _ . ~ are
// copied; every other byte becomes %XX in upper-case hex, so "a b" becomes "a%20b". The key is
// copied as it is.
void append_param(std::string *form, const char *key, const std::string &value) {
  static const char hex[] = "0123456789ABCDEF";
  if (!form->empty()) *form += '&';
  *form += key;
  *form += '=';
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      *form += char(c);
    } else {
      *form += '%';
      *form += hex[c >> 4];
      *form += hex[c & 15];
    }
  }
}

bool is_http_url(const std::string &u) {
  return strncasecmp(u.c_str(), "http://", 7) == 0 || strncasecmp(u.c_str(), "https://", 8) == 0;
}

// Both URLs must parse. The schemes and ports must be equal, and the hosts equal apart from case;
// a URL that fails to parse never matches.
bool same_origin(const std::string &a, const std::string &b) {
  HttpUrl ua, ub;
  return http_url_parse(a.c_str(), &ua) == 0 && http_url_parse(b.c_str(), &ub) == 0 &&
         ua.scheme == ub.scheme && strcasecmp(ua.host.c_str(), ub.host.c_str()) == 0 &&
         ua.port == ub.port;
}

// The copy of an identical stored file: onto itself nothing is done, and a
// failed copy is a failed transfer.
int copy_existing(const std::string &from, const std::string &to) {
  // Returns 100 when the copy succeeds. A failure to make the directories or to copy returns -1,
  // which report treats as a failed transfer.
  if (make_dirs(to.c_str(), 0755, true) != 0) return -1;
  return file_copy(from.c_str(), to.c_str()) == 0 ? 100 : -1;
}

}  // namespace

// Allows one minute per whole MiB, then clamps the result. A 5 MiB file gives 300000 ms before the
// clamp; any file under 1 MiB gives 0 and so gets FT_TOTAL_MIN_MS.
uint32_t file_transfer_timeout(uint32_t fileSize) {
  uint64_t ms = uint64_t(fileSize / 1048576) * 60000;
  if (ms < FT_TOTAL_MIN_MS) ms = FT_TOTAL_MIN_MS;
  if (ms > FT_TOTAL_MAX_MS) ms = FT_TOTAL_MAX_MS;
  return uint32_t(ms);
}

// Picks the mode in order. An empty path gives none. A regular file with no URL gives upload. A
// URL with a local file at least fileSize long, or any local file when fileSize is 0, gives none.
// Anything else is a download only for the four media types and only when FT_FILEFLAG_NO_AUTO is
// clear.
int file_transfer_mode(const char *path, const char *url, uint32_t fileSize, uint32_t fileFlags,
                       uint16_t fileType, bool make) {
  if (!path || !*path) return FT_MODE_NONE;
  struct stat st;
  bool exists = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  bool has_url = url && *url;
  if (exists && !has_url) return FT_MODE_UPLOAD;
  if (!has_url) return FT_MODE_NONE;
  // With fileSize 1000, a 400-byte local file goes on to the download checks, while a 1000-byte
  // one gives none.
  if (exists && (fileSize == 0 || uint64_t(st.st_size) >= fileSize)) return FT_MODE_NONE;
  bool media = fileType == FILETYPE_IMAGE || fileType == FILETYPE_VIDEO ||
               fileType == FILETYPE_AUDIO || fileType == FILETYPE_ALBUM;
  if ((fileFlags & FT_FILEFLAG_NO_AUTO) || !media) return FT_MODE_NONE;
  if (make) make_dirs(path, 0755, true);
  return FT_MODE_DOWNLOAD;
}

// Returns 1 and sets url only when the text parses as JSON with a non-zero "result" and a
// non-empty "url". A null or unparsable reply returns 0 and leaves url as it was.
int file_transfer_reply(const char *reply, std::string *url) {
  const nx_json *j = reply ? json_parse(reply) : nullptr;
  if (!j) return 0;
  int64_t result = json_get_int(j, "result", 0);
  const char *u = json_get_string(j, "url", "");
  int ok = result != 0 && u && *u;
  if (ok) *url = u;
  json_free(j);
  return ok;
}

// Skips leading quotes and stops at the next quote, at the end of the text or after FT_TAG_MAX
// characters, so "\"abc.jpg\"" gives abc.jpg.
std::string file_transfer_tag(const char *fileName) {
  if (!fileName) return std::string();
  while (*fileName == '"') fileName++;
  size_t n = 0;
  while (fileName[n] && fileName[n] != '"' && n < FT_TAG_MAX) n++;
  return std::string(fileName, n);
}

// op, mid, source, uid, auth and sender are always written. size and filename are written only for
// uploads that have them. auth uses upload_auth when it is set and the token otherwise.
std::string file_transfer_form(bool upload, uint64_t key, uint32_t source,
                               const FileTransferConfig &c, uint32_t fileSize, const char *name) {
  std::string f;
  append_param(&f, "op", upload ? "upload" : "download");
  append_param(&f, "mid", std::to_string(key));
  append_param(&f, "source", std::to_string(source));
  append_param(&f, "uid", std::to_string(c.uid));
  if (upload && fileSize) append_param(&f, "size", std::to_string(fileSize));
  if (upload && name && *name) append_param(&f, "filename", name);
  append_param(&f, "auth", c.upload_auth.empty() ? c.token : c.upload_auth);
  append_param(&f, "sender", c.sender);
  return f;
}

FileTransfers::FileTransfers(FileTransferHost *host) : host_(host) {}

// Queued transfers are cancelled and left to their completions, which free them and lower active_.
// Unqueued ones are unlisted under the lock and deleted after it. The wait then allows up to 10 s
// for active_ to reach 0.
FileTransfers::~FileTransfers() {
  std::vector<FileTransfer *> unstarted;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto *m : {&messages_, &others_})
      for (auto &kv : *m) {
        if (kv.second->queued) http_cancel(&kv.second->request);
        else unstarted.push_back(kv.second);
      }
    // Unlisting only after both walks keeps the maps' iterators valid while the walks run.
    for (FileTransfer *t : unstarted) unlist_locked(t);
  }
  for (FileTransfer *t : unstarted) delete t;
  wait_idle(10000);
}

void FileTransfers::configure(const FileTransferConfig &c) {
  std::lock_guard<std::mutex> g(mu_);
  config_ = c;
}

// The caller holds mu_. Source 0 looks up by id alone, any other source by other_key.
FileTransfer *FileTransfers::find_locked(uint64_t id, uint32_t source) {
  auto &m = source == 0 ? messages_ : others_;
  auto it = m.find(source == 0 ? id : other_key(id, source));
  return it == m.end() ? nullptr : it->second;
}

// The listed flag makes a second call do nothing. The path entry is erased only while it still
// names this id.
void FileTransfers::unlist_locked(FileTransfer *t) {
  if (!t->listed) return;
  t->listed = false;
  if (t->source == 0) {
    messages_.erase(t->id);
    auto it = paths_.find(t->path);
    if (it != paths_.end() && it->second == t->id) paths_.erase(it);
  } else {
    others_.erase(other_key(t->id, t->source));
  }
}

// Returns -1 for an unknown op or an empty path. For source 0, a transfer on the same path counts
// as the same transfer. When one is found, its op is returned, or FT_OP_RUNNING if it is queued,
// and nothing new is made.
int FileTransfers::create(uint64_t id, uint32_t source, int op, const char *path, const char *url,
                          const char *name, uint32_t fileSize, uint32_t fileFlags,
                          uint32_t localFlags) {
  if (op != FT_OP_UPLOAD && op != FT_OP_DOWNLOAD) return -1;
  if (!path || !*path) return -1;
  std::lock_guard<std::mutex> g(mu_);
  FileTransfer *t = find_locked(id, source);
  if (!t && source == 0) {
    auto it = paths_.find(path);
    if (it != paths_.end()) t = find_locked(it->second, 0);
  }
  if (t) return t->queued ? FT_OP_RUNNING : t->op;
  t = new FileTransfer();
  t->id = id;
  t->source = source;
  t->op = op;
  t->path = path;
  t->url = url ? url : "";
  t->name = name ? name : "";
  t->fileSize = fileSize;
  t->fileFlags = fileFlags;
  t->localFlags = localFlags;
  t->owner = this;
  t->listed = true;
  if (source == 0) {
    messages_[id] = t;
    paths_[t->path] = id;
  } else {
    others_[other_key(id, source)] = t;
  }
  return op;
}

// The endpoint is the given URL; failing that, upload_url for uploads when set; failing that,
// storage_url. A download whose own URL is http(s) goes to that URL instead. Returns -1 when no
// target results or when the built form exceeds FT_FORM_MAX.
int FileTransfers::fill_request_locked(FileTransfer *t, const char *url, const char *postData) {
  std::string endpoint = url && *url                     ? url
                         : t->op == FT_OP_UPLOAD && !config_.upload_url.empty() ? config_.upload_url
                                                                              : config_.storage_url;
  t->target = endpoint;
  if (t->op == FT_OP_DOWNLOAD && is_http_url(t->url)) t->target = t->url;
  const std::string &target = t->target;
  if (target.empty()) return -1;
  if (postData) {
    t->form = postData;
  } else if (t->op == FT_OP_UPLOAD ||
             ((t->fileFlags & FT_FILEFLAG_FORM) && same_origin(target, config_.storage_url))) {
    // The token leaves only for the endpoint itself: a peer's URL elsewhere
    // gets a plain GET.
    t->form = file_transfer_form(t->op == FT_OP_UPLOAD, t->source ? other_key(t->id, t->source) : t->id,
                                 t->source, config_, t->fileSize, t->name.c_str());
    if (t->form.size() > FT_FORM_MAX) return -1;
  }
  HttpRequest &r = t->request;
  // The request keeps pointers into t's strings, so target, form and path must stay unchanged
  // while it is queued.
  memset(&r, 0, sizeof r);
  // A download records the target it was actually sent to as its URL.
  t->url = t->op == FT_OP_DOWNLOAD ? target : t->url;
  r.url = const_cast<char *>(target.c_str());
  r.postData = t->form.empty() ? nullptr : const_cast<char *>(t->form.c_str());
  r.userData = t;
  r.callerOwned = 1;
  r.connectTimeout = FT_CONNECT_MS;
  r.headerTimeout = FT_HEADER_MS;
  r.readTimeout = FT_READ_MS;
  r.totalTimeout = file_transfer_timeout(t->fileSize);
  r.maxAttempts = FT_ATTEMPTS;
  r.onProgress = on_progress;
  r.onHeaders = on_headers;
  r.onComplete = on_complete;
  if (t->op == FT_OP_UPLOAD) {
    r.uploadPath = const_cast<char *>(t->path.c_str());
    r.uploadField = const_cast<char *>(kUploadField);
    if (!t->name.empty()) r.uploadName = const_cast<char *>(t->name.c_str());
  } else {
    r.downloadDirectory = config_.temp_dir.empty() ? nullptr : const_cast<char *>(config_.temp_dir.c_str());
    r.downloadPath = const_cast<char *>(t->path.c_str());
    r.flags = HTTP_FLAG_RESUME;
  }
  return 0;
}

// If the transfer is unknown and source is 0, the mutex is released while the host prepares it,
// and then the table is searched again. Still missing gives -1, and a transfer that is already
// queued returns 0 untouched.
int FileTransfers::start(uint64_t id, uint32_t source, const char *url, const char *postData) {
  std::unique_lock<std::mutex> g(mu_);
  FileTransfer *t = find_locked(id, source);
  if (!t) {
    if (source != 0) return -1;
    g.unlock();
    if (host_->prepare_transfer(id) != 0) return -1;
    g.lock();
    t = find_locked(id, source);
    if (!t) return -1;
  }
  if ((t->op != FT_OP_UPLOAD && t->op != FT_OP_DOWNLOAD) || t->queued) return 0;
  if (fill_request_locked(t, url, postData) != 0) {
    g.unlock();
    progress(id, source, -1, nullptr);  // never queued: the report frees it
    return -1;
  }
  // These are set before http_start because, once started, the completion may run on a worker,
  // lower active_ and free t.
  t->queued = true;
  active_++;
  g.unlock();
  if (http_start(&t->request, true, true) != 0) {
    // Nothing was started, so no completion will come: the failure report
    // frees it.
    g.lock();
    active_--;
    t->queued = false;
    g.unlock();
    idle_.notify_all();
    progress(id, source, -1, nullptr);
    return -1;
  }
  // Goes through a lookup by id rather than t, since t may already be freed; report then returns
  // -1.
  progress(id, source, 0, nullptr);
  return 0;
}

// A queued transfer is cancelled and ends through its completion. An unqueued one is unlisted and
// freed here with no report.
int FileTransfers::cancel(uint64_t id, uint32_t source) {
  FileTransfer *unstarted = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    FileTransfer *t = find_locked(id, source);
    if (!t) return -1;
    if (t->queued) {
      http_cancel(&t->request);
    } else {
      unlist_locked(t);
      unstarted = t;
    }
  }
  delete unstarted;
  return 0;
}

int FileTransfers::progress(uint64_t id, uint32_t source, int percent, const char *url) {
  return report(nullptr, id, source, percent, url);
}

// Callbacks pass their transfer as given; otherwise it is looked up. The host is called only after
// the lock is released.
int FileTransfers::report(FileTransfer *given, uint64_t id, uint32_t source, int percent,
                          const char *url) {
  std::string path, tag, done_url;
  FileTransfer *unqueued_end = nullptr;  // finished without a request: freed here
  {
    std::lock_guard<std::mutex> g(mu_);
    FileTransfer *t = given ? given : find_locked(id, source);
    if (!t || t->finished) return -1;
    t->started = true;
    // For an upload, only a URL means success. Without one the value is capped at 99, so a send
    // that reaches 100 shows 99 until the answer's URL turns it into 100.
    if (t->op == FT_OP_UPLOAD && percent >= 0) {
      if (url && *url) {
        percent = 100;
      } else {
        if (t->lastPercent >= 99) return 0;  // only the answer completes an upload
        if (percent >= 100) percent = 99;
      }
    }
    // Values from 1 to 99 are recorded even when FT_LOCAL_NO_PROGRESS keeps them from being
    // reported.
    if (percent > 0 && percent < 100) {
      if (percent == t->lastPercent) return 0;
      t->lastPercent = percent;
      if (t->localFlags & FT_LOCAL_NO_PROGRESS) return 0;
    }
    // Any negative value becomes -1 and any value of 100 or more becomes 100. The finished flag
    // makes report refuse every later call for this transfer.
    if (percent < 0 || percent >= 100) {
      percent = percent < 0 ? -1 : 100;
      unlist_locked(t);
      t->finished = true;  // reported once, whatever else arrives
      t->succeeded = percent == 100;
      if (!t->queued) unqueued_end = t;
      if (t->source != 0) {
        // Other sources hear of the end through the progress path.
      } else {
        path = t->path;
        tag = t->fileTag;
        done_url = url ? url : "";
      }
    }
    id = t->id;
    source = t->source;
  }
  // Ends for source 0 go to transfer_done with the path and tag. Every other report, including 0
  // and the ends of other sources, goes to transfer_progress.
  if ((percent < 0 || percent == 100) && source == 0)
    host_->transfer_done(id, percent, done_url.empty() ? nullptr : done_url.c_str(),
                         tag.empty() ? nullptr : tag.c_str(), path.c_str());
  else
    host_->transfer_progress(id, source, percent, url);
  // Only a transfer that ended without a request is freed here; a queued one is freed by
  // on_complete.
  delete unqueued_end;
  return 0;
}

int FileTransfers::active() {
  std::lock_guard<std::mutex> g(mu_);
  return active_;
}

bool FileTransfers::path_in_use(const char *path) {
  std::lock_guard<std::mutex> g(mu_);
  return path && paths_.count(path) != 0;
}

int FileTransfers::state(uint64_t id, uint32_t source, int *op, int *lastPercent) {
  std::lock_guard<std::mutex> g(mu_);
  FileTransfer *t = find_locked(id, source);
  if (!t) return -1;
  if (op) *op = t->queued ? FT_OP_RUNNING : t->op;
  if (lastPercent) *lastPercent = t->lastPercent;
  return 0;
}

// Returns false if active_ is still not 0 when the timeout runs out.
bool FileTransfers::wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> g(mu_);
  return idle_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return active_ == 0; });
}

// Upload progress comes while sending, and download progress while receiving. For an upload, the
// received data is its answer.
int FileTransfers::on_progress(HttpRequest *r, int state, int percent, const char *data, int length) {
  FileTransfer *t = static_cast<FileTransfer *>(r->userData);
  FileTransfers *self = t->owner;
  if (state == HTTP_STATE_FINISHED) return 0;  // the completion decides
  if (percent < 0) return 1;
  if (state == HTTP_STATE_SENDING) {
    if (t->op == FT_OP_UPLOAD) self->report(t, 0, 0, percent, nullptr);
    return 0;
  }
  if (state != HTTP_STATE_RECEIVING) return 0;
  if (t->op == FT_OP_DOWNLOAD) {
    self->report(t, 0, 0, percent, nullptr);
    return 0;
  }
  // An upload's answer: small, and parsed once complete.
  if (length > 0) {
    // Refuses an answer that would not fit before writing past reply.
    if (t->replyLen + uint32_t(length) > FT_REPLY_MAX) return 1;
    memcpy(t->reply + t->replyLen, data, size_t(length));
    t->replyLen += uint32_t(length);
    t->reply[t->replyLen] = 0;
  }
  // At 100 the answer is parsed: a URL makes the upload succeed, and anything else fails it.
  if (percent == 100) {
    std::string url;
    if (file_transfer_reply(t->reply, &url)) self->report(t, 0, 0, 100, url.c_str());
    else self->report(t, 0, 0, -1, nullptr);
  }
  return 0;
}

// Any error, missing info or status outside 200–299 returns 1. The length is kept only when it is
// between 0 and UINT32_MAX, both excluded.
int FileTransfers::on_headers(HttpRequest *r, int error, const HttpResponseInfo *info) {
  FileTransfer *t = static_cast<FileTransfer *>(r->userData);
  if (error || !info || info->status < 200 || info->status > 299) return 1;
  t->contentLength = info->contentLength > 0 && info->contentLength < int64_t(UINT32_MAX)
                         ? uint32_t(info->contentLength) : 0;
  if (t->op != FT_OP_DOWNLOAD || t->source != 0 || !info->fileName || !*info->fileName) return 0;
  std::string tag = file_transfer_tag(info->fileName);
  // The tag has at most FT_TAG_MAX characters, so the tag and its zero byte fit fileTag.
  memcpy(t->fileTag, tag.data(), tag.size());
  t->fileTag[tag.size()] = 0;
  std::string existing;
  if (tag.empty() || t->owner->host_->find_file_by_tag(t->fileTag, &existing) != 0) return 0;
  int64_t size = file_size(existing.c_str());
  // The stored file is reused only when the response starts at byte 0 and its full length equals
  // the stored file's size; a resumed range never qualifies.
  if (size < 0 || info->contentStart != 0 || size != info->contentLength) return 0;
  std::lock_guard<std::mutex> g(t->owner->mu_);
  t->existingPath = existing;
  t->succeeded = true;
  return 1;  // the body is not needed
}

// Copies a matching stored file and reports the result, or reports -1 when nothing succeeded. A
// transfer already finished by on_progress has these reports refused.
void FileTransfers::on_complete(HttpRequest *r) {
  FileTransfer *t = static_cast<FileTransfer *>(r->userData);
  FileTransfers *self = t->owner;
  std::string existing;
  bool succeeded;
  {
    std::lock_guard<std::mutex> g(self->mu_);
    existing = t->existingPath;
    succeeded = t->succeeded;
  }
  if (!existing.empty()) self->report(t, 0, 0, copy_existing(existing, t->path), nullptr);
  else if (!succeeded) self->report(t, 0, 0, -1, nullptr);
  // Unlisting and deleting happen under the lock, so no lookup can find t after it is freed.
  std::lock_guard<std::mutex> g(self->mu_);
  self->unlist_locked(t);
  delete t;
  // Last: once the count reaches 0 the table may be destroyed.
  if (self->active_ > 0) self->active_--;
  self->idle_.notify_all();
}
