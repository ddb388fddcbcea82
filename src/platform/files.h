#pragma once
// Whole-file reads and complete writes to a descriptor.

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The file's bytes; nothing when it can't be opened or read (a folder, say).
std::optional<std::string> readWholeFile(const std::string& path);

// Writes all `size` bytes, retrying short writes and EINTR; false on any other error.
// Only calls write(2), so it may be used in a signal handler.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace platform
