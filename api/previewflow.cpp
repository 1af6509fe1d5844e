// The preview step of the message flow. See previewflow.h.
#include "api/previewflow.h"

#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "codec/richmessage.h"
#include "core/izalvio.h"
#include "util/logs.h"

void preview_fields(const LinkPreview &p, PreviewFields *f) {
  *f = PreviewFields();
  // The output was reset just above, so a failed result returns all-empty fields and flags 0, and
  // the message is sent with nothing merged.
  if (p.result != URLINFO_OK) return;
  f->title = p.title;  // already cut on a character boundary
  f->subtitle = p.description;
  f->link = p.url;
  f->thumbnail = p.thumbnail;
  f->flags = p.flags;
}

LinkPreviewCache *preview_cache() {
  static LinkPreviewCache cache;
  return &cache;
}

// Hands the fields to the engine, which sends the held message.
static void send_with(IZalvio *engine, uint64_t id, const PreviewFields &f) {
  MessageBundle b;
  memset(&b, 0, sizeof b);
  // Zeroing alone would read as a location, so both coordinates are set to RICH_NO_COORDINATE.
  b.lat = b.lon = RICH_NO_COORDINATE;
  // Empty fields stay null pointers; the others point into f, which must outlive the engine call.
  if (!f.title.empty()) b.title = f.title.c_str();
  if (!f.subtitle.empty()) b.subtitle = f.subtitle.c_str();
  if (!f.link.empty()) b.fileurl = f.link.c_str();
  const uint8_t *thumb = f.thumbnail.empty() ? nullptr : (const uint8_t *)f.thumbnail.data();
  if (engine->send_updated_message(id, &b, thumb, (uint32_t)f.thumbnail.size()) != 0)
    LOGE("message %lu: not sent after its preview", (unsigned long)id);
}

int preview_send_held(IZalvio *engine, uint64_t id, const std::string &url, const UrlInfoOptions &options,
                      uint64_t reuse_age) {
  if (!engine || !id) return -1;
  try {
    // The lambda copies url and options, so the caller's objects may go away once this returns;
    // the detached thread is never joined, which is why the engine must outlive it.
    std::thread([engine, id, url, options, reuse_age] {
      std::shared_ptr<const LinkPreview> p = urlinfo_preview_for_text(url, options, preview_cache(), reuse_age);
      PreviewFields f;
      if (p) preview_fields(*p, &f);
      if (p && p->result != URLINFO_OK) LOGI("message %lu: no preview: %s", (unsigned long)id, p->error.c_str());
      // This runs for a null or failed preview too, so the held message is released either way.
      send_with(engine, id, f);
    }).detach();
  } catch (const std::exception &) {
    // std::thread reports a thread that cannot start by throwing.
    return -1;
  }
  return 0;
}
