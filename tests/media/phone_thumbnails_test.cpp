// The simulated phone's thumbnails: scaled from the photo itself (JPEG and PNG, by content),
// a drawn frame for videos and for photos that cannot be decoded.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "sim/SampleMedia.h"
#include "sim/service/MediaStoreThumbnails.h"

namespace fs = std::filesystem;
using sim::service::RgbImage;

namespace {

// These tests write sample pictures and damaged or foreign files into a scratch folder, ask
// makeMediaThumbnail for a thumbnail, save the returned bytes and decode them again. Decodable
// photos are checked for size and for colour against the full picture, quarter by quarter; the
// rest are checked for the size of the drawn frame. The fixture makes the folder before each test
// and removes it afterwards, so files go through write or straight into dir.
class PhoneThumbnails : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs in parallel from sharing, and then deleting, one
    // another's folder.
    dir = fs::temp_directory_path() /
          ("phone_thumbs_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when its path is returned. An existing file is overwritten, which lets
    // t.jpg be reused for each case.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path dir;
};

// Mean colour of a region given in fractions of the picture.
std::array<double, 3> meanOf(const RgbImage& img, double fx0, double fy0, double fx1, double fy1) {
  std::array<double, 3> sum{};
  // Bounds are cut to whole pixels and the upper one is exclusive. At width 1001 the halves are 0
  // to 499 and 500 to 1000, so no column is missed or counted twice. A region must hold at least
  // one pixel, or the division by n has no meaning.
  const auto x0 = static_cast<uint32_t>(fx0 * img.width), x1 = static_cast<uint32_t>(fx1 * img.width);
  const auto y0 = static_cast<uint32_t>(fy0 * img.height), y1 = static_cast<uint32_t>(fy1 * img.height);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += img.rgb[(static_cast<size_t>(y) * img.width + x) * 3 + c];
  const double n = double(x1 - x0) * (y1 - y0);
  for (auto& s : sum) s /= n;
  return sum;
}

// Regions are fractions, so pictures of different sizes can be compared. The tolerance of 8 out of
// 255 leaves room for JPEG loss and averaging.
void expectSameLook(const RgbImage& a, const RgbImage& b) {
  // Each quarter on its own, so that a flipped, shifted or channel-swapped picture shows.
  for (double fx : {0.0, 0.5}) {
    for (double fy : {0.0, 0.5}) {
      const auto ma = meanOf(a, fx, fy, fx + 0.5, fy + 0.5), mb = meanOf(b, fx, fy, fx + 0.5, fy + 0.5);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(ma[c], mb[c], 8.0) << "quarter " << fx << "," << fy << " channel " << c;
    }
  }
}

}  // namespace

TEST_F(PhoneThumbnails, PhotosAreScaledFromThemselvesWithTheirProportions) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t wantW, wantH;
  };
  // The longer side becomes 320 and the other follows, cut down to a whole number: 333 * 320 /
  // 1001 is 106.45, so 106.
  const Case cases[] = {
      {"wide.jpg", sim::samplePictureJpeg(1280, 960, 3), 320, 240},
      {"tall.jpg", sim::samplePictureJpeg(600, 1000, 4), 192, 320},     // DCT scale 1/2, then area
      {"odd.png", sim::samplePicturePng(1001, 333, 5), 320, 106},
      {"small.jpg", sim::samplePictureJpeg(200, 120, 6), 200, 120},     // never enlarged
      {"png-named.jpg", sim::samplePicturePng(640, 480, 7), 320, 240},  // read by content, not name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write(c.name, c.bytes);
    const auto full = sim::service::decodeScaledPicture(file, 100000);
    ASSERT_TRUE(full.has_value());
    const auto thumbBytes = sim::service::makeMediaThumbnail(file, 1);
    // Must come before the index below, which would read past the end of an empty result.
    ASSERT_GT(thumbBytes.size(), 100u);
    EXPECT_EQ(thumbBytes[0], 0xFF);  // a JPEG file
    const auto thumb = sim::service::decodeScaledPicture(write("t.jpg", thumbBytes), 100000);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(thumb->width, c.wantW);
    EXPECT_EQ(thumb->height, c.wantH);
    expectSameLook(*full, *thumb);
  }
}

TEST_F(PhoneThumbnails, TransparencyLiesOverWhiteAndOtherFilesGetDrawnFrames) {
  // A fully transparent PNG (RGBA, alpha 0) reads as white.
  std::vector<uint8_t> rgba(16 * 8 * 4, 0);
  const fs::path clear = dir / "clear.png";
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = 16;
  out.height = 8;
  out.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&out, clear.c_str(), 0, rgba.data(), 0, nullptr));
  const auto white = sim::service::decodeScaledPicture(clear, 320);
  ASSERT_TRUE(white.has_value());
  // Exact comparison works here: 128 pixels of 255 sum to 32640, and dividing by 128 gives 255
  // without rounding.
  EXPECT_EQ(meanOf(*white, 0, 0, 1, 1), (std::array<double, 3>{255, 255, 255}));

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int type;
    uint32_t wantW, wantH;
  };
  auto cut = sim::samplePictureJpeg(640, 480, 1);
  cut.resize(100);  // a damaged photo: its headers end early
  const Case cases[] = {
      {"damaged.jpg", cut, 1, 320, 240},
      {"not-a-picture.gif", {'G', 'I', 'F', '8', '9', 'a'}, 1, 320, 240},
      {"empty.png", {}, 1, 320, 240},
      {"clip.mp4", {0, 0, 0, 24, 'f', 't', 'y', 'p'}, 2, 320, 180},
      {"jpeg-named.mp4", sim::samplePictureJpeg(640, 480, 1), 2, 320, 180},  // a video is never decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write(c.name, c.bytes);
    // Videos are left out because the decoder goes by content and jpeg-named.mp4 does hold a
    // readable picture.
    if (c.type == 1) {
      EXPECT_FALSE(sim::service::decodeScaledPicture(file, 320).has_value());
    }
    const auto bytes = sim::service::makeMediaThumbnail(file, c.type);
    const auto thumb = sim::service::decodeScaledPicture(write("t.jpg", bytes), 100000);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(thumb->width, c.wantW);
    EXPECT_EQ(thumb->height, c.wantH);
  }
}
