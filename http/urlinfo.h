// Link previews: what a message shows under a link, the title, the
// description and a picture of the linked page.
//
// urlinfo_fetch asks for the page through the HTTP client, reads only as
// much of it as the preview needs, extracts what the page says about
// itself (opengraph.h), then fetches the picture into memory. The result
// is one LinkPreview record. A preview either succeeds, possibly without a
// picture, or ends with one of the URLINFO_ERR_* results; the message flow
// then sends the message without a preview.
//
// Limits, each ending the preview with its error:
// - the page must answer 200 with an HTML type; pages are read until the
//   body starts and the head already gave its picture, or until
//   URLINFO_BODY_WINDOW bytes of body have been read, or until the markup
//   the extraction parses is complete; a page that has not got that far
//   within `page_max` bytes is refused (URLINFO_ERR_TOO_LARGE);
// - the HTTP client bounds redirects (a loop fails after the attempts) and
//   time (a body that never ends fails at the total timeout);
// - a picture larger than `max_picture_size` is left out; one whose header
//   claims more than `max_pixels` pixels, or more than the picture module
//   ever decodes (image/imagehdr.h), a decompression bomb, fails the
//   preview (URLINFO_ERR_PICTURE).
// A preview request is a plain GET without credentials: no access token,
// no cookie, and never the storage endpoint's form path.
//
// The picture's thumbnail is made by the picture module through the hook
// set with urlinfo_set_thumbnailer; until one is set the record carries the
// picture's bytes alone.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "http/mime.h"

enum : int {
  URLINFO_OK = 0,
  URLINFO_ERR_URL = -1,        // not http(s), or a path previews never fetch
  URLINFO_ERR_FETCH = -2,      // the request failed (network, redirects, time)
  URLINFO_ERR_STATUS = -3,     // the page answered other than 200
  URLINFO_ERR_NOT_PAGE = -4,   // the resource is not HTML
  URLINFO_ERR_TOO_LARGE = -5,  // the page did not give its preview within page_max
  URLINFO_ERR_PICTURE = -6,    // the picture claims too many pixels
};

enum : uint32_t {
  URLINFO_TITLE_MAX = 256,
  URLINFO_DESCRIPTION_MAX = 512,
  URLINFO_PAGE_MAX = 1048576,
  URLINFO_BODY_WINDOW = 128000,
  URLINFO_PICTURE_MAX = 2048000,
  URLINFO_PICTURE_MIN = 1024,  // a smaller max_picture_size means no picture
  URLINFO_TIMEOUT_MS = 15000,
  URLINFO_TOTAL_TIMEOUT_MS = 30000,
  URLINFO_PAGE_ATTEMPTS = 5,
  URLINFO_PICTURE_ATTEMPTS = 2,
};

// Preview flags, as the rich payload carries them.
enum : uint32_t {
  LINK_PREVIEW_PAGE = 0x1,   // a page preview (not a downloaded file)
  LINK_PREVIEW_MEDIA = 0x2,  // the page's type names a video or music
};

static const uint64_t URLINFO_PIXELS_MAX = 40000000;  // the picture module's own limit

struct UrlInfoOptions {
  uint32_t max_picture_size = URLINFO_PICTURE_MAX;
  uint32_t page_max = URLINFO_PAGE_MAX;
  uint64_t max_pixels = URLINFO_PIXELS_MAX;
  uint32_t timeout_ms = URLINFO_TIMEOUT_MS;  // connect, headers, idle read
  uint32_t total_timeout_ms = URLINFO_TOTAL_TIMEOUT_MS;
};

struct LinkPreview {
  int result = URLINFO_OK;
  int http_status = 0;  // of the page
  std::string error;    // why, when result is not URLINFO_OK
  std::string url;      // the canonical URL asked for
  std::string final_url;  // after redirects
  MimeType mime;          // of the page
  uint32_t flags = 0;     // LINK_PREVIEW_*
  std::string title;        // og:title, else the meta title, else <title>; cut to 256 bytes
  std::string description;  // og:description, else the meta description; cut to 512 bytes
  std::string site_name, type, page_url, video_url;
  std::string image_url;    // og:image, else the first body picture, else the logo
  int32_t image_width = 0, image_height = 0;  // as the page declares them
  int32_t video_width = 0, video_height = 0, video_duration = 0;
  std::string android_url, ios_url, web_url;
  std::string picture;       // the picture's bytes; empty when none
  MimeType picture_mime;
  uint32_t picture_width = 0, picture_height = 0;  // from its header
  std::string picture_error;  // why a picture named by the page is missing
  std::string thumbnail;      // made by the thumbnailer hook, when set
  uint64_t fetched_at = 0;    // seconds since the epoch
};

// Fetches the preview of `url` on the calling thread. Returns the record's
// result.
int urlinfo_fetch(const std::string &url, const UrlInfoOptions &options, LinkPreview *out);

// Runs urlinfo_fetch on a detached thread and hands the record to `done`
// there (the record is the callback's to keep). 0, or -1 when the URL is
// refused or the thread could not start (nothing is called then).
typedef void (*UrlInfoDoneFn)(std::unique_ptr<LinkPreview> preview, void *user);
int urlinfo_start(const std::string &url, const UrlInfoOptions &options, UrlInfoDoneFn done, void *user);

// The seam to the picture module: makes the thumbnail of a preview picture
// into *thumbnail. 0, or -1 when the picture does not decode. Null (the
// default) leaves previews without thumbnails.
typedef int (*LinkPreviewThumbnailFn)(const std::string &picture, const MimeType &mime, std::string *thumbnail);
void urlinfo_set_thumbnailer(LinkPreviewThumbnailFn fn);

// Recent successful previews by canonical URL, so that the same link sent
// twice is fetched once. Failures are not kept. Thread-safe.
class LinkPreviewCache {
 public:
  explicit LinkPreviewCache(size_t capacity = 64) : capacity_(capacity) {}
  // The preview of `url` fetched at most `max_age` seconds before `now`
  // (max_age 0: any age), or null.
  std::shared_ptr<const LinkPreview> find(const std::string &url, uint64_t max_age, uint64_t now);
  // Keeps a successful preview, replacing one of the same URL; the oldest
  // goes when the cache is full.
  void put(std::shared_ptr<const LinkPreview> preview);
  size_t size();

 private:
  std::mutex lock_;
  size_t capacity_;
  std::list<std::shared_ptr<const LinkPreview>> entries_;  // newest first; guarded by lock_
};

// The preview for a message text: its first link made canonical, taken
// from the cache when fresh (younger than `reuse_age` seconds, 0: any
// age), else fetched and kept. Null when the text holds no link; otherwise
// a record whose result says whether it is usable.
std::shared_ptr<const LinkPreview> urlinfo_preview_for_text(const std::string &text, const UrlInfoOptions &options,
                                                            LinkPreviewCache *cache, uint64_t reuse_age);
