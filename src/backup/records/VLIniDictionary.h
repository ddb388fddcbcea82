#pragma once
// An ini file held in memory: named sections in the order they were first read or made,
// each a set of key=value lines. Comments (";") are dropped. The file is saved in the text
// encoding it was read in (UTF-16 little-endian with the byte-order mark FF FE when none
// was read), always with "\n" line ends.
//
// Names, keys and values are taken exactly as they stand (no trimming, quoting or
// escaping). Since the format has no escape:
//  - a line break in a value is written as a space;
//  - a section name that is empty or holds a line break, "]" or "," is refused (the names
//    come from the phone and are listed comma-separated in the description), so no text
//    can start a section of its own;
//  - a key that is empty, holds "=" or a line break, or begins with "[" or ";" is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Identifiers of the text encodings the dictionary reads and writes.
enum VLTextEncoding : uint64_t {
  VLTextEncodingUTF8 = 4,             // no byte-order mark on output
  VLTextEncodingUTF16 = 10,           // little-endian, byte-order mark FF FE
  VLTextEncodingUTF16BE = 0x90000100,  // big-endian, byte-order mark FE FF
  VLTextEncodingUTF16LE = 0x94000100,  // little-endian without a byte-order mark
};

class VLIniDictionary {
 public:
  // Line types of typeOfLine.
  enum LineType : int { LineSection = 0, LineKey = 1, LineComment = 2, LineInvalid = 3 };

  // Files larger than this are not description files; reading one gives nothing.
  static constexpr size_t kMaxFileSize = 4u * 1024 * 1024;

  // An empty dictionary that saves as UTF-16.
  VLIniDictionary() = default;

  // Reads and parses the file. No path, a missing or unreadable file: an empty dictionary.
  // A file whose encoding is not recognised (or larger than kMaxFileSize): nothing.
  static std::unique_ptr<VLIniDictionary> initWithIni(const std::optional<std::string>& path);
  // The same from the file's bytes.
  static std::unique_ptr<VLIniDictionary> initWithData(std::string_view bytes);
  // The bytes of the ini file at `path`, read once from one open of it; nothing when it is
  // missing, no regular file, larger than kMaxFileSize or cannot be read.
  static std::optional<std::string> readFile(const std::string& path);

  std::vector<std::string> allSections() const { return sections_; }
  // Section names in file order.
  const std::vector<std::string>& sections() const { return sections_; }
  bool containsSection(const std::string& section) const;
  // Creates an empty section (appended to the order); false when the name is refused.
  bool addSection(const std::string& section);
  void removeSection(const std::string& section);
  // Keys of the section in the order they were set; nothing when the section is missing.
  std::optional<std::vector<std::string>> allKeysInSection(const std::string& section) const;
  // An empty text when the section is missing; nothing when the section lacks the key.
  std::optional<std::string> valueForKey(const std::string& key, const std::string& section) const;
  // Creates the section when missing, then sets the key. False when the section name or
  // the key is refused (nothing changes then).
  bool setValue(const std::string& value, const std::string& key, const std::string& section);
  void removeKey(const std::string& key, const std::string& section);

  // Writes the whole content atomically in encoding(); false when it can't be written or a
  // text can't be represented in the encoding (the old file then stays as it was).
  bool saveAs(const std::string& path) const;

  uint64_t encoding() const { return encoding_; }
  void setEncoding(uint64_t encoding) { encoding_ = encoding; }

  // The text saveAs writes, before encoding.
  std::string textContents() const;

  // Turns decoded text into content (sections read earlier stay).
  void parseIniContents(std::string_view text);
  // Classifies one line, untrimmed; fills `section` for a header, `key` and `value` for a
  // key line.
  static LineType typeOfLine(std::string_view line, std::string* section, std::string* key, std::string* value);

  static bool isValidSectionName(std::string_view name);
  static bool isValidKey(std::string_view key);

  // The encoding of the bytes and their text as UTF-8 (byte-order mark removed); nothing
  // when the encoding is not recognised.
  static std::optional<std::pair<uint64_t, std::string>> decodeText(std::string_view bytes);
  // UTF-8 text in the encoding (with its byte-order mark); nothing when it can't be.
  static std::optional<std::string> encodeText(std::string_view text, uint64_t encoding);

 private:
  struct Section {
    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, size_t> index;
    void set(const std::string& key, const std::string& value);
    void erase(const std::string& key);
  };
  Section& sectionNamed(const std::string& section);  // made and ordered when missing
  void startSection(const std::string& section);      // a fresh (emptied) section

  uint64_t encoding_ = VLTextEncodingUTF16;
  std::unordered_map<std::string, Section> rootDict_;
  std::vector<std::string> sections_;
};
