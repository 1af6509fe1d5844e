// Picture decoding, scaling and thumbnail encoding on libgd. See images.h.
#include "image/images.h"

#include <gd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "codec/richmessage.h"
#include "image/jpegscale.h"
#include "util/logs.h"
#include "util/paths.h"

namespace {

// JPEG_DEFAULT_QUALITY and PNG_DEFAULT_QUALITY apply when the options give a quality of 0. In
// encode_png, 60 becomes compression level 60 / 10 = 6.
enum : int32_t {
  JPEG_DEFAULT_QUALITY = 70,
  PNG_DEFAULT_QUALITY = 60,
  PNG_DEFAULT_LEVEL = 6,
  BUDGET_MIN_QUALITY = 21,
  THUMB_QUALITY = 75,
  SECOND_QUALITY = 60,
  BLURRED_QUALITY = 35,
  BLURRED_DIMENSION = 200,
  PROFILE_LARGE = 800,
  PROFILE_THUMB = 128,
  PROFILE_QUALITY = 70,
  PROFILE_SMALL_QUALITY = 30,
};
// A scale within 3% of 1 counts as no scaling. apply_plan skips the resample, image_plan keeps the
// unscaled sizes and needed_size asks for no reduced decode.
const double kScaleTolerance = 0.03;
const float kThumbRatio = 1.5f;
// Covers every signature that image_type tests; its longest check reads 12 bytes.
const size_t kTypeProbeBytes = 32;

// File flag bits of the bundle that turn a thumbnail's orientation.
enum : uint32_t { FILEFLAG_LANDSCAPE = 0x40, FILEFLAG_PORTRAIT = 0x80 };
enum : uint16_t { FILETYPE_ALBUM = 10 };

int32_t round_int(double v) { return int32_t(std::lround(v)); }

// Copies a libgd output buffer into a malloc'd one that the caller releases with free(). libgd's
// buffer is released on every path. A null buffer, a size of 0 or below, or a failed allocation
// gives -1 and leaves out unwritten.
int give_bytes(void *gd_bytes, int size, EncodedImage *out) {
  if (!gd_bytes || size <= 0) {
    if (gd_bytes) gdFree(gd_bytes);
    return -1;
  }
  out->data = static_cast<uint8_t *>(malloc(size_t(size)));
  if (!out->data) {
    gdFree(gd_bytes);
    return -1;
  }
  memcpy(out->data, gd_bytes, size_t(size));
  out->length = uint32_t(size);
  gdFree(gd_bytes);
  return 0;
}

gdImagePtr decode_full(int type, const uint8_t *data, size_t len) {
  // The libgd readers take an int length, so larger inputs are refused before the cast. The final
  // 1 passed to gdImageCreateFromJpegPtrEx is libgd's ignore-warning flag.
  if (len > size_t(INT32_MAX)) return nullptr;
  void *p = const_cast<uint8_t *>(data);
  switch (type) {
    case IMAGE_JPEG: return gdImageCreateFromJpegPtrEx(int(len), p, 1);
    case IMAGE_PNG: return gdImageCreateFromPngPtr(int(len), p);
    case IMAGE_GIF: return gdImageCreateFromGifPtr(int(len), p);
  }
  return nullptr;
}

// Every raw creator shares the stride check and the per-pixel loop.
gdImagePtr create_from_raw(const char *name, const uint8_t *data, uint32_t len, uint32_t w,
                           uint32_t h, uint32_t bytes_per_pixel,
                           int (*pixel)(const uint8_t *)) {
  // Rows may be padded. The stride is len / h and must cover w pixels: len 4800, h 10, w 100 at 4
  // bytes gives a stride of 480 >= 400, and the 80 extra bytes of each row are skipped. Raw
  // pictures face the same size limits as decoded files.
  uint32_t stride = h ? len / h : 0;
  if (!data || w == 0 || h == 0 || stride < w * uint64_t(bytes_per_pixel) ||
      image_size_allowed(w, h) != IMAGE_HDR_OK) {
    LOGE("*** BUG *** %s: bad len: %u", name, len);
    return nullptr;
  }
  gdImagePtr im = gdImageCreateTrueColor(int(w), int(h));
  if (!im) return nullptr;
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t *p = data + size_t(y) * stride;
    for (uint32_t x = 0; x < w; x++, p += bytes_per_pixel) im->tpixels[y][x] = pixel(p);
  }
  return im;
}

int pixel_8888(const uint8_t *p) { return gdTrueColor(p[0], p[1], p[2]); }
int pixel_4444(const uint8_t *p) {
  unsigned v = p[0] | (unsigned(p[1]) << 8);
  return gdTrueColor(((v >> 12) & 0xf) * 17, ((v >> 8) & 0xf) * 17, ((v >> 4) & 0xf) * 17);
}
// The 5-, 6- and 5-bit channels are widened by copying their high bits into the new low bits. So
// 31 and 63 both become 255, and 0 stays 0.
int pixel_565(const uint8_t *p) {
  unsigned v = p[0] | (unsigned(p[1]) << 8);
  unsigned r = v >> 11, g = (v >> 5) & 0x3f, b = v & 0x1f;
  return gdTrueColor((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
}

// Replaces *im with `next` when the operation produced one.
bool replace(gdImagePtr *im, gdImagePtr next, gdImagePtr keep) {
  // A null result leaves *im as it was. Otherwise the previous intermediate is destroyed, unless
  // it is `keep` (the caller's source), which this function never frees.
  if (!next) return false;
  if (*im != keep) gdImageDestroy(*im);
  *im = next;
  return true;
}

// Scales and crops `src` by the plan; returns `src` itself when nothing changes.
gdImagePtr apply_plan(gdImagePtr src, const ImagePlan &pl, bool *changed) {
  gdImagePtr im = src;
  int w = gdImageSX(src), h = gdImageSY(src);
  // The plan's available region is cut out first, and only when it differs from the whole picture.
  if (pl.originX || pl.originY || pl.availWidth != w || pl.availHeight != h) {
    gdRect r = {pl.originX, pl.originY, pl.availWidth, pl.availHeight};
    if (!replace(&im, gdImageCrop(im, &r), src)) return nullptr;
    *changed = true;
  }
  int sw = pl.availWidth, sh = pl.availHeight;
  // Resamples bilinearly to the plan's scaled size, never below 1 pixel per side.
  if (std::fabs(pl.scale - 1.0) > kScaleTolerance) {
    gdImageSetInterpolationMethod(im, GD_BILINEAR_FIXED);
    sw = std::max(pl.scaledWidth, 1);
    sh = std::max(pl.scaledHeight, 1);
    if (!replace(&im, gdImageScale(im, unsigned(sw), unsigned(sh)), src)) return nullptr;
    *changed = true;
  }
  // The scaled picture is cut to the output size at the plan's offsets, clamped so the window
  // stays inside. For a 300x200 scaled picture, a 200x200 output and offsetX 50, the window covers
  // x 50..250.
  int ow = std::min(pl.outWidth, sw), oh = std::min(pl.outHeight, sh);
  if (ow != sw || oh != sh) {
    gdRect r = {std::clamp(pl.offsetX, 0, sw - ow), std::clamp(pl.offsetY, 0, sh - oh), ow, oh};
    if (!replace(&im, gdImageCrop(im, &r), src)) return nullptr;
    *changed = true;
  }
  return im;
}

int encode_jpeg(gdImagePtr im, int quality, int32_t max_bytes, EncodedImage *out) {
  // With a byte budget, each over-budget result is re-encoded at the quality times budget/size,
  // held to 0.7..0.9, while the quality is at least 21. From 75, passes that stay well over budget
  // go 52, 36, 25, 17, and the loop stops there. The last result is kept whether or not it fits.
  quality = std::clamp(quality, 1, 100);
  int size = 0;
  void *bytes = gdImageJpegPtr(im, &size, quality);
  while (bytes && max_bytes > 0 && size > max_bytes && quality >= BUDGET_MIN_QUALITY) {
    double f = std::clamp(double(max_bytes) / size, 0.7, 0.9);
    quality = int(quality * f);
    gdFree(bytes);
    bytes = gdImageJpegPtr(im, &size, quality);
  }
  return give_bytes(bytes, size, out);
}

int encode_png(gdImagePtr im, int quality, EncodedImage *out) {
  // Quality 1..100 maps to compression level 1..9 by tenths: 75 gives 7, 5 gives 1 and 100 gives
  // 9. A quality of 0 picks level 6.
  int level = quality ? std::clamp(quality / 10, 1, 9) : PNG_DEFAULT_LEVEL;
  int size = 0;
  return give_bytes(gdImagePngPtrEx(im, &size, level), size, out);
}

// The decode size a plan needs from a source of w x h: 0 x 0 when the plan
// enlarges or keeps the size (nothing to gain from a reduced decode).
void needed_size(uint32_t w, uint32_t h, const ImagePlan &pl, uint32_t *nw, uint32_t *nh) {
  // Asks for a reduced decode only when the plan shrinks the picture. Example: w 4000 with scale
  // 0.25 gives nw 1000.
  if (pl.scale >= 1.0 - kScaleTolerance) {
    *nw = *nh = 0;
    return;
  }
  *nw = uint32_t(std::ceil(w * pl.scale));
  *nh = uint32_t(std::ceil(h * pl.scale));
}

// The options for an image reduced from w x h to rw x rh: the crop region
// follows the reduction; targets stay in output pixels.
ImageEncodeOptions reduced_options(const ImageEncodeOptions *o, const ImagePlan &pl, uint32_t w,
                                   uint32_t rw) {
  ImageEncodeOptions r = *o;
  // The crop box is rescaled by the decoded width over the header width: w 4000, rw 1000 and cropX
  // 800 give 200. The targets become the plan's output size, and the dimension and area limits are
  // dropped, so planning again on the smaller picture reproduces the first plan. forceResize keeps
  // image_encode from taking the whole-picture shortcut.
  double f = double(rw) / w;
  r.cropX = round_int(o->cropX * f);
  r.cropY = round_int(o->cropY * f);
  r.cropWidth = round_int(o->cropWidth * f);
  r.cropHeight = round_int(o->cropHeight * f);
  r.width = uint16_t(pl.outWidth);
  r.height = uint16_t(pl.outHeight);
  r.maxDimension = 0;
  r.maxArea = 0;
  r.forceResize = 1;
  return r;
}

bool read_file(const char *path, uint8_t **data, size_t *len) {
  return path && file_read(path, data, len) == 0;
}

size_t text_len(const char *s) { return s ? strlen(s) + 1 : 0; }
bool has_text(const char *s) { return s && *s; }

// A nonzero datalen wins. Otherwise each present text counts its length plus a terminator. The sum
// is capped at INT32_MAX / 2 so that it fits int32_t.
int32_t bundle_text_size(const MessageBundle *b) {
  if (b->datalen) return int32_t(b->datalen);
  size_t n = text_len(b->message) + text_len(b->title) + text_len(b->subtitle) +
             text_len(b->footer) + text_len(b->custom) + text_len(b->fileurl);
  return int32_t(std::min(n, size_t(INT32_MAX / 2)));
}

uint16_t bundle_dimension(const MessageBundle *b, uint16_t fallback) {
  // A thumbnail_size of 0 means unset. Any other value is clamped to
  // BLURRED_DIMENSION..THUMB_DIMENSION.
  if (!b->thumbnail_size) return fallback;
  return uint16_t(std::clamp<int>(b->thumbnail_size, BLURRED_DIMENSION, THUMB_DIMENSION));
}

// The small variant's settings, shared by both ways of making it.
void second_settings(bool keep_sharp, int32_t budget, const MessageBundle *b,
                     ImageEncodeOptions *o) {
  // The byte cap is the smaller of the remaining budget and THUMB_SECOND_MAX_BYTES. Without
  // keep_sharp, the picture is blurred, encoded at a lower quality and bounded only by its longer
  // side, so any fixed width and height set earlier is cleared.
  o->maxBytes = std::min(budget, int32_t(THUMB_SECOND_MAX_BYTES));
  o->quality = SECOND_QUALITY;
  if (!keep_sharp) {
    o->blur = 1;
    o->quality = BLURRED_QUALITY;
    o->maxDimension = bundle_dimension(b, BLURRED_DIMENSION);
    o->width = o->height = 0;
  }
}

}  // namespace

void image_plan(uint32_t width, uint32_t height, const ImageEncodeOptions *o, ImagePlan *pl) {
  memset(pl, 0, sizeof *pl);
  // The crop origin is clamped to the picture. The available region is what lies right of and
  // below it, cut to the crop size when one is given, and at least 1.
  int32_t ox = std::clamp<int64_t>(o->cropX, 0, width);
  int32_t oy = std::clamp<int64_t>(o->cropY, 0, height);
  double aw = double(width) - ox, ah = double(height) - oy;
  if (o->cropWidth > 0) aw = std::min(aw, double(o->cropWidth));
  if (o->cropHeight > 0) ah = std::min(ah, double(o->cropHeight));
  aw = std::max(aw, 1.0);
  ah = std::max(ah, 1.0);
  // The origin stays at most one pixel short of each side, so at least one pixel remains.
  pl->originX = std::min<int32_t>(ox, int32_t(width) - 1);
  pl->originY = std::min<int32_t>(oy, int32_t(height) - 1);
  pl->availWidth = std::max(1, std::min(round_int(aw), int32_t(width) - pl->originX));
  pl->availHeight = std::max(1, std::min(round_int(ah), int32_t(height) - pl->originY));

  double tw = o->width, th = o->height;
  // With no target size, maxDimension is applied to the longer side of the region.
  if (tw == 0 && th == 0 && o->maxDimension) {
    if (aw >= ah) tw = o->maxDimension;
    else th = o->maxDimension;
  }
  // Targets never exceed the region, so a plan never enlarges. A missing side follows the region's
  // aspect: a 1000x500 region with width 400 gives height 200.
  tw = std::min(tw, aw);
  th = std::min(th, ah);
  if (tw == 0 && th == 0) {
    tw = aw;
    th = ah;
  } else if (th == 0) {
    th = tw * ah / aw;
  } else if (tw == 0) {
    tw = th * aw / ah;
  }
  // The ratio cap raises the short target side. For an 800x600 region, a target of 800x200 with
  // ratio 1.5 becomes 800x533.
  if (o->maxRatio >= 1.0f) {
    double ratio = o->maxRatio;
    if (tw >= th && tw / th > ratio) th = std::min(tw / ratio, ah);
    else if (th > tw && th / tw > ratio) tw = std::min(th / ratio, aw);
  }
  // Both sides shrink by the same square-root factor, which keeps the aspect. 2000x1000 with
  // maxArea 500000 gives a factor of 0.5 and 1000x500.
  if (o->maxArea > 0 && tw * th > o->maxArea) {
    double f = std::sqrt(double(o->maxArea) / (tw * th));
    tw *= f;
    th *= f;
  }
  tw = std::max(tw, 1.0);
  th = std::max(th, 1.0);
  // The picture is scaled to cover the target in both directions, and the excess is cropped later.
  // A 1000x500 region with a 400x400 target gives by_width false, scale 0.8 and a scaled size of
  // 800x400. The output is 400x400 with 400 spare pixels in x.
  bool by_width = aw / ah <= tw / th;
  pl->scale = by_width ? tw / aw : th / ah;
  double sw = aw * pl->scale, sh = ah * pl->scale;
  if (std::fabs(pl->scale - 1.0) <= kScaleTolerance) {
    sw = aw;
    sh = ah;
  }
  pl->scaledWidth = std::max(1, round_int(sw));
  pl->scaledHeight = std::max(1, round_int(sh));
  pl->outWidth = std::min(std::max(1, round_int(tw)), pl->scaledWidth);
  pl->outHeight = std::min(std::max(1, round_int(th)), pl->scaledHeight);
  int32_t ex = pl->scaledWidth - pl->outWidth, ey = pl->scaledHeight - pl->outHeight;
  // START puts the window at the left edge, END at the bottom-right corner, and any other value
  // centres it in both directions.
  switch (o->alignment) {
    case IMAGE_ALIGN_START:
      pl->offsetX = 0;
      pl->offsetY = by_width ? 0 : ey / 2;
      break;
    case IMAGE_ALIGN_END:
      pl->offsetX = ex;
      pl->offsetY = ey;
      break;
    default:
      pl->offsetX = ex / 2;
      pl->offsetY = ey / 2;
  }
}

gdImagePtr image_decode(const uint8_t *data, size_t len, uint32_t minWidth, uint32_t minHeight,
                        int *error) {
  uint32_t w = 0, h = 0;
  // The header size is checked against the limits before any decoder allocates pixels.
  int r = image_header_size(data, len, &w, &h);
  if (error) *error = r;
  if (r != IMAGE_HDR_OK) return nullptr;
  int type = image_type(data, len);
  gdImagePtr im = nullptr;
  // For a JPEG with a minimum size, a scaled decode is tried first. A null result falls back to
  // the full decode.
  if (type == IMAGE_JPEG && (minWidth || minHeight)) im = jpeg_decode_scaled(data, len, minWidth, minHeight);
  if (!im) im = decode_full(type, data, len);
  // A failed decode after a passing header is reported as unsupported.
  if (!im && error) *error = IMAGE_HDR_UNSUPPORTED;
  return im;
}

gdImagePtr image_create_from_RGBA8888(const uint8_t *data, uint32_t len, uint32_t w, uint32_t h) {
  return create_from_raw("create_image_from_RGBA8888", data, len, w, h, 4, pixel_8888);
}
gdImagePtr image_create_from_RGBA4444(const uint8_t *data, uint32_t len, uint32_t w, uint32_t h) {
  return create_from_raw("create_image_from_RGBA4444", data, len, w, h, 2, pixel_4444);
}
gdImagePtr image_create_from_RGB565(const uint8_t *data, uint32_t len, uint32_t w, uint32_t h) {
  return create_from_raw("create_image_from_RGBA565", data, len, w, h, 2, pixel_565);
}

gdImagePtr image_load(const ImageBuffer *buf) {
  if (!buf || !buf->data) return nullptr;
  // A raw buffer with any other pixel format gives null.
  if (buf->format == IMAGEBUF_RAW) {
    switch (buf->pixelFormat) {
      case PIXEL_RGBA8888: return image_create_from_RGBA8888(buf->data, buf->length, buf->width, buf->height);
      case PIXEL_RGBA4444: return image_create_from_RGBA4444(buf->data, buf->length, buf->width, buf->height);
      case PIXEL_RGB565: return image_create_from_RGB565(buf->data, buf->length, buf->width, buf->height);
    }
    return nullptr;
  }
  // The bytes' own type decides the decoder, whatever the stated format:
  // that is the retry with the detected type, done first.
  return image_decode(buf->data, buf->length, 0, 0, nullptr);
}

gdImagePtr image_load_file(const char *path, uint32_t minWidth, uint32_t minHeight) {
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!read_file(path, &data, &len)) return nullptr;
  gdImagePtr im = image_decode(data, len, minWidth, minHeight, nullptr);
  free(data);
  return im;
}

int image_type_of_file(const char *path) {
  if (!path) return IMAGE_UNKNOWN;
  // Only the first kTypeProbeBytes are read, enough for every signature test.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IMAGE_UNKNOWN;
  uint8_t head[kTypeProbeBytes];
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  return n > 0 ? image_type(head, size_t(n)) : IMAGE_UNKNOWN;
}

uint32_t image_width(gdImagePtr im) { return im ? uint32_t(gdImageSX(im)) : 0; }
uint32_t image_height(gdImagePtr im) { return im ? uint32_t(gdImageSY(im)) : 0; }
void image_free(gdImagePtr im) {
  if (im) gdImageDestroy(im);
}

int image_to_rgba(gdImagePtr im, EncodedImage *out) {
  if (!im || !out) return -1;
  uint32_t w = image_width(im), h = image_height(im);
  // Four bytes per pixel, with alpha always 255. out->data is malloc'd and belongs to the caller.
  uint8_t *p = static_cast<uint8_t *>(malloc(size_t(w) * h * 4));
  if (!p) return -1;
  out->data = p;
  out->length = w * h * 4;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      int c = gdImageGetTrueColorPixel(im, int(x), int(y));
      *p++ = uint8_t(gdTrueColorGetRed(c));
      *p++ = uint8_t(gdTrueColorGetGreen(c));
      *p++ = uint8_t(gdTrueColorGetBlue(c));
      *p++ = 255;
    }
  return 0;
}

int image_encode(gdImagePtr src, const ImageEncodeOptions *o, EncodedImage *out) {
  if (!src || !o || !out) return -1;
  out->data = nullptr;
  out->length = 0;
  // changed and resized are results written back through the options. They are reset first, so an
  // early failure leaves 0 and null in them.
  ImageEncodeOptions *rw = const_cast<ImageEncodeOptions *>(o);  // the out fields
  rw->changed = 0;
  rw->resized = nullptr;
  uint32_t w = image_width(src), h = image_height(src);
  bool changed = false;
  gdImagePtr im = src;
  // The plan is skipped only with no forced resize, no crop and both target sides at least the
  // picture's own. A side of 0 counts as smaller, so the usual 0 x 0 with maxDimension goes
  // through image_plan.
  bool whole = !o->forceResize && std::min<uint32_t>(o->width, w) == w &&
               std::min<uint32_t>(o->height, h) == h && !o->cropX && !o->cropY &&
               !o->cropWidth && !o->cropHeight;
  if (!whole) {
    ImagePlan pl;
    image_plan(w, h, o, &pl);
    im = apply_plan(src, pl, &changed);
    if (!im) return -1;
  }
  if (o->smooth || o->blur) {
    if (im == src) {  // the caller's image stays untouched
      im = gdImageClone(src);
      if (!im) return -1;
    }
    if (o->smooth) gdImageSmooth(im, float(o->smooth));
    // If blurring yields nothing, the smoothed or unblurred picture is encoded.
    if (o->blur) replace(&im, gdImageCopyGaussianBlurred(im, 1, -1.0), src);
    changed = true;
  }
  int r = o->format == IMAGE_OUT_PNG
              ? encode_png(im, o->quality ? o->quality : PNG_DEFAULT_QUALITY, out)
              : encode_jpeg(im, o->quality ? o->quality : JPEG_DEFAULT_QUALITY, o->maxBytes, out);
  rw->changed = changed ? 1 : 0;
  // With keepResized the caller gets the worked picture in resized, or a clone when nothing
  // changed, and must free it. Otherwise any intermediate is destroyed here. src is never freed.
  if (o->keepResized) rw->resized = im == src ? gdImageClone(src) : im;
  else if (im != src) gdImageDestroy(im);
  return r;
}

int image_encode_data(const uint8_t *data, size_t len, const ImageEncodeOptions *o,
                      EncodedImage *out) {
  uint32_t w = 0, h = 0;
  // The plan is computed from the header alone, so the decode can already be reduced to the size
  // the plan needs.
  if (!o || image_header_size(data, len, &w, &h) != IMAGE_HDR_OK) return -1;
  ImagePlan pl;
  image_plan(w, h, o, &pl);
  uint32_t nw, nh;
  needed_size(w, h, pl, &nw, &nh);
  gdImagePtr im = image_decode(data, len, nw, nh, nullptr);
  if (!im) return -1;
  int r;
  // A reduced decode shows as a narrower picture. The options are then rescaled to it, and changed
  // is forced to 1 because the output differs from the source even if the second plan does
  // nothing.
  if (image_width(im) == w) {
    r = image_encode(im, o, out);
  } else {
    ImageEncodeOptions ro = reduced_options(o, pl, w, image_width(im));
    r = image_encode(im, &ro, out);
    const_cast<ImageEncodeOptions *>(o)->changed = 1;
    const_cast<ImageEncodeOptions *>(o)->resized = ro.resized;
  }
  image_free(im);
  return r;
}

int image_encode_file(const char *path, const ImageEncodeOptions *o, EncodedImage *out) {
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!read_file(path, &data, &len)) return -1;
  int r = image_encode_data(data, len, o, out);
  free(data);
  return r;
}

void thumbnail_options(uint32_t w, uint32_t h, bool second, bool keepSharp, MessageBundle *b,
                       ImageEncodeOptions *o) {
  memset(o, 0, sizeof *o);
  int32_t text = bundle_text_size(b);
  // Thumbnail bytes get what the payload budget leaves after the bundle's text.
  int32_t budget = THUMB_PAYLOAD_BUDGET - text;
  uint16_t dim = bundle_dimension(b, THUMB_DIMENSION);
  // Long texts shrink the dimension: 12000 bytes of text gives at most 300, and 16000 bytes gives
  // at most 200.
  if (text + 512 > 15000) dim = std::min<uint16_t>(dim, BLURRED_DIMENSION);
  else if (text + 512 > 10000) dim = std::min<uint16_t>(dim, 300);
  o->format = IMAGE_OUT_JPEG;
  o->maxDimension = dim;
  o->maxRatio = b->thumbnail_ratio >= 1.0 ? float(b->thumbnail_ratio) : kThumbRatio;
  o->quality = THUMB_QUALITY;
  o->maxBytes = std::min(budget, int32_t(THUMB_MAX_BYTES));

  // fileflags can turn the orientation: a portrait picture flagged landscape, or a landscape one
  // flagged portrait. Pictures that end up portrait get a tighter ratio, 0.1 lower for each
  // present title, subtitle and message, and never below 1.01. An album with a title and a message
  // gets 1.25 - 0.2 = 1.05.
  bool turned_landscape = w < h && (b->fileflags & FILEFLAG_LANDSCAPE);
  bool turned_portrait = w > h && (b->fileflags & FILEFLAG_PORTRAIT);
  if ((w < h && !turned_landscape) || turned_portrait) {
    double ratio = b->thumbnail_ratio >= 1.0 ? b->thumbnail_ratio
                   : b->filetype == FILETYPE_ALBUM ? 1.25 : 1.3;
    ratio -= 0.1 * (has_text(b->title) + has_text(b->subtitle) + has_text(b->message));
    o->maxRatio = float(std::max(ratio, 1.01));
  }
  // A turned picture gets a fixed box of dim by dim / ratio, and the opposite flag bit is cleared
  // in the bundle.
  if (turned_landscape) {
    b->fileflags &= ~uint32_t(FILEFLAG_PORTRAIT);
    o->width = dim;
    o->height = uint16_t(std::lround(dim / o->maxRatio));
  } else if (turned_portrait) {
    b->fileflags &= ~uint32_t(FILEFLAG_LANDSCAPE);
    o->height = dim;
    o->width = uint16_t(std::lround(dim / o->maxRatio));
  }
  if (second) second_settings(keepSharp, budget, b, o);
}

int create_thumbnails(gdImagePtr im, EncodedImage *thumb, EncodedImage *second, bool keepSharp,
                      MessageBundle *b) {
  if (!im) {
    LOGE("*** BUG *** create_thumbnails: img empty");
    return -1;
  }
  if ((!thumb && !second) || !b) return -1;
  if (THUMB_PAYLOAD_BUDGET - bundle_text_size(b) <= 0) return -1;  // no room for any picture
  ImageEncodeOptions o;
  // When only the second picture is wanted, its settings apply directly to this one pass.
  thumbnail_options(image_width(im), image_height(im), !thumb, keepSharp, b, &o);
  // With both outputs, the scaled first thumbnail is kept so the second is made from it and not
  // from the full picture.
  o.keepResized = thumb && second;
  if (image_encode(im, &o, thumb ? thumb : second) != 0) return -1;
  if (!(thumb && second)) return 0;
  ImageEncodeOptions s;
  memset(&s, 0, sizeof s);
  s.format = IMAGE_OUT_JPEG;
  second_settings(keepSharp, THUMB_PAYLOAD_BUDGET - bundle_text_size(b), b, &s);
  int r = image_encode(o.resized, &s, second);
  image_free(o.resized);
  // If the second encode fails, the first is freed as well, so the caller gets both pictures or
  // neither.
  if (r != 0) {
    free(thumb->data);
    thumb->data = nullptr;
    thumb->length = 0;
  }
  return r;
}

int create_thumbnails_data(const uint8_t *data, size_t len, EncodedImage *thumb,
                           EncodedImage *second, bool keepSharp, MessageBundle *b) {
  uint32_t w = 0, h = 0;
  int err = image_header_size(data, len, &w, &h);
  if (err != IMAGE_HDR_OK) {
    LOGE("picture refused: %s (%ux%u)", image_header_error(err), w, h);
    return -1;
  }
  if (!b) return -1;
  ImageEncodeOptions o;
  // The options are built here only to plan a reduced decode. create_thumbnails builds them again
  // for the decoded picture.
  thumbnail_options(w, h, !thumb, keepSharp, b, &o);
  ImagePlan pl;
  image_plan(w, h, &o, &pl);
  uint32_t nw, nh;
  needed_size(w, h, pl, &nw, &nh);
  gdImagePtr im = image_decode(data, len, nw, nh, &err);
  if (!im) {
    LOGE("picture refused: %s", image_header_error(err));
    return -1;
  }
  int r = create_thumbnails(im, thumb, second, keepSharp, b);
  image_free(im);
  return r;
}

int create_thumbnails_file(const char *path, EncodedImage *thumb, EncodedImage *second,
                           bool keepSharp, MessageBundle *b) {
  uint8_t *data = nullptr;
  size_t len = 0;
  if (!read_file(path, &data, &len)) return -1;
  int r = create_thumbnails_data(data, len, thumb, second, keepSharp, b);
  free(data);
  return r;
}

int profile_pictures(const ImageBuffer *buf, const char *file, const char *large, const char *tn,
                     const char *small, EncodedImage *pixels) {
  // A buffer takes precedence over the file path.
  gdImagePtr im = buf ? image_load(buf) : image_load_file(file, 0, 0);
  if (!im) return -1;
  int r = 0;
  EncodedImage e = {0, nullptr};
  if (large) {
    ImageEncodeOptions o;
    memset(&o, 0, sizeof o);
    // The large picture is bounded to 800 on its longer side and never enlarged.
    o.maxDimension = PROFILE_LARGE;
    o.quality = PROFILE_QUALITY;
    r = image_encode(im, &o, &e);
    if (r == 0) r = file_write(large, e.data, e.length, 0644);
    free(e.data);
    e = {0, nullptr};
  }
  ImageEncodeOptions t;
  memset(&t, 0, sizeof t);
  // Forced to 128x128: the picture is scaled to cover the square and then centre-cropped.
  t.width = t.height = PROFILE_THUMB;
  t.forceResize = 1;
  t.quality = PROFILE_QUALITY;
  t.keepResized = 1;
  if (r == 0) r = image_encode(im, &t, &e);
  if (r == 0 && tn) r = file_write(tn, e.data, e.length, 0644);
  free(e.data);
  e = {0, nullptr};
  // The pixels come from the 128x128 scaled picture kept by the thumbnail encode, not from the
  // encoded JPEG.
  if (r == 0 && pixels) r = image_to_rgba(t.resized, pixels);
  if (r == 0 && small) {
    ImageEncodeOptions s;
    memset(&s, 0, sizeof s);
    s.quality = PROFILE_SMALL_QUALITY;
    // All other options are zero, so the size is kept and only the quality drops to 30. The first
    // failing step stops the rest, and both pictures are freed on every path.
    r = image_encode(t.resized, &s, &e);
    if (r == 0) r = file_write(small, e.data, e.length, 0644);
    free(e.data);
  }
  image_free(t.resized);
  image_free(im);
  return r;
}
