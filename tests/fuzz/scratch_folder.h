#pragma once
// A folder of the running fuzz target's own for the files its runs write: on the memory file
// system (/dev/shm) when there is one, else in the temporary folder; named by the target and
// the process, made on first use and removed when the process ends.
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>

inline std::filesystem::path fuzzScratchFolder(const std::string& name) {
  namespace fs = std::filesystem;
  struct Removed {
    fs::path folder;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  };
  static std::list<Removed> folders;
  const fs::path shm("/dev/shm");
  fs::path folder = (fs::is_directory(shm) ? shm : fs::temp_directory_path()) /
                    ("tavik-" + name + "-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  folders.push_back({folder});
  return folder;
}
