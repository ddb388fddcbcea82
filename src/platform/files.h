#pragma once
// Whole-file reads, complete writes to a descriptor, the mode and time of copied files, and
// folders put on the disk.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// The file's bytes; nothing when it can't be opened or read (a folder, say).
std::optional<std::string> readWholeFile(const std::string& path);
// The rest of an open file's bytes, read to its end; nothing when a read fails (a /proc entry
// of a process that ended after the open, say). The descriptor stays open.
std::optional<std::string> readWholeDescriptor(int fd);

// Writes all `size` bytes, retrying short writes and EINTR; false on any other error.
// Only calls write(2), so it may be used in a signal handler.
bool writeAll(int fd, const void* data, size_t size);

// A file copied from the phone as `adb pull -a` leaves it: the mode an ordinary program gives
// a new file (read and write as the umask allows, never execute), and the phone's change time
// when the phone told one (`modifiedMillis` above 0, milliseconds since 1970). False when a
// step failed, with errno telling why.
bool settleCopiedFile(const std::string& path, int64_t modifiedMillis);

// One entry met by walkFolderTree.
struct TreeEntry {
  const std::string& path;  // below the walked folder, its parts joined by '/'
  const char* name;         // its own name
  int folderFd;             // the open folder that holds it (open while the call lasts)
  // Its own status (a link's, never its target's). Without `statEach` only st_mode's kind is
  // set, from what the folder tells of the entry.
  const struct stat& st;
};
// What the walk does after an entry: go on (into it, for a folder), go on past a folder without
// its entries, or end the walk.
enum class WalkStep { Go, Skip, Stop };
using TreeVisitor = std::function<WalkStep(const TreeEntry&)>;
// Walks the tree under a folder, each folder's entries in the order the folder gives them and
// a folder's own entries right after it; links are never followed. Every entry costs at most
// one status call, made beside its folder's descriptor (no path is looked up again from the
// top), and none without `statEach`. The number of entries that could not be read: a folder
// that would not open or list (the top one included), an entry whose status could not be had;
// the walk goes on past them.
size_t walkFolderTree(const std::string& folder, bool statEach, const TreeVisitor& each);
// The same under an open folder, whose descriptor the walk takes (and closes).
size_t walkFolderTree(int folderFd, bool statEach, const TreeVisitor& each);

// Starts writing an open file's data to the disk without waiting for it (a hint: errors are
// left to the flush that follows).
void startWriteBack(int fd);

// Puts a folder's whole content on the disk: the data of every regular file below it and every
// folder's entries, the folder itself included, then its entry in its parent. Up to a few
// hundred files, write-back of all of them is started first, so they go out together, and
// their flushes are then waited for from a few threads at once (one descriptor each); a folder
// of more files goes out with whatever else its file system holds unwritten, in one step
// (syncfs). Only after every file the folders, deepest first. Links are not followed. False
// when a file or folder could not be opened or flushed.
bool syncFolderTree(const std::string& folder);

// What was put on the disk, in the order it happened, for whoever watches (a test of the order
// of writes). A file flushed by syncFolderTree, a folder flushed by it, or a file written in full
// and renamed into place by writeFileAtomically.
enum class DurableStep { File, Folder, ReplacedFile };
using DurabilityObserver = std::function<void(DurableStep step, const std::string& path)>;
// Replaces the observer (empty: none). Calls come from the writing threads.
void setDurabilityObserver(DurabilityObserver observer);
// Tells the observer, if any.
void noteDurable(DurableStep step, const std::string& path);

}  // namespace platform
