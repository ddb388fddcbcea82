#pragma once
// The application's thumbnail decoder: pictures through Qt's image readers, videos through
// FFmpeg's demuxers and decoders.

#include <QImage>

#include "platform/thumbnails.h"

namespace platform {

class QtThumbnailDecoder : public ThumbnailDecoder {
 public:
  std::optional<Image> pictureThumbnail(const std::string& path, int width, int height) const override;
  std::optional<Image> videoThumbnail(const std::string& path, int width, int height) const override;
};

// Installs QtThumbnailDecoder as the process's decoder; call once at start-up.
void installQtThumbnailDecoder();

// Conversions between the toolkit's images and platform::Image (a null QImage for an image
// whose buffer does not match its size).
QImage toQImage(const Image& image);
Image fromQImage(const QImage& image);

}  // namespace platform
