#pragma once
// Path rules for phone paths ("/storage/emulated/0/DCIM/a.jpg"). Phone paths always use "/"
// whatever the computer does, so the file manager never runs them through the computer's own
// path type. Also the checks for names that come from the phone or the user.

#include <string>
#include <string_view>
#include <vector>

namespace vlpath {

// The non-empty pieces between "/" ("/a//b/" gives "a", "b").
std::vector<std::string> components(std::string_view path);
// The last piece, trailing "/" ignored; "/" for "/", "" for "".
std::string lastComponent(std::string_view path);
// The path without its last piece: "/a/b" gives "/a", "/a" gives "/", "a" gives "".
std::string deletingLastComponent(std::string_view path);
// Text after the last "." of the last piece; "" when there is none, or when the only "." starts
// the name (".profile").
std::string extension(std::string_view path);
// The last piece without its extension ("a.tar.gz" gives "a.tar"; ".profile" stays).
std::string deletingExtension(std::string_view name);
// Folder + "/" + name with one "/" between them; an empty folder gives the name.
std::string join(std::string_view folder, std::string_view name);
// Whether path equals folder or lies below it (plain text comparison of whole pieces).
bool isInside(std::string_view path, std::string_view folder);
// Lower-cased ASCII letters (phone names compare without case on most phones' storage).
std::string lower(std::string_view text);

// One name for a new folder or a rename: not empty, not "." or "..", no "/" and no NUL.
bool isValidName(std::string_view name);
// Why a name fails isValidName, as the key of the text that tells the user; null for a valid
// name.
const char* refusedNameReason(std::string_view name);
// Why a name the user gives an entry (a rename, a new folder) is refused, or null: the checks
// of refusedNameReason, and no leading "." (the phone hides such an entry, so it would leave
// the list and be out of the user's reach).
const char* refusedUserNameReason(std::string_view name);
// A relative path from the phone (a recursive listing's "B/c.txt"): not empty, not absolute,
// every piece a valid name.
bool isSafeRelativePath(std::string_view rel);

}  // namespace vlpath
