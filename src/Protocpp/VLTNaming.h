#pragma once
// Naming rules of the VLT twin family, shared by the generator (twingen) and the runtime.
//
//  - property name: the schema name split into words (a run of digits; a run of capitals
//    with the small letters right after it; a run of small letters; '_' only separates),
//    each word capitalised and joined, the very first letter small; `Array` behind a
//    repeated field; `_p` behind a name that would clash (data, description, id, self,
//    typename).
//  - text name: from the property name, drop `_p` and `Array`, and write every capital
//    after the first character as '_' and the small letter.
//  - enumeration value short name: the schema value name by the same words, first letter
//    kept capital; its text name puts '_' before every capital after the first and
//    upper-cases everything.

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace vlt_naming {

inline std::vector<std::string> splitWords(std::string_view name) {
  std::vector<std::string> words;
  size_t i = 0;
  const auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  const auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  const auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < name.size()) {
    const char c = name[i];
    size_t j = i;
    if (isDigit(c)) {
      while (j < name.size() && isDigit(name[j])) ++j;
    } else if (isUpper(c)) {
      while (j < name.size() && isUpper(name[j])) ++j;
      while (j < name.size() && isLower(name[j])) ++j;
    } else if (isLower(c)) {
      while (j < name.size() && isLower(name[j])) ++j;
    } else {
      ++i;  // '_' or anything else only separates
      continue;
    }
    words.emplace_back(name.substr(i, j - i));
    i = j;
  }
  return words;
}

inline std::string upperCamel(std::string_view name) {
  std::string out;
  for (auto w : splitWords(name)) {
    for (size_t k = 0; k < w.size(); ++k)
      out.push_back(k == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(w[k])))
                           : static_cast<char>(std::tolower(static_cast<unsigned char>(w[k]))));
  }
  return out;
}

inline bool needsSuffix(std::string_view property) {
  return property == "data" || property == "description" || property == "id" || property == "self" ||
         property == "typename";
}

inline std::string propertyName(std::string_view schemaName, bool repeated) {
  std::string out = upperCamel(schemaName);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  if (repeated) out += "Array";
  if (needsSuffix(out)) out += "_p";
  return out;
}

// "hasMessageType", "hasData_p"
inline std::string hasName(std::string_view property) {
  std::string out = "has";
  out += property;
  out[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[3])));
  return out;
}

// "setMessageType"
inline std::string setterName(std::string_view property) {
  std::string out = "set";
  out += property;
  out[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[3])));
  return out;
}

inline std::string textNameFromProperty(std::string_view property, bool repeated) {
  std::string p(property);
  if (p.size() > 2 && p.compare(p.size() - 2, 2, "_p") == 0) p.resize(p.size() - 2);
  if (repeated && p.size() > 5 && p.compare(p.size() - 5, 5, "Array") == 0) p.resize(p.size() - 5);
  std::string out;
  for (size_t k = 0; k < p.size(); ++k) {
    const char c = p[k];
    if (k > 0 && std::isupper(static_cast<unsigned char>(c))) {
      out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

inline std::string enumShortName(std::string_view valueName) { return upperCamel(valueName); }

inline std::string enumTextNameFromShort(std::string_view shortName) {
  std::string out;
  for (size_t k = 0; k < shortName.size(); ++k) {
    const char c = shortName[k];
    if (k > 0 && std::isupper(static_cast<unsigned char>(c))) out.push_back('_');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace vlt_naming
