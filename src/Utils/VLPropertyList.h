#pragma once
// Property lists as JSON values: XML and binary property lists (through libplist) and the
// old-style text notation ({ key = value; }, ( a, b ), <0a1b>), which libplist 2.2 does
// not read or write, so it is handled here.
//
// Mapping: dictionary <-> object, array <-> array, string <-> string, boolean <-> boolean,
// integer <-> integer, real <-> floating-point number, data <-> binary; a date reads as
// seconds since 1970. Property lists have no null: a null member or element is left out
// when writing. The old-style notation knows only strings, dictionaries, arrays and data,
// so numbers and booleans are written as their text and read back as strings.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class VLPropertyList {
 public:
  VLPropertyList() = delete;

  // Reads any of the three forms (detected from the content). Nothing on a parse error.
  static std::optional<nlohmann::json> parse(const std::string& content);
  static std::optional<nlohmann::json> readFile(const std::string& path);

  // The old-style text form only; text that is not UTF-8 is not read.
  static std::optional<nlohmann::json> parseOldStyle(const std::string& text);

  // Writers. XML and binary return nothing when the value can't be a property list.
  static std::optional<std::string> xmlData(const nlohmann::json& value);
  static std::optional<std::string> binaryData(const nlohmann::json& value);
  // Old-style text as the platform writes a dictionary's text form: one entry per line,
  // indented by four blanks per level. With a `nullText`, nulls are written as that text
  // (a description for people, not meant to be read back); otherwise left out.
  static std::string oldStyleText(const nlohmann::json& value, const char* nullText = nullptr);
};
