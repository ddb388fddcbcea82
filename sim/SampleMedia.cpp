/*
 * Makes the content a simulated phone starts with, and writes and reads the fake APKs its package
 * manager installs. A picture goes from samplePixels, which draws raw RGB, through encodeJpeg or
 * encodePng into file bytes, and generateSampleStorage writes these next to videos and documents.
 * Pictures and videos depend on a seed and use neither clock nor random source, so a seed stands
 * for one content. writeFakeApk and readFakeApk are the two ends of one small text format and have
 * to change together.
 */
#include "sim/SampleMedia.h"

#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim/SimRoot.h"
#include "sim/VdbAuth.h"

namespace sim {

namespace {

// Highest byte first, the order that both PNG chunks and MP4 boxes use for their numbers.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// The length field counts the data alone, while the checksum covers type and data; that is why
// start is taken after the length has been written. IEND has no data, so its length is 0 and its
// checksum covers just the four type letters.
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
  // A failed open leaves the stream in a failed state and turns the write into a no-op, so this
  // one test reports it too.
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
  // A box size includes its own 8 header bytes. Here 24 is 4 for the size, 8 for "ftypisom", 4 for
  // the version number and 8 for "isomiso2"; the empty free box below is therefore 8, not 0.
  put32(v, 24);
  for (char c : std::string("ftypisom")) v.push_back(static_cast<uint8_t>(c));
  put32(v, 0x200);
  for (char c : std::string("isomiso2")) v.push_back(static_cast<uint8_t>(c));
  put32(v, 8);
  for (char c : std::string("free")) v.push_back(static_cast<uint8_t>(c));
  put32(v, static_cast<uint32_t>(8 + payload));
  for (char c : std::string("mdat")) v.push_back(static_cast<uint8_t>(c));
  // Start value of a xorshift generator, which would stay at zero for good if it began there; the
  // + 1 gives seed 0 a start of 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < payload; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v.push_back(static_cast<uint8_t>(x));
  }
  return v;
}

// Picture of a gradient with a coloured disc.
std::vector<uint8_t> samplePixels(uint32_t width, uint32_t height, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  // The centre lies between 0.3 and 0.66 of each side and the radius is a quarter of the shorter
  // side, so the disc always fits. Seed 9 at 180 x 360: 333 % 10 = 3 gives cx = 180 * 0.42 = 75.6,
  // 477 % 10 = 7 gives cy = 360 * 0.58 = 208.8, and r = 45.
  double cx = width * (0.3 + 0.4 * ((seed * 37) % 10) / 10.0);
  double cy = height * (0.3 + 0.4 * ((seed * 53) % 10) / 10.0);
  double r = std::min(width, height) * 0.25;
  uint8_t dr = static_cast<uint8_t>(seed * 97), dg = static_cast<uint8_t>(seed * 151), db = static_cast<uint8_t>(seed * 199);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      bool inDisc = std::hypot(x - cx, y - cy) < r;
      // The gradient runs from 0 at the first column to 255 at the last. The max keeps a picture
      // one pixel wide from dividing by zero.
      p[0] = inDisc ? dr : static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
      p[1] = inDisc ? dg : static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
      p[2] = inDisc ? db : static_cast<uint8_t>(128 + seed * 16);
    }
  }
  return rgb;
}

// --- JPEG ------------------------------------------------------------------------------

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t bits, int count) {
    // Writes the highest of the count bits first: put(5, 3) adds 1, 0, 1. A count of 0 adds
    // nothing, which encodeJpeg relies on for a difference of zero.
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1));
      if (++n_ == 8) emit();
    }
  }
  // Ends because emit sets n_ back to 0 after the eighth bit, and adds nothing on a byte boundary.
  // Without this call up to seven last bits would stay in acc_.
  void flush() {
    while (n_ != 0) put(1, 1);  // pad with one-bits
  }

 private:
  void emit() {
    // In JPEG picture data a 0xFF followed by anything but zero reads as a marker, hence the extra
    // byte below.
    out_.push_back(acc_);
    if (acc_ == 0xFF) out_.push_back(0x00);  // byte stuffing
    acc_ = 0;
    n_ = 0;
  }
  std::vector<uint8_t>& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

// Number of bits of |v| and the bits that stand for v.
int magnitude(int v, uint32_t& bits) {
  // For 5 the size is 3 and the bits are 101. For -5 the size is also 3 and the bits are -5 + 8 -
  // 1 = 2, or 010: a leading 0 tells the decoder the value is negative. Zero has size 0 and no
  // bits.
  int a = v < 0 ? -v : v;
  int size = 0;
  while (a >> size) ++size;
  bits = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << size) - 1);
  return size;
}

}  // namespace

std::vector<uint8_t> encodeJpeg(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || rgb.size() < size_t{width} * height * 3) return {};
  // Zigzag order: zz[i] = natural index (row * 8 + col) of the i-th coefficient.
  int zz[64];
  for (int i = 0, s = 0; s < 15; ++s) {
    // s is row + column, the same along one diagonal; lo and hi are the rows of it that lie inside
    // the block. Odd diagonals run downwards and even ones upwards: s = 1 gives indexes 1, 8 and s
    // = 2 gives 16, 9, 2.
    int lo = std::max(0, s - 7), hi = std::min(s, 7);
    for (int k = 0; k <= hi - lo; ++k) {
      int row = (s % 2) ? lo + k : hi - k;
      zz[i++] = row * 8 + (s - row);
    }
  }
  int quant[64];
  for (int r = 0; r < 8; ++r) {
    // Steps grow from 4 at the top left to 32 at the bottom right, so fine detail is rounded more
    // coarsely than flat areas. All of them fit the one-byte entries of the table written below.
    for (int c = 0; c < 8; ++c) quant[r * 8 + c] = 4 + 2 * (r + c);
  }
  // Huffman tables: every DC symbol (sizes 0-11) gets a 4-bit code, every AC symbol
  // (EOB, ZRL, run/size pairs) an 8-bit code, in the order listed.
  std::vector<uint8_t> acSymbols = {0x00, 0xF0};
  for (int run = 0; run < 16; ++run) {
    for (int size = 1; size <= 10; ++size) acSymbols.push_back(static_cast<uint8_t>((run << 4) | size));
  }
  uint32_t acCode[256] = {0};
  // Codes of one length are numbered upwards in the order the table lists them, so a symbol's
  // index is its code: EOB is 0, ZRL is 1. The 162 symbols stay below 255, the all-ones code that
  // JPEG keeps unused.
  for (size_t i = 0; i < acSymbols.size(); ++i) acCode[acSymbols[i]] = static_cast<uint32_t>(i);

  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0};
  // Segment lengths count their own two bytes but not the marker: 2 + 14 here, 2 + 1 + 64 for the
  // quantisation table.
  put16(out, 16);
  out.insert(out.end(), {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  out.insert(out.end(), {0xFF, 0xDB});
  put16(out, 67);
  out.push_back(0);
  // The file holds the table in zigzag order, while quant is indexed by row and column.
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<uint8_t>(quant[zz[i]]));
  out.insert(out.end(), {0xFF, 0xC0});
  put16(out, 17);
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  out.push_back(3);
  for (uint8_t id = 1; id <= 3; ++id) out.insert(out.end(), {id, 0x11, 0});
  out.insert(out.end(), {0xFF, 0xC4});
  // Both Huffman tables share this segment. Each has one id byte and 16 counts, 17 in all, then
  // its symbols: 2 + 17 + 12 + 17 + 162 = 210.
  put16(out, static_cast<uint32_t>(2 + 17 + 12 + 17 + acSymbols.size()));
  out.push_back(0x00);
  for (int len = 1; len <= 16; ++len) out.push_back(len == 4 ? 12 : 0);
  for (uint8_t v = 0; v < 12; ++v) out.push_back(v);
  out.push_back(0x10);
  for (int len = 1; len <= 16; ++len) out.push_back(len == 8 ? static_cast<uint8_t>(acSymbols.size()) : 0);
  out.insert(out.end(), acSymbols.begin(), acSymbols.end());
  out.insert(out.end(), {0xFF, 0xDA});
  put16(out, 12);
  out.push_back(3);
  for (uint8_t id = 1; id <= 3; ++id) out.insert(out.end(), {id, 0x00});
  out.insert(out.end(), {0, 63, 0});

  double cosTable[8][8];
  for (int x = 0; x < 8; ++x) {
    for (int u = 0; u < 8; ++u) cosTable[x][u] = std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
  BitWriter bits(out);
  int prevDc[3] = {0, 0, 0};
  double block[8][8];
  for (uint32_t by = 0; by < height; by += 8) {
    for (uint32_t bx = 0; bx < width; bx += 8) {
      for (int comp = 0; comp < 3; ++comp) {
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 8; ++x) {
            // Blocks that reach past the picture repeat its last column and row. At width 180 the
            // last block starts at 176, and its columns 180 to 183 take pixel 179.
            uint32_t px = std::min(bx + x, width - 1), py = std::min(by + y, height - 1);
            const uint8_t* p = &rgb[(static_cast<size_t>(py) * width + px) * 3];
            double r = p[0], g = p[1], b = p[2];
            double v = comp == 0 ? 0.299 * r + 0.587 * g + 0.114 * b
                       : comp == 1 ? -0.168736 * r - 0.331264 * g + 0.5 * b + 128
                                   : 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
            block[y][x] = v - 128;
          }
        }
        int coef[64];
        for (int v = 0; v < 8; ++v) {
          for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) {
              for (int x = 0; x < 8; ++x) sum += block[y][x] * cosTable[x][u] * cosTable[y][v];
            }
            double cu = u ? 1.0 : M_SQRT1_2, cv = v ? 1.0 : M_SQRT1_2;
            // A flat block of value 100 sums to 6400 for u = v = 0; times 0.25 and the two factors
            // of 0.7071 that is 800, and divided by the step 4 it is stored as 200.
            coef[v * 8 + u] = static_cast<int>(std::lround(0.25 * cu * cv * sum / quant[v * 8 + u]));
          }
        }
        uint32_t extra = 0;
        // The first coefficient is sent as the difference from the previous block of the same
        // component, starting from 0. It lies within -256 to 254, so a difference needs at most 9
        // bits and its size fits the 12 listed DC symbols.
        int diff = coef[0] - prevDc[comp];
        prevDc[comp] = coef[0];
        int size = magnitude(diff, extra);
        bits.put(static_cast<uint32_t>(size), 4);
        bits.put(extra, size);
        int run = 0;
        for (int i = 1; i < 64; ++i) {
          int c = coef[zz[i]];
          if (c == 0) {
            ++run;
            continue;
          }
          // A symbol can hold a run of at most 15 zeros, and 0xF0 stands for 16. A run of 20 is
          // sent as one 0xF0 and then a run of 4.
          while (run > 15) {
            bits.put(acCode[0xF0], 8);
            run -= 16;
          }
          size = magnitude(c, extra);
          bits.put(acCode[(run << 4) | size], 8);
          bits.put(extra, size);
          run = 0;
        }
        // Zeros up to the end are replaced by one end-of-block symbol. If the last coefficient is
        // not zero none is sent, since the decoder knows the block is full.
        if (run > 0) bits.put(acCode[0x00], 8);
      }
    }
  }
  bits.flush();
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

std::vector<uint8_t> samplePictureJpeg(uint32_t width, uint32_t height, uint32_t seed) {
  return encodeJpeg(width, height, samplePixels(width, height, seed));
}

std::vector<uint8_t> encodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> raw;
  raw.reserve((static_cast<size_t>(width) * 3 + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    const uint8_t* row = rgb.data() + static_cast<size_t>(y) * width * 3;
    raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 3);
  }
  // compressBound gives the worst case. compress2 then sets zlen to the size really used, and the
  // buffer is cut to it.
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
  return encodePng(width, height, samplePixels(width, height, seed));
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
    std::snprintf(name, sizeof name, "IMG_2026120%u_10%02u00.jpg", i, i * 7);
    // Once ok is false the && skips the rest, so nothing more is drawn or written after the first
    // failure. Odd pictures are landscape, even ones portrait.
    ok = ok && writeBytes(root / "DCIM/Camera" / name, samplePictureJpeg(i % 2 ? 320 : 240, i % 2 ? 240 : 320, i));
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

std::string writeServiceApps(const std::filesystem::path& folder) {
  nlohmann::json digests = nlohmann::json::object();
  for (const auto& [name, version] : {std::pair{"TavikDesk.apk", kServiceVersionHome},
                                      std::pair{"TavikDesk_oversea.apk", kServiceVersionAbroad}}) {
    const auto path = folder / name;
    if (!writeFakeApk(path, kServicePackage, version)) return "cannot write " + path.string();
    // The digest is taken from the file read back from disk, so it describes the bytes an
    // installer will find there.
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    digests[name] = toHexUpper(sha256(data.data(), data.size()));
  }
  if (!writeText(folder / "apk_digests.json", digests.dump(2) + "\n")) return "cannot write the digests in " + folder.string();
  return {};
}

bool readFakeApk(const std::filesystem::path& path, FakeApkInfo& info) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line) || line != "TAVIK-SIM-APK 1") return false;
  // Clears what the caller had in info, so no old value survives. A file refused by its first line
  // leaves info untouched.
  info = {};
  while (std::getline(in, line)) {
    // Cuts at the first "=", so a value may contain more of them. Lines without one and unknown
    // keys are passed over.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "package") info.package = v;
    else if (k == "versionCode") info.versionCode = v;
    else if (k == "versionName") info.versionName = v;
  }
  // Package and version code are required; the version name may be empty.
  return !info.package.empty() && !info.versionCode.empty();
}

}  // namespace sim
