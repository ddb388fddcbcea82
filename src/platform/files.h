#pragma once
// Whole-file reads, complete writes to a descriptor, and the mode and time of copied files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The file's bytes; nothing when it can't be opened or read (a folder, say).
std::optional<std::string> readWholeFile(const std::string& path);

// Writes all `size` bytes, retrying short writes and EINTR; false on any other error.
// Only calls write(2), so it may be used in a signal handler.
bool writeAll(int fd, const void* data, size_t size);

// A file copied from the phone as `adb pull -a` leaves it: the mode an ordinary program gives
// a new file (read and write as the umask allows, never execute), and the phone's change time
// when the phone told one (`modifiedMillis` above 0, milliseconds since 1970). False when a
// step failed, with errno telling why.
bool settleCopiedFile(const std::string& path, int64_t modifiedMillis);

}  // namespace platform
