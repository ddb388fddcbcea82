#include "sim/SampleMedia.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

void pngChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

bool writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// An MP4-looking file: ftyp, a free box and an mdat of filler bytes.
std::vector<uint8_t> sampleVideo(uint32_t seed, size_t payload) {
  std::vector<uint8_t> v;
  put32(v, 24);
  for (char c : std::string("ftypisom")) v.push_back(static_cast<uint8_t>(c));
  put32(v, 0x200);
  for (char c : std::string("isomiso2")) v.push_back(static_cast<uint8_t>(c));
  put32(v, 8);
  for (char c : std::string("free")) v.push_back(static_cast<uint8_t>(c));
  put32(v, static_cast<uint32_t>(8 + payload));
  for (char c : std::string("mdat")) v.push_back(static_cast<uint8_t>(c));
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < payload; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v.push_back(static_cast<uint8_t>(x));
  }
  return v;
}

}  // namespace

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> raw;
  raw.reserve((static_cast<size_t>(width) * 3 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
    raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 3);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};
  z.resize(zlen);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> samplePicturePng(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  double cx = width * (0.3 + 0.4 * ((seed * 37) % 10) / 10.0);
  double cy = height * (0.3 + 0.4 * ((seed * 53) % 10) / 10.0);
  double r = std::min(width, height) * 0.25;
  uint8_t dr = static_cast<uint8_t>(seed * 97), dg = static_cast<uint8_t>(seed * 151), db = static_cast<uint8_t>(seed * 199);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      bool inDisc = std::hypot(x - cx, y - cy) < r;
      p[0] = inDisc ? dr : static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = inDisc ? dg : static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = inDisc ? db : static_cast<uint8_t>(128 + seed * 16);
    }
  }
  return encodePng(width, height, rgb);
}

std::string generateSampleStorage(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* d : {"DCIM/Camera", "Pictures/Screenshots", "Movies", "Music", "Download", "Documents/Work",
                        "Android/data"}) {
    fs::create_directories(root / d, ec);
    if (ec) return "cannot create " + (root / d).string() + ": " + ec.message();
  }
  bool ok = true;
  for (uint32_t i = 1; i <= 4; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "IMG_2026120%u_10%02u00.png", i, i * 7);
    ok = ok && writeBytes(root / "DCIM/Camera" / name, samplePicturePng(320, 240, i));
  }
  ok = ok && writeBytes(root / "Pictures/Screenshots/Screenshot_20261201.png", samplePicturePng(180, 360, 9));
  ok = ok && writeBytes(root / "DCIM/Camera/VID_20261203_101500.mp4", sampleVideo(1, 48 * 1024));
  ok = ok && writeBytes(root / "Movies/holiday.mp4", sampleVideo(2, 96 * 1024));
  ok = ok && writeText(root / "Documents/notes.txt", "Shopping list\n- milk\n- bread\n- coffee\n");
  ok = ok && writeText(root / "Documents/Work/report.csv", "month,amount\nJanuary,120\nFebruary,98\nMarch,143\n");
  ok = ok && writeText(root / "Documents/Work/summary.pdf",
                       "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                       "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
  ok = ok && writeText(root / "Download/readme.txt", "Downloaded on the phone.\n");
  if (!ok) return "cannot write sample files under " + root.string();
  return {};
}

bool writeFakeApk(const std::filesystem::path& path, const std::string& package, const std::string& versionCode,
                  const std::string& versionName) {
  std::ostringstream s;
  s << "TAVIK-SIM-APK 1\npackage=" << package << "\nversionCode=" << versionCode << "\nversionName=" << versionName
    << "\n";
  return writeText(path, s.str());
}

bool readFakeApk(const std::filesystem::path& path, FakeApkInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != "TAVIK-SIM-APK 1") return false;
  info = {};
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "package") info.package = v;
    else if (k == "versionCode") info.versionCode = v;
    else if (k == "versionName") info.versionName = v;
  }
  return !info.package.empty() && !info.versionCode.empty();
}

}  // namespace sim
