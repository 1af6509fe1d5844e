// Link preview fetch, record and cache. See urlinfo.h.
#include "http/urlinfo.h"

#include <iconv.h>
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "http/http.h"
#include "http/http_url.h"
#include "http/linkurl.h"
#include "http/opengraph.h"
#include "http/utf8.h"
#include "image/imagehdr.h"
#include "util/logs.h"

// The storage endpoint's form API takes the access token in its body; a
// preview never asks it anything.
static const char kStorageFormPath[] = "/api/api.php";

enum : size_t {
  CHARSET_SNIFF_BYTES = 1024,  // where a page's <meta charset> must be
  BODY_TAG_LEN = 5,            // "<body"
};

// Atomic because one thread may set it while detached fetch threads read it. Each fetch_picture
// loads it once.
static std::atomic<LinkPreviewThumbnailFn> g_thumbnailer{nullptr};

void urlinfo_set_thumbnailer(LinkPreviewThumbnailFn fn) { g_thumbnailer.store(fn); }

// Whether a preview may fetch this URL at all.
static bool url_allowed(const std::string &url) {
  HttpUrl u;
  if (!link_is_url(url.c_str()) || http_url_parse(url.c_str(), &u) != 0) return false;
  // The path is compared as a prefix, so the form path followed by a query or anything else is
  // refused too.
  return strncmp(u.path.c_str(), kStorageFormPath, sizeof kStorageFormPath - 1) != 0;
}

// Resets the request and lets it borrow url's buffer, so the string must stay alive and unchanged
// until http_request returns. One timeout serves connect, headers and each read.
static void fill_request(HttpRequest *r, const std::string &url, const UrlInfoOptions &o) {
  *r = HttpRequest();
  r->url = (char *)url.c_str();
  r->connectTimeout = o.timeout_ms;
  r->headerTimeout = (int32_t)o.timeout_ms;
  r->readTimeout = (int32_t)o.timeout_ms;
  r->totalTimeout = o.total_timeout_ms;
  r->flags = HTTP_FLAG_NO_CACHE;
}

// ---- the page ----------------------------------------------------------------

namespace {
// One page download: the bytes the extraction will read, and when to stop.
struct PageFetch {
  const UrlInfoOptions *options;
  LinkPreview *out;
  std::string bytes;
  std::string final_url;
  std::string content_type;
  size_t body_at = std::string::npos;  // where "<body" starts
  size_t markup = 0;                   // start tags seen
  bool complete = false;  // enough was read; the cancel that follows is ours
  bool too_large = false;
  bool refused = false;   // status or type refused in onHeaders
  // The client's final code and message, stored when the request finishes.
  int error = 0;
  std::string error_text;
};
}  // namespace

static size_t find_body_tag(const std::string &s, size_t from) {
  for (size_t i = from; i + BODY_TAG_LEN <= s.size(); i++) {
    if (s[i] == '<' && strncasecmp(s.c_str() + i, "<body", BODY_TAG_LEN) == 0) return i;
  }
  return std::string::npos;
}

// Takes one piece of the page; false when no more is needed.
static bool take_page_bytes(PageFetch *p, const char *data, size_t len) {
  // Returns false to ask the client to stop. complete marks that stop as enough having been read;
  // too_large marks that it was not.
  size_t old = p->bytes.size();
  p->bytes.append(data, len);
  // A tag split between pieces is counted once both halves are in.
  for (size_t i = old ? old - 1 : 0; i < p->bytes.size(); i++)
    p->markup += og_is_start_tag(p->bytes.data(), p->bytes.size(), i);
  // Past OG_MARKUP_MAX start tags the extraction reads nothing more (og_parse_length). The
  // assignment marks completion and the negation returns false.
  if (p->markup > OG_MARKUP_MAX) return !(p->complete = true);
  if (p->body_at == std::string::npos) {
    // The search restarts BODY_TAG_LEN - 1 bytes back so that a tag split across pieces is found.
    // With old = 100 it starts at 96, where "<bod" may already lie.
    p->body_at = find_body_tag(p->bytes, old >= BODY_TAG_LEN ? old - BODY_TAG_LEN + 1 : 0);
    if (p->body_at != std::string::npos) {
      // The head alone is extracted once, when <body> first appears. An og:image there means no
      // body picture will be searched for, so the rest is not needed.
      OgInfo og;
      og_extract(p->bytes.data(), p->body_at, p->final_url, &og);
      if (!og.image.empty()) return !(p->complete = true);
    }
  }
  if (p->body_at != std::string::npos && p->bytes.size() - p->body_at >= URLINFO_BODY_WINDOW)
    return !(p->complete = true);
  // Reached only when no stop above applied, so the page is refused rather than extracted.
  if (p->bytes.size() >= p->options->page_max) {
    p->too_large = true;
    return false;
  }
  return true;
}

// The status is recorded even on error, so urlinfo_fetch can tell a non-200 answer from no answer
// at all (status 0). Returning 1 refuses the body.
static int page_on_headers(HttpRequest *r, int error, const HttpResponseInfo *info) {
  PageFetch *p = (PageFetch *)r->userData;
  p->out->http_status = (int)info->status;
  if (error || info->status != 200) {
    p->refused = true;
    return 1;
  }
  p->content_type = info->contentType;
  mime_from_content_type(info->contentType, &p->out->mime);
  if (!mime_is_html(p->out->mime)) {
    p->refused = true;
    return 1;
  }
  return 0;
}

// On HTTP_STATE_FINISHED the client passes its error code in percent and its message in data.
// Other non-receiving states are ignored, and returning 1 stops the transfer.
static int page_on_progress(HttpRequest *r, int state, int percent, const char *data, int length) {
  PageFetch *p = (PageFetch *)r->userData;
  if (state == HTTP_STATE_FINISHED) {
    p->error = percent;
    p->error_text.assign(data ? data : "", data ? (size_t)length : 0);
    return 0;
  }
  if (state != HTTP_STATE_RECEIVING || !data || length <= 0) return 0;
  return take_page_bytes(p, data, (size_t)length) ? 0 : 1;
}

// The address after redirects replaces the requested one. It becomes the base for relative URLs
// and the picture's referer.
static void page_on_complete(HttpRequest *r) {
  PageFetch *p = (PageFetch *)r->userData;
  if (r->effectiveUrl) p->final_url = r->effectiveUrl;
}

// The charset a page is written in: the header's, else its <meta>'s.
static std::string page_charset(const PageFetch &p) {
  std::string cs = mime_charset(p.content_type.c_str());
  // The substr copy ends at CHARSET_SNIFF_BYTES, so mime_charset reads nothing beyond the first
  // 1024 bytes.
  if (cs.empty()) cs = mime_charset(p.bytes.substr(0, CHARSET_SNIFF_BYTES).c_str());
  return cs;
}

// Converts the page to UTF-8 when it names another charset the system
// knows; bytes that do not convert become U+FFFD.
static void page_to_utf8(std::string *bytes, const std::string &charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return;
  // Pages labelled Latin-1 are written in its Windows superset, and
  // browsers read them so (quotes and the euro sign sit in 0x80..0x9F).
  bool latin1 = charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1";
  iconv_t cd = iconv_open("UTF-8", latin1 ? "WINDOWS-1252" : charset.c_str());
  // A charset iconv does not know leaves the bytes untouched.
  if (cd == (iconv_t)-1) return;
  std::string out;
  out.reserve(bytes->size() * 2);
  char *in = &(*bytes)[0];
  size_t in_left = bytes->size();
  char buf[4096];
  while (in_left > 0) {
    char *o = buf;
    size_t o_left = sizeof buf;
    // iconv advances in past what it consumed and o past what it wrote, so the append keeps
    // converted bytes even when iconv stops with an error.
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (rc != (size_t)-1) continue;
    // buf only filled up; it was flushed above, and the rest is converted next.
    if (errno == E2BIG) continue;
    if (errno != EILSEQ) break;  // a sequence cut by the end of what was read
    // An invalid byte becomes U+FFFD and is skipped one byte at a time, so three bad bytes give
    // three replacement characters.
    out += "\xEF\xBF\xBD";
    in++;
    in_left--;
  }
  iconv_close(cd);
  bytes->swap(out);
}

// ---- the picture -------------------------------------------------------------

namespace {
struct PictureFetch {
  uint32_t max;
  std::string bytes;
  bool refused = false;
};
}  // namespace

// A declared length over the limit refuses the picture before any body arrives. An undeclared
// length passes here and is bounded by the maxBodySize set in fetch_picture.
static int picture_on_headers(HttpRequest *r, int error, const HttpResponseInfo *info) {
  PictureFetch *p = (PictureFetch *)r->userData;
  if (error || info->status != 200 || info->contentLength > (int64_t)p->max) {
    p->refused = true;
    return 1;
  }
  if (info->contentLength > 0) p->bytes.reserve((size_t)info->contentLength);
  return 0;
}

static int picture_on_progress(HttpRequest *r, int state, int, const char *data, int length) {
  PictureFetch *p = (PictureFetch *)r->userData;
  if (state == HTTP_STATE_RECEIVING && data && length > 0) p->bytes.append(data, (size_t)length);
  return 0;
}

// Fetches the picture the page named; false when it fails the preview.
static bool fetch_picture(LinkPreview *out, const UrlInfoOptions &o) {
  // A max_picture_size below URLINFO_PICTURE_MIN turns picture fetching off.
  if (out->image_url.empty() || o.max_picture_size < URLINFO_PICTURE_MIN) return true;
  if (!url_allowed(out->image_url)) {
    out->picture_error = "picture URL refused";
    return true;
  }
  PictureFetch p;
  p.max = o.max_picture_size;
  HttpRequest r;
  fill_request(&r, out->image_url, o);
  std::string referer = out->final_url;
  r.referer = (char *)referer.c_str();
  r.maxAttempts = URLINFO_PICTURE_ATTEMPTS;
  r.maxBodySize = o.max_picture_size;
  r.onHeaders = picture_on_headers;
  r.onProgress = picture_on_progress;
  r.userData = &p;
  if (http_request(&r) != 0) {
    out->picture_error = p.refused && r.status == 200 ? "picture too large" : "picture not fetched";
    return true;
  }
  const uint8_t *bytes = (const uint8_t *)p.bytes.data();
  uint32_t width = 0, height = 0;
  int hdr = image_header_size(bytes, p.bytes.size(), &width, &height);
  // The product is taken in 64 bits so that two 32-bit sizes cannot overflow. For example, 10000 x
  // 5000 = 50000000 exceeds the default 40000000 and fails the whole preview.
  if (hdr == IMAGE_HDR_TOO_LARGE || (hdr == IMAGE_HDR_OK && (uint64_t)width * height > o.max_pixels)) {
    out->result = URLINFO_ERR_PICTURE;
    out->error = "picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels refused";
    return false;
  }
  if (hdr != IMAGE_HDR_OK) {
    out->picture_error = "not a picture";
    return true;
  }
  // Any type other than PNG and GIF is labelled JPEG.
  int type = image_type(bytes, p.bytes.size());
  mime_from_content_type(type == IMAGE_PNG ? "image/png" : type == IMAGE_GIF ? "image/gif" : "image/jpeg",
                         &out->picture_mime);
  out->picture_width = width;
  out->picture_height = height;
  out->picture.swap(p.bytes);
  LinkPreviewThumbnailFn thumbnailer = g_thumbnailer.load();
  // A failed thumbnail is cleared, but the picture is kept.
  if (thumbnailer && thumbnailer(out->picture, out->picture_mime, &out->thumbnail) != 0) out->thumbnail.clear();
  return true;
}

// ---- the record --------------------------------------------------------------

static bool contains_nocase(const std::string &s, const char *what) {
  size_t n = strlen(what);
  for (size_t i = 0; i + n <= s.size(); i++) {
    if (strncasecmp(s.c_str() + i, what, n) == 0) return true;
  }
  return false;
}

// Applies the fallbacks and cuts to what the page gave.
static void finish_record(const OgInfo &og, LinkPreview *out) {
  // A page with only <title>Home</title> gets "Home". Both texts are cut on a character boundary
  // to the record's limits.
  const std::string &title = !og.title.empty() ? og.title : !og.meta_title.empty() ? og.meta_title : og.html_title;
  const std::string &description = !og.description.empty() ? og.description : og.meta_description;
  out->title = title.substr(0, utf8_cut(title.data(), (uint32_t)title.size(), URLINFO_TITLE_MAX));
  out->description =
      description.substr(0, utf8_cut(description.data(), (uint32_t)description.size(), URLINFO_DESCRIPTION_MAX));
  out->site_name = og.site_name;
  out->type = og.type;
  out->page_url = og.url;
  out->video_url = og.video_url;
  out->image_url = !og.image.empty() ? og.image : !og.body_image.empty() ? og.body_image : og.logo;
  out->image_width = og.image_width;
  out->image_height = og.image_height;
  out->video_width = og.video_width;
  out->video_height = og.video_height;
  out->video_duration = og.video_duration;
  out->android_url = og.android_url;
  out->ios_url = og.ios_url;
  out->web_url = og.web_url;
  out->flags = LINK_PREVIEW_PAGE;
  // The type is matched anywhere without case, so "video.movie" and "music.song" both mark the
  // preview as media.
  if (contains_nocase(og.type, "video") || contains_nocase(og.type, "music")) out->flags |= LINK_PREVIEW_MEDIA;
}

// Returns the result so that callers can end with return fail(...).
static int fail(LinkPreview *out, int result, const std::string &why) {
  out->result = result;
  out->error = why;
  LOGM(LOG_HTTP, "%s: %s", out->url.c_str(), why.c_str());
  return result;
}

int urlinfo_fetch(const std::string &url, const UrlInfoOptions &options, LinkPreview *out) {
  *out = LinkPreview();
  // Stamped first, so failed records carry a time too.
  out->fetched_at = (uint64_t)time(nullptr);
  if (!link_canonical(url, false, &out->url) || !url_allowed(out->url)) {
    out->url = url;
    return fail(out, URLINFO_ERR_URL, "URL refused");
  }
  size_t fragment = out->url.find('#');  // the page's business, never sent
  if (fragment != std::string::npos) out->url.erase(fragment);
  PageFetch p;
  p.options = &options;
  p.out = out;
  // Starts as the requested URL, so head extraction during the download has a base before
  // page_on_complete runs.
  p.final_url = out->url;
  HttpRequest r;
  fill_request(&r, out->url, options);
  r.accept = (char *)"text/html,application/xhtml+xml;q=0.9,*/*;q=0.8";
  r.maxAttempts = URLINFO_PAGE_ATTEMPTS;
  r.onHeaders = page_on_headers;
  r.onProgress = page_on_progress;
  r.onComplete = page_on_complete;
  r.userData = &p;
  int rc = http_request(&r);
  out->final_url = p.final_url;
  // Checked first: a too-large page stopped the transfer itself, which also makes rc non-zero.
  if (p.too_large) return fail(out, URLINFO_ERR_TOO_LARGE, "page too large");
  // A refusal with status 0 means no answer arrived, and the client's message is the reason.
  if (p.refused && out->http_status != 200) {
    return fail(out, out->http_status ? URLINFO_ERR_STATUS : URLINFO_ERR_FETCH,
                out->http_status ? "page answered " + std::to_string(out->http_status) : p.error_text);
  }
  if (p.refused) return fail(out, URLINFO_ERR_NOT_PAGE, std::string("not a page: ") + out->mime.type);
  // A non-zero rc with complete set is the cancel take_page_bytes asked for, and what was read is
  // used. A 3xx status left over means the redirects ran out.
  if (rc != 0 && !p.complete) {
    if (r.status >= 300 && r.status < 400)
      return fail(out, URLINFO_ERR_FETCH, "too many redirects (" + std::to_string(r.status) + ")");
    return fail(out, URLINFO_ERR_FETCH, p.error_text.empty() ? "fetch failed" : p.error_text);
  }
  // Conversion comes before extraction, which expects UTF-8.
  page_to_utf8(&p.bytes, page_charset(p));
  OgInfo og;
  og_extract(p.bytes.data(), p.bytes.size(), out->final_url, &og);
  finish_record(og, out);
  // fetch_picture already set result and error; fail only logs them.
  if (!fetch_picture(out, options)) return fail(out, out->result, out->error);
  return URLINFO_OK;
}

// ---- asynchronous start ------------------------------------------------------

int urlinfo_start(const std::string &url, const UrlInfoOptions &options, UrlInfoDoneFn done, void *user) {
  // Only the raw URL is checked here. Canonicalization and the full checks run on the thread, and
  // their failures reach done as a record.
  if (!done || !url_allowed(url)) return -1;
  try {
    // Everything is captured by value, so the caller's strings and options may go once this
    // returns. done runs on the new thread.
    std::thread([url, options, done, user] {
      std::unique_ptr<LinkPreview> preview(new LinkPreview);
      urlinfo_fetch(url, options, preview.get());
      done(std::move(preview), user);
    }).detach();
  } catch (const std::exception &) {
    return -1;
  }
  return 0;
}

// ---- the cache ---------------------------------------------------------------

std::shared_ptr<const LinkPreview> LinkPreviewCache::find(const std::string &url, uint64_t max_age, uint64_t now) {
  // put keeps one entry per URL, so the first match decides. An entry stamped after now, or older
  // than max_age, is stale: fetched at 1000 and asked at 1400 with max_age 300, it gives null.
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto &e : entries_) {
    if (e->url != url) continue;
    if (max_age && (now < e->fetched_at || now - e->fetched_at > max_age)) return nullptr;
    return e;
  }
  return nullptr;
}

void LinkPreviewCache::put(std::shared_ptr<const LinkPreview> preview) {
  // Failed records are never kept, so a failing link is fetched again next time.
  if (!preview || preview->result != URLINFO_OK) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Removing the same URL first keeps one entry per URL. Trimming from the back drops the least
  // recently stored.
  entries_.remove_if([&](const std::shared_ptr<const LinkPreview> &e) { return e->url == preview->url; });
  entries_.push_front(std::move(preview));
  while (entries_.size() > capacity_) entries_.pop_back();
}

size_t LinkPreviewCache::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

// Only the first link in the text is previewed. No lock is held during the fetch, so two callers
// with the same link may both fetch it, and the later put replaces the earlier one.
std::shared_ptr<const LinkPreview> urlinfo_preview_for_text(const std::string &text, const UrlInfoOptions &options,
                                                            LinkPreviewCache *cache, uint64_t reuse_age) {
  LinkSpan span;
  std::string canonical;
  if (!link_find(text, &span) || !link_canonical(text.substr(span.offset, span.length), false, &canonical))
    return nullptr;
  if (cache) {
    std::shared_ptr<const LinkPreview> known = cache->find(canonical, reuse_age, (uint64_t)time(nullptr));
    if (known) return known;
  }
  std::shared_ptr<LinkPreview> fresh = std::make_shared<LinkPreview>();
  urlinfo_fetch(canonical, options, fresh.get());
  // A failed record is not kept but is still returned, so the caller can read its result.
  if (cache) cache->put(fresh);
  return fresh;
}
