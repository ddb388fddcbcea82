/*
 * Holds the process-wide thumbnail decoder and the pixel access of Image. Callers get a shared_ptr
 * copy under g_mutex, so a decoder in use stays alive after setThumbnailDecoder() replaces it.
 */
#include "platform/thumbnails.h"

#include <mutex>

namespace platform {

bool Image::isWellFormed() const {
  // Widening before multiplying keeps large sizes from overflowing int.
  return width > 0 && height > 0 && rgba.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
}

uint32_t Image::pixel(int x, int y) const {
  // at() throws std::out_of_range when the offset lies past the buffer.
  const uint8_t* p = &rgba.at((static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

std::optional<Image> ThumbnailDecoder::pictureThumbnail(const std::string&, int, int) const { return std::nullopt; }

std::optional<Image> ThumbnailDecoder::videoThumbnail(const std::string&, int, int) const { return std::nullopt; }

namespace {
std::mutex g_mutex;
std::shared_ptr<const ThumbnailDecoder>& current() {
  static std::shared_ptr<const ThumbnailDecoder> decoder = std::make_shared<ThumbnailDecoder>();
  return decoder;
}
}  // namespace

std::shared_ptr<const ThumbnailDecoder> thumbnailDecoder() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return current();
}

std::shared_ptr<const ThumbnailDecoder> setThumbnailDecoder(std::shared_ptr<const ThumbnailDecoder> decoder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto previous = current();
  // Null becomes a fresh base decoder, which keeps current() from ever being null.
  current() = decoder ? std::move(decoder) : std::make_shared<ThumbnailDecoder>();
  return previous;
}

}  // namespace platform
