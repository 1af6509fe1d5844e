// Pictures: decoding, scaling, cropping and encoding of thumbnails and
// profile pictures.
//
// Pictures travel inside rich messages only as small JPEG thumbnails (the
// payload stays under ~30 KB), and profile pictures are kept as one large
// JPEG and two small ones. libgd (with libjpeg-turbo and libpng) decodes,
// scales, blurs and encodes; this module decides sizes, crops and byte
// budgets, and guards the decoder:
//
// - Every decode of outside bytes goes through the header check of
//   imagehdr.h first, so a picture over the size limits, or claiming a side
//   of 0, never reaches libgd.
// - A JPEG that only needs to become a thumbnail is decoded at 1/2, 1/4 or
//   1/8 of its size by the JPEG decoder itself (DCT scaling), as small as
//   the requested output allows; the full-size decode is most of the cost
//   of a thumbnail otherwise.
//
// Images are libgd's gdImagePtr; the caller frees them with image_free.
// Encoded bytes are malloc'd; their owner frees them with free().
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/imagehdr.h"

struct gdImageStruct;
typedef gdImageStruct *gdImagePtr;
struct MessageBundle;

// An application's picture: encoded bytes, or raw pixels.
enum : uint8_t { IMAGEBUF_JPEG = 1, IMAGEBUF_PNG = 2, IMAGEBUF_RAW = 3 };
enum : uint8_t { PIXEL_RGBA8888 = 1, PIXEL_RGBA4444 = 2, PIXEL_RGB565 = 3 };

struct ImageBuffer {
  uint8_t format;        // IMAGEBUF_*
  uint8_t pixelFormat;   // PIXEL_*, raw pixels only
  uint32_t length;
  const uint8_t *data;
  uint16_t width;        // raw pixels only
  uint16_t height;
};

struct EncodedImage {
  uint32_t length;
  uint8_t *data;  // malloc'd; the owner frees it
};

enum : int32_t { IMAGE_OUT_JPEG = 1, IMAGE_OUT_PNG = 2 };
enum : int32_t { IMAGE_ALIGN_CENTRE = 0, IMAGE_ALIGN_START = 1, IMAGE_ALIGN_END = 2 };

struct ImageEncodeOptions {
  int32_t format;        // IMAGE_OUT_*; 0 means JPEG
  int32_t quality;       // 0: 70 for JPEG, 60 for PNG (PNG: level quality/10 in 1..9)
  gdImagePtr resized;    // out: the scaled image when keepResized is set
  int32_t keepResized;
  uint16_t width;        // target size; 0 = free; limited to the image size
  uint16_t height;
  uint16_t maxDimension; // the longer side, when neither width nor height is given
  uint16_t reserved;
  float maxRatio;        // longest to shortest side, when >= 1
  int32_t alignment;     // IMAGE_ALIGN_*
  int32_t cropX, cropY, cropWidth, cropHeight;  // source region; 0 = whole
  int32_t maxArea;       // largest width * height; 0 = none
  int32_t forceResize;
  int32_t blur;          // one Gaussian blur after scaling
  int32_t smooth;        // smoothing weight; 0 = none
  int32_t reserved2;
  int32_t maxBytes;      // JPEG byte budget; 0 = none
  int32_t changed;       // out: 1 when scaled, cropped, blurred or smoothed
};

// Where the source pixels land: scale the available region by `scale` to
// scaledWidth x scaledHeight, then cut outWidth x outHeight at (offsetX, offsetY).
struct ImagePlan {
  int32_t originX, originY;  // available region of the source
  int32_t availWidth, availHeight;
  double scale;
  int32_t scaledWidth, scaledHeight;
  int32_t offsetX, offsetY;
  int32_t outWidth, outHeight;
};

// The scaling and cropping for a source of width x height (no pixels needed).
void image_plan(uint32_t width, uint32_t height, const ImageEncodeOptions *o, ImagePlan *plan);

// Decodes JPEG, PNG or GIF bytes (type sniffed; sizes checked first). With
// minWidth and minHeight not 0 a JPEG may come back reduced, down to 1/8,
// but never below that size. Null when unsupported, refused or corrupt;
// *error (when given) gets an IMAGE_HDR_* code, or IMAGE_HDR_UNSUPPORTED for
// a decode failure.
gdImagePtr image_decode(const uint8_t *data, size_t len, uint32_t minWidth, uint32_t minHeight,
                        int *error);

// An application's buffer: JPEG or PNG bytes (retried as the type the bytes
// show when the stated one fails), or raw pixels.
gdImagePtr image_load(const ImageBuffer *buf);

// Raw pixels into a true-colour image. The row stride is len / height and
// must hold `width` pixels, else "bad len" is logged and null returned.
gdImagePtr image_create_from_RGBA8888(const uint8_t *data, uint32_t len, uint32_t width,
                                      uint32_t height);
gdImagePtr image_create_from_RGBA4444(const uint8_t *data, uint32_t len, uint32_t width,
                                      uint32_t height);
gdImagePtr image_create_from_RGB565(const uint8_t *data, uint32_t len, uint32_t width,
                                    uint32_t height);

// A file: by its extension first, else by the type its bytes show. JPEG,
// PNG and GIF only. minWidth/minHeight as for image_decode.
gdImagePtr image_load_file(const char *path, uint32_t minWidth, uint32_t minHeight);

// The type (IMAGE_*) of the file's first 32 bytes.
int image_type_of_file(const char *path);

uint32_t image_width(gdImagePtr im);
uint32_t image_height(gdImagePtr im);
void image_free(gdImagePtr im);

// RGBA8888 pixels (alpha 255), row after row, into a malloc'd block.
int image_to_rgba(gdImagePtr im, EncodedImage *out);

// Scales, crops, smooths, blurs and encodes. 0, or -1 without an image or
// when the encoder fails.
int image_encode(gdImagePtr im, const ImageEncodeOptions *o, EncodedImage *out);

// Encoded bytes (or a file) straight to an encoded picture: the header size
// decides the plan first, so a JPEG is decoded only as large as needed.
int image_encode_data(const uint8_t *data, size_t len, const ImageEncodeOptions *o,
                      EncodedImage *out);
int image_encode_file(const char *path, const ImageEncodeOptions *o, EncodedImage *out);

// Thumbnail budget of a message: the payload limit less its texts.
enum : int32_t {
  THUMB_PAYLOAD_BUDGET = 30464,
  THUMB_MAX_BYTES = 30000,
  THUMB_SECOND_MAX_BYTES = 22000,
  THUMB_DIMENSION = 400,
};

// The options of a message's thumbnail (second = the small blurred variant
// alone) for a picture of width x height; flips bundle file flags 6/7 as the
// orientation rule asks.
void thumbnail_options(uint32_t width, uint32_t height, bool second, bool keepSharp,
                       MessageBundle *b, ImageEncodeOptions *o);

// The thumbnails of a message's picture: into `thumb`, `second`, or both
// (the second then made from the already scaled image). 0 or -1.
int create_thumbnails(gdImagePtr im, EncodedImage *thumb, EncodedImage *second, bool keepSharp,
                      MessageBundle *b);
// The same from encoded bytes or a file, decoded only as large as needed.
int create_thumbnails_data(const uint8_t *data, size_t len, EncodedImage *thumb,
                           EncodedImage *second, bool keepSharp, MessageBundle *b);
int create_thumbnails_file(const char *path, EncodedImage *thumb, EncodedImage *second,
                           bool keepSharp, MessageBundle *b);

// Profile picture set: `large` (at most 800 x 800, quality 70) when given,
// always the 128 x 128 "_tn" thumbnail (quality 70; its RGBA pixels into
// *pixels when given), and `small` (the same at quality 30) when given.
// Paths null are not written. 0 or -1.
int profile_pictures(const ImageBuffer *buf, const char *file, const char *large,
                     const char *tn, const char *small, EncodedImage *pixels);
