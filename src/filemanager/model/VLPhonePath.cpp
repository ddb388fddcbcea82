/*
 * Takes phone paths apart and puts them together as plain text, and checks names before they go
 * into a path. lastComponent, deletingLastComponent, join and isInside first trim trailing slashes
 * from the path or folder, so "/a/b/" and "/a/b" are treated alike. The functions keep no state
 * and read no file system. isValidName is the base of the name checks: the reason functions and
 * the relative path check build on it.
 */
#include "filemanager/model/VLPhonePath.h"

#include <algorithm>

namespace vlpath {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

namespace {
// One "/" is left standing, so "/" and "///" both stay the root instead of becoming empty.
std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}
}  // namespace

std::string lastComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deletingLastComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  std::string_view parent = path.substr(0, slash);
  // "/a//b" leaves "/a/" here, which is trimmed to "/a".
  return std::string(trimTrailingSlashes(parent));
}

std::string extension(std::string_view path) {
  const std::string name = lastComponent(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string deletingExtension(std::string_view name) {
  const std::string last = lastComponent(name);
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return last;
  return last.substr(0, dot);
}

std::string join(std::string_view folder, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (folder.empty()) return std::string(name);
  std::string out(trimTrailingSlashes(folder));
  if (name.empty()) return out;
  // out is not empty here, since trimming leaves at least one character; for the root "/" no
  // second slash is added.
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool isInside(std::string_view path, std::string_view folder) {
  path = trimTrailingSlashes(path);
  folder = trimTrailingSlashes(folder);
  if (folder.empty()) return false;
  if (path == folder) return true;
  if (folder == "/") return !path.empty() && path.front() == '/';
  // The slash after the folder's text keeps "/a/bc" from counting as inside "/a/b".
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder && path[folder.size()] == '/';
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Bytes outside A to Z pass unchanged, so UTF-8 texts stay whole and keep their length.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

bool isValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

const char* refusedNameReason(std::string_view name) {
  if (isValidName(name)) return nullptr;
  if (name.find('/') != std::string_view::npos) return "IDS_FILEMANAGE_NAME_HAS_SLASH";
  if (name.find('\0') != std::string_view::npos) return "IDS_FILEMANAGE_NAME_HAS_NUL";
  // Left over here are the empty name, "." and "..".
  return "IDS_FILEMANAGE_NAME_RESERVED";
}

const char* refusedUserNameReason(std::string_view name) {
  if (const char* reason = refusedNameReason(name)) return reason;
  // front is defined because an empty name was refused above.
  return name.front() == '.' ? "IDS_FILEMANAGE_NAME_HIDDEN" : nullptr;
}

bool isSafeRelativePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  // The test includes the end, so a last slash yields an empty piece: "a/" is refused, as is
  // "a//b".
  while (i <= rel.size()) {
    const size_t slash = rel.find('/', i);
    const size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (!isValidName(rel.substr(i, end - i))) return false;
    if (slash == std::string_view::npos) break;
    i = end + 1;
  }
  return true;
}

}  // namespace vlpath
