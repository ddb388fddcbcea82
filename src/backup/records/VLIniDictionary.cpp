/*
 * Turns ini bytes into sections of key=value entries, lets callers edit them, and writes them back
 * in the encoding they were read in. Reading runs from decodeText, which yields UTF-8 whatever the
 * source, to parseIniContents, which sorts lines with typeOfLine; saving runs from textContents
 * through encodeText to an atomic file write. sections_ holds the order of the sections and
 * rootDict_ their content, so a name must enter or leave both together. Comment lines and lines of
 * no known form are dropped at parsing, so a saved file no longer has them.
 */
#include "backup/records/VLIniDictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/user_defaults.h"

namespace {

// Appends code point `cp` as UTF-8.
void appendUtf8(std::string& out, uint32_t cp) {
  // The branches are the UTF-8 length limits. U+20AC takes the third one: 0xE0 | 2, 0x80 | 0x02,
  // 0x80 | 0x2C, giving E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 code units (in the given byte order) to UTF-8; nothing for an odd byte count or an
// unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  // Reads the byte after `i` unchecked; the even length tested above is what keeps that index in
  // range.
  auto unit = [&](size_t i) -> uint32_t {
    auto b0 = static_cast<uint8_t>(bytes[i]);
    auto b1 = static_cast<uint8_t>(bytes[i + 1]);
    return bigEndian ? (uint32_t(b0) << 8 | b1) : (uint32_t(b1) << 8 | b0);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner: i + 2 is then the end of the bytes.
      if (i + 3 >= bytes.size()) return std::nullopt;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The low unit is used up here, so
      // `i` moves on by two more than the loop adds.
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

// Well-formed UTF-8 to UTF-16 code units; nothing when the text is not UTF-8.
std::optional<std::string> utf8ToUtf16(std::string_view text, bool bigEndian) {
  std::string out;
  // Two bytes out for one byte in is the largest growth (ASCII); longer sequences need no more
  // than their own length, so this reserve suffices.
  out.reserve(text.size() * 2);
  auto put = [&](uint32_t u) {
    if (bigEndian) {
      out.push_back(static_cast<char>(u >> 8));
      out.push_back(static_cast<char>(u & 0xFF));
    } else {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t n = platform::utf8SequenceLength(text, i);
    // A length of 0 marks a malformed sequence. Stopping here also keeps `i` from standing still
    // and the reads of b(k) from running on bytes that form no character.
    if (n == 0) return std::nullopt;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i + k])); };
    uint32_t cp = 0;
    switch (n) {
      case 1: cp = b(0); break;
      case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
      case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
    }
    // The reverse of the pairing in utf16ToUtf8: U+1F600 less 0x10000 is 0xF600, whose top ten
    // bits 0x3D give D83D and low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  return out;
}

// Whether the text holds no control character other than tab and the line breaks; the
// test for text guessed to be UTF-16 without a byte-order mark.
bool isPlainText(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Works on UTF-8 bytes: those from 0x80 up pass, so non-ASCII text is accepted, while a NUL
    // fails. Vertical tab and form feed pass as line breaks.
    if ((c < 0x20 && c != '\t' && (c < 0x0A || c > 0x0D)) || c == 0x7F) return false;
  }
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether the text holds a line break of the format: U+000A to U+000D, U+0085, U+2028, U+2029.
bool holdsLineBreak(std::string_view s) {
  // Stepping by bytes is sound in UTF-8: C2 and E2 are lead bytes and never occur inside another
  // character.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x0A && c <= 0x0D) return true;
    if (startsWith(s.substr(i), "\xC2\x85") || startsWith(s.substr(i), "\xE2\x80\xA8") ||
        startsWith(s.substr(i), "\xE2\x80\xA9"))
      return true;
  }
  return false;
}

// The length of the line break at s[i], or 0.
size_t lineBreakAt(std::string_view s, size_t i) {
  // Needs i < s.size(). CR LF counts as two breaks of length 1, which leaves an empty line between
  // them that typeOfLine rejects.
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  std::string_view rest = s.substr(i);
  if (startsWith(rest, "\xC2\x85")) return 2;
  if (startsWith(rest, "\xE2\x80\xA8") || startsWith(rest, "\xE2\x80\xA9")) return 3;
  return 0;
}

// The value with every line break written as one space.
std::string flattenLineBreaks(std::string_view value) {
  // Keeps a value on one line, as a break inside it would be read back as the start of another
  // line. "a\r\nb" becomes "a", two spaces, "b".
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    size_t n = lineBreakAt(value, i);
    if (n) {
      out.push_back(' ');
      i += n;
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Sections

void VLIniDictionary::Section::set(const std::string& key, const std::string& value) {
  // `index` maps a key to its position in `entries`. A key already there keeps its place and takes
  // the new value, so a key repeated in a file ends with its last value.
  auto it = index.find(key);
  if (it != index.end()) {
    entries[it->second].second = value;
    return;
  }
  // The index entry goes in before the push, while entries.size() is still the position the new
  // entry will get.
  index.emplace(key, entries.size());
  entries.emplace_back(key, value);
}

void VLIniDictionary::Section::erase(const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return;
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Entries behind the erased one have moved down by one, so their stored positions are stale; the
  // whole index is rebuilt.
  index.clear();
  for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
}

// Finds the section or creates it empty at the end of the order, keeping existing content, unlike
// startSection.
VLIniDictionary::Section& VLIniDictionary::sectionNamed(const std::string& section) {
  auto it = rootDict_.find(section);
  if (it != rootDict_.end()) return it->second;
  sections_.push_back(section);
  return rootDict_[section];
}

// A header met again during parsing empties the section but leaves it at its first place: "[a]",
// "x=1", "[a]", "y=2" ends as one section a holding just y.
void VLIniDictionary::startSection(const std::string& section) {
  auto it = rootDict_.find(section);
  if (it != rootDict_.end()) {
    it->second = Section{};
    return;
  }
  sections_.push_back(section);
  rootDict_.emplace(section, Section{});
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {
// Declared ahead because decodeText calls it before its definition below.
std::optional<std::pair<uint64_t, std::string>> decodeBytes(std::string_view bytes);
}  // namespace

// An absent, irregular or unreadable file gives an empty dictionary, while one that is too large
// or can't be decoded gives null. Callers must check for null before use.
std::unique_ptr<VLIniDictionary> VLIniDictionary::initWithIni(const std::optional<std::string>& path) {
  if (!path || path->empty()) return std::make_unique<VLIniDictionary>();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::make_unique<VLIniDictionary>();
  // Tested before reading so that an oversized file isn't loaded; initWithData tests the bytes
  // again, which covers a file that grew in between.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) return nullptr;
  auto bytes = platform::readWholeFile(*path);
  if (!bytes) return std::make_unique<VLIniDictionary>();
  return initWithData(*bytes);
}

std::optional<std::string> VLIniDictionary::readFile(const std::string& path) {
  // O_NONBLOCK: a named pipe in the file's place holds nothing up; it is no regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Type and size are asked of the open descriptor, not the path, so they belong to the very file
  // that is read even if the path is replaced meanwhile.
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileSize)
    bytes = platform::readWholeDescriptor(fd);
  ::close(fd);
  if (bytes && bytes->size() > kMaxFileSize) return std::nullopt;  // it grew as it was read
  return bytes;
}

std::unique_ptr<VLIniDictionary> VLIniDictionary::initWithData(std::string_view bytes) {
  auto dic = std::make_unique<VLIniDictionary>();
  if (bytes.empty()) return dic;
  if (bytes.size() > kMaxFileSize) return nullptr;
  auto decoded = decodeText(bytes);
  if (!decoded) return nullptr;
  // Kept so that saveAs writes the text back in the encoding it came in.
  dic->encoding_ = decoded->first;
  dic->parseIniContents(decoded->second);
  return dic;
}

// On success the pair holds the encoding to save with and the text as UTF-8 without its byte-order
// mark.
std::optional<std::pair<uint64_t, std::string>> VLIniDictionary::decodeText(std::string_view bytes) {
  auto decoded = decodeBytes(bytes);
  // A text holding NUL characters is no description (and could not be written back).
  if (decoded && decoded->second.find('\0') != std::string::npos) return std::nullopt;
  return decoded;
}

namespace {

std::optional<std::pair<uint64_t, std::string>> decodeBytes(std::string_view bytes) {
  // The mark isn't recorded: the result is the same as for unmarked UTF-8, so a save writes the
  // text without it.
  if (startsWith(bytes, "\xEF\xBB\xBF")) {
    std::string_view body = bytes.substr(3);
    if (!platform::isValidUtf8(body)) return std::nullopt;
    return std::make_pair(uint64_t(VLTextEncodingUTF8), std::string(body));
  }
  if (startsWith(bytes, "\xFF\xFE")) {
    auto text = utf16ToUtf8(bytes.substr(2), false);
    if (!text) return std::nullopt;
    return std::make_pair(uint64_t(VLTextEncodingUTF16), std::move(*text));
  }
  if (startsWith(bytes, "\xFE\xFF")) {
    auto text = utf16ToUtf8(bytes.substr(2), true);
    if (!text) return std::nullopt;
    return std::make_pair(uint64_t(VLTextEncodingUTF16BE), std::move(*text));
  }
  // NUL is valid UTF-8, so it has to be looked for separately: text holding one goes on to the
  // UTF-16 guess.
  bool hasNul = bytes.find('\0') != std::string_view::npos;
  if (!hasNul && platform::isValidUtf8(bytes)) return std::make_pair(uint64_t(VLTextEncodingUTF8), std::string(bytes));
  // UTF-16 without a byte-order mark: text of this format is mostly ASCII, so one byte of
  // each pair is zero, on the high side of the unit.
  if (hasNul && bytes.size() % 2 == 0) {
    // "[a]" as 5B 00 61 00 5D 00 has three zeros at odd offsets and none at even ones, hence
    // little-endian.
    size_t zeroEven = 0, zeroOdd = 0;
    for (size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] == '\0') ++(i % 2 ? zeroOdd : zeroEven);
    bool bigEndian = zeroEven > zeroOdd;
    // One zero on the other side is enough to give up the guess, as are equal counts on both
    // sides.
    if ((bigEndian ? zeroOdd : zeroEven) == 0) {
      auto text = utf16ToUtf8(bytes, bigEndian);
      if (text && isPlainText(*text))
        return std::make_pair(uint64_t(bigEndian ? VLTextEncodingUTF16BE : VLTextEncodingUTF16LE), std::move(*text));
    }
  }
  return std::nullopt;
}

}  // namespace

void VLIniDictionary::parseIniContents(std::string_view text) {
  // Null until the first section header, so keys standing before it are dropped.
  Section* current = nullptr;
  std::string name, key, value;
  size_t start = 0;
  auto handle = [&](std::string_view line) {
    switch (typeOfLine(line, &name, &key, &value)) {
      case LineSection:
        startSection(name);
        current = &rootDict_[name];
        break;
      case LineKey:
        if (current) current->set(key, value);
        break;
      default:
        break;
    }
  };
  for (size_t i = 0; i < text.size();) {
    size_t n = lineBreakAt(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    handle(text.substr(start, i - start));
    i += n;
    start = i;
  }
  // The last line may end without a line break; an empty remainder is not handed on.
  if (start < text.size()) handle(text.substr(start));
}

// The first character decides the kind, and nothing is trimmed: "a = b" gives the key "a " and the
// value " b". The outputs may be null, and are written just for the kind of line found.
VLIniDictionary::LineType VLIniDictionary::typeOfLine(std::string_view line, std::string* section, std::string* key,
                                                      std::string* value) {
  if (line.empty()) return LineInvalid;
  if (line[0] == ';') return LineComment;
  if (line[0] == '[') {
    size_t close = line.find(']');
    // close == 1 is "[]", a header without a name. Text after the first ']' is ignored, so "[ab]x"
    // names the section "ab".
    if (close == std::string_view::npos || close == 1) return LineInvalid;
    if (section) section->assign(line.substr(1, close - 1));
    return LineSection;
  }
  if (line[0] == '=') return LineInvalid;
  // The first '=' splits the line, so a value may hold more of them: "k=a=b" gives "k" and "a=b".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return LineInvalid;
  if (key) key->assign(line.substr(0, eq));
  if (value) value->assign(line.substr(eq + 1));
  return LineKey;
}

// ---------------------------------------------------------------------------------------
// Access

bool VLIniDictionary::isValidSectionName(std::string_view name) {
  // A ']' would end the name early when read back, and a line break would split the header.
  // Parsing doesn't apply this test: a section "a,b" from a file can be looked up, but setValue
  // refuses it.
  return !name.empty() && name.find(']') == std::string_view::npos && name.find(',') == std::string_view::npos &&
         !holdsLineBreak(name);
}

bool VLIniDictionary::isValidKey(std::string_view key) {
  // These are the keys typeOfLine would misread: a leading '[' makes a header, a leading ';' a
  // comment, and an inner '=' cuts the key short.
  return !key.empty() && key[0] != '[' && key[0] != ';' && key.find('=') == std::string_view::npos &&
         !holdsLineBreak(key);
}

bool VLIniDictionary::containsSection(const std::string& section) const { return rootDict_.count(section) != 0; }

bool VLIniDictionary::addSection(const std::string& section) {
  if (!isValidSectionName(section)) return false;
  // An existing section is left as it is and still counts as success.
  sectionNamed(section);
  return true;
}

void VLIniDictionary::removeSection(const std::string& section) {
  if (rootDict_.erase(section) == 0) return;
  std::erase(sections_, section);
}

std::optional<std::vector<std::string>> VLIniDictionary::allKeysInSection(const std::string& section) const {
  auto it = rootDict_.find(section);
  // Nothing means no such section; a section without keys gives an empty list.
  if (it == rootDict_.end()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(it->second.entries.size());
  for (const auto& [k, v] : it->second.entries) keys.push_back(k);
  return keys;
}

std::optional<std::string> VLIniDictionary::valueForKey(const std::string& key, const std::string& section) const {
  auto it = rootDict_.find(section);
  // A missing section gives an empty string, a missing key in a present section gives nothing, so
  // an empty result doesn't prove that the key exists.
  if (it == rootDict_.end()) return std::string();
  auto k = it->second.index.find(key);
  if (k == it->second.index.end()) return std::nullopt;
  return it->second.entries[k->second].second;
}

bool VLIniDictionary::setValue(const std::string& value, const std::string& key, const std::string& section) {
  // Both names are checked before sectionNamed runs, so a refused key leaves no new empty section
  // behind.
  if (!isValidSectionName(section) || !isValidKey(key)) return false;
  sectionNamed(section).set(key, flattenLineBreaks(value));
  return true;
}

void VLIniDictionary::removeKey(const std::string& key, const std::string& section) {
  auto it = rootDict_.find(section);
  // The section stays when its last key goes, and is then saved as a bare header.
  if (it != rootDict_.end()) it->second.erase(key);
}

// ---------------------------------------------------------------------------------------
// Writing

std::string VLIniDictionary::textContents() const {
  // Lines end in "\n" whatever the source used. The empty line closing a section is skipped again
  // on reading.
  std::string text;
  for (const auto& name : sections_) {
    text += "[" + name + "]\n";
    auto it = rootDict_.find(name);
    if (it != rootDict_.end()) {
      for (const auto& [k, v] : it->second.entries) text += k + "=" + v + "\n";
    }
    text += "\n";
  }
  return text;
}

std::optional<std::string> VLIniDictionary::encodeText(std::string_view text, uint64_t encoding) {
  // Matches decodeText, which refuses NUL too, so what is written here isn't turned down for that
  // when read back.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  switch (encoding) {
    case VLTextEncodingUTF8:
      if (!platform::isValidUtf8(text)) return std::nullopt;
      return std::string(text);
    case VLTextEncodingUTF16: {
      auto body = utf8ToUtf16(text, false);
      if (!body) return std::nullopt;
      return std::string("\xFF\xFE") + *body;
    }
    case VLTextEncodingUTF16BE: {
      auto body = utf8ToUtf16(text, true);
      if (!body) return std::nullopt;
      return std::string("\xFE\xFF") + *body;
    }
    // Written without a mark, as it was read; decodeBytes recognises it again by its zero bytes.
    // Marked little-endian text has its own constant above.
    case VLTextEncodingUTF16LE:
      return utf8ToUtf16(text, false);
    default:
      return std::nullopt;
  }
}

bool VLIniDictionary::saveAs(const std::string& path) const {
  if (path.empty()) return false;
  // The text is encoded in full before the file is touched, so text that can't be encoded leaves
  // the old file as it was.
  auto bytes = encodeText(textContents(), encoding_);
  if (!bytes) return false;
  return platform::writeFileAtomically(path, *bytes, 0644);
}
