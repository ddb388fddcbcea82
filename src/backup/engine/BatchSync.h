#pragma once
// Many files over one bridge sync connection: a pull or push of a list of files pays the
// connection set-up (transport switch, "sync:") once instead of once per file. A file the
// phone refuses ends the connection; the next file opens a new one.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace batchsync {

using Pair = std::pair<std::string, std::string>;  // (from, to)
using Done = std::function<void(size_t index, bool ok)>;
using Stop = std::function<bool()>;

// Pulls (phone path, computer path) pairs; each target is replaced only once complete.
void pullAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop);
// Pushes (computer path, phone path) pairs.
void pushAll(const std::string& serial, const std::vector<Pair>& files, const Done& done, const Stop& stop);

}  // namespace batchsync
