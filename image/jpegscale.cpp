// Reduced-size JPEG decode. See jpegscale.h.
//
// libjpeg reports fatal errors by calling error_exit, which must not
// return; it jumps back to decode_into with longjmp. Nothing with a
// destructor lives between the setjmp and the calls that may jump.
#include "image/jpegscale.h"

#include <csetjmp>
#include <cstdio>

#include <gd.h>
#include <jpeglib.h>

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void on_error(j_common_ptr cinfo) {
  JpegError *e = reinterpret_cast<JpegError *>(cinfo->err);
  longjmp(e->jump, 1);
}

void on_message(j_common_ptr, int) {}  // warnings and traces stay quiet

unsigned pick_denominator(unsigned w, unsigned h, uint32_t minW, uint32_t minH) {
  static const unsigned kDenominators[] = {8, 4, 2};
  for (unsigned d : kDenominators) {
    unsigned ow = (w + d - 1) / d, oh = (h + d - 1) / d;
    if (ow >= minW && oh >= minH) return d;
  }
  return 1;
}

// Fills *out; returns 0, or -1 after a libjpeg error (out freed by the caller).
int decode_into(jpeg_decompress_struct *cinfo, JpegError *err, const uint8_t *data, size_t len,
                uint32_t minW, uint32_t minH, gdImagePtr *out, JSAMPLE **row) {
  if (setjmp(err->jump)) return -1;
  jpeg_create_decompress(cinfo);
  jpeg_mem_src(cinfo, const_cast<unsigned char *>(data), (unsigned long)len);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return -1;
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) return -1;
  cinfo->out_color_space = JCS_RGB;
  cinfo->scale_num = 1;
  cinfo->scale_denom = pick_denominator(cinfo->image_width, cinfo->image_height, minW, minH);
  jpeg_start_decompress(cinfo);
  unsigned w = cinfo->output_width, h = cinfo->output_height;
  if (w == 0 || h == 0 || cinfo->output_components != 3) return -1;
  *out = gdImageCreateTrueColor(int(w), int(h));
  *row = static_cast<JSAMPLE *>(malloc(size_t(w) * 3));
  if (!*out || !*row) return -1;
  while (cinfo->output_scanline < h) {
    unsigned y = cinfo->output_scanline;
    if (jpeg_read_scanlines(cinfo, row, 1) != 1) break;  // suspended: no more data
    int *dst = (*out)->tpixels[y];
    const JSAMPLE *p = *row;
    for (unsigned x = 0; x < w; x++, p += 3) dst[x] = gdTrueColor(p[0], p[1], p[2]);
  }
  jpeg_abort_decompress(cinfo);
  return 0;
}

}  // namespace

gdImageStruct *jpeg_decode_scaled(const uint8_t *data, size_t len, uint32_t minWidth,
                                  uint32_t minHeight) {
  if (!data || len == 0) return nullptr;
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  gdImagePtr im = nullptr;
  JSAMPLE *row = nullptr;
  int r = decode_into(&cinfo, &err, data, len, minWidth, minHeight, &im, &row);
  jpeg_destroy_decompress(&cinfo);
  free(row);
  if (r != 0 && im) {
    gdImageDestroy(im);
    im = nullptr;
  }
  return im;
}
