// The record store's thumbnails of restored files: what it refuses before decoding, and how
// it hands the rest to the installed decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/records/VLBackFileManager.h"
#include "backup/records/support/RecordFiles.h"

using tavik_test::ScratchDir;
using tavik_test::writeFile;

namespace {

// The size_t casts come before the multiplication, so the byte count (4 per pixel) isn't computed
// in int. A negative side would turn into a huge length, so callers must pass sizes of zero or
// more.
platform::Image solid(int width, int height) {
  platform::Image image{width, height, {}};
  image.rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0x7f);
  return image;
}

// Records each call; pictures come back at the size asked, videos at a size of its choice.
class RecordingDecoder : public platform::ThumbnailDecoder {
 public:
  // Mutable because both overrides are const, yet each has to append to this log.
  mutable std::vector<std::string> calls;
  int videoWidth = -1;  // -1: the size asked

  std::optional<platform::Image> pictureThumbnail(const std::string& path, int width, int height) const override {
    calls.push_back("picture " + path + " " + std::to_string(width) + "x" + std::to_string(height));
    return solid(width, height);
  }
  std::optional<platform::Image> videoThumbnail(const std::string& path, int width, int height) const override {
    calls.push_back("video " + path + " " + std::to_string(width) + "x" + std::to_string(height));
    // Only the width can be made to differ from the request; the height is the one asked.
    return solid(videoWidth < 0 ? width : videoWidth, height);
  }
};

// Installs a fresh decoder for one scope and puts the former one back on exit, also when an ASSERT
// leaves the test early. Members initialise in declaration order, so decoder has to stay above
// previous, whose initialiser passes it on.
struct Installed {
  std::shared_ptr<RecordingDecoder> decoder = std::make_shared<RecordingDecoder>();
  std::shared_ptr<const platform::ThumbnailDecoder> previous = platform::setThumbnailDecoder(decoder);
  ~Installed() { platform::setThumbnailDecoder(previous); }
};

TEST(RecordThumbnails, RefusedBeforeDecodingWithoutAFileOrWithAnOddSize) {
  ScratchDir dir("thumbs");
  const std::string file = (dir.path / "a.jpg").string();
  // The file really exists, so the rows that name it can be refused for their size alone.
  writeFile(file, "bytes");
  Installed installed;
  struct Case {
    std::string path;
    int width, height;
  } cases[] = {
      {"", 100, 100},
      {(dir.path / "missing.jpg").string(), 100, 100},
      {file, 0, 100},
      {file, 100, -1},
      {file, 100000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_FALSE(VLBackFileManager::getthumbnailFromImageRestorePath(c.path, c.width, c.height));
    EXPECT_FALSE(VLBackFileManager::getthumbnailFromVideoRestorePath(c.path, c.width, c.height));
  }
  // Five rows through two functions make ten requests, and none may reach the decoder. The empty
  // results alone wouldn't show that, since a result can also be dropped after decoding.
  EXPECT_TRUE(installed.decoder->calls.empty());
}

TEST(RecordThumbnails, HandsFilesToTheInstalledDecoderAndKeepsOnlyImagesOfTheSizeAsked) {
  ScratchDir dir("thumbs");
  const std::string file = (dir.path / "clip.mp4").string();
  writeFile(file, "bytes");

  // Without an installed decoder there are no thumbnails.
  EXPECT_FALSE(VLBackFileManager::getthumbnailFromImageRestorePath(file, 100, 100));
  EXPECT_FALSE(VLBackFileManager::getthumbnailFromVideoRestorePath(file, 100, 100));

  Installed installed;
  auto picture = VLBackFileManager::getthumbnailFromImageRestorePath(file, 100, 60);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 100);
  EXPECT_EQ(picture->height, 60);
  ASSERT_TRUE(VLBackFileManager::getthumbnailFromVideoRestorePath(file, 30, 20));
  installed.decoder->videoWidth = 31;  // a decoder that misses the size gives nothing
  EXPECT_FALSE(VLBackFileManager::getthumbnailFromVideoRestorePath(file, 30, 20));
  // The third entry is the refused 31x20 image: its size is checked after decoding, so the call is
  // still logged, with the 30x20 asked for.
  EXPECT_EQ(installed.decoder->calls,
            (std::vector<std::string>{"picture " + file + " 100x60", "video " + file + " 30x20",
                                      "video " + file + " 30x20"}));
}

}  // namespace
