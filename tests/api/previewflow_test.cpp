// The preview step of the message flow against the preview pages on
// loopback: a held message leaves with its preview, or without one when
// the preview fails, but always leaves.
#include "api/previewflow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "codec/richmessage.h"
#include "core/api.h"
#include "support/http_peers.h"
#include "support/tempdir.h"

namespace {

// Records what send_updated_message was given, by message id.
class UpdateRecorder : public CAPI {
 public:
  explicit UpdateRecorder(const char *path) : CAPI(path, 0) {}
  int send_updated_message(uint64_t id, MessageBundle *f, const uint8_t *thumb, uint32_t thumb_len) override {
    auto text = [](const char *s) { return std::string(s ? s : "-"); };
    std::lock_guard<std::mutex> guard(lock_);
    sent_[id] = text(f->title) + "|" + text(f->subtitle) + "|" + text(f->fileurl) + "|" +
                std::string((const char *)thumb, thumb ? thumb_len : 0);
    cv_.notify_all();
    return 0;
  }
  // What message `id` was sent with, waiting for it (generously: the
  // machine may be loaded); "" when it never was.
  std::string wait_sent(uint64_t id) {
    std::unique_lock<std::mutex> guard(lock_);
    cv_.wait_for(guard, std::chrono::seconds(60), [&] { return sent_.count(id) > 0; });
    return sent_.count(id) ? sent_[id] : "";
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::map<uint64_t, std::string> sent_;  // guarded by lock_
};

int tag_thumbnail(const std::string &picture, const MimeType &mime, std::string *thumbnail) {
  *thumbnail = std::string(mime.type) + " " + std::to_string(picture.size());
  return 0;
}

}  // namespace

TEST(PreviewFlow, AHeldMessageLeavesWithItsPreviewOrWithoutOne) {
  OddServer pages;
  ASSERT_TRUE(pages.start("preview_server.py"));
  TempDir dir;
  UpdateRecorder engine(dir.path().c_str());
  urlinfo_set_thumbnailer(tag_thumbnail);
  struct Case {
    uint64_t id;
    std::string url;
    std::string sent;
  } cases[] = {
      {1, pages.url("/og?utm_campaign=x"), "Open Graph title|A page about things|" + pages.url("/og") + "|image/png 71"},
      {2, pages.url("/title-only"), "Just a title|-|" + pages.url("/title-only") + "|"},
      {3, pages.url("/not-found"), "-|-|-|"},
      {4, pages.url("/bomb"), "-|-|-|"},
      {5, pages.url("/loop"), "-|-|-|"},
  };
  for (const Case &c : cases) ASSERT_EQ(preview_send_held(&engine, c.id, c.url, UrlInfoOptions(), 0), 0);
  for (const Case &c : cases) EXPECT_EQ(engine.wait_sent(c.id), c.sent) << c.url;
  urlinfo_set_thumbnailer(nullptr);
  EXPECT_EQ(preview_send_held(nullptr, 6, pages.url("/og"), UrlInfoOptions(), 0), -1);
}
