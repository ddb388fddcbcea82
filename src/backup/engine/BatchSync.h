#pragma once
// Many files over one bridge sync connection: a pull or push of a list of files pays the
// connection set-up (transport switch, "sync:") once instead of once per file. A file the
// phone refuses ends the connection; the next file opens a new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace batchsync {

using Pair = std::pair<std::string, std::string>;  // (from, to)
using Done = std::function<void(size_t index, bool ok)>;
using Stop = std::function<bool()>;
// Bytes of the current file that just moved (a pull's block written, a push's block sent).
using Moved = std::function<void(uint64_t bytes)>;

// Receives the bytes of one pulled file. finish() follows the last byte (false: the file
// failed); a writer dropped without finish() discards what it wrote.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool write(const uint8_t* data, size_t n) = 0;
  virtual bool finish() = 0;
};
// The writer of the file at that index, or null when it cannot be made (the file fails).
using OpenWriter = std::function<std::unique_ptr<Writer>(size_t index)>;

// Pulls (phone path, computer path) pairs, each written straight into its target (truncated
// first); a failed file is removed.
void pullAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop,
             const Moved& moved = nullptr);
// Pulls into the writers `open` makes (the computer paths are then only names).
void pullAllInto(const std::string& serial, const std::vector<Pair>& files, const OpenWriter& open, const Done& done,
                 const Stop& stop);
// Pushes (computer path, phone path) pairs.
void pushAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop,
             const Moved& moved = nullptr);

}  // namespace batchsync
