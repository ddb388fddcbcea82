// Thumbnails of the simulated phone's media store.

#include "sim/service/MediaStoreThumbnails.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace sim::service {

namespace fs = std::filesystem;

namespace {

// mgr has to stay the first member: libjpeg hands back a pointer to the jpeg_error_mgr alone, and
// jpegErrorExit casts it to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its stock handler ends the process. The
// jump lands in the setjmp of decodeJpeg or encodeThumbnailJpeg, which releases the codec and
// reports failure.
void jpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

// Warnings are dropped and do not stop a decode; an error still does, through jpegErrorExit.
void jpegSilence(j_common_ptr, int) {}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The largest DCT scale-down (1, 2, 4 or 8) that keeps the longer side at or above maxSide.
unsigned jpegDenominator(uint32_t width, uint32_t height, uint32_t maxSide) {
  // For 4000x3000 and maxSide 320 the loop sees 2000, 1000 and 500, all large enough, and returns
  // 8, so 500x375 is decoded. For a longer side of 1000, 500 passes but 250 does not, which gives
  // 2.
  const uint32_t longer = std::max(width, height);
  unsigned denom = 1;
  while (denom < 8 && longer / (denom * 2) >= maxSide) denom *= 2;
  return denom;
}

// out is written after the last step that can fail, so a failed decode leaves it untouched.
bool decodeJpeg(std::FILE* file, uint32_t maxSide, RgbImage& out) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  std::vector<uint8_t> pixels;
  uint32_t width = 0, height = 0;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  // Every libjpeg error below comes back here with a nonzero value. The jump runs no destructors,
  // so pixels is declared above this point and is released by the normal return.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  // Output settings belong between jpeg_read_header, which fills in defaults that would overwrite
  // them, and jpeg_start_decompress, which fixes the output size from them.
  cinfo.out_color_space = JCS_RGB;
  cinfo.scale_num = 1;
  cinfo.scale_denom = jpegDenominator(cinfo.image_width, cinfo.image_height, maxSide);
  jpeg_start_decompress(&cinfo);
  width = cinfo.output_width;
  height = cinfo.output_height;
  if (cinfo.output_components != 3 || width == 0 || height == 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  pixels.resize(static_cast<size_t>(width) * height * 3);
  // jpeg_read_scanlines advances output_scanline itself, so the row address is worked out anew
  // from it on each pass.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = pixels.data() + static_cast<size_t>(cinfo.output_scanline) * width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.width = width;
  out.height = height;
  out.rgb = std::move(pixels);
  return true;
}

bool decodePng(const std::vector<uint8_t>& bytes, RgbImage& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The format is set after the begin call, which fills it from the file, and before
  // PNG_IMAGE_SIZE, which depends on it. The result is three bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  if (image.width == 0 || image.height == 0) {
    png_image_free(&image);
    return false;
  }
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};
  // The background colour is needed because the output has no alpha channel. A row stride of 0
  // means tightly packed rows, as RgbImage expects.
  if (!png_image_finish_read(&image, &white, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out.width = image.width;
  out.height = image.height;
  out.rgb = std::move(pixels);
  return true;
}

// Area average: each output pixel is the mean of the source pixels its box covers.
RgbImage scaleToFit(RgbImage in, uint32_t maxSide) {
  // A picture that already fits is returned as it is, never enlarged; maxSide 0 also turns scaling
  // off.
  const uint32_t longer = std::max(in.width, in.height);
  if (longer <= maxSide || maxSide == 0) return in;
  // The product is taken in 64 bits so that a large side cannot overflow. At least one pixel
  // remains: 4000x5 at 320 gives a height of 5 * 320 / 4000 = 0, raised to 1.
  const uint32_t dw = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{in.width} * maxSide / longer));
  const uint32_t dh = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{in.height} * maxSide / longer));
  RgbImage out{dw, dh, std::vector<uint8_t>(static_cast<size_t>(dw) * dh * 3)};
  for (uint32_t y = 0; y < dh; ++y) {
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * in.height / dh);
    const uint32_t y1 = std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * in.height / dh));
    for (uint32_t x = 0; x < dw; ++x) {
      // Neighbouring boxes share their edge, so no source column is skipped or counted twice. From
      // 500 to 320 columns, output 0 covers column 0 and output 1 covers columns 1 and 2.
      const uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * in.width / dw);
      const uint32_t x1 = std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * in.width / dw));
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t sy = y0; sy < y1; ++sy) {
        const uint8_t* p = in.rgb.data() + (static_cast<size_t>(sy) * in.width + x0) * 3;
        for (uint32_t sx = x0; sx < x1; ++sx, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      // Each box has at least one row and one column, so n is not zero. The mean is rounded down.
      const uint64_t n = uint64_t{y1 - y0} * (x1 - x0);
      uint8_t* o = out.rgb.data() + (static_cast<size_t>(y) * dw + x) * 3;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(sum[c] / n);
    }
  }
  return out;
}

// The right and bottom edges are exclusive. Clipping to the picture lets the drawing code pass
// coordinates outside it, and an empty or reversed rectangle draws nothing.
void fillRect(RgbImage& img, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min<int>(x1, static_cast<int>(img.width));
  y1 = std::min<int>(y1, static_cast<int>(img.height));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = img.rgb.data() + (static_cast<size_t>(y) * img.width + static_cast<size_t>(x)) * 3;
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

// A video's frame: dark film with perforated edges and a white play triangle.
RgbImage drawVideoFrame(uint32_t maxSide) {
  const uint32_t w = maxSide, h = std::max<uint32_t>(1, maxSide * 9 / 16);
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  fillRect(img, 0, 0, static_cast<int>(w), static_cast<int>(h), 38, 40, 46);
  // At maxSide 320 the frame is 320x180, band 20 and hole 10, so holes start at x = 10, 40, 70 and
  // cover rows 5 to 14 and 165 to 174. The minimum of 2 keeps the loop step above zero.
  const int band = static_cast<int>(h / 9), hole = std::max(2, band / 2);
  for (int x = hole; x + hole < static_cast<int>(w); x += hole * 3) {
    fillRect(img, x, (band - hole) / 2, x + hole, (band + hole) / 2, 200, 200, 205);
    fillRect(img, x, static_cast<int>(h) - (band + hole) / 2, x + hole, static_cast<int>(h) - (band - hole) / 2, 200, 200,
             205);
  }
  // At 320x180 r is 36: the rows run from 54 to 126, each starting at x = 142, and the middle one
  // is 55 pixels long.
  const int cx = static_cast<int>(w) / 2, cy = static_cast<int>(h) / 2, r = static_cast<int>(h) / 5;
  for (int y = cy - r; y <= cy + r; ++y) {
    const int half = r - std::abs(y - cy);  // a triangle pointing right
    fillRect(img, cx - r / 2, y, cx - r / 2 + half * 3 / 2 + 1, y + 1, 245, 245, 245);
  }
  return img;
}

// A photo that cannot be decoded: a pale frame with a mountain and a sun.
RgbImage drawPictureFrame(uint32_t maxSide) {
  const uint32_t w = maxSide, h = maxSide * 3 / 4;
  RgbImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  fillRect(img, 0, 0, static_cast<int>(w), static_cast<int>(h), 226, 230, 236);
  for (int y = static_cast<int>(h) / 3; y < static_cast<int>(h); ++y) {
    // The slope widens by one pixel on each side per row. At 320x240 the peak is at row 80 and the
    // bottom row spans x = 1 to 318.
    const int half = y - static_cast<int>(h) / 3;
    fillRect(img, static_cast<int>(w) / 2 - half, y, static_cast<int>(w) / 2 + half, y + 1, 150, 160, 175);
  }
  const int s = static_cast<int>(h) / 8;
  fillRect(img, static_cast<int>(w) - 3 * s, s, static_cast<int>(w) - 2 * s, 2 * s, 240, 190, 80);
  return img;
}

}  // namespace

std::optional<RgbImage> decodeScaledPicture(const fs::path& file, uint32_t maxSide) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
  if (!f) return std::nullopt;
  unsigned char magic[8] = {};
  const size_t got = std::fread(magic, 1, sizeof magic, f.get());
  RgbImage image;
  if (got >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    // The signature bytes were consumed by the check, and libjpeg must see the file from its
    // start.
    std::rewind(f.get());
    if (!decodeJpeg(f.get(), maxSide, image)) return std::nullopt;
  } else if (got == 8 && png_sig_cmp(magic, 0, 8) == 0) {
    f.reset();
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!decodePng(bytes, image)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The JPEG scale-down stops at or above maxSide, and a PNG arrives at full size, so both still
  // need this last step.
  return scaleToFit(std::move(image), maxSide);
}

std::vector<uint8_t> encodeThumbnailJpeg(const RgbImage& image) {
  // A pixel buffer shorter than its stated size is refused here, because the row loop below would
  // read past its end.
  if (image.width == 0 || image.height == 0 || image.rgb.size() < size_t{image.width} * image.height * 3) return {};
  jpeg_compress_struct cinfo{};
  JpegError err{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> out;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegErrorExit;
  err.mgr.emit_message = jpegSilence;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space and also set the quantization tables, so the colour
  // space comes before this call and the quality after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.rgb.data()) + static_cast<size_t>(cinfo.next_scanline) * image.width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  // jpeg_finish_compress flushes the last bytes and sets the final size, so the copy has to wait
  // for it. The buffer is allocated by libjpeg but is ours to free.
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

// Every mediaType other than 2 takes the photo path. For a video the file is not opened at all.
std::vector<uint8_t> makeMediaThumbnail(const fs::path& file, int mediaType, uint32_t maxSide) {
  if (mediaType == 2) return encodeThumbnailJpeg(drawVideoFrame(maxSide));
  if (auto picture = decodeScaledPicture(file, maxSide)) return encodeThumbnailJpeg(*picture);
  return encodeThumbnailJpeg(drawPictureFrame(maxSide));
}

}  // namespace sim::service
