// ZalvioPreviewLink: the HTTP layer's preview record copied into the
// public one, through the process's cache of recent previews.
#include "api/linkpreview.h"

#include <cstdio>
#include <cstring>

#include "app/attachments.h"
#include "http/urlinfo.h"
#include "http/utf8.h"

// Cut between characters: the record's texts are valid UTF-8 already.
static void copy_text(char *to, size_t size, const std::string &from) {
  // The limit passed is size-1, leaving room for the terminator, and the cut lands on a character
  // boundary; size must be at least 1.
  uint32_t n = utf8_cut(from.data(), (uint32_t)from.size(), (uint32_t)size - 1);
  memcpy(to, from.data(), n);
  to[n] = 0;
}

static int save_picture(const std::string &bytes, const char *path) {
  FILE *f = fopen(path, "wb");
  if (!f) return -1;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Fails when the write was short or the close failed.
  return fclose(f) == 0 && ok ? 0 : -1;
}

int link_preview_public(const char *text, ZalvioLinkPreview *preview, const char *imagePath) {
  if (!preview) return -1;
  // Zeroed first, so on every failure path the unfilled fields read empty and error holds the
  // reason.
  memset(preview, 0, sizeof *preview);
  std::shared_ptr<const LinkPreview> p =
      text ? urlinfo_preview_for_text(text, UrlInfoOptions(), attach_preview_cache(), ATTACH_PREVIEW_REUSE_S) : nullptr;
  // A null text and a text without a link end at the same message.
  if (!p) {
    snprintf(preview->error, sizeof preview->error, "%s", "no http or https link in the text");
    return -1;
  }
  // The URL is copied even for a failed fetch, so the caller can see which link failed.
  copy_text(preview->url, sizeof preview->url, p->url);
  if (p->result != URLINFO_OK) {
    copy_text(preview->error, sizeof preview->error, p->error);
    return -1;
  }
  copy_text(preview->title, sizeof preview->title, p->title);
  copy_text(preview->description, sizeof preview->description, p->description);
  copy_text(preview->siteName, sizeof preview->siteName, p->site_name);
  copy_text(preview->imageUrl, sizeof preview->imageUrl, p->image_url);
  preview->imageLength = (uint32_t)p->picture.size();
  preview->imageWidth = p->picture_width;
  preview->imageHeight = p->picture_height;
  preview->flags = p->flags;
  // Without imagePath, or without a picture, nothing is written, yet the picture's length and size
  // are still reported.
  if (imagePath && !p->picture.empty() && save_picture(p->picture, imagePath) != 0) {
    snprintf(preview->error, sizeof preview->error, "cannot write %s", imagePath);
    return -1;
  }
  return 0;
}
