#pragma once
// Thumbnails of the simulated phone's media store, made as the phone makes them: a photo is
// decoded (JPEG through libjpeg, at the smallest DCT scale that still covers the thumbnail;
// PNG through libpng, transparency laid over white) and scaled down with its proportions
// kept; a video, or a photo that cannot be decoded, gets a drawn frame of its own. The
// result is a JPEG file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace sim::service {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3 bytes
};

// The longer side of a thumbnail.
constexpr uint32_t kThumbnailSide = 320;

// Decodes a JPEG or PNG file (by its first bytes, not its name) and scales it by area so that
// its longer side is at most maxSide (a smaller picture keeps its size). None when the file
// is neither or is damaged.
std::optional<RgbImage> decodeScaledPicture(const std::filesystem::path& file, uint32_t maxSide);

// JPEG bytes of the thumbnail of a media file: mediaType 1 a photo (scaled from it, or the
// drawn picture frame when it cannot be decoded), 2 a video (the drawn film frame).
std::vector<uint8_t> makeMediaThumbnail(const std::filesystem::path& file, int mediaType,
                                        uint32_t maxSide = kThumbnailSide);

// Baseline JPEG bytes of an RGB picture (libjpeg, quality 85). Empty on failure.
std::vector<uint8_t> encodeThumbnailJpeg(const RgbImage& image);

}  // namespace sim::service
