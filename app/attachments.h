// Attachments in the message flow: a message with a file is held until its
// upload has given the file's URL and then sent with it; a received
// message naming a file gets an automatically named local file and its
// download starts at once. Progress and the outcome reach the application
// as updates of the message (onMessageUpdate: transfer progress, then the
// file present or failed).
//
// DBApp owns one AttachmentFlow. It calls send() from its rich send and
// received() for each new incoming rich message; the flow calls back into
// DBApp to send the finished message and to store and deliver updates.
//
// Held messages live in memory (pending_) until their upload ends: a
// process that ends mid-upload loses the message, not the file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codec/params.h"
#include "codec/richmessage.h"
#include "http/filetransfer.h"

class DBApp;

// Bits of a message's flags the flow sets.
enum : uint64_t {
  ATTACH_FLAG_UPDATE = 1ull << 43,        // an update of a message already delivered
  ATTACH_FLAG_TRANSFER = 1ull << 44,      // a transfer is registered
  ATTACH_FLAG_FILE_PRESENT = 1ull << 58,
  ATTACH_FLAG_FILE_FAILED = 1ull << 59,
};
// Sending options of a bundle (its localflags) the flow reads.
enum : uint32_t {
  ATTACH_OPT_NO_FILE_NAME = 0x8000,
  ATTACH_OPT_EMOJI = 0x100000,
  ATTACH_OPT_NO_THUMBNAIL = 0x200000,
};
enum : size_t { ATTACH_EMOJI_TEXT_MAX = 255 };

// A local name for a received file, in `dir`: the sender's file name (its
// last path component, made safe) or else "file", and the extension of the
// URL's last segment when it is 1-8 letters or digits, else "bin". "-N" goes
// before the extension while `taken` says the name is used.
std::string attach_auto_name(const std::string &dir, const char *url, const char *name,
                             const std::function<bool(const std::string &)> &taken);
// The file type (1 image, 2 video, 3 audio, 4 other) a name's extension suggests.
uint16_t attach_guess_type(const char *path);

class AttachmentFlow : public FileTransferHost {
 public:
  explicit AttachmentFlow(DBApp *app);
  ~AttachmentFlow() override;

  // A rich send whose bundle names a file. 0 when held for its upload (or
  // sent without the file when the upload could not start), -1 when the
  // file is missing or a picture does not decode.
  int send(MessageParams *p, const char *peer, MessageBundle *b);
  // A new incoming rich message: when it names a file to fetch, chooses
  // its local path (into *path) and starts the download.
  void received(const MessageParams *p, const char *peer, const MessageBundle *b,
                std::string *path);
  int active() { return transfers_.active(); }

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
    std::string message, title, subtitle, footer, path, name, url;
    std::vector<uint8_t> thumbnail;
    uint16_t filetype = 0;
    uint32_t filesize = 0, fileflags = 0;
  };

  DBApp *app_;
  std::mutex mu_;
  std::map<uint64_t, Pending> pending_;  // mu_
  FileTransfers transfers_;              // last member: destroyed first, waiting for workers

  void configure();
  MessageBundle bundle_of(const Pending &d) const;
  void deliver_update(Pending d, uint64_t add_flags, int transfer_mode, int progress);
  void send_finished(Pending &d, const char *url);
  bool take(uint64_t id, Pending *out);
};
