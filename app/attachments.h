// Attachments in the message flow: a message with a file is held until its
// upload has given the file's URL and then sent with it; a message whose
// text has a link, when a preview is asked for, is held the same way until
// the link's preview (title, description, thumbnail) is fetched, and then
// sent with it, or without one when the fetch fails; a received
// message naming a file gets an automatically named local file and its
// download starts at once. Progress and the outcome reach the application
// as updates of the message (onMessageUpdate: transfer progress, then the
// file present or failed).
//
// DBApp owns one AttachmentFlow. It calls send() from its rich send and
// received() for each new incoming rich message; the flow calls back into
// DBApp to send the finished message and to store and deliver updates.
//
// A held message is stored at once, in the outbox with the hold marks
// (ATTACH_HELD_MARKS): bit 60 keeps the outbox from sending or expiring it,
// as it does for echo-only rows, and bit 61 says that it waits for its
// upload or its preview, so that the next start (resume_held) can tell it
// from those and upload it (or fetch its preview) again, or report it
// failed when its file is gone. When it
// leaves, the held row gives way to the row of the send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/params.h"
#include "codec/richmessage.h"
#include "http/filetransfer.h"
#include "http/urlinfo.h"

class DBApp;

// Bits of a message's flags the flow sets.
enum : uint64_t {
  ATTACH_FLAG_UPDATE = 1ull << 43,        // an update of a message already delivered
  ATTACH_FLAG_TRANSFER = 1ull << 44,      // a transfer is registered
  ATTACH_FLAG_FILE_PRESENT = 1ull << 58,
  ATTACH_FLAG_FILE_FAILED = 1ull << 59,
  ATTACH_FLAG_NOT_SENT = 1ull << 60,      // the store's "never sent nor expired"
  ATTACH_FLAG_HELD = 1ull << 61,          // waits for its upload
  ATTACH_HELD_MARKS = ATTACH_FLAG_NOT_SENT | ATTACH_FLAG_HELD,
};
// Sending options of a bundle (its localflags) the flow reads.
enum : uint32_t {
  ATTACH_OPT_PREVIEW = 0x4,          // a preview of the text's first link
  ATTACH_OPT_PREVIEW_UPDATE = 0x10,  // the same, asked by another device
  ATTACH_OPT_NO_FILE_NAME = 0x8000,
  ATTACH_OPT_EMOJI = 0x100000,
  ATTACH_OPT_NO_THUMBNAIL = 0x200000,
};
enum : size_t { ATTACH_EMOJI_TEXT_MAX = 255 };
// A preview this young (seconds) is reused for the same link.
enum : uint64_t { ATTACH_PREVIEW_REUSE_S = 3600 };

// A local name for a received file, in `dir`: the sender's file name (its
// last path component, made safe) or else "file", and the extension of the
// URL's last segment when it is 1-8 letters or digits, else "bin". "-N" goes
// before the extension while `taken` says the name is used.
std::string attach_auto_name(const std::string &dir, const char *url, const char *name,
                             const std::function<bool(const std::string &)> &taken);
// The file type (1 image, 2 video, 3 audio, 4 other) a name's extension suggests.
uint16_t attach_guess_type(const char *path);
// The process's recent previews, shared by the message flow and the
// public preview call.
LinkPreviewCache *attach_preview_cache();
// The thumbnail of a preview's picture, as a message's thumbnail is made;
// the hook the link preview fetch calls.
int attach_preview_thumbnail(const std::string &picture, const MimeType &mime, std::string *thumbnail);

class AttachmentFlow : public FileTransferHost {
 public:
  explicit AttachmentFlow(DBApp *app);
  ~AttachmentFlow() override;

  // A rich send whose bundle names a file. 0 when held for its upload (or
  // sent without the file when the upload could not start), -1 when the
  // file is missing or a picture does not decode.
  int send(MessageParams *p, const char *peer, MessageBundle *b);
  // True for a bundle of text alone whose sender asks for the preview of
  // its first link.
  static bool wants_preview(const MessageBundle *b);
  // Stores the message held and starts the preview fetch; it leaves when
  // the fetch ends, with the preview or without. 0, or -1 when it could
  // not be stored.
  int send_preview(MessageParams *p, const char *peer, MessageBundle *b);
  // A new incoming rich message: when it names a file to fetch, chooses
  // its local path (into *path) and starts the download.
  void received(const MessageParams *p, const char *peer, const MessageBundle *b,
                std::string *path);
  int active() { return transfers_.active(); }
  // Once per run, when the engine is first online: uploads again the
  // messages a previous run left held, or marks them failed when their
  // file is gone.
  void resume_held();

  // FileTransferHost
  void transfer_done(uint64_t id, int percent, const char *url, const char *tag,
                     const char *path) override;
  void transfer_progress(uint64_t id, uint32_t source, int percent, const char *url) override;
  int find_file_by_tag(const char *tag, std::string *path) override;

 private:
  // A message whose file is moving, with everything needed to send or
  // deliver it again.
  struct Pending {
    MessageParams p;
    std::string peer;
    bool outgoing = false;
    bool preview = false;  // waits for a link's preview, not a file
    std::string message, title, subtitle, footer, path, name, url;
    std::vector<uint8_t> thumbnail;
    uint16_t filetype = 0;
    uint32_t filesize = 0, fileflags = 0;
  };

  // Between a preview's fetch thread and the flow, which may end first: the
  // thread reports only while `flow` is set, under `mu`.
  struct PreviewGate {
    std::mutex mu;
    AttachmentFlow *flow;
  };

  DBApp *app_;
  std::shared_ptr<PreviewGate> gate_;
  std::atomic<bool> closing_{false};  // set by the destructor: cancelled uploads stay held
  std::atomic<bool> resumed_{false};
  std::mutex mu_;
  std::map<uint64_t, Pending> pending_;  // mu_
  FileTransfers transfers_;              // last member: destroyed first, waiting for workers

  void configure();
  MessageBundle bundle_of(const Pending &d) const;
  // The texts and file fields of a bundle (the reverse of bundle_of).
  static void fields_of(const MessageBundle &b, Pending *d);
  void deliver_update(Pending d, uint64_t add_flags, int transfer_mode, int progress);
  void send_finished(Pending &d, const char *url);
  bool store_held(Pending &d);
  void start_upload(uint64_t id, uint32_t localflags);
  void fail_held(Pending &d);
  void start_preview(uint64_t id, const std::string &text);
  void preview_done(uint64_t id, const LinkPreview *lp);
  bool take(uint64_t id, Pending *out);
};
