#pragma once
// What the engine needs of a record's password keys and crypto task lists, in one place.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

struct VLPushCheck;

namespace enginerecord {

struct Task {
  std::string path;         // "/" separated
  std::vector<uint8_t> iv;  // 16 bytes
  std::optional<uint64_t> size = {};  // bytes of the encrypted file as written, when known
  // The name the file is kept under when the path's own name with ".enc" is too long.
  std::optional<std::string> stored = {};
};

// A task's file in the record, without ".enc": its path, or the path's folder and stored name.
std::string storedPath(const Task& task);

// Writes the password keys for `password` into the ini at iniPath; the password's file key.
std::optional<platform::SecretBytes> applyPassword(const std::string& iniPath, std::string_view password);
// The password's file key when it matches the keys of the ini; nothing otherwise.
std::optional<platform::SecretBytes> validatePassword(const std::string& iniPath, std::string_view password);
// The same of a description given as its bytes as read (the ones a restore checked).
std::optional<platform::SecretBytes> validatePasswordOf(std::string_view description, std::string_view password);
// The file key of records without a password (a setting).
platform::SecretBytes fixedFileKey();

bool saveTasks(const std::vector<Task>& tasks, const std::string& xmlPath);
// The same list written as `source` hands its tasks to `put`, none of them held (see
// VLFileCryptoManager::writeTasks); false when a write failed or `source` returned false.
using TaskSink = std::function<bool(const Task& task)>;
bool writeTasks(const std::string& xmlPath, const std::function<bool(const TaskSink& put)>& source);
// Entries whose path climbs out of their folder, and every entry of a path listed more than
// once, are left out; `refused` (when given) counts them.
std::optional<std::vector<Task>> loadTasks(const std::string& xmlPath, size_t* refused = nullptr);
// The same list handed over one entry at a time, in its order, none of them held (see
// VLFileCryptoManager::eachTask): `each` returns false to stop. False when the list cannot be
// read or `each` stopped: what `each` was given is then no list.
using TaskEach = std::function<bool(Task&& task)>;
bool eachTask(const std::string& xmlPath, const TaskEach& each, size_t* refused = nullptr);
// The same of a record's list open as `fd` (a checked record file's descriptor), every reading of
// its bytes held to a check `check` makes of its own (the one its bytes going to the phone are
// held to): the entries are those of the bytes the record vouches for, or none.
using ReadCheck = std::function<VLPushCheck()>;
bool eachTask(int fd, const ReadCheck& check, const TaskEach& each, size_t* refused = nullptr);
std::optional<std::vector<Task>> loadTasks(int fd, const ReadCheck& check, size_t* refused = nullptr);
// Whether the list can be read (loadTasks would give one), none of its entries held.
bool canReadTasks(int fd, const ReadCheck& check);

}  // namespace enginerecord
