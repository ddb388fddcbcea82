#pragma once
// Thumbnails of picture and video files behind an interface, so that code without a GUI
// toolkit (the backup records) can offer them. The default decoder makes none; the
// application installs one that decodes with its toolkit and media libraries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A decoded image: `width` x `height` pixels, rows top to bottom with no padding, four
// bytes a pixel in the order R, G, B, A (alpha not premultiplied).
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;

  // Whether the pixel buffer matches the size.
  bool isWellFormed() const;
  // The pixel at (x, y) as 0xRRGGBBAA.
  uint32_t pixel(int x, int y) const;
};

class ThumbnailDecoder {
 public:
  virtual ~ThumbnailDecoder() = default;
  // An image of exactly width x height drawn from the picture file, stretched to fill it
  // and turned the way the file says it is to be shown; nothing when the file holds no
  // picture that can be decoded.
  virtual std::optional<Image> pictureThumbnail(const std::string& path, int width, int height) const;
  // An image of exactly width x height made from the video file's first frame, stood
  // upright as the video's rotation says; nothing when no frame can be decoded.
  virtual std::optional<Image> videoThumbnail(const std::string& path, int width, int height) const;
};

// The installed decoder (never null); the default one makes no thumbnails.
std::shared_ptr<const ThumbnailDecoder> thumbnailDecoder();
// Installs a decoder (null puts back the default). Returns the previous one.
std::shared_ptr<const ThumbnailDecoder> setThumbnailDecoder(std::shared_ptr<const ThumbnailDecoder> decoder);

}  // namespace platform
