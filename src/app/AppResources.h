#pragma once
// Where the application's own resources (string table, licence text, privacy documents,
// the pinned certificate) lie. Tests may point it elsewhere.

#include <QString>

namespace AppResources {
// Full path of a resource file, relative to the application's resource folder.
QString path(const QString& relative);
QString folder();
void setFolder(const QString& folder);  // empty: back to the built-in folder
}  // namespace AppResources
