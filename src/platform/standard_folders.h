#pragma once
// The user's standard folders, named as the rest of the system knows them (Documents,
// Downloads, Library/Logs, Library/Caches, Pictures, Movies, Music) and mapped to the
// XDG folders of a Linux desktop:
//
//   Documents       XDG_DOCUMENTS_DIR            (~/Documents)
//   Downloads       XDG_DOWNLOAD_DIR             (~/Downloads)
//   Pictures        XDG_PICTURES_DIR             (~/Pictures)
//   Movies          XDG_VIDEOS_DIR               (~/Videos)
//   Music           XDG_MUSIC_DIR                (~/Music)
//   Library/Logs    $XDG_STATE_HOME/tavikdesk/Logs    (~/.local/state/tavikdesk/Logs)
//   Library/Caches  $XDG_CACHE_HOME/tavikdesk         (~/.cache/tavikdesk)
//   Preferences     $XDG_CONFIG_HOME/tavikdesk        (~/.config/tavikdesk)
//
// One root folder overrides them all (tests, the simulator): with a root R set through
// setStandardFoldersRoot(R) or the environment variable TAVIK_HOME_ROOT, the folders are
// R/Documents, R/Downloads, R/Library/Logs, R/Library/Caches, R/Library/Preferences,
// R/Pictures, R/Movies and R/Music, and nothing outside R is touched.
//
// Paths are returned without a trailing slash. Nothing here creates a folder; use
// createDirectories() where a folder must exist.

#include <string>

namespace platform {

enum class StandardFolder {
  Home,
  Documents,
  Downloads,
  Logs,         // Library/Logs
  Caches,       // Library/Caches
  Preferences,  // Library/Preferences: where the user defaults live
  Pictures,
  Movies,
  Music,
};

// Name of the environment variable that sets the root of every standard folder.
inline constexpr const char* kHomeRootEnvironmentVariable = "TAVIK_HOME_ROOT";

// Sets the root folder of every standard folder; an empty path removes the override (the
// environment variable, when set, still applies). Thread-safe.
void setStandardFoldersRoot(const std::string& root);
// The root in effect: the one set by setStandardFoldersRoot, else TAVIK_HOME_ROOT, else "".
std::string standardFoldersRoot();

std::string standardFolder(StandardFolder folder);

std::string homeDirectory();
std::string documentsDirectory();
std::string downloadsDirectory();
std::string logsDirectory();    // Library/Logs
std::string cachesDirectory();  // Library/Caches
std::string preferencesDirectory();
std::string picturesDirectory();
std::string moviesDirectory();
std::string musicDirectory();

// Creates the folder with its missing parents. True when the folder exists afterwards.
bool createDirectories(const std::string& path);

}  // namespace platform
