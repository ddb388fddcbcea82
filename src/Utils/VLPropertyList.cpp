/*
 * Converts property lists to and from JSON values. Reading starts in parse, which looks at the
 * first bytes: binary and XML content goes through libplist and fromPlist, and everything else
 * through the hand-written OldStyleParser. Writing runs the other way, with toPlist building a
 * libplist tree for the XML and binary forms, while writeOldStyle appends text directly. Input
 * that can't be represented makes the whole conversion return nothing rather than a partial
 * result. No state is kept between calls.
 */
#include "Utils/VLPropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/files.h"
#include "platform/text.h"

using json = nlohmann::json;

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double kPlistDateEpoch = 978307200.0;
// Bounds the recursion of fromPlist, toPlist and the old-style parser, so deeply nested input
// fails instead of exhausting the stack. The root has depth 0, so a value at depth 256 is still
// accepted and one at 257 is refused.
constexpr size_t kMaxDepth = 256;

// ---- libplist <-> json ---------------------------------------------------------------------

struct PlistDeleter {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Copies a libplist tree into JSON and leaves the ownership of node with the caller. One
// unsupported or unreadable element deep inside gives nothing for the whole tree, because each
// level passes the failure up.
std::optional<json> fromPlist(plist_t node, size_t depth) {
  if (!node || depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return json(b != 0);
    }
    // Both kinds become a plain JSON integer, so a UID is no longer told apart from a number once
    // it has been read.
    case PLIST_UINT:
    case PLIST_UID: {
      uint64_t v = 0;
      if (plist_get_node_type(node) == PLIST_UID)
        plist_get_uid_val(node, &v);
      else
        plist_get_uint_val(node, &v);
      // libplist keeps signed integers in the same field.
      return json(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return json(d);
    }
    case PLIST_STRING: {
      // Read with its length: the copying getter asserts on a zero byte inside the text.
      uint64_t len = 0;
      // This pointer belongs to the node and must not be freed, unlike the key and data buffers
      // below, which are copies that this function releases itself.
      const char* s = plist_get_string_ptr(node, &len);
      if (!s) return json(std::string());
      if (std::memchr(s, 0, len) != nullptr) return std::nullopt;
      std::string text(s, len);
      // Texts are UTF-8; other bytes (an XML file may carry them) can't be written again.
      if (!platform::isValidUtf8(text)) return std::nullopt;
      return json(std::move(text));
    }
    case PLIST_KEY: {
      // Keys with a zero byte inside never get here: hasTextWithZeroInside turns the whole
      // binary file away before libplist's key getter would assert on one.
      char* s = nullptr;
      plist_get_key_val(node, &s);
      json out = s ? std::string(s) : std::string();
      std::free(s);
      return out;
    }
    case PLIST_DATA: {
      char* data = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &data, &len);
      json::binary_t bytes(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len));
      std::free(data);
      return json::binary(std::move(bytes));
    }
    // Dates become a plain number of seconds since 1970, and toPlist would write that number as a
    // real, not as a date. For example, sec = 1 and usec = 500000 give 978307201.5.
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return json(kPlistDateEpoch + sec + usec / 1e6);
    }
    case PLIST_ARRAY: {
      json out = json::array();
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromPlist(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
      }
      return out;
    }
    case PLIST_DICT: {
      json out = json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        // A null value marks the end of the dictionary. The key is a fresh copy in each round, so
        // every way out of the loop has to free it, and the iterator has to be freed as well.
        if (!value) {
          std::free(key);
          break;
        }
        auto item = fromPlist(value, depth + 1);
        std::string k = key ? key : "";
        std::free(key);
        if (!item || !platform::isValidUtf8(k)) {
          std::free(it);
          return std::nullopt;
        }
        out[k] = std::move(*item);
      }
      std::free(it);
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Whether a binary property list holds a text (a string or a dictionary key) with a zero
// character inside, or an object table that can't be walked. libplist reads such a text but
// then asserts when its value is asked for, so those files are refused before parsing.
// Single-byte texts are cut at a zero by libplist itself; the two-byte (UTF-16) ones are not.
bool hasTextWithZeroInside(const std::string& content) {
  const size_t size = content.size();
  // The shortest layout accepted is the 8-byte header plus the 32-byte trailer. Here and below,
  // true also means "can't be checked", which makes parse refuse the file.
  if (size < 8 + 32) return true;
  auto byteAt = [&](size_t i) { return static_cast<uint8_t>(content[i]); };
  // Reads a big-endian number of 1 to 8 bytes. Testing at > size first keeps size - at from
  // wrapping around when an offset taken from the file is huge.
  auto readBE = [&](size_t at, size_t width, uint64_t& out) {
    if (width == 0 || width > 8 || at > size || size - at < width) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) out = (out << 8) | byteAt(at + i);
    return true;
  };
  const size_t trailer = size - 32;
  // The trailer holds the width of one offset entry at byte 6, the number of objects at byte 8 and
  // the position of the offset table at byte 24.
  const size_t offsetSize = byteAt(trailer + 6);
  uint64_t count = 0, tableAt = 0;
  if (!readBE(trailer + 8, 8, count) || !readBE(trailer + 24, 8, tableAt)) return true;
  // Dividing the room left, instead of multiplying count by offsetSize, avoids an overflow with a
  // huge count. With the trailer at 100, the table at 80 and 2-byte entries, at most 10 objects
  // fit. This check also keeps the table positions computed in the loop in range.
  if (offsetSize == 0 || offsetSize > 8 || tableAt > trailer || count > (trailer - tableAt) / offsetSize) return true;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t at = 0;
    if (!readBE(static_cast<size_t>(tableAt + i * offsetSize), offsetSize, at) || at >= trailer) return true;
    const uint8_t marker = byteAt(static_cast<size_t>(at));
    if ((marker >> 4) != 0x6) continue;  // only UTF-16 texts can carry a zero through
    size_t pos = static_cast<size_t>(at) + 1;
    uint64_t units = marker & 0x0F;
    // A low nibble of 15 means that the length follows as an integer object, whose own low nibble
    // gives its width as a power of two. The bytes 6F 11 01 00 thus declare 256 units: 0x11 is a
    // 2-byte integer, and pos moves 3 bytes on to the text.
    if (units == 0x0F) {
      if (pos >= trailer) return true;
      const uint8_t intMarker = byteAt(pos);
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return true;
      if (!readBE(pos + 1, size_t{1} << (intMarker & 0x0F), units)) return true;
      pos += 1 + (size_t{1} << (intMarker & 0x0F));
    }
    // The length counts 2-byte units, hence the halving. The long length form can leave pos beyond
    // the trailer, and std::min then makes the room 0 instead of letting the subtraction wrap.
    if (units > (trailer - std::min(pos, trailer)) / 2) return true;
    for (uint64_t u = 0; u < units; ++u) {
      // Both bytes of a unit must be zero. An ordinary letter such as "A" is 00 41 and has only
      // one zero byte.
      if (byteAt(pos + 2 * u) == 0 && byteAt(pos + 2 * u + 1) == 0) return true;
    }
  }
  return false;
}

// Whether every text and key inside is UTF-8.
bool allTextUtf8(const json& v) {
  // Numbers and binary values fall through to true. The recursion has no depth limit of its own:
  // its one caller passes values that OldStyleParser has already limited to kMaxDepth.
  if (v.is_string()) return platform::isValidUtf8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& item : v)
      if (!allTextUtf8(item)) return false;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!platform::isValidUtf8(it.key()) || !allTextUtf8(*it)) return false;
  }
  return true;
}

// Null members and elements are left out; nothing when `value` itself is null.
plist_t toPlist(const json& value, size_t depth) {
  // The returned node belongs to the caller until it is put into an array or dictionary, which
  // then owns it. Both containers skip null children before recursing, so a null result from a
  // child there means failure: the partly built container is freed, along with the children it
  // already holds, and the failure goes up.
  if (depth > kMaxDepth) return nullptr;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return nullptr;
    case json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
      return plist_new_uint(static_cast<uint64_t>(value.get<int64_t>()));
    case json::value_t::number_unsigned:
      return plist_new_uint(value.get<uint64_t>());
    case json::value_t::number_float:
      return plist_new_real(value.get<double>());
    case json::value_t::string: {
      // A property-list text ends at a zero byte: one inside can't be carried.
      const auto& text = value.get_ref<const std::string&>();
      if (text.find('\0') != std::string::npos) return nullptr;
      return plist_new_string(text.c_str());
    }
    case json::value_t::binary: {
      const auto& b = value.get_binary();
      return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case json::value_t::array: {
      plist_t arr = plist_new_array();
      for (const auto& item : value) {
        if (item.is_null()) continue;
        plist_t p = toPlist(item, depth + 1);
        if (!p) {
          plist_free(arr);
          return nullptr;
        }
        plist_array_append_item(arr, p);
      }
      return arr;
    }
    case json::value_t::object: {
      plist_t dict = plist_new_dict();
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null()) continue;
        // A key is handed to libplist as a C string and would be cut at a zero byte, so such a key
        // fails the whole conversion just as such a text does.
        plist_t p = it.key().find('\0') == std::string::npos ? toPlist(*it, depth + 1) : nullptr;
        if (!p) {
          plist_free(dict);
          return nullptr;
        }
        plist_dict_set_item(dict, it.key().c_str(), p);
      }
      return dict;
    }
  }
  return nullptr;
}

// ---- old-style text ---------------------------------------------------------------------------

class OldStyleParser {
 public:
  // Only a reference to the text is kept, so the text must outlive the parser. The methods share
  // the cursor pos_, and each successful parse leaves it just behind what was read.
  explicit OldStyleParser(const std::string& text) : s_(text) {}

  std::optional<json> parseDocument() {
    skip();
    if (pos_ >= s_.size()) return json::object();  // an empty file is an empty dictionary
    size_t start = pos_;
    auto value = parseValue(0);
    if (!value) return std::nullopt;
    skip();
    // An "=" after a first text shows that it was really a key, so the cursor goes back and the
    // document is read again as entries. For "a = 1; b = 2;" the first pass yields "a", and the
    // second yields a dictionary with the texts "1" and "2".
    if (pos_ < s_.size() && s_[pos_] == '=' && value->is_string()) {
      // A strings file: "key = value;" lines without braces.
      pos_ = start;
      json dict = json::object();
      if (!parseEntries(dict, 0, '\0')) return std::nullopt;
      return dict;
    }
    // Anything left after the single value, apart from blanks and comments, makes the document
    // invalid.
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        pos_ = end == std::string::npos ? s_.size() : end + 2;
      } else if (static_cast<unsigned char>(c) == 0xEF && s_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) {
        pos_ += 3;  // byte-order mark
      } else {
        break;
      }
    }
  }

  // Bytes from 0x80 up are accepted so that unquoted UTF-8 text stays in one piece.
  static bool isUnquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-' || c == '+' || static_cast<unsigned char>(c) >= 0x80;
  }

  // Expects a code point that is not a surrogate; parseQuoted replaces those beforehand. For
  // example, 0xE9 falls in the two-byte range and becomes C3 A9.
  static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Needs exactly four hex digits. On failure the cursor stays behind the digits already read, so
  // a caller that wants to go on must restore it.
  bool readHex4(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) return false;
      char c = s_[pos_++];
      out = out * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
    }
    return true;
  }

  // Called with the cursor on the opening quote. The same character has to close the text, so the
  // other kind of quote can appear inside without an escape.
  std::optional<std::string> parseQuoted() {
    char quote = s_[pos_++];
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'U':
        case 'u': {
          uint32_t cp = 0;
          if (!readHex4(cp)) return std::nullopt;
          // Characters above U+FFFF are written as two escapes, a high and a low surrogate. For
          // \Ud83d\Ude00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600. If the second escape is
          // not a low surrogate, the cursor goes back so that it is read on its own.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              (s_[pos_ + 1] == 'U' || s_[pos_ + 1] == 'u')) {
            size_t save = pos_;
            pos_ += 2;
            uint32_t low = 0;
            if (readHex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A surrogate left without its partner has no UTF-8 form, so it becomes the replacement
          // character U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          break;
        }
        default:
          // An octal escape has up to three digits and yields one raw byte, not a code point.
          // \303\251 gives C3 A9, a valid "é", whereas \351 alone gives E9, which parseOldStyle
          // later refuses unless the bytes around it complete a character.
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
              v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            out += static_cast<char>(v & 0xFF);
          } else {
            out += e;  // \" \' \\ and anything else stand for themselves
          }
      }
    }
    return std::nullopt;  // unterminated
  }

  std::optional<json> parseData() {
    ++pos_;  // '<'
    std::vector<uint8_t> bytes;
    // Holds the first digit of a pair, or -1 when none is pending. Blanks may stand anywhere, even
    // within a pair, but an odd number of digits is refused at ">".
    int nibble = -1;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '>') {
        if (nibble >= 0) return std::nullopt;
        return json::binary(std::move(bytes));
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
      if (nibble < 0) {
        nibble = v;
      } else {
        bytes.push_back(static_cast<uint8_t>(nibble * 16 + v));
        nibble = -1;
      }
    }
    return std::nullopt;
  }

  // Entries "key = value;" until `close` (or the end when close is '\0').
  bool parseEntries(json& dict, size_t depth, char close) {
    for (;;) {
      skip();
      // Running out of text is the normal end for a strings file without braces, but an error
      // inside "{".
      if (pos_ >= s_.size()) return close == '\0';
      if (close != '\0' && s_[pos_] == close) {
        ++pos_;
        return true;
      }
      // A key is read like any value, so it may be quoted or not; an array, dictionary or data key
      // is refused. When a key is repeated, the later entry replaces the earlier one.
      auto key = parseValue(depth + 1);
      if (!key || !key->is_string()) return false;
      skip();
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        auto value = parseValue(depth + 1);
        if (!value) return false;
        dict[key->get<std::string>()] = std::move(*value);
      } else {
        dict[key->get<std::string>()] = *key;  // "key;" stands for "key = key;"
      }
      skip();
      // The ";" may be left out only after the last entry, directly before the closing brace or at
      // the end of a strings file.
      if (pos_ < s_.size() && s_[pos_] == ';') {
        ++pos_;
      } else if (!(pos_ < s_.size() && close != '\0' && s_[pos_] == close) && !(pos_ >= s_.size() && close == '\0')) {
        return false;
      }
    }
  }

  // Picks the kind of value from its first character. This format has no numbers or booleans, so
  // an unquoted 1.5 comes back as the text "1.5", and callers have to convert it themselves.
  std::optional<json> parseValue(size_t depth) {
    if (depth > kMaxDepth) return std::nullopt;
    skip();
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      json dict = json::object();
      if (!parseEntries(dict, depth, '}')) return std::nullopt;
      return dict;
    }
    if (c == '(') {
      ++pos_;
      json arr = json::array();
      for (;;) {
        skip();
        if (pos_ >= s_.size()) return std::nullopt;
        if (s_[pos_] == ')') {
          ++pos_;
          return arr;
        }
        auto item = parseValue(depth + 1);
        if (!item) return std::nullopt;
        arr.push_back(std::move(*item));
        skip();
        // After a comma the loop looks for ")" again, so "(a, b,)" is accepted and has two
        // elements. Two elements without a comma between them are refused.
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
        } else if (!(pos_ < s_.size() && s_[pos_] == ')')) {
          return std::nullopt;
        }
      }
    }
    if (c == '<') return parseData();
    if (c == '"' || c == '\'') {
      auto str = parseQuoted();
      if (!str) return std::nullopt;
      return json(std::move(*str));
    }
    if (isUnquotedChar(c)) {
      size_t start = pos_;
      while (pos_ < s_.size() && isUnquotedChar(s_[pos_])) ++pos_;
      return json(s_.substr(start, pos_ - start));
    }
    return std::nullopt;
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// Stricter than isUnquotedChar: only ASCII letters and digits go without quotes, so "a.b" is
// written quoted although the parser would also read it bare. An empty text needs quotes because
// otherwise nothing would stand in its place.
bool needsQuotes(const std::string& s) {
  if (s.empty()) return true;
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) return true;
  }
  return false;
}

void writeString(std::string& out, const std::string& s) {
  if (!needsQuotes(s)) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Other control characters use the four-digit form that readHex4 takes back, for example
        // \U001b for byte 0x1B. The escape is 6 characters plus the terminator, which fits the
        // buffer.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\U%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;  // UTF-8 passes as it is
        }
    }
  }
  out += '"';
}

// Appends v at the current position: the caller has already written the indentation of the first
// line, so only inner lines and the closing bracket are indented here. With nullText null, null
// members and elements are left out; otherwise nullText is written as it stands, without quotes or
// escapes.
void writeOldStyle(std::string& out, const json& v, int level, const char* nullText) {
  const std::string indent(static_cast<size_t>(level) * 4, ' ');
  const std::string inner(static_cast<size_t>(level + 1) * 4, ' ');
  switch (v.type()) {
    case json::value_t::object: {
      out += "{\n";
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->is_null() && !nullText) continue;
        out += inner;
        writeString(out, it.key());
        out += " = ";
        writeOldStyle(out, *it, level + 1, nullText);
        out += ";\n";
      }
      out += indent + "}";
      break;
    }
    case json::value_t::array: {
      out += "(\n";
      bool first = true;
      for (const auto& item : v) {
        if (item.is_null() && !nullText) continue;
        // The comma goes before each element except the first one written, so skipped nulls leave
        // no stray separators.
        if (!first) out += ",\n";
        first = false;
        out += inner;
        writeOldStyle(out, item, level + 1, nullText);
      }
      if (!first) out += "\n";
      out += indent + ")";
      break;
    }
    case json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "1" : "0";
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out += v.dump();  // digits, sign, "." and "e": all read back unquoted
      break;
    case json::value_t::binary: {
      out += '<';
      const auto& b = v.get_binary();
      char buf[4];
      for (size_t i = 0; i < b.size(); ++i) {
        // A space separates groups of 4 bytes, and parseData skips it on reading. Five bytes 01 to
        // 05 come out as <01020304 05>.
        if (i > 0 && i % 4 == 0) out += ' ';
        std::snprintf(buf, sizeof buf, "%02x", b[i]);
        out += buf;
      }
      out += '>';
      break;
    }
    case json::value_t::null:
    case json::value_t::discarded:
      out += nullText ? nullText : "";
      break;
  }
}

}  // namespace

std::optional<json> VLPropertyList::parseOldStyle(const std::string& text) {
  // The text form is UTF-8; other bytes would come back as keys and texts no writer can carry.
  if (!platform::isValidUtf8(text)) return std::nullopt;
  auto value = OldStyleParser(text).parseDocument();
  // Escapes (\222) can still make bytes that are not UTF-8 inside a quoted text.
  if (value && !allTextUtf8(*value)) return std::nullopt;
  return value;
}

std::optional<json> VLPropertyList::parse(const std::string& content) {
  size_t start = content.find_first_not_of(" \t\r\n");
  const bool binary = content.compare(0, 6, "bplist") == 0;
  // A leading "<" alone doesn't prove XML, since old-style data such as <0a1b> starts the same
  // way; hence the test for the longer openings. Blanks may precede XML, whereas the binary mark
  // must be at the very first byte.
  const bool xml = start != std::string::npos && content.compare(start, 1, "<") == 0 &&
                   (content.compare(start, 5, "<?xml") == 0 || content.compare(start, 6, "<plist") == 0 ||
                    content.compare(start, 9, "<!DOCTYPE") == 0);
  if (binary || xml) {
    // libplist takes a 32-bit length, and the cast below would silently cut a larger one.
    if (content.size() > UINT32_MAX) return std::nullopt;
    if (binary && hasTextWithZeroInside(content)) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(content.data(), static_cast<uint32_t>(content.size()), &root);
    // Takes ownership at once, so the tree is freed on each return below, after fromPlist has
    // copied what it needs.
    PlistPtr holder(root);
    if (!root) return std::nullopt;
    return fromPlist(root, 0);
  }
  return parseOldStyle(content);
}

// An unreadable file and unparsable content both return nothing, so the caller can't tell them
// apart. An empty file is different: it gives an empty dictionary.
std::optional<json> VLPropertyList::readFile(const std::string& path) {
  auto content = platform::readWholeFile(path);
  if (!content) return std::nullopt;
  return parse(*content);
}

// Returns nothing for a null value, for a text or key with a zero byte inside, and for nesting
// beyond kMaxDepth. The buffer comes from libplist, so it is copied and then given back through
// libplist's own function.
std::optional<std::string> VLPropertyList::xmlData(const json& value) {
  PlistPtr root(toPlist(value, 0));
  if (!root) return std::nullopt;
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &len);
  if (!xml) return std::nullopt;
  std::string out(xml, len);
  plist_to_xml_free(xml);
  return out;
}

std::optional<std::string> VLPropertyList::binaryData(const json& value) {
  PlistPtr root(toPlist(value, 0));
  if (!root) return std::nullopt;
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(static_cast<plist_t>(root.get()), &bin, &len);
  if (!bin) return std::nullopt;
  // Copied by length, because binary output contains zero bytes that would end a C string early.
  std::string out(bin, len);
  plist_to_bin_free(bin);
  return out;
}

// Has no failure result, unlike the two writers above. Types are not kept: true is written as 1,
// and parseOldStyle reads it back as the text "1".
std::string VLPropertyList::oldStyleText(const json& value, const char* nullText) {
  std::string out;
  writeOldStyle(out, value, 0, nullText);
  return out;
}
