// Attachments in the message flow. See attachments.h.
#include "app/attachments.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "app/app.h"
#include "http/linkurl.h"
#include "image/images.h"
#include "util/emoji.h"
#include "util/logs.h"
#include "util/mutex.h"
#include "util/paths.h"

namespace {

// NAME_BASE_MAX caps the stem that safe_stem keeps. EXT_MAX caps the extension that extension_of
// accepts, so a segment like "a.longextension" counts as having no extension.
enum : size_t { NAME_BASE_MAX = 64, EXT_MAX = 8 };
const char kFilePrefix[] = "file://";
const char kFileLocalhostPrefix[] = "file://localhost/";

std::string last_segment(const char *url) {
  if (!url) return std::string();
  std::string u = url;
  size_t end = u.find_first_of("?#");
  if (end != std::string::npos) u.resize(end);
  size_t slash = u.find_last_of('/');
  return slash == std::string::npos ? u : u.substr(slash + 1);
}

// Gives the lowercased text after the last dot. It returns empty when there is no dot, when that
// text is empty or longer than EXT_MAX, or when any character is not alphanumeric. So "pic.JPG"
// gives "jpg" and "a.tar-gz" gives "".
std::string extension_of(const std::string &segment) {
  size_t dot = segment.find_last_of('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > EXT_MAX) return std::string();
  for (char &c : ext) {
    if (!isalnum((unsigned char)c)) return std::string();
    c = char(tolower((unsigned char)c));
  }
  return ext;
}

// The stem of a peer's file name, kept to harmless characters.
std::string safe_stem(const char *name) {
  // Drops any directory (either slash kind) and the last extension, then maps every other
  // character to '_' and stops at NAME_BASE_MAX. For example, "../x/My Pic!.png" yields "My Pic_".
  std::string base = name ? name : "";
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.resize(dot);
  std::string out;
  for (unsigned char c : base) {
    if (out.size() >= NAME_BASE_MAX) break;
    out += isalnum(c) || c == '-' || c == '_' || c == ' ' ? char(c) : '_';
  }
  while (!out.empty() && (out[0] == '_' || out[0] == ' ')) out.erase(0, 1);
  return out.empty() ? "file" : out;
}

// lstat is used, so a dangling symbolic link still counts as an existing name.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string copy_of(const char *s) { return s ? s : ""; }
// Empty strings map to null, so bundle fields built from empty members read as absent rather than
// blank.
const char *text_or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

// Text without ATTACH_OPT_EMOJI or longer than ATTACH_EMOJI_TEXT_MAX is left as is. A negative
// result, or one over EMOJI_MAX_RESULT, also leaves the text unchanged.
void convert_emoticons(std::string *text, uint32_t localflags) {
  if (!(localflags & ATTACH_OPT_EMOJI) || text->size() > ATTACH_EMOJI_TEXT_MAX) return;
  char out[EMOJI_OUT_CAPACITY];
  int n = emoticons_to_emoji(text->c_str(), out, sizeof out);
  if (n >= 0 && size_t(n) <= EMOJI_MAX_RESULT) text->assign(out, size_t(n));
}

}  // namespace

// The extension comes from the URL (falling back to "bin"); the stem comes from the peer's name,
// or else the URL segment. With name "photo.png", URL ".../x.jpg" and "photo.jpg" taken, the
// result is "dir/photo-1.jpg". The loop stops after stem-99999 and returns whichever candidate it
// reached.
std::string attach_auto_name(const std::string &dir, const char *url, const char *name,
                             const std::function<bool(const std::string &)> &taken) {
  std::string ext = extension_of(last_segment(url));
  if (ext.empty()) ext = "bin";
  std::string stem = safe_stem(name && *name ? name : last_segment(url).c_str());
  std::string path = dir + "/" + stem + "." + ext;
  for (int n = 1; taken(path) && n < 100000; n++)
    path = dir + "/" + stem + "-" + std::to_string(n) + "." + ext;
  return path;
}

// Matching ignores case because extension_of lowercases: "CLIP.MOV" gives 2, and a name with no
// known extension, like "notes", gives 4.
uint16_t attach_guess_type(const char *path) {
  static const struct { const char *ext; uint16_t type; } kTypes[] = {
    {"jpg", 1}, {"jpeg", 1}, {"png", 1}, {"gif", 1}, {"webp", 1}, {"heic", 1},
    {"mp4", 2}, {"mov", 2}, {"webm", 2}, {"mkv", 2}, {"3gp", 2},
    {"mp3", 3}, {"m4a", 3}, {"ogg", 3}, {"opus", 3}, {"wav", 3}, {"aac", 3},
  };
  std::string ext = extension_of(last_segment(path));
  for (const auto &t : kTypes)
    if (ext == t.ext) return t.type;
  return 4;
}

// A function-local static, so one cache is shared by every preview thread and built on first use.
LinkPreviewCache *attach_preview_cache() {
  static LinkPreviewCache cache;
  return &cache;
}

// This is registered as the preview thumbnailer. It runs the picture bytes through
// create_thumbnails_data with a zeroed bundle carrying no coordinates, and ignores the mime type.
// On failure it returns -1 and leaves *thumbnail untouched. On success it copies the encoder's
// buffer and frees it.
int attach_preview_thumbnail(const std::string &picture, const MimeType &, std::string *thumbnail) {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.lat = b.lon = RICH_NO_COORDINATE;
  EncodedImage t = {0, nullptr};
  if (create_thumbnails_data((const uint8_t *)picture.data(), picture.size(), &t, nullptr, false, &b) != 0)
    return -1;
  thumbnail->assign((const char *)t.data, t.length);
  free(t.data);
  return 0;
}

// gate_ is shared with preview threads. Its flow pointer is how a finished fetch finds this
// object, and the destructor clears it.
AttachmentFlow::AttachmentFlow(DBApp *app) : app_(app), gate_(new PreviewGate), transfers_(this) {
  gate_->flow = this;
  urlinfo_set_thumbnailer(attach_preview_thumbnail);
}

AttachmentFlow::~AttachmentFlow() {
  // The transfers end next (transfers_ is the last member): an upload they
  // cancel leaves its message held for the next start, not failed. A
  // preview still being fetched reports to no one; its message stays held.
  closing_ = true;
  // Taking the gate's mutex waits out any preview thread already inside preview_done. Once flow is
  // null, later threads skip the report.
  std::lock_guard<std::mutex> g(gate_->mu);
  gate_->flow = nullptr;
}

// Rebuilds the transfer configuration from the application's current state. It runs before each
// upload and download, so credentials changed since the last transfer are used.
void AttachmentFlow::configure() {
  FileTransferConfig c;
  c.storage_url = copy_of(app_->upload_url);
  c.upload_auth = copy_of(app_->upload_auth);
  c.token = copy_of(app_->token);
  c.uid = app_->uid;
  {
    MutexGuard guard(&app_->settings_lock);  // the engine thread writes it at each login
    c.sender = copy_of(app_->get_address());
  }
  c.temp_dir = copy_of(paths_temp_dir(&app_->paths));
  transfers_.configure(c);
}

// The bundle points into d's strings and thumbnail, so it is valid only while d lives unchanged.
// Empty members become null fields.
MessageBundle AttachmentFlow::bundle_of(const Pending &d) const {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  b.message = text_or_null(d.message);
  b.title = text_or_null(d.title);
  b.subtitle = text_or_null(d.subtitle);
  b.footer = text_or_null(d.footer);
  b.filename = text_or_null(d.name);
  b.fileurl = text_or_null(d.url);
  b.filepath = text_or_null(d.path);
  b.filetype = d.filetype;
  b.filesize = d.filesize;
  b.fileflags = d.fileflags;
  b.thumbnail = d.thumbnail.empty() ? nullptr : d.thumbnail.data();
  b.thumbnail_len = uint32_t(d.thumbnail.size());
  b.lat = b.lon = RICH_NO_COORDINATE;
  return b;
}

// Only the descriptive fields come from the bundle; callers set path and thumbnail themselves.
void AttachmentFlow::fields_of(const MessageBundle &b, Pending *d) {
  d->message = copy_of(b.message);
  d->title = copy_of(b.title);
  d->subtitle = copy_of(b.subtitle);
  d->footer = copy_of(b.footer);
  d->name = copy_of(b.filename);
  d->url = copy_of(b.fileurl);
  d->filetype = b.filetype;
  d->filesize = b.filesize;
  d->fileflags = b.fileflags;
}

// Removes and returns the entry under mu_. Of the competing finishers (start failure,
// transfer_done, preview_done), only one gets it; the others see false and do nothing.
bool AttachmentFlow::take(uint64_t id, Pending *out) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  *out = it->second;
  pending_.erase(it);
  return true;
}

// d is taken by value, so the flags added here never reach the copy held in pending_. Failure
// callers pass progress -1, and completions pass 100.
void AttachmentFlow::deliver_update(Pending d, uint64_t add_flags, int transfer_mode, int progress) {
  INotify *l = app_->app_listener;
  if (!l) return;
  MessageBundle b = bundle_of(d);
  b.transfer_mode = uint16_t(transfer_mode);
  b.progress = int16_t(progress);
  d.p.flags |= MSG_FLAG_RICH | ATTACH_FLAG_UPDATE | add_flags;
  d.p.listener = nullptr;
  l->on_message_bundle(&d.p, d.peer.c_str(), &b);
}

int AttachmentFlow::send(MessageParams *p, const char *peer, MessageBundle *b) {
  std::string path = b->filepath;
  if (path.compare(0, sizeof kFileLocalhostPrefix - 1, kFileLocalhostPrefix) == 0)
    path = "/" + path.substr(sizeof kFileLocalhostPrefix - 1);
  else if (path.compare(0, sizeof kFilePrefix - 1, kFilePrefix) == 0)
    path = path.substr(sizeof kFilePrefix - 1);
  struct stat st;
  // The size must fit in a uint32_t because filesize and the transfer size are 32-bit.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > UINT32_MAX) {
    LOGE("file %s: not a readable regular file", path.c_str());
    return -1;
  }
  Pending d;
  d.p = *p;
  d.peer = peer ? peer : "";
  d.outgoing = true;
  d.message = copy_of(b->message);
  d.title = copy_of(b->title);
  d.subtitle = copy_of(b->subtitle);
  d.footer = copy_of(b->footer);
  d.path = path;
  // A filetype of 0 from the caller means it is guessed from the path's extension.
  d.filetype = b->filetype ? b->filetype : attach_guess_type(path.c_str());
  d.filesize = uint32_t(st.st_size);
  d.fileflags = b->fileflags | FT_FILEFLAG_FORM;  // fetched from the endpoint with the token
  // With no slash in the path, npos + 1 wraps to 0 and the whole path becomes the name.
  if (!(b->localflags & ATTACH_OPT_NO_FILE_NAME)) d.name = path.substr(path.find_last_of('/') + 1);
  convert_emoticons(&d.message, b->localflags);
  // A thumbnail supplied by the caller is used as is. Otherwise a picture (type 1) gets one
  // generated, and failing to generate it refuses the whole send.
  if (b->thumbnail && b->thumbnail_len) {
    d.thumbnail.assign(b->thumbnail, b->thumbnail + b->thumbnail_len);
  } else if (!(b->localflags & ATTACH_OPT_NO_THUMBNAIL) && d.filetype == 1) {
    MessageBundle tb = bundle_of(d);
    EncodedImage t = {0, nullptr};
    if (create_thumbnails_file(path.c_str(), &t, nullptr, false, &tb) != 0) {
      LOGE("picture %s refused: no thumbnail", path.c_str());
      return -1;
    }
    d.thumbnail.assign(t.data, t.data + t.length);
    free(t.data);
  }
  // A new id is written back into the caller's params so the caller learns which message was sent.
  if (!p->id) p->id = app_->random_id();
  uint64_t id = p->id;
  d.p.id = id;
  // Storing comes before the entry enters pending_ and before the upload starts, so a failed store
  // leaves nothing running.
  if (!store_held(d)) return -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_[id] = d;
  }
  start_upload(id, b->localflags);
  return 0;
}

// Stores the message held, with the marks that keep it out of the outbox
// and bring it back at the next start. Without a store it is held in
// memory only.
bool AttachmentFlow::store_held(Pending &d) {
  // With no open store the message proceeds in memory only, and resume_held cannot bring it back.
  if (!app_->db.isOpen()) return true;
  MessageBundle b = bundle_of(d);
  uint8_t *payload = nullptr;
  uint32_t len = 0;
  if (rich_encode(&b, &payload, &len) != 0) {
    LOGE("message %llu: rich payload too large", (unsigned long long)d.p.id);
    return false;
  }
  MessageParams p = d.p;
  p.flags |= MSG_FLAG_RICH | ATTACH_HELD_MARKS;
  p.status = MSG_STATUS_OUTBOX;
  p.saved = 0;
  // The path is stored relative to the application root when paths_relative gives one, and
  // resume_held prefixes the root again. rel must outlive saveMessage because p.filepath points
  // into it.
  std::string rel = copy_of(paths_relative(&app_->paths, d.path.c_str()));
  p.filepath = rel.empty() ? d.path.c_str() : rel.c_str();
  p.thumbnail = d.thumbnail.empty() ? nullptr : d.thumbnail.data();
  p.thumbnail_len = uint32_t(d.thumbnail.size());
  // A peer is passed only for messages without a group id.
  int r = app_->db.saveMessage(&p, p.groupid ? nullptr : d.peer.c_str(), payload, len);
  free(payload);
  if (r != 0) LOGE("message %llu: not stored; not sent", (unsigned long long)d.p.id);
  return r == 0;
}

// The entry is copied under the lock and the copy is used, so a report arriving meanwhile can take
// the entry without invalidating d.
void AttachmentFlow::start_upload(uint64_t id, uint32_t localflags) {
  Pending d;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    d = it->second;
  }
  configure();
  int op = transfers_.create(id, 0, FT_OP_UPLOAD, d.path.c_str(), nullptr, d.name.c_str(),
                             d.filesize, d.fileflags, localflags);
  // Both a create that returns anything other than FT_OP_UPLOAD and a failed start count as not
  // starting.
  if (op != FT_OP_UPLOAD || transfers_.start(id, 0, nullptr, nullptr) != 0) {
    // The upload cannot start: the message goes without its file rather
    // than waiting for ever.
    Pending held;
    if (!take(id, &held)) return;  // the failure report already sent it
    LOGE("upload of %s did not start: message %llu sent without it", d.path.c_str(),
         (unsigned long long)id);
    send_finished(held, nullptr);
  }
}

// A held message that cannot leave with its file: it stays out of the
// outbox (bit 60), is not taken up again (bit 61 cleared) and shows failed.
void AttachmentFlow::fail_held(Pending &d) {
  app_->db.updateMessageFields(d.p.id, ATTACH_FLAG_FILE_FAILED, MSG_STATUS_FAILED_BIT, nullptr, 0,
                               nullptr, nullptr, nullptr);
  app_->db.setMessageFlags(d.p.id, 0, ATTACH_FLAG_HELD);
  // Progress -1 accompanies the failed flag in the listener update.
  deliver_update(d, ATTACH_FLAG_FILE_FAILED, 0, -1);
}

void AttachmentFlow::resume_held() {
  // exchange makes this run once per flow, even if called again or from two threads at once.
  if (resumed_.exchange(true) || !app_->db.isOpen()) return;
  std::vector<ZalvioDB::HeldRow> rows;
  if (app_->db.heldMessages(ATTACH_FLAG_HELD, &rows) <= 0) return;
  for (ZalvioDB::HeldRow &r : rows) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (pending_.count(r.id)) continue;  // held by this run
    }
    Pending d;
    memset(&d.p, 0, sizeof d.p);
    d.p.id = r.id;
    d.p.groupid = r.gid;
    d.p.channel = r.channel;
    d.p.type = r.type;
    d.p.when = r.ts;
    d.p.expiry = r.expiry;
    // The held marks are stripped so the message sent later does not carry them.
    d.p.flags = r.flags & ~(uint64_t)ATTACH_HELD_MARKS;
    d.p.status = MSG_STATUS_OUTBOX;
    d.peer = r.gid ? "" : r.peer;
    d.outgoing = true;
    d.thumbnail = r.thumbnail;
    // Relative stored paths are joined to the root, so "media/a.jpg" becomes root + "media/a.jpg".
    // An empty path stays empty.
    d.path = r.filepath.empty() || r.filepath[0] == '/'
                 ? r.filepath
                 : copy_of(paths_root_slash(&app_->paths)) + r.filepath;
    MessageBundle b;
    memset(&b, 0, sizeof b);
    if (rich_decode((const uint8_t *)r.payload.data(), uint32_t(r.payload.size()), &b) != 0) {
      LOGE("held message %llu does not decode", (unsigned long long)r.id);
      fail_held(d);
      continue;
    }
    fields_of(b, &d);
    // send_preview stores no file path, so an empty path marks a held link-preview message; its
    // fetch restarts instead of an upload.
    if (d.path.empty()) {
      LOGI("held message %llu: fetching its preview again", (unsigned long long)r.id);
      d.preview = true;
      {
        std::lock_guard<std::mutex> g(mu_);
        pending_[r.id] = d;
      }
      start_preview(r.id, d.message);
      continue;
    }
    // The file must still be the one the message describes.
    struct stat st;
    if (stat(d.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) != d.filesize) {
      LOGE("held message %llu: file %s gone or changed", (unsigned long long)r.id, d.path.c_str());
      fail_held(d);
      continue;
    }
    LOGI("held message %llu: uploading %s again", (unsigned long long)r.id, d.path.c_str());
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_[r.id] = d;
    }
    start_upload(r.id, 0);
  }
}

// A null url means sending without the file: every file field is cleared, while text, title,
// subtitle, footer and thumbnail stay.
void AttachmentFlow::send_finished(Pending &d, const char *url) {
  MessageBundle b = bundle_of(d);
  if (url) {
    b.fileurl = url;
  } else {
    b.filepath = nullptr;
    b.filename = nullptr;
    b.filesize = 0;
    b.filetype = 0;
    b.fileflags = 0;
  }
  uint8_t *payload = nullptr;
  uint32_t len = 0;
  if (rich_encode(&b, &payload, &len) != 0) {
    LOGE("message %llu: rich payload too large", (unsigned long long)d.p.id);
    fail_held(d);
    return;
  }
  MessageParams p = d.p;
  p.flags |= MSG_FLAG_RICH;
  // The held row gives way to the row the send stores.
  if (app_->db.isOpen()) app_->db.dropHeldMessage(p.id, ATTACH_FLAG_HELD);
  // What the message leaves with is told before its send can be reported.
  if (d.preview) deliver_update(d, 0, 0, 0);
  // An empty peer becomes null, as for group messages in store_held.
  int sent = app_->message(&p, d.peer.empty() ? nullptr : d.peer.c_str(), payload, len);
  if (sent != 0) LOGE("message %llu with its file not sent: %d", (unsigned long long)p.id, sent);
  free(payload);
  // The send's own echo is not reported back: the application learns here
  // that the message left with its file's URL.
  if (sent == 0 && url) deliver_update(d, ATTACH_FLAG_FILE_PRESENT, 0, 100);
  // After an upload, the stored row records the file as present, with its local path (relative
  // when possible) and the URL it was uploaded to.
  if (url) {
    std::string rel = copy_of(paths_relative(&app_->paths, d.path.c_str()));
    app_->db.updateMessageFields(p.id, ATTACH_FLAG_FILE_PRESENT, -1, nullptr, 0,
                                 rel.empty() ? d.path.c_str() : rel.c_str(), nullptr, url);
  }
}

// ---- link previews ------------------------------------------------------

bool AttachmentFlow::wants_preview(const MessageBundle *b) {
  LinkSpan span;
  return (b->localflags & (ATTACH_OPT_PREVIEW | ATTACH_OPT_PREVIEW_UPDATE)) && b->message &&
         !(b->title && *b->title) && !(b->subtitle && *b->subtitle) && !(b->filepath && *b->filepath) &&
         !(b->fileurl && *b->fileurl) && !b->thumbnail_len && !rich_location_valid(b->lat, b->lon) &&
         link_find(b->message, &span);
}

// This follows the same held-then-finish path as send, but without a file. The message is stored
// held, and then a preview thread decides what it leaves with.
int AttachmentFlow::send_preview(MessageParams *p, const char *peer, MessageBundle *b) {
  Pending d;
  d.p = *p;
  d.peer = peer ? peer : "";
  d.outgoing = true;
  d.preview = true;
  // The link stays in the text: a message whose preview fails still shows
  // it, and so does a receiver that shows no previews.
  d.message = copy_of(b->message);
  d.footer = copy_of(b->footer);
  convert_emoticons(&d.message, b->localflags);
  if (!p->id) p->id = app_->random_id();
  d.p.id = p->id;
  if (!store_held(d)) return -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_[d.p.id] = d;
  }
  start_preview(d.p.id, d.message);
  return 0;
}

// The thread holds its own shared_ptr to the gate, so the gate outlives a destroyed flow, and id
// and text are captured by value. If no thread can be created, the message is finished at once
// without a preview.
void AttachmentFlow::start_preview(uint64_t id, const std::string &text) {
  std::shared_ptr<PreviewGate> gate = gate_;
  try {
    std::thread([gate, id, text] {
      std::shared_ptr<const LinkPreview> lp =
          urlinfo_preview_for_text(text, UrlInfoOptions(), attach_preview_cache(), ATTACH_PREVIEW_REUSE_S);
      std::lock_guard<std::mutex> g(gate->mu);
      // The gate lock stays held while preview_done runs, so the destructor cannot complete in the
      // middle of the call.
      if (gate->flow) gate->flow->preview_done(id, lp.get());
    }).detach();
  } catch (const std::exception &) {
    LOGE("message %llu: no thread for its preview", (unsigned long long)id);
    preview_done(id, nullptr);
  }
}

// The fetch ended: the message leaves, with the preview when there is one.
void AttachmentFlow::preview_done(uint64_t id, const LinkPreview *lp) {
  Pending d;
  if (!take(id, &d)) return;
  // Only a URLINFO_OK result fills title, subtitle, URL and thumbnail. Any other result, or a null
  // one, sends the text alone.
  if (lp && lp->result == URLINFO_OK) {
    d.title = lp->title;
    d.subtitle = lp->description;
    d.url = lp->url;
    d.thumbnail.assign(lp->thumbnail.begin(), lp->thumbnail.end());
  } else {
    LOGI("message %llu leaves without a preview: %s", (unsigned long long)id,
         lp ? lp->error.c_str() : "no link");
  }
  send_finished(d, nullptr);
}

// *path stays empty unless a download is set up. That needs a non-empty file URL, configured media
// folder and root, and file_transfer_mode choosing FT_MODE_DOWNLOAD.
void AttachmentFlow::received(const MessageParams *p, const char *peer, const MessageBundle *b,
                              std::string *path) {
  path->clear();
  if (!b->fileurl || !*b->fileurl) return;
  const char *folder = paths_media_folder(&app_->paths, b->filetype, false, false);
  const char *root = paths_root_slash(&app_->paths);
  if (!folder || !*folder || !root || !*root) return;
  std::string dir = folder[0] == '/' ? std::string(folder) : std::string(root) + folder;
  // A candidate counts as taken if it exists on disk or another transfer is writing it, so two
  // concurrent downloads with the same name get distinct paths.
  std::string target = attach_auto_name(dir, b->fileurl, b->filename, [this](const std::string &c) {
    return exists(c) || transfers_.path_in_use(c.c_str());
  });
  if (file_transfer_mode(target.c_str(), b->fileurl, b->filesize, b->fileflags, b->filetype, true) !=
      FT_MODE_DOWNLOAD)
    return;
  Pending d;
  d.p = *p;
  d.peer = peer ? peer : "";
  fields_of(*b, &d);
  d.path = target;
  if (b->thumbnail && b->thumbnail_len) d.thumbnail.assign(b->thumbnail, b->thumbnail + b->thumbnail_len);
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_[p->id] = d;
  }
  configure();
  transfers_.create(p->id, 0, FT_OP_DOWNLOAD, target.c_str(), b->fileurl, d.name.c_str(), b->filesize,
                    b->fileflags, 0);
  std::string rel = copy_of(paths_relative(&app_->paths, target.c_str()));
  // The target is recorded in the stored row before start, so the path is known even when the
  // download fails to start.
  app_->db.updateMessageFields(p->id, ATTACH_FLAG_TRANSFER, -1, nullptr, 0,
                               rel.empty() ? target.c_str() : rel.c_str(), nullptr, nullptr);
  *path = target;
  if (transfers_.start(p->id, 0, nullptr, nullptr) != 0) LOGE("download of %s did not start", b->fileurl);
}

void AttachmentFlow::transfer_done(uint64_t id, int percent, const char *url, const char *tag,
                                   const char *path) {
  Pending d;
  if (!take(id, &d)) return;
  if (d.outgoing) {
    if (percent == 100 && url && *url) {
      d.url = url;
      send_finished(d, url);
    } else if (!closing_) {
      LOGE("upload of message %llu failed", (unsigned long long)id);
      fail_held(d);
    }
    return;
  }
  int64_t size = file_size(path);
  // A download is accepted at 100% when the file exists and its size matches the declared one, or
  // nothing was declared. Declaring 2048 and finding 2000 bytes marks it failed.
  bool ok = percent == 100 && size >= 0 && (d.filesize == 0 || uint64_t(size) == d.filesize);
  if (!ok) {
    app_->db.setMessageFlags(id, ATTACH_FLAG_FILE_FAILED, 0);
    deliver_update(d, ATTACH_FLAG_FILE_FAILED, 0, -1);
    return;
  }
  // The tag is stored with the row; find_file_by_tag later looks paths up by it.
  app_->db.updateMessageFields(id, ATTACH_FLAG_FILE_PRESENT, -1, nullptr, 0, nullptr, tag, nullptr);
  app_->db.setMessageFlags(id, 0, ATTACH_FLAG_FILE_FAILED);
  deliver_update(d, ATTACH_FLAG_FILE_PRESENT, 0, 100);
}

void AttachmentFlow::transfer_progress(uint64_t id, uint32_t source, int percent, const char *) {
  // Only progress from source 0 is reported.
  if (source != 0) return;
  Pending d;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    d = it->second;
  }
  deliver_update(d, ATTACH_FLAG_TRANSFER, FT_MODE_PROGRESS, percent);
}

// Returns -1 when the lookup fails or yields no data or an empty path. A relative result is joined
// to the root, and the buffer is freed only when the store marks it owned.
int AttachmentFlow::find_file_by_tag(const char *tag, std::string *path) {
  DbBuffer buf = {nullptr, 0, 0, false};
  if (app_->db.getFilePathByTag(tag, &buf) != 0 || !buf.data) return -1;
  std::string p((const char *)buf.data, buf.len);
  if (buf.owned) free(buf.data);
  if (p.empty()) return -1;
  if (p[0] != '/') p = copy_of(paths_root_slash(&app_->paths)) + p;
  *path = p;
  return 0;
}
