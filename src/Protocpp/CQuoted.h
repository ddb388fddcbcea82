#pragma once
// A text written as a C string literal, quotes included: the form in which message
// descriptions print texts and bytes, and in which the twin generator writes names and
// default values into the code it generates. Quote, apostrophe and backslash get a backslash;
// newline, return and tab their letters; every other byte outside printable ASCII three octal
// digits (always three, so a digit that follows is never read as part of the escape).

#include <cstdio>
#include <string>
#include <string_view>

namespace vlt_text {

inline std::string cQuoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace vlt_text
