/*
 * Makes the next name to try when a name is already taken, and compares paths by their components.
 * renameFileName splits off the extension and renameWithoutSuffix takes the name whole; both leave
 * the counting to nextBase and put the folder back in front. Nothing here asks whether the new
 * name is free, so a caller that finds it taken passes the result in again.
 */
#include "filemanager/model/VLNameCandidates.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <string>

#include "filemanager/model/VLPhonePath.h"

namespace vlnames {

namespace {

std::string folderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string nameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "base" -> "base(1)", "x(3)" -> "x(4)".
std::string nextBase(const std::string& base) {
  if (base.empty() || base.back() != ')') return base + "(1)";
  const size_t open = base.rfind('(');
  if (open == std::string::npos) return base + "(1)";
  const std::string prefix = base.substr(0, open);
  std::string inner;
  for (char c : base.substr(open + 1))
    if (c != ')') inner += c;
  // "x(abc)" and "x()" hold no number and become "x(abc)(1)" and "x()(1)". The 32-bit limit of
  // checkDigit also keeps v + 1 from overflowing.
  if (!checkDigit(inner)) return base + "(1)";
  const long long v = std::strtoll(inner.c_str(), nullptr, 10);
  return prefix + "(" + std::to_string(v + 1) + ")";
}

}  // namespace

std::string renameWithoutSuffix(std::string_view path) {
  return folderOf(path) + "/" + nextBase(nameOf(path));
}

std::string renameFileName(std::string_view path) {
  const std::string name = nameOf(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return renameWithoutSuffix(path);
  const std::string base = name.substr(0, dot);
  const std::string ext = name.substr(dot + 1);
  return folderOf(path) + "/" + nextBase(base) + "." + ext;
}

bool checkDigit(std::string_view text) {
  if (text.empty()) return false;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t j = i;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  const size_t digits = j;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
  if (j == digits) return false;
  // strtoll stops at its own limits for longer numbers, and those fail the range test too.
  const long long v = std::strtoll(std::string(text.substr(i, j - i)).c_str(), nullptr, 10);
  if (v > INT_MAX || v < INT_MIN) return false;
  while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
  return j == text.size();
}

bool isEqualToPath(std::string_view a, std::string_view b) {
  // components drops the slashes, so without this "/a" and "a" would be equal.
  const bool absA = !a.empty() && a.front() == '/';
  const bool absB = !b.empty() && b.front() == '/';
  return absA == absB && vlpath::components(a) == vlpath::components(b);
}

std::string parentFolderName(std::string_view path) {
  return vlpath::lastComponent(vlpath::deletingLastComponent(path));
}

}  // namespace vlnames
