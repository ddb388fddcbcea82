#pragma once
// Sample content for a simulated phone's storage: a few photos (JPEG and PNG pictures drawn
// and encoded here),
// videos (small files with an MP4 header), documents and folders.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sim {

// PNG file bytes of an RGB picture (rgb holds width*height*3 bytes).
std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);

// Baseline JPEG file bytes of an RGB picture (YCbCr without subsampling; our own fixed
// quantisation and Huffman tables, which decoders read from the file).
std::vector<uint8_t> encodeJpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);

// A gradient picture with a coloured disc; the seed varies colours and placement.
std::vector<uint8_t> samplePicturePng(uint32_t width, uint32_t height, uint32_t seed);
std::vector<uint8_t> samplePictureJpeg(uint32_t width, uint32_t height, uint32_t seed);

// Fills an internal-storage folder (the phone's /storage/emulated/0) with the usual
// folders and sample files. Returns an error text, empty on success.
std::string generateSampleStorage(const std::filesystem::path& internalRoot);

// A fake APK that the simulated package manager can read: it names its package, version
// code and version name. Returns false when the file cannot be written.
bool writeFakeApk(const std::filesystem::path& path, const std::string& package, const std::string& versionCode,
                  const std::string& versionName = "1.0");
// The app's resource files for installing its service app on a phone (its resource folder,
// TAVIK_RESOURCES_DIR): the service app of both markets, "TavikDesk.apk" (home) and
// "TavikDesk_oversea.apk" (abroad), with their SHA-256 digests in "apk_digests.json".
// Returns an error text, empty on success.
std::string writeServiceApps(const std::filesystem::path& folder);
struct FakeApkInfo {
  std::string package;
  std::string versionCode;
  std::string versionName;
};
bool readFakeApk(const std::filesystem::path& path, FakeApkInfo& info);

}  // namespace sim
