// libFuzzer target: a record's crypto task list (the files of a kind and their IVs).
//
// - No task taken names a path that climbs out of its kind's folder, and no path is taken twice
//   (a path listed twice has two IVs: neither is taken).
// - A task's stored name (the shorter name a long file name is kept under) is one file name in
//   the path's folder, and no record file is taken twice, whether named by a path or by a
//   stored name.
// - What was taken saves and reads back the same, size and stored name included.
// - The input as the entries of a list laid out as the list is written (read one entry at a
//   time) gives what the same list gives read as one document.
//
// Input: the task list's XML text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "backup/records/VLFileCryptoManager.h"
#include "tests/fuzz/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

bool climbs(const std::string& path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    if (path.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

// The path as the cipher finds its file: empty and "." components dropped.
std::string key(const std::string& path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") out += "/" + part;
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Whether it was read, what was refused and every entry, as one text.
std::string readOut(const std::string& xml) {
  std::vector<VLFileCryptoTaskPtr> tasks;
  size_t refused = 0;
  if (!VLFileCryptoManager::loadTasksFromText(tasks, xml, &refused)) return "-";
  std::string out = std::to_string(refused);
  for (const auto& t : tasks) {
    out += '\0' + t->path + '\0' + std::string(t->iVec.begin(), t->iVec.end()) + '\0' +
           (t->size ? std::to_string(*t->size) : "-") + '\0' + (t->stored ? "+" + *t->stored : "-");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path file = fuzzScratchFolder("tasks") / "tasks.xml";
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (readOut(declaration + "<Multimedia>\n" + text + "</Multimedia>\n") !=
      readOut(declaration + "<!---->\n<Multimedia>\n" + text + "</Multimedia>\n"))
    std::abort();
  std::vector<VLFileCryptoTaskPtr> tasks;
  size_t refused = 0;
  if (!VLFileCryptoManager::loadTasksFromText(tasks, text, &refused)) return 0;
  std::set<std::string> keys, files;
  for (const auto& t : tasks) {
    if (!t || climbs(t->path) || t->path.find('\\') != std::string::npos) std::abort();
    if (!keys.insert(key(t->path)).second) std::abort();
    if (t->stored && (t->stored->empty() || *t->stored == "." || *t->stored == ".." ||
                      t->stored->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos))
      std::abort();
    if (!files.insert(key(t->storedPath())).second) std::abort();
  }

  if (!VLFileCryptoManager::saveTasks(tasks, file.string(), 0)) std::abort();
  std::vector<VLFileCryptoTaskPtr> again;
  size_t refusedAgain = 0;
  if (!VLFileCryptoManager::loadTasks(again, file.string(), &refusedAgain)) std::abort();
  if (refusedAgain != 0 || again.size() != tasks.size()) std::abort();
  for (size_t i = 0; i < tasks.size(); ++i)
    if (again[i]->path != tasks[i]->path || again[i]->iVec != tasks[i]->iVec || again[i]->size != tasks[i]->size ||
        again[i]->stored != tasks[i]->stored)
      std::abort();
  return 0;
}
